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
#include "platform/thread_safety.h"
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

struct Tables {
  std::unordered_map<uint32_t, Ref<VolumeHandle>> volumes;
  std::unordered_map<uint32_t, Ref<FileHandle>> files;
  std::unordered_map<uint32_t, Ref<FindHandle>> finds;
  uint32_t last = 0;
};

struct Registry {
  std::unordered_map<std::string, Ref<Store>> stores;  // by upper-cased path
};

// The mutexes are plain statics (nothing to destroy); the state they guard
// is made on first use and freed again by ReleaseHandleState, so that an
// unloaded module leaves nothing behind.
Mutex g_tableMutex;
Tables* g_tables GUARDED_BY(g_tableMutex) = nullptr;
Mutex g_registryMutex;
Registry* g_registry GUARDED_BY(g_registryMutex) = nullptr;

// g_tableMutex held. Null only when there is no memory for the tables.
Tables* TablesLocked() REQUIRES(g_tableMutex) {
  if (g_tables == nullptr) g_tables = new (std::nothrow) Tables;
  return g_tables;
}

// g_registryMutex held.
Registry* RegistryLocked() REQUIRES(g_registryMutex) {
  if (g_registry == nullptr) g_registry = new (std::nothrow) Registry;
  return g_registry;
}

// g_tableMutex held.
uint32_t NewHandleLocked(Tables& t) {
  for (;;) {
    uint32_t h = ++t.last;
    if (h != 0 && t.volumes.count(h) == 0 && t.files.count(h) == 0 && t.finds.count(h) == 0) return h;
  }
}

template <typename T>
Ref<T> Lookup(std::unordered_map<uint32_t, Ref<T>> Tables::*map, uint32_t handle) {
  MutexLock lock(g_tableMutex);
  Tables* t = TablesLocked();
  if (t == nullptr) return nullptr;
  auto it = (t->*map).find(handle);
  return it == (t->*map).end() ? nullptr : it->second;
}

template <typename T>
Ref<T> Take(std::unordered_map<uint32_t, Ref<T>> Tables::*map, uint32_t handle) {
  MutexLock lock(g_tableMutex);
  Tables* t = TablesLocked();
  if (t == nullptr) return nullptr;
  auto it = (t->*map).find(handle);
  if (it == (t->*map).end()) return nullptr;
  Ref<T> taken = std::move(it->second);
  (t->*map).erase(it);
  return taken;
}

template <typename T>
uint32_t Add(std::unordered_map<uint32_t, Ref<T>> Tables::*map, const Ref<T>& object, uint32_t* handle) {
  MutexLock lock(g_tableMutex);
  Tables* t = TablesLocked();
  if (t == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t h = NewHandleLocked(*t);
  (t->*map).emplace(h, object);
  *handle = h;
  return ERROR_SUCCESS;
}

bool Reads(uint32_t access) {
  return access == ifs::ACCESS_READONLY || access == ifs::ACCESS_READWRITE || access == ifs::ACCESS_EXECUTE;
}

}  // namespace

bool SharingConflict(uint32_t accessA, uint32_t shareA, uint32_t accessB, uint32_t shareB) {
  auto writes = [](uint32_t access) { return access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE; };
  auto deniesRead = [](uint32_t share) { return share == ifs::SHARE_DENYREADWRITE || share == ifs::SHARE_DENYREAD; };
  auto deniesWrite = [](uint32_t share) { return share == ifs::SHARE_DENYREADWRITE || share == ifs::SHARE_DENYWRITE; };
  // Compatibility mode and deny-none deny nothing; each deny mode refuses
  // the other open's access of that kind, in either order of opening.
  return (deniesRead(shareA) && Reads(accessB)) || (deniesWrite(shareA) && writes(accessB)) ||
         (deniesRead(shareB) && Reads(accessA)) || (deniesWrite(shareB) && writes(accessA));
}

bool EntryIsOpen(const Store& store, int64_t entry) {
  return std::any_of(store.openFiles.begin(), store.openFiles.end(),
                     [entry](const FileHandle* f) { return f->entry == entry; });
}

uint32_t OpenVolumeHandle(const char* path, uint32_t parameter, bool create, bool inspect, uint32_t* handle) {
  *handle = 0;
  Ref<VolumeHandle> volume = Ref<VolumeHandle>::Make();
  if (!volume) return ERROR_NOT_ENOUGH_MEMORY;
  volume->parameter = parameter;
  volume->capacityBytes = uint64_t{parameter} << 20;
  volume->inspecting = inspect;
  MutexLock registryLock(g_registryMutex);
  Registry* r = RegistryLocked();
  if (r == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // A read-only connection is never shared with a holding open, nor the
  // other way round: each kind has its own key (no path holds a '|').
  std::string key = std::string(path) + (inspect ? "|INSPECT" : "");
  auto it = r->stores.find(key);
  bool opened = it == r->stores.end();
  if (!opened) {
    volume->store = it->second;
  } else {
    StorePath parsed;
    if (uint32_t e = ParseStorePath(path, &parsed)) return e;
    if (uint32_t e = OpenStore(parsed, create, inspect, &volume->store)) return e;
    volume->store->key = key;
  }
  uint32_t e = Add(&Tables::volumes, volume, handle);
  if (e != ERROR_SUCCESS) {
    if (opened) {
      std::lock_guard<std::mutex> storeLock(volume->store->mutex);
      CloseStore(*volume->store);
    }
    return e;
  }
  if (opened) r->stores.emplace(key, volume->store);
  ++volume->store->volumeRefs;
  return ERROR_SUCCESS;
}

uint32_t CloseVolumeHandle(uint32_t handle) {
  Ref<VolumeHandle> volume = Take(&Tables::volumes, handle);
  if (!volume) return ERROR_INVALID_HANDLE;
  Store& store = *volume->store;
  MutexLock registryLock(g_registryMutex);
  std::lock_guard<std::mutex> storeLock(store.mutex);
  volume->open = false;  // a method that found it before now finds it closed
  // The volume's file and find handles go with it.
  std::vector<Ref<FileHandle>> files;
  std::vector<Ref<FindHandle>> finds;  // released after the table mutex
  {
    MutexLock lock(g_tableMutex);
    if (Tables* t = TablesLocked()) {
      for (auto it = t->files.begin(); it != t->files.end();) {
        if (it->second->volume == handle) {
          files.push_back(std::move(it->second));
          it = t->files.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = t->finds.begin(); it != t->finds.end();) {
        if (it->second->volume == handle) {
          finds.push_back(std::move(it->second));
          it = t->finds.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (const auto& file : files) ForgetOpenFile(store, file.get());
  if (--store.volumeRefs == 0) {
    CloseStore(store);
    if (g_registry != nullptr) g_registry->stores.erase(store.key);
  }
  return ERROR_SUCCESS;
}

Ref<VolumeHandle> LookupVolume(uint32_t handle) { return Lookup(&Tables::volumes, handle); }
Ref<FileHandle> LookupFile(uint32_t handle) { return Lookup(&Tables::files, handle); }
Ref<FindHandle> LookupFind(uint32_t handle) { return Lookup(&Tables::finds, handle); }

uint32_t AddFileHandle(const Ref<FileHandle>& file, uint32_t* handle) {
  if (uint32_t e = Add(&Tables::files, file, handle)) return e;
  file->store->openFiles.push_back(file.get());
  return ERROR_SUCCESS;
}

Ref<FileHandle> TakeFileHandle(uint32_t handle) { return Take(&Tables::files, handle); }

void ForgetOpenFile(Store& store, FileHandle* file) {
  file->open = false;
  auto& open = store.openFiles;
  open.erase(std::remove(open.begin(), open.end(), file), open.end());
}

uint32_t AddFindHandle(const Ref<FindHandle>& find, uint32_t* handle) { return Add(&Tables::finds, find, handle); }

Ref<FindHandle> TakeFindHandle(uint32_t handle) { return Take(&Tables::finds, handle); }

// ---- The start of a method -------------------------------------------------------

VolumeCall::VolumeCall(uint32_t volume, Intent intent, std::initializer_list<const char*> names, NameCheck check)
    : volume_(LookupVolume(volume)) {
  if (!volume_) {
    error_ = ERROR_INVALID_HANDLE;
    return;
  }
  if (intent == Intent::kChanges && volume_->inspecting) {
    error_ = ERROR_ACCESS_DENIED;
    return;
  }
  for (const char* name : names) {
    if ((error_ = check(name)) != ERROR_SUCCESS) return;
  }
  lock_ = std::unique_lock<std::mutex>(volume_->store->mutex);
  if (!volume_->open || volume_->store->closed) {
    error_ = ERROR_INVALID_HANDLE;
    return;
  }
  if (intent == Intent::kChanges) volume_->store->knownValid = false;  // it may change the last write's entry
  error_ = EnsureConnected(*volume_->store);
  if (error_ == ERROR_SUCCESS) error_ = ReplayLostWrites(*volume_->store);
  if (error_ == ERROR_SUCCESS) error_ = FlushTail(*volume_->store);
}

FileCall::FileCall(uint32_t file, bool keepTail) : file_(LookupFile(file)) {
  if (!file_) {
    error_ = ERROR_INVALID_HANDLE;
    return;
  }
  lock_ = std::unique_lock<std::mutex>(file_->store->mutex);
  if (!file_->open || file_->store->closed) {
    error_ = ERROR_INVALID_HANDLE;
    return;
  }
  error_ = EnsureConnected(*file_->store);
  if (error_ == ERROR_SUCCESS) error_ = ReplayLostWrites(*file_->store);
  if (error_ == ERROR_SUCCESS && !keepTail) error_ = FlushTail(*file_->store);
}

uint32_t CountVolumeHandles() {
  MutexLock lock(g_tableMutex);
  return g_tables != nullptr ? static_cast<uint32_t>(g_tables->volumes.size()) : 0;
}

uint32_t StoreFigure(uint32_t what) {
  if (what == kFigureReconnects) return ReconnectCount();
  if (what != kFigureHeldStores && what != kFigureConnectedStores && what != kFigureReplicationLagMs) {
    return kFigureUnknown;
  }
  platform::ProcessorReleased released;
  MutexLock registryLock(g_registryMutex);
  uint32_t held = 0, connected = 0, lag = kFigureUnknown;
  if (g_registry != nullptr) {
    for (auto& [key, store] : g_registry->stores) {
      if (store->inspecting) continue;
      ++held;
      std::lock_guard<std::mutex> storeLock(store->mutex);
      if (store->conn != nullptr && PQstatus(store->conn) == CONNECTION_OK) ++connected;
      if (what == kFigureReplicationLagMs && lag == kFigureUnknown) lag = ReplicationLagMs(*store);
    }
  }
  return what == kFigureHeldStores ? held : what == kFigureConnectedStores ? connected : lag;
}

void ReleaseHandleState() {
  {
    MutexLock lock(g_registryMutex);
    if (g_registry != nullptr && g_registry->stores.empty()) {
      delete g_registry;
      g_registry = nullptr;
    }
  }
  MutexLock lock(g_tableMutex);
  if (g_tables != nullptr && g_tables->volumes.empty() && g_tables->files.empty() && g_tables->finds.empty()) {
    delete g_tables;
    g_tables = nullptr;
  }
}

}  // namespace vaultix::pgstore
