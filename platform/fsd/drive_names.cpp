#include "platform/fsd/drive_names.h"

#include <array>
#include <cstdint>

#include "platform/fsd/names.h"

namespace vaultix::fsd {
namespace {

constexpr char16_t kControlBase = 0xF000;  // U+0001..U+001F -> U+F001..U+F01F
constexpr char16_t kSpecialBase = 0xF020;  // the characters of kSpecials, in order
constexpr char16_t kTrailingSpace = 0xF028;
constexpr char16_t kTrailingDot = 0xF029;
constexpr char16_t kDistinctBase = 0xF100;  // U+F100 + c for a cased c < U+0600
constexpr char16_t kDistinctEnd = 0xF700;
constexpr char16_t kRawByteBase = 0xF780;  // U+F780 + (b - 0x80)
constexpr char16_t kLiteral = 0xF8FF;      // followed by a literal U+F000..U+F8FF
constexpr char16_t kPrivateFirst = 0xF000;
constexpr char16_t kPrivateLast = 0xF8FF;
constexpr char16_t kCasedLimit = 0x600;
constexpr char kSpecials[] = "\"*:<>?\\|";

bool IsPrivate(uint32_t c) { return c >= kPrivateFirst && c <= kPrivateLast; }

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

const std::array<bool, kCasedLimit>& CasedTable() {
  static const std::array<bool, kCasedLimit> table = [] {
    std::array<bool, kCasedLimit> t{};
    for (uint32_t c = 0; c < kCasedLimit; ++c) {
      const char16_t f = FoldChar(static_cast<char16_t>(c));
      if (f == c) continue;
      t[c] = true;
      if (f < kCasedLimit) t[f] = true;
    }
    return t;
  }();
  return table;
}

}  // namespace

bool IsCasedChar(char16_t c) { return c < kCasedLimit && CasedTable()[c]; }

std::u16string DriveNameOf(const std::string& host) {
  std::u16string out;
  out.reserve(host.size());
  const auto* p = reinterpret_cast<const unsigned char*>(host.data());
  const size_t n = host.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      const char* special =
          b != 0 ? std::char_traits<char>::find(kSpecials, sizeof kSpecials - 1, static_cast<char>(b)) : nullptr;
      if (b >= 0x01 && b <= 0x1F) {
        out.push_back(static_cast<char16_t>(kControlBase + b));
      } else if (special != nullptr) {
        out.push_back(static_cast<char16_t>(kSpecialBase + (special - kSpecials)));
      } else {
        out.push_back(b);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(p, n, i, &cp);
    if (len == 0) {
      out.push_back(static_cast<char16_t>(kRawByteBase + (b - 0x80)));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      if (IsPrivate(cp)) out.push_back(kLiteral);
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  // The trailing run of spaces and dots, which Win32 would drop.
  for (size_t k = out.size(); k > 0 && (out[k - 1] == u' ' || out[k - 1] == u'.'); --k) {
    out[k - 1] = out[k - 1] == u' ' ? kTrailingSpace : kTrailingDot;
  }
  return out;
}

std::u16string DistinctFormOf(const std::u16string& d0) {
  std::u16string out(d0);
  for (char16_t& c : out) {
    if (IsCasedChar(c)) c = static_cast<char16_t>(kDistinctBase + c);
  }
  // Rules choose files by their extension: a cased extension is given again
  // as it stands, so that the twin is the same type of file as its D0.
  const size_t dot = d0.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) {
    const std::u16string ext = d0.substr(dot + 1);
    for (char16_t c : ext) {
      if (IsCasedChar(c)) {
        out += u'.';
        out += ext;
        break;
      }
    }
  }
  return out;
}

namespace {

// Undoes the escapes of a drive name character by character: false for a
// malformed escape, a lone surrogate, NUL, '/', or a result that is empty,
// "." or "..". Whether `name` is a form that the result really has is the
// caller's check.
bool DecodeChars(const std::u16string& name, std::string* host) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == 0 || c == u'/') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      AppendUtf8(0x10000 + ((c - 0xD800u) << 10) + (name[i + 1] - 0xDC00u), &out);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    } else if (!IsPrivate(c)) {
      AppendUtf8(c, &out);
    } else if (c == kLiteral) {
      if (i + 1 >= name.size() || !IsPrivate(name[i + 1])) return false;
      AppendUtf8(name[++i], &out);
    } else if (c > kControlBase && c < kSpecialBase) {
      out.push_back(static_cast<char>(c - kControlBase));
    } else if (c >= kSpecialBase && c < kTrailingSpace) {
      out.push_back(kSpecials[c - kSpecialBase]);
    } else if (c == kTrailingSpace) {
      out.push_back(' ');
    } else if (c == kTrailingDot) {
      out.push_back('.');
    } else if (c >= kDistinctBase && c < kDistinctEnd) {
      AppendUtf8(c - kDistinctBase, &out);
    } else if (c >= kRawByteBase && c < kRawByteBase + 0x80) {
      out.push_back(static_cast<char>(0x80 + (c - kRawByteBase)));
    } else {
      return false;  // a private-use character that no escape produces
    }
  }
  if (out.empty() || out == "." || out == ".." || out.find('/') != std::string::npos ||
      out.find('\0') != std::string::npos) {
    return false;
  }
  *host = std::move(out);
  return true;
}

}  // namespace

bool DecodeDriveName(const std::u16string& name, std::string* host, DriveNameKind* kind) {
  // Exactly one of the host name's two forms, or nothing: this rejects
  // unescaped trailing dots, raw bytes that make valid UTF-8, distinct
  // escapes of characters without case, and mixed forms.
  std::string decoded;
  if (DecodeChars(name, &decoded)) {
    const std::u16string d0 = DriveNameOf(decoded);
    if (name == d0 || name == DistinctFormOf(d0)) {
      if (kind) *kind = name == d0 ? DriveNameKind::kD0 : DriveNameKind::kDistinct;
      *host = std::move(decoded);
      return true;
    }
  }
  // A distinct form with its extension given again: the part before the
  // last dot stands for the host name.
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) return false;
  if (!DecodeChars(name.substr(0, dot), &decoded) || DistinctFormOf(DriveNameOf(decoded)) != name) return false;
  if (kind) *kind = DriveNameKind::kDistinct;
  *host = std::move(decoded);
  return true;
}

bool IsPlainDriveName(const std::u16string& name) {
  for (char16_t c : name) {
    if (IsPrivate(c)) return false;
  }
  return true;
}

}  // namespace vaultix::fsd
