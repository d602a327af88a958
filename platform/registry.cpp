#include "platform/registry.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/thread_safety.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// An open key: the configuration it reads and its path below HKLM.
struct OpenKey {
  const platform::MachineConfig* config;  // nullptr: no machine configuration; configurations are never freed
  std::string path;
};

// Handles count up from here and wrap below the predefined keys; a closed
// handle's value is not handed out again until the counter comes round, so
// a use after close is caught.
constexpr vmm::RegKey kFirstHandle = 0x00001000;
constexpr vmm::RegKey kLastHandle = 0x7FFFFFFF;

struct RegistryState {
  Mutex mutex;
  std::unordered_map<vmm::RegKey, OpenKey> open GUARDED_BY(mutex);
  vmm::RegKey next GUARDED_BY(mutex) = kFirstHandle;
};

RegistryState& State() {
  static RegistryState* state = new RegistryState;  // never destroyed: threads may outlive statics
  return *state;
}

// The key that `handle` names, or false when it names none. Mutex held.
bool Resolve(RegistryState& s, vmm::RegKey handle, OpenKey* key) REQUIRES(s.mutex) {
  if (handle == vmm::HKEY_LOCAL_MACHINE) {
    *key = OpenKey{platform::CurrentMachineConfig(), std::string()};
    return true;
  }
  auto it = s.open.find(handle);
  if (it == s.open.end()) return false;
  *key = it->second;
  return true;
}

// True when `sub` is a usable relative path: no empty component.
bool WellFormed(std::string_view sub) {
  size_t start = 0;
  for (;;) {
    size_t end = sub.find('\\', start);
    if (end == start || start == sub.size()) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

vmm::RegKey NewHandle(RegistryState& s) REQUIRES(s.mutex) {
  for (;;) {
    vmm::RegKey h = s.next;
    s.next = h == kLastHandle ? kFirstHandle : h + 1;
    if (s.open.find(h) == s.open.end()) return h;
  }
}

}  // namespace

namespace vmm {

uint32_t RegOpenKey(RegKey parent, const char* subKey, RegKey* result) {
  platform::ProcessorReleased released;
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  RegistryState& s = State();
  MutexLock lock(s.mutex);
  OpenKey key;
  if (!Resolve(s, parent, &key)) return ERROR_INVALID_HANDLE;
  std::string_view sub = subKey != nullptr ? std::string_view(subKey) : std::string_view();
  if (!sub.empty()) {
    if (!WellFormed(sub)) return ERROR_FILE_NOT_FOUND;
    if (!key.path.empty()) key.path += '\\';
    key.path.append(sub.data(), sub.size());
    if (key.config == nullptr || !platform::RegistryKeyExists(*key.config, key.path)) return ERROR_FILE_NOT_FOUND;
  }
  RegKey handle = NewHandle(s);
  s.open.emplace(handle, std::move(key));
  *result = handle;
  return ERROR_SUCCESS;
}

uint32_t RegQueryValueEx(RegKey key, const char* valueName, uint32_t* /*reserved*/, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize) {
  platform::ProcessorReleased released;
  auto fail = [&](uint32_t code) {
    if (type != nullptr) *type = 0;
    if (dataSize != nullptr) *dataSize = 0;
    return code;
  };
  RegistryState& s = State();
  MutexLock lock(s.mutex);
  OpenKey open;
  if (!Resolve(s, key, &open)) return fail(ERROR_INVALID_HANDLE);
  if (data != nullptr && dataSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (valueName == nullptr || *valueName == '\0' || open.config == nullptr) return fail(ERROR_FILE_NOT_FOUND);
  const platform::RegistryValue* value = platform::FindRegistryValue(*open.config, open.path, valueName);
  if (value == nullptr) return fail(ERROR_FILE_NOT_FOUND);
  // Sizes of the machine's values fit 32 bits: machine.ini lines are short.
  uint32_t size = static_cast<uint32_t>(value->data.size() + 1);
  if (type != nullptr) *type = REG_SZ;
  if (data == nullptr) {
    if (dataSize != nullptr) *dataSize = size;
    return ERROR_SUCCESS;
  }
  if (*dataSize < size) {
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, value->data.c_str(), size);
  *dataSize = size;
  return ERROR_SUCCESS;
}

uint32_t RegCloseKey(RegKey key) {
  platform::ProcessorReleased released;
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  RegistryState& s = State();
  MutexLock lock(s.mutex);
  return s.open.erase(key) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace vmm

namespace platform {

uint32_t OpenRegistryKeyCount() {
  ProcessorReleased released;  // takes the registry's lock, like the services
  RegistryState& s = State();
  MutexLock lock(s.mutex);
  return static_cast<uint32_t>(s.open.size());
}

}  // namespace platform
}  // namespace vaultix
