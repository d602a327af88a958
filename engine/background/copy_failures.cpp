#include "engine/background/copy_failures.h"

#include "engine/volumes/strings.h"
#include "engine/volumes/volume.h"

namespace vaultix {
namespace {

struct VolumeError {
  uint32_t handle;  // 0 = empty
  uint32_t error;
  uint32_t stamp;  // sequence of its last update, for replacing the oldest
};

CopyFailureEvent ring[COPY_EVENT_RING];
VolumeError volumeErrors[COPY_ERROR_VOLUMES];
uint32_t lastSequence = 0;
uint32_t started = 0;
uint32_t caughtUp = 0;

// A volume already in the table keeps its slot; otherwise the lowest stamp gives way, so empty
// slots fill before a volume is evicted.
void NoteVolumeError(uint32_t handle, uint32_t error, uint32_t stamp) {
  VolumeError* slot = &volumeErrors[0];
  for (VolumeError& v : volumeErrors) {
    if (v.handle == handle) {
      slot = &v;
      break;
    }
    if (v.stamp < slot->stamp) slot = &v;  // an empty slot has stamp 0
  }
  slot->handle = handle;
  slot->error = error;
  slot->stamp = stamp;
}

}  // namespace

void RecordCopyEvent(VolumeFile* item, uint32_t kind, uint32_t error) {
  uint32_t sequence = ++lastSequence;
  CopyFailureEvent& e = ring[(sequence - 1) % COPY_EVENT_RING];
  e.sequence = sequence;
  e.kind = kind;
  e.volume = item->volume->handle;
  e.error = error;
  StringCopyBounded(e.path, item->file->path, sizeof e.path - 1);
  if (kind == COPY_EVENT_FAILING) {
    ++started;
    // A later catch-up leaves this entry alone, so the volume's last error stays readable.
    NoteVolumeError(e.volume, error, sequence);
  } else if (kind == COPY_EVENT_CAUGHT_UP) {
    ++caughtUp;
  }
}

uint32_t LastCopyEventSequence() { return lastSequence; }

uint32_t ReadCopyEvents(uint32_t after, CopyFailureEvent* out, uint32_t room, uint32_t* oldest) {
  // After 70 events this is 7: event 70 sits in slot 5, and event 7 in slot 6 is the next
  // overwritten.
  uint32_t first = lastSequence > COPY_EVENT_RING ? lastSequence - COPY_EVENT_RING + 1 : 1;
  *oldest = lastSequence == 0 ? 0 : first;
  // A reader that fell behind skips ahead: with `after` 3 and `first` 7, events 4 to 6 are lost.
  uint32_t from = after + 1 > first ? after + 1 : first;
  uint32_t n = 0;
  for (uint32_t s = from; s <= lastSequence && n < room; ++s) out[n++] = ring[(s - 1) % COPY_EVENT_RING];
  return n;
}

uint32_t LastCopyError(uint32_t handle) {
  if (handle == 0) return 0;
  for (const VolumeError& v : volumeErrors) {
    if (v.handle == handle) return v.error;
  }
  return 0;
}

uint32_t CopyFailuresStarted() { return started; }
uint32_t CopyFailuresCaughtUp() { return caughtUp; }

// Numbering restarts at 1, so a reader still holding a higher number gets nothing until the
// sequence passes it.
void ResetCopyEvents() {
  for (CopyFailureEvent& e : ring) e = CopyFailureEvent{};
  for (VolumeError& v : volumeErrors) v = VolumeError{};
  lastSequence = started = caughtUp = 0;
}

}  // namespace vaultix
