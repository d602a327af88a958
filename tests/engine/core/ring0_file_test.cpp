#include "engine/core/ring0_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/driver_state.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/parsed_path.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;

// Drive C: on a temporary host directory; the engine's code runs in ring 0.
class Ring0FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_W32(fsd::MountHostDrive(3, root_.c_str()), 0);
    driverState.handleModeOffset = 0x22;
  }
  void TearDown() override {
    fsd::UnmountHostDrive(3);
    platform::ClearMachineConfig();
  }
  void HostFile(const std::string& relative, const std::string& content) { tempDir_.Write(relative, content); }
  std::string HostContent(const std::string& relative) { return tempDir_.Read(relative); }
  // PathFromParsed of a drive-less path text.
  uint32_t Convert(const char* text, char* out) {
    alignas(4) uint8_t storage[ifs::kMaxParsedPathBytes];
    auto* parsed = reinterpret_cast<ifs::ParsedPath*>(storage);
    EXPECT_W32(ifs::BuildParsedPath(text, parsed, sizeof storage), 0);
    platform::Ring0Scope ring0;
    return PathFromParsed(3, parsed, out);
  }

  testing::TempDir tempDir_{"vaultix_r0_"};
  std::string root_ = tempDir_.Path();
};

TEST_F(Ring0FileTest, OpeningAMissingFileAnswersTheErrorWithBit15AndNoHandle) {
  platform::Ring0Scope ring0;
  // Starting from a non-zero value proves that the failing open itself writes 0 to the handle.
  uint32_t handle = 0xDEAD;
  EXPECT_W32(R0Open("C:\\MISSING.TXT", R0_MODE_READ_DENY_NONE, R0_ACTION_OPEN_EXISTING, &handle), 0x8002);
  EXPECT_EQ(handle, 0u);
  EXPECT_W32(R0Open("C:\\NODIR\\X.TXT", R0_MODE_READ_DENY_NONE, R0_ACTION_OPEN_EXISTING, &handle), 0x8003);
  EXPECT_EQ(handle, 0u);
}

TEST_F(Ring0FileTest, CreateWriteReadSizeAndCloseAgreeWithTheHost) {
  platform::Ring0Scope ring0;
  uint32_t handle = 0;
  ASSERT_W32(R0Open("C:\\COPY.DAT", R0_MODE_READ_WRITE, R0_ACTION_CREATE_OR_REPLACE, &handle), 0);
  ASSERT_NE(handle, 0u);
  uint32_t done = 0;
  EXPECT_W32(R0Write(handle, "hello world", 0, 11, &done), 0);
  EXPECT_EQ(done, 11u);
  // Overwrites one byte in the middle: the text becomes "hello World" and the size stays 11.
  EXPECT_W32(R0Write(handle, "W", 6, 1, &done), 0);
  uint32_t size = 0;
  EXPECT_W32(R0GetSize(handle, &size), 0);
  EXPECT_EQ(size, 11u);
  char buffer[16] = {};
  // Ten bytes are asked for at position 6 of 11, so 11 - 6 = 5 arrive. The zero-filled buffer then
  // ends the text for the string comparison.
  EXPECT_W32(R0Read(handle, buffer, 6, 10, &done), 0);
  EXPECT_EQ(done, 5u);
  EXPECT_STREQ(buffer, "World");
  EXPECT_W32(R0Write(handle, nullptr, 5, 0, &done), 0);  // a zero-length write sets the size
  // The host's copy is compared only after the close. The size was set to 5 just before, which
  // leaves "hello".
  EXPECT_W32(R0Close(handle), 0);
  EXPECT_EQ(HostContent("COPY.DAT"), "hello");
}

TEST_F(Ring0FileTest, ErrorsOfAnInvalidHandle) {
  platform::Ring0Scope ring0;
  // The 77s show that the failing calls set their outputs to 0 instead of leaving them alone.
  uint32_t size = 77, done = 77;
  char buffer[4];
  EXPECT_W32(R0GetSize(0x1234, &size), ERROR_INVALID_HANDLE) << "the size query's error carries no bit 15";
  EXPECT_EQ(size, 0u);
  EXPECT_W32(R0Read(0x1234, buffer, 0, 4, &done), 0x8000 | ERROR_INVALID_HANDLE);
  EXPECT_EQ(done, 0u);
  EXPECT_W32(R0Close(0x1234), 0x8000 | ERROR_INVALID_HANDLE);
}

TEST_F(Ring0FileTest, TheOpenModeGoesIntoTheHandleObjectAtTheVersionsOffset) {
  HostFile("A.TXT", "a");
  struct Case {
    uint32_t vmmVersion;
    uint32_t offset;
  } cases[] = {{0x400, 0x22}, {0x40A, 0x26}, {0x45A, 0x26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vmmVersion);
    platform::MachineConfig config;
    // The version goes to the platform and the offset to the engine, and the two must be changed
    // as a pair: the mode is written through the engine's offset and read back by the platform.
    config.vmmVersion = c.vmmVersion;
    platform::InstallMachineConfig(config);
    driverState.handleModeOffset = c.offset;
    platform::Ring0Scope ring0;
    uint32_t handle = 0;
    ASSERT_W32(R0Open("C:\\A.TXT", R0_MODE_READ_DENY_NONE, R0_ACTION_OPEN_EXISTING, &handle), 0);
    EXPECT_EQ(ifs::Ring0HandleOpenMode(handle), R0_MODE_READ_DENY_NONE);
    R0Close(handle);
  }
}

TEST_F(Ring0FileTest, InfoOfAHiddenReadOnlyFileAndNotOfADirectory) {
  HostFile("SECRET.TXT", "s");
  fs::create_directory(root_ + "/SUBDIR");
  platform::Ring0Scope ring0;
  ifs::Ring0Registers set{ifs::R0_FILEATTRIBUTES,
                          1,
                          ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_READONLY,
                          0,
                          reinterpret_cast<uintptr_t>("C:\\SECRET.TXT"),
                          false};
  vmm::IFSMgr_Ring0_FileIO(&set);
  ASSERT_FALSE(set.carry);
  FileInfo info{0xFFFF, {1, 2}};
  ASSERT_W32(R0GetInfo("C:\\SECRET.TXT", &info), 0);
  EXPECT_EQ(info.attributes & 0x3u, ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_READONLY);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/SECRET.TXT").c_str(), &st), 0);
  uint64_t expected = 116444736000000000ull + uint64_t(st.st_mtim.tv_sec) * 10000000ull;
  EXPECT_EQ(ToUint64(info.lastWrite) / 10000000, expected / 10000000);
  FileInfo untouched{0x5A5A, {7, 8}};
  EXPECT_NE(R0GetInfo("C:\\SUBDIR", &untouched), 0u);
  EXPECT_EQ(untouched.attributes, 0x5A5Au) << "a failed query wrote its record";
  EXPECT_W32(R0GetInfo("C:\\NONE.TXT", &untouched), 0x8002);
  EXPECT_EQ(ifs::LiveRing0Handles(), 0u) << "a search was left open";
}

TEST_F(Ring0FileTest, PathFromParsedGivesLongNamesOfWhatExists) {
  fs::create_directories(root_ + "/Program Files/Vaultix Data");
  HostFile("Program Files/Vaultix Data/Long Report.document", "x");
  char shortForm[260] = {};
  {
    platform::Ring0Scope ring0;
    ifs::DosRegisters regs{
        0x7160, 0, 1, 0, reinterpret_cast<uintptr_t>("C:\\Program Files"), reinterpret_cast<uintptr_t>(shortForm),
        false};
    bool carry = true;
    DosCall(&regs, &carry);
    ASSERT_FALSE(carry);
  }
  std::string alias = std::string(shortForm).substr(3);  // e.g. PROGRA~1
  struct Case {
    std::string parsed;
    const char* expected;
  } cases[] = {
      {"\\" + alias + "\\NEWDIR\\FILE.TXT", "C:\\Program Files\\NEWDIR\\FILE.TXT"},
      {"\\PROGRAM FILES\\VAULTIX DATA\\LONG REPORT.DOCUMENT", "C:\\Program Files\\Vaultix Data\\Long Report.document"},
      {"\\program files\\vaultix data\\", "C:\\Program Files\\Vaultix Data\\"},
      {"\\NEW.TXT", "C:\\NEW.TXT"},
      {"\\A\\B\\C", "C:\\A\\B\\C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parsed);
    char out[260] = {};
    EXPECT_W32(Convert(c.parsed.c_str(), out), 0);
    EXPECT_STREQ(out, c.expected);
  }
}

// The path as the caller spelled it: drive, then each element behind a
// backslash, in the OEM code page (CP437 here), at most 259 characters; a
// path the code page cannot spell, or that does not fit, is refused rather
// than cut or spelled with substitutes (either would name another file).
TEST_F(Ring0FileTest, PathAsGivenSpellsTheElementsInTheOemCodePageOrRefuses) {
  const std::string longName(120, 'L');
  struct Case {
    std::string parsed;
    uint32_t result;
    std::string expected;
  } cases[] = {
      {"\\", 0, "C:\\"},
      {"\\DOCS\\Plan.Doc", 0, "C:\\DOCS\\Plan.Doc"},
      {"\\docs\\sub\\", 0, "C:\\docs\\sub\\"},
      {"\\CAF\x82\\R\x82SUM\x82.TXT", 0, "C:\\CAF\x82\\R\x82SUM\x82.TXT"},  // e acute, through UTF-16 and back
      {"\\" + longName + "\\" + longName + "\\" + std::string(14, 'X'), 0,
       "C:\\" + longName + "\\" + longName + "\\" + std::string(14, 'X')},  // 259 characters
      {"\\" + longName + "\\" + longName + "\\" + std::string(15, 'X'), ERROR_FILENAME_EXCED_RANGE, "C:"},
      {"\\" + longName + "\\" + longName + "\\" + std::string(14, '\x82'), 0,
       "C:\\" + longName + "\\" + longName + "\\" + std::string(14, '\x82')},
      {"\\" + longName + "\\" + longName + "\\" + std::string(15, '\x82'), ERROR_FILENAME_EXCED_RANGE, "C:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    alignas(4) uint8_t storage[ifs::kMaxParsedPathBytes];
    auto* parsed = reinterpret_cast<ifs::ParsedPath*>(storage);
    ASSERT_W32(ifs::BuildParsedPath(c.parsed.c_str(), parsed, sizeof storage), 0);
    char out[260];
    std::memset(out, 0x55, sizeof out);
    platform::Ring0Scope ring0;
    EXPECT_W32(PathAsGiven(3, parsed, out), c.result);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

// Elements whose characters CP437 lacks (they reach the engine from the
// mount's drive names) are refused, not spelled with '_'.
TEST_F(Ring0FileTest, PathAsGivenRefusesCharactersTheCodePageLacks) {
  const std::u16string names[] = {u"\u65E5\u672C.DOC", u"\u041F\u0440\u0438.DOC", u"A\uF022B.DOC",
                                  std::u16string(u"NUL\0X.DOC", 9), u"BACK\\SLASH.DOC"};
  for (const std::u16string& name : names) {
    alignas(4) uint8_t storage[ifs::kMaxParsedPathBytes] = {};
    auto* parsed = reinterpret_cast<ifs::ParsedPath*>(storage);
    auto* bytes = storage;
    uint16_t length = static_cast<uint16_t>(2 + name.size() * 2);
    std::memcpy(bytes + 4, &length, 2);
    std::memcpy(bytes + 6, name.data(), name.size() * 2);
    parsed->pp_totalLength = static_cast<uint16_t>(4 + length);
    parsed->pp_prefixLength = 4;
    char out[260];
    platform::Ring0Scope ring0;
    EXPECT_W32(PathAsGiven(3, parsed, out), ERROR_NO_UNICODE_TRANSLATION) << name.size();
    EXPECT_STREQ(out, "C:");
    EXPECT_W32(PathFromParsed(3, parsed, out), ERROR_NO_UNICODE_TRANSLATION) << name.size();
  }
}

// A short alias whose long form is longer: the long path must fit whole,
// the parts that do not exist yet included.
TEST_F(Ring0FileTest, ALongFormThatDoesNotFitIsRefusedNotCut) {
  fs::create_directories(root_ + "/Program Files Of Some Length");
  char shortForm[260] = {};
  {
    platform::Ring0Scope ring0;
    ifs::DosRegisters regs{0x7160,
                           0,
                           1,
                           0,
                           reinterpret_cast<uintptr_t>("C:\\Program Files Of Some Length"),
                           reinterpret_cast<uintptr_t>(shortForm),
                           false};
    bool carry = true;
    DosCall(&regs, &carry);
    ASSERT_FALSE(carry);
  }
  std::string alias = std::string(shortForm).substr(3);
  std::string rest = "\\" + std::string(120, 'N') + "\\" + std::string(110, 'F');
  std::string fits = "\\" + alias + rest;  // 3 + 8 + 232 characters
  ASSERT_LE(fits.size() + 2, 259u);
  char out[260] = {};
  EXPECT_W32(Convert(fits.c_str(), out), ERROR_FILENAME_EXCED_RANGE) << "the long form has 29 characters, not 8";
  EXPECT_STREQ(out, "");
  std::string shorter = "\\" + alias + "\\" + std::string(100, 'N') + "\\" + std::string(100, 'F');
  EXPECT_W32(Convert(shorter.c_str(), out), 0);
  EXPECT_EQ(std::string(out),
            "C:\\Program Files Of Some Length\\" + std::string(100, 'N') + "\\" + std::string(100, 'F'));
}

TEST_F(Ring0FileTest, LongPathNameStopsAtOtherErrors) {
  // A drive that is not mounted answers "invalid drive": not a missing
  // component, so the conversion fails with it.
  platform::Ring0Scope ring0;
  // The path is a writable array because the conversion takes it as non-const and may change it
  // while working; the last check requires the text to be whole again after a failure.
  char path[] = "Q:\\DIR\\F.TXT";
  char out[260] = {};
  EXPECT_W32(LongPathName(path, out), ERROR_INVALID_DRIVE);
  EXPECT_STREQ(path, "Q:\\DIR\\F.TXT") << "the path was left modified";
}

}  // namespace
}  // namespace vaultix
