// The five file operation handlers that the hook routes watched requests
// to. Each performs the request itself where it concerns a protected file
// (PassDown, OpenDown), keeps the tracked-file records current and asks
// each of the file's volume links for the matching snapshot action. Each
// answers PASS_ON or the result to complete the request with. All can wait.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/capture/untracked_opens.h"
#include "engine/core/hook.h"

namespace vaultix {

// Open on `drive`: PASS_ON where the engine has nothing to do with it (a
// read that creates nothing, a name it cannot spell, recorded as
// unprotectable while a volume has rules, an open no rename could make
// protected); otherwise performs the open itself (tracked, or untracked with
// its sharing mode) and answers its result, or 5 when a tracked open's
// sharing forbids it. Can wait.
uint32_t HandleOpen(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
// Close: PASS_ON unless CLOSE_FINAL; then performs the close and, when it
// succeeded, forgets the open's records. Answers the close's result. Can
// wait.
uint32_t HandleClose(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
// Write (a count of 0 sets the size): PASS_ON for paging I/O; ERROR_DISK_FULL
// (nothing written) for bytes past position 0xFFFFFFFF of a tracked file;
// otherwise performs the write and, for a tracked open, records the bytes
// written for every volume link before the file is unlocked. Answers the
// write's result. Can wait.
uint32_t HandleWrite(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
// Delete: ERROR_INVALID_FUNCTION for wildcards; PASS_ON for a name nothing
// tracks, protects or holds open; otherwise performs the delete (the file's
// pending work flushed first) and, when it succeeded, files its copies in
// the deleted areas. Answers the delete's result. Can wait.
uint32_t HandleDelete(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
// Rename: ERROR_INVALID_FUNCTION for wildcards; PASS_ON for names nothing
// tracks, protects or holds open, and for a rename onto the same name;
// folders go to TrackFolderRename, files to TrackRename. Answers the
// rename's result. Can wait.
uint32_t HandleRename(HookArgs* args, ifs::ioreq* ir, uint32_t drive);

// What HandleOpen hands its body.
struct OpenRequest {
  HookArgs* hookArgs;
  const char* path;
  uint32_t openFlags;  // the ir_flags byte as the caller gave it
  uint32_t action;     // the low byte of ir_options
  uint32_t resource;   // ir_rh
};

// The bodies: PASS_ON, or the completion result.
// An open for writing of `request->path` (long form): when no volume
// protects it, as an untracked open (PASS_ON where none is needed); else 5 on a sharing conflict, the open's error, or
// 0 with the open recorded and each link told of a create (the file
// emptied) or an open for writing. Can wait.
uint32_t TrackOpen(const OpenRequest* request);
// Drops the records of the open (fileHandle, resource), tracked or not.
// Does not wait.
void ForgetHandle(uint32_t fileHandle, uint32_t resource);
// The file of the tracked open (fileHandle, resource), locked; null when
// the open is not tracked (looked up again after every wait). When it is
// null and the open is an untracked one, *untracked is its record with one
// write counted in flight (end it with EndUntrackedWrite), else null. Can
// wait.
TrackedFile* LockWrittenFile(uint32_t fileHandle, uint32_t resource, UntrackedOpen** untracked);
// Asks every volume link of the locked `file` for the action of a write of
// `count` bytes at `position`; a count of 0 sets the file's size there.
void RecordWrite(TrackedFile* file, const void* buffer, uint32_t position, uint32_t count);
// A delete of `path` (long form): performs the delete and, when nothing
// tracks the file or holds it open, nothing else (still counted in flight,
// so no folder rename runs in between); otherwise, when it succeeded, drops
// the file's opens and files each copy in its volume's deleted area.
// Answers the delete's result. Can wait.
uint32_t TrackDelete(HookArgs* args, const char* path);
// A rename of `source` to `destination` (long-name paths); either may be
// null for a name the engine cannot spell, which takes part as a name no
// volume protects. With `replace` (RENAME_REPLACE_EXISTING) the file that
// bore the destination's name is treated as deleted once the rename
// succeeded (its opens dropped, its copies filed in the deleted areas),
// before the source's copies move to the destination; a failed rename
// changes neither side's copies. An unnamed source that turns out to have
// been a folder gives the destination no copy; the files beneath it are
// protected instead (ProtectArrivedFolder). Renames of folders the engine
// can name go to TrackFolderRename (folder_rename.h).
uint32_t TrackRename(HookArgs* args, const char* source, const char* destination, bool replace = false);

// 5 when a new open with `openFlags` conflicts with the tracked open
// `entry` under the sharing rules, else 0. Does not wait.
uint32_t SharingConflict(const HandleEntry* entry, uint32_t openFlags);

// After a delete or a rename took the file's name away, work still pending
// on an item has nothing left to copy from: it is dropped, the store copy
// closed and the item requeued (Idle). Answers 0. Can wait.
uintptr_t DropStaleWork(VolumeFile* item);

// The untracked opens of `source` recorded no later than `maxSerial`
// become tracked opens of the locked `dst`, now named `destination`, once
// no write through them is in flight (see handlers.cpp). Can wait.
void AdoptUntrackedOpens(const char* source, TrackedFile* dst, const char* destination, uint32_t maxSerial);

// Deletes the item's store copy (its result is ignored); answers 0.
uint32_t StoreDelete(VolumeFile* item);
// Renames the source item's store copy to the destination item's store
// name (both items of one volume); answers the provider's result.
uint32_t StoreRename(VolumeFile* source, VolumeFile* destination);

}  // namespace vaultix
