#include "platform/ifs/parsed_path.h"

#include <iconv.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/thread_safety.h"
#include "platform/win32_errors.h"

namespace vaultix::ifs {
namespace {

struct Charsets {
  Mutex mutex;
  std::string oem GUARDED_BY(mutex) = "CP437";
};

// Allocated on first use and never freed, so the name and its mutex stay usable while threads and
// static objects are being torn down.
Charsets& State() {
  static Charsets* c = new Charsets;
  return *c;
}

// Conversion descriptors, opened once per thread and kept: an iconv_t is
// not shared between threads, and opening one each time makes glibc load
// and unload its converter modules over and over.
struct ConverterCache {
  struct Entry {
    std::string to, from;
    iconv_t cd;
  };
  std::vector<Entry> entries;
  ~ConverterCache() {
    for (Entry& e : entries) iconv_close(e.cd);  // closed when the thread ends
  }
};

iconv_t CachedConverter(const char* to, const char* from) {
  thread_local ConverterCache cache;
  for (ConverterCache::Entry& e : cache.entries) {
    if (e.to == to && e.from == from) {
      // An earlier conversion may have stopped partway and left shift state in the descriptor; the
      // reset keeps it out of this one.
      iconv(e.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return e.cd;
    }
  }
  iconv_t cd = iconv_open(to, from);
  // A failed open is not cached, so an unknown name is tried again on the next call.
  if (cd != reinterpret_cast<iconv_t>(-1)) cache.entries.push_back({to, from, cd});
  return cd;
}

// Converts `in` from one iconv charset to another, one character at a time
// where a character cannot be converted (it becomes '_').
std::string Convert(const char* to, const char* from, const char* in, size_t inBytes, size_t unitBytes, bool* lossy) {
  iconv_t cd = CachedConverter(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (lossy) *lossy = true;
    return std::string();
  }
  std::string out;
  std::vector<char> buffer(inBytes * 4 + 16);
  char* src = const_cast<char*>(in);
  size_t left = inBytes;
  while (left > 0) {
    char* dst = buffer.data();
    size_t room = buffer.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer.data(), dst - buffer.data());
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An unconvertible or invalid character: replace it and go on.
      if (lossy) *lossy = true;
      out.push_back('_');
      size_t skip = unitBytes;
      if (unitBytes == 1 && std::strcmp(from, "UTF-8") == 0) {
        unsigned char lead = static_cast<unsigned char>(*src);
        skip = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      } else if (unitBytes == 2 && left >= 4) {
        uint16_t unit, next;
        std::memcpy(&unit, src, 2);
        std::memcpy(&next, src + 2, 2);
        // A surrogate pair is one character; a lone high surrogate is one
        // bad unit, and the character after it is converted on its own.
        if (unit >= 0xD800 && unit < 0xDC00 && next >= 0xDC00 && next < 0xE000) skip = 4;
      }
      if (skip > left) skip = left;
      src += skip;
      left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::string OemName() {
  Charsets& c = State();
  MutexLock lock(c.mutex);
  return c.oem;
}

// The range test comes first because strchr would also match a zero byte. '*' and '?' pass, since
// search paths need them.
bool IsForbidden(unsigned char ch) { return ch < 0x20 || std::strchr("<>:\"/|", ch) != nullptr; }

}  // namespace

uint32_t SetOemCodePage(const char* iconvName) {
  iconv_t cd = iconv_open("UTF-8", iconvName);
  if (cd == reinterpret_cast<iconv_t>(-1)) return ERROR_INVALID_PARAMETER;
  iconv_close(cd);
  Charsets& c = State();
  MutexLock lock(c.mutex);
  c.oem = iconvName;
  return ERROR_SUCCESS;
}

std::string Utf8ToOem(const std::string& utf8, bool* lossy) {
  bool anyLossy = false;
  std::string out = Convert(OemName().c_str(), "UTF-8", utf8.data(), utf8.size(), 1, &anyLossy);
  if (lossy) *lossy = anyLossy;
  return out;
}

std::string OemCodePage() { return OemName(); }

std::string OemToUtf8(const std::string& oem) {
  return Convert("UTF-8", OemName().c_str(), oem.data(), oem.size(), 1, nullptr);
}

std::string Utf16ToOem(const uint16_t* chars, uint32_t count, bool* lossy) {
  bool anyLossy = false;
  std::string out =
      Convert(OemName().c_str(), "UTF-16LE", reinterpret_cast<const char*>(chars), count * 2u, 2, &anyLossy);
  // U+0000 becomes a zero byte in every OEM code page, which would end the
  // name there: it is a character the name cannot hold.
  for (char& c : out) {
    if (c == '\0') {
      c = '_';
      anyLossy = true;
    }
  }
  if (lossy) *lossy = anyLossy;
  return out;
}

std::string ElementToUtf8(const PathElement* e) {
  return Convert("UTF-8", "UTF-16LE", reinterpret_cast<const char*>(e->pe_unichars), ElementChars(e) * 2u, 2, nullptr);
}

const PathElement* FirstElement(const ParsedPath* path) {
  return reinterpret_cast<const PathElement*>(reinterpret_cast<const uint8_t*>(path) + 4);
}

// Must not be called on the terminator: its length is 0, so the result would be the same element
// again.
const PathElement* NextElement(const PathElement* e) {
  return reinterpret_cast<const PathElement*>(reinterpret_cast<const uint8_t*>(e) + e->pe_length);
}

uint32_t BuildParsedPath(const char* oemPath, ParsedPath* out, uint32_t room) {
  // Split into components first, so nothing is written on a refusal.
  std::vector<std::string> parts;
  std::string current;
  const char* p = oemPath;
  bool trailingSeparator = false;
  for (;; ++p) {
    if (*p == '\\' || *p == '\0') {
      if (!current.empty()) {
        if (current == "." || current == "..") return ERROR_INVALID_PARAMETER;
        parts.push_back(current);
        current.clear();
        trailingSeparator = *p == '\\';
      }
      if (*p == '\0') break;
    } else {
      if (IsForbidden(static_cast<unsigned char>(*p))) return ERROR_INVALID_PARAMETER;
      current.push_back(*p);
    }
  }
  std::vector<std::u16string> elements;
  std::string oem = OemName();
  for (const std::string& part : parts) {
    // Every byte is a character in a single-byte code page; under UTF-8 a
    // byte sequence that is not UTF-8 names no file (taking it for another
    // name would reach another file), so the path is refused.
    bool invalid = false;
    std::string utf16 = Convert("UTF-16LE", oem.c_str(), part.data(), part.size(), 1, &invalid);
    if (invalid) return ERROR_INVALID_PARAMETER;
    std::u16string chars(utf16.size() / 2, u'\0');
    std::memcpy(chars.data(), utf16.data(), chars.size() * 2);
    elements.push_back(chars);
  }
  if (trailingSeparator && !elements.empty()) elements.push_back(std::u16string());
  uint32_t total = 4;
  uint32_t lastOffset = 4;
  for (const auto& e : elements) {
    lastOffset = total;
    total += 2 + static_cast<uint32_t>(e.size()) * 2;
  }
  if (total + 2 > room || total > 0xFFFF) return ERROR_BUFFER_OVERFLOW;
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  uint32_t at = 4;
  for (const auto& e : elements) {
    uint16_t length = static_cast<uint16_t>(2 + e.size() * 2);
    std::memcpy(bytes + at, &length, 2);
    std::memcpy(bytes + at + 2, e.data(), e.size() * 2);
    at += length;
  }
  uint16_t zero = 0;
  std::memcpy(bytes + at, &zero, 2);
  out->pp_totalLength = static_cast<uint16_t>(total);
  out->pp_prefixLength = static_cast<uint16_t>(lastOffset);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::ifs
