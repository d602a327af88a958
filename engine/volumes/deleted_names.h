// The names of the deleted area that both store providers give their
// deleted copies. A deleted copy is filed as "DELETED\" + its name, and an
// older copy moved aside as that name + ";N". When such a name would not
// fit the room a store has for names, it is shortened instead of refused:
// its text is cut and ends in "~" and eight hex digits of a hash of the
// whole name it stands for (case folded, as names compare), so it stays in
// the deleted area, still matches "DELETED*.*", is distinct from the
// deleted copies of other names, and shows where it came from. The cut
// never falls inside a UTF-8 sequence (a byte 0x80-0xBF is not the first
// one dropped; at most three are given up for that, in any code page, so
// every component names the same thing everywhere).
#pragma once

#include <cstdint>
#include <cstring>

namespace vaultix {

constexpr char kDeletedArea[] = "DELETED\\";
constexpr uint32_t kDeletedAreaLength = sizeof kDeletedArea - 1;
// "~" and eight hex digits.
constexpr uint32_t kHashMarkLength = 9;
// Room kept for ";" and any 32-bit copy number.
constexpr uint32_t kCopyNumberRoom = 11;

// FNV-1a over the name folded to upper case (a to z only).
inline uint32_t DeletedNameHash(const char* text, uint32_t length) {
  uint32_t h = 0x811C9DC5u;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    h = (h ^ c) * 0x01000193u;
  }
  return h;
}

// Writes `text` (of `length` bytes, starting with "DELETED\") to `out`
// when it has at most `limit` characters, else its first characters and
// the hash mark so that the result has `limit` characters, up to three
// fewer where the cut would split a UTF-8 sequence. `out` needs limit + 1
// bytes. Answers the length written, or 0 when `limit` leaves
// no room for a shortened name inside the deleted area (nothing written).
inline uint32_t FitDeletedName(const char* text, uint32_t length, uint32_t limit, char* out) {
  if (length <= limit) {
    std::memcpy(out, text, length);
    out[length] = 0;
    return length;
  }
  // At least one character of the name after "DELETED\", so that the
  // shortened name is an entry of the area and not the area itself.
  if (limit < kDeletedAreaLength + 1 + kHashMarkLength) return 0;
  uint32_t keep = limit - kHashMarkLength;
  // Back to the start of a UTF-8 sequence (continuation bytes are
  // 10xxxxxx), never into "DELETED\" and its first character.
  for (uint32_t i = 0;
       i < 3 && keep > kDeletedAreaLength + 1 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++i) {
    --keep;
  }
  // A cut right after a separator gives the component "~XXXXXXXX", a name all the same.
  std::memcpy(out, text, keep);
  static const char kHex[] = "0123456789ABCDEF";
  const uint32_t hash = DeletedNameHash(text, length);
  out[keep] = '~';
  for (uint32_t i = 0; i < 8; ++i) out[keep + 1 + i] = kHex[(hash >> (28 - 4 * i)) & 0xF];
  out[keep + kHashMarkLength] = 0;
  return keep + kHashMarkLength;
}

// The deleted name of the live entry `name` within `limit` characters
// (see FitDeletedName): 0 when it cannot be made.
inline uint32_t MakeDeletedEntryName(const char* name, uint32_t nameLength, uint32_t limit, char* out) {
  char full[kDeletedAreaLength + 300];
  if (nameLength > sizeof full - kDeletedAreaLength - 1) return 0;
  std::memcpy(full, kDeletedArea, kDeletedAreaLength);
  std::memcpy(full + kDeletedAreaLength, name, nameLength);
  return FitDeletedName(full, kDeletedAreaLength + nameLength, limit, out);
}

// The base that older copies of the deleted name `deleted` are numbered
// on ("base;N"): the name itself while any copy number fits behind it,
// else its shortened form with that room left. 0 when it cannot be made.
inline uint32_t MakeCopyNumberBase(const char* deleted, uint32_t length, uint32_t limit, char* out) {
  if (limit < kCopyNumberRoom) return 0;
  return FitDeletedName(deleted, length, limit - kCopyNumberRoom, out);
}

}  // namespace vaultix
