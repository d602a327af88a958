#include "engine/companions/scanner.h"

#include "engine/capture/held_back_files.h"
#include "engine/core/driver.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/strings.h"
#include "platform/registry.h"
#include "platform/vmm_info.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"

namespace vaultix {
namespace {

constexpr const char* SCANNER_CORE_FILE = "ZPCORE.VXD";
constexpr const char* SCANNER_ENGINE_FILE = "ZPENG32.VXD";
constexpr const char* SCANNER_KEY = "SOFTWARE\\Tarnell\\Probe95";
constexpr const char* SCANNER_APP_PATH_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\PROBE32.EXE";

// Calls one scanner service with up to three arguments; answers its EAX,
// or 1 when the call did not reach the scanner (carry set).
uint32_t CallScanner(uint16_t service, uintptr_t first, uintptr_t second, uintptr_t third) {
  vxd::ServiceRegisters regs{};
  regs.ebx = first;
  regs.ecx = second;
  regs.edx = third;
  vmm::VxDCall(SCANNER_DEVICE_ID, service, &regs);
  return regs.carry ? ERROR_INVALID_FUNCTION : static_cast<uint32_t>(regs.eax);
}

// Loads one scanner file from the directory of the VMM's executable.
bool LoadScannerFile(const char* fileName) {
  const char* execPath = vmm::Get_Exec_Path(nullptr);
  if (execPath == nullptr) return false;
  char path[PATH_BUFFER_SIZE];
  SplitDirectory(execPath, path);
  JoinPath(path, fileName);
  return vmm::VXDLDR_LoadDevice(path, vmm::VXDLDR_INIT_DEVICE, nullptr) == 0;
}

bool LoadScanner() {
  if (!LoadScannerFile(SCANNER_CORE_FILE)) return false;
  if (!LoadScannerFile(SCANNER_ENGINE_FILE)) return false;
  vxd::ServiceRegisters regs{};
  vmm::VxDCall(SCANNER_DEVICE_ID, SCANNER_GET_VERSION, &regs);
  return !regs.carry && static_cast<uint32_t>(regs.eax) >= SCANNER_MIN_VERSION;
}

// Reads the string value `name` of the key `keyPath` (at most 260 bytes
// with its zero) into `out`; the key is closed on every path.
bool ReadScannerValue(const char* keyPath, const char* name, char* out) {
  vmm::RegKey key = 0;
  if (vmm::RegOpenKey(vmm::HKEY_LOCAL_MACHINE, keyPath, &key) != 0) return false;
  uint32_t type = 0;
  uint32_t size = PATH_BUFFER_SIZE;
  bool read = vmm::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(out), &size) == 0;
  vmm::RegCloseKey(key);
  // A value without its own terminating zero stays bounded.
  if (read) out[size < PATH_BUFFER_SIZE ? size : PATH_BUFFER_SIZE - 1] = 0;
  return read;
}

// The scanner's data directory, in its short form, into the 260-byte `out`.
bool FindScannerData(char* out) {
  char value[PATH_BUFFER_SIZE];
  if (!ReadScannerValue(SCANNER_KEY, "DAT", value) && !ReadScannerValue(SCANNER_APP_PATH_KEY, "Path", value)) {
    return false;
  }
  // INT 21h 7160h, CL = 1: the short path name of the directory.
  ifs::DosRegisters regs{0x7160, 0, 0x0001, 0, reinterpret_cast<uintptr_t>(value), reinterpret_cast<uintptr_t>(out),
                         false};
  bool carry = false;
  DosCall(&regs, &carry);
  return !carry;
}

}  // namespace

void ScannerSetup() {
  if (!LoadScanner()) return;
  char dataDirectory[PATH_BUFFER_SIZE];
  if (!FindScannerData(dataDirectory)) return;
  // Kept by the scanner for as long as its context lives: never freed.
  void* params = MemAllocZero(SCANNER_PARAMS_SIZE);
  if (params == nullptr) return;
  if (CallScanner(SCANNER_PREPARE, reinterpret_cast<uintptr_t>(dataDirectory), reinterpret_cast<uintptr_t>(params),
                  0) != 0) {
    return;
  }
  if (CallScanner(SCANNER_OPEN_CONTEXT, reinterpret_cast<uintptr_t>(&driverState.scannerContext),
                  reinterpret_cast<uintptr_t>(params), 0) != 0) {
    // A scanner that failed must not leave a half-made context behind.
    driverState.scannerContext = 0;
    return;
  }
  CallScanner(SCANNER_SET_OPTION, driverState.scannerContext, SCANNER_OPTION_VALUE, 0);
}

uint32_t ScanFile(const char* path) {
  // One read: code 11 may zero the word at any time.
  uint32_t context = driverState.scannerContext;
  if (context == 0) return SCAN_CLEAN;
  uint32_t result = 0;
  uint32_t r =
      CallScanner(SCANNER_CHECK_FILE, context, reinterpret_cast<uintptr_t>(path), reinterpret_cast<uintptr_t>(&result));
  if (r != 0) return SCAN_CLEAN;  // no answer about the file: the record stays as it is
  if ((result & SCAN_INFECTED_MASK) == 0) {
    ReleaseHeldBack(path);
    return SCAN_CLEAN;
  }
  RecordHeldBack(path);
  return SCAN_INFECTED;
}

}  // namespace vaultix
