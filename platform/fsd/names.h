// The host FSD's name rules, free of any host I/O: host names (UTF-8) and
// request names (UTF-16), case folding, the checks every path element
// passes, 8.3 names and the generation of aliases for long names, and
// DOS/Win32 wildcard matching. All functions are pure and thread-safe; the
// OEM conversions follow the code page of platform/ifs/parsed_path.h. 8.3
// names hold only characters that it converts without loss to one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vaultix::fsd {

// ---- Host names and UTF-16 ------------------------------------------------

// The valid UTF-8 sequence of a multi-byte character at p[i] (of n bytes):
// its length (2 to 4) with its code point in *cp, or 0 when the bytes there
// are no such sequence (a lone or bad continuation byte, a cut sequence, an
// overlong form, a surrogate, a value beyond U+10FFFF).
size_t Utf8SequenceAt(const unsigned char* p, size_t n, size_t i, uint32_t* cp);

// A host name as UTF-16. Bytes that are not valid UTF-8 become the lone
// surrogates U+DC80..U+DCFF (one per byte), so every host name has exactly
// one UTF-16 form and converts back unchanged.
std::u16string HostNameToUtf16(const std::string& host);

// A request name as a host name: surrogate pairs become 4-byte UTF-8, the
// escape surrogates U+DC80..U+DCFF become their byte. Answers false (host
// untouched) for a NUL character or any other lone surrogate.
bool Utf16ToHostName(const std::u16string& wide, std::string* host);

// ---- Case -----------------------------------------------------------------

// Simple upper-case mapping: ASCII, Latin-1, Latin Extended-A, basic Greek
// and Cyrillic. Names are compared without regard to case by comparing
// their folded forms.
char16_t FoldChar(char16_t c);
std::u16string Fold(const std::u16string& s);

// The folded name in the OEM code page; characters the code page lacks
// become '_' and set *lossy.
std::string UpperOem(const std::u16string& wide, bool* lossy = nullptr);

// ---- Path elements --------------------------------------------------------

enum class ElementUse { kName, kPattern };

// Answers 0 when `element` may name a host entry (kName) or be a search
// pattern (kPattern), otherwise 123 (ERROR_INVALID_NAME): empty, a
// character below 0x20, one of "*/:<>?\| (the wildcards * and ? are
// allowed in patterns). Call after NormaliseName for names, so that "."
// and ".." (empty once normalised) are refused too.
uint32_t CheckElement(const std::u16string& element, ElementUse use);

// Drops trailing dots and spaces, as Win32 does with every plain name
// ("README." names README).
std::u16string NormaliseName(std::u16string name);

bool HasWildcards(const std::u16string& s);

// ---- 8.3 names and aliases ------------------------------------------------

// True when the OEM text `oem` is a valid 8.3 name as it stands: 1 to 8
// name characters, optionally a dot and 1 to 3 more; letters (either
// case), digits, bytes from 0x80 and $%'-_@~`!(){}^#& only.
bool IsShortName(const std::string& oem);

// When the long name is itself a valid 8.3 name (compared without regard
// to case, each character one OEM byte), answers true and its upper-case OEM
// form in *shortForm; otherwise false: the name needs an alias.
bool ShortFormOf(const std::u16string& wide, std::string* shortForm);

// True when `oem` has the form of a generated alias: a valid 8.3 name with
// a '~' in it. Only such names are looked up among the aliases.
bool IsAliasForm(const std::string& oem);

// The basis of a long name's alias (upper case, OEM, spaces and dots
// dropped, characters not allowed in 8.3 names or not one OEM byte
// replaced by '_'; the
// extension from the last dot): at most 8 and 3 characters. A basis name
// with nothing left becomes "_".
struct AliasBasis {
  std::string base;
  std::string ext;
};
AliasBasis MakeAliasBasis(const std::u16string& wide);

// "first characters of the basis" + "~n" + "." + extension, cut so that the
// name part stays within 8 characters (LONGFI~1.TXT, LONGF~10.TXT).
std::string AliasWithTail(const AliasBasis& basis, uint32_t n);

// The alias that does not depend on the directory's other names, used
// where an alias cannot be stored: the first two characters of the basis,
// four hex digits of a hash of the folded long name, "~n" and the
// extension (LO5A3C~1.TXT).
std::string HashedAlias(const AliasBasis& basis, const std::u16string& wide, uint32_t n);

// ---- Wildcards ------------------------------------------------------------

// Win32 wildcard matching without regard to case. '*' matches any run of
// characters; '?' matches one character, or nothing at the end of the name
// or before a dot; a '*' followed by '.' does not run past the name's last
// dot; a '.' followed by a wildcard or ending the pattern also matches the
// end of a name without one. So "*" and "*.*" match every name, "*."
// matches names without a dot, "FOO.*" matches FOO, "FILE????.???"
// matches FILE.TXT.
bool MatchesPattern(const std::u16string& pattern, const std::u16string& name);

}  // namespace vaultix::fsd
