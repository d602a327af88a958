// The mount's table of open files: FUSE's 64-bit open numbers to the
// drive's opens, checked on every use.

#include "frontends/fuse/fuse_internal.h"

namespace vaultix::frontends {

// Taking the number and storing the open under one lock gives concurrent callers different
// numbers.
uint64_t FuseMount::State::AddOpen(const drive::DriveFile& file) {
  auto open = std::make_shared<MountedOpen>();
  open->file = file;
  std::lock_guard<std::mutex> lock(opensMutex);
  uint64_t number = nextOpen++;
  opens.emplace(number, std::move(open));
  return number;
}

// Answers null for an unknown number. The reference is copied under the lock, so the open outlives
// a TakeOpen that runs meanwhile.
MountedOpenRef FuseMount::State::FindOpen(uint64_t number) {
  std::lock_guard<std::mutex> lock(opensMutex);
  auto it = opens.find(number);
  return it == opens.end() ? nullptr : it->second;
}

// Lookup and erase share one lock, so of two racing takes of a number one gets null.
MountedOpenRef FuseMount::State::TakeOpen(uint64_t number) {
  std::lock_guard<std::mutex> lock(opensMutex);
  auto it = opens.find(number);
  if (it == opens.end()) return nullptr;
  MountedOpenRef open = std::move(it->second);
  opens.erase(it);
  return open;
}

std::vector<MountedOpenRef> FuseMount::State::TakeAllOpens() {
  std::lock_guard<std::mutex> lock(opensMutex);
  std::vector<MountedOpenRef> all;
  all.reserve(opens.size());
  // Leaves null references in the map, which the clear below drops before the lock is released.
  for (auto& [number, open] : opens) all.push_back(std::move(open));
  opens.clear();
  return all;
}

}  // namespace vaultix::frontends
