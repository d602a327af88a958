// Following one long request of the daemon while it runs: the request is
// sent on a thread of its own, carrying a "progressToken", and until its
// answer comes a second connection asks the daemon's "progress" every
// interval (answered at once, not queued behind the request) and hands the
// counts of that token's work to the caller. A daemon that answers no
// progress (an older one) just shows none.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tools/control/protocol.h"
#include "tools/vaultix/progress.h"

namespace vaultix::cli {

// A token no other running request of this host carries (the process id,
// a count and the time).
std::string NewWorkToken();

// The counts of a "progress" answer's work.
WorkCounts CountsOfWork(const control::Json& work);

// control::CallDaemon of `request` (with a fresh progressToken added) to
// the daemon of `machine`, calling `show` on the calling thread with the
// work of that token each time the daemon reports it, and once more at
// its totals when the request is answered ok (its work is done). Answers
// as CallDaemon does.
bool CallDaemonShowingProgress(const std::string& machine, control::Json request, control::Json* response,
                               std::string* error, bool* timedOut,
                               const std::function<void(const control::Json& work)>& show,
                               std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace vaultix::cli
