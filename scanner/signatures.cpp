/*
 * Turns signature text into a single heap block that can be searched by first byte, and finds the
 * earliest match in a byte window. ParseSignatures runs the same line decoder twice over the text:
 * the first pass validates and counts, the second fills the block that those counts sized. Sorting
 * into 256 buckets lets MatchWindow compare, at each position, only signatures that begin with the
 * byte found there. Each record keeps its file order through the sort, and both the match result
 * and SignatureByOrder rely on it.
 */
#include "scanner/signatures.h"

#include <cstring>

#include "platform/heap.h"
#include "platform/win32_errors.h"

namespace vaultix::scanner {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The argument upper must already be in upper case and end in a zero. Testing for that zero after
// the loop rejects a mere prefix, so "TEX" is not "TEXT".
bool SameWordNoCase(const char* word, uint32_t length, const char* upper) {
  uint32_t i = 0;
  for (; i < length; ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper[i] == 0 || c != upper[i]) return false;
  }
  return upper[i] == 0;
}

// One line of the file, decoded.
struct Entry {
  // Points into the file text and has no terminator, so it is usable only with nameLength and
  // while that text exists.
  const char* name;
  uint32_t nameLength;
  uint8_t pattern[MAX_SIGNATURE_LENGTH];
  uint32_t length;
};

enum class LineKind { Skip, Signature, Bad };

// Decodes the line [line, line + n) (without its LF).
LineKind ParseLine(const char* line, uint32_t n, Entry* entry) {
  if (n > 0 && line[n - 1] == '\r') --n;
  uint32_t i = 0;
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n || line[i] == ';' || line[i] == '#') return LineKind::Skip;

  entry->name = line + i;
  uint32_t start = i;
  while (i < n && !IsBlank(line[i])) ++i;
  entry->nameLength = i - start;
  if (entry->nameLength > MAX_SIGNATURE_NAME) return LineKind::Bad;
  while (i < n && IsBlank(line[i])) ++i;

  const char* keyword = line + i;
  start = i;
  while (i < n && !IsBlank(line[i])) ++i;
  uint32_t keywordLength = i - start;
  entry->length = 0;

  if (SameWordNoCase(keyword, keywordLength, "TEXT")) {
    if (i == n) return LineKind::Bad;
    ++i;  // the one blank that separates the keyword from the literal
    // Everything after the one blank counts, so further blanks, leading or trailing, become
    // pattern bytes.
    uint32_t length = n - i;
    if (length == 0 || length > MAX_SIGNATURE_LENGTH) return LineKind::Bad;
    std::memcpy(entry->pattern, line + i, length);
    entry->length = length;
    return LineKind::Signature;
  }
  if (SameWordNoCase(keyword, keywordLength, "HEX")) {
    for (;;) {
      while (i < n && IsBlank(line[i])) ++i;
      if (i == n) break;
      if (i + 1 >= n) return LineKind::Bad;
      int high = HexValue(line[i]);
      int low = HexValue(line[i + 1]);
      // The two digits of a pair must be adjacent: "5835" gives two bytes, but "5 8" fails because
      // a blank is no digit. The length test precedes the store, so a 257th byte is refused.
      if (high < 0 || low < 0 || entry->length == MAX_SIGNATURE_LENGTH) return LineKind::Bad;
      entry->pattern[entry->length++] = static_cast<uint8_t>(high << 4 | low);
      i += 2;
    }
    return entry->length == 0 ? LineKind::Bad : LineKind::Signature;
  }
  return LineKind::Bad;
}

// Calls `visit(entry)` for every signature line; answers 13 at the first
// bad line.
template <typename Visit>
uint32_t ForEachSignature(const char* text, uint32_t size, Entry* entry, Visit visit) {
  uint32_t begin = 0;
  while (begin < size) {
    uint32_t end = begin;
    while (end < size && text[end] != '\n') ++end;
    switch (ParseLine(text + begin, end - begin, entry)) {
      case LineKind::Bad:
        return ERROR_INVALID_DATA;
      case LineKind::Signature:
        visit(*entry);
        break;
      case LineKind::Skip:
        break;
    }
    // Steps over the LF. A last line without one has still been decoded, with size as its end.
    begin = end + 1;
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t ParseSignatures(const char* text, uint32_t size, Database** database) {
  *database = nullptr;
  // The decoded line lives on the heap rather than the stack: ring-0
  // stacks are small.
  auto* entry = static_cast<Entry*>(vmm::HeapAllocate(sizeof(Entry), 0));
  if (entry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

  // First pass: count, and size the byte area and the buckets.
  uint32_t count = 0;
  uint32_t totalBytes = 0;
  uint32_t longest = 0;
  uint32_t perFirstByte[256] = {};
  uint32_t r = ForEachSignature(text, size, entry, [&](const Entry& e) {
    ++count;
    totalBytes += e.length;
    if (e.length > longest) longest = e.length;
    ++perFirstByte[e.pattern[0]];
  });
  if (r == ERROR_SUCCESS && count == 0) r = ERROR_INVALID_DATA;
  if (r != ERROR_SUCCESS) {
    vmm::HeapFree(entry, 0);
    return r;
  }

  // The sum is taken in 64 bits so that the limit test below sees the true size.
  uint64_t blockSize = sizeof(Database) + uint64_t{count} * sizeof(Signature) + totalBytes;
  // The file is at most MAX_SIGNATURE_FILE_SIZE bytes; a caller that hands
  // more still gets a bounded block or a refusal.
  if (blockSize > 0xFFFFFFFFu) {
    vmm::HeapFree(entry, 0);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* block = static_cast<uint8_t*>(vmm::HeapAllocate(static_cast<uint32_t>(blockSize), vmm::HEAPZEROINIT));
  if (block == nullptr) {
    vmm::HeapFree(entry, 0);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* db = reinterpret_cast<Database*>(block);
  db->count = count;
  db->longest = longest;
  db->signatures = reinterpret_cast<Signature*>(block + sizeof(Database));
  auto* bytes = block + sizeof(Database) + count * sizeof(Signature);
  db->bytes = bytes;
  db->bucketStart[0] = 0;
  // A running sum of the counts: with two signatures starting with 0x41 and one with 0x58, bucket
  // 0x41 holds indexes 0 and 1, and bucket 0x58 starts at 2.
  for (uint32_t b = 0; b < 256; ++b) db->bucketStart[b + 1] = db->bucketStart[b] + perFirstByte[b];

  // Second pass: place each signature in its bucket, in file order.
  uint32_t filled[256] = {};
  uint32_t order = 0;
  uint32_t offset = 0;
  // The result is ignored because the first pass accepted this same text, which must not change
  // between the passes.
  ForEachSignature(text, size, entry, [&](const Entry& e) {
    uint8_t first = e.pattern[0];
    Signature& s = db->signatures[db->bucketStart[first] + filled[first]++];
    s.offset = offset;
    s.length = e.length;
    s.order = order++;
    std::memcpy(s.name, e.name, e.nameLength);
    s.name[e.nameLength] = 0;
    std::memcpy(bytes + offset, e.pattern, e.length);
    offset += e.length;
  });
  vmm::HeapFree(entry, 0);
  *database = db;
  return ERROR_SUCCESS;
}

void FreeDatabase(Database* database) {
  if (database != nullptr) vmm::HeapFree(database, 0);
}

uint32_t MatchWindow(const Database* database, const uint8_t* bytes, uint32_t length) {
  for (uint32_t p = 0; p < length; ++p) {
    uint8_t first = bytes[p];
    uint32_t room = length - p;
    // An empty bucket has equal bounds, so the loop does not run. Within a bucket file order
    // decides: a short signature listed first wins over a longer one.
    for (uint32_t i = database->bucketStart[first]; i < database->bucketStart[first + 1]; ++i) {
      const Signature& s = database->signatures[i];
      // The room test keeps memcmp inside the window; a signature that is too long is passed over,
      // and later ones in the bucket are still tried.
      if (s.length <= room && std::memcmp(database->bytes + s.offset, bytes + p, s.length) == 0) return s.order + 1;
    }
  }
  return 0;
}

const Signature* SignatureByOrder(const Database* database, uint32_t order) {
  // The array is sorted by first byte, so order cannot serve as a subscript and the records are
  // searched one by one.
  for (uint32_t i = 0; i < database->count; ++i) {
    if (database->signatures[i].order == order) return &database->signatures[i];
  }
  return nullptr;
}

}  // namespace vaultix::scanner
