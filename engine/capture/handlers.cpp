#include "engine/capture/handlers.h"

#include "engine/background/lists.h"
#include "engine/background/snapshot_jobs.h"
#include "engine/background/work_queues.h"
#include "engine/capture/tracked_files.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/strings.h"
#include "engine/volumes/volume.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// By access mode: 1 reads, 2 writes.
constexpr uint8_t AccessBits[8] = {1, 2, 3, 1, 0, 0, 0, 0};
// By sharing mode number: what the open denies others.
constexpr uint8_t DenyBits[8] = {0, 3, 2, 1, 0, 0, 0, 0};

constexpr uint32_t ERROR_MORE_DATA_WRITTEN = 600;  // the file system's "written, with a remark"

uintptr_t SharingCallback(void* node, uintptr_t data) {
  return SharingConflict(static_cast<HandleEntry*>(node), static_cast<uint32_t>(data));
}

uintptr_t StoreDeleteCallback(void* node, uintptr_t) { return StoreDelete(static_cast<VolumeFile*>(node)); }

// The destination side of a rename: its store copy comes from the source
// item of the same volume by a store rename, or is rebuilt from the live
// file.
struct RenameSides {
  TrackedFile* source;
};

uintptr_t ServeDestination(void* node, uintptr_t data) {
  auto* d = static_cast<VolumeFile*>(node);
  TrackedFile* src = reinterpret_cast<RenameSides*>(data)->source;
  VolumeFile* s = src != nullptr ? FindVolumeFile(src, d->volume) : nullptr;
  if (s == nullptr || StoreRename(s, d) != 0) OnResync(d);
  return 0;
}

// An open made before the rename now writes to the file under its new
// name: its entry moves to the destination's file, or is dropped when no
// volume protects the new name, so its writes never reach the store copy
// of the old name.
uintptr_t FollowRename(void* node, uintptr_t data) {
  auto* entry = static_cast<HandleEntry*>(node);
  auto* dst = reinterpret_cast<TrackedFile*>(data);
  if (dst == nullptr) {
    RemoveHandle(entry);
    return 0;
  }
  TrackedFile* src = entry->file;
  ListRemove(&entry->links);
  ListAppend(&dst->handles, &entry->links);
  entry->file = dst;
  FileAddRef(dst);
  FileRelease(src);  // src stays locked by the rename, so this never destroys it
  return 0;
}

uintptr_t LeaveSource(void* node, uintptr_t data) {
  auto* s = static_cast<VolumeFile*>(node);
  auto* dst = reinterpret_cast<TrackedFile*>(data);
  if (dst != nullptr && FindVolumeFile(dst, s->volume) != nullptr) return 0;  // served with the destination
  return StoreDelete(s);
}

// Whether the open left the file new or emptied, so that its store copy
// must start anew. The file system reports what the open did in ir_options
// (opened, created, replaced): an "open always" that found the file, or a
// "replace existing" that emptied it, would otherwise leave the store copy
// with the wrong content. Without that report, the action decides: one that
// may create the file counts as a create.
bool OpenEmptiedTheFile(const OpenRequest* request) {
  switch (request->hookArgs->ir->ir_options & 0xFF) {
    case ifs::ACTION_OPENED: return false;
    case ifs::ACTION_CREATED:
    case ifs::ACTION_REPLACED: return true;
    default: return (request->action & 0x10) != 0;
  }
}

}  // namespace

uint32_t SharingConflict(const HandleEntry* entry, uint32_t openFlags) {
  uint32_t newAccess = AccessBits[openFlags & 7];
  uint32_t newDeny = DenyBits[(openFlags & 0x70) >> 4];
  uint32_t oldAccess = AccessBits[entry->openFlags & 7];
  uint32_t oldDeny = DenyBits[(entry->openFlags & 0x70) >> 4];
  return ((newDeny & oldAccess) | (newAccess & oldDeny)) != 0 ? ERROR_ACCESS_DENIED : 0;
}

uint32_t StoreDelete(VolumeFile* item) {
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  ProviderDelete(item->volume->provider, item->volume->providerVolume, name);
  return 0;
}

uint32_t StoreRename(VolumeFile* source, VolumeFile* destination) {
  char from[PATH_BUFFER_SIZE], to[PATH_BUFFER_SIZE];
  MakeStoreName(source->file->path, from);
  MakeStoreName(destination->file->path, to);
  return ProviderRename(destination->volume->provider, destination->volume->providerVolume, from, to);
}

// An open for reading that may create the file: the file it creates (or
// empties) is a protected file like any other and gets its store copy, but
// the open itself is not recorded, since nothing is written through it.
static uint32_t TrackCreatingRead(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  char path[PATH_BUFFER_SIZE];
  if (PathFromParsed(drive, ir->ir_ppath, path) != 0) return PASS_ON;
  TrackedFile* file = GetTrackedFile(path, nullptr);
  if (file == nullptr) return PASS_ON;
  uint32_t r = PassDown(args);
  uint32_t taken = ir->ir_options & 0xFF;
  if (r == 0 && (taken == ifs::ACTION_CREATED || taken == ifs::ACTION_REPLACED)) {
    FlushFile(file);
    OnCreateOpen(file);
  }
  UnlockFile(file);
  return r;
}

uint32_t HandleOpen(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  uint32_t access = ir->ir_flags & 7;
  if (access != ifs::ACCESS_WRITEONLY && access != ifs::ACCESS_READWRITE) {
    return (ir->ir_options & 0x10) ? TrackCreatingRead(args, ir, drive) : PASS_ON;
  }
  char path[PATH_BUFFER_SIZE];
  OpenRequest request{args, path, ir->ir_flags & 0xFF, ir->ir_options & 0xFF, ir->ir_rh};
  if (PathFromParsed(drive, ir->ir_ppath, path) != 0) return PASS_ON;
  return TrackOpen(&request);
}

uint32_t TrackOpen(const OpenRequest* request) {
  TrackedFile* file = GetTrackedFile(request->path, nullptr);
  if (file == nullptr) return PASS_ON;
  if (ForEachHandleEntry(&file->handles, SharingCallback, request->openFlags) != 0) {
    UnlockFile(file);
    return ERROR_ACCESS_DENIED;
  }
  uint32_t fileHandle = 0;
  uint32_t r = OpenDown(request->hookArgs, &fileHandle);
  if (r != 0) {
    UnlockFile(file);
    return r;
  }
  // The file system has just handed out this pair, so an entry that still
  // holds it belongs to an open whose final close was never seen: it must
  // not take this open's writes.
  if (HandleEntry* stale = FindHandle(fileHandle, request->resource)) RemoveHandle(stale);
  if (AddHandle(file, request->resource, fileHandle, request->openFlags) == nullptr) {
    UnlockFile(file);
    return 0;
  }
  if (OpenEmptiedTheFile(request)) {
    FlushFile(file);
    OnCreateOpen(file);
  } else {
    OnOpenForWrite(file);
  }
  UnlockFile(file);
  return 0;
}

uint32_t HandleClose(HookArgs* args, ifs::ioreq* ir, uint32_t) {
  if (ir->ir_flags != ifs::CLOSE_FINAL) return PASS_ON;
  uint32_t fileHandle = ir->ir_fh, resource = ir->ir_rh;
  uint32_t r = PassDown(args);
  if (r == 0) ForgetHandle(fileHandle, resource);
  return r;
}

void ForgetHandle(uint32_t fileHandle, uint32_t resource) {
  if (HandleEntry* entry = FindHandle(fileHandle, resource)) RemoveHandle(entry);
}

uint32_t HandleWrite(HookArgs* args, ifs::ioreq* ir, uint32_t) {
  if (ir->ir_options & (ifs::R0_SWAPPER_CALL | ifs::R0_MM_READ_WRITE)) return PASS_ON;
  const void* buffer = ir->ir_data;
  uint32_t position = ir->ir_pos;
  uint32_t requested = ir->ir_length;
  uint32_t fileHandle = ir->ir_fh, resource = ir->ir_rh;
  uint32_t r = PassDown(args);
  if ((r == 0 || r == ERROR_MORE_DATA_WRITTEN) && (requested == 0 || ir->ir_length != 0)) {
    RecordWrite(fileHandle, resource, buffer, position, ir->ir_length);
  }
  return r;
}

void RecordWrite(uint32_t fileHandle, uint32_t resource, const void* buffer, uint32_t position, uint32_t count) {
  HandleEntry* entry = FindHandle(fileHandle, resource);
  if (entry == nullptr) return;
  // The write is recorded under the file's lock, so that a rename or a
  // delete of the file cannot run between finding the open and recording
  // its bytes: after the lock is taken the open is looked up again (a
  // rename may have moved it to the file under its new name, a delete
  // may have dropped it).
  TrackedFile* file = entry->file;
  FileAddRef(file);
  for (;;) {
    if (LockFile(file) != 0) {
      FileRelease(file);
      return;
    }
    FileRelease(file);  // the lock holds its own reference now
    entry = FindHandle(fileHandle, resource);
    if (entry == nullptr) {
      UnlockFile(file);
      return;
    }
    if (entry->file == file) break;
    TrackedFile* moved = entry->file;
    FileAddRef(moved);
    UnlockFile(file);
    file = moved;
  }
  if (count == 0) {
    OnSizeChange(file, position);
  } else {
    OnWrite(file, buffer, position, count);
  }
  UnlockFile(file);
}

uint32_t HandleDelete(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  if (ir->ir_attr & ifs::FILE_FLAG_WILDCARDS) return ERROR_INVALID_FUNCTION;
  char path[PATH_BUFFER_SIZE];
  if (PathFromParsed(drive, ir->ir_ppath, path) != 0) return PASS_ON;
  return TrackDelete(args, path);
}

uint32_t TrackDelete(HookArgs* args, const char* path) {
  TrackedFile* file = GetTrackedFile(path, nullptr);
  if (file == nullptr) return PASS_ON;
  FlushFile(file);
  uint32_t r = PassDown(args);
  if (r == 0) {
    RemoveAllHandles(file);
    ForEachVolumeFile(&file->volumeFiles, StoreDeleteCallback, 0);
  }
  UnlockFile(file);
  return r;
}

uint32_t HandleRename(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  if (ir->ir_attr & ifs::FILE_FLAG_WILDCARDS) return ERROR_INVALID_FUNCTION;
  char source[PATH_BUFFER_SIZE], destination[PATH_BUFFER_SIZE];
  if (PathFromParsed(drive, ir->ir_ppath, source) != 0) return PASS_ON;
  if (PathFromParsed(drive, ir->ir_aux1, destination) != 0) return PASS_ON;
  return TrackRename(args, source, destination);
}

uint32_t TrackRename(HookArgs* args, const char* source, const char* destination) {
  if (CompareNoCase(source, destination) == 0) return PASS_ON;
  // Both locks are taken in one fixed order (by path), so two renames in
  // opposite directions can never each hold one and wait for the other;
  // the flushes and the store work keep their order.
  TrackedFile* src;
  TrackedFile* dst;
  if (CompareNoCase(source, destination) < 0) {
    src = GetTrackedFile(source, nullptr);
    dst = GetTrackedFile(destination, nullptr);
  } else {
    dst = GetTrackedFile(destination, nullptr);
    src = GetTrackedFile(source, nullptr);
  }
  if (src != nullptr) FlushFile(src);
  if (dst != nullptr) FlushFile(dst);
  uint32_t r = PassDown(args);
  if (r == 0) {
    if (dst != nullptr) {
      RenameSides sides{src};
      ForEachVolumeFile(&dst->volumeFiles, ServeDestination, reinterpret_cast<uintptr_t>(&sides));
    }
    if (src != nullptr) {
      ForEachVolumeFile(&src->volumeFiles, LeaveSource, reinterpret_cast<uintptr_t>(dst));
      ForEachHandleEntry(&src->handles, FollowRename, reinterpret_cast<uintptr_t>(dst));
    }
  }
  if (src != nullptr) UnlockFile(src);
  if (dst != nullptr) UnlockFile(dst);
  return r;
}

}  // namespace vaultix
