// Running programs from tests as a user would from a shell: a command line
// with its output captured, quoting for it, and a temporary folder.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_machine.h"

namespace vaultix::testing {

struct CommandRun {
  int exit = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `command` with /bin/sh, stdout and stderr captured apart.
inline CommandRun RunShell(const std::string& command) {
  char errPath[] = "/tmp/vaultix-test-err-XXXXXX";
  int errFd = mkstemp(errPath);
  close(errFd);
  CommandRun r;
  FILE* p = popen((command + " 2>" + errPath + " </dev/null").c_str(), "r");
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
  int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadWholeFile(errPath);
  unlink(errPath);
  return r;
}

// The build tree the tests run from (its bin/ and modules/).
inline std::string BuildTree() { return std::filesystem::path(BuiltModuleDir()).parent_path().string(); }

// A folder under /tmp, short because a socket path in it has a small limit.
inline std::string MakeTempFolder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace vaultix::testing
