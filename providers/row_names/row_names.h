// Entry names and find patterns shared by the stores that keep entries as
// rows (VXVol95.VXD and VXPg95.VXD), so that both answer alike: names are
// relative to the store root, compared without regard to the case of a to
// z, and matched against DOS wildcards as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vaultix::rownames {

constexpr size_t kMaxNameChars = 259;  // a 260-byte name buffer with its zero
constexpr char kDeletedPrefix[] = "DELETED\\";

// Checks a relative entry name: 0, 3 (it would leave the store), 87
// (malformed) or 206 (too long).
uint32_t CheckName(const char* name);
// Checks a find pattern: 0 or 87.
uint32_t CheckPattern(const char* pattern);

char FoldCase(char c);  // a to z in upper case, every other byte as it is
bool EqualNoCase(const char* a, const char* b);
bool StartsWithNoCase(const char* text, const char* prefix);
bool IsDeletedName(const char* name);  // under "DELETED\"

// Whether the whole of `name` matches `pattern`: '*' any run, '?' one
// character other than a backslash, and a trailing ".*" also matches a name
// without a dot there ("*.*" matches everything).
bool MatchPattern(const char* pattern, const char* name);

// The characters of `pattern` before its first wildcard.
std::string LiteralPrefix(const char* pattern);

}  // namespace vaultix::rownames
