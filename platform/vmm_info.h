// The VMM's information services: its version, how far the system's
// initialisation has come, and the path of the VMM's executable. Version and
// path come from the current machine configuration
// (platform/machine_config.h); the initialisation state is set by the
// machine as it starts. None of these waits; all may be called from any
// thread, time-out callbacks included.
#pragma once

#include <cstdint>

namespace vaultix::platform {

// Version reported when the configuration sets none: 4.00.
inline constexpr uint32_t kDefaultVmmVersion = 0x400;

// Values of the system's initialisation state. The bit that drivers test is
// kSystemInitComplete: clear while devices are still being initialised
// (SYSTEM.INI is still meaningful then), set once initialisation has
// completed.
inline constexpr uint32_t kSystemInitializing = 0x00000000;  // state at process start
inline constexpr uint32_t kSystemInitComplete = 0x40000000;

// Sets what VMM_GetSystemInitState answers from now on. Thread-safe.
void SetSystemInitState(uint32_t state);

}  // namespace vaultix::platform

namespace vaultix::vmm {

// The VMM's version, major in the high byte and minor in the low byte
// (0x40A is 4.10): the configuration's vmm_version, or kDefaultVmmVersion
// when there is no configuration or it sets none.
uint32_t Get_VMM_Version();

// The initialisation state last set with platform::SetSystemInitState
// (kSystemInitializing until then).
uint32_t VMM_GetSystemInitState();

// The full DOS path of the VMM's executable (C:\WINDOWS\SYSTEM\VMM32.VXD),
// owned by the configuration (valid while it is installed, and never
// dangling); *lengthThroughLastBackslash (when non-null) is the number of
// characters up to and including its last backslash (18 for that path).
// Answers nullptr, and 0 in *lengthThroughLastBackslash, when the
// configuration names no executable or no configuration is installed.
const char* Get_Exec_Path(uint32_t* lengthThroughLastBackslash);

}  // namespace vaultix::vmm
