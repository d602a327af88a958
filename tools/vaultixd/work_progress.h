// The progress of the request the agent performs now, for the clients that
// wait on it: the server answers "progress" from this record on the
// client's own connection at once, never queued behind the request itself
// (the agent performs one request at a time).
//
// A request may carry a "progressToken" (any string its client chose):
// the record keeps it, so that a client shows the counts of its own
// request and not those of another one it waits behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "tools/control/protocol.h"

namespace vaultix::daemon {

class WorkProgress {
 public:
  // The agent starts performing a request: counts go back to zero, the
  // totals are unknown.
  void Begin(const std::string& op, const std::string& token);
  // The request's totals grow by this much (each store's share as it is
  // listed); `complete` once no more will be added.
  void AddToTotal(uint64_t files, uint64_t bytes, bool complete);
  // `files` more done, holding `bytes`.
  void Advance(uint64_t files, uint64_t bytes);
  // The request has its answer.
  void End();

  // null when no request runs; else {op, token, files, bytes, filesTotal,
  // bytesTotal, totalComplete, seconds}: the totals count what has been
  // listed so far, final when totalComplete. Thread-safe, never blocks on
  // the agent.
  control::Json Snapshot() const;

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::string op_;
  std::string token_;
  uint64_t files_ = 0, bytes_ = 0, filesTotal_ = 0, bytesTotal_ = 0;
  bool totalComplete_ = false;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace vaultix::daemon
