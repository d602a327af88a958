// For the tests that run the built `vaultix` and `vaultixd` on a machine
// folder: where the programs are, the command run on the folder, and the
// folder's daemon found and stopped.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/shell.h"

namespace vaultix::testing {

// The build's bin/ folder (vaultix, vaultixd).
std::string BinDir();
// Whether the programs and the driver module are built.
bool ProgramsBuilt();
// `vaultix --machine FOLDER ARGS`, through the shell.
CommandRun VaultixOn(const std::string& folder, const std::string& args);
// Whether no process `pid` exists any more.
bool ProcessGone(pid_t pid);
// The pid the folder's daemon wrote, or 0.
pid_t DaemonPid(const std::string& folder);
// `vaultix unmount` for the folder's daemon when it runs, then waits (at
// most 30 s) until it is gone.
void StopDaemonOf(const std::string& folder);

}  // namespace vaultix::testing
