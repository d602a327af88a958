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
// (now when the live file cannot be found); leaves it closed. A store copy
// that is open is closed first, as before the deferred recreate. An update
// bracket that was open ends with the old copy and is opened again on the
// new one (marker set), so the work that follows stays bracketed. Answers
// 0, the close error, or the provider's error. Also called by the update
// bracket for an absent copy (no bracket is open then). Can wait.
uint32_t RecreateJob(VolumeFile* item);

// Sets the open store copy's size to `size` (seek, then a write of zero
// bytes). Answers 0, 6 when the store copy is not open, or the provider's
// error. Can wait.
uint32_t SetSizeJob(VolumeFile* item, uint32_t size);

// Records the whole live file for copying: its size sets the store copy's
// length (so a store copy longer than its live file is cut), and [0, size
// − 1] is added to the ranges with VF_COPY_RANGES (nothing for an empty
// file). Opens the live file and the store copy when they are not open.
// Every size a file can have is covered (up to 0xFFFFFFFF bytes). Answers
// 0, the open or size error, or 8 when no memory for the ranges. Can wait.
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

// Recreates the store copy and copies the whole live file into it; the
// store copy and the live file stay open. Answers 0 or the first error.
// Can wait.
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
// a full copy when it is absent. A full copy that fails is recorded as a
// recreate and whole-file job (one refused with 5, because the scanner
// flagged the live file or the store refused it, then waits). Not at once, an absent copy is
// recorded as a whole-file job (with its bracket), anything else is left
// alone. Can wait.
uint32_t OnOpenForWrite(TrackedFile* file);

// After a create-type open, under the file's lock: opens the update
// bracket, then makes the store copy anew from the live file, which may
// have kept its content (open-always): a full copy at once, or VF_RECREATE
// and VF_WHOLE_FILE recorded (also when the full copy fails) and
// scheduled. Can wait.
uint32_t OnCreateOpen(TrackedFile* file);

// After a zero-length write at `size`, under the file's lock (the write
// handler holds it across the write): opens the update bracket, then sets the open store copy's size at once, or records
// VF_SET_SIZE with pendingSize (also when the immediate change fails) and
// schedules; the last recorded size wins, and a size larger than the one
// still pending also records the bytes in between (the live file zeroed
// them when it was cut and grown again). Items of a volume being detached
// are skipped. Can wait.
uint32_t OnSizeChange(TrackedFile* file, uint32_t size);

// After a write of `length` (> 0) bytes at `position`, under the file's
// lock (the write handler holds it across the write): opens the update
// bracket, then writes the bytes through to the open
// store copy at once, or records the range with VF_COPY_RANGES (also when
// the write-through fails) and schedules. When no memory can be had for the
// range the whole file is recorded instead (VF_WHOLE_FILE needs none).
// Items of a volume being detached are skipped. Can wait.
uint32_t OnWrite(TrackedFile* file, const void* buffer, uint32_t position, uint32_t length);

// The item's store copy must be rebuilt from the live file, under the
// file's lock: opens the update bracket, then makes a full copy at once, or
// records VF_WHOLE_FILE and schedules. A full copy that fails is recorded
// as a recreate and whole-file job. Can wait.
uint32_t OnResync(VolumeFile* item);

// The resynchronisation of one entry that a volume left marked: the live
// path is tracked with the volume forced, its first item for that volume
// gets OnResync, and the file is unlocked. Installed as the configuration
// files' resync function when the engine is loaded. Can wait.
void ResyncMarkedEntry(Volume* volume, const char* path);

}  // namespace vaultix
