// Opens for writing of files that no volume protects. They are remembered
// with the path they were made under (and that path follows renames), so
// that a rename which gives such a file a protected name turns them into
// tracked opens of it: their later writes then reach its store copies like
// those of any other open. Without this, a program that keeps a file open
// while it renames it into protection would write past the store copy.
//
// Writes through an untracked open are counted while they are in the file
// system (BeginUntrackedWrite .. EndUntrackedWrite). Removing a record waits
// until none is, so a rename that makes the open tracked knows that every
// write it did not see has reached the live file before the store copy is
// brought up from it.
//
// Concurrency: the list, the pool and the counts change only in short steps
// without a waiting call (the engine holds the processor); the heap (for
// records beyond the pool) and the wait for writes in flight are the
// waiting calls.
#pragma once

#include <cstdint>

#include "engine/core/lists.h"

namespace vaultix {

struct UntrackedOpen {
  ListLink links;           // the untracked-open list
  uint32_t tag;             // TAG_UNTRACKED_OPEN; 0 once removed
  uint32_t resource;        // ir_rh of the open
  uint32_t fileHandle;      // ir_fh the file system returned
  uint32_t openFlags;       // the open's ir_flags byte as given
  uint32_t writesInFlight;  // writes between BeginUntrackedWrite and EndUntrackedWrite
  uint32_t removerWaiting;  // non-zero while RemoveUntrackedOpen waits for them
  uint32_t serial;          // order of recording, from 1 (see UntrackedOpenSerial)
  char path[260];           // the file's current path
};
static_assert(offsetof(UntrackedOpen, tag) == LISTED_TAG_OFFSET);

// Records an open-for-write of the unprotected file `path` (at most 259
// characters), in a slot of the driver's pool of records while one is
// free (no heap call), else in a heap block. Null, with nothing recorded,
// when no memory or the path is too long. Can wait (heap), but not while
// the pool has room.
UntrackedOpen* AddUntrackedOpen(const char* path, uint32_t resource, uint32_t fileHandle, uint32_t openFlags);

// The same into `block` (sizeof(UntrackedOpen) bytes, zero-filled, from
// the heap), so that a caller can allocate first and record later in a
// step that must not wait. `path` must fit. Does not wait.
UntrackedOpen* AddUntrackedOpenInto(void* block, const char* path, uint32_t resource, uint32_t fileHandle,
                                    uint32_t openFlags);

// The serial of the latest record made so far (0 before any). Records made
// later have larger serials. Does not wait.
uint32_t UntrackedOpenSerial();

// How many records of `path` have a serial of at most `maxSerial`. Does
// not wait.
uint32_t CountUntrackedOpensOf(const char* path, uint32_t maxSerial);

// Unlinks the oldest record of `path` with a serial of at most `maxSerial`
// and answers it (null when none): no find sees it any more. Pass it to
// FreeTakenUntrackedOpen. Does not wait.
UntrackedOpen* TakeUntrackedOpenOf(const char* path, uint32_t maxSerial);

// Waits until no write through a taken record is in flight, then frees
// it. Can wait.
void FreeTakenUntrackedOpen(UntrackedOpen* open);

// The record of the open (fileHandle, resource), or null. Does not wait.
UntrackedOpen* FindUntrackedOpen(uint32_t fileHandle, uint32_t resource);

// The oldest record whose path equals `path` (ASCII case ignored), or null.
// Does not wait.
UntrackedOpen* FindUntrackedOpenOf(const char* path);

// Unlinks the record at once (no later find sees it), waits until no write
// through it is in flight, then frees it. Can wait.
void RemoveUntrackedOpen(UntrackedOpen* open);

// Removes every record of `path`. Can wait.
void RemoveUntrackedOpensOf(const char* path);

// Removes every record. When the engine stops watching (switched off, or
// shut down) their final closes go unseen, and a record kept would leak
// and could later match a pair the file system hands out anew. Can wait.
void RemoveAllUntrackedOpens();

// Gives every record of `source` the path `destination` (at most 259
// characters). Does not wait.
void RenameUntrackedOpens(const char* source, const char* destination);

// A folder rename: every record with a serial of at most `maxSerial` whose
// path lies beneath the folder `source` takes the same path beneath
// `destination`; a record whose new path would need more than 259
// characters is removed (its file has no name the engine could follow).
// Can wait only when it removes.
void RenameUntrackedOpensBeneath(const char* source, const char* destination, uint32_t maxSerial);

// When (fileHandle, resource) is an untracked open: counts one write in
// flight through it and answers its record, to be passed to
// EndUntrackedWrite once the write is done; else null. Does not wait.
UntrackedOpen* BeginUntrackedWrite(uint32_t fileHandle, uint32_t resource);

// Ends a write counted by BeginUntrackedWrite. Does not wait.
void EndUntrackedWrite(UntrackedOpen* open);

// Number of records (for tests). Does not wait.
uint32_t UntrackedOpenCount();

}  // namespace vaultix
