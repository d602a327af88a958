// The mount's table of open files: FUSE's 64-bit open numbers to the
// drive's opens, checked on every use; and the names of open files whose
// names are gone.

#include "frontends/fuse/fuse_internal.h"

namespace vaultix::frontends {

// The entry is filled in before the lock is taken, so the mutex covers just the numbering and the
// insertion. Numbers handed out here count upwards, so a number already taken out finds nothing
// rather than a newer file.
uint64_t FuseMount::State::AddOpen(const drive::DriveFile& file, dev_t device, ino_t inode) {
  auto open = std::make_shared<MountedOpen>();
  open->file = file;
  open->device = device;
  open->inode = inode;
  std::lock_guard<std::mutex> lock(opensMutex);
  uint64_t number = nextOpen++;
  opens.emplace(number, std::move(open));
  return number;
}

MountedOpenRef FuseMount::State::FindOpen(uint64_t number) {
  std::lock_guard<std::mutex> lock(opensMutex);
  auto it = opens.find(number);
  // The reference is copied under the lock, so the open stays usable even if TakeOpen removes its
  // number right afterwards.
  return it == opens.end() ? nullptr : it->second;
}

MountedOpenRef FuseMount::State::FindOpenOf(dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> lock(opensMutex);
  for (const auto& [number, open] : opens) {
    // When a file is open several times, the first match in the table's order is returned.
    if (open->device == device && open->inode == inode) return open;
  }
  return nullptr;
}

void FuseMount::State::NoteUnlinkedOpenFile(const std::string& hiddenName, dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> lock(unlinkedMutex);
  // Noting the same name again replaces its earlier device and inode.
  unlinked[hiddenName] = {device, inode};
}

bool FuseMount::State::FindUnlinkedOpenFile(const std::string& name, dev_t* device, ino_t* inode) {
  std::lock_guard<std::mutex> lock(unlinkedMutex);
  auto it = unlinked.find(name);
  // Both outputs are left untouched when the name is unknown.
  if (it == unlinked.end()) return false;
  *device = it->second.first;
  *inode = it->second.second;
  return true;
}

bool FuseMount::State::ForgetUnlinkedOpenFile(const std::string& name) {
  std::lock_guard<std::mutex> lock(unlinkedMutex);
  // True just for the call that removed the name; a repeat gets false.
  return unlinked.erase(name) > 0;
}

MountedOpenRef FuseMount::State::TakeOpen(uint64_t number) {
  std::lock_guard<std::mutex> lock(opensMutex);
  auto it = opens.find(number);
  if (it == opens.end()) return nullptr;
  // Lookup and removal share one lock, so of two callers with the same number only one gets the
  // open.
  MountedOpenRef open = std::move(it->second);
  opens.erase(it);
  return open;
}

std::vector<MountedOpenRef> FuseMount::State::TakeAllOpens() {
  std::lock_guard<std::mutex> lock(opensMutex);
  std::vector<MountedOpenRef> all;
  all.reserve(opens.size());
  // Moving leaves empty references in the table, so it is cleared before the lock is released.
  for (auto& [number, open] : opens) all.push_back(std::move(open));
  opens.clear();
  return all;
}

}  // namespace vaultix::frontends
