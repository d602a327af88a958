#include "platform/machine.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/vmm_info.h"
#include "platform/vwin32.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"

namespace vaultix::platform {
namespace {

// The machine that owns the process's platform, or nullptr.
std::atomic<Machine*> g_running{nullptr};

constexpr std::string_view kStaticVxdKeys = "System\\CurrentControlSet\\Services\\VxD\\";

std::string DescribeCode(uint32_t code) {
  const char* name = Win32ErrorName(code);
  return name != nullptr ? std::string(name) : "error " + std::to_string(code);
}

// True when `path` names a key right below the static-device keys.
bool IsStaticVxdKey(const std::string& path) {
  if (path.size() <= kStaticVxdKeys.size()) return false;
  if (!MachineNamesEqual(std::string_view(path).substr(0, kStaticVxdKeys.size()), kStaticVxdKeys)) return false;
  // A further backslash means a deeper key: "...\VxD\FOO" passes, "...\VxD\FOO\Parms" does not.
  return path.find('\\', kStaticVxdKeys.size()) == std::string::npos;
}

}  // namespace

Machine::~Machine() { Stop(); }

uint32_t Machine::Start(const std::string& folder, Failure* error) {
  auto fail = [error](uint32_t code, std::string text) {
    if (error != nullptr) *error = {code, std::move(text)};
    return code;
  };
  Machine* expected = nullptr;
  if (!g_running.compare_exchange_strong(expected, this)) {
    return fail(ERROR_ALREADY_EXISTS,
                expected == this ? "the machine runs already" : "another machine runs in this process");
  }
  std::error_code ignored;
  if (!std::filesystem::is_directory(folder, ignored)) {
    g_running.store(nullptr);
    return fail(ERROR_PATH_NOT_FOUND, folder + ": no such machine folder");
  }
  MachineConfig config;
  MachineConfigFailure configError;
  std::string iniPath = folder + "/" + kMachineIniName;
  if (uint32_t e = LoadMachineConfigFile(iniPath, &config, &configError)) {
    g_running.store(nullptr);
    return fail(e, configError.text.empty() ? iniPath + ": " + DescribeCode(e) : configError.text);
  }
  // Names cross the code page from the first mount on.
  if (uint32_t e = ifs::SetOemCodePage(CodePageCharset(config))) {
    g_running.store(nullptr);
    return fail(e, iniPath + ": code page " + CodePageCharset(config) + " is not available on this host");
  }
  config_ = std::move(config);
  loads_.clear();
  mounted_.clear();
  InstallMachineConfig(config_);
  SetSystemInitState(kSystemInitializing);

  for (const DriveMapping& drive : config_.drives) {
    auto number = static_cast<uint32_t>(drive.letter - 'A' + 1);
    if (uint32_t e = fsd::MountHostDrive(number, drive.hostDir.c_str())) {
      std::string text =
          std::string("drive ") + drive.letter + ": cannot mount " + drive.hostDir + ": " + DescribeCode(e);
      UnmountAll();
      ClearMachineConfig();
      config_ = {};
      ifs::SetOemCodePage(CodePageCharset(config_));
      g_running.store(nullptr);
      return fail(e, std::move(text));
    }
    mounted_.push_back(number);
  }

  vwin32::StartThreadEndDelivery();
  running_ = true;
  LoadStaticDevices();
  SetSystemInitState(kSystemInitComplete);
  vxd::ControlRegisters regs{};
  regs.ebx = kSystemVmHandle;
  BroadcastControlMessage(vxd::Kernel32_Initialized, regs);
  if (error != nullptr) *error = {};
  return ERROR_SUCCESS;
}

void Machine::LoadStaticDevices() {
  for (const RegistryKey& key : config_.registry) {
    if (!IsStaticVxdKey(key.path)) continue;
    for (const RegistryValue& value : key.values) {
      if (MachineNamesEqual(value.name, "StaticVxD") && !value.data.empty()) {
        LoadOne(value.data, "registry HKLM\\" + key.path + " StaticVxD");
      }
    }
  }
  if (const ProfileSection* section = FindProfileSection(config_, "386Enh")) {
    for (const ProfileEntry& entry : section->entries) {
      if (!MachineNamesEqual(entry.key, "device") || entry.value.empty() || entry.value[0] == '*') continue;
      LoadOne(entry.value, "SYSTEM.INI [386Enh] device=");
    }
  }
  for (const std::string& module : config_.startModules) LoadOne(module, "machine.ini [machine] load=");
}

void Machine::LoadOne(const std::string& path, const std::string& source) {
  for (const ModuleLoad& earlier : loads_) {
    // A path that failed earlier is not tried again either, and the first source stays recorded.
    if (MachineNamesEqual(earlier.path, path)) return;  // named by more than one source
  }
  ModuleLoad load;
  load.path = path;
  load.source = source;
  const vxd::DeviceDescriptor* ddb = nullptr;
  load.code = vmm::VXDLDR_LoadDevice(path.c_str(), vmm::VXDLDR_INIT_DEVICE, &ddb);
  if (load.code == 0) {
    // The descriptor is read only after success; it starts as nullptr.
    load.deviceId = ddb->deviceId;
  } else {
    load.text = LastLoadErrorText();
  }
  loads_.push_back(std::move(load));
}

std::vector<ModuleLoad> Machine::FailedLoads() const {
  std::vector<ModuleLoad> failed;
  for (const ModuleLoad& load : loads_) {
    if (load.code != 0) failed.push_back(load);
  }
  return failed;
}

void Machine::UnmountAll() {
  for (uint32_t drive : mounted_) fsd::UnmountHostDrive(drive);
  mounted_.clear();
}

void Machine::Stop() {
  if (!running_) return;
  vxd::ControlRegisters regs{};
  regs.ebx = kSystemVmHandle;
  BroadcastControlMessage(vxd::Kernel32_Shutdown, regs);
  // Ring-0 threads still deliver Terminate_Thread as they end.
  vwin32::JoinRing0Threads();
  vwin32::StopThreadEndDelivery();
  vwin32::ForgetDeviceHandles();
  ifs::RemoveAllHooks();
  UnmountAll();
  ForgetAllDevices();
  ClearMachineConfig();
  SetSystemInitState(kSystemInitializing);
  config_ = {};
  ifs::SetOemCodePage(CodePageCharset(config_));  // back to the default, CP437
  running_ = false;
  g_running.store(nullptr);
}

}  // namespace vaultix::platform
