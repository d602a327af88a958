// The daemon's agent operations: every request of tools/control/protocol.h
// performed on the driver's device (device.h), and the engine's reports
// written to the daemon's log. The agent's thread (agent_thread.h) runs
// them one at a time, in arrival order.
//
// The raw provider gateway (CONTROL_CALL_PROVIDER) is used here for reading
// stores (their settings, deleted areas, entries for verify), never offered
// as an operation.
//
// The reports: the engine's record of store copies that fall behind (their
// work keeps failing) and catch up, each event written to the log once;
// likewise each path the engine could not name (so its file goes
// unprotected), as "name not protectable: PATH".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread_safety.h"
#include "tools/control/paths.h"
#include "tools/control/protocol.h"
#include "tools/vaultixd/work_progress.h"

namespace vaultix::daemon {

class Baseline;
class Device;
class StoreWatch;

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
  // The DOS path of the PostgreSQL store's provider module (VXPg95.VXD
  // beside the driver), loaded at the first attach of such a store: the
  // engine loads only the two file stores' providers itself. "" when the
  // driver's folder is not known.
  std::string pgProviderModule;
};

// Performs one request of protocol.h on `device` and answers its response
// (a refusal for an unknown operation or arguments of the wrong type). An
// attach or detach that succeeds is also seen by `watch`, starts or stops
// the store's `baseline`, and an attach enforces the store's retention.
// `progress` holds the request's counts while it runs (verify and purge
// report theirs).
control::Json Perform(Device& device, Baseline& baseline, StoreWatch& watch, WorkProgress& progress,
                      const control::Json& request);

// The engine's reports written to the setup's log, each once: copies that
// fall behind or catch up, names not protectable, files the scanner holds
// back, large folder renames. Keeps how far the log has got.
class EngineReports {
 public:
  EngineReports();
  ~EngineReports();
  EngineReports(const EngineReports&) = delete;
  EngineReports& operator=(const EngineReports&) = delete;

  // Writes what the engine reported since the last call.
  void Poll(Device& device);

  // The copy-failure events and names not protectable still unlogged, for
  // when the device is about to close.
  void Flush(Device& device);

 private:
  struct Seen;
  std::unique_ptr<Seen> seen_;
};

}  // namespace vaultix::daemon
