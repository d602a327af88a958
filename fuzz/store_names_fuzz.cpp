// Fuzzes the store providers' name checks: how the directory store turns an
// entry name into the DOS path of its file under the store folder
// (dirstore::EntryPath) and which names the volume store accepts as keys of
// its container (volstore::CheckName).
//
// Each answer is compared with one model of the documented rules, written
// here independently, that both stores follow alike: a name that tries to
// leave the store (a leading backslash, a colon, a component of only dots
// and spaces) answers 3; a malformed one 87 (a forward slash among them);
// a long one 206. Beyond the codes:
// - an accepted directory-store name yields exactly root + "\" + name, at
//   most 259 characters (206 where it does not fit: the store then reaches
//   the entry through aliases, which needs the file system), and none of
//   its components can climb out of the store folder once the file system
//   drops trailing dots and spaces;
// - the same name answers the same twice, and in any ASCII case;
// - the name is read from a heap block of exactly its size, so reading past
//   its zero is reported by AddressSanitizer.
//
// Input: byte 0 picks the store root (short, long, a drive root); the rest
// is the name (cut at its first zero by the functions themselves).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "providers/dir_store/dir_store_internal.h"
#include "providers/vol_store/vol_store_internal.h"

namespace {

using namespace vaultix;

[[noreturn]] void Fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "store names: %s (name of %zu bytes)\n", what, name.size());
  std::abort();
}

bool IsControlOr(unsigned char c, const char* others) { return c < 0x20 || std::strchr(others, c) != nullptr; }

bool OnlyOf(const std::string& component, const char* chars) {
  for (char c : component) {
    if (std::strchr(chars, c) == nullptr) return false;
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> Components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '\\') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The rules both stores answer by, on the first 260 characters of a name
// (all that is read): an escape (a leading backslash, a colon, a component
// of only dots and spaces) answers 3 whatever else is wrong; then a
// malformed name 87 (empty, an empty component, a component ending in a
// dot or space, a control character or one of * ? < > " | /); then a name
// over 259 characters 206.
uint32_t NameModel(const std::string& whole) {
  const std::string name = whole.substr(0, 260);
  if (name.empty()) return 87;
  if (name[0] == '\\' || name.find(':') != std::string::npos) return 3;
  std::vector<std::string> parts = Components(name);
  for (const std::string& p : parts) {
    if (!p.empty() && OnlyOf(p, ". ")) return 3;
  }
  for (const std::string& p : parts) {
    if (p.empty() || p.back() == '.' || p.back() == ' ') return 87;
    for (char c : p) {
      if (IsControlOr(static_cast<unsigned char>(c), "*?<>\"|/")) return 87;
    }
  }
  return name.size() > 259 ? 206 : 0;
}

// The directory store's plain path: the name's answer, and 206 where root,
// backslash and name do not fit 259 characters.
uint32_t DirModel(const std::string& name, size_t rootLength) {
  if (uint32_t e = NameModel(name)) return e;
  return rootLength + 1 + name.size() > 259 ? 206 : 0;
}

// A name in a heap block of exactly its size with its zero.
struct Text {
  explicit Text(const std::string& s) : bytes(static_cast<char*>(std::malloc(s.size() + 1))) {
    std::memcpy(bytes, s.c_str(), s.size() + 1);
  }
  ~Text() { std::free(bytes); }
  char* bytes;
};

uint32_t DirAnswer(const std::string& root, const std::string& name, std::string* path) {
  Text text(name);
  char out[dirstore::kPathBuffer + 16];
  std::memset(out, 0x5A, sizeof out);
  uint32_t r = dirstore::EntryPath(root.c_str(), static_cast<uint32_t>(root.size()), text.bytes, out);
  if (r != 0) {
    for (char c : out) {
      if (c != 0x5A) Fail("a refused name wrote the path buffer", name);
    }
    return r;
  }
  if (std::memchr(out, 0, dirstore::kPathBuffer) == nullptr) Fail("the path runs past 260 bytes", name);
  *path = out;
  return r;
}

uint32_t VolAnswer(const std::string& name) {
  Text text(name);
  return volstore::CheckName(text.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string kRoots[] = {"C:\\VAULT", "C:\\" + std::string(200, 'R'), "D:", "C:\\A\\B.V"};
  const std::string& root = kRoots[data[0] % 4];
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  name = name.substr(0, std::strlen(name.c_str()));  // what a caller's zero-terminated text holds

  // The directory store.
  std::string path;
  uint32_t dir = DirAnswer(root, name, &path);
  if (dir != DirModel(name, root.size())) Fail("the directory store's answer differs from its rules", name);
  {
    Text text(name);
    uint32_t length = 0;
    if (dirstore::CheckEntryName(text.bytes, &length) != NameModel(name))
      Fail("the directory store's name check differs from the rules", name);
  }
  if (dir == 0) {
    if (path != root + "\\" + name) Fail("the entry's path is not the root, a backslash and the name", name);
    if (path.size() > dirstore::kMaxPathLength) Fail("the entry's path is over 259 characters", name);
    // What the file system sees: every component below the root, with
    // trailing dots and spaces dropped, must name a child, never the
    // folder itself or its parent.
    for (std::string p : Components(name)) {
      while (!p.empty() && (p.back() == '.' || p.back() == ' ')) p.pop_back();
      if (p.empty() || p == "." || p == "..") Fail("an accepted name climbs out of the store folder", name);
      if (p.find('/') != std::string::npos || p.find(':') != std::string::npos)
        Fail("an accepted name holds a separator or drive", name);
    }
  }
  std::string again;
  if (DirAnswer(root, name, &again) != dir || again != path)
    Fail("the directory store answered twice differently", name);
  std::string upperPath, lowerPath;
  if (DirAnswer(root, Upper(name), &upperPath) != dir || DirAnswer(root, Lower(name), &lowerPath) != dir)
    Fail("the directory store's answer depends on case", name);

  // The volume store.
  uint32_t vol = VolAnswer(name);
  if (vol != NameModel(name)) Fail("the volume store's answer differs from the rules", name);
  if (VolAnswer(name) != vol || VolAnswer(Upper(name)) != vol || VolAnswer(Lower(name)) != vol)
    Fail("the volume store's answer is not stable across calls and case", name);

  // Both stores refuse every escape.
  bool escapes = !name.empty() && (name[0] == '\\' || name.find(':') != std::string::npos);
  for (const std::string& p : Components(name)) escapes |= p == "." || p == "..";
  if (escapes && (dir == 0 || vol == 0)) Fail("a store accepted a name that leaves it", name);
  return 0;
}
