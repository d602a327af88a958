#include "engine/volumes/rules.h"

#include <cstring>

#include "engine/core/kernel_services.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The smallest entry: the 9-byte header and a name of only its terminator.
constexpr uint32_t MIN_ENTRY_SIZE = RULE_ENTRY_NAME + 1;

int32_t ReadOffset(const uint8_t* entry, uint32_t field) {
  // Entries sit at any byte offset, so the field is read byte by byte.
  uint32_t v = uint32_t{entry[field]} | (uint32_t{entry[field + 1]} << 8) | (uint32_t{entry[field + 2]} << 16) |
               (uint32_t{entry[field + 3]} << 24);
  return static_cast<int32_t>(v);
}

// The entry at `offset`, or nullptr when its header or its NUL-terminated
// name would reach outside the image.
const uint8_t* EntryAt(const uint8_t* image, uint32_t size, int32_t offset) {
  if (offset < 0) return nullptr;
  uint32_t at = static_cast<uint32_t>(offset);
  // The comparison with size comes first because size - at is unsigned and would wrap for an
  // offset past the end. A 25-byte image accepts offsets up to 15.
  if (at >= size || size - at < MIN_ENTRY_SIZE) return nullptr;
  const uint8_t* name = image + at + RULE_ENTRY_NAME;
  // Finding the 0 here is what lets CompareEntryName run over the name without a length.
  if (std::memchr(name, 0, size - at - RULE_ENTRY_NAME) == nullptr) return nullptr;
  return image + at;
}

// The key of a rule search and, after a match, the entry found.
struct NameKey {
  const char* name;
  const uint8_t* found;
};

int32_t CompareEntryName(const uint8_t* entry, void* context) {
  auto* key = static_cast<NameKey*>(context);
  // The entry's name stays the first operand: SearchRuleTree takes a positive result as a step to
  // the before subtree, so swapped operands would send it the wrong way.
  int32_t r = CompareNoCase(RuleEntryName(entry), key->name);
  if (r == 0) key->found = entry;
  return r;
}

// The room for a directory prefix: the prefix, its backslash and the 0.
constexpr uint32_t MAX_PREFIX_LENGTH = PATH_BUFFER_SIZE - 2;

uintptr_t MatchWholeText(ExclusionEntry* entry, uintptr_t data) {
  return CompareNoCase(entry->text, reinterpret_cast<const char*>(data)) == 0 ? reinterpret_cast<uintptr_t>(entry) : 0;
}

uintptr_t MatchPathStart(ExclusionEntry* entry, uintptr_t data) {
  const char* path = reinterpret_cast<const char*>(data);
  return CompareNoCaseBounded(entry->text, path, StringLength(entry->text)) == 0 ? reinterpret_cast<uintptr_t>(entry)
                                                                                 : 0;
}

}  // namespace

int32_t SearchRuleTree(const uint8_t* image, uint32_t size, RuleComparison compare, void* context) {
  if (image == nullptr) return 1;
  // Every entry of a tree takes at least MIN_ENTRY_SIZE bytes and a search
  // visits each entry at most once, so a longer walk can only be a loop.
  uint32_t stepsLeft = size / MIN_ENTRY_SIZE + 1;
  int32_t result = 1;
  int32_t offset = 0;
  while (stepsLeft-- != 0) {
    const uint8_t* entry = EntryAt(image, size, offset);
    if (entry == nullptr) return result;
    result = compare(entry, context);
    if (result == 0) return 0;
    offset = ReadOffset(entry, result > 0 ? RULE_ENTRY_BEFORE : RULE_ENTRY_AFTER);
    if (offset == RULE_NO_ENTRY) return result;
  }
  // Reached only when the steps are used up; result is non-zero, as a match returns at once.
  return result;
}

void SplitPath(const char* path, char* directory, char* extension) {
  char* end = StringCopyBounded(directory, path, PATH_BUFFER_SIZE - 1);
  uint32_t length = static_cast<uint32_t>(end - directory);

  uint32_t i = 0;
  char stop = directory[0];
  // Leaves i just behind the last dot or backslash, so a dot in a directory name starts no
  // extension. C:\DIR\F.TXT gives i = 9 and TXT; C:\A.B\F stops at its last backslash and has
  // none.
  for (uint32_t j = length; j > 0; --j) {
    char c = directory[j - 1];
    if (c == '.' || c == '\\') {
      i = j;
      stop = c;
      break;
    }
  }

  extension[0] = 0;
  if (stop == '.') StringCopyBounded(extension, directory + i, PATH_BUFFER_SIZE - 1);

  // Moves i back to the backslash before the last component, from 9 to 6 in C:\DIR\F.TXT, which
  // leaves C:\DIR. The extension is located through i, so it is copied before this.
  while (i > 0) {
    --i;
    if (directory[i] == '\\') break;
  }
  if (i != 0 && directory[i - 1] == ':') ++i;
  directory[i] = 0;
}

uint32_t MatchDirectoryRules(const uint8_t* tree, uint32_t size, const char* directory) {
  char work[PATH_BUFFER_SIZE];
  uint32_t result = 0;
  uint32_t w = 0;
  const char* p = directory;
  for (;;) {
    char c;
    while ((c = *p) != 0 && c != '\\') {
      if (w >= MAX_PREFIX_LENGTH) return result;
      work[w++] = c;
      ++p;
    }
    // Catches an empty component, which the inner loop's test never sees. At w = 258 the backslash
    // and the 0 fill the last two bytes of work.
    if (w > MAX_PREFIX_LENGTH) return result;
    work[w++] = '\\';
    work[w] = 0;

    NameKey key{work, nullptr};
    if (SearchRuleTree(tree, size, CompareEntryName, &key) == 0) {
      result = (RuleEntryFlags(key.found) & RULE_EXCLUDED) ? 0 : 1;
    }
    if (c == 0) return result;
    ++p;
  }
}

char HasWildcard(const char* path) {
  for (; *path != 0; ++path) {
    if (*path == '*' || *path == '?') return *path;
  }
  return 0;
}

uint32_t IsProtectedBy(const Volume* volume, const char* path) {
  if (volume->typesTree == nullptr || volume->backupTree == nullptr) return 0;
  char directory[PATH_BUFFER_SIZE];
  char extension[PATH_BUFFER_SIZE];
  SplitPath(path, directory, extension);
  NameKey key{extension, nullptr};
  if (SearchRuleTree(volume->typesTree, volume->typesTreeSize, CompareEntryName, &key) != 0) return 0;
  return MatchDirectoryRules(volume->backupTree, volume->backupTreeSize, directory);
}

uint32_t AddExclusion(const char* text) {
  // Summed in 64 bits so that the size cannot wrap to a small block which the copy would overrun.
  uint64_t bytes = uint64_t{offsetof(ExclusionEntry, text)} + StringLength(text) + 1;
  if (bytes > UINT32_MAX) return ERROR_NOT_ENOUGH_MEMORY;
  auto* entry = static_cast<ExclusionEntry*>(MemAllocZero(static_cast<uint32_t>(bytes)));
  if (entry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  ListInit(&entry->links);
  StringCopy(entry->text, text);
  ListAppend(&exclusionList, &entry->links);
  return 0;
}

uint32_t RemoveExclusion(const char* text) {
  auto* entry = reinterpret_cast<ExclusionEntry*>(
      ForEachListed(&exclusionList, AsListCallback<ExclusionEntry, MatchWholeText>, reinterpret_cast<uintptr_t>(text)));
  if (entry == nullptr) return ERROR_PATH_NOT_FOUND;
  ListRemove(&entry->links);
  MemFree(entry);
  return 0;
}

const ExclusionEntry* IsExcluded(const char* path) {
  return reinterpret_cast<const ExclusionEntry*>(
      ForEachListed(&exclusionList, AsListCallback<ExclusionEntry, MatchPathStart>, reinterpret_cast<uintptr_t>(path)));
}

}  // namespace vaultix
