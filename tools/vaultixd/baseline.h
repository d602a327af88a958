// The baseline: when a store is attached, every protected file that has
// no copy, or a copy that differs, gets a whole copy, so that files that
// were in the folder before the mount are protected too, not only the
// ones written afterwards.
//
// One daemon thread works through the attached volumes, one at a time, in
// the walk order of tree_check.h. Each file is checked and, when its copy
// differs, resynced through the engine (CONTROL_RESYNC_PATH), on the
// agent's thread, one file per request, so client requests are served in
// between. Live work goes first: before each file the thread waits while
// the engine's ready queue holds work (up to kLiveWorkWait, so that a
// writer that never stops cannot hold the baseline back for good).
//
// Progress is kept per store in a small file in the machine folder
// ("baseline-<store>.json": the state, the last path done, the counts),
// written atomically (a temporary, then a rename) every few files and at
// the end. An attach that finds the file of an unfinished baseline
// resumes after its last path; one that finds a finished one starts over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_safety.h"
#include "tools/control/protocol.h"
#include "tools/vaultixd/tree_check.h"

namespace vaultix::daemon {

// Runs work on the agent's thread and answers its result.
using AgentRunner = std::function<control::Json(std::function<control::Json(Device&)>)>;

// The longest the baseline waits for live work before its next file.
constexpr auto kLiveWorkWait = std::chrono::seconds(5);

struct BaselineProgress {
  uint32_t handle = 0;
  std::string store;
  std::string state;  // "waiting" (queued), "running", "done", "failed"
  std::string lastDone;
  uint64_t checked = 0, total = 0, made = 0, queued = 0;
  std::string error;
};

class Baseline {
 public:
  Baseline(std::string machineDir, AgentRunner run, std::function<void(const std::string&)> log);
  ~Baseline();  // Stop()
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // A volume was attached: its baseline is queued (resumed from its
  // progress file when that one is unfinished). Does not wait.
  void Attached(uint32_t handle, const std::string& store);
  // A volume was detached: its baseline stops; its progress file stays.
  // Does not wait.
  void Detached(uint32_t handle);
  // Ends the thread after the file in progress (the progress is saved).
  // Safe to call twice.
  void Stop();

  // Every known volume's progress, for status. Thread-safe.
  control::Json ProgressJson() const;
  // For verify: whether the volume's baseline runs and how far it came.
  BaselineMark MarkOf(uint32_t handle) const;

  // The progress file of a store in `machineDir`.
  static std::string ProgressPath(const std::string& machineDir, const std::string& store);

 private:
  void Run();
  void RunVolume(uint32_t handle);
  void Save(const BaselineProgress& p) const;

  std::string machineDir_;
  AgentRunner run_;
  std::function<void(const std::string&)> log_;
  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::deque<uint32_t> todo_ GUARDED_BY(mutex_);
  std::map<uint32_t, BaselineProgress> progress_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vaultix::daemon
