// File and find handles, and the sharing rules between the FSD's opens.
//
// Handles are 32-bit values from one counter shared by files and finds, so
// a handle of one kind is never valid as the other; 0 never names
// anything. Every use looks the value up, so a stale or made-up handle
// answers 6. The tables hold shared owners: a request that has looked its
// handle up keeps the descriptor alive even if another thread closes the
// handle meanwhile.
#include <unordered_map>

#include "platform/fsd/fsd_internal.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {
namespace {

struct Tables {
  Mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<OpenFile>> files GUARDED_BY(mutex);
  std::unordered_map<uint32_t, std::shared_ptr<FindState>> finds GUARDED_BY(mutex);
  uint32_t last GUARDED_BY(mutex) = 0;
};

Tables& State() {
  static Tables* t = new Tables;  // outlives every thread
  return *t;
}

// Mutex held.
uint32_t NewHandleLocked(Tables& t) REQUIRES(t.mutex) {
  for (;;) {
    uint32_t h = ++t.last;
    if (h != 0 && t.files.count(h) == 0 && t.finds.count(h) == 0) return h;
  }
}

bool Reads(uint32_t access) {
  return access == ifs::ACCESS_READONLY || access == ifs::ACCESS_READWRITE || access == ifs::ACCESS_EXECUTE;
}
bool Writes(uint32_t access) { return access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE; }
bool DeniesRead(uint32_t share) { return share == ifs::SHARE_DENYREADWRITE || share == ifs::SHARE_DENYREAD; }
bool DeniesWrite(uint32_t share) { return share == ifs::SHARE_DENYREADWRITE || share == ifs::SHARE_DENYWRITE; }

}  // namespace

bool SharingConflict(uint32_t accessA, uint32_t shareA, uint32_t accessB, uint32_t shareB) {
  // Compatibility mode and deny-none deny nothing; each deny mode refuses
  // the other open's access of that kind, in either order of opening.
  return (DeniesRead(shareA) && Reads(accessB)) || (DeniesWrite(shareA) && Writes(accessB)) ||
         (DeniesRead(shareB) && Reads(accessA)) || (DeniesWrite(shareB) && Writes(accessA));
}

uint32_t RegisterOpen(std::shared_ptr<OpenFile> file, uint32_t* handle) {
  Tables& t = State();
  MutexLock lock(t.mutex);
  for (const auto& [h, other] : t.files) {
    if (other->dev == file->dev && other->ino == file->ino &&
        SharingConflict(other->access, other->share, file->access, file->share)) {
      return ERROR_SHARING_VIOLATION;
    }
  }
  uint32_t h = NewHandleLocked(t);
  t.files.emplace(h, std::move(file));
  *handle = h;
  return ERROR_SUCCESS;
}

std::shared_ptr<OpenFile> FindOpenFile(uint32_t handle, uint32_t volumeId) {
  Tables& t = State();
  MutexLock lock(t.mutex);
  auto it = t.files.find(handle);
  if (it == t.files.end() || it->second->volumeId != volumeId) return nullptr;
  return it->second;
}

uint32_t ReleaseOpen(uint32_t handle, uint32_t volumeId) {
  std::shared_ptr<OpenFile> released;  // closed after the mutex is let go
  Tables& t = State();
  MutexLock lock(t.mutex);
  auto it = t.files.find(handle);
  if (it == t.files.end() || it->second->volumeId != volumeId) return ERROR_INVALID_HANDLE;
  released = std::move(it->second);
  t.files.erase(it);
  return ERROR_SUCCESS;
}

uint32_t RegisterFind(std::shared_ptr<FindState> find, uint32_t* handle) {
  Tables& t = State();
  MutexLock lock(t.mutex);
  uint32_t h = NewHandleLocked(t);
  t.finds.emplace(h, std::move(find));
  *handle = h;
  return ERROR_SUCCESS;
}

std::shared_ptr<FindState> FindFindState(uint32_t handle, uint32_t volumeId) {
  Tables& t = State();
  MutexLock lock(t.mutex);
  auto it = t.finds.find(handle);
  if (it == t.finds.end() || it->second->volumeId != volumeId) return nullptr;
  return it->second;
}

uint32_t ReleaseFind(uint32_t handle, uint32_t volumeId) {
  std::shared_ptr<FindState> released;
  Tables& t = State();
  MutexLock lock(t.mutex);
  auto it = t.finds.find(handle);
  if (it == t.finds.end() || it->second->volumeId != volumeId) return ERROR_INVALID_HANDLE;
  released = std::move(it->second);
  t.finds.erase(it);
  return ERROR_SUCCESS;
}

void ReleaseVolumeHandles(uint32_t volumeId) {
  std::vector<std::shared_ptr<OpenFile>> files;
  std::vector<std::shared_ptr<FindState>> finds;
  Tables& t = State();
  MutexLock lock(t.mutex);
  for (auto it = t.files.begin(); it != t.files.end();) {
    if (it->second->volumeId == volumeId) {
      files.push_back(std::move(it->second));
      it = t.files.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = t.finds.begin(); it != t.finds.end();) {
    if (it->second->volumeId == volumeId) {
      finds.push_back(std::move(it->second));
      it = t.finds.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vaultix::fsd
