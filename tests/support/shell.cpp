/*
 * Runs a command through popen and collects its output. Only stdout comes through the pipe; stderr
 * goes to a temporary file that is read once the shell has ended, so there is one stream to drain
 * and a full stderr cannot block the command.
 */
#include "tests/support/shell.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/host_files.h"

namespace vaultix::testing {

CommandRun RunShell(const std::string& command) {
  CommandRun r;
  char errPath[] = "/tmp/vaultix-test-err-XXXXXX";
  int errFd = mkstemp(errPath);
  if (errFd < 0) return r;
  close(errFd);
  // Grouped, so that the redirections hold for every part of a compound
  // command line.
  FILE* p = popen(("( " + command + " ) 2>" + errPath + " </dev/null").c_str(), "r");
  if (p != nullptr) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
    int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = ReadHostFile(errPath);
  }
  unlink(errPath);
  return r;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  // A single quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace vaultix::testing
