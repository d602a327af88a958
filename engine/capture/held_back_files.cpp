#include "engine/capture/held_back_files.h"

#include "engine/core/kernel_services.h"

namespace vaultix {
namespace {

HeldBackFile ring[HELD_BACK_RING];
uint32_t lastSequence = 0;
uint32_t recorded = 0;

// The engine's paths compare without regard to ASCII case, as its names do.
bool SamePath(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

HeldBackFile* FindHeld(const char* path) {
  for (HeldBackFile& kept : ring) {
    if (kept.sequence != 0 && kept.released == 0 && SamePath(kept.path, path)) return &kept;
  }
  return nullptr;
}

}  // namespace

void RecordHeldBack(const char* path) {
  if (FindHeld(path) != nullptr) return;
  uint32_t sequence = ++lastSequence;
  HeldBackFile& slot = ring[(sequence - 1) % HELD_BACK_RING];
  slot.sequence = sequence;
  slot.released = 0;
  const FileTime now = FileTimeNow();
  slot.flagged[0] = now.low;
  slot.flagged[1] = now.high;
  uint32_t n = 0;
  for (; n < HELD_BACK_PATH_BYTES - 1 && path[n] != 0; ++n) slot.path[n] = path[n];
  slot.path[n] = 0;
  ++recorded;
}

void ReleaseHeldBack(const char* path) {
  if (HeldBackFile* held = FindHeld(path)) held->released = 1;
}

uint32_t HeldBackCount() { return recorded; }

uint32_t HeldBackNow() {
  uint32_t n = 0;
  for (const HeldBackFile& kept : ring) n += kept.sequence != 0 && kept.released == 0 ? 1 : 0;
  return n;
}

uint32_t LastHeldBackSequence() { return lastSequence; }

uint32_t ReadHeldBack(uint32_t after, HeldBackFile* out, uint32_t room, uint32_t* oldest) {
  uint32_t first = lastSequence > HELD_BACK_RING ? lastSequence - HELD_BACK_RING + 1 : 1;
  *oldest = lastSequence == 0 ? 0 : first;
  uint32_t from = after + 1 > first ? after + 1 : first;
  uint32_t n = 0;
  for (uint32_t s = from; s <= lastSequence && n < room; ++s) {
    const HeldBackFile& kept = ring[(s - 1) % HELD_BACK_RING];
    if (kept.released == 0) out[n++] = kept;
  }
  return n;
}

void ResetHeldBack() {
  for (HeldBackFile& slot : ring) slot.sequence = 0;
  lastSequence = 0;
  recorded = 0;
}

}  // namespace vaultix
