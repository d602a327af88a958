// The daemon's agent thread: one thread that owns the driver's device
// handle and performs every request (agent.h) on it, one at a time, in
// arrival order.
//
// Between requests it writes the engine's reports to the daemon's log
// (EngineReports). Every few seconds, and right after an attach or
// detach, it checks that each attached store is there and writable
// (store_health.h), and logs once when one stops being so and once when it
// is back; it enforces each store's bound on the age of deleted copies
// every AgentSetup::retentionCheck.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_safety.h"
#include "tools/control/protocol.h"
#include "tools/vaultixd/agent.h"

namespace vaultix::daemon {

class Agent {
 public:
  explicit Agent(AgentSetup setup);
  ~Agent();  // Stop()
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the thread and opens \\.\VAULTIX on it. False with *error when
  // the device does not open (the driver is not loaded).
  bool Start(std::string* error);

  // Queues a request and waits for its response. After Stop every request
  // is answered with a refusal. Thread-safe.
  control::Json Submit(control::Json request);

  // Queues `work` to run on the agent's thread with the device, between
  // requests, and waits for its result. Refused as Submit is after Stop.
  // Thread-safe.
  control::Json Call(std::function<control::Json(Device&)> work);

  // Finishes the request in progress, refuses the queued ones, closes the
  // device handle and joins the thread. Safe to call twice.
  void Stop();

  // The progress of the request performed now (work_progress.h), read by
  // the server without queueing. Thread-safe.
  const WorkProgress& progress() const { return progress_; }

 private:
  struct Pending {
    control::Json request;
    std::promise<control::Json> response;
    std::function<control::Json(Device&)> work;  // run instead of a request when set
  };
  void Run(std::promise<std::string> opened);

  AgentSetup setup_;
  std::thread thread_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Baseline> baseline_;  // started with the agent
  WorkProgress progress_;
};

}  // namespace vaultix::daemon
