// Drive names: the one UTF-16 name under which the drive shows each host
// entry, and back. Pure functions, thread-safe, no host I/O.
//
// D0(host name) is the host name as UTF-16 with the characters a drive
// name cannot hold moved into the private-use range U+F000..U+F8FF:
//   U+0001..U+001F            -> U+F001..U+F01F
//   "  *  :  <  >  ?  \  |    -> U+F020..U+F027 (in that order)
//   a trailing run of spaces and dots: each space -> U+F028, dot -> U+F029
//   a byte that is not part of valid UTF-8 (0x80..0xFF) -> U+F780 + (b - 0x80)
//   a literal host character in U+F000..U+F8FF -> U+F8FF, that character
// Every host name has exactly one D0, and D0 decodes back to it.
//
// The case-distinct form of a D0 replaces every cased character c below
// U+0600 (one with another case under FoldChar) by U+F100 + c and, when the
// extension (after the last dot, the name not starting there) holds a cased
// character, gives ".", that extension as it stands again at the end
// ("A.TXT" -> U+F141 "." U+F154 U+F158 U+F154 ".TXT"), so that rules that
// choose files by extension see the twin's own. It is the drive name of an
// entry whose D0 another member of its directory holds under Fold(), or of
// one created under it. Distinct forms differ from every D0 and from each
// other, also under Fold().
#pragma once

#include <string>

namespace vaultix::fsd {

// The D0 drive name of a host name (any bytes but '/' and NUL).
std::u16string DriveNameOf(const std::string& host);

// The case-distinct form of a D0.
std::u16string DistinctFormOf(const std::u16string& d0);

enum class DriveNameKind { kD0, kDistinct };

// The host name that a drive name stands for. Answers false (outputs
// untouched) unless `name` is exactly the D0 or the distinct form of the
// host name it decodes to: a malformed escape, a lone surrogate, NUL, a
// '/', a trailing space or dot that is not escaped, or a decoded "." or
// ".." all fail. *kind (may be nullptr) says which of the two it is.
bool DecodeDriveName(const std::u16string& name, std::string* host, DriveNameKind* kind = nullptr);

// True when the name holds no character of U+F000..U+F8FF: it may be
// matched without regard to case and takes Win32's trailing-dot rule.
bool IsPlainDriveName(const std::u16string& name);

// True for a character that has another case under FoldChar (either way).
bool IsCasedChar(char16_t c);

}  // namespace vaultix::fsd
