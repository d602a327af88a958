/*
 * Converts names between the forms the FSD needs (host UTF-8, UTF-16, case-folded, OEM 8.3) and
 * matches them against wildcard patterns. No state is kept between calls. Folding is the shared
 * step: short forms, alias bases, alias hashes and pattern matching go through FoldChar, so a
 * change to its mapping changes them together. A request element is meant to be normalised first
 * and checked second. For a long name, ShortFormOf decides whether an alias is needed,
 * MakeAliasBasis reduces the name to legal characters, and AliasWithTail or HashedAlias makes a
 * numbered candidate from that basis.
 */
#include "platform/fsd/names.h"

#include <cstring>
#include <vector>

#include "platform/fsd/host_fsd.h"
#include "platform/ifs/parsed_path.h"

namespace vaultix::fsd {

// ---- Host names and UTF-16 ------------------------------------------------

size_t Utf8SequenceAt(const unsigned char* p, size_t n, size_t i, uint32_t* cp) {
  const unsigned char lead = p[i];
  // C0 and C1 could only begin overlong two-byte forms and F5 upwards would exceed U+10FFFF, so
  // these leads are refused here; that is why the overlong test below covers lengths 3 and 4 only.
  const size_t len = lead >= 0xF0 && lead <= 0xF4   ? 4
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xC2 && lead <= 0xDF ? 2
                                                    : 0;
  if (len == 0 || i + len > n) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  uint32_t c = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

std::u16string HostNameToUtf16(const std::string& host) {
  std::u16string out;
  out.reserve(host.size());
  const auto* p = reinterpret_cast<const unsigned char*>(host.data());
  const size_t n = host.size();
  size_t i = 0;
  while (i < n) {
    unsigned char lead = p[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(p, n, i, &cp);
    // Only the one byte is escaped and the scan resumes at the next, so a cut sequence loses
    // nothing: E2 82 41 becomes U+DCE2, U+DC82, 'A'. ASCII was handled above, so the escape lies
    // in U+DC80..U+DCFF.
    if (len == 0) {
      out.push_back(static_cast<char16_t>(0xDC00 + lead));
      ++i;
      continue;
    }
    // For example U+1F600 leaves 0xF600, which splits into D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// The result is built in a local string and moved to *host only at the end, which is what leaves
// *host untouched when a later character is refused.
bool Utf16ToHostName(const std::u16string& wide, std::string* host) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = wide[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // HostNameToUtf16 escapes only bytes from 0x80, so a lone low surrogate outside DC80..DCFF
      // stands for no host byte.
      if (c < 0xDC80 || c > 0xDCFF) return false;
      out.push_back(static_cast<char>(c - 0xDC00));  // an escaped host byte
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  *host = std::move(out);
  return true;
}

// ---- Case -----------------------------------------------------------------

char16_t FoldChar(char16_t c) {
  // Each character maps to exactly one character, so folding keeps lengths and positions, and
  // folding a folded name changes nothing.
  if (c < 0x80) return c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  // Upper case is the even code here and in 14A..177 (0x101 gives 0x100), but the odd one in
  // 139..148 and 179..17E (0x13A gives 0x139). U+0138 and U+0149 fall between the ranges and stay
  // as they are.
  if (c >= 0x100 && c <= 0x137) return static_cast<char16_t>(c & ~1u);
  if (c >= 0x139 && c <= 0x148) return (c & 1u) ? c : static_cast<char16_t>(c - 1);
  if (c >= 0x14A && c <= 0x177) return static_cast<char16_t>(c & ~1u);
  if (c >= 0x179 && c <= 0x17E) return (c & 1u) ? c : static_cast<char16_t>(c - 1);
  if (c == 0x17F) return u'S';
  // Must come before the Greek range below, which would otherwise turn U+03C2 into U+03A2 rather
  // than the capital sigma that U+03C3 folds to.
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3C9) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

std::u16string Fold(const std::u16string& s) {
  std::u16string out(s);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

// Folds before converting, so the case mapping is the same under every code page; only the
// conversion depends on it.
std::string UpperOem(const std::u16string& wide, bool* lossy) {
  std::u16string folded = Fold(wide);
  return ifs::Utf16ToOem(reinterpret_cast<const uint16_t*>(folded.data()), static_cast<uint32_t>(folded.size()), lossy);
}

// ---- Path elements --------------------------------------------------------

uint32_t CheckElement(const std::u16string& element, ElementUse use) {
  if (element.empty()) return ERROR_INVALID_NAME;
  for (char16_t c : element) {
    if (c < 0x20) return ERROR_INVALID_NAME;
    switch (c) {
      case u'"':
      case u'/':
      case u':':
      case u'<':
      case u'>':
      case u'\\':
      case u'|':
        return ERROR_INVALID_NAME;
      case u'*':
      case u'?':
        if (use == ElementUse::kName) return ERROR_INVALID_NAME;
        break;
      default:
        break;
    }
  }
  return 0;
}

// Works on its own copy. A name of nothing but dots and spaces comes back empty, which
// CheckElement then refuses.
std::u16string NormaliseName(std::u16string name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
  return name;
}

bool HasWildcards(const std::u16string& s) {
  for (char16_t c : s) {
    if (c == u'*' || c == u'?') return true;
  }
  return false;
}

// ---- 8.3 names and aliases ------------------------------------------------

namespace {

bool IsShortChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so a zero byte has to be excluded
  // explicitly.
  return std::strchr("$%'-_@~`!(){}^#&", c) != nullptr && c != 0;
}

// The OEM byte of one character, when it converts without loss to exactly
// one byte; only such characters may stand in 8.3 names, so that aliases
// are the same under single- and multi-byte code pages.
bool SingleOemByte(char16_t c, unsigned char* out) {
  if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (c < 0x80) {
    *out = static_cast<unsigned char>(c);
    return true;
  }
  const uint16_t unit = c;
  bool lossy = false;
  std::string oem = ifs::Utf16ToOem(&unit, 1, &lossy);
  if (lossy || oem.size() != 1) return false;
  *out = static_cast<unsigned char>(oem[0]);
  return true;
}

// FNV-1a taken over whole UTF-16 units rather than bytes, with the upper half of the result XORed
// into the lower. Aliases are built from this value, so changing the computation gives the same
// long name a different hashed alias.
uint32_t Fnv1a16(const std::u16string& s) {
  uint32_t h = 2166136261u;
  for (char16_t c : s) {
    h ^= static_cast<uint32_t>(c);
    h *= 16777619u;
  }
  return (h >> 16) ^ (h & 0xFFFF);
}

}  // namespace

bool IsShortName(const std::string& oem) {
  // Splits at the first dot. "A.B.C" thus has the extension "B.C", which passes the length test
  // and is refused only because a dot is not a name character.
  size_t dot = oem.find('.');
  std::string base = oem.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : oem.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string::npos && (ext.empty() || ext.size() > 3)) return false;
  for (unsigned char c : base) {
    if (!IsShortChar(c)) return false;
  }
  for (unsigned char c : ext) {
    if (!IsShortChar(c)) return false;  // a second dot lands here
  }
  return true;
}

bool ShortFormOf(const std::u16string& wide, std::string* shortForm) {
  // 12 is 8 + 1 + 3. Each accepted character becomes exactly one byte, so a longer name cannot fit
  // and is refused before any conversion.
  if (wide.empty() || wide.size() > 12) return false;
  std::string upper;
  for (char16_t c : wide) {
    unsigned char b;
    if (!SingleOemByte(FoldChar(c), &b)) return false;
    upper.push_back(static_cast<char>(b));
  }
  if (!IsShortName(upper)) return false;
  *shortForm = upper;
  return true;
}

bool IsAliasForm(const std::string& oem) { return oem.find('~') != std::string::npos && IsShortName(oem); }

AliasBasis MakeAliasBasis(const std::u16string& wide) {
  std::string oem;
  for (size_t i = 0; i < wide.size(); ++i) {
    unsigned char b;
    const char16_t c = wide[i];
    // Steps over the low half, so that a character beyond U+FFFF costs one place of the basis and
    // not two.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF)
      ++i;  // one '_' per pair
    oem.push_back(SingleOemByte(FoldChar(c), &b) ? static_cast<char>(b) : '_');
  }
  // Leading dots go before the last dot is sought; otherwise ".profile" would be all extension. It
  // gives the base PROFILE and no extension.
  size_t start = 0;
  while (start < oem.size() && (oem[start] == '.' || oem[start] == ' ')) ++start;
  std::string name = oem.substr(start);
  size_t lastDot = name.rfind('.');
  std::string basePart = lastDot == std::string::npos ? name : name.substr(0, lastDot);
  std::string extPart = lastDot == std::string::npos ? std::string() : name.substr(lastDot + 1);
  // The limit counts characters kept, not read: "My Long.File.txt" gives MYLONGFI and TXT.
  // Characters that have an OEM byte but are illegal in 8.3 names, such as '+', become '_' here.
  auto filter = [](const std::string& in, size_t limit) {
    std::string out;
    for (unsigned char c : in) {
      if (out.size() == limit) break;
      if (c == ' ' || c == '.') continue;
      out.push_back(IsShortChar(c) ? static_cast<char>(c) : '_');
    }
    return out;
  };
  AliasBasis basis{filter(basePart, 8), filter(extPart, 3)};
  // Reached only when the name held nothing but dots and spaces, since the first character after
  // those is always kept.
  if (basis.base.empty()) basis.base = "_";
  return basis;
}

std::string AliasWithTail(const AliasBasis& basis, uint32_t n) {
  std::string tail = "~" + std::to_string(n);
  // The base gives way to the tail: MYLONGFI becomes MYLONG~1 for n = 1 and MYLON~10 for n = 10.
  size_t keep = tail.size() < 8 ? 8 - tail.size() : 1;
  std::string alias = basis.base.substr(0, keep) + tail;
  if (!basis.ext.empty()) alias += "." + basis.ext;
  return alias;
}

std::string HashedAlias(const AliasBasis& basis, const std::u16string& wide, uint32_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  uint32_t h = Fnv1a16(Fold(wide));
  AliasBasis hashed;
  // Two basis characters and four hex digits leave exactly two places for "~n", so a one-digit n
  // keeps the whole hash; a two-digit n would cut its last digit off.
  hashed.base = basis.base.substr(0, 2);
  for (int shift = 12; shift >= 0; shift -= 4) hashed.base.push_back(kHex[(h >> shift) & 0xF]);
  hashed.ext = basis.ext;
  return AliasWithTail(hashed, n);
}

// ---- Wildcards ------------------------------------------------------------

namespace {

enum class Tok : uint8_t { kLiteral, kAnyOne, kDot, kStar, kStarToLastDot };

struct Token {
  Tok kind;
  char16_t c;  // folded, for kLiteral
};

// Backtracking matcher over pattern position pi and name position ni. It holds references, so the
// tokens and the folded name must outlive it.
struct Matcher {
  const std::vector<Token>& pattern;
  const std::u16string& name;  // folded
  size_t lastDot;              // npos when the name has none
  std::vector<int8_t> memo;    // (pi, ni) -> -1 unknown, 0 no, 1 yes

  bool At(size_t pi, size_t ni) {
    // The memo bounds the work for patterns with several stars, as each (pi, ni) pair is computed
    // at most once. The reference stays valid through the recursion because the vector is never
    // resized after construction.
    int8_t& m = memo[pi * (name.size() + 1) + ni];
    if (m < 0) m = Compute(pi, ni) ? 1 : 0;
    return m == 1;
  }

  bool Compute(size_t pi, size_t ni) {
    const size_t n = name.size();
    if (pi == pattern.size()) return ni == n;
    const Token& t = pattern[pi];
    switch (t.kind) {
      case Tok::kLiteral:
        return ni < n && name[ni] == t.c && At(pi + 1, ni + 1);
      case Tok::kAnyOne:
        if (ni == n || name[ni] == u'.') {
          size_t j = pi;
          while (j < pattern.size() && pattern[j].kind == Tok::kAnyOne) ++j;
          return At(j, ni);
        }
        return At(pi + 1, ni + 1);
      case Tok::kDot:
        if (ni == n) return At(pi + 1, ni);
        return name[ni] == u'.' && At(pi + 1, ni + 1);
      case Tok::kStar:
        for (size_t k = ni; k <= n; ++k) {
          if (At(pi + 1, k)) return true;
        }
        return false;
      case Tok::kStarToLastDot: {
        // This limit keeps "*." from matching A.B: if the star could run to the end of the name,
        // the kDot after it would match there. Once ni is past the last dot, the star may run to
        // the end.
        size_t limit = lastDot != std::u16string::npos && lastDot >= ni ? lastDot : n;
        for (size_t k = ni; k <= limit; ++k) {
          if (At(pi + 1, k)) return true;
        }
        return false;
      }
    }
    return false;
  }
};

}  // namespace

bool MatchesPattern(const std::u16string& pattern, const std::u16string& name) {
  if (pattern == u"*" || pattern == u"*.*") return true;
  std::vector<Token> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    char16_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (c == u'?') {
      tokens.push_back({Tok::kAnyOne, 0});
    } else if (c == u'*') {
      // The kind of a star or dot depends on the next pattern character. In "*.TXT" the dot is an
      // ordinary literal, so a name without a dot does not match; in "FOO.*" it is a kDot, which
      // FOO satisfies at its end.
      tokens.push_back({next == u'.' ? Tok::kStarToLastDot : Tok::kStar, 0});
    } else if (c == u'.' && (next == 0 || next == u'*' || next == u'?')) {
      tokens.push_back({Tok::kDot, 0});
    } else {
      tokens.push_back({Tok::kLiteral, FoldChar(c)});
    }
  }
  std::u16string folded = Fold(name);
  // One extra row and column hold the states where the pattern or the name is used up; -1 marks a
  // state not yet computed.
  Matcher m{tokens, folded, folded.rfind(u'.'), std::vector<int8_t>((tokens.size() + 1) * (folded.size() + 1), -1)};
  return m.At(0, 0);
}

}  // namespace vaultix::fsd
