// The jobs and actions that keep store copies current.
//
// A store copy is a byte-for-byte copy of its live file, at the same
// offsets and of the same length, under the file's store name. Actions run
// on the thread of the file operation, after it succeeded, for every item
// of the file: with no work delay and nothing pending they change the store
// copy at once; otherwise, and whenever the immediate change fails, they
// record the work as job bits (and ranges) and schedule the item, so that
// the store copy never falls silently behind its live file. Jobs run under
// the file's lock, on the worker or in a flush (RunNextJob).
//
// Buffers. Live-file content moves through driverState.copyBuffer, one
// buffer of COPY_CHUNK_SIZE bytes; a write-through needs none, it writes the
// caller's own bytes. A copy takes it for its whole run; a copy
// that finds it taken (another copy is blocked in a read or a write with its
// data in it) uses a block of its own from the heap, and only when there is
// no memory for one waits for the shared buffer. So no two copies ever use
// one buffer at once.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// The largest chunk of one copy step, and the size of the copy buffer.
constexpr uint32_t COPY_CHUNK_SIZE = 16384;

// Store copies are created with this action: create, replacing an existing
// entry.
constexpr uint32_t STORE_COPY_CREATE = 0x12;

// One write as the write handler saw it: the caller's buffer (valid only
// during the action, which writes it through to the store copy), the
// position written at and the bytes written.
struct WriteRecord {
  const void* buffer;
  uint32_t position;
  uint32_t length;
};

// Jobs. The caller holds the file's lock; each answers 0 or an error code.

// Creates the item's store copy anew: empty, with the live file's
// attributes, and its three times set to the live file's last-write time
// (now when the live file cannot be found); leaves it closed. It replaces
// an existing copy: the job runner and the full copy call it only for an
// absent copy or an empty live file (RenewCopyJob). A store copy that is
// open is closed first, as before the deferred recreate. An update bracket
// that was open ends with the old copy (unless work is pending) and the new
// copy carries the marker again, so the work that follows stays bracketed. Answers
// 0, the close error, or the provider's error. Also called by the update
// bracket for an absent copy (no bracket is open then). Can wait.
uint32_t RecreateJob(VolumeFile* item);

// The recreate job as the job runner runs it: a copy that is absent, or
// whose live file is empty, is created anew (RecreateJob); an existing copy
// of a live file that has content is left as it is, for the whole-file
// copy that always follows a recreate to overwrite in place, so that a
// store that refuses the writes never loses the copy's old content.
// Answers 0, the error of the store's attribute query, of opening or
// sizing the live file, or RecreateJob's. Can wait.
uint32_t RenewCopyJob(VolumeFile* item);

// Cuts the open store copy to `size` when it is longer; a shorter copy is
// left as it is (the copy of the live file's bytes lengthens it), so it is
// never lengthened with zeros the live file does not hold. Answers 0, 6
// when the store copy is not open, or the provider's error. Can wait.
uint32_t CutCopyTo(VolumeFile* item, uint32_t size);

// Sets the open store copy's size to `size` (seek, then a write of zero
// bytes). Answers 0, 6 when the store copy is not open, or the provider's
// error. Can wait.
uint32_t SetSizeJob(VolumeFile* item, uint32_t size);

// Records the whole live file for copying: a store copy longer than its
// live file is cut to the live size (CutCopyTo; a shorter one keeps its
// bytes until they are overwritten), and [0, size − 1] is added to the
// ranges with VF_COPY_RANGES (nothing for an empty file). Opens the live
// file and the store copy when they are not open. Every size a file can
// have is covered (up to 0xFFFFFFFF bytes). Answers 0, the open or size
// error, or 8 when no memory for the ranges. Can wait.
uint32_t WholeFileJob(VolumeFile* item);

// Copies the next chunk of at most COPY_CHUNK_SIZE bytes of the ranges. The
// chunk is taken out of the set before the live file is read, so a write
// recorded during the copy keeps its own range; a chunk whose copy fails is
// put back. When no range is left the set is freed (ranges becomes null).
// An empty set is not an error: it is freed and the answer is 0. Answers 0
// or the copy's error. Can wait.
uint32_t CopyRangesJob(VolumeFile* item);

// Takes the first chunk (at most COPY_CHUNK_SIZE bytes of the lowest range)
// out of the item's ranges: stores its first and last position and answers
// 0; with no range left frees the set (ranges null), stores 0s and answers
// 1. Can wait (heap, only when it frees).
uint32_t NextChunk(VolumeFile* item, uint32_t* first, uint32_t* last);

// Copies the live file's bytes first .. last to the same positions of the
// open store copy, COPY_CHUNK_SIZE bytes per step; each step's seek, read
// and write hold the item's store-handle lock. Answers 0; 38 when the live
// file ended before the range did or the store took fewer bytes; 6 when
// the store copy is not open; 8 when no buffer can be had; or the error of
// the seek, the read (bit 15 set) or the write. Can wait.
uint32_t CopyRange(VolumeFile* item, uint32_t first, uint32_t last);

// Brings the store copy level with the whole live file in place: creates
// it when absent (RenewCopyJob), cuts it when longer, then copies every
// byte; the old content stays until it is overwritten. The store copy and
// the live file stay open. Answers 0 or the first error. Can wait.
uint32_t FullCopy(VolumeFile* item);

// Brings the record's bytes of the open store copy up to date at once, on
// the writer's thread: the caller's buffer is written at the record's
// position (a seek and a write as one step under the store-handle lock).
// The write handler holds the file's lock from before the write reaches the
// live file until the action is over, so writes of one file on two threads
// reach the store copy in the order they reached the live file, and the
// caller's bytes are the live file's. Answers 0; 6 when the store copy is
// not open; 38 when the store took fewer bytes; 87 for a record that would
// end beyond position 0xFFFFFFFF; or the provider's error (the caller then
// records the range). Can wait.
uint32_t WriteThrough(VolumeFile* item, const WriteRecord* record);

// Actions. Each answers 0. "At once" means: the item's volume has no work
// delay and the item is Idle with nothing pending.

// Every action that finds the store copy closed and absent at the start of
// an update bracket also records VF_WHOLE_FILE: a copy that the bracket
// creates empty must still receive the whole live file, not only the bytes
// written from then on.

// After an open for writing (not create-type), under the file's lock: at
// once, opens the store copy for the write-through of later writes, making
// a full copy when it is absent. A full copy that fails is kept as failing
// work, rebuilt after a retry pause (one refused with 5, because the
// scanner flagged the live file or the store refused it, then waits). Not at once, an absent copy is
// recorded as a whole-file job (with its bracket), anything else is left
// alone. Can wait.
uint32_t OnOpenForWrite(TrackedFile* file);

// After a create-type open, under the file's lock: opens the update
// bracket, then brings the store copy level with the live file, which may
// have kept its content (open-always): a full copy at once (in place; a
// replacing open emptied the live file, and the copy follows it), or
// VF_RECREATE and VF_WHOLE_FILE recorded and scheduled. A full copy that
// fails is kept as failing work (PostponeFailedWork). Can wait.
uint32_t OnCreateOpen(TrackedFile* file);

// After a zero-length write at `size`, under the file's lock (the write
// handler holds it across the write): opens the update bracket, then sets the open store copy's size at once, or
// records VF_SET_SIZE with pendingSize (also when the immediate change fails) and schedules (also while the update
// bracket cannot be opened: no copy is changed without its marker); the last recorded size wins, and a size larger than
// the one still pending also records the bytes in between (the live file zeroed them when it was cut and grown again).
// Items of a volume being detached are skipped. Can wait.
uint32_t OnSizeChange(TrackedFile* file, uint32_t size);

// After a write of `length` (> 0) bytes at `position`, under the file's
// lock (the write handler holds it across the write): opens the update
// bracket, then writes the bytes through to the open
// store copy at once, or records the range with VF_COPY_RANGES (also when
// the write-through fails, or the update bracket cannot be opened) and
// schedules. When no memory can be had for the
// range the whole file is recorded instead (VF_WHOLE_FILE needs none).
// Items of a volume being detached are skipped. Can wait.
uint32_t OnWrite(TrackedFile* file, const void* buffer, uint32_t position, uint32_t length);

// The item's store copy must be rebuilt from the live file, under the
// file's lock: opens the update bracket, then makes a full copy at once, or
// records VF_WHOLE_FILE and schedules. A full copy that fails is kept as
// failing work (PostponeFailedWork); nothing is changed at once while the
// bracket cannot be opened. Can wait.
uint32_t OnResync(VolumeFile* item);

// Brings the item's store copy level with its live file now, on the
// calling thread, whatever the volume's work delay (the delay coalesces a
// writer's work; a repair waits for nothing): the item's pending work runs
// first (FlushItem), then the update bracket opens and a full copy is made.
// A full copy that fails is kept as failing work (PostponeFailedWork); a
// bracket that does not open, or work the flush left, records
// VF_WHOLE_FILE and requeues the item without starting the delay. The
// caller holds the file's lock. Until the copy is level its changes go
// into its newest version (ContinueNewestVersion). Answers 0 when the copy
// is level, 1 when the copy was left as queued work, 8 (nothing done) when
// no memory is left for that. Can wait.
uint32_t ResyncNow(VolumeFile* item);

// The whole-copy resync of `path` on `volume`, the one way a copy is
// brought back to its live file from outside a file operation (the attach
// recovery of marked copies and the resync control code): the path is
// tracked with the volume forced as the recovery does (a file already
// tracked gets a new link only when it has none for the volume), its item
// for the volume gets ResyncNow; a level copy of a file that nothing has
// open for writing is closed (its bracket ends, its marker goes), and the
// file is unlocked. A path without
// a live file is left to the full copy, which keeps it as failing work
// until it is dropped. Answers 0 (copy level), 1 (left as queued work), 5
// when the engine tracks no such path (it lies inside a store, is excluded
// or holds a wildcard) or the volume has no configuration, 6 when the
// volume is being detached, 8 when no memory for the record. Can wait.
uint32_t ResyncPath(Volume* volume, const char* path);

// The resynchronisation of one entry that a volume left marked:
// ResyncPath, its answer dropped. Called by the attach recovery
// (RecoverMarkedEntries). Can wait.
void ResyncMarkedEntry(Volume* volume, const char* path);

}  // namespace vaultix
