// Versions of in-place edits: before a store copy's bytes change, the bytes
// it held when the file's open version began are saved into a version
// entry beside it (version_format.h), each byte once per version, so that
// every earlier state of the copy can be rebuilt from the copy and the
// saved ranges. Off for every volume until the daemon turns it on
// (CONTROL_VERSION_SETTINGS); a volume with versions off is never touched.
//
// The save calls run with the item's store-handle lock held and its update
// bracket open, between the caller's decision to change the copy and the
// change itself. They read the old bytes through a read handle of their
// own, so the position of the engine's handle of the copy is left as it
// is; that handle (0 when the copy is closed) only gives the copy's size.
// They answer 0 when the change may go ahead, or
// an error: the change must then not be made (the copy stays as it was and
// the caller's usual retry applies). Versions of a file open at its first
// change after the volume's quiet period (or after the volume was attached,
// or after a save failed) and close when the next one opens.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// Turns versions on (quietSeconds: the pause after which a change opens a
// new version) or off for the attached volume `volumeHandle`. Answers 0, 6
// when no such volume is attached, 8 when no room is left for the setting.
// Does not wait.
uint32_t SetVolumeVersions(uint32_t volumeHandle, uint32_t on, uint32_t quietSeconds);

// Whether the volume keeps versions, and its quiet period. Does not wait.
bool VolumeVersionsOn(uint32_t volumeHandle, uint32_t* quietSeconds);

// Bytes first .. end - 1 of the item's copy (open as `handle`) are about to
// be overwritten with `newBytes` (end - first bytes): the old bytes of the
// parts that differ and are not saved yet are saved. Can wait.
uint32_t SaveBeforeWrite(VolumeFile* item, uint32_t handle, uint32_t first, uint64_t end, const void* newBytes);

// The item's copy (open as `handle`) is about to be set to `size` bytes:
// when that cuts it, the bytes from `size` on that are not saved yet are
// saved (an extension needs nothing: the version's size cuts it). Can wait.
uint32_t SaveBeforeSetSize(VolumeFile* item, uint32_t handle, uint32_t size);

// The item's copy is about to be replaced by a new, empty one: its whole
// content counts as cut. Nothing to do when it does not exist. Can wait.
uint32_t SaveBeforeReplace(VolumeFile* item);

// The copy `from` of the volume was renamed to `to`: its version entries
// are renamed with it (a new change opens a new version under the new
// name). Stops at the first rename that fails; the rest stay under the old
// name. Nothing when the volume keeps no versions. Can wait.
void MoveVersions(Volume* volume, const char* from, const char* to);

// The copy `name` of the volume was deleted (filed in the deleted area):
// its version entries are filed there with it ("DELETED\$VERSION\...").
// Nothing when the volume keeps no versions. Can wait.
void FileVersionsAway(Volume* volume, const char* name);

// The store folder `from` of the volume was renamed to `to` with the
// copies beneath it: the version entries beneath "$VERSION\<from>" move
// to the same names beneath "$VERSION\<to>" (the same opened times), in
// one rename of their folder where the store can, else one entry at a
// time; open versions of the copies beneath are closed (a new change
// opens a new version under the new name). Stops at the first entry
// rename that fails; the rest stay under their old names. Nothing when the
// volume keeps no versions. Can wait.
void MoveVersionsBeneath(Volume* volume, const char* from, const char* to);

// The quota purge's share of the versions beside live copies: version
// entries go oldest opened first across the volume (the oldest of a file
// is rebuilt by no other version, so taking it never spoils one), each
// filed and then removed from the deleted area, until `amount` bytes are
// freed or none is left. *freed adds the bytes that went. An open version
// whose entry goes is closed. Nothing when the volume keeps no versions.
// Answers 0 or the error that ended it (what went by then stays gone).
// Can wait.
uint32_t PurgeOldestVersions(Volume* volume, uint64_t amount, uint64_t* freed);

// Whether the deleted-area entry `entry` is a filed version (its name
// "DELETED\$VERSION\<store name>;<16 hex digits>", maybe with ";N" after).
// Does not wait.
bool IsFiledVersion(const char* entry);

// The filed version that opened first among those of the copy that
// `entry` names (a filed version, or a deleted copy "DELETED\<store
// name>" maybe with ";N"), counting only those filed at or after file time
// `filedSince`, into *oldest: the one the purge may take in place of
// `entry` (the newer ones, and the deleted copy, never need it). False
// when there is none. Can wait.
bool OldestFiledVersion(Volume* volume, const char* entry, uint64_t filedSince, EntryInfo* oldest);

// Forgets every open version of the volume (at its detach). Can wait (heap).
void ForgetVolumeVersions(uint32_t volumeHandle);

// How a change reaches the copy. A version keeps the copy as it was when
// the version opened, so one may open only where the copy holds a state the
// file had: before a program's change made in order on a copy level with
// its live file, or before the first change of a catch-up (a copy behind
// its live file still holds the state it fell behind at). Once a catch-up
// has changed a copy, the copy holds pieces of two moments until it is
// level again, and every change up to then goes into the same version.
enum class CopyChange : uint32_t {
  kInOrder,  // the writer's own bytes or size, on a copy that was level
  kCatchUp,  // bytes or a size taken from the live file for a copy behind it
};

// SaveBeforeWrite, SaveBeforeSetSize and SaveBeforeReplace for a change of
// the given kind (the forms above are kInOrder). Besides a volume with
// versions on, they also save for a copy whose versions are continued
// (ContinueNewestVersion) while the setting has not arrived. Can wait.
uint32_t SaveBeforeWrite(VolumeFile* item, uint32_t handle, uint32_t first, uint64_t end, const void* newBytes,
                         CopyChange how);
uint32_t SaveBeforeSetSize(VolumeFile* item, uint32_t handle, uint32_t size, CopyChange how);
uint32_t SaveBeforeReplace(VolumeFile* item, CopyChange how);

// The item's copy is behind its live file in a way the engine does not
// know (found marked from before the volume was attached, or resynced): it
// may hold pieces of two moments, so no version may open on it. Every
// change until CopyIsLevel goes into the copy's newest version: the open
// one, else the newest entry in the store, read at the first save (its
// saved ranges and end; a torn last record is cut off). A copy whose newest
// entry is damaged, or that has none, saves nothing until it is level.
// No store call. Answers 0, or 8 when no memory is left for the record
// (the caller must then not change the copy). Can wait (heap).
uint32_t ContinueNewestVersion(VolumeFile* item);

// The item's copy is level with its live file again: its next change may
// open a version as usual. Can wait (heap).
void CopyIsLevel(VolumeFile* item);

}  // namespace vaultix
