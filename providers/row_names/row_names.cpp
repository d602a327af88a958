// Entry names and find patterns of the stores that keep entries as rows
// (the volume store and the PostgreSQL store): what a name may hold, how
// names compare, and the DOS wildcard match of a pattern against a whole
// relative name.
#include "providers/row_names/row_names.h"

#include <cstring>

#include "platform/win32_errors.h"

namespace vaultix::rownames {
namespace {

bool IsForbidden(unsigned char c) { return c < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' || c == '/'; }

// Whether the component [begin, end) is made of dots and spaces only: the
// file system drops trailing dots and spaces, so " .." is "..".
bool IsDotsOnly(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    if (*p != '.' && *p != ' ') return false;
  }
  return true;
}

// The checks names and patterns share: a relative text that stays in the
// store, component by component. `wildcards` allows * and ?. Escapes are
// answered first whatever else is wrong, then malformed names, then
// length; only the first 260 characters are read.
uint32_t CheckRelative(const char* text, bool wildcards) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t length = strnlen(text, kMaxNameChars + 1);
  if (length == 0) return ERROR_INVALID_PARAMETER;
  const char* end = text + length;
  if (text[0] == '\\' || std::memchr(text, ':', length) != nullptr)
    return ERROR_PATH_NOT_FOUND;  // absolute, or a drive
  uint32_t malformed = ERROR_SUCCESS;
  const char* component = text;
  for (const char* p = text;; ++p) {
    if (p == end || *p == '\\') {
      if (p == component) {
        malformed = ERROR_INVALID_PARAMETER;  // empty component: "A\\B" or a trailing backslash
      } else if (IsDotsOnly(component, p)) {
        return ERROR_PATH_NOT_FOUND;  // "." and ".." would leave the name's place
      } else if (!wildcards && (p[-1] == '.' || p[-1] == ' ')) {
        // Host file systems drop a component's trailing dots and spaces:
        // "T." would be the entry "T" under another name.
        malformed = ERROR_INVALID_PARAMETER;
      }
      if (p == end) break;
      component = p + 1;
      continue;
    }
    auto c = static_cast<unsigned char>(*p);
    if (IsForbidden(c) || (!wildcards && (c == '*' || c == '?'))) malformed = ERROR_INVALID_PARAMETER;
  }
  if (malformed != ERROR_SUCCESS) return malformed;
  return length > kMaxNameChars ? ERROR_FILENAME_EXCED_RANGE : ERROR_SUCCESS;
}

}  // namespace

uint32_t CheckName(const char* name) { return CheckRelative(name, false); }

uint32_t CheckPattern(const char* pattern) {
  return CheckRelative(pattern, true) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (FoldCase(*a) != FoldCase(*b)) return false;
  }
  return *a == *b;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text == 0 || FoldCase(*text) != FoldCase(*prefix)) return false;
  }
  return true;
}

bool IsDeletedName(const char* name) { return StartsWithNoCase(name, kDeletedPrefix); }

namespace {

// Glob match of pattern [p, pEnd) against all of `name`: '*' any run, '?'
// one character other than a backslash. Iterative, backtracking to the last
// star only, so the cost stays bounded by the two lengths' product.
bool Glob(const char* p, const char* pEnd, const char* name) {
  const char* starP = nullptr;
  const char* starName = nullptr;
  while (*name != 0) {
    if (p < pEnd && *p == '*') {
      starP = ++p;
      starName = name;
      continue;
    }
    if (p < pEnd && ((*p == '?' && *name != '\\') || (*p != '?' && FoldCase(*p) == FoldCase(*name)))) {
      ++p;
      ++name;
      continue;
    }
    if (starP == nullptr) return false;
    p = starP;
    name = ++starName;
  }
  while (p < pEnd && *p == '*') ++p;
  return p == pEnd;
}

}  // namespace

bool MatchPattern(const char* pattern, const char* name) {
  const char* end = pattern + std::strlen(pattern);
  if (Glob(pattern, end, name)) return true;
  // DOS: a trailing ".*" also matches a name without that dot ("*.*" matches
  // README, "DELETED*.*" matches DELETED\C\README).
  return end - pattern >= 2 && end[-2] == '.' && end[-1] == '*' && Glob(pattern, end - 2, name);
}

std::string LiteralPrefix(const char* pattern) {
  size_t n = std::strcspn(pattern, "*?");
  // A trailing ".*" may match the end of the name: its dot is not literal.
  size_t length = std::strlen(pattern);
  if (n + 1 == length && n >= 1 && pattern[n - 1] == '.' && pattern[n] == '*') --n;
  return std::string(pattern, n);
}

}  // namespace vaultix::rownames
