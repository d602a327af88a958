#include "engine/capture/handlers.h"

#include "engine/background/flush.h"
#include "engine/background/snapshot_jobs.h"
#include "engine/background/store_copies.h"
#include "engine/background/versions.h"
#include "engine/background/work_queues.h"
#include "engine/capture/folder_rename.h"
#include "engine/capture/live_tree.h"
#include "engine/capture/range_set.h"
#include "engine/capture/tracked_files.h"
#include "engine/capture/unprotectable_names.h"
#include "engine/capture/untracked_opens.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/rules.h"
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

uintptr_t StoreDeleteCallback(void* node, uintptr_t) {
  auto* item = static_cast<VolumeFile*>(node);
  DropStaleWork(item);
  return StoreDelete(item);
}

// The two sides of a rename, for the steps that serve each.
struct RenameSides {
  TrackedFile* source;
  TrackedFile* destination;     // null when no volume protects the new name
  const char* destinationPath;  // null when the engine cannot spell the new name
};

// The destination side of a rename: its store copy comes from the source
// item of the same volume by a store rename, or is rebuilt from the live
// file.
// A source copy with work still pending (its live file would not open for
// the flush before the rename) is moved all the same, but is rebuilt from
// the live file under its new name. A copy that cannot be moved leaves the
// old name as a deleted copy, like any copy whose live file lost its name.
uintptr_t ServeDestination(void* node, uintptr_t data) {
  auto* d = static_cast<VolumeFile*>(node);
  TrackedFile* src = reinterpret_cast<const RenameSides*>(data)->source;
  VolumeFile* s = src != nullptr ? FindVolumeFile(src, d->volume) : nullptr;
  if (s == nullptr) {
    OnResync(d);
    return 0;
  }
  bool behind = (s->flags & VF_JOB_BITS) != 0;
  CloseStoreCopy(s);
  if (StoreRename(s, d) != 0) {
    StoreDelete(s);
    behind = true;
  }
  if (behind) OnResync(d);
  return 0;
}

// An open made before the rename now writes to the file under its new
// name: its entry moves to the destination's file, or becomes an untracked
// open of the new name when no volume protects it, so its writes never
// reach the store copy of the old name. A final close on another thread
// may remove the entry while the record's memory is allocated (the close
// does not take the file's lock): the entry is looked up again by its
// pair, and the record made and the entry removed in one step.
uintptr_t FollowRename(void* node, uintptr_t data) {
  auto* entry = static_cast<HandleEntry*>(node);
  const auto* sides = reinterpret_cast<const RenameSides*>(data);
  TrackedFile* dst = sides->destination;
  TrackedFile* src = entry->file;
  if (dst == nullptr && sides->destinationPath == nullptr) {
    RemoveHandle(entry);  // the file's new name is one the engine cannot spell
    return 0;
  }
  if (dst == nullptr) {
    uint32_t fileHandle = entry->fileHandle, resource = entry->resource, openFlags = entry->openFlags;
    void* block = MemAllocZero(sizeof(UntrackedOpen));
    HandleEntry* still = FindHandle(fileHandle, resource);
    if (still == nullptr || still->file != src) {
      if (block != nullptr) MemFree(block);
      return 0;
    }
    if (block != nullptr) AddUntrackedOpenInto(block, sides->destinationPath, resource, fileHandle, openFlags);
    RemoveHandle(still);
    return 0;
  }
  ListRemove(&entry->links);
  ListAppend(&dst->handles, &entry->links);
  entry->file = dst;
  FileAddRef(dst);
  FileRelease(src);  // src stays locked by the rename, so this never destroys it
  return 0;
}

uintptr_t LeaveSource(void* node, uintptr_t data) {
  auto* s = static_cast<VolumeFile*>(node);
  DropStaleWork(s);
  TrackedFile* dst = reinterpret_cast<const RenameSides*>(data)->destination;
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
    case ifs::ACTION_OPENED:
      return false;
    case ifs::ACTION_CREATED:
    case ifs::ACTION_REPLACED:
      return true;
    default:
      return (request->action & 0x10) != 0;
  }
}

uintptr_t HasConfiguration(Volume* volume, uintptr_t) { return volume->configFile != 0; }

// A request whose path the engine cannot name (see IsUnnameable) goes on to
// the file system unprotected; while some volume could protect files, its
// path is recorded as one that cannot be protected. Other conversion
// failures (a missing drive) just pass the request on.
uint32_t PassOnUnnameable(uint32_t drive, const ifs::ParsedPath* parsed, uint32_t error) {
  if (IsUnnameable(error) && ForEachVolume(AsListCallback<Volume, HasConfiguration>, 0) != 0) {
    RecordUnprotectable(drive, parsed, error);
  }
  return PASS_ON;
}

// An open for writing of a file that no volume protects: performed here,
// with the sharing mode it was given, so that the open is remembered under
// its path should a rename later give the file a protected name. Files
// inside a store (the providers' own) never get protected names, and while
// no volume has a configuration no rename can protect anything (like an
// open made before the volume was attached, the open stays unseen).
uint32_t OpenUntracked(const OpenRequest* request) {
  if (ForEachVolume(AsListCallback<Volume, HasConfiguration>, 0) == 0) return PASS_ON;
  if (FindVolumeContaining(request->path) != nullptr || HasWildcard(request->path) != 0) return PASS_ON;
  uint32_t r = PassDown(request->hookArgs);
  if (r != 0) return r;
  uint32_t fileHandle = request->hookArgs->ir->ir_fh;
  if (HandleEntry* stale = FindHandle(fileHandle, request->resource)) RemoveHandle(stale);
  if (UntrackedOpen* stale = FindUntrackedOpen(fileHandle, request->resource)) RemoveUntrackedOpen(stale);
  AddUntrackedOpen(request->path, request->resource, fileHandle, request->openFlags);
  return 0;
}

}  // namespace

// After a delete or a rename took the file's name away, work still pending
// on an item (see ServeDestination) has nothing left to copy from: it is
// dropped and the item goes Idle, so it holds its file no longer.
uintptr_t DropStaleWork(VolumeFile* item) {
  if ((item->flags & (VF_STATE | VF_WORK_BITS)) == 0) return 0;
  DiscardWork(item);
  CloseStoreCopy(item);
  Requeue(item);
  return 0;
}

// The untracked opens of a file that a rename has just given the protected
// name of `dst` (the records of `source` made no later than `maxSerial`,
// the last one before the rename was performed) become tracked opens of it.
// The entries' memory is allocated first; then, in one step that does not
// wait, each record still there is taken off its list and its entry
// linked, so a final close on another thread finds exactly one of the two.
// Only then is each taken record freed, once no write through it is in
// flight: every write that bypassed the store copy has reached the live
// file before the destination's copy is brought up from it. Without memory
// for entries the opens stay untracked, under the new name.
void AdoptUntrackedOpens(const char* source, TrackedFile* dst, const char* destination, uint32_t maxSerial) {
  constexpr uint32_t kBatch = 8;
  for (;;) {
    uint32_t wanted = CountUntrackedOpensOf(source, maxSerial);
    if (wanted == 0) return;
    if (wanted > kBatch) wanted = kBatch;
    void* blocks[kBatch] = {};
    uint32_t have = 0;
    while (have < wanted && (blocks[have] = MemAllocZero(sizeof(HandleEntry))) != nullptr) ++have;
    if (have == 0) {
      RenameUntrackedOpens(source, destination);
      return;
    }
    UntrackedOpen* taken[kBatch] = {};
    uint32_t used = 0;
    while (used < have) {
      UntrackedOpen* open = TakeUntrackedOpenOf(source, maxSerial);
      if (open == nullptr) break;
      AddHandleInto(blocks[used], dst, open->resource, open->fileHandle, open->openFlags);
      taken[used++] = open;
    }
    for (uint32_t i = used; i < have; ++i) MemFree(blocks[i]);
    for (uint32_t i = 0; i < used; ++i) FreeTakenUntrackedOpen(taken[i]);
    if (used == 0) return;
  }
}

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
  FileVersionsAway(item->volume, name);
  return 0;
}

uint32_t StoreRename(VolumeFile* source, VolumeFile* destination) {
  char from[PATH_BUFFER_SIZE], to[PATH_BUFFER_SIZE];
  MakeStoreName(source->file->path, from);
  MakeStoreName(destination->file->path, to);
  uint32_t r = ProviderRename(destination->volume->provider, destination->volume->providerVolume, from, to);
  if (r == 0) MoveVersions(destination->volume, from, to);
  return r;
}

// An open for reading that may create the file: the file it creates (or
// empties) is a protected file like any other and gets its store copy, but
// the open itself is not recorded, since nothing is written through it.
static uint32_t TrackCreatingRead(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  char path[PATH_BUFFER_SIZE];
  if (uint32_t e = PathFromParsed(drive, ir->ir_ppath, path)) return PassOnUnnameable(drive, ir->ir_ppath, e);
  AwaitFolderRenames(path);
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

// Whether a path as the caller spelled it is already its long form, but
// for case: no component is a short alias (every 8.3 alias that the file
// system hands out for a longer name carries a '~' numeric tail) and none
// ends in a dot or a space (which the file system drops). Such a path
// names the same file as its long form and matches the same rules, which
// compare without regard to case.
static bool IsOwnLongForm(const char* path) {
  for (uint32_t i = 0; path[i] != 0; ++i) {
    char c = path[i];
    if (c == '~') return false;
    if ((c == '.' || c == ' ') && (path[i + 1] == '\\' || path[i + 1] == 0)) return false;
  }
  return true;
}

// Turns a path as the caller spelled it into its long form, in place
// (LongPathName asks the file system about its components).
static uint32_t ToLongForm(char* path) {
  char given[PATH_BUFFER_SIZE];
  StringCopy(given, path);
  return LongPathName(given, path);
}

static uintptr_t ProtectsPath(Volume* volume, uintptr_t data) {
  return volume->configFile != 0 && IsProtectedBy(volume, reinterpret_cast<const char*>(data)) == 1;
}

// Whether an open of `path` (in its own long form) may have to be tracked:
// the file is tracked already, or some volume's rules protect it. Does not
// wait.
static bool MayBeTracked(const char* path) {
  return FindTrackedFile(path) != nullptr ||
         ForEachVolume(AsListCallback<Volume, ProtectsPath>, reinterpret_cast<uintptr_t>(path)) != 0;
}

uint32_t HandleOpen(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  uint32_t access = ir->ir_flags & 7;
  bool writes = access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE;
  if (!writes && (ir->ir_options & 0x10) == 0) return PASS_ON;
  FolderRequestScope inFlight;
  if (!writes) return TrackCreatingRead(args, ir, drive);
  char path[PATH_BUFFER_SIZE];
  OpenRequest request{args, path, ir->ir_flags & 0xFF, ir->ir_options & 0xFF, ir->ir_rh};
  // The long-name conversion asks the file system about every component of
  // the path; an unprotected file spelled in its own long form does without.
  if (uint32_t e = PathAsGiven(drive, ir->ir_ppath, path)) return PassOnUnnameable(drive, ir->ir_ppath, e);
  if (IsOwnLongForm(path)) {
    AwaitFolderRenames(path);
    if (!MayBeTracked(path)) return OpenUntracked(&request);
  }
  if (uint32_t e = ToLongForm(path)) return PassOnUnnameable(drive, ir->ir_ppath, e);
  AwaitFolderRenames(path);
  return TrackOpen(&request);
}

uint32_t TrackOpen(const OpenRequest* request) {
  TrackedFile* file = GetTrackedFile(request->path, nullptr);
  if (file == nullptr) return OpenUntracked(request);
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
  if (UntrackedOpen* stale = FindUntrackedOpen(fileHandle, request->resource)) RemoveUntrackedOpen(stale);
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
  if (UntrackedOpen* open = FindUntrackedOpen(fileHandle, resource)) RemoveUntrackedOpen(open);
}

uint32_t HandleWrite(HookArgs* args, ifs::ioreq* ir, uint32_t) {
  if (ir->ir_options & (ifs::R0_SWAPPER_CALL | ifs::R0_MM_READ_WRITE)) return PASS_ON;
  const void* buffer = ir->ir_data;
  uint32_t position = ir->ir_pos;
  uint32_t requested = ir->ir_length;
  // The file stays locked from before the write reaches the file system
  // until its bytes are recorded: two writes (or a write and a size change)
  // through different opens of one file then reach the store copy in the
  // order they reached the live file, and no open, rename or delete of the
  // file runs in between.
  UntrackedOpen* untracked = nullptr;
  TrackedFile* file = LockWrittenFile(ir->ir_fh, ir->ir_rh, &untracked);
  if (file != nullptr && requested != 0 && uint64_t{position} + requested - 1 > kRangeLastPosition) {
    // Bytes past position 0xFFFFFFFF can be neither held by a file nor
    // recorded for its store copies: the write is refused before the live
    // file changes, with the answer the file system gives a write that a
    // file cannot hold, and nothing is written.
    ir->ir_length = 0;
    UnlockFile(file);
    return ERROR_DISK_FULL;
  }
  uint32_t r = PassDown(args);
  if (untracked != nullptr) EndUntrackedWrite(untracked);
  if (file == nullptr) return r;
  if ((r == 0 || r == ERROR_MORE_DATA_WRITTEN) && (requested == 0 || ir->ir_length != 0)) {
    RecordWrite(file, buffer, position, ir->ir_length);
  }
  UnlockFile(file);
  return r;
}

TrackedFile* LockWrittenFile(uint32_t fileHandle, uint32_t resource, UntrackedOpen** untracked) {
  *untracked = nullptr;
  for (;;) {
    HandleEntry* entry = FindHandle(fileHandle, resource);
    if (entry == nullptr) {
      // In the same step as the failed lookup, so that a rename cannot
      // make the open tracked in between.
      *untracked = BeginUntrackedWrite(fileHandle, resource);
      return nullptr;
    }
    // Taking the lock may wait, and meanwhile a rename may move the open
    // to the file under its new name or a delete may drop it: once the
    // lock is held the open is looked up again.
    TrackedFile* file = entry->file;
    FileAddRef(file);
    uint32_t locked = LockFile(file);
    FileRelease(file);  // the lock holds its own reference now
    if (locked != 0) return nullptr;
    entry = FindHandle(fileHandle, resource);
    if (entry != nullptr && entry->file == file) return file;
    UnlockFile(file);
  }
}

void RecordWrite(TrackedFile* file, const void* buffer, uint32_t position, uint32_t count) {
  if (count == 0) {
    OnSizeChange(file, position);
  } else {
    OnWrite(file, buffer, position, count);
  }
}

uint32_t HandleDelete(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  if (ir->ir_attr & ifs::FILE_FLAG_WILDCARDS) return ERROR_INVALID_FUNCTION;
  FolderRequestScope inFlight;
  char path[PATH_BUFFER_SIZE];
  if (uint32_t e = PathAsGiven(drive, ir->ir_ppath, path)) return PassOnUnnameable(drive, ir->ir_ppath, e);
  // A file spelled in its own long form that nothing protects, tracks or
  // holds open without tracking has nothing for the engine to do; the
  // long-name conversion (a file system request per component) is spared.
  // Passed down here, not passed on: the request stays in flight until the
  // file system has done it, so a folder rename cannot come between this
  // look at the name and the delete (it would bring a protected file under
  // the name, and the delete would take it unseen).
  if (IsOwnLongForm(path)) {
    AwaitFolderRenames(path);
    if (!MayBeTracked(path) && FindUntrackedOpenOf(path) == nullptr) return PassDown(args);
  }
  if (uint32_t e = ToLongForm(path)) return PassOnUnnameable(drive, ir->ir_ppath, e);
  AwaitFolderRenames(path);
  return TrackDelete(args, path);
}

uint32_t TrackDelete(HookArgs* args, const char* path) {
  TrackedFile* file = GetTrackedFile(path, nullptr);
  if (file == nullptr) {
    if (FindUntrackedOpenOf(path) == nullptr) return PassDown(args);
    // The opens of a deleted file must not be taken for opens of a file
    // made later under the same name.
    uint32_t r = PassDown(args);
    if (r == 0) RemoveUntrackedOpensOf(path);
    return r;
  }
  FlushFile(file);
  uint32_t r = PassDown(args);
  if (r == 0) {
    RemoveAllHandles(file);
    RemoveUntrackedOpensOf(path);
    ForEachVolumeFile(&file->volumeFiles, StoreDeleteCallback, 0);
  }
  UnlockFile(file);
  return r;
}

uint32_t HandleRename(HookArgs* args, ifs::ioreq* ir, uint32_t drive) {
  if (ir->ir_attr & ifs::FILE_FLAG_WILDCARDS) return ERROR_INVALID_FUNCTION;
  FolderRequestScope inFlight;
  char source[PATH_BUFFER_SIZE], destination[PATH_BUFFER_SIZE];
  uint32_t sourceError = PathAsGiven(drive, ir->ir_ppath, source);
  uint32_t destinationError = PathAsGiven(drive, ir->ir_aux1, destination);
  bool replace = (ir->ir_flags & ifs::RENAME_REPLACE_EXISTING) != 0;
  // A folder is told from a file by the live object, before the rename
  // reaches the file system: its name may well look like a protected
  // file's. While no volume has a configuration there is nothing to move.
  if (sourceError == 0 && ForEachVolume(AsListCallback<Volume, HasConfiguration>, 0) != 0 && IsLiveFolder(source)) {
    if (destinationError == 0) destinationError = ToLongForm(destination);
    if (uint32_t e = ToLongForm(source)) return PassOnUnnameable(drive, ir->ir_ppath, e);
    // A folder moved to a name the engine cannot spell takes its copies'
    // names along: they stay under the old names (see docs/architecture.md).
    if (destinationError != 0) return PassOnUnnameable(drive, ir->ir_aux1, destinationError);
    AwaitFolderRenames(source, destination);
    if (CompareNoCase(source, destination) == 0) return PASS_ON;
    return TrackFolderRename(args, source, destination, replace);
  }
  // Two names in their own long form, neither protected nor tracked nor
  // held open untracked: the rename moves nothing of the engine's, and the
  // long-name conversions (file system requests) are spared. Passed down
  // while in flight, as a delete is, so no folder rename comes in between.
  if (sourceError == 0 && destinationError == 0 && IsOwnLongForm(source) && IsOwnLongForm(destination) &&
      !MayBeTracked(source) && !MayBeTracked(destination) && FindUntrackedOpenOf(source) == nullptr &&
      FindUntrackedOpenOf(destination) == nullptr) {
    return PassDown(args);
  }
  if (sourceError == 0) sourceError = ToLongForm(source);
  if (destinationError == 0) destinationError = ToLongForm(destination);
  if (sourceError != 0) PassOnUnnameable(drive, ir->ir_ppath, sourceError);
  if (destinationError != 0) PassOnUnnameable(drive, ir->ir_aux1, destinationError);
  // A side the engine cannot name takes part as a name that no volume
  // protects, so the other side's copies still follow the file; a side
  // that failed for another reason (or both sides unnamed) leaves the
  // rename to the file system alone.
  bool sourceNamed = sourceError == 0, destinationNamed = destinationError == 0;
  if (!sourceNamed && !IsUnnameable(sourceError)) return PASS_ON;
  if (!destinationNamed && !IsUnnameable(destinationError)) return PASS_ON;
  if (!sourceNamed && !destinationNamed) return PASS_ON;
  AwaitFolderRenames(sourceNamed ? source : nullptr, destinationNamed ? destination : nullptr);
  return TrackRename(args, sourceNamed ? source : nullptr, destinationNamed ? destination : nullptr, replace);
}

// The file that a replacing rename put its source over is gone, as after a
// delete: its opens no longer reach the name (the file system keeps them
// on the unlinked file), and its store copies go to the deleted areas. The
// items stay, idle, to serve the rename's destination side.
static void ForgetReplacedDestination(TrackedFile* dst, const char* destination) {
  RemoveUntrackedOpensOf(destination);
  if (dst == nullptr) return;
  RemoveAllHandles(dst);
  ForEachVolumeFile(&dst->volumeFiles, StoreDeleteCallback, 0);
}

uint32_t TrackRename(HookArgs* args, const char* source, const char* destination, bool replace) {
  if (source != nullptr && destination != nullptr && CompareNoCase(source, destination) == 0) return PASS_ON;
  // Both locks are taken in one fixed order (by path), so two renames in
  // opposite directions can never each hold one and wait for the other;
  // the flushes and the store work keep their order.
  TrackedFile* src = nullptr;
  TrackedFile* dst = nullptr;
  if (source == nullptr) {
    dst = GetTrackedFile(destination, nullptr);
  } else if (destination == nullptr) {
    src = GetTrackedFile(source, nullptr);
  } else if (CompareNoCase(source, destination) < 0) {
    src = GetTrackedFile(source, nullptr);
    dst = GetTrackedFile(destination, nullptr);
  } else {
    dst = GetTrackedFile(destination, nullptr);
    src = GetTrackedFile(source, nullptr);
  }
  // A destination that the rename may replace is settled first too: its
  // copies then go to the deleted area whole, and stay as they are when
  // the rename fails.
  if (src != nullptr) FlushFile(src);
  if (dst != nullptr) FlushFile(dst);
  uint32_t r = PassDown(args);
  // Opens recorded from here on are of whatever file bears the old name now.
  uint32_t lastUntracked = UntrackedOpenSerial();
  // A source the engine cannot name could not be asked whether it is a
  // folder: the destination is asked now. A folder gets no copy of its own;
  // the files beneath it get theirs once the locks are given back.
  bool folderArrived = r == 0 && source == nullptr && dst != nullptr && IsLiveFolder(destination);
  if (folderArrived) {
    UnlockFile(dst);
    dst = nullptr;
  }
  if (r == 0) {
    if (replace && destination != nullptr) ForgetReplacedDestination(dst, destination);
    RenameSides sides{src, dst, destination};
    // Opens of the file made while its name was unprotected follow it
    // first, so that the destination's store copy is brought up from a
    // live file that no untracked write changes any more. Opens under a
    // name the engine cannot spell were never recorded; those of a file
    // that goes to such a name are forgotten (their file has no name the
    // engine could follow).
    if (source != nullptr) {
      if (dst != nullptr) {
        AdoptUntrackedOpens(source, dst, destination, lastUntracked);
      } else if (destination != nullptr) {
        RenameUntrackedOpens(source, destination);
      } else {
        RemoveUntrackedOpensOf(source);
      }
    }
    if (dst != nullptr) {
      ForEachVolumeFile(&dst->volumeFiles, ServeDestination, reinterpret_cast<uintptr_t>(&sides));
    }
    if (src != nullptr) {
      ForEachVolumeFile(&src->volumeFiles, LeaveSource, reinterpret_cast<uintptr_t>(&sides));
      ForEachHandleEntry(&src->handles, FollowRename, reinterpret_cast<uintptr_t>(&sides));
    }
  }
  if (src != nullptr) UnlockFile(src);
  if (dst != nullptr) UnlockFile(dst);
  if (folderArrived) ProtectArrivedFolder(destination);
  return r;
}

}  // namespace vaultix
