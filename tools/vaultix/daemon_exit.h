// Waiting for a daemon that was asked to stop. Before it exits it runs all
// of its deferred work (every queued copy is made now), which takes as
// long as that work takes; during that time it no longer answers on its
// socket. So the wait watches the process itself: it goes on for as long
// as the daemon keeps reading and writing, and gives up only once the
// daemon has done nothing for a settable time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vaultix::cli {

// What a process has done so far, from its I/O counters (/proc/PID/io:
// bytes read and written through system calls, and the number of calls),
// and whether one of its threads waits in the kernel (state D) while the
// system writes pages back to disk (nr_written of /proc/vmstat moved since
// the last look), as while an fsync writes a large copy back: the counters
// stand still then, yet the work goes on. A thread in state D while
// nothing is written (a request to a hung mount) is no progress.
struct ProcessActivity {
  uint64_t readBytes = 0;
  uint64_t writtenBytes = 0;
  uint64_t calls = 0;
  bool waitingForDisk = false;
  bool operator==(const ProcessActivity&) const = default;
};

// The counters of `pid`; nothing when they cannot be read (the process is
// gone, or is not ours). `*pagesWritten` is the system's writeback count as
// last seen, updated here.
std::optional<ProcessActivity> ReadProcessActivity(pid_t pid, uint64_t* pagesWritten);

// True once `pid` no longer exists or has exited (a zombie not reaped yet).
bool ProcessEnded(pid_t pid);

// Where a wait stands, for the one who shows it.
struct ExitWaitState {
  std::chrono::milliseconds waited{0};         // since the wait began
  std::chrono::milliseconds sinceProgress{0};  // since the counters last moved
  uint64_t writtenBytes = 0;                   // written since the wait began
};

// What the wait looks at; the real ones by default (MakeProcessProbe),
// others in tests, which also bring their own clock.
struct ExitWaitProbe {
  std::function<bool()> ended;
  std::function<std::optional<ProcessActivity>()> activity;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

ExitWaitProbe MakeProcessProbe(pid_t pid);

enum class ExitWaitResult { kEnded, kNoProgress };

// Polls every `poll` until probe.ended() answers true (kEnded) or there
// was no progress for `giveUpAfter` (kNoProgress). Progress is a change of
// the counters or a wait for the disk; counters that cannot be read count
// as none. `report`, when set, is called at once and then about once a
// second with where the wait stands; *last holds the final state.
ExitWaitResult WaitForExit(const ExitWaitProbe& probe, std::chrono::milliseconds giveUpAfter,
                           std::chrono::milliseconds poll, const std::function<void(const ExitWaitState&)>& report,
                           ExitWaitState* last);

}  // namespace vaultix::cli
