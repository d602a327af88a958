/*
 * Runs one thread that owns the device and alternates between timed chores and queued work. Submit
 * and Call put a Pending in the queue under mutex_, wake the thread and block on a future until
 * that item is answered. All chores are due in the first round of the loop; after that the wait
 * for work ends when the earliest one is due again. Code already on the agent's thread must not
 * use Submit or Call, as it would wait for itself.
 */
#include "tools/vaultixd/agent_thread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/win32_errors.h"
#include "tools/vaultixd/baseline.h"
#include "tools/vaultixd/device.h"
#include "tools/vaultixd/retention.h"
#include "tools/vaultixd/store_health.h"
#include "tools/vaultixd/version_ops.h"

namespace vaultix::daemon {
namespace {

// How often the engine's copy-failure events are read for the log.
constexpr auto kCopyFailurePoll = std::chrono::milliseconds(500);
// How often every attached store is checked for being there and writable.
constexpr auto kStoreWatchPoll = std::chrono::seconds(3);

}  // namespace

Agent::Agent(AgentSetup setup) : setup_(std::move(setup)) {}

Agent::~Agent() { Stop(); }

bool Agent::Start(std::string* error) {
  std::promise<std::string> opened;
  std::future<std::string> result = opened.get_future();
  // Run opens the device on the new thread and reports through the promise, so Start blocks until
  // the outcome is known. An empty string means success.
  thread_ = std::thread(&Agent::Run, this, std::move(opened));
  *error = result.get();
  if (!error->empty()) {
    thread_.join();
    return false;
  }
  baseline_ = std::make_unique<Baseline>(
      setup_.machineDir, [this](std::function<control::Json(Device&)> work) { return Call(std::move(work)); },
      setup_.log);
  MutexLock lock(mutex_);  // the baseline's thread and the connections read it under the lock
  started_ = true;
  return true;
}

void Agent::Run(std::promise<std::string> opened) {
  Device device(setup_);
  std::string error;
  if (!device.Open(&error)) {
    opened.set_value(error);
    return;
  }
  opened.set_value("");
  EngineReports reports;  // written to the log between requests
  StoreWatch watch;
  auto nextPoll = std::chrono::steady_clock::now();
  auto nextWatch = nextPoll;
  auto nextRetention = nextPoll;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= nextPoll) {
      reports.Poll(device);
      // Counted from the end of the poll, so a slow one does not cause a burst of catch-up polls.
      nextPoll = std::chrono::steady_clock::now() + kCopyFailurePoll;
    }
    if (now >= nextWatch) {
      watch.Check(device, setup_.log);
      nextWatch = std::chrono::steady_clock::now() + kStoreWatchPoll;
    }
    if (now >= nextRetention) {
      CheckRetention(device, setup_.log);
      ApplyVersionLimits(device, setup_.log);
      nextRetention = std::chrono::steady_clock::now() + setup_.retentionCheck;
    }
    Pending pending;
    {
      UniqueMutexLock lock(mutex_);
      // False means that a chore came due with nothing queued. With work queued the wait returns
      // at once, so overdue chores still get their turn between two requests.
      if (!wake_.wait_until(lock.native(), std::min({nextPoll, nextWatch, nextRetention}),
                            [&]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); })) {
        continue;
      }
      // Tested before the queue, which leaves the waiting items for the refusal after the loop.
      if (stopping_) break;
      pending = std::move(queue_.front());
      queue_.pop_front();
    }
    if (pending.work) {
      pending.response.set_value(pending.work(device));
      continue;
    }
    // baseline_ is set by now: nothing is queued before started_, which Start sets after making
    // it.
    pending.response.set_value(Perform(device, *baseline_, watch, progress_, pending.request));
  }
  reports.Flush(device);
  device.Close();
  // Whatever is still queued is refused.
  MutexLock lock(mutex_);
  for (Pending& p : queue_) p.response.set_value(control::Failure(ERROR_ACCESS_DENIED, "the daemon is shutting down"));
  queue_.clear();
}

control::Json Agent::Submit(control::Json request) {
  std::future<control::Json> result;
  {
    MutexLock lock(mutex_);
    if (stopping_ || !started_) return control::Failure(ERROR_ACCESS_DENIED, "the daemon is shutting down");
    queue_.push_back({std::move(request), {}, nullptr});
    // Taken under the lock, because the agent's thread may pop the entry as soon as the lock is
    // released.
    result = queue_.back().response.get_future();
  }
  wake_.notify_one();
  return result.get();
}

control::Json Agent::Call(std::function<control::Json(Device&)> work) {
  std::future<control::Json> result;
  {
    MutexLock lock(mutex_);
    if (stopping_ || !started_) return control::Failure(ERROR_ACCESS_DENIED, "the daemon is shutting down");
    queue_.push_back({control::Json(), {}, std::move(work)});
    result = queue_.back().response.get_future();
  }
  wake_.notify_one();
  return result.get();
}

void Agent::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined before the baseline is stopped: by then a Call its thread was blocked in has been
  // answered or refused, so that thread can end too.
  if (thread_.joinable()) thread_.join();
  // Its requests are refused from now on: it saves its progress and ends.
  if (baseline_) baseline_->Stop();
}

}  // namespace vaultix::daemon
