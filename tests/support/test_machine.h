// A small machine in a temporary folder for tests: drive C: (more on
// request) as host folders, a machine.ini written from what the test sets,
// built modules copied into a drive, and a start in one line. The
// destructor stops the machine and removes the folder.
//
//   TestMachine m;
//   m.InstallModule("TESTVXD.VXD", "C:\\VAULTIX\\TESTVXD.VXD");
//   m.AddRegistryValue("System\\CurrentControlSet\\Services\\VxD\\TestVxD", "StaticVxD",
//                      "C:\\VAULTIX\\TESTVXD.VXD");
//   ASSERT_W32(m.Start(), 0);
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/machine_config.h"
#include "tests/support/host_files.h"

namespace vaultix::testing {

// Where the build puts loadable modules (TESTVXD.VXD, ...).
std::string BuiltModuleDir();
// The build tree the tests run from (its bin/ and modules/).
std::string BuildTree();

class TestMachine {
 public:
  // Creates the folder with drive C: (host folder "c").
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& Folder() const { return folder_; }

  // Adds drive `letter` as the host folder named after it; answers that
  // folder. Adding a drive that exists answers its folder.
  std::string AddDrive(char letter);

  // The host path of a DOS path ("C:\DIR\F.TXT") on one of the drives, or
  // "" for a drive the machine does not have. Names are taken as spelled.
  std::string HostPath(const std::string& dosPath) const;

  // Writes `bytes` to the host file of `dosPath`, creating its directories.
  void WriteFile(const std::string& dosPath, const std::string& bytes);

  // Copies a built module (a file name in BuiltModuleDir(), or an absolute
  // host path) to the host file of `dosPath`.
  void InstallModule(const std::string& module, const std::string& dosPath);

  // Configuration the next Start writes into machine.ini.
  void AddRegistryValue(const std::string& keyPath, const std::string& name, const std::string& data);
  void AddSystemIniEntry(const std::string& key, const std::string& value, const std::string& section = "386Enh");
  void SetVmmVersion(uint32_t version);
  void SetExecPath(const std::string& dosPath);
  platform::MachineConfig& Config() { return config_; }

  // Writes machine.ini and starts the machine; answers Machine::Start's
  // code (the reason is in StartError()).
  uint32_t Start();
  void Stop();

  platform::Machine& Machine() { return machine_; }
  const platform::Failure& StartError() const { return error_; }

 private:
  TempDir folderDir_;
  std::string folder_;
  platform::MachineConfig config_;
  platform::Machine machine_;
  platform::Failure error_;
};

}  // namespace vaultix::testing
