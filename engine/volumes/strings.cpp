#include "engine/volumes/strings.h"

namespace vaultix {

namespace {

// Characters of `text` before its 0, counting no further than `limit` (so a
// text longer than the limit is read only up to it).
uint32_t BoundedLength(const char* text, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

}  // namespace

uint32_t StringLength(const char* text) {
  const char* end = text;
  while (*end != 0) ++end;
  return static_cast<uint32_t>(end - text);
}

char* StringCopy(char* destination, const char* source) {
  while ((*destination = *source) != 0) {
    ++destination;
    ++source;
  }
  return destination;
}

char* StringAppend(char* destination, const char* source) {
  return StringCopy(destination + StringLength(destination), source);
}

char* StringCopyBounded(char* destination, const char* source, uint32_t n) {
  for (uint32_t copied = 0; copied < n && *source != 0; ++copied) *destination++ = *source++;
  *destination = 0;
  return destination;
}

uint8_t UpperChar(uint8_t byte) { return (byte >= 'a' && byte <= 'z') ? static_cast<uint8_t>(byte - 0x20) : byte; }

char* UpperString(char* text) {
  for (;;) {
    uint8_t byte = static_cast<uint8_t>(*text);
    *text++ = static_cast<char>(UpperChar(byte));
    if (byte == 0) return text;
  }
}

int32_t CompareNoCaseBounded(const char* a, const char* b, uint32_t n) {
  uint8_t fromA;
  uint8_t fromB;
  for (;;) {
    fromA = UpperChar(static_cast<uint8_t>(*a++));
    fromB = UpperChar(static_cast<uint8_t>(*b++));
    // Testing only a for 0 is enough: if b ends first the bytes differ, so neither text is read
    // past its end.
    if (fromA != fromB || fromA == 0) break;
    if (--n == 0) break;  // n = 0 wraps here: no practical bound
  }
  return static_cast<int32_t>(fromA) - static_cast<int32_t>(fromB);
}

int32_t CompareNoCase(const char* a, const char* b) { return CompareNoCaseBounded(a, b, 0xFFFFFFFF); }

void MakeStoreName(const char* path, char* destination) {
  StringCopyBounded(destination, path, PATH_BUFFER_SIZE - 1);
  // An empty path leaves destination[1] unwritten, so the first test must precede the second.
  if (destination[0] == 0 || destination[1] != ':') return;
  destination[1] = '\\';
  if (destination[2] == '\\') StringCopy(destination + 2, destination + 3);  // left to right: overlap is harmless
}

char* StoreNameToPath(const char* name, char* destination) {
  bool driveForm = name[0] != 0 && name[1] == '\\';
  uint32_t length = BoundedLength(name, PATH_BUFFER_SIZE);
  // A drive-form name grows by one character: 258 become 259 and fit, 259 are refused.
  if (length + (driveForm ? 1 : 0) > PATH_BUFFER_SIZE - 1) {
    destination[0] = 0;
    return destination;
  }
  if (driveForm) {
    *destination++ = name[0];
    *destination++ = ':';
    // Skips only the letter; the backslash stays and follows the colon, so C\F becomes C:\F.
    ++name;
  }
  return StringCopy(destination, name);
}

}  // namespace vaultix
