// A machine: the folder with a machine.ini brought to life in this process.
//
// Start installs the folder's configuration (platform/machine_config.h),
// selects its OEM code page (code_page; CP437 when not set) for every name
// conversion of the process, mounts every drive of its drive table on the host file system driver and
// loads the machine's static devices while the system is still
// initialising, each with VXDLDR_LoadDevice (so each gets
// Sys_Dynamic_Device_Init): every module named by a "StaticVxD" value of a
// key right below HKLM\System\CurrentControlSet\Services\VxD, in the
// configuration's key order, then every "device=" entry of SYSTEM.INI's
// [386Enh] that names a file (entries starting with '*' are the kernel's
// own devices), in file order. A path named twice is loaded once. Then the
// system's initialisation is complete and every device is sent
// Kernel32_Initialized.
//
// A module that fails to load does not stop the start; the machine records
// which one and why. Stop sends Kernel32_Shutdown, waits for the ring-0
// threads that drivers created, and takes everything down again, so a test
// can start another machine in the same process afterwards.
//
// The platform exists once per process, so one machine runs at a time.
// Start and Stop are called from ring 3 (without the processor), not from
// several threads at once for the same machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine_config.h"

namespace vaultix::platform {

// One static device the start tried to load.
struct ModuleLoad {
  std::string path;       // its DOS path
  std::string source;     // where it was named: "registry <key> StaticVxD" or "SYSTEM.INI [386Enh] device="
  uint32_t code = 0;      // VXDLDR_LoadDevice's answer; 0 when loaded
  std::string text;       // the loader's reason when it failed, else ""
  uint16_t deviceId = 0;  // the loaded device's ID when loaded
};

class Machine {
 public:
  Machine() = default;
  ~Machine();  // stops the machine if it runs
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Starts the machine of `folder` (a host directory holding machine.ini).
  // Answers 0 once running. Failures leave nothing behind (no
  // configuration installed, no drive mounted, no device loaded) and fill
  // *error when non-null:
  //   183 this or another machine runs in the process already;
  //   3 `folder` is no directory;
  //   the codes of LoadMachineConfigFile: 2 no machine.ini, 5 unreadable,
  //     87 bad content (the line at fault in the text), 8 no memory;
  //   fsd::MountHostDrive's code for a drive that cannot be mounted (3 for a
  //     missing host directory).
  uint32_t Start(const std::string& folder, Failure* error = nullptr);

  // Stops a running machine (the OEM code page goes back to CP437):
  // Kernel32_Shutdown to every device, then waits
  // for every ring-0 thread created through VWIN32 to end (the devices must
  // have told theirs to stop), stops Terminate_Thread delivery, forgets the
  // open device handles, removes every file system hook, unmounts the
  // drives, forgets the devices and clears the configuration and the
  // system's initialisation state. Does nothing when not running.
  void Stop();

  bool Running() const { return running_; }
  // The configuration that Start installed (empty when not running).
  const MachineConfig& Config() const { return config_; }
  // The static devices of the last start, in load order, with their
  // outcomes.
  const std::vector<ModuleLoad>& ModuleLoads() const { return loads_; }
  // The loads of the last start that failed.
  std::vector<ModuleLoad> FailedLoads() const;

 private:
  void LoadStaticDevices();
  void LoadOne(const std::string& path, const std::string& source);
  void UnmountAll();

  bool running_ = false;
  MachineConfig config_;
  std::vector<uint32_t> mounted_;  // 1-based drives this machine mounted
  std::vector<ModuleLoad> loads_;
};

}  // namespace vaultix::platform
