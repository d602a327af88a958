/*
 * Keeps one record of the running request behind a mutex: Begin resets it, AddToTotal and Advance
 * add to its counts, and Snapshot copies it out as JSON under the same lock, so the fields of one
 * answer belong together.
 */
#include "tools/vaultixd/work_progress.h"

namespace vaultix::daemon {

void WorkProgress::Begin(const std::string& op, const std::string& token) {
  std::lock_guard lock(mutex_);
  running_ = true;
  op_ = op;
  token_ = token;
  files_ = bytes_ = filesTotal_ = bytesTotal_ = 0;
  totalComplete_ = false;
  started_ = std::chrono::steady_clock::now();
}

void WorkProgress::AddToTotal(uint64_t files, uint64_t bytes, bool complete) {
  std::lock_guard lock(mutex_);
  filesTotal_ += files;
  bytesTotal_ += bytes;
  totalComplete_ = complete;
}

void WorkProgress::Advance(uint64_t files, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  files_ += files;
  bytes_ += bytes;
}

void WorkProgress::End() {
  std::lock_guard lock(mutex_);
  // The counts stay as they are until the next Begin; Snapshot hides them meanwhile.
  running_ = false;
}

control::Json WorkProgress::Snapshot() const {
  std::lock_guard lock(mutex_);
  if (!running_) return nullptr;
  // A steady clock keeps the seconds right when the system time is changed.
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return {{"op", op_},
          {"token", token_},
          {"files", files_},
          {"bytes", bytes_},
          {"filesTotal", filesTotal_},
          {"bytesTotal", bytesTotal_},
          {"totalComplete", totalComplete_},
          {"seconds", std::chrono::duration<double>(elapsed).count()}};
}

}  // namespace vaultix::daemon
