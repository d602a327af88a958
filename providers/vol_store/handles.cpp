// Volume, file and find handles, and the registry of open stores.
//
// Handles are 32-bit values from one counter shared by the three kinds, so
// a handle of one kind is never valid as another, and 0 names nothing.
// Every use looks the value up; the tables hold shared owners, so a method
// that has looked its handle up keeps the objects alive even when another
// thread closes the handle meanwhile (it then finds the handle closed).
//
// Locks, in the order they may be taken: the registry mutex (held while a
// store is opened or closed, across ring-0 calls), a store's mutex, the
// table mutex (held only around table changes, never across a call that
// can wait). All of them only with the processor given up.
#include <algorithm>
#include <unordered_map>

#include "platform/ifs/ioreq.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {
namespace {

struct Tables {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<VolumeHandle>> volumes;  // guarded by mutex
  std::unordered_map<uint32_t, std::shared_ptr<FileHandle>> files;      // guarded by mutex
  std::unordered_map<uint32_t, std::shared_ptr<FindHandle>> finds;      // guarded by mutex
  uint32_t last = 0;                                                    // guarded by mutex
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Store>> stores;  // by upper-cased path; guarded by mutex
};

Tables& TableState() {
  static Tables* t = new Tables;  // outlives every thread
  return *t;
}

Registry& RegistryState() {
  static Registry* r = new Registry;
  return *r;
}

// Table mutex held.
uint32_t NewHandleLocked(Tables& t) {
  for (;;) {
    uint32_t h = ++t.last;
    if (h != 0 && t.volumes.count(h) == 0 && t.files.count(h) == 0 && t.finds.count(h) == 0) return h;
  }
}

template <typename T>
std::shared_ptr<T> Lookup(std::unordered_map<uint32_t, std::shared_ptr<T>>& map, uint32_t handle) {
  Tables& t = TableState();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = map.find(handle);
  return it == map.end() ? nullptr : it->second;
}

template <typename T>
std::shared_ptr<T> Take(std::unordered_map<uint32_t, std::shared_ptr<T>>& map, uint32_t handle) {
  Tables& t = TableState();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = map.find(handle);
  if (it == map.end()) return nullptr;
  std::shared_ptr<T> taken = std::move(it->second);
  map.erase(it);
  return taken;
}

std::string KeyOf(const char* path) {
  std::string key(path);
  for (char& c : key) c = FoldCase(c);
  return key;
}

bool Reads(uint32_t access) {
  return access == ifs::ACCESS_READONLY || access == ifs::ACCESS_READWRITE || access == ifs::ACCESS_EXECUTE;
}

}  // namespace

bool SharingConflict(uint32_t accessA, uint32_t shareA, uint32_t accessB, uint32_t shareB) {
  auto writes = [](uint32_t access) { return access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE; };
  auto deniesRead = [](uint32_t share) { return share == ifs::SHARE_DENYREADWRITE || share == ifs::SHARE_DENYREAD; };
  auto deniesWrite = [](uint32_t share) {
    return share == ifs::SHARE_DENYREADWRITE || share == ifs::SHARE_DENYWRITE;
  };
  // Compatibility mode and deny-none deny nothing; each deny mode refuses
  // the other open's access of that kind, in either order of opening.
  return (deniesRead(shareA) && Reads(accessB)) || (deniesWrite(shareA) && writes(accessB)) ||
         (deniesRead(shareB) && Reads(accessA)) || (deniesWrite(shareB) && writes(accessA));
}

bool EntryIsOpen(const Store& store, int64_t entry) {
  return std::any_of(store.openFiles.begin(), store.openFiles.end(),
                     [entry](const FileHandle* f) { return f->entry == entry; });
}

uint32_t OpenVolumeHandle(const char* path, uint32_t drive, uint32_t parameter, uint32_t* handle) {
  *handle = 0;
  std::shared_ptr<VolumeHandle> volume(new VolumeHandle);
  volume->parameter = parameter;
  volume->capacityBytes = uint64_t{parameter} << 20;
  Registry& r = RegistryState();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string key = KeyOf(path);
    auto it = r.stores.find(key);
    if (it != r.stores.end()) {
      volume->store = it->second;
    } else {
      if (uint32_t e = OpenStore(path, drive, &volume->store)) return e;
      volume->store->key = key;
      r.stores.emplace(key, volume->store);
    }
    ++volume->store->volumeRefs;
  }
  Tables& t = TableState();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint32_t h = NewHandleLocked(t);
  t.volumes.emplace(h, std::move(volume));
  *handle = h;
  return ERROR_SUCCESS;
}

uint32_t CloseVolumeHandle(uint32_t handle) {
  std::shared_ptr<VolumeHandle> volume = Take(TableState().volumes, handle);
  if (!volume) return ERROR_INVALID_HANDLE;
  Store& store = *volume->store;
  // The volume's file and find handles go with it.
  std::vector<std::shared_ptr<FileHandle>> files;
  {
    Tables& t = TableState();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.files.begin(); it != t.files.end();) {
      if (it->second->volume == handle) {
        files.push_back(std::move(it->second));
        it = t.files.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = t.finds.begin(); it != t.finds.end();) {
      it = it->second->volume == handle ? t.finds.erase(it) : std::next(it);
    }
  }
  Registry& r = RegistryState();
  std::lock_guard<std::mutex> registryLock(r.mutex);
  std::lock_guard<std::mutex> storeLock(store.mutex);
  for (const auto& file : files) ForgetOpenFile(store, file.get());
  if (--store.volumeRefs == 0) {
    CloseStore(store);
    r.stores.erase(store.key);
  }
  return ERROR_SUCCESS;
}

std::shared_ptr<VolumeHandle> LookupVolume(uint32_t handle) { return Lookup(TableState().volumes, handle); }
std::shared_ptr<FileHandle> LookupFile(uint32_t handle) { return Lookup(TableState().files, handle); }
std::shared_ptr<FindHandle> LookupFind(uint32_t handle) { return Lookup(TableState().finds, handle); }

uint32_t AddFileHandle(const std::shared_ptr<FileHandle>& file, uint32_t* handle) {
  file->store->openFiles.push_back(file.get());
  Tables& t = TableState();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint32_t h = NewHandleLocked(t);
  t.files.emplace(h, file);
  *handle = h;
  return ERROR_SUCCESS;
}

std::shared_ptr<FileHandle> TakeFileHandle(uint32_t handle) { return Take(TableState().files, handle); }

void ForgetOpenFile(Store& store, FileHandle* file) {
  file->open = false;
  auto& open = store.openFiles;
  open.erase(std::remove(open.begin(), open.end(), file), open.end());
}

uint32_t AddFindHandle(const std::shared_ptr<FindHandle>& find, uint32_t* handle) {
  Tables& t = TableState();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint32_t h = NewHandleLocked(t);
  t.finds.emplace(h, find);
  *handle = h;
  return ERROR_SUCCESS;
}

std::shared_ptr<FindHandle> TakeFindHandle(uint32_t handle) { return Take(TableState().finds, handle); }

uint32_t CountVolumeHandles() {
  Tables& t = TableState();
  std::lock_guard<std::mutex> lock(t.mutex);
  return static_cast<uint32_t>(t.volumes.size());
}

}  // namespace vaultix::volstore
