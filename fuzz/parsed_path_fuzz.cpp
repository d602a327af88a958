// Fuzzes PathFromParsed, the conversion of an intercepted request's drive
// and parsed Unicode path into the engine's long-name path, over a host
// drive C: whose folders have long names much longer than their 8.3
// aliases (so the long form of a short path can outgrow 260 bytes).
//
// The parsed path is built from the input: the two header words as given
// (the conversion must not rely on them), then elements of any even length
// with any UTF-16 characters (zeros, backslashes, colons, characters the
// OEM code page lacks), names and aliases that exist on the drive, empty
// elements, and the terminator. The record sits at the very end of a heap
// block of exactly its size, and the answer goes into a heap block of
// exactly 260 bytes, so AddressSanitizer reports any access outside either.
// An answer must be terminated within the 260 bytes and start with the
// drive letter and a colon, and the same request must give the same answer.
//
// Input: byte 0 selects the drive (1 + byte % 27, so some are unmounted);
// bytes 1-4 are the header words; then elements, each a kind byte:
//   0: a name of the drive's tree (next byte picks it)
//   1: n = next byte, then n raw UTF-16 characters (2 bytes each)
//   2: an empty element (a trailing backslash)
//   3: n = next two bytes % 600, that many copies of one character
//   anything else: the terminator (the end of the input is one too).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/driver_state.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/strings.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ioreq.h"
#include "platform/processor.h"

namespace {

using namespace vaultix;
namespace fs = std::filesystem;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "PathFromParsed: %s\n", what);
  std::abort();
}

// Long folder names whose aliases are short: LONGFOLDERNAME... -> LONGFO~1.
const std::string kLong1(60, 'L');
const std::string kLong2 = std::string(58, 'M') + " x";
const std::string kLong3 = std::string(61, 'N') + ".folder";

std::vector<std::u16string> names;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void SetUpDrive() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(fs::is_directory("/dev/shm") ? "/dev/shm" : (base ? base : "/tmp")) + "/vaultix_parsed_fuzz_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) Fail("no temporary folder");
  std::string root = buffer.data();
  static std::string removeAtExit;
  removeAtExit = root;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(removeAtExit, ignored);
  });
  std::string deep = root + "/" + kLong1 + "/" + kLong2 + "/" + kLong3 + "/" + kLong1;
  fs::create_directories(deep);
  fs::create_directories(root + "/Program Files/Vaultix Data");
  std::FILE* f = std::fopen((deep + "/Long Report.document").c_str(), "w");
  if (f) std::fclose(f);
  f = std::fopen((root + "/Program Files/Vaultix Data/A.DOC").c_str(), "w");
  if (f) std::fclose(f);
  if (fsd::MountHostDrive(3, root.c_str()) != 0) Fail("cannot mount drive C:");
  driverState.handleModeOffset = 0x22;
  // The names inputs pick from: long forms, their aliases as the host
  // drive gives them, and a few that do not exist.
  for (const std::string& s : {kLong1, kLong2, kLong3, std::string("Program Files"), std::string("Vaultix Data"),
                               std::string("A.DOC"), std::string("Long Report.document"), std::string("NEWDIR"),
                               std::string("FILE.TXT"), std::string(".."), std::string("x:y")}) {
    names.push_back(Wide(s));
  }
  // The aliases: ask the drive for the short form of the deep path.
  platform::Ring0Scope ring0;
  std::string dos = "C:\\" + kLong1 + "\\" + kLong2 + "\\" + kLong3;
  char shortForm[260] = {};
  ifs::DosRegisters regs{
      0x7160, 0, 1, 0, reinterpret_cast<uintptr_t>(dos.c_str()), reinterpret_cast<uintptr_t>(shortForm), false};
  bool carry = true;
  DosCall(&regs, &carry);
  if (carry) Fail("the drive gives no short form");
  std::string s = shortForm + 3;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\\') {
      names.push_back(Wide(s.substr(start, i - start)));
      start = i + 1;
    }
  }
}

struct Reader {
  const uint8_t* p;
  size_t left;
  uint32_t Byte() { return left ? (--left, *p++) : 0; }
  uint32_t Word() { return Byte() | Byte() << 8; }
};

void PutWord(std::vector<uint8_t>& v, uint16_t w) {
  v.push_back(static_cast<uint8_t>(w));
  v.push_back(static_cast<uint8_t>(w >> 8));
}

void PutElement(std::vector<uint8_t>& v, const std::u16string& chars) {
  PutWord(v, static_cast<uint16_t>(2 + 2 * chars.size()));
  for (char16_t c : chars) PutWord(v, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpDrive();
  Reader in{data, size};
  uint32_t drive = 1 + in.Byte() % 27;
  std::vector<uint8_t> record;
  PutWord(record, static_cast<uint16_t>(in.Word()));
  PutWord(record, static_cast<uint16_t>(in.Word()));
  // At most 32767 characters in one element (its 16-bit length); the whole
  // record stays far below what any request carries.
  while (in.left != 0 && record.size() < 8000) {
    uint32_t kind = in.Byte();
    if (kind == 0) {
      PutElement(record, names[in.Byte() % names.size()]);
    } else if (kind == 1) {
      uint32_t n = in.Byte();
      std::u16string chars;
      for (uint32_t i = 0; i < n; ++i) chars.push_back(static_cast<char16_t>(in.Word()));
      PutElement(record, chars);
    } else if (kind == 2) {
      PutElement(record, u"");
    } else if (kind == 3) {
      uint32_t n = in.Word() % 600;
      std::u16string chars(n, static_cast<char16_t>(in.Word()));
      PutElement(record, chars);
    } else {
      break;
    }
  }
  PutWord(record, 0);  // the terminator

  // The record at the end of its own block, the answer in exactly 260 bytes.
  auto* parsed = static_cast<uint8_t*>(std::malloc(record.size()));
  std::memcpy(parsed, record.data(), record.size());
  char* out = static_cast<char*>(std::malloc(PATH_BUFFER_SIZE));
  char* again = static_cast<char*>(std::malloc(PATH_BUFFER_SIZE));
  std::memset(out, 0xAB, PATH_BUFFER_SIZE);
  std::memset(again, 0xAB, PATH_BUFFER_SIZE);
  uint32_t r1, r2;
  {
    platform::Ring0Scope ring0;
    r1 = PathFromParsed(drive, reinterpret_cast<const ifs::ParsedPath*>(parsed), out);
    r2 = PathFromParsed(drive, reinterpret_cast<const ifs::ParsedPath*>(parsed), again);
  }
  if (r1 != r2) Fail("the same request gave two answers");
  if (r1 == 0) {
    if (std::memchr(out, 0, PATH_BUFFER_SIZE) == nullptr) Fail("the answer is not terminated within 260 bytes");
    if (out[0] != static_cast<char>('A' + drive - 1) || out[1] != ':') Fail("the answer does not start with its drive");
    if (std::strcmp(out, again) != 0) Fail("the same request gave two paths");
  }
  std::free(again);
  std::free(out);
  std::free(parsed);
  return 0;
}
