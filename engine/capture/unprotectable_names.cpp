#include "engine/capture/unprotectable_names.h"

#include "platform/ifs/parsed_path.h"

namespace vaultix {
namespace {

UnprotectableName ring[UNPROTECTABLE_RING];
uint32_t lastSequence = 0;
uint32_t recorded = 0;

// Appends the UTF-8 bytes of `c` when they fit before `limit`; answers
// false, writing nothing, when they do not.
bool PutCodePoint(char* out, uint32_t* n, uint32_t limit, uint32_t c) {
  uint8_t bytes[4];
  uint32_t count;
  if (c < 0x80) {
    bytes[0] = static_cast<uint8_t>(c);
    count = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    count = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    count = 3;
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
    bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    count = 4;
  }
  if (*n + count > limit) return false;
  for (uint32_t i = 0; i < count; ++i) out[(*n)++] = static_cast<char>(bytes[i]);
  return true;
}

bool SameText(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == 0) return true;
  }
  return false;
}

}  // namespace

uint32_t ParsedPathToUtf8(uint32_t drive, const ifs::ParsedPath* parsed, char* out, uint32_t room) {
  const uint32_t limit = room - 4;  // room for "..." and the zero
  uint32_t n = 0;
  out[n++] = static_cast<char>('A' + drive - 1);
  out[n++] = ':';
  bool cut = false, any = false;
  for (const ifs::PathElement* e = ifs::FirstElement(parsed); !ifs::IsEnd(e) && !cut; e = ifs::NextElement(e)) {
    any = true;
    if (!PutCodePoint(out, &n, limit, '\\')) {
      cut = true;
      break;
    }
    uint32_t count = ifs::ElementChars(e);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t c = e->pe_unichars[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && e->pe_unichars[i + 1] >= 0xDC00 &&
          e->pe_unichars[i + 1] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (e->pe_unichars[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c < 0xE000) {
        c = 0xFFFD;  // a lone surrogate has no UTF-8 form
      }
      if (!PutCodePoint(out, &n, limit, c)) {
        cut = true;
        break;
      }
    }
  }
  if (!any) out[n++] = '\\';
  if (cut) {
    out[n++] = '.';
    out[n++] = '.';
    out[n++] = '.';
  }
  out[n] = 0;
  return n;
}

void RecordUnprotectable(uint32_t drive, const ifs::ParsedPath* parsed, uint32_t reason) {
  char name[UNPROTECTABLE_NAME_BYTES];
  ParsedPathToUtf8(drive, parsed, name, sizeof name);
  for (const UnprotectableName& kept : ring) {
    if (kept.sequence != 0 && SameText(kept.name, name)) return;
  }
  uint32_t sequence = ++lastSequence;
  UnprotectableName& slot = ring[(sequence - 1) % UNPROTECTABLE_RING];
  slot.sequence = sequence;
  slot.reason = reason;
  __builtin_memcpy(slot.name, name, sizeof name);
  ++recorded;
}

uint32_t UnprotectableCount() { return recorded; }

uint32_t LastUnprotectableSequence() { return lastSequence; }

uint32_t ReadUnprotectable(uint32_t after, UnprotectableName* out, uint32_t room, uint32_t* oldest) {
  uint32_t first = lastSequence > UNPROTECTABLE_RING ? lastSequence - UNPROTECTABLE_RING + 1 : 1;
  *oldest = lastSequence == 0 ? 0 : first;
  uint32_t from = after + 1 > first ? after + 1 : first;
  uint32_t n = 0;
  for (uint32_t s = from; s <= lastSequence && n < room; ++s) out[n++] = ring[(s - 1) % UNPROTECTABLE_RING];
  return n;
}

void ResetUnprotectable() {
  for (UnprotectableName& slot : ring) slot.sequence = 0;
  lastSequence = 0;
  recorded = 0;
}

}  // namespace vaultix
