#include "engine/capture/tracked_files.h"

#include "engine/background/store_copies.h"
#include "engine/background/work_queues.h"
#include "engine/companions/scanner.h"
#include "engine/core/driver_state.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/rules.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

WaitId LockId(TrackedFile* file) { return reinterpret_cast<WaitId>(file); }

uintptr_t MatchPath(TrackedFile* file, uintptr_t data) {
  return CompareNoCase(reinterpret_cast<const char*>(data), file->path) == 0 ? reinterpret_cast<uintptr_t>(file) : 0;
}

// Allocates and lists a new file for `path`. When another thread tracked
// the path while the allocation waited, the block is given back and the
// answer is null; with `tracked` given, the other file is then stored there
// with a reference taken for the caller (before the free, which waits, so
// that it cannot go away meanwhile).
TrackedFile* NewTrackedFile(const char* path, TrackedFile** tracked) {
  if (StringLength(path) >= PATH_BUFFER_SIZE) return nullptr;
  auto* file = static_cast<TrackedFile*>(MemAllocZero(sizeof(TrackedFile)));
  if (file == nullptr) return nullptr;
  // The allocation waited: look again, and list the file in the same step.
  if (TrackedFile* other = FindTrackedFile(path)) {
    if (tracked != nullptr) {
      FileAddRef(other);
      *tracked = other;
    }
    MemFree(file);
    return nullptr;
  }
  ListInit(&file->links);
  file->tag = TAG_TRACKED_FILE;
  file->refCount = 0;
  file->lockFlags = 0;
  file->liveHandle = 0;
  ListInit(&file->handles);
  ListInit(&file->volumeFiles);
  StringCopy(file->path, path);
  ListAppend(&trackedFileList, &file->links);
  return file;
}

// The link step of GetTrackedFile: its path, its forced volume and the
// file (locked by this thread once found or created); `adopted` receives,
// with a reference taken, the file that another thread created for the
// path while this one waited for memory.
struct LinkContext {
  const char* path;
  Volume* forced;
  TrackedFile* file;
  TrackedFile* adopted;
};

// Links one volume (see GetTrackedFile). Answers non-zero to end the walk
// when the path turned out to be tracked by another thread meanwhile.
uintptr_t LinkToVolume(Volume* volume, uintptr_t data) {
  auto* link = reinterpret_cast<LinkContext*>(data);
  if (volume->configFile == 0) return 0;
  if (volume != link->forced && IsProtectedBy(volume, link->path) != 1) return 0;
  if (volume->detaching) return 0;
  // A user of the volume while its link is made: a detach waits for it.
  ++volume->users;
  if (link->file == nullptr) {
    link->file = NewTrackedFile(link->path, &link->adopted);
    if (link->file == nullptr) {
      ReleaseVolume(volume);
      return link->adopted != nullptr;  // adopted: stop; no memory: the next volume tries
    }
    // Fresh and listed without a waiting call since: the lock is free, so
    // this takes it without waiting, before anyone else can find the file.
    LockFile(link->file);
  }
  CreateVolumeFile(volume, link->file);
  ReleaseVolume(volume);
  return 0;
}

uintptr_t ReleaseIfOwner(TrackedFile* file, uintptr_t data) {
  ThreadHandle thread = static_cast<ThreadHandle>(data);
  if (file->lockCount == 0 || file->lockOwner != thread) return 0;
  // Read once: the last UnlockFile may free the file. The ones before it
  // cannot reach a count of 0 (each level holds a reference) and so do not
  // wait, so the depth cannot change in between.
  uint32_t depth = file->lockCount;
  for (uint32_t i = 0; i < depth; ++i) UnlockFile(file);
  return 0;
}

struct HandleKey {
  uint32_t fileHandle;
  uint32_t resource;
};

uintptr_t MatchHandle(HandleEntry* entry, uintptr_t data) {
  auto* key = reinterpret_cast<const HandleKey*>(data);
  return entry->fileHandle == key->fileHandle && entry->resource == key->resource ? reinterpret_cast<uintptr_t>(entry)
                                                                                  : 0;
}

uintptr_t MatchHandleOfFile(TrackedFile* file, uintptr_t data) {
  return ForEachHandleEntry(&file->handles, AsListCallback<HandleEntry, MatchHandle>, data);
}

uintptr_t RemoveEntry(HandleEntry* entry, uintptr_t) {
  RemoveHandle(entry);
  return 0;
}

uintptr_t MatchVolume(VolumeFile* item, uintptr_t data) {
  return item->volume == reinterpret_cast<Volume*>(data) ? reinterpret_cast<uintptr_t>(item) : 0;
}

// Takes a dying file's item off its work queue. Its file has no references,
// so by the reference rule it is Idle; it is made so in any case, so that
// its destruction gives back no reference.
// Off its queue, the item is out of a detach's sight: it holds its volume
// as a user until it is destroyed, so the detach waits for it.
uintptr_t Unqueue(VolumeFile* item, uintptr_t) {
  QueueRemove(item);
  item->flags &= ~VF_STATE;
  ++item->volume->users;
  return 0;
}

// The volumes a dying file's links held, given back only once the file
// itself is gone, so a detach that waited for them finds nothing of the
// file left.
struct HeldVolumes {
  Volume* volumes[16];
  uint32_t count;
};

uintptr_t DestroyStep(VolumeFile* item, uintptr_t data) {
  auto* held = reinterpret_cast<HeldVolumes*>(data);
  Volume* volume = item->volume;
  DestroyVolumeFile(item);
  if (held->count < 16) {
    held->volumes[held->count++] = volume;
  } else {
    ReleaseVolume(volume);  // more links than kept: this one is given back early
  }
  return 0;
}

}  // namespace

TrackedFile* FindTrackedFile(const char* path) {
  return reinterpret_cast<TrackedFile*>(
      ForEachTrackedFile(AsListCallback<TrackedFile, MatchPath>, reinterpret_cast<uintptr_t>(path)));
}

TrackedFile* GetTrackedFile(const char* path, Volume* forced) {
  TrackedFile* file = FindTrackedFile(path);
  // Locked before its links are decided, so that a thread holding the lock
  // always sees a file whose link step is over.
  if (file != nullptr && LockFile(file) != 0) return nullptr;
  if (file != nullptr && forced == nullptr) return file;
  if (FindVolumeContaining(path) != nullptr || IsExcluded(path) != nullptr || HasWildcard(path) != 0) return file;
  for (;;) {
    LinkContext link{path, forced, file, nullptr};
    ForEachVolume(AsListCallback<Volume, LinkToVolume>, reinterpret_cast<uintptr_t>(&link));
    if (link.adopted == nullptr) return link.file;
    // Another thread tracked the path while this one waited for memory, and
    // no volume was linked yet: go on as if the lookup had found that file.
    file = link.adopted;
    uint32_t locked = LockFile(file);
    FileRelease(file);  // the reference taken when it was adopted; the lock's keeps it
    if (locked != 0) return nullptr;
    if (forced == nullptr) return file;
  }
}

TrackedFile* CreateTrackedFile(const char* path) { return NewTrackedFile(path, nullptr); }

VolumeFile* CreateVolumeFile(Volume* volume, TrackedFile* file) {
  auto* item = static_cast<VolumeFile*>(MemAllocZero(sizeof(VolumeFile)));
  if (item == nullptr) return nullptr;
  item->tag = TAG_VOLUME_FILE;
  item->volume = volume;
  item->file = file;
  item->storeHandle = 0;
  item->flags = VF_STATE_IDLE;
  item->ranges = nullptr;
  ListInit(&item->fileLink);
  ListAppend(&file->volumeFiles, &item->fileLink);
  QueueLinkInit(item);
  QueueAppend(&IDLQ, item);
  return item;
}

void FileAddRef(TrackedFile* file) { ++file->refCount; }

void FileRelease(TrackedFile* file) {
  if (file->refCount == 0) return;
  if (--file->refCount != 0) return;
  // Unreachable before the first waiting call: off the tracked-file list,
  // no longer carrying its tag, its items on no queue.
  ListRemove(&file->links);
  file->tag = 0;
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, Unqueue>, 0);
  // Now the waiting part.
  HeldVolumes held{{}, 0};
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, DestroyStep>, reinterpret_cast<uintptr_t>(&held));
  CloseLiveFile(file);
  MemFree(file);
  for (uint32_t i = 0; i < held.count; ++i) ReleaseVolume(held.volumes[i]);
}

uint32_t LockFile(TrackedFile* file) {
  ThreadHandle me = CurrentThread();
  // Only the holder can be at this depth, and the holder never waits, so
  // the test stays true up to the claim below.
  if (file->lockCount == LOCK_MAX_DEPTH && file->lockOwner == me) return ERROR_LOCK_DEPTH_EXCEEDED;
  FileAddRef(file);
  while (file->lockCount != 0 && file->lockOwner != me) {
    file->lockFlags |= LOCK_WAITERS;
    WaitOnId(LockId(file));
  }
  ++file->lockCount;
  file->lockOwner = me;
  return 0;
}

bool TryLockFile(TrackedFile* file) {
  ThreadHandle me = CurrentThread();
  if (file->lockCount != 0 && file->lockOwner != me) return false;
  if (file->lockCount == LOCK_MAX_DEPTH) return false;
  FileAddRef(file);
  ++file->lockCount;
  file->lockOwner = me;
  return true;
}

void UnlockFile(TrackedFile* file) {
  if (file->lockCount != 0 && --file->lockCount == 0) {
    file->lockOwner = 0;
    if (file->lockFlags & LOCK_WAITERS) {
      file->lockFlags &= static_cast<uint8_t>(~LOCK_WAITERS);
      WakeId(LockId(file));
    }
  }
  FileRelease(file);
}

uint32_t ReleaseThreadLocks(ThreadHandle thread) {
  ForEachTrackedFile(AsListCallback<TrackedFile, ReleaseIfOwner>, thread);
  return 0;
}

HandleEntry* AddHandle(TrackedFile* file, uint32_t resource, uint32_t fileHandle, uint32_t openFlags) {
  void* block = MemAllocZero(sizeof(HandleEntry));
  if (block == nullptr) return nullptr;
  return AddHandleInto(block, file, resource, fileHandle, openFlags);
}

HandleEntry* AddHandleInto(void* block, TrackedFile* file, uint32_t resource, uint32_t fileHandle, uint32_t openFlags) {
  auto* entry = static_cast<HandleEntry*>(block);
  ListInit(&entry->links);
  entry->tag = TAG_HANDLE_ENTRY;
  entry->file = file;
  entry->resource = resource;
  entry->openFlags = openFlags;
  entry->fileHandle = fileHandle;
  ListAppend(&file->handles, &entry->links);
  FileAddRef(file);
  return entry;
}

HandleEntry* FindHandle(uint32_t fileHandle, uint32_t resource) {
  HandleKey key{fileHandle, resource};
  return reinterpret_cast<HandleEntry*>(
      ForEachTrackedFile(AsListCallback<TrackedFile, MatchHandleOfFile>, reinterpret_cast<uintptr_t>(&key)));
}

void RemoveHandle(HandleEntry* entry) {
  TrackedFile* file = entry->file;
  ListRemove(&entry->links);
  entry->tag = 0;
  FileRelease(file);
  MemFree(entry);
}

void RemoveAllHandles(TrackedFile* file) {
  // Pinned, so that the list head being walked outlives the walk.
  FileAddRef(file);
  ForEachHandleEntry(&file->handles, AsListCallback<HandleEntry, RemoveEntry>, 0);
  FileRelease(file);
}

VolumeFile* LinkVolumeFile(TrackedFile* file, Volume* volume) {
  if (volume->configFile == 0 || volume->detaching) return nullptr;
  ++volume->users;  // a detach waits for the new link, then retires it
  VolumeFile* item = CreateVolumeFile(volume, file);
  ReleaseVolume(volume);
  return item;
}

VolumeFile* FindVolumeFile(TrackedFile* file, Volume* volume) {
  return reinterpret_cast<VolumeFile*>(ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, MatchVolume>,
                                                         reinterpret_cast<uintptr_t>(volume)));
}

uint32_t DestroyVolumeFile(VolumeFile* item) {
  TrackedFile* file = item->file;
  // Off both lists, with its state read, in one step.
  uint32_t state = item->flags & VF_STATE;
  QueueRemove(item);
  ListRemove(&item->fileLink);
  item->flags &= ~VF_STATE;
  CloseStoreCopy(item);
  if (item->ranges != nullptr) FreeRangeSet(&item->ranges);
  item->tag = 0;
  MemFree(item);
  if (state == VF_STATE_READY || state == VF_STATE_WAITING) FileRelease(file);
  return 0;
}

uint32_t OpenLiveFile(TrackedFile* file) {
  // While scanning is on the content is checked again after every write
  // since the last check, also through a handle that stays open.
  const bool checked = driverState.scannerContext == 0 || file->cleanAt == file->writeCount + 1;
  if (file->liveHandle != 0 && checked) return 0;
  const uint32_t writes = file->writeCount;
  if (ScanFile(file->path) != SCAN_CLEAN) return ERROR_ACCESS_DENIED;
  file->cleanAt = writes + 1;
  if (file->liveHandle != 0) {
    // Open already (its content was checked again), or opened by another
    // thread while the scan ran.
    R0GetSize(file->liveHandle, &file->scannedSize);
    return 0;
  }
  uint32_t handle = 0;
  uint32_t r = R0Open(file->path, LIVE_FILE_OPEN_MODE, LIVE_FILE_OPEN_ACTION, &handle);
  if (file->liveHandle != 0) {
    // Another thread opened it while this open waited: keep that handle.
    if (r == 0) R0Close(handle);
    return 0;
  }
  if (r != 0) return r;
  file->liveHandle = handle;
  if (driverState.scannerContext != 0) R0GetSize(handle, &file->scannedSize);
  return 0;
}

uint32_t CloseLiveFile(TrackedFile* file) {
  uint32_t handle = file->liveHandle;
  if (handle == 0) return 0;
  file->liveHandle = 0;
  uint32_t r = R0Close(handle);
  if (r != 0 && file->liveHandle == 0) file->liveHandle = handle;
  return r;
}

}  // namespace vaultix
