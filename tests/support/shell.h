// Running command lines from tests as a user would from a shell: the exit
// status and what the command wrote, each stream apart, and quoting for
// building command lines.
#pragma once

#include <string>

namespace vaultix::testing {

struct CommandRun {
  int exit = -1;  // -1: ended by a signal, or the shell did not start
  std::string out;
  std::string err;
  // The three of them, for a failure message.
  std::string Text() const { return "exit " + std::to_string(exit) + "\nstdout: " + out + "\nstderr: " + err; }
};

// Runs `command` with /bin/sh as one group, stdin from /dev/null, stdout
// and stderr captured apart. Waits for the command to end.
CommandRun RunShell(const std::string& command);

// `s` as one shell word, in single quotes.
std::string ShellQuote(const std::string& s);

}  // namespace vaultix::testing
