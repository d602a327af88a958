// Files the virus scanner holds back: live files that the scanner flagged
// when the engine was about to read them into a store. Such a file gets no
// store copy (its work waits); it is recorded here so that no one is told
// all is well while it goes without one.
//
// The record is a small ring of sequence-numbered entries (the engine's
// path of the file and when it was first flagged), read by ring 3 through
// a vendor control code (engine_stats.h); the daemon logs each new entry
// once. A path still held in the ring is not recorded again, however often
// its waiting work asks the scanner. A later scan that finds the file clean
// releases it: it is no longer held back, and readers no longer see it.
// All operations are short steps without a waiting call (the engine holds
// the processor), so scans on several threads may record at once.
#pragma once

#include <cstdint>

namespace vaultix {

// Entries kept; the oldest is overwritten (a reader sees the gap in the
// sequence numbers).
constexpr uint32_t HELD_BACK_RING = 32;
constexpr uint32_t HELD_BACK_PATH_BYTES = 260;

struct HeldBackFile {
  uint32_t sequence;                // 1, 2, ... in recording order; 0 = empty slot
  uint32_t released;                // 1 once a later scan found the file clean
  uint32_t flagged[2];              // file time of the first flagging: low, high
  char path[HELD_BACK_PATH_BYTES];  // the engine's path, zero-terminated
};
static_assert(sizeof(HeldBackFile) == 276);  // HELD_BACK_RECORD_SIZE, engine_stats.h

// Records that the scanner flagged the live file at `path` (the engine's
// long-name path; cut at 259 characters). Does not wait.
void RecordHeldBack(const char* path);

// The scanner found the live file at `path` clean: an entry that holds it
// back is released. Does not wait.
void ReleaseHeldBack(const char* path);

// Entries recorded since load (a path still held counts once).
uint32_t HeldBackCount();
// Entries in the ring that are not released: the files held back now.
uint32_t HeldBackNow();
// The sequence number of the newest entry, 0 when none.
uint32_t LastHeldBackSequence();

// Copies the entries newer than `after` that are not released, oldest
// first, into `out` (up to `room`) and answers how many were copied;
// *oldest receives the sequence number of the oldest entry still kept
// (0 when none). Does not wait.
uint32_t ReadHeldBack(uint32_t after, HeldBackFile* out, uint32_t room, uint32_t* oldest);

// Forgets every entry and the count (tests; the engine's load starts empty).
void ResetHeldBack();

}  // namespace vaultix
