/*
 * Judges from Linux's /proc whether another process has ended and whether it still gets work done,
 * and polls those answers until one of them settles the wait. MakeProcessProbe binds the /proc
 * readers, the steady clock and a real sleep into the four functions through which WaitForExit
 * sees the world, so the loop itself reads no file. The writeback count lives in a shared_ptr
 * inside the activity function, so each look is compared with the one before it.
 */
#include "tools/vaultix/daemon_exit.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace vaultix::cli {

namespace {

// Pages the system has written back to disk since it started.
uint64_t SystemPagesWritten() {
  std::ifstream in("/proc/vmstat");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "nr_written") return value;
  }
  return 0;
}

}  // namespace

std::optional<ProcessActivity> ReadProcessActivity(pid_t pid, uint64_t* pagesWritten) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  if (!in) return std::nullopt;
  ProcessActivity a;
  bool any = false;
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:")
      a.readBytes = value;
    else if (key == "wchar:")
      a.writtenBytes = value;
    else if (key == "syscr:" || key == "syscw:")
      a.calls += value;
    else
      continue;
    any = true;
  }
  if (!any) return std::nullopt;
  const uint64_t written = SystemPagesWritten();
  // An unchanged count means no page went to disk between two looks, so a thread in state D proves
  // no progress and the walk over the threads is skipped.
  const bool writing = written != *pagesWritten;
  *pagesWritten = written;
  if (!writing) return a;
  std::error_code code;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", code)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "TID (NAME) STATE ...": the name may hold spaces and parentheses.
    size_t close = line.rfind(')');
    // In "7 (a) b) D 1" the last ')' is at index 7, so the state letter is at 9.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'D') a.waitingForDisk = true;
  }
  return a;
}

bool ProcessEnded(pid_t pid) {
  // Signal 0 delivers nothing and just checks the pid. EPERM still means a living process, so
  // ESRCH alone counts as ended. Zero and negative pids would address process groups, so they are
  // answered before kill is reached.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return true;
  // A process that has exited stays a zombie until its parent (for a
  // detached daemon, whoever adopted it) reaps it: it has ended all the same.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

ExitWaitProbe MakeProcessProbe(pid_t pid) {
  auto pagesWritten = std::make_shared<uint64_t>(SystemPagesWritten());
  return {[pid] { return ProcessEnded(pid); },
          [pid, pagesWritten] { return ReadProcessActivity(pid, pagesWritten.get()); },
          [] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

ExitWaitResult WaitForExit(const ExitWaitProbe& probe, std::chrono::milliseconds giveUpAfter,
                           std::chrono::milliseconds poll, const std::function<void(const ExitWaitState&)>& report,
                           ExitWaitState* last) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto start = probe.now();
  auto lastProgress = start;
  std::optional<std::chrono::steady_clock::time_point> lastReport;  // the first report comes at once
  std::optional<ProcessActivity> first = probe.activity();
  std::optional<ProcessActivity> seen = first;
  ExitWaitState state;
  for (;;) {
    if (probe.ended()) {
      if (last != nullptr) *last = state;
      return ExitWaitResult::kEnded;
    }
    auto now = probe.now();
    std::optional<ProcessActivity> activity = probe.activity();
    // An unreadable look leaves `seen` as it was and lets the idle time grow. If the very first
    // look failed, the first readable one counts as progress and becomes the baseline for
    // writtenBytes.
    if (activity && (activity != seen || activity->waitingForDisk)) {
      lastProgress = now;
      seen = activity;
      if (!first) first = activity;
    }
    state.waited = duration_cast<milliseconds>(now - start);
    state.sinceProgress = duration_cast<milliseconds>(now - lastProgress);
    state.writtenBytes = seen && first ? seen->writtenBytes - first->writtenBytes : 0;
    if (state.sinceProgress >= giveUpAfter) {
      if (last != nullptr) *last = state;
      return ExitWaitResult::kNoProgress;
    }
    if (report && (!lastReport || now - *lastReport >= std::chrono::seconds(1))) {
      report(state);
      lastReport = now;
    }
    probe.sleep(poll);
  }
}

}  // namespace vaultix::cli
