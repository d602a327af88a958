/*
 * Answers queries from two sources: version and path are looked up in the current machine
 * configuration on each call, while the initialisation state lives in one process-wide atomic.
 */
#include "platform/vmm_info.h"

#include <atomic>

#include "platform/machine_config.h"

namespace vaultix {
namespace {

std::atomic<uint32_t> g_initState{platform::kSystemInitializing};

}  // namespace

namespace platform {

// Release pairs with the acquire in VMM_GetSystemInitState, so a thread that reads the new state
// also sees what was written before it.
void SetSystemInitState(uint32_t state) { g_initState.store(state, std::memory_order_release); }

}  // namespace platform

namespace vmm {

uint32_t Get_VMM_Version() {
  const platform::MachineConfig* config = platform::CurrentMachineConfig();
  if (config == nullptr || !config->vmmVersion) return platform::kDefaultVmmVersion;
  return *config->vmmVersion;
}

uint32_t VMM_GetSystemInitState() { return g_initState.load(std::memory_order_acquire); }

const char* Get_Exec_Path(uint32_t* lengthThroughLastBackslash) {
  const platform::MachineConfig* config = platform::CurrentMachineConfig();
  if (config == nullptr || config->execPath.empty()) {
    if (lengthThroughLastBackslash != nullptr) *lengthThroughLastBackslash = 0;
    return nullptr;
  }
  if (lengthThroughLastBackslash != nullptr) {
    // The index is zero-based, hence the +1: C:\VMM32.VXD finds 2 and gives 3; without a backslash
    // the length is 0 though the path is still returned.
    size_t last = config->execPath.rfind('\\');
    *lengthThroughLastBackslash = last == std::string::npos ? 0 : static_cast<uint32_t>(last + 1);
  }
  return config->execPath.c_str();
}

}  // namespace vmm
}  // namespace vaultix
