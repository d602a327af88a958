#include "tools/vaultix/daemon_progress.h"

#include <unistd.h>

#include <atomic>
#include <future>

namespace vaultix::cli {

namespace {

// How long one poll may take: the daemon answers it at once, so a poll
// that takes longer means a daemon that cannot tell (it queued the poll).
constexpr std::chrono::milliseconds kPollTimeout{2000};

}  // namespace

std::string NewWorkToken() {
  static std::atomic<uint64_t> count{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::to_string(getpid()) + "-" + std::to_string(++count) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

WorkCounts CountsOfWork(const control::Json& work) {
  WorkCounts c;
  c.files = work.value("files", uint64_t{0});
  c.filesTotal = work.value("filesTotal", uint64_t{0});
  c.bytes = work.value("bytes", uint64_t{0});
  c.bytesTotal = work.value("bytesTotal", uint64_t{0});
  c.totalComplete = work.value("totalComplete", false);
  return c;
}

bool CallDaemonShowingProgress(const std::string& machine, control::Json request, control::Json* response,
                               std::string* error, bool* timedOut,
                               const std::function<void(const control::Json& work)>& show,
                               std::chrono::milliseconds interval) {
  const std::string token = NewWorkToken();
  request["progressToken"] = token;
  struct Outcome {
    bool ok = false;
    control::Json response;
    std::string error;
    bool timedOut = false;
  };
  std::future<Outcome> call = std::async(std::launch::async, [&machine, request] {
    Outcome o;
    o.ok = control::CallDaemon(machine, request, &o.response, &o.error, &o.timedOut);
    return o;
  });
  control::Client poller;
  bool connected = false, polling = true;
  control::Json last;  // the work of the token as last reported
  while (call.wait_for(interval) != std::future_status::ready) {
    if (!polling) continue;
    std::string ignored;
    if (!connected && !(connected = poller.Connect(control::SocketPath(machine), &ignored, kPollTimeout))) {
      polling = false;
      continue;
    }
    control::Json answer;
    if (!poller.Call({{"op", "progress"}}, &answer, &ignored, kPollTimeout) || !answer.value("ok", false)) {
      polling = false;
      continue;
    }
    const control::Json work = answer.value("work", control::Json());
    if (work.is_object() && work.value("token", std::string()) == token) {
      show(work);
      last = work;
    }
  }
  Outcome o = call.get();
  // A request answered ok has done all its work: the counts shown last end
  // at their totals, whatever the last poll saw.
  if (o.ok && o.response.value("ok", false) && last.is_object() && last.value("totalComplete", false)) {
    last["files"] = last["filesTotal"];
    last["bytes"] = last["bytesTotal"];
    show(last);
  }
  *response = std::move(o.response);
  *error = std::move(o.error);
  if (timedOut != nullptr) *timedOut = o.timedOut;
  return o.ok;
}

}  // namespace vaultix::cli
