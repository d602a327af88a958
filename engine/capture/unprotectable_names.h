// Paths the engine cannot name: requests whose path has no spelling in the
// OEM code page (a character it lacks, U+0000, a backslash inside a name)
// or needs more than 259 characters. Such a request is passed on to the
// file system unprotected (the file operation itself still happens); the
// path is recorded here so that no one is told all is well while a file
// goes without a copy because of its name.
//
// The record is a count and a small ring of sequence-numbered names, each
// the request's own characters as UTF-8 ("C:\dir\name", a lone surrogate
// as U+FFFD), read by ring 3 through a vendor control code
// (engine_stats.h); the daemon logs each new name once. A name that is
// still in the ring is not recorded again, so the count is of names (as
// long as they stay in the ring), not of requests. All operations are short
// steps without a waiting call (the engine holds the processor).
#pragma once

#include <cstdint>

#include "platform/ifs/ioreq.h"

namespace vaultix {

// Names kept; older ones are overwritten (a reader sees the gap in the
// sequence numbers).
constexpr uint32_t UNPROTECTABLE_RING = 32;
// Bytes of a recorded name with its terminating zero; a longer one is cut
// at a character boundary and ends in "...".
constexpr uint32_t UNPROTECTABLE_NAME_BYTES = 512;

struct UnprotectableName {
  uint32_t sequence;                    // 1, 2, ... in recording order; 0 = empty slot
  uint32_t reason;                      // ERROR_NO_UNICODE_TRANSLATION or ERROR_FILENAME_EXCED_RANGE
  char name[UNPROTECTABLE_NAME_BYTES];  // UTF-8, zero-terminated
};
static_assert(sizeof(UnprotectableName) == 520);  // UNPROTECTABLE_RECORD_SIZE, engine_stats.h

// Records the path of a request on the 1-based `drive` whose `parsed` path
// the engine could not name for `reason`. Does not wait.
void RecordUnprotectable(uint32_t drive, const ifs::ParsedPath* parsed, uint32_t reason);

// The request's characters as UTF-8 "X:\dir\name" into `out` of `room`
// bytes (at least 8), zero-terminated, cut at a character boundary with
// "..." when they do not fit. Answers the length written. Does not wait.
uint32_t ParsedPathToUtf8(uint32_t drive, const ifs::ParsedPath* parsed, char* out, uint32_t room);

// Names recorded since load (a name still in the ring counts once).
uint32_t UnprotectableCount();
// The sequence number of the newest name, 0 when none.
uint32_t LastUnprotectableSequence();

// Copies the names newer than `after`, oldest first, into `out` (up to
// `room`) and answers how many were copied; *oldest receives the sequence
// number of the oldest name still kept (0 when none). Does not wait.
uint32_t ReadUnprotectable(uint32_t after, UnprotectableName* out, uint32_t room, uint32_t* oldest);

// Forgets every name and the count (tests; the engine's load starts empty).
void ResetUnprotectable();

}  // namespace vaultix
