// Names inside the store: the confinement of every name to the store
// folder, the deleted area's names and the find patterns.
#include <cstring>

#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

bool IsDotsAndSpaces(const char* component, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (component[i] != '.' && component[i] != ' ') return false;
  }
  return true;
}

// '/' included: names are spelt with backslashes only.
bool IsForbiddenInName(unsigned char c) {
  return c < 0x20 || c == '*' || c == '?' || c == '<' || c == '>' || c == '"' || c == '|' || c == '/';
}

// Escapes first: a name that tries to leave the store answers 3 whatever
// else is wrong with it.
uint32_t CheckEscape(const char* name, uint32_t length) {
  if (name[0] == '\\') return ERROR_PATH_NOT_FOUND;
  uint32_t start = 0;
  for (uint32_t i = 0; i <= length; ++i) {
    const char c = i < length ? name[i] : '\\';
    if (c == ':') return ERROR_PATH_NOT_FOUND;
    if (c != '\\') continue;
    if (i > start && IsDotsAndSpaces(name + start, i - start)) return ERROR_PATH_NOT_FOUND;
    start = i + 1;
  }
  return ERROR_SUCCESS;
}

uint32_t CheckForm(const char* name, uint32_t length) {
  uint32_t start = 0;
  for (uint32_t i = 0; i <= length; ++i) {
    const char c = i < length ? name[i] : '\\';
    if (c == '\\') {
      if (i == start) return ERROR_INVALID_PARAMETER;  // doubled or trailing backslash
      // The file system drops a component's trailing dots and spaces, so
      // "T." would be the entry "T" under another name.
      if (name[i - 1] == '.' || name[i - 1] == ' ') return ERROR_INVALID_PARAMETER;
      start = i + 1;
    } else if (IsForbiddenInName(static_cast<unsigned char>(c))) {
      return ERROR_INVALID_PARAMETER;
    }
  }
  return ERROR_SUCCESS;
}

// True when the pattern from `p` on can match the empty rest of a name:
// any number of '*', and at most one '.' among them.
bool MatchesEmptyRest(const char* p) {
  bool dot = false;
  for (; *p != 0; ++p) {
    if (*p == '*') continue;
    if (*p == '.' && !dot) {
      dot = true;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

uint32_t TextLength(const char* text, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

char FoldChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameTextNoCase(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

uint32_t CheckEntryName(const char* name, uint32_t* length) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  *length = TextLength(name, kPathBuffer);
  if (*length == 0) return ERROR_INVALID_PARAMETER;
  if (uint32_t e = CheckEscape(name, *length)) return e;
  if (uint32_t e = CheckForm(name, *length)) return e;
  if (*length > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

uint32_t EntryPath(const char* root, uint32_t rootLength, const char* name, char* out) {
  uint32_t length = 0;
  if (uint32_t e = CheckEntryName(name, &length)) return e;
  if (rootLength + 1 + length > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(out, root, rootLength);
  out[rootLength] = '\\';
  std::memcpy(out + rootLength + 1, name, length);
  out[rootLength + 1 + length] = 0;
  return ERROR_SUCCESS;
}

bool IsDeletedName(const char* name) {
  return TextLength(name, kDeletedPrefixLength) == kDeletedPrefixLength &&
         SameTextNoCase(name, kDeletedPrefix, kDeletedPrefixLength);
}

bool MatchesPattern(const char* pattern, const char* name) {
  // Greedy matching with a return to the last '*': that star takes one
  // more character and matching resumes after it. A later star makes the
  // earlier ones' choices irrelevant, so remembering one is enough.
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;      // the pattern just after the last '*'
  const char* starName = nullptr;  // where that star's characters end now
  for (;;) {
    if (*n == 0) {
      if (MatchesEmptyRest(p)) return true;
    } else if (*p == '*') {
      star = ++p;
      starName = n;
      continue;
    } else if (*p != 0 && ((*p == '?' && *n != '\\') || FoldChar(*p) == FoldChar(*n))) {
      ++p;
      ++n;
      continue;
    }
    if (star == nullptr || *starName == 0) return false;
    p = star;
    n = ++starName;
  }
}

bool SubtreeCanMatch(const char* pattern, const char* directory, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    // A pattern that ends inside the directory's name cannot match the
    // longer names below it.
    if (pattern[i] == 0) return false;
    if (pattern[i] == '*') return true;
    if (pattern[i] == '?') {
      if (directory[i] == '\\') return false;
      continue;
    }
    if (FoldChar(pattern[i]) != FoldChar(directory[i])) return false;
  }
  return true;
}

}  // namespace vaultix::dirstore
