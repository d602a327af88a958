// Protection rules and exclusions: whether a volume's rule files protect a
// path, and the global list of path exclusions that ring 3 registers.
//
// A volume protects a path when the path's extension is listed in its
// "$TYPES" image and the deepest directory of the path that its "$BACKUP"
// image names is not marked excluded. The rule images are the files'
// bytes, searched in place as ordered trees (entry layout below). They come
// from the store, so they are treated as untrusted: no step of a search
// reads outside the image, and a malformed entry ends the search as a miss.
//
// Everything here runs on the threads that enter the file system hook:
// nothing takes a lock, nothing waits, and nothing allocates except
// AddExclusion. Paths are NUL-terminated OEM texts compared without regard
// to case for a to z only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/lists.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// A rule image entry, little-endian, at any byte offset of the image:
//   +0 i32 before: offset of the subtree whose names sort before this one
//   +4 i32 after:  offset of the subtree whose names sort after this one
//   +8 u8  flags:  "$BACKUP": RULE_EXCLUDED; "$TYPES": unused
//   +9 the NUL-terminated name
// Offsets count bytes from the start of the image; RULE_NO_ENTRY = none.
// The entry at offset 0 is the root. Names sort by CompareNoCase.
constexpr uint32_t RULE_ENTRY_BEFORE = 0;
constexpr uint32_t RULE_ENTRY_AFTER = 4;
constexpr uint32_t RULE_ENTRY_FLAGS = 8;
constexpr uint32_t RULE_ENTRY_NAME = 9;
constexpr int32_t RULE_NO_ENTRY = -1;
constexpr uint8_t RULE_EXCLUDED = 0x04;  // "$BACKUP": the directory is excluded

// The name and flags of an entry that SearchRuleTree handed to a
// comparison (it lies wholly inside its image, name terminator included).
inline const char* RuleEntryName(const uint8_t* entry) {
  return reinterpret_cast<const char*>(entry + RULE_ENTRY_NAME);
}
inline uint8_t RuleEntryFlags(const uint8_t* entry) { return entry[RULE_ENTRY_FLAGS]; }

// Compares an entry with the caller's key: 0 = match, positive = the
// entry's name sorts after the key (the search goes before), negative = it
// sorts before (the search goes after). `context` is the caller's; a
// comparison may record the entry there when it matches.
using RuleComparison = int32_t (*)(const uint8_t* entry, void* context);

// Searches the tree image of `size` bytes from its root: answers 0 when the
// comparison matched an entry, otherwise the non-zero result of the last
// comparison, or 1 when the root could not be compared. A step to an
// offset that is negative (other than RULE_NO_ENTRY) or whose header and
// NUL-terminated name do not lie wholly inside the image, and a walk of
// more than size / 10 + 1 steps (more than any tree of this size can have,
// so the offsets loop), end the search as a miss. A null image or a size
// of 0 is a miss. Reads only inside [image, image + size). Does not wait.
int32_t SearchRuleTree(const uint8_t* image, uint32_t size, RuleComparison compare, void* context);

// Splits `path` into its directory and its extension, each written into a
// PATH_BUFFER_SIZE buffer (at most 259 characters and the 0). The
// directory is the path up to the backslash before its last component,
// keeping that backslash after a drive colon (C:\F.TXT gives C:\), empty
// without any backslash; the extension is the text after the dot that ends
// the last component's name, empty without one. Only the first 259
// characters of `path` are considered. Does not wait.
void SplitPath(const char* path, char* directory, char* extension);

// Answers 1 when `directory` falls under an included directory of the
// "$BACKUP" image `tree` of `size` bytes, else 0: the prefixes of the
// directory, each followed by one backslash (C:\, C:\DIR\, C:\DIR\SUB\ for
// C:\DIR\SUB; C:\ then C:\ with a second backslash for the root C:\; a
// single backslash for the empty directory), are looked up in turn and the
// deepest one found decides (RULE_EXCLUDED = excluded). Prefixes longer
// than 258 characters are not looked up: no rule name can hold them. Does
// not wait.
uint32_t MatchDirectoryRules(const uint8_t* tree, uint32_t size, const char* directory);

// The first "*" or "?" of `path`, or 0 when there is none. Does not wait.
char HasWildcard(const char* path);

// Answers 1 when the volume's rules protect `path`, else 0: 0 without
// either rule image, 0 when the path's extension is not in "$TYPES" (a path
// without an extension needs an entry with an empty name), otherwise
// MatchDirectoryRules of its directory. Allocates nothing. Does not wait.
uint32_t IsProtectedBy(const Volume* volume, const char* path);

// An entry of the exclusion list: its link, then the text as ring 3 gave
// it, NUL-terminated (allocated to fit). Carries no type tag.
struct ExclusionEntry {
  ListLink links;
  char text[1];
};
static_assert(offsetof(ExclusionEntry, links) == 0);

// Appends a zero-filled entry holding a copy of `text` at the tail of the
// exclusion list; the same text may be added more than once. Answers 0, or
// 8 with the list unchanged when the heap is exhausted. Can wait (in the
// heap only, before the list is touched).
uint32_t AddExclusion(const char* text);

// Unlinks and frees the first entry, in list order, whose whole text equals
// `text` without regard to case; one call removes one entry. Answers 0, or
// 3 with the list unchanged when no entry matches. Can wait (in the heap
// only, after the entry is unlinked).
uint32_t RemoveExclusion(const char* text);

// The first entry, in list order, whose text equals the start of `path`
// without regard to case (C:\TEMP excludes C:\TEMPLATES\A.DOC), or nullptr.
// An entry with an empty text excludes no non-empty path. Does not wait.
const ExclusionEntry* IsExcluded(const char* path);

}  // namespace vaultix
