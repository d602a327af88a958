/*
 * Checks how the text of a machine.ini becomes a MachineConfig and back, and how lookups and the
 * process-wide current configuration behave. The tests hand text to ParseMachineConfig or a file
 * to LoadMachineConfigFile, and a failure fills a MachineConfigFailure with a code, a line and a
 * message. In the other direction a configuration is first validated, then formatted, and must
 * read back equal. An installed configuration is shared by all threads and outlives the test that
 * installed it, so the fixture for those tests clears it when they end.
 */
#include "platform/machine_config.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_errors.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix::platform {
namespace {

namespace fs = std::filesystem;

// A machine folder in a fresh temporary directory, removed at the end.
using MachineFolder = testing::TempDir;

// Mixes the forms a hand-written file may take: a byte order mark, CRLF line ends, both comment
// signs, drive letters in either case, both spellings of the registry root, a key without values,
// and a system.ini section whose header comes back later in another case.
constexpr const char* kFullMachineIni =
    "\xEF\xBB\xBF; A Windows 98 machine\r\n"
    "[machine]\r\n"
    "vmm_version = 0x40A\r\n"
    "exec_path = C:\\WINDOWS\\SYSTEM\\VMM32.VXD\r\n"
    "\r\n"
    "[drives]\r\n"
    "C = c-drive            ; relative to the machine folder\r\n"
    "d = /srv/dos/d/\r\n"
    "\r\n"
    "# the driver's own key\r\n"
    "[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\r\n"
    "StaticVxD = C:\\VAULTIX\\VAULTIX.VXD\r\n"
    "[Registry HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbita Software\\Keepwell]\r\n"
    "Path = C:\\Program Files\\Keepwell\r\n"
    "[registry HKLM\\Empty]\r\n"
    "[system.ini 386Enh]\r\n"
    "device = *vmm\r\n"
    "  keyboard = *vkd\r\n"
    "device = C:\\OTHER\\OTHER.VXD\r\n"
    "[system.ini boot]\r\n"
    "shell = Explorer.exe\r\n"
    "[SYSTEM.INI 386enh]\r\n"
    "device = c:\\vaultix\\vaultix.vxd\r\n";

TEST(MachineConfigParse, ReadsEverySectionOfAFullFile) {
  MachineFolder folder;
  std::string file = folder.Write(kMachineIniName, kFullMachineIni);
  MachineConfig config;
  MachineConfigFailure error;
  ASSERT_W32(LoadMachineConfigFile(file, &config, &error), ERROR_SUCCESS) << error.text;

  // The folder is derived from the path of the loaded file; nothing in the text names it.
  EXPECT_EQ(config.folder, folder.Path());
  ASSERT_TRUE(config.vmmVersion.has_value());
  EXPECT_EQ(*config.vmmVersion, 0x40Au);
  EXPECT_EQ(config.execPath, "C:\\WINDOWS\\SYSTEM\\VMM32.VXD");

  // c-drive is relative and is joined to the machine folder, with its trailing comment gone. The
  // letter d is stored as D, and /srv/dos/d/ loses its last slash.
  std::vector<DriveMapping> drives = {{'C', folder.Path() + "/c-drive"}, {'D', "/srv/dos/d"}};
  EXPECT_EQ(config.drives, drives);

  ASSERT_EQ(config.registry.size(), 3u);
  // The path is stored without the root, so HKLM and HKEY_LOCAL_MACHINE lead to the same form.
  EXPECT_EQ(config.registry[0].path, "System\\CurrentControlSet\\Services\\VxD\\Vaultix")
      << "section names longer than inih's 49 characters are kept whole";
  EXPECT_EQ(config.registry[0].values, (std::vector<RegistryValue>{{"StaticVxD", "C:\\VAULTIX\\VAULTIX.VXD"}}));
  EXPECT_EQ(config.registry[1].path, "SOFTWARE\\Orbita Software\\Keepwell");
  EXPECT_EQ(config.registry[1].values, (std::vector<RegistryValue>{{"Path", "C:\\Program Files\\Keepwell"}}));
  EXPECT_EQ(config.registry[2].path, "Empty") << "a header without entries declares an empty key";
  EXPECT_TRUE(config.registry[2].values.empty());

  ASSERT_EQ(config.systemIni.size(), 2u) << "a repeated section header adds to the first";
  EXPECT_EQ(config.systemIni[0].name, "386Enh");
  // Order and repeats are kept, as device may occur many times. The entry from the second 386enh
  // header comes last, and the section name keeps the spelling of the first header.
  std::vector<ProfileEntry> enh = {{"device", "*vmm"},
                                   {"keyboard", "*vkd"},
                                   {"device", "C:\\OTHER\\OTHER.VXD"},
                                   {"device", "c:\\vaultix\\vaultix.vxd"}};
  EXPECT_EQ(config.systemIni[0].entries, enh);
  EXPECT_EQ(config.systemIni[1].name, "boot");
  EXPECT_EQ(config.systemIni[1].entries, (std::vector<ProfileEntry>{{"shell", "Explorer.exe"}}));
}

TEST(MachineConfigParse, KeepsLongLinesWhole) {
  // Longer than the 200-byte lines of inih's default build.
  std::string value(300, 'V');
  std::string hostDir = "/" + std::string(1000, 'h');
  std::string text = "[registry HKLM\\Long]\nBig = " + value + "\n[drives]\nE = " + hostDir + "\n";
  MachineConfig config;
  MachineConfigFailure error;
  ASSERT_W32(ParseMachineConfig(text, "/m", "long.ini", &config, &error), ERROR_SUCCESS) << error.text;
  ASSERT_EQ(config.registry.size(), 1u);
  ASSERT_EQ(config.registry[0].values.size(), 1u);
  EXPECT_EQ(config.registry[0].values[0].data, value);
  ASSERT_EQ(config.drives.size(), 1u);
  EXPECT_EQ(config.drives[0].hostDir, hostDir);
}

TEST(MachineConfigParse, IndentedLinesAreEntriesAndInlineCommentsAreDropped) {
  // Within a line, a semicolon starts a comment after white space: "first ; a comment" is cut to
  // first, while "third;not a comment" is kept whole. The last line shows that a system.ini entry
  // may have an empty value.
  const char* text =
      "[system.ini 386Enh]\n"
      "device = first ; a comment\n"
      "    device = second\n"
      "\tdevice=third;not a comment\n"
      "device =\n";
  MachineConfig config;
  ASSERT_W32(ParseMachineConfig(text, "/m", "t.ini", &config, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(config.systemIni.size(), 1u);
  std::vector<ProfileEntry> expected = {
      {"device", "first"}, {"device", "second"}, {"device", "third;not a comment"}, {"device", ""}};
  EXPECT_EQ(config.systemIni[0].entries, expected) << "an indented line is not a continuation of the previous value";
}

TEST(MachineConfigParse, TheCodePageIsUtf8Or437AndAbsentMeans437) {
  struct Case {
    const char* text;
    // UTF-8 in either case is stored in one spelling, which is also the one ValidateMachineConfig
    // accepts. A missing setting stays an empty string, and CodePageCharset turns that into CP437.
    const char* setting;  // as stored
    const char* charset;  // what the machine converts names with
  } cases[] = {
      {"[machine]\ncode_page = UTF-8\n", kCodePageUtf8, "UTF-8"},
      {"[machine]\ncode_page = utf-8\n", kCodePageUtf8, "UTF-8"},
      {"[machine]\ncode_page = 437\n", kCodePage437, "CP437"},
      {"[machine]\nvmm_version = 0x40A\n", "", "CP437"},
      {"", "", "CP437"},
  };
  for (const Case& c : cases) {
    MachineConfig config;
    MachineConfigFailure error;
    ASSERT_W32(ParseMachineConfig(c.text, "", "n.ini", &config, &error), ERROR_SUCCESS) << c.text << ": " << error.text;
    EXPECT_EQ(config.codePage, c.setting) << c.text;
    EXPECT_STREQ(CodePageCharset(config), c.charset) << c.text;
  }
}

TEST(MachineConfigParse, NumbersAreDecimalOrHex) {
  // 1034 and 0x40a are the same number in both notations, and 0xFFFFFFFF is the largest that fits
  // in 32 bits. kBadCases holds its neighbour 0x100000000, which is refused.
  struct Case {
    const char* text;
    uint32_t version;
  } cases[] = {{"1034", 1034}, {"0x40a", 0x40A}, {"0X45A", 0x45A}, {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0", 0}};
  for (const Case& c : cases) {
    MachineConfig config;
    MachineConfigFailure error;
    std::string text = std::string("[machine]\nvmm_version = ") + c.text + "\n";
    ASSERT_W32(ParseMachineConfig(text, "", "n.ini", &config, &error), ERROR_SUCCESS) << c.text << ": " << error.text;
    // A version of 0 still counts as set, so presence is tested apart from the value.
    ASSERT_TRUE(config.vmmVersion.has_value()) << c.text;
    EXPECT_EQ(*config.vmmVersion, c.version) << c.text;
  }
}

struct BadCase {
  const char* text;
  uint32_t line;
  const char* says;  // part of the message
};

// Each text has valid lines before the bad one, so the line number shows
// that blank lines, comments and headers are counted.
const BadCase kBadCases[] = {
    {"[machine]\n[network]\nx = 1\n", 2, "unknown section kind 'network'"},
    {"[machine]\n\nvmm_version = 4.10\n", 3, "'4.10' is not a 32-bit number"},
    {"[machine]\nvmm_version = 0x\n", 2, "not a 32-bit number"},
    {"[machine]\nvmm_version = 0x100000000\n", 2, "not a 32-bit number"},
    {"[machine]\nvmm_version = -1\n", 2, "not a 32-bit number"},
    {"[machine]\nvmm_version = 1024 words\n", 2, "not a 32-bit number"},
    {"[machine]\nvmm_version = 1\nvmm_version = 2\n", 3, "vmm_version is set twice"},
    {"[machine]\nspeed = 100\n", 2, "unknown setting 'speed'"},
    {"[machine]\nexec_path = VMM32.VXD\n", 2, "not a full DOS path"},
    {"[machine]\nexec_path = 1:\\VMM32.VXD\n", 2, "not a full DOS path"},
    {"[drives]\nC = /c\n1 = /one\n", 3, "drive '1' is not a letter A-Z"},
    {"[drives]\nCD = /cd\n", 2, "drive 'CD' is not a letter A-Z"},
    {"[drives]\nC = /c\nc = /again\n", 3, "drive C: is mapped twice"},
    {"[drives]\nC =\n", 2, "drive C: needs a host directory"},
    {"; comment\nname = value\n", 2, "outside any section"},
    {"[system.ini 386Enh]\ndevice = a\ndevice\n", 3, "expected 'name = value'"},
    {"[system.ini 386Enh]\n= value\n", 2, "an entry needs a name"},
    {"[system.ini 386Enh\ndevice = a\n", 1, "no closing ']'"},
    {"[drives] C = /c\n", 1, "unexpected text after the section header"},
    {"[]\n", 1, "empty section header"},
    {"[machine extra]\n", 1, "takes no argument"},
    {"[system.ini]\n", 1, "needs a name"},
    {"[registry]\n", 1, "does not start with HKLM"},
    {"[registry HKCU\\Software]\n", 1, "does not start with HKLM"},
    {"[registry HKLM\\A\\\\B]\n", 1, "empty key name"},
    {"[registry HKLM\\A\\]\n", 1, "empty key name"},
    {"[registry HKLM\\Key]\nName = 1\nNAME = 2\n", 3, "registry value 'NAME' is set twice"},
    {"[registry HKLM\\Key]\nName = one\x01two\n", 2, "control character"},
    {"[machine]\ncode_page = 850\n", 2, "code_page '850' is not a code page this machine has (UTF-8 or 437)"},
    {"[machine]\ncode_page = UTF8\n", 2, "code_page 'UTF8' is not a code page"},
    {"[machine]\ncode_page = CP437\n", 2, "code_page 'CP437' is not a code page"},
    {"[machine]\ncode_page =\n", 2, "code_page '' is not a code page"},
    {"[machine]\ncode_page = 437\ncode_page = UTF-8\n", 3, "code_page is set twice"},
};

TEST(MachineConfigParse, BadInputNamesItsLine) {
  for (const BadCase& c : kBadCases) {
    MachineConfig config;
    config.execPath = "C:\\UNTOUCHED";
    MachineConfigFailure error;
    EXPECT_W32(ParseMachineConfig(c.text, "/m", "bad.ini", &config, &error), ERROR_INVALID_PARAMETER) << c.text;
    EXPECT_EQ(error.code, ERROR_INVALID_PARAMETER) << c.text;
    EXPECT_EQ(error.file, "bad.ini") << c.text;
    EXPECT_EQ(error.line, c.line) << c.text << "\n" << error.text;
    std::string prefix = "bad.ini:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(error.text.substr(0, prefix.size()), prefix) << error.text;
    EXPECT_NE(error.text.find(c.says), std::string::npos) << "expected '" << c.says << "' in: " << error.text;
    EXPECT_EQ(config.execPath, "C:\\UNTOUCHED") << "a failed parse leaves the output alone";
  }
}

TEST(MachineConfigParse, LineLengthAndFolderLimitsAreErrors) {
  struct Case {
    std::string text;
    std::string folder;
    uint32_t line;
    const char* says;
  } cases[] = {
      {"[machine]\n; " + std::string(kMaxMachineIniLine, 'x') + "\n", "/m", 2, "longer than 8190"},
      {"[registry HKLM\\K]\nv = " + std::string(kMaxMachineIniText, 'x') + "\n", "/m", 2, "longer than 8000"},
      {"[machine]\nexec_path = C:\\" + std::string(257, 'x') + "\n", "/m", 2, "longer than 259"},
      {"[drives]\nC = c-drive\n", "", 2, "needs a machine folder"},
  };
  for (const Case& c : cases) {
    MachineConfig config;
    MachineConfigFailure error;
    EXPECT_W32(ParseMachineConfig(c.text, c.folder, "lim.ini", &config, &error), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(error.line, c.line) << error.text;
    EXPECT_NE(error.text.find(c.says), std::string::npos) << "expected '" << c.says << "' in: " << error.text;
  }
  // Just inside the limits.
  MachineConfig config;
  std::string ok = "[machine]\nexec_path = C:\\" + std::string(256, 'x') +
                   "\n[registry HKLM\\K]\nv = " + std::string(kMaxMachineIniText - 1, 'x') + "\n";
  EXPECT_W32(ParseMachineConfig(ok, "/m", "lim.ini", &config, nullptr), ERROR_SUCCESS);
}

TEST(MachineConfigParse, TheFirstBadLineIsReported) {
  struct Case {
    const char* text;
    uint32_t line;
  } cases[] = {
      {"[machine]\nvmm_version = 1\nnonsense\n[bogus]\n", 3},     // syntax error before ours
      {"[machine]\nvmm_version = x\nnonsense\n", 2},              // ours before a syntax error
      {"[system.ini a]\nno equals sign\nnone here either\n", 2},  // two syntax errors
  };
  for (const Case& c : cases) {
    MachineConfig config;
    MachineConfigFailure error;
    EXPECT_W32(ParseMachineConfig(c.text, "/m", "f.ini", &config, &error), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(error.line, c.line) << c.text << "\n" << error.text;
  }
}

TEST(MachineConfigLoad, UnreadableFilesAnswerHostReasons) {
  MachineFolder folder;
  // A plain file used as a folder in the second path, so the host fails on the way to the name
  // instead of on the name itself.
  std::string notADir = folder.Write("plain", "x");
  struct Case {
    std::string path;
    uint32_t code;
  } cases[] = {
      {folder.Path() + "/missing.ini", ERROR_FILE_NOT_FOUND},
      {notADir + "/machine.ini", ERROR_PATH_NOT_FOUND},
      {folder.Path(), ERROR_ACCESS_DENIED},  // a directory
  };
  for (const Case& c : cases) {
    MachineConfig config;
    MachineConfigFailure error;
    EXPECT_W32(LoadMachineConfigFile(c.path, &config, &error), c.code) << c.path;
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.line, 0u);
    EXPECT_EQ(error.text.substr(0, c.path.size() + 2), c.path + ": ") << error.text;
  }
}

TEST(MachineConfigLoad, ErrorsNameTheFile) {
  MachineFolder folder;
  std::string file = folder.Write(kMachineIniName, "[drives]\nQQ = /x\n");
  MachineConfig config;
  MachineConfigFailure error;
  EXPECT_W32(LoadMachineConfigFile(file, &config, &error), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(error.text.substr(0, file.size() + 3), file + ":2:") << error.text;
}

TEST(MachineConfigWriter, WrittenFileReadsBackEqual) {
  MachineFolder folder;
  MachineConfig parsed;
  MachineConfigFailure error;
  // The text is parsed with the folder the file will be written to, so that loading the file later
  // yields the same folder and the same host directory for C:.
  ASSERT_W32(ParseMachineConfig(kFullMachineIni, folder.Path(), "full.ini", &parsed, &error), ERROR_SUCCESS)
      << error.text;
  // The order is validate, then format: FormatMachineIni takes no failure argument, so what it
  // could not write faithfully has to be refused here.
  ASSERT_W32(ValidateMachineConfig(parsed, &error), ERROR_SUCCESS) << error.text;

  std::string file = folder.Write(kMachineIniName, FormatMachineIni(parsed));
  MachineConfig again;
  ASSERT_W32(LoadMachineConfigFile(file, &again, &error), ERROR_SUCCESS) << error.text;
  EXPECT_EQ(again, parsed);
}

TEST(MachineConfigWriter, ConfigurationBuiltInMemoryReadsBackEqual) {
  MachineConfig config;
  config.folder = "/machines/m1";
  config.vmmVersion = 0;
  // Z before A shows that the order of drives survives and is not sorted by letter. The host
  // directory / has to survive too, although a trailing slash is dropped from longer paths.
  config.drives = {{'Z', "/srv/z drive"}, {'A', "/"}};
  // An empty path stands for HKLM itself. Empty\Key has no values and must be kept by its header
  // alone, and a;b can be written as it is because no white space comes before the semicolon.
  config.registry = {
      {"", {{"Root Value", "at HKLM itself"}}},
      {"Empty\\Key", {}},
      {"SOFTWARE\\Tarnell\\Probe95", {{"DAT", std::string(300, 'D')}, {"Empty", ""}, {"Semi", "a;b"}}},
  };
  // Two equal device lines stay two, and a tab inside a value is kept; validation refuses one at
  // the end.
  config.systemIni = {{"386Enh", {{"device", "*vmm"}, {"device", "*vmm"}, {"Tabbed", "a\tb"}}}, {"Empty Section", {}}};
  config.codePage = kCodePageUtf8;
  MachineConfigFailure error;
  ASSERT_W32(ValidateMachineConfig(config, &error), ERROR_SUCCESS) << error.text;
  std::string text = FormatMachineIni(config);
  MachineConfig again;
  ASSERT_W32(ParseMachineConfig(text, config.folder, "mem.ini", &again, &error), ERROR_SUCCESS) << error.text << "\n"
                                                                                                << text;
  EXPECT_EQ(again, config) << text;
}

// Most cases would come back changed: " x" would be read as x, "x ;y" as x, a=b as the name a with
// another value, a ] would end the header early, and a relative host directory would be joined to
// the folder. The repeats and the unknown code page are refused by the reader as well.
TEST(MachineConfigWriter, ValidationRefusesWhatCannotBeWrittenFaithfully) {
  struct Case {
    const char* what;
    void (*change)(MachineConfig&);
  } cases[] = {
      {"value with leading space", [](MachineConfig& c) { c.registry[0].values[0].data = " x"; }},
      {"value with trailing tab", [](MachineConfig& c) { c.registry[0].values[0].data = "x\t"; }},
      {"value with inline comment", [](MachineConfig& c) { c.registry[0].values[0].data = "x ;y"; }},
      {"value starting with ;", [](MachineConfig& c) { c.registry[0].values[0].data = ";x"; }},
      {"value with newline", [](MachineConfig& c) { c.systemIni[0].entries[0].value = "a\nb"; }},
      {"name with =", [](MachineConfig& c) { c.registry[0].values[0].name = "a=b"; }},
      {"name with :", [](MachineConfig& c) { c.systemIni[0].entries[0].key = "a:b"; }},
      {"name starting with #", [](MachineConfig& c) { c.systemIni[0].entries[0].key = "#a"; }},
      {"empty name", [](MachineConfig& c) { c.registry[0].values[0].name = ""; }},
      {"same value name twice",
       [](MachineConfig& c) {
         // V against v in the base: value names are compared without regard to case, like key
         // paths and section names in the cases below.
         c.registry[0].values.push_back({"V", "2"});
       }},
      {"same key twice",
       [](MachineConfig& c) {
         c.registry.push_back({"key", {}});
       }},
      {"key path with ]", [](MachineConfig& c) { c.registry[0].path = "a]b"; }},
      {"key path with empty name", [](MachineConfig& c) { c.registry[0].path = "a\\\\b"; }},
      {"same section twice",
       [](MachineConfig& c) {
         c.systemIni.push_back({"386ENH", {}});
       }},
      {"section with ]", [](MachineConfig& c) { c.systemIni[0].name = "a]"; }},
      {"lower-case drive letter", [](MachineConfig& c) { c.drives[0].letter = 'c'; }},
      {"drive mapped twice",
       [](MachineConfig& c) {
         c.drives.push_back({'C', "/other"});
       }},
      {"relative host directory", [](MachineConfig& c) { c.drives[0].hostDir = "c-drive"; }},
      {"exec path without drive", [](MachineConfig& c) { c.execPath = "\\WINDOWS\\VMM32.VXD"; }},
      {"unknown code page", [](MachineConfig& c) { c.codePage = "850"; }},
      {"code page not as written", [](MachineConfig& c) { c.codePage = "utf-8"; }},
  };
  MachineConfig good;
  good.execPath = "C:\\WINDOWS\\SYSTEM\\VMM32.VXD";
  good.drives = {{'C', "/c"}};
  good.registry = {{"Key", {{"v", "1"}}}};
  good.systemIni = {{"386Enh", {{"device", "*vmm"}}}};
  // The base has to pass first; otherwise the cases below could fail for a reason that is not the
  // change under test.
  ASSERT_W32(ValidateMachineConfig(good, nullptr), ERROR_SUCCESS);
  for (const Case& c : cases) {
    MachineConfig config = good;
    c.change(config);
    MachineConfigFailure error;
    EXPECT_W32(ValidateMachineConfig(config, &error), ERROR_INVALID_PARAMETER) << c.what;
    EXPECT_FALSE(error.text.empty()) << c.what;
  }
}

class CurrentMachineConfigTest : public ::testing::Test {
 protected:
  // The current configuration is shared by the process, so a test that leaves one installed would
  // change what the next test sees.
  void TearDown() override { ClearMachineConfig(); }
};

TEST_F(CurrentMachineConfigTest, InstallReplaceAndClear) {
  MachineConfig a;
  a.execPath = "C:\\A\\VMM32.VXD";
  MachineConfig b;
  b.execPath = "C:\\B\\VMM32.VXD";

  ClearMachineConfig();
  EXPECT_EQ(CurrentMachineConfig(), nullptr);
  InstallMachineConfig(a);
  const MachineConfig* first = CurrentMachineConfig();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->execPath, a.execPath);
  // Points into the string of the first configuration, not at a copy. Reading it after the next
  // install works only while the replaced object is still alive.
  const char* heldString = first->execPath.c_str();

  InstallMachineConfig(b);
  ASSERT_NE(CurrentMachineConfig(), nullptr);
  EXPECT_EQ(CurrentMachineConfig()->execPath, b.execPath);
  EXPECT_STREQ(heldString, "C:\\A\\VMM32.VXD") << "a replaced configuration stays readable";

  ClearMachineConfig();
  EXPECT_EQ(CurrentMachineConfig(), nullptr);
}

TEST_F(CurrentMachineConfigTest, ReadersSeeWholeConfigurationsWhileOneIsReplaced) {
  // Each configuration's version and exec path belong together; a reader
  // that saw a mix of two would find them apart.
  auto make = [](uint32_t n) {
    // The same number goes into the version, the exec path and the device entry, so for n = 7 they
    // read 7, C:\M7\VMM32.VXD and 7.
    MachineConfig c;
    c.vmmVersion = n;
    c.execPath = "C:\\M" + std::to_string(n) + "\\VMM32.VXD";
    c.systemIni = {{"386Enh", {{"device", std::to_string(n)}}}};
    return c;
  };
  InstallMachineConfig(make(0));
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The pointer is fetched once per round and used for all three parts; fetching it again
        // between them could give the next configuration and count a false mismatch.
        const MachineConfig* c = CurrentMachineConfig();
        if (c == nullptr || !c->vmmVersion) continue;
        std::string n = std::to_string(*c->vmmVersion);
        if (c->execPath != "C:\\M" + n + "\\VMM32.VXD" || c->systemIni[0].entries[0].value != n) ++mismatches;
      }
    });
  }
  for (uint32_t n = 1; n <= 200; ++n) InstallMachineConfig(make(n));
  stop = true;
  // The readers capture the locals by reference, so they have to be joined before the test
  // returns, and the count is read once none of them can raise it.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0u);
  ASSERT_NE(CurrentMachineConfig(), nullptr);
  EXPECT_EQ(*CurrentMachineConfig()->vmmVersion, 200u);
}

TEST(MachineConfigLookups, DrivesKeysAndSectionsIgnoreCase) {
  MachineConfig c;
  c.drives = {{'C', "/c"}};
  c.registry = {{"System\\CurrentControlSet\\Services", {{"Start", "1"}}}};
  c.systemIni = {{"386Enh", {}}};
  ASSERT_NE(FindDrive(c, 'c'), nullptr);
  EXPECT_EQ(FindDrive(c, 'c')->hostDir, "/c");
  EXPECT_EQ(FindDrive(c, 'D'), nullptr);
  EXPECT_TRUE(RegistryKeyExists(c, ""));
  // Declaring a key makes its parents exist too, although no section names them. The reverse does
  // not hold: VxD below Services was not declared and is not found.
  EXPECT_TRUE(RegistryKeyExists(c, "system"));
  EXPECT_TRUE(RegistryKeyExists(c, "SYSTEM\\currentcontrolset"));
  EXPECT_TRUE(RegistryKeyExists(c, "System\\CurrentControlSet\\Services"));
  EXPECT_FALSE(RegistryKeyExists(c, "Sys")) << "a key name matches whole, not as a prefix";
  EXPECT_FALSE(RegistryKeyExists(c, "System\\CurrentControlSet\\Services\\VxD"));
  ASSERT_NE(FindRegistryValue(c, "system\\currentcontrolset\\services", "START"), nullptr);
  EXPECT_EQ(FindRegistryValue(c, "System", "Start"), nullptr) << "values belong to their own key only";
  EXPECT_NE(FindProfileSection(c, "386ENH"), nullptr);
  EXPECT_EQ(FindProfileSection(c, "boot"), nullptr);
}

}  // namespace
}  // namespace vaultix::platform
