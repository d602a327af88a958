#include "tests/support/daemon_machine.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/test_machine.h"

namespace vaultix::testing {

std::string BinDir() { return BuildTree() + "/bin"; }

bool ProgramsBuilt() {
  namespace fs = std::filesystem;
  return fs::exists(BinDir() + "/vaultixd") && fs::exists(BinDir() + "/vaultix") &&
         fs::exists(BuiltModuleDir() + "/VAULTIX.VXD");
}

CommandRun VaultixOn(const std::string& folder, const std::string& args) {
  return RunShell(ShellQuote(BinDir() + "/vaultix") + " --machine " + ShellQuote(folder) + " " + args);
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

pid_t DaemonPid(const std::string& folder) {
  std::ifstream in(folder + "/vaultixd.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

void StopDaemonOf(const std::string& folder) {
  pid_t pid = DaemonPid(folder);
  if (pid <= 0 || ProcessGone(pid)) return;
  VaultixOn(folder, "unmount");
  for (int i = 0; i < 600 && !ProcessGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace vaultix::testing
