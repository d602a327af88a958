#include "engine/core/driver.h"

#include "engine/background/worker.h"
#include "engine/capture/tracked_files.h"
#include "engine/capture/untracked_opens.h"
#include "engine/companions/scanner.h"
#include "engine/control/pm_api.h"
#include "engine/control/win32_control.h"
#include "engine/core/driver_state.h"
#include "engine/core/hook.h"
#include "engine/core/kernel_services.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/strings.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/vmm_info.h"
#include "platform/vwin32.h"

namespace vaultix {
namespace {

constexpr uint32_t COPY_BUFFER_SIZE = 16384;
constexpr uint32_t INIT_COMPLETE_BIT = 0x40000000;

void WorkerEntry(uintptr_t) { WorkerMain(CurrentThread()); }

// Reads a registry string value of at most 260 bytes into `out`; true on success.
bool ReadRegistryString(vmm::RegKey key, const char* name, char* out) {
  uint32_t type = 0;
  uint32_t size = PATH_BUFFER_SIZE;
  if (vmm::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(out), &size) != 0) return false;
  out[size < PATH_BUFFER_SIZE ? size : PATH_BUFFER_SIZE - 1] = 0;  // a value without its own zero stays bounded
  return true;
}

}  // namespace

vxd::DeviceDescriptor Vaultix_DDB = {
    0,       // next
    0x0400,  // interface level
    VAULTIX_DEVICE_ID,
    1,  // major version
    2,  // minor version
    0,  // flags
    {'V', 'a', 'u', 'l', 't', 'i', 'x', ' '},
    0x80000000,  // no particular initialisation order
    ControlProcedure,
    nullptr,  // no V86 API
    ProtectedModeEntry,
    nullptr,  // no services for other drivers
    0,
};

// Searches the copy backwards but answers a pointer into fullPath, since the index k fits both.
// "C:\WIN\A.VXD" gives "C:\WIN" and "A.VXD", "C:A.VXD" gives "C:" and "A.VXD", and a name without
// a separator gives an empty directory.
const char* SplitDirectory(const char* fullPath, char* out) {
  StringCopyBounded(out, fullPath, PATH_BUFFER_SIZE - 1);
  for (uint32_t k = StringLength(out); k-- > 0;) {
    if (out[k] == '\\') {
      out[k] = 0;
      return fullPath + k + 1;
    }
    if (out[k] == ':') {
      out[k + 1] = 0;
      return fullPath + k + 1;
    }
  }
  out[0] = 0;
  return fullPath;
}

char* JoinPath(char* directory, const char* fileName) {
  uint32_t n = StringLength(directory);
  // The limit keeps the last byte for the zero: at n = 259 no backslash is added and the name is
  // cut to nothing.
  if (n > 0 && directory[n - 1] != '\\' && n < PATH_BUFFER_SIZE - 1) directory[n++] = '\\';
  directory[n] = 0;
  StringCopyBounded(directory + n, fileName, PATH_BUFFER_SIZE - 1 - n);
  return directory;
}

// `out` counts only when the answer is true, since each "Device" entry tried overwrites it.
// "StaticVxD" and "Device" name a file and lose their last part, while "Path" is used whole.
bool FindInstallDir(char* out) {
  char value[PATH_BUFFER_SIZE];
  vmm::RegKey key = 0;
  if (vmm::RegOpenKey(vmm::HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\VxD\\Vaultix", &key) == 0) {
    bool read = ReadRegistryString(key, "StaticVxD", value);
    vmm::RegCloseKey(key);
    if (read) {
      SplitDirectory(value, out);
      return true;
    }
  }
  // The VMM offers its profile-string services only during initialisation, so a later call skips
  // them.
  if ((vmm::VMM_GetSystemInitState() & INIT_COMPLETE_BIT) == 0) {
    for (const char* entry = vmm::Get_Profile_String(nullptr, "Device"); entry != nullptr;
         entry = vmm::Get_Next_Profile_String(entry, "Device")) {
      if (CompareNoCase(SplitDirectory(entry, out), "VAULTIX.VXD") == 0) return true;
    }
  }
  if (vmm::RegOpenKey(vmm::HKEY_LOCAL_MACHINE, "SOFTWARE\\Orbita Software\\Keepwell", &key) != 0) return false;
  bool read = ReadRegistryString(key, "Path", out);
  vmm::RegCloseKey(key);
  return read;
}

bool Initialize() {
  // Set, not added to, so that a second run leaves the offset right.
  driverState.handleModeOffset = vmm::Get_VMM_Version() >= 0x40A ? 0x26 : 0x22;

  if (driverState.installDir == nullptr) {
    char directory[PATH_BUFFER_SIZE];
    if (!FindInstallDir(directory)) return false;
    auto* copy = static_cast<char*>(MemAllocZero(StringLength(directory) + 1));
    if (copy == nullptr) return false;
    StringCopy(copy, directory);
    driverState.installDir = copy;
    // The scanner: its outcome is not looked at, a failure leaves scanning off.
    ScannerSetup();
  }
  if (driverState.copyBuffer == nullptr) {
    driverState.copyBuffer = static_cast<uint8_t*>(MemAlloc(COPY_BUFFER_SIZE));
    if (driverState.copyBuffer == nullptr) return false;
  }
  // A second installation would hand back FileSystemHook itself as the previous hook, and a
  // request passed on would never leave it.
  if (driverState.prevHook == nullptr) {
    ifs::FileSystemApiHookFunc* previous = vmm::IFSMgr_InstallFileSystemApiHook(FileSystemHook);
    if (previous == nullptr) return false;
    driverState.prevHook = previous;
  }
  // A missing worker does not fail start-up: workerThread stays 0 and the next start-up message
  // tries again.
  if (driverState.workerThread == 0) StartWorker();
  return true;
}

void StartWorker() {
  vmm::ThreadHandle thread = vmm::VWIN32_CreateRing0Thread(0, WorkerEntry, 0);
  if (thread == 0) return;
  driverState.workerThread = thread;
  SetTimeoutHandOff(WakeWorker);
  vmm::Set_Thread_Win32_Pri(thread, 1);
  // Comes last because it opens the hook to watched requests; by then the worker's handle must be
  // on record so that its own are passed on.
  ++driverState.enabled;
}

void Shutdown() {
  StopWorker();
  DetachAllVolumes();
  RemoveAllUntrackedOpens();
}

// A thread that dies inside a handler never reaches the hook's own ReleaseSlot. Its slot would
// stay taken, and a new thread with the same handle value would be mistaken for one already inside
// the driver.
void OnThreadTerminated(uint32_t thread) {
  int32_t slot = FindThreadSlot(thread);
  if (slot != NO_SLOT) ReleaseSlot(slot);
  ReleaseThreadLocks(thread);
}

void ControlProcedure(uint32_t message, vxd::ControlRegisters* regs) {
  regs->carry = false;
  switch (message) {
    case vxd::Sys_Dynamic_Device_Init:
    case vxd::Kernel32_Initialized:
      regs->carry = !Initialize();
      break;
    case vxd::Kernel32_Shutdown:
      Shutdown();
      break;
    case vxd::Terminate_Thread:
      OnThreadTerminated(regs->edi);
      break;
    case vxd::W32_DeviceIoControl:
      // The result travels in eax alone; carry stays clear even for an error code.
      regs->eax = DispatchControlCode(reinterpret_cast<const vxd::DIOCParams*>(regs->esi));
      break;
    case vxd::Sys_Dynamic_Device_Exit:
      // The hook cannot be removed and the worker is never joined: once
      // hooked, the driver refuses to be unloaded.
      regs->carry = driverState.prevHook != nullptr;
      break;
    default:
      break;
  }
}

}  // namespace vaultix
