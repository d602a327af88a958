// The record of store copies that fall behind because their work keeps
// failing, and of their catching up: a small ring of sequence-numbered
// events (what happened, the live path, the volume handle, the error), read
// by ring 3 through a vendor control code (engine_stats.h), plus the last
// error seen per volume. The engine logs nothing itself: the daemon polls
// the ring and writes each event to its log once.
//
// An item "starts failing" the first time its work cannot be done (a job or
// the store copy's open fails); it is reported once then, not once per try,
// and again when it is whole (caught up), when its work is dropped because
// its live file is gone, or when its volume is detached before it caught
// up (the copy stays marked). All operations are short steps without a waiting call.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"

namespace vaultix {

// What an event reports.
constexpr uint32_t COPY_EVENT_FAILING = 1;      // the item's work started failing
constexpr uint32_t COPY_EVENT_CAUGHT_UP = 2;    // a failing item's copy is whole again
constexpr uint32_t COPY_EVENT_DROPPED = 3;      // a failing item's work was dropped: its live file is gone
constexpr uint32_t COPY_EVENT_LEFT_BEHIND = 4;  // a failing item went with its volume's detach; its copy stays marked

// Events kept; older ones are overwritten (a reader sees the gap in the
// sequence numbers).
constexpr uint32_t COPY_EVENT_RING = 64;
// Volumes whose last error is kept; the oldest entry makes room.
constexpr uint32_t COPY_ERROR_VOLUMES = 32;

struct CopyFailureEvent {
  uint32_t sequence;  // 1, 2, ... in the order of the events; 0 = empty slot
  uint32_t kind;      // COPY_EVENT_*
  uint32_t volume;    // the volume's handle
  uint32_t error;     // the Win32 code that failed (FAILING); 0 for the others
  char path[260];     // the live file's path
};
static_assert(sizeof(CopyFailureEvent) == 276);  // COPY_EVENT_SIZE, engine_stats.h

// Records one event for `item` (its path and its volume's handle) with
// `error`; for FAILING also remembers `error` as its volume's last error.
// Does not wait.
void RecordCopyEvent(VolumeFile* item, uint32_t kind, uint32_t error);

// The sequence number of the newest event, 0 when none.
uint32_t LastCopyEventSequence();

// Copies the events newer than `after`, oldest first, into `out` (up to
// `room` events) and answers how many were copied; *oldest receives the
// sequence number of the oldest event still kept (0 when none). Does not
// wait.
uint32_t ReadCopyEvents(uint32_t after, CopyFailureEvent* out, uint32_t room, uint32_t* oldest);

// The last error recorded for the volume with `handle`, 0 when none.
uint32_t LastCopyError(uint32_t handle);

// Totals since load: items that started failing, items that caught up.
uint32_t CopyFailuresStarted();
uint32_t CopyFailuresCaughtUp();

// Forgets every event and count (tests; the engine's load starts empty).
void ResetCopyEvents();

}  // namespace vaultix
