// The scanner's files of a product machine: signature files checked with
// the scanner's own parser, installed in one step and owner-only, the
// shipped file provided without replacing the user's, and the choice to
// scan read back from machine.ini (a machine from before the scanner
// scans by default).
#include "tools/vaultix/scanner_files.h"
#include "tests/support/host_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so the comparison with the expected bytes fails and no
// exception ends the test.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream closes when the function returns, so the bytes are in the file before the next call
// looks at it.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
// The mask drops the file type bits, so a plain file with mode 0600 compares equal to 0600. A
// failed stat gives -1, which no mode equals.
int ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class ScannerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.empty());
    machine_ = folder_ + "/machine";
    modules_ = folder_ + "/modules";
    fs::create_directories(machine_);
    fs::create_directories(modules_);
  }
  // Declared before folder_, because members are initialised in this order and folder_ takes its
  // path from it.
  testing::TempDir tempDir_{"vaultix-scanfiles-"};
  std::string folder_ = tempDir_.Path();
  std::string machine_, modules_;
};

// A 0 in the table stands for refusal, and a file of comments alone is refused as well. The rows
// with "\r\n" and without a last newline show which line ends are accepted.
TEST_F(ScannerFilesTest, OnlyFilesTheScannerWouldLoadPassTheCheck) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t signatures;  // 0: refused
  } cases[] = {
      {"empty", "", 0},
      {"comments and blank lines only", "; one\n\n# two\n", 0},
      {"a line without a kind", "Name\n", 0},
      {"an unknown kind", "Name WORDS abc\n", 0},
      {"an odd hex digit", "Name HEX 4F 5\n", 0},
      {"a name too long", std::string(32, 'n') + " TEXT abc\n", 0},
      {"a bad line after good ones", "A TEXT abc\nB HEX 41 42\nbroken\n", 0},
      {"too large", "A TEXT " + std::string(1 << 20, 'x') + "\n", 0},
      {"two signatures", "; mine\nA TEXT abc\r\nB HEX 41 42\n", 2},
      {"one, no final line end", "A TEXT abc", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects 99, so a refusal has to write the 0 itself for the check below to hold.
    uint32_t count = 99;
    std::string problem = CheckSignatures(c.bytes, &count);
    if (c.signatures == 0) {
      EXPECT_NE(problem, "");
      EXPECT_EQ(count, 0u);
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(count, c.signatures);
    }
  }
}

TEST_F(ScannerFilesTest, AnInstalledFileReplacesTheOldOneWholeAndIsTheOwnersAlone) {
  const std::string file = SignatureFile(machine_);
  EXPECT_EQ(InstallSignatures(machine_, "A TEXT first\n"), "");
  EXPECT_EQ(Read(file), "A TEXT first\n");
  // File and folder are widened by hand, so the next install has to bring back 0600 and 0700
  // itself.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(ScannerFolder(machine_).c_str(), 0755), 0);
  EXPECT_EQ(InstallSignatures(machine_, "B TEXT second\n"), "");
  EXPECT_EQ(Read(file), "B TEXT second\n");
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(ScannerFolder(machine_)), 0700);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(ScannerFolder(machine_))) entries += e.path() == file ? 0 : 1;
  EXPECT_EQ(entries, 0u) << "a temporary file was left";
  // A machine folder that cannot be written keeps its file.
  ASSERT_EQ(chmod(ScannerFolder(machine_).c_str(), 0500), 0);
  // Root can write into a folder whatever its mode, so the refusal shows only for another user.
  if (geteuid() != 0) {
    EXPECT_NE(InstallSignatures(machine_, "C TEXT third\n"), "");
    EXPECT_EQ(Read(file), "B TEXT second\n");
  }
  // An ordinary user could not delete the file while its folder lacks write permission, so the
  // mode is restored before the fixture cleans up.
  chmod(ScannerFolder(machine_).c_str(), 0700);
}

TEST_F(ScannerFilesTest, TheShippedFileIsProvidedOnlyToAMachineWithout) {
  EXPECT_NE(ProvideSignatures(machine_, modules_), "") << "no shipped file: nothing to provide";
  Write(modules_ + "/SIGNS.DAT", "Shipped TEXT shipped\n");
  EXPECT_EQ(ProvideSignatures(machine_, modules_), "");
  EXPECT_EQ(Read(SignatureFile(machine_)), "Shipped TEXT shipped\n");
  EXPECT_EQ(InstallSignatures(machine_, "Mine TEXT mine\n"), "");
  // The user's file now has too wide a mode. Providing again must leave its bytes alone and still
  // narrow the mode to 0600.
  ASSERT_EQ(chmod(SignatureFile(machine_).c_str(), 0644), 0);
  EXPECT_EQ(ProvideSignatures(machine_, modules_), "");
  EXPECT_EQ(Read(SignatureFile(machine_)), "Mine TEXT mine\n") << "the user's update was replaced";
  EXPECT_EQ(ModeOf(SignatureFile(machine_)), 0600);
  // A broken shipped file is not installed.
  fs::remove(SignatureFile(machine_));
  // With no file installed now, the call has to turn to the shipped one and meets its bad line.
  Write(modules_ + "/SIGNS.DAT", "broken\n");
  EXPECT_NE(ProvideSignatures(machine_, modules_), "");
  EXPECT_FALSE(fs::exists(SignatureFile(machine_)));
}

TEST_F(ScannerFilesTest, TheChoiceToScanIsReadBackFromMachineIni) {
  const std::string ini = machine_ + "/machine.ini";
  EXPECT_EQ(RecordedScanChoice(machine_), std::nullopt) << "no machine.ini";
  Write(ini, "[drives]\nC = /tmp\n");  // written before machines had a scanner
  EXPECT_EQ(RecordedScanChoice(machine_), std::nullopt);
  // The choice goes through DescribeScanner, the formatted text and back. A recorded false must
  // stay distinct from nullopt, which means that no choice was written.
  for (bool scan : {false, true}) {
    platform::MachineConfig config;
    config.drives = {{'C', "/tmp"}};
    DescribeScanner(&config, machine_, scan);
    platform::MachineConfigFailure error;
    ASSERT_EQ(platform::ValidateMachineConfig(config, &error), 0u) << error.text;
    EXPECT_EQ(ScansAtStart(config), scan);
    Write(ini, platform::FormatMachineIni(config));
    EXPECT_EQ(RecordedScanChoice(machine_), std::optional<bool>(scan));
  }
}

}  // namespace
}  // namespace vaultix::cli
