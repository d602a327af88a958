#include "engine/background/snapshot_jobs.h"

#include "engine/background/flush.h"
#include "engine/background/store_copies.h"
#include "engine/background/versions.h"
#include "engine/background/work_queues.h"
#include "engine/capture/range_set.h"
#include "engine/capture/tracked_files.h"
#include "engine/companions/provider_calls.h"
#include "engine/companions/scanner.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/rules.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The shared copy buffer is in use; a thread waits for it (on the address
// of copyBufferTaken).
uint32_t copyBufferTaken = 0;
uint32_t copyBufferWaiters = 0;

// A buffer of COPY_CHUNK_SIZE bytes that no other copy uses until it is
// given back, or null; *shared says whether it is the shared one.
uint8_t* TakeCopyBuffer(bool* shared) {
  for (;;) {
    if (copyBufferTaken == 0 && driverState.copyBuffer != nullptr) {
      copyBufferTaken = 1;
      *shared = true;
      return driverState.copyBuffer;
    }
    *shared = false;
    if (auto* own = static_cast<uint8_t*>(MemAlloc(COPY_CHUNK_SIZE))) return own;
    if (driverState.copyBuffer == nullptr) return nullptr;
    // No memory: wait for the shared buffer. Its holder only reads and
    // writes files, so it gives the buffer back without waiting for us.
    if (copyBufferTaken != 0) {
      copyBufferWaiters = 1;
      WaitOnId(reinterpret_cast<WaitId>(&copyBufferTaken));
    }
  }
}

void GiveBackCopyBuffer(uint8_t* buffer, bool shared) {
  if (!shared) {
    MemFree(buffer);
    return;
  }
  copyBufferTaken = 0;
  if (copyBufferWaiters != 0) {
    copyBufferWaiters = 0;
    WakeId(reinterpret_cast<WaitId>(&copyBufferTaken));
  }
}

// Opens the live file when it is not open and reads its size.
uint32_t LiveSize(TrackedFile* file, uint32_t* size) {
  if (uint32_t r = OpenLiveFile(file)) return r;
  return R0GetSize(file->liveHandle, size);
}

// At once: no work delay and nothing pending (Idle, no job bit, no delay).
bool AtOnce(const VolumeFile* item) {
  return item->volume->workDelayMs == 0 && (item->flags & (VF_STATE | VF_WORK_BITS)) == 0;
}

// Records bytes position .. position + length − 1 (length > 0) for the
// worker. A set holds every position a file can have; the write handler
// refuses writes that would end beyond the last one, so the range always
// fits (a longer one would be cut at the last position: no file has bytes
// there). When no memory can be had for a set the whole file is recorded
// instead.
void NoteRange(VolumeFile* item, uint32_t position, uint32_t length) {
  uint64_t last = uint64_t{position} + length - 1;
  if (last > kRangeLastPosition) last = kRangeLastPosition;
  bool recorded = AddRangeWidening(&item->ranges, position, static_cast<uint32_t>(last)) == 0;
  item->flags |= recorded ? VF_COPY_RANGES : VF_WHOLE_FILE;
}

void RecordRange(VolumeFile* item, uint32_t position, uint32_t length) {
  NoteRange(item, position, length);
  Schedule(item);
}

// A full copy on the caller's thread failed part-way: the store copy is
// behind (never emptied: the copy is made in place), so it is rebuilt
// later, after a retry pause, and reported as failing. That includes 5
// (the scanner flagged the live file, or the store refused the copy): the
// item then waits with its work, since the live file opens for copying
// only once it is clean or scanning is off, and a copy left as it was
// would stay behind the live file for good.
void RetryFullCopyLater(VolumeFile* item, uint32_t error) {
  BeginItemUpdate(item);
  PostponeFailedWork(item, error);
  Schedule(item);
}
// A store copy that does not exist yet must be built from the whole live
// file. Without this the first update bracket would create it empty (the
// bracket marks an absent copy by creating it), and only the bytes written
// afterwards would ever reach it. Checked once per bracket, while the copy
// is closed. Answers false when the live file is gone as well (a write
// through an open whose file was deleted or renamed away meanwhile): nothing
// may then be recorded or created under this name.
bool NoteMissingCopy(VolumeFile* item) {
  if (item->storeHandle != 0 || (item->flags & (VF_IN_UPDATE | VF_RECREATE | VF_WHOLE_FILE)) != 0) return true;
  Volume* volume = item->volume;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  uint32_t attributes = 0;
  uint32_t r = ProviderGetAttributes(volume->provider, volume->providerVolume, name, &attributes);
  if (r != ERROR_FILE_NOT_FOUND && r != ERROR_PATH_NOT_FOUND) return true;
  FileInfo info{};
  if (R0GetInfo(item->file->path, &info) != 0) return false;
  item->flags |= VF_WHOLE_FILE;
  return true;
}

uintptr_t OpenForWriteStep(VolumeFile* item, uintptr_t) {
  if (!AtOnce(item)) {
    // Deferred, the copy that the immediate path would make now is left
    // to the worker.
    uint32_t pending = item->flags & VF_WHOLE_FILE;
    NoteMissingCopy(item);
    if ((item->flags & VF_WHOLE_FILE) != pending) {
      BeginItemUpdate(item);
      Schedule(item);
    }
    return 0;
  }
  uint32_t r = OpenStoreCopy(item);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) {
    r = FullCopy(item);
    if (r != 0) RetryFullCopyLater(item, r);
  }
  return 0;
}

// A create-type open may also open an existing file and keep its content
// (open-always), so the new copy is followed by the whole live file, which
// costs nothing more when the file is empty.
uintptr_t CreateOpenStep(VolumeFile* item, uintptr_t) {
  uint32_t bracket = BeginItemUpdate(item);
  if (AtOnce(item) && bracket == 0) {
    // A copy that fails, also one refused with 5, is made later; a
    // refused one waits for the live file to open for copying.
    uint32_t r = FullCopy(item);
    if (r == 0) return 0;
    RetryFullCopyLater(item, r);
    return 0;
  }
  item->flags |= VF_RECREATE | VF_WHOLE_FILE;
  Schedule(item);
  return 0;
}

uint32_t CopyLiveRange(VolumeFile* item, uint32_t first, uint32_t last, CopyChange how);
uint32_t SetCopySize(VolumeFile* item, uint32_t size, CopyChange how);

// No work is left for the item: its copy is level with the live file, so
// its next change may open a version again.
void NoteIfLevel(VolumeFile* item) {
  if ((item->flags & VF_JOB_BITS) == 0 && item->ranges == nullptr) CopyIsLevel(item);
}

// The two write actions run under the file's lock, which the write handler
// holds across the write; each item is also worked on while its volume is
// held as a user, so that a detach waits for the step before it retires
// the item.
uintptr_t SizeChangeStep(VolumeFile* item, uintptr_t data) {
  uint32_t size = static_cast<uint32_t>(data);
  Volume* volume = AcquireVolume(item->volume->handle);
  if (volume == nullptr) return 0;
  if (NoteMissingCopy(item)) {
    // The copy is changed only while it carries the marker.
    bool marked = BeginItemUpdate(item) == 0;
    if (!(marked && AtOnce(item) && item->storeHandle != 0 && SetCopySize(item, size, CopyChange::kInOrder) == 0)) {
      // Only the last size is applied. When it is larger than the one
      // still pending, the live file was cut and grown again: the bytes
      // from the earlier size on were zeroed there, so they are copied
      // from it too instead of keeping what the copy held.
      if ((item->flags & VF_SET_SIZE) && size > item->pendingSize) {
        uint32_t from = item->pendingSize;
        item->pendingSize = size;
        NoteRange(item, from, size - from);
      } else {
        item->pendingSize = size;
      }
      item->flags |= VF_SET_SIZE;
      Schedule(item);
    }
  }
  ReleaseVolume(volume);
  return 0;
}

// A write made at once while scanning is on: bytes reach a store copy only
// from the live file, after the scanner has checked it (OpenLiveFile),
// never from the write's own buffer; a file too large to check at every
// write is left to the worker (scanner.h). False when it was not copied
// (the caller records the range).
bool CopiedAfterScan(VolumeFile* item, const WriteRecord* record) {
  if (uint64_t{record->position} + record->length > SCAN_AT_ONCE_SIZE) return false;
  if (item->file->scannedSize > SCAN_AT_ONCE_SIZE) return false;
  if (OpenLiveFile(item->file) != 0) return false;
  return CopyLiveRange(item, record->position, record->position + record->length - 1, CopyChange::kInOrder) == 0;
}

uintptr_t WriteStep(VolumeFile* item, uintptr_t data) {
  const auto* record = reinterpret_cast<const WriteRecord*>(data);
  Volume* volume = AcquireVolume(item->volume->handle);
  if (volume == nullptr) return 0;
  if (NoteMissingCopy(item)) {
    // The copy is changed only while it carries the marker.
    bool marked = BeginItemUpdate(item) == 0;
    bool copied = marked && AtOnce(item) && item->storeHandle != 0 &&
                  (driverState.scannerContext == 0 ? WriteThrough(item, record) == 0 : CopiedAfterScan(item, record));
    if (!copied) RecordRange(item, record->position, record->length);
  }
  ReleaseVolume(volume);
  return 0;
}

// The new copy's three times, all the live file's last-write time: through
// its open handle in one provider call where the provider serves that slot,
// else by name, one call per time.
void SetNewCopyTimes(Volume* volume, uint32_t handle, const char* name, const uint32_t* time) {
  const StorageProvider* p = volume->provider;
  if (ProviderSetOpenTimes(p, handle, time) != ERROR_INVALID_FUNCTION) return;
  ProviderSetDateTime(p, volume->providerVolume, name, DATETIME_CREATION, time);
  ProviderSetDateTime(p, volume->providerVolume, name, DATETIME_LAST_WRITE, time);
  ProviderSetDateTime(p, volume->providerVolume, name, DATETIME_LAST_ACCESS, time);
}

}  // namespace

uint32_t RecreateJob(VolumeFile* item) {
  Volume* volume = item->volume;
  const StorageProvider* p = volume->provider;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  FileInfo info{0, FileTimeNow()};
  R0GetInfo(item->file->path, &info);
  bool inUpdate = (item->flags & VF_IN_UPDATE) != 0;
  // An open copy is closed first (its bracket ends with it); the entry is
  // then created holding the store-handle lock, so that no other step opens
  // it in between.
  for (;;) {
    if (uint32_t r = CloseStoreCopy(item)) return r;
    LockStoreHandle(item);
    if (item->storeHandle == 0) break;
    UnlockStoreHandle(item);  // opened again while the close waited
  }
  uint32_t handle = 0, taken = 0;
  uint32_t r = SaveBeforeReplace(item, CopyChange::kCatchUp);
  if (r == 0) {
    r = ProviderOpenFile(p, volume->providerVolume, name, STORE_COPY_ACCESS, STORE_COPY_CREATE, info.attributes,
                         &handle, &taken);
  }
  if (r == 0) {
    item->storeHandle = handle;
    const uint32_t time[2] = {info.lastWrite.low, info.lastWrite.high};
    SetNewCopyTimes(volume, handle, name, time);
  }
  UnlockStoreHandle(item);
  if (r != 0) return r;
  r = CloseStoreCopy(item);
  // The closes end the bracket of the copy that was replaced, unless work
  // is still pending; either way the new copy (created without the
  // marker) must carry it while the work that follows fills it.
  if (r == 0 && inUpdate) {
    if (item->flags & VF_IN_UPDATE) {
      r = MarkStoreCopy(item, true);
    } else {
      BeginItemUpdate(item);
    }
  }
  return r;
}

namespace {

uint32_t SetCopySize(VolumeFile* item, uint32_t size, CopyChange how) {
  const StorageProvider* p = item->volume->provider;
  LockStoreHandle(item);
  uint32_t handle = item->storeHandle;
  uint32_t r = handle == 0 ? ERROR_INVALID_HANDLE : ProviderSeek(p, handle, size);
  if (r == 0) r = SaveBeforeSetSize(item, handle, size, how);
  if (r == 0) {
    uint32_t count = 0;
    r = ProviderWrite(p, handle, nullptr, 0, &count);
  }
  UnlockStoreHandle(item);
  return r;
}

}  // namespace

uint32_t SetSizeJob(VolumeFile* item, uint32_t size) {
  uint32_t r = SetCopySize(item, size, CopyChange::kCatchUp);
  if (r == 0) NoteIfLevel(item);
  return r;
}

uint32_t WholeFileJob(VolumeFile* item) {
  uint32_t size = 0;
  if (uint32_t r = LiveSize(item->file, &size)) return r;
  if (uint32_t r = OpenStoreCopy(item)) return r;
  if (uint32_t r = CutCopyTo(item, size)) return r;
  if (size == 0) {
    NoteIfLevel(item);
    return 0;
  }
  uint32_t r = AddRangeWidening(&item->ranges, 0, size - 1);
  if (r == 0) item->flags |= VF_COPY_RANGES;
  return r;
}

uint32_t NextChunk(VolumeFile* item, uint32_t* first, uint32_t* last) {
  if (TakeFirstChunk(&item->ranges, COPY_CHUNK_SIZE, first, last) == 0) return 0;
  *first = *last = 0;
  FreeRangeSet(&item->ranges);
  return 1;
}

uint32_t CopyRangesJob(VolumeFile* item) {
  uint32_t first = 0, last = 0;
  if (NextChunk(item, &first, &last) != 0) return 0;  // nothing left to copy
  uint32_t r = OpenLiveFile(item->file);
  if (r == 0) r = CopyRange(item, first, last);
  if (r != 0) {
    // Put back, widening a neighbour if there is no memory to grow.
    AddRangeWidening(&item->ranges, first, last);
    return r;
  }
  // The test and the unhooking make one step: a write recorded afterwards
  // gets a new set.
  if (RangeCount(item->ranges) == 0) FreeRangeSet(&item->ranges);
  if ((item->flags & (VF_JOB_BITS & ~VF_COPY_RANGES)) == 0 && item->ranges == nullptr) CopyIsLevel(item);
  return 0;
}

uint32_t CopyRange(VolumeFile* item, uint32_t first, uint32_t last) {
  return CopyLiveRange(item, first, last, CopyChange::kCatchUp);
}

namespace {

uint32_t CopyLiveRange(VolumeFile* item, uint32_t first, uint32_t last, CopyChange how) {
  const StorageProvider* p = item->volume->provider;
  TrackedFile* file = item->file;
  bool shared = false;
  uint8_t* buffer = TakeCopyBuffer(&shared);
  if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // In 64 bits: 0 .. 0xFFFFFFFF is 2^32 bytes, and the position after a
  // step that ends at 0xFFFFFFFF is past every 32-bit one.
  uint64_t remaining = uint64_t{last} - first + 1;
  uint64_t position = first;
  uint32_t r = 0;
  while (r == 0 && remaining != 0) {
    uint32_t n = remaining < COPY_CHUNK_SIZE ? static_cast<uint32_t>(remaining) : COPY_CHUNK_SIZE;
    LockStoreHandle(item);
    uint32_t handle = item->storeHandle;
    r = handle == 0 ? ERROR_INVALID_HANDLE : ProviderSeek(p, handle, static_cast<uint32_t>(position));
    uint32_t got = 0;
    if (r == 0) r = R0Read(file->liveHandle, buffer, static_cast<uint32_t>(position), n, &got);
    if (r == 0 && got != 0) {
      r = SaveBeforeWrite(item, handle, static_cast<uint32_t>(position), position + got, buffer, how);
    }
    if (r == 0 && got != 0) {
      uint32_t written = 0;
      r = ProviderWrite(p, handle, buffer, got, &written);
      if (r == 0 && written != got) r = ERROR_HANDLE_EOF;
    }
    // No zero-length write for an empty read: that would cut the copy.
    if (r == 0 && got != n) r = ERROR_HANDLE_EOF;
    UnlockStoreHandle(item);
    position += n;
    remaining -= n;
  }
  GiveBackCopyBuffer(buffer, shared);
  return r;
}

}  // namespace

uint32_t RenewCopyJob(VolumeFile* item) {
  Volume* volume = item->volume;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  uint32_t attributes = 0;
  uint32_t r = ProviderGetAttributes(volume->provider, volume->providerVolume, name, &attributes);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return RecreateJob(item);
  if (r != 0) return r;
  uint32_t size = 0;
  if (uint32_t e = LiveSize(item->file, &size)) return e;
  // An empty live file: the new, empty copy follows it. Otherwise the old
  // content stays until the copy of the live file overwrites it.
  return size == 0 ? RecreateJob(item) : 0;
}

uint32_t CutCopyTo(VolumeFile* item, uint32_t size) {
  LockStoreHandle(item);
  uint32_t handle = item->storeHandle;
  EntryInfo info{};
  uint32_t r = handle == 0 ? ERROR_INVALID_HANDLE : ProviderQueryOpenEntry(item->volume->provider, handle, &info);
  UnlockStoreHandle(item);
  if (r != 0) return r;
  return info.size > size ? SetCopySize(item, size, CopyChange::kCatchUp) : 0;
}

uint32_t FullCopy(VolumeFile* item) {
  if (uint32_t r = RenewCopyJob(item)) return r;
  if (uint32_t r = OpenStoreCopy(item)) return r;
  // Sized here: the renewal sizes the live file only for a copy that exists.
  uint32_t size = 0;
  if (uint32_t r = LiveSize(item->file, &size)) return r;
  if (uint32_t r = CutCopyTo(item, size)) return r;
  uint32_t r = size == 0 ? 0 : CopyRange(item, 0, size - 1);
  if (r == 0) CopyIsLevel(item);
  return r;
}

uint32_t WriteThrough(VolumeFile* item, const WriteRecord* record) {
  // The caller's own bytes, at the same position: the write handler holds
  // the file's lock from before the write reached the live file until this
  // returns, so two writes of one file reach the store copy in the order
  // they reached the live file. The seek and the write are one step under
  // the store-handle lock, so no other step's seek comes between them.
  if (record->length == 0) return 0;
  if (uint64_t{record->position} + record->length - 1 > kRangeLastPosition) return ERROR_INVALID_PARAMETER;
  const StorageProvider* p = item->volume->provider;
  LockStoreHandle(item);
  uint32_t handle = item->storeHandle;
  uint32_t r = handle == 0 ? ERROR_INVALID_HANDLE : ProviderSeek(p, handle, record->position);
  if (r == 0)
    r = SaveBeforeWrite(item, handle, record->position, uint64_t{record->position} + record->length, record->buffer,
                        CopyChange::kInOrder);
  if (r == 0) {
    uint32_t written = 0;
    r = ProviderWrite(p, handle, record->buffer, record->length, &written);
    if (r == 0 && written != record->length) r = ERROR_HANDLE_EOF;
  }
  UnlockStoreHandle(item);
  return r;
}

uint32_t OnOpenForWrite(TrackedFile* file) {
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, OpenForWriteStep>, 0);
  return 0;
}

uint32_t OnCreateOpen(TrackedFile* file) {
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, CreateOpenStep>, 0);
  return 0;
}

uint32_t OnSizeChange(TrackedFile* file, uint32_t size) {
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, SizeChangeStep>, size);
  return 0;
}

uint32_t OnWrite(TrackedFile* file, const void* buffer, uint32_t position, uint32_t length) {
  if (length == 0) return 0;
  ++file->writeCount;  // the scanner checks the new content before it is copied
  WriteRecord record{buffer, position, length};
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, WriteStep>, reinterpret_cast<uintptr_t>(&record));
  return 0;
}

uint32_t OnResync(VolumeFile* item) {
  uint32_t bracket = BeginItemUpdate(item);
  if (AtOnce(item) && bracket == 0) {
    uint32_t r = FullCopy(item);
    if (r != 0) RetryFullCopyLater(item, r);
    return 0;
  }
  item->flags |= VF_WHOLE_FILE;
  Schedule(item);
  return 0;
}

uint32_t ResyncNow(VolumeFile* item) {
  // The copy differs from its live file in a way not known here: what it
  // holds may be no moment of the file, so no version may open on it.
  if (uint32_t r = ContinueNewestVersion(item)) return r;
  FlushItem(item);
  uint32_t bracket = BeginItemUpdate(item);
  if (bracket == 0 && (item->flags & (VF_STATE | VF_WORK_BITS)) == 0) {
    uint32_t r = FullCopy(item);
    if (r == 0) return 0;
    RetryFullCopyLater(item, r);
    return 1;
  }
  // Not started with the volume's delay: Requeue makes it Ready at once
  // unless a pause after a failure still runs.
  item->flags |= VF_WHOLE_FILE;
  Requeue(item);
  return 1;
}

uint32_t ResyncPath(Volume* volume, const char* path) {
  if (volume->configFile == 0) return ERROR_ACCESS_DENIED;
  if (volume->detaching) return ERROR_INVALID_HANDLE;
  if (FindVolumeContaining(path) != nullptr || IsExcluded(path) != nullptr || HasWildcard(path) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  // A tracked file keeps its links; forcing the volume would link it twice.
  TrackedFile* file = GetTrackedFile(path, nullptr);
  if (file != nullptr && FindVolumeFile(file, volume) == nullptr) {
    Volume* user = AcquireVolume(volume->handle);
    if (user == nullptr) {
      UnlockFile(file);
      return ERROR_INVALID_HANDLE;
    }
    CreateVolumeFile(volume, file);
    ReleaseVolume(user);
  } else if (file == nullptr) {
    file = GetTrackedFile(path, volume);
  }
  if (file == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  VolumeFile* item = FindVolumeFile(file, volume);
  uint32_t r = item == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ResyncNow(item);
  // With no open for writing, the level copy is closed now, which ends its
  // bracket and takes the marker off before this answers; left to the
  // release of the file, another thread's reference could keep it marked
  // a while longer.
  if (r == 0 && file->handles.next == &file->handles) CloseStoreCopy(item);
  UnlockFile(file);
  return r;
}

void ResyncMarkedEntry(Volume* volume, const char* path) { ResyncPath(volume, path); }

}  // namespace vaultix
