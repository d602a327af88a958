// Fuzzes the protection rules with untrusted rule images and paths.
//
// Input layout (little-endian):
//   u16 path length, then that many path bytes (cut at the input's end);
//   u16 "$TYPES" length, then that many image bytes (cut likewise);
//   the rest is the "$BACKUP" image.
// Each piece is copied into a heap block of exactly its size (the path with
// a terminating 0 added), so AddressSanitizer reports any read outside.
// Seeds in fuzz/seeds/rules/ follow this layout, with images built by the
// store configuration writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/volumes/rules.h"
#include "engine/volumes/strings.h"

namespace {

using namespace vaultix;

struct Piece {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
};

// Takes a u16 length and up to that many bytes from the front of the input.
Piece TakePiece(const uint8_t*& data, size_t& left, bool terminate) {
  size_t length = 0;
  if (left >= 2) {
    length = data[0] | (size_t{data[1]} << 8);
    data += 2;
    left -= 2;
  } else {
    data += left;
    left = 0;
  }
  if (length > left) length = left;
  Piece piece;
  piece.size = static_cast<uint32_t>(length);
  piece.bytes.reset(new uint8_t[length + (terminate ? 1 : 0)]);
  if (length != 0) std::memcpy(piece.bytes.get(), data, length);
  if (terminate) piece.bytes[length] = 0;
  data += length;
  left -= length;
  return piece;
}

// A comparison that checks what the search promises: every entry handed
// over lies wholly inside the image, and the walk stays within its bound.
struct Checked {
  const uint8_t* image;
  uint32_t size;
  const char* key;
  uint32_t calls;
};

int32_t CheckedCompare(const uint8_t* entry, void* context) {
  auto* c = static_cast<Checked*>(context);
  if (entry < c->image || entry + RULE_ENTRY_NAME >= c->image + c->size) std::abort();
  const void* nul =
      std::memchr(entry + RULE_ENTRY_NAME, 0, static_cast<size_t>(c->image + c->size - entry) - RULE_ENTRY_NAME);
  if (nul == nullptr) std::abort();
  if (++c->calls > c->size / 10 + 1) std::abort();
  return CompareNoCase(RuleEntryName(entry), c->key);
}

void Search(const Piece& image, const char* key) {
  Checked checked{image.bytes.get(), image.size, key, 0};
  SearchRuleTree(image.bytes.get(), image.size, CheckedCompare, &checked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t left = size;
  Piece path = TakePiece(p, left, true);
  Piece types = TakePiece(p, left, false);
  Piece backup;
  backup.size = static_cast<uint32_t>(left);
  backup.bytes.reset(new uint8_t[left]);
  if (left != 0) std::memcpy(backup.bytes.get(), p, left);

  const char* text = reinterpret_cast<const char*>(path.bytes.get());
  Volume volume{};
  volume.typesTree = types.bytes.get();
  volume.typesTreeSize = types.size;
  volume.backupTree = backup.bytes.get();
  volume.backupTreeSize = backup.size;
  uint32_t protectedBy = IsProtectedBy(&volume, text);
  if (protectedBy > 1) std::abort();

  char directory[PATH_BUFFER_SIZE];
  char extension[PATH_BUFFER_SIZE];
  SplitPath(text, directory, extension);
  if (MatchDirectoryRules(backup.bytes.get(), backup.size, text) > 1) std::abort();
  uint32_t directoryRules = MatchDirectoryRules(backup.bytes.get(), backup.size, directory);

  // The whole decision is the extension search followed by the directory
  // rules; the pieces must agree with it.
  Checked ext{types.bytes.get(), types.size, extension, 0};
  bool typeListed = SearchRuleTree(types.bytes.get(), types.size, CheckedCompare, &ext) == 0;
  if (protectedBy != (typeListed ? directoryRules : 0)) std::abort();

  Search(types, text);
  Search(backup, directory);
  return 0;
}
