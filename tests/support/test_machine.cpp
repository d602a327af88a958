/*
 * Collects drives, registry values and system.ini entries in config_, and lays out the files of a
 * test machine in host folders below one temporary folder. Files and modules are written at once,
 * at the place HostPath finds by searching the configured drives, so a drive must be added before
 * anything is put on it. The other settings stay in memory until Start writes them as the
 * machine's ini file and starts the machine from that folder. The destructor stops the machine
 * before the folder is removed.
 */
#include "tests/support/test_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace vaultix::testing {
namespace {

namespace fs = std::filesystem;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Under $TMPDIR when it is set, else /tmp.
std::string TempBase() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && base[0] != 0 ? base : "/tmp";
}

}  // namespace

std::string BuiltModuleDir() { return VAULTIX_TEST_MODULE_DIR; }

std::string BuildTree() { return fs::path(BuiltModuleDir()).parent_path().string(); }

// folderDir_ is declared before folder_, so its path exists when folder_ copies it, and config_ is
// ready by the time AddDrive runs in the body.
TestMachine::TestMachine() : folderDir_("vaultix-machine-", TempBase()), folder_(folderDir_.Path()) { AddDrive('C'); }

// The folder goes with folderDir_, read-only parts included.
TestMachine::~TestMachine() { machine_.Stop(); }

std::string TestMachine::AddDrive(char letter) {
  letter = Upper(letter);
  for (const platform::DriveMapping& d : config_.drives) {
    if (d.letter == letter) return d.hostDir;
  }
  // The letter is upper case by now and the folder gets the lower-case one: 'D' - 'A' + 'a' is
  // 'd'.
  std::string dir = folder_ + "/" + static_cast<char>(letter - 'A' + 'a');
  std::error_code error;
  fs::create_directories(dir, error);
  // An ASSERT returns without a value and cannot stand in a function that answers a string; the
  // drive is added even when this check fails.
  EXPECT_FALSE(error) << "cannot create " << dir << ": " << error.message();
  config_.drives.push_back({letter, dir});
  return dir;
}

std::string TestMachine::HostPath(const std::string& dosPath) const {
  if (dosPath.size() < 2 || dosPath[1] != ':') return {};
  char letter = Upper(dosPath[0]);
  for (const platform::DriveMapping& d : config_.drives) {
    if (d.letter != letter) continue;
    std::string path = d.hostDir;
    std::string rest = dosPath.substr(2);
    for (char c : rest) path.push_back(c == '\\' ? '/' : c);
    // A bare "C:" becomes the drive's folder with a slash at the end, while "C:\DIR\F.TXT" becomes
    // that folder followed by /DIR/F.TXT.
    if (rest.empty()) path.push_back('/');
    return path;
  }
  return {};
}

void TestMachine::WriteFile(const std::string& dosPath, const std::string& bytes) {
  std::string path = HostPath(dosPath);
  ASSERT_FALSE(path.empty()) << dosPath << " is on no drive of the machine";
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  ASSERT_FALSE(error) << "cannot create the folder of " << path << ": " << error.message();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, so that an error in flushing the last bytes is seen too.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void TestMachine::InstallModule(const std::string& module, const std::string& dosPath) {
  std::string source = !module.empty() && module[0] == '/' ? module : BuiltModuleDir() + "/" + module;
  std::string path = HostPath(dosPath);
  ASSERT_FALSE(path.empty()) << dosPath << " is on no drive of the machine";
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  ASSERT_FALSE(error) << "cannot create the folder of " << path << ": " << error.message();
  fs::copy_file(source, path, fs::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << "cannot copy the module " << source << " to " << path << ": " << error.message();
}

void TestMachine::AddRegistryValue(const std::string& keyPath, const std::string& name, const std::string& data) {
  for (platform::RegistryKey& key : config_.registry) {
    // A key already present gets the value appended, so one path keeps one entry; a value name
    // given twice is kept twice.
    if (platform::MachineNamesEqual(key.path, keyPath)) {
      key.values.push_back({name, data});
      return;
    }
  }
  config_.registry.push_back({keyPath, {{name, data}}});
}

void TestMachine::AddSystemIniEntry(const std::string& key, const std::string& value, const std::string& section) {
  for (platform::ProfileSection& s : config_.systemIni) {
    if (platform::MachineNamesEqual(s.name, section)) {
      s.entries.push_back({key, value});
      return;
    }
  }
  config_.systemIni.push_back({section, {{key, value}}});
}

void TestMachine::SetVmmVersion(uint32_t version) { config_.vmmVersion = version; }

void TestMachine::SetExecPath(const std::string& dosPath) { config_.execPath = dosPath; }

uint32_t TestMachine::Start() {
  platform::MachineConfigFailure invalid;
  if (platform::ValidateMachineConfig(config_, &invalid) != 0) {
    // Marks the test as failed without leaving, so the ini file is still written and the caller
    // still gets the start's code.
    ADD_FAILURE() << "the test machine's configuration cannot be written: " << invalid.text;
  }
  std::string iniPath = folder_ + "/" + platform::kMachineIniName;
  std::ofstream out(iniPath, std::ios::binary | std::ios::trunc);
  out << platform::FormatMachineIni(config_);
  // Closed before the start, so that the whole file is on the host by then.
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << iniPath;
  // Cleared so that StartError() does not keep the reason of an earlier start.
  error_ = {};
  return machine_.Start(folder_, &error_);
}

void TestMachine::Stop() { machine_.Stop(); }

}  // namespace vaultix::testing
