#include "engine/capture/folder_rename.h"

#include "engine/background/flush.h"
#include "engine/background/snapshot_jobs.h"
#include "engine/background/versions.h"
#include "engine/background/work_queues.h"
#include "engine/capture/handlers.h"
#include "engine/capture/live_tree.h"
#include "engine/capture/tracked_files.h"
#include "engine/capture/untracked_opens.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/rules.h"
#include "engine/volumes/strings.h"
#include "engine/volumes/volume.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// ---- requests in flight and the folders being renamed ----------------------

constexpr uint32_t kMaxRunning = 8;

struct RunningRename {
  bool used;
  ThreadHandle owner;
  char source[PATH_BUFFER_SIZE];
  char destination[PATH_BUFFER_SIZE];
};

RunningRename running[kMaxRunning];
uint32_t requestsInFlight = 0;
uint32_t drainWaiters = 0;  // folder renames waiting for requestsInFlight to reach 0
uint32_t gateWaiters = 0;   // requests (or folder renames wanting a slot) waiting for one to end

FolderRenameProgress progress{};
FolderRenameProgress totals{};

WaitId DrainId() { return reinterpret_cast<WaitId>(&requestsInFlight); }
WaitId GateId() { return reinterpret_cast<WaitId>(&running); }

void LeaveFlight() {
  if (--requestsInFlight == 0 && drainWaiters != 0) {
    drainWaiters = 0;
    WakeId(DrainId());
  }
}

// Whether `path` is `folder` or lies beneath it (ASCII case ignored).
bool AtOrBeneath(const char* path, const char* folder) {
  uint32_t length = StringLength(folder);
  return CompareNoCaseBounded(path, folder, length) == 0 && (path[length] == 0 || path[length] == '\\');
}

bool Beneath(const char* path, const char* folder) {
  uint32_t length = StringLength(folder);
  return CompareNoCaseBounded(path, folder, length) == 0 && path[length] == '\\';
}

bool OwnsARename(ThreadHandle me) {
  for (const RunningRename& r : running) {
    if (r.used && r.owner == me) return true;
  }
  return false;
}

// Whether a request naming `path` must wait. A thread that runs a folder
// rename never waits here (its own requests are the engine's, on store
// copies and live files it reads), and neither do paths inside a store.
bool Blocked(const char* path, ThreadHandle me) {
  if (path == nullptr || FindVolumeContaining(path) != nullptr) return false;
  for (const RunningRename& r : running) {
    if (r.used && r.owner != me && (AtOrBeneath(path, r.source) || AtOrBeneath(path, r.destination))) return true;
  }
  return false;
}

// Marks the two folders as being renamed, then waits until no other request
// is in flight. The caller was counted in flight; it leaves the count here
// and comes back in EndRename. Can wait.
RunningRename* BeginRename(const char* source, const char* destination) {
  ThreadHandle me = CurrentThread();
  RunningRename* slot = nullptr;
  for (;;) {
    for (RunningRename& r : running) {
      if (!r.used) {
        slot = &r;
        break;
      }
    }
    if (slot != nullptr) break;
    LeaveFlight();
    ++gateWaiters;
    WaitOnId(GateId());
    ++requestsInFlight;
  }
  slot->used = true;
  slot->owner = me;
  StringCopy(slot->source, source);
  StringCopy(slot->destination, destination);
  ++progress.running;
  LeaveFlight();
  while (requestsInFlight != 0) {
    ++drainWaiters;
    WaitOnId(DrainId());
  }
  return slot;
}

void EndRename(RunningRename* slot) {
  slot->used = false;
  if (--progress.running == 0) {
    FolderRenameProgress kept{};
    progress = kept;
  }
  ++requestsInFlight;
  if (gateWaiters != 0) {
    gateWaiters = 0;
    WakeId(GateId());
  }
}

// ---- the volumes and their rules ---------------------------------------------

constexpr uint32_t kMaxVolumes = 16;

struct HeldVolumes {
  Volume* volumes[kMaxVolumes];
  uint32_t count;
};

uintptr_t HoldVolume(Volume* volume, uintptr_t data) {
  auto* held = reinterpret_cast<HeldVolumes*>(data);
  if (volume->configFile == 0 || volume->detaching || held->count == kMaxVolumes) return 0;
  ++volume->users;
  held->volumes[held->count++] = volume;
  return 0;
}

// Whether the volume would track a file at `path` (as GetTrackedFile
// decides it).
bool VolumeProtects(const Volume* volume, const char* path) {
  return volume->configFile != 0 && IsProtectedBy(volume, path) == 1 && IsExcluded(path) == nullptr &&
         FindVolumeContaining(path) == nullptr && HasWildcard(path) == 0;
}

// ---- one folder rename -----------------------------------------------------------

struct FolderRename {
  const char* source;
  const char* destination;
  uint32_t sourceLength;
  uint32_t lastUntracked;
  HeldVolumes volumes;
  // Per volume: some file beneath is protected under one folder and not
  // under the other; some file is protected under either; the store folder
  // was moved whole.
  bool rulesDiffer[kMaxVolumes];
  uint32_t protectedFiles[kMaxVolumes];
  bool folderMoved[kMaxVolumes];
  TrackedFile** files;  // the tracked files beneath, locked
  uint32_t fileCount;
  uint32_t filesFound;  // live files beneath the new folder, for the totals
};

// The path beneath the old folder that corresponds to `path` beneath the
// new one. False when it would not fit.
bool OldPathOf(const FolderRename* rename, const char* path, char* out) {
  uint32_t destinationLength = StringLength(rename->destination);
  if (rename->sourceLength + StringLength(path) - destinationLength >= PATH_BUFFER_SIZE) return false;
  StringCopy(out, rename->source);
  StringAppend(out, path + destinationLength);
  return true;
}

// ---- the tracked files beneath ---------------------------------------------------

struct Collect {
  const char* folder;
  TrackedFile** files;
  uint32_t capacity;
  uint32_t count;
};

uintptr_t CollectBeneath(TrackedFile* file, uintptr_t data) {
  auto* c = reinterpret_cast<Collect*>(data);
  if (!Beneath(file->path, c->folder)) return 0;
  if (c->files != nullptr && c->count < c->capacity) {
    FileAddRef(file);
    c->files[c->count] = file;
  }
  ++c->count;
  return 0;
}

void ReleaseCollected(TrackedFile** files, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) FileRelease(files[i]);
}

// Every tracked file beneath `folder`, each with a reference taken, into a
// heap array (null when there is none or no memory). Can wait (heap).
TrackedFile** CollectFilesBeneath(const char* folder, uint32_t* count) {
  for (;;) {
    Collect counting{folder, nullptr, 0, 0};
    ForEachTrackedFile(AsListCallback<TrackedFile, CollectBeneath>, reinterpret_cast<uintptr_t>(&counting));
    *count = 0;
    if (counting.count == 0) return nullptr;
    uint32_t capacity = counting.count + 8;
    auto** files = static_cast<TrackedFile**>(MemAllocZero(capacity * sizeof(TrackedFile*)));
    if (files == nullptr) return nullptr;
    // The allocation waited: collect again, in one step.
    Collect c{folder, files, capacity, 0};
    ForEachTrackedFile(AsListCallback<TrackedFile, CollectBeneath>, reinterpret_cast<uintptr_t>(&c));
    if (c.count <= capacity) {
      *count = c.count;
      return files;
    }
    ReleaseCollected(files, capacity);
    MemFree(files);
  }
}

// Locks every collected file without ever waiting for one lock while
// holding another. The files held are always the first ones of the array:
// a busy one makes the thread give back every lock it took and wait for
// that one alone; once it has it, it goes to the front and the others are
// tried again.
void LockAll(TrackedFile** files, uint32_t count) {
  uint32_t held = 0;
  while (held < count) {
    if (TryLockFile(files[held])) {
      ++held;
      continue;
    }
    for (uint32_t i = 0; i < held; ++i) UnlockFile(files[i]);
    TrackedFile* busy = files[held];
    LockFile(busy);  // holding no other; the engine never nests a lock this deep
    files[held] = files[0];
    files[0] = busy;
    held = 1;
  }
}

// The tracked files take their new paths, in one step that does not wait,
// so no one finds a file of the folder under its old path any more. A file
// whose new path would not fit keeps its old one, and LoseUnnameable then
// takes its records away (its file has no name the engine could follow).
void MoveTrackedPaths(FolderRename* rename) {
  uint32_t destinationLength = StringLength(rename->destination);
  for (uint32_t i = 0; i < rename->fileCount; ++i) {
    TrackedFile* file = rename->files[i];
    if (destinationLength + StringLength(file->path) - rename->sourceLength >= PATH_BUFFER_SIZE) continue;
    char moved[PATH_BUFFER_SIZE];
    StringCopy(moved, rename->destination);
    StringAppend(moved, file->path + rename->sourceLength);
    StringCopy(file->path, moved);
  }
}

uintptr_t LoseItem(VolumeFile* item, uintptr_t) {
  DropStaleWork(item);
  return StoreDelete(item);
}

void LoseUnnameable(FolderRename* rename) {
  for (uint32_t i = 0; i < rename->fileCount; ++i) {
    TrackedFile* file = rename->files[i];
    if (!Beneath(file->path, rename->source)) continue;
    RemoveAllHandles(file);
    ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, LoseItem>, 0);
  }
}

// Drops the links of volumes whose rules leave the file under its new path
// (their copies are filed by the walk).
uintptr_t DropUnprotectedItem(VolumeFile* item, uintptr_t) {
  if (VolumeProtects(item->volume, item->file->path)) return 0;
  DropStaleWork(item);
  DestroyVolumeFile(item);
  return 0;
}

// ---- the copies ------------------------------------------------------------------

// The live file `path` is protected by the volume only now, or its copy
// could not be moved: its copy is built from the live file (the resync a
// file rename gives its destination). Opens of it made while it was
// unprotected become tracked opens first.
void BuildCopy(FolderRename* rename, Volume* volume, const char* path) {
  TrackedFile* file = GetTrackedFile(path, nullptr);
  if (file == nullptr) return;
  VolumeFile* item = FindVolumeFile(file, volume);
  if (item == nullptr) item = LinkVolumeFile(file, volume);
  AdoptUntrackedOpens(path, file, path, rename->lastUntracked);
  if (item != nullptr) {
    OnResync(item);
    ++progress.copiesBuilt;
    ++totals.copiesBuilt;
  }
  UnlockFile(file);
}

bool RuleVisit(const char* path, void* context) {
  auto* rename = static_cast<FolderRename*>(context);
  char old[PATH_BUFFER_SIZE];
  bool haveOld = OldPathOf(rename, path, old);
  for (uint32_t v = 0; v < rename->volumes.count; ++v) {
    Volume* volume = rename->volumes.volumes[v];
    bool before = haveOld && VolumeProtects(volume, old);
    bool after = VolumeProtects(volume, path);
    if (before != after) rename->rulesDiffer[v] = true;
    if (before || after) ++rename->protectedFiles[v];
  }
  ++progress.filesFound;
  ++totals.filesFound;
  ++rename->filesFound;
  return true;
}

bool SettleVisit(const char* path, void* context) {
  auto* rename = static_cast<FolderRename*>(context);
  char old[PATH_BUFFER_SIZE];
  bool haveOld = OldPathOf(rename, path, old);
  for (uint32_t v = 0; v < rename->volumes.count; ++v) {
    if (rename->folderMoved[v] || rename->protectedFiles[v] == 0) continue;
    Volume* volume = rename->volumes.volumes[v];
    bool before = haveOld && VolumeProtects(volume, old);
    bool after = VolumeProtects(volume, path);
    char from[PATH_BUFFER_SIZE], to[PATH_BUFFER_SIZE];
    if (before) MakeStoreName(old, from);
    MakeStoreName(path, to);
    if (before && after) {
      uint32_t r = ProviderRename(volume->provider, volume->providerVolume, from, to);
      if (r == 0) {
        // The versions follow the copy, as with a file's rename.
        MoveVersions(volume, from, to);
        ++progress.copiesMoved;
        ++totals.copiesMoved;
        continue;
      }
      // Not moved: a copy left under the old name has no live file any
      // more; the new name's copy comes from the live file.
      if (r != ERROR_FILE_NOT_FOUND && r != ERROR_PATH_NOT_FOUND) {
        ProviderDelete(volume->provider, volume->providerVolume, from);
      }
      FileVersionsAway(volume, from);
      BuildCopy(rename, volume, path);
    } else if (before) {
      ProviderDelete(volume->provider, volume->providerVolume, from);
      FileVersionsAway(volume, from);
      ++progress.copiesFiled;
      ++totals.copiesFiled;
    } else if (after) {
      BuildCopy(rename, volume, path);
    }
  }
  ++progress.filesSettled;
  ++totals.filesSettled;
  return true;
}

void MoveStoreFolders(FolderRename* rename) {
  char from[PATH_BUFFER_SIZE], to[PATH_BUFFER_SIZE];
  MakeStoreName(rename->source, from);
  MakeStoreName(rename->destination, to);
  for (uint32_t v = 0; v < rename->volumes.count; ++v) {
    if (rename->rulesDiffer[v] || rename->protectedFiles[v] == 0) continue;
    Volume* volume = rename->volumes.volumes[v];
    if (ProviderRename(volume->provider, volume->providerVolume, from, to) == 0) {
      // Then the versions of the copies moved, as a file's rename moves
      // them after its copy.
      MoveVersionsBeneath(volume, from, to);
      rename->folderMoved[v] = true;
      progress.copiesMoved += rename->protectedFiles[v];
      totals.copiesMoved += rename->protectedFiles[v];
    }
  }
}

}  // namespace

FolderRequestScope::FolderRequestScope() { ++requestsInFlight; }
FolderRequestScope::~FolderRequestScope() { LeaveFlight(); }

void AwaitFolderRenames(const char* path, const char* other) {
  if (progress.running == 0) return;  // the common case costs one test
  ThreadHandle me = CurrentThread();
  if (OwnsARename(me)) return;
  while (Blocked(path, me) || Blocked(other, me)) {
    LeaveFlight();
    ++gateWaiters;
    WaitOnId(GateId());
    ++requestsInFlight;
  }
}

uint32_t TrackFolderRename(HookArgs* args, const char* source, const char* destination, bool /*replace*/) {
  // A replaced (empty) folder held nothing: the steps are the same.
  RunningRename* slot = BeginRename(source, destination);
  FolderRename rename{};
  rename.source = source;
  rename.destination = destination;
  rename.sourceLength = StringLength(source);
  rename.files = CollectFilesBeneath(source, &rename.fileCount);
  LockAll(rename.files, rename.fileCount);
  // As before a file rename: pending work is done now, under the old
  // names, and the store copies and live files are closed.
  for (uint32_t i = 0; i < rename.fileCount; ++i) FlushFile(rename.files[i]);
  uint32_t r = PassDown(args);
  rename.lastUntracked = UntrackedOpenSerial();
  if (r == 0) {
    MoveTrackedPaths(&rename);
    RenameUntrackedOpensBeneath(source, destination, rename.lastUntracked);
    LoseUnnameable(&rename);
    ForEachVolume(AsListCallback<Volume, HoldVolume>, reinterpret_cast<uintptr_t>(&rename.volumes));
    ForEachLiveFileBeneath(destination, RuleVisit, &rename);
    MoveStoreFolders(&rename);
    for (uint32_t i = 0; i < rename.fileCount; ++i) {
      ForEachVolumeFile(&rename.files[i]->volumeFiles, AsListCallback<VolumeFile, DropUnprotectedItem>, 0);
    }
    bool perCopy = false;
    for (uint32_t v = 0; v < rename.volumes.count; ++v) {
      perCopy |= !rename.folderMoved[v] && rename.protectedFiles[v] != 0;
    }
    if (perCopy) {
      ForEachLiveFileBeneath(destination, SettleVisit, &rename);
    } else {
      // The whole-folder moves settled every file at once.
      progress.filesSettled = progress.filesFound;
      totals.filesSettled += rename.filesFound;
    }
    ++totals.running;  // of the totals: the folder renames done
    for (uint32_t v = 0; v < rename.volumes.count; ++v) ReleaseVolume(rename.volumes.volumes[v]);
  }
  for (uint32_t i = 0; i < rename.fileCount; ++i) UnlockFile(rename.files[i]);
  if (rename.files != nullptr) {
    ReleaseCollected(rename.files, rename.fileCount);
    MemFree(rename.files);
  }
  EndRename(slot);
  return r;
}

namespace {

struct Arrival {
  HeldVolumes volumes;
  FolderRename rename;  // for BuildCopy: no old folder, nothing to adopt
};

bool ArrivalVisit(const char* path, void* context) {
  auto* arrival = static_cast<Arrival*>(context);
  for (uint32_t v = 0; v < arrival->volumes.count; ++v) {
    Volume* volume = arrival->volumes.volumes[v];
    if (VolumeProtects(volume, path)) BuildCopy(&arrival->rename, volume, path);
  }
  return true;
}

}  // namespace

void ProtectArrivedFolder(const char* destination) {
  Arrival arrival{};
  arrival.rename.destination = destination;
  arrival.rename.lastUntracked = UntrackedOpenSerial();
  ForEachVolume(AsListCallback<Volume, HoldVolume>, reinterpret_cast<uintptr_t>(&arrival.volumes));
  ForEachLiveFileBeneath(destination, ArrivalVisit, &arrival);
  for (uint32_t v = 0; v < arrival.volumes.count; ++v) ReleaseVolume(arrival.volumes.volumes[v]);
}

FolderRenameProgress CurrentFolderRenameProgress() { return progress; }
FolderRenameProgress FolderRenameTotals() { return totals; }

}  // namespace vaultix
