// The daemon's ring-3 agent: one thread that owns the driver's device
// handle and performs every control request as DeviceIoControl calls with
// buffers in the flat region, one request at a time, in arrival order.
//
// Requests are the typed operations of tools/control/protocol.h. The raw
// provider gateway (control code 5) is used here for reading stores (their
// settings, deleted areas, entries for verify), never offered as an
// operation.
//
// Between requests the agent polls the engine's record of store copies
// that fall behind (their work keeps failing) and catch up, and writes
// each event to the daemon's log once; likewise each path the engine could
// not name (so its file goes unprotected), as "name not protectable: PATH".
// Every few seconds, and right after an attach or detach, it checks that
// each attached store is there and writable (store_health.h), and logs once
// when one stops being so and once when it is back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_safety.h"
#include "tools/control/paths.h"
#include "tools/control/protocol.h"

namespace vaultix::daemon {

class Baseline;
class Device;

struct AgentSetup {
  std::string machineDir;
  std::vector<control::HostDrive> drives;  // the machine's drive table
  char stagingDrive = 0;                   // drive for restores, 0 when none
  char mountDrive = 0;                     // drive shown at mountpoint, 0 when none
  std::string mountpoint;
  // Where the agent writes what the engine reports between requests (store
  // copies that fall behind and catch up); none when empty.
  std::function<void(const std::string&)> log;
  // How often each store's bound on the age of deleted copies is enforced
  // (retention.h).
  std::chrono::seconds retentionCheck{60};
};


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

 private:
  struct Pending {
    control::Json request;
    std::promise<control::Json> response;
    std::function<control::Json(Device&)> work;  // run instead of a request when set
  };
  void Run(std::promise<std::string> opened);
  control::Json Perform(const control::Json& request);

  AgentSetup setup_;
  std::thread thread_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Baseline> baseline_;  // started with the agent
};

}  // namespace vaultix::daemon
