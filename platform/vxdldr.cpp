#include "platform/vxdldr.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"

namespace vaultix::platform {
namespace {

// One mapped copy of a module file. The last reference unmaps it: the
// registry holds one, and so does every call into the device while it runs.
// The memory file stays open while the module is mapped: the host loader
// knows a module by the path it was opened by ("/proc/self/fd/N") and would
// answer a later load through the same descriptor number with this module.
struct Module {
  void* handle = nullptr;
  int fd = -1;
  ~Module() {
    ProcessorReleased released(InTimeoutCallbackThen::KeepProcessor);  // the host loader's lock
    if (handle != nullptr) {
      dlclose(handle);
      // A module the host loader keeps resident (one with unique symbols)
      // keeps its path: the descriptor number must not be handed out again.
      if (void* resident = dlopen(Path().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(resident);
        return;
      }
    }
    if (fd >= 0) close(fd);
  }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

struct Device {
  const vxd::DeviceDescriptor* ddb = nullptr;
  DeviceInstance instance = 0;
  std::shared_ptr<Module> module;  // null for a device linked into the program
  std::string dosPath;             // the file it was loaded from; "" when linked in
  bool registered = true;
};

// Read and changed holding the processor.
struct Registry {
  std::vector<std::shared_ptr<Device>> devices;  // load order
  DeviceInstance nextInstance = 1;
  // Modules of forgotten devices: never unmapped, see ForgetAllDevices.
  std::vector<std::shared_ptr<Module>> retired;
};

Registry& State() {
  static Registry* registry = new Registry;  // outlives every thread
  return *registry;
}

thread_local std::string t_lastLoadError;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool PathsEqual(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// The descriptor's name without its blank fill.
std::string DeviceName(const vxd::DeviceDescriptor* ddb) {
  size_t n = 0;
  while (n < sizeof ddb->name && ddb->name[n] != 0) ++n;
  while (n > 0 && ddb->name[n - 1] == ' ') --n;
  return std::string(ddb->name, n);
}

bool NameMatches(const vxd::DeviceDescriptor* ddb, const char* name) {
  size_t n = std::strlen(name);
  while (n > 0 && name[n - 1] == ' ') --n;
  std::string own = DeviceName(ddb);
  if (own.size() != n || n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiUpper(own[i]) != AsciiUpper(name[i])) return false;
  }
  return true;
}

// The loaded device that `ddb` would duplicate. Processor held.
std::shared_ptr<Device> FindSameDevice(const vxd::DeviceDescriptor* ddb) {
  std::string name = DeviceName(ddb);
  for (const auto& d : State().devices) {
    if (ddb->deviceId != 0 ? d->ddb->deviceId == ddb->deviceId
                           : d->ddb->deviceId == 0 && NameMatches(d->ddb, name.c_str())) {
      return d;
    }
  }
  return nullptr;
}

std::shared_ptr<Device> FindById(uint16_t deviceId) {
  if (deviceId == 0) return nullptr;  // the undefined ID names no device
  for (const auto& d : State().devices) {
    if (d->ddb->deviceId == deviceId) return d;
  }
  return nullptr;
}

std::shared_ptr<Device> FindByName(const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& d : State().devices) {
    if (NameMatches(d->ddb, name)) return d;
  }
  return nullptr;
}

std::shared_ptr<Device> FindByInstance(DeviceInstance instance) {
  for (const auto& d : State().devices) {
    if (d->instance == instance) return d;
  }
  return nullptr;
}

// Takes `device` out of the registry. Processor held.
void Unregister(const std::shared_ptr<Device>& device) {
  auto& devices = State().devices;
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    if (*it == device) {
      devices.erase(it);
      break;
    }
  }
  device->registered = false;
}

// Calls the device's control procedure. Processor held; `device` keeps the
// module mapped even if the device is unloaded while it waits.
void Deliver(const std::shared_ptr<Device>& device, uint32_t message, vxd::ControlRegisters* regs) {
  regs->carry = false;
  device->ddb->control(message, regs);
}

// Adds a device and, when asked, initialises it; a device that refuses the
// init is taken out again. Answers 0 or ERROR_DLL_INIT_FAILED. Processor
// held.
uint32_t RegisterAndInit(const vxd::DeviceDescriptor* ddb, std::shared_ptr<Module> module, const char* dosPath,
                         uint32_t flags) {
  Registry& r = State();
  auto device = std::make_shared<Device>();
  device->ddb = ddb;
  device->module = std::move(module);
  device->dosPath = dosPath != nullptr ? dosPath : "";
  do {
    device->instance = r.nextInstance++;
  } while (device->instance == 0);
  r.devices.push_back(device);
  if ((flags & vmm::VXDLDR_INIT_DEVICE) == 0) return ERROR_SUCCESS;
  vxd::ControlRegisters regs{};
  regs.ebx = kSystemVmHandle;
  Deliver(device, vxd::Sys_Dynamic_Device_Init, &regs);
  if (!regs.carry) return ERROR_SUCCESS;
  if (device->registered) Unregister(device);
  return ERROR_DLL_INIT_FAILED;
}

// ---- Reading the module file -------------------------------------------------

uint32_t Ring0Call(ifs::Ring0Registers* regs) {
  vmm::IFSMgr_Ring0_FileIO(regs);
  return regs->carry ? static_cast<uint32_t>(regs->eax) : ERROR_SUCCESS;
}

// Reads the whole file at `dosPath` with ring-0 file I/O into *bytes.
uint32_t ReadModuleFile(const char* dosPath, std::vector<uint8_t>* bytes, std::string* why) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_OPENCREATFILE;
  regs.ebx = ifs::ACCESS_READONLY | ifs::SHARE_DENYWRITE;
  regs.edx = ifs::ACTION_OPENEXISTING;
  regs.esi = reinterpret_cast<uintptr_t>(dosPath);
  if (uint32_t e = Ring0Call(&regs)) {
    *why = "cannot open the module file";
    return e;
  }
  uintptr_t handle = regs.eax;
  regs = {};
  regs.eax = ifs::R0_GETFILESIZE;
  regs.ebx = handle;
  uint32_t error = Ring0Call(&regs);
  uint32_t size = static_cast<uint32_t>(regs.eax);
  if (error != 0) {
    *why = "cannot get the size of the module file";
  } else if (size == 0) {
    error = ERROR_INVALID_PARAMETER;
    *why = "the module file is empty";
  } else {
    ProcessorReleased released;  // the host heap
    try {
      bytes->resize(size);
    } catch (const std::bad_alloc&) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      *why = "no memory for the module's bytes";
    }
  }
  if (error == 0) {
    uint32_t done = 0;
    while (error == 0 && done < size) {
      regs = {};
      regs.eax = ifs::R0_READFILE;
      regs.ebx = handle;
      regs.ecx = size - done;
      regs.edx = done;
      regs.esi = reinterpret_cast<uintptr_t>(bytes->data() + done);
      error = Ring0Call(&regs);
      if (error != 0) {
        *why = "cannot read the module file";
      } else if (regs.eax == 0) {
        error = ERROR_HANDLE_EOF;
        *why = "the module file ended before its size";
      } else {
        done += static_cast<uint32_t>(regs.eax);
      }
    }
  }
  regs = {};
  regs.eax = ifs::R0_CLOSEFILE;
  regs.ebx = handle;
  Ring0Call(&regs);  // the bytes are read: a failing close changes nothing
  return error;
}

// Maps `bytes` as a shared object from an anonymous memory file and finds
// its descriptor. Host work only: the caller has given up the processor.
uint32_t MapModule(const char* fileName, const std::vector<uint8_t>& bytes, std::shared_ptr<Module>* module,
                   const vxd::DeviceDescriptor** ddb, std::string* why) {
  auto mapped = std::make_shared<Module>();
  mapped->fd = memfd_create(fileName, MFD_CLOEXEC);
  if (mapped->fd < 0) {
    *why = std::string("cannot create a memory file: ") + std::strerror(errno);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(mapped->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = std::string("cannot fill the memory file: ") + std::strerror(errno);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    done += static_cast<size_t>(n);
  }
  dlerror();
  mapped->handle = dlopen(mapped->Path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (mapped->handle == nullptr) {
    const char* dlText = dlerror();
    *why = std::string("not a loadable module: ") + (dlText != nullptr ? dlText : "unknown reason");
    return ERROR_INVALID_PARAMETER;
  }
  void* handle = mapped->handle;
  void* symbol = dlsym(handle, vxd::kDescriptorExport);
  const vxd::DeviceDescriptor* descriptor =
      symbol != nullptr ? *static_cast<const vxd::DeviceDescriptor* const*>(symbol) : nullptr;
  if (descriptor == nullptr || descriptor->control == nullptr) {
    *why = symbol == nullptr ? std::string("no descriptor export ") + vxd::kDescriptorExport
                             : std::string("the descriptor export holds no device with a control procedure");
    return ERROR_INVALID_PARAMETER;  // `mapped` unmaps the module
  }
  *module = std::move(mapped);
  *ddb = descriptor;
  return ERROR_SUCCESS;
}

const char* FileNamePart(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != 0; ++p) {
    if (*p == '\\' || *p == ':') name = p + 1;
  }
  return *name != 0 ? name : "module";
}

uint32_t LoadDevice(const char* dosPath, uint32_t flags, const vxd::DeviceDescriptor** descriptor, std::string* why) {
  if (dosPath == nullptr || dosPath[0] == 0) {
    *why = "no module path";
    return ERROR_INVALID_PARAMETER;
  }
  {
    Ring0Scope ring0;
    for (const auto& d : State().devices) {
      if (!d->dosPath.empty() && PathsEqual(d->dosPath, dosPath)) {
        *descriptor = d->ddb;
        return ERROR_SUCCESS;
      }
    }
  }
  std::vector<uint8_t> bytes;
  if (uint32_t e = ReadModuleFile(dosPath, &bytes, why)) return e;
  std::shared_ptr<Module> module;
  const vxd::DeviceDescriptor* ddb = nullptr;
  {
    ProcessorReleased released;  // the host's loader
    uint32_t e = MapModule(FileNamePart(dosPath), bytes, &module, &ddb, why);
    std::vector<uint8_t>().swap(bytes);
    if (e != 0) return e;
  }
  Ring0Scope ring0;
  if (std::shared_ptr<Device> existing = FindSameDevice(ddb)) {
    *descriptor = existing->ddb;
    return ERROR_SUCCESS;  // `module`, the second copy, is unmapped on the way out
  }
  if (uint32_t e = RegisterAndInit(ddb, std::move(module), dosPath, flags)) {
    *why = "the device refused Sys_Dynamic_Device_Init";
    return e;
  }
  *descriptor = ddb;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t RegisterStaticDevice(const vxd::DeviceDescriptor* descriptor, uint32_t flags) {
  if (descriptor == nullptr || descriptor->control == nullptr) return ERROR_INVALID_PARAMETER;
  Ring0Scope ring0;
  if (FindSameDevice(descriptor) != nullptr) return ERROR_ALREADY_EXISTS;
  return RegisterAndInit(descriptor, nullptr, nullptr, flags);
}

DeviceInstance FindDeviceById(uint16_t deviceId) {
  Ring0Scope ring0;
  std::shared_ptr<Device> d = FindById(deviceId);
  return d != nullptr ? d->instance : 0;
}

DeviceInstance FindDeviceByName(const char* name) {
  Ring0Scope ring0;
  std::shared_ptr<Device> d = FindByName(name);
  return d != nullptr ? d->instance : 0;
}

DeviceInstance FindDeviceByDescriptor(const vxd::DeviceDescriptor* ddb) {
  Ring0Scope ring0;
  for (const auto& d : State().devices) {
    if (d->ddb == ddb) return d->instance;
  }
  return 0;
}

const vxd::DeviceDescriptor* DeviceDescriptorOf(DeviceInstance instance) {
  Ring0Scope ring0;
  std::shared_ptr<Device> d = FindByInstance(instance);
  return d != nullptr ? d->ddb : nullptr;
}

bool SendControlMessage(uint16_t deviceId, uint32_t message, vxd::ControlRegisters* regs) {
  Ring0Scope ring0;
  std::shared_ptr<Device> d = FindById(deviceId);
  if (d == nullptr) {
    regs->carry = true;
    return false;
  }
  Deliver(d, message, regs);
  return true;
}

bool SendControlMessageTo(DeviceInstance instance, uint32_t message, vxd::ControlRegisters* regs) {
  Ring0Scope ring0;
  std::shared_ptr<Device> d = instance != 0 ? FindByInstance(instance) : nullptr;
  if (d == nullptr) {
    regs->carry = true;
    return false;
  }
  Deliver(d, message, regs);
  return true;
}

uint32_t BroadcastControlMessage(uint32_t message, const vxd::ControlRegisters& regs) {
  Ring0Scope ring0;
  std::vector<std::shared_ptr<Device>> snapshot = State().devices;
  uint32_t refused = 0;
  for (const auto& d : snapshot) {
    if (!d->registered) continue;  // unloaded while an earlier device waited
    vxd::ControlRegisters copy = regs;
    Deliver(d, message, &copy);
    if (copy.carry) ++refused;
  }
  return refused;
}

uint32_t LoadedDeviceCount() {
  Ring0Scope ring0;
  return static_cast<uint32_t>(State().devices.size());
}

void ForgetAllDevices() {
  Ring0Scope ring0;
  Registry& r = State();
  for (const auto& d : r.devices) {
    d->registered = false;
    if (d->module != nullptr) r.retired.push_back(d->module);
  }
  r.devices.clear();
}

const char* LastLoadErrorText() { return t_lastLoadError.c_str(); }

}  // namespace vaultix::platform

namespace vaultix::vmm {

using platform::Device;

uint32_t VXDLDR_LoadDevice(const char* dosPath, uint32_t flags, const vxd::DeviceDescriptor** descriptor) {
  const vxd::DeviceDescriptor* loaded = nullptr;
  std::string why;
  uint32_t e = platform::LoadDevice(dosPath, flags, &loaded, &why);
  platform::t_lastLoadError = e == 0 ? std::string() : std::string(dosPath != nullptr ? dosPath : "") + ": " + why;
  if (descriptor != nullptr) *descriptor = e == 0 ? loaded : nullptr;
  return e;
}

uint32_t VXDLDR_UnloadDevice(uint16_t deviceId, const char* name) {
  platform::Ring0Scope ring0;
  std::shared_ptr<Device> d = deviceId != 0 ? platform::FindById(deviceId) : platform::FindByName(name);
  if (d == nullptr) return ERROR_FILE_NOT_FOUND;
  vxd::ControlRegisters regs{};
  regs.ebx = platform::kSystemVmHandle;
  platform::Deliver(d, vxd::Sys_Dynamic_Device_Exit, &regs);
  if (regs.carry) return ERROR_ACCESS_DENIED;
  if (d->registered) platform::Unregister(d);
  return ERROR_SUCCESS;  // the module goes when `d`, the last reference, does
}

void VxDCall(uint16_t deviceId, uint16_t service, vxd::ServiceRegisters* regs) {
  platform::Ring0Scope ring0;
  std::shared_ptr<Device> d = platform::FindById(deviceId);
  if (d == nullptr || d->ddb->services == nullptr || service >= d->ddb->serviceCount ||
      d->ddb->services[service] == nullptr) {
    regs->carry = true;
    return;
  }
  regs->carry = false;
  d->ddb->services[service](regs);
}

}  // namespace vaultix::vmm

namespace vaultix::platform {

bool CallProtectedModeApi(uint16_t deviceId, vxd::ClientRegisters* client) {
  Ring0Scope ring0;
  const vxd::DeviceDescriptor* ddb = DeviceDescriptorOf(FindDeviceById(deviceId));
  if (ddb == nullptr || ddb->pmApi == nullptr) {
    client->eflags |= vxd::CF_MASK;
    return false;
  }
  ddb->pmApi(client);
  return true;
}

}  // namespace vaultix::platform
