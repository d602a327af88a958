#include "platform/vwin32.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/flat_memory.h"
#include "platform/processor.h"
#include "platform/thread_safety.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"

namespace vaultix::vwin32 {
namespace {

struct OpenDeviceRecord {
  platform::DeviceInstance instance;
};

// Read and changed holding the processor.
struct HandleTable {
  std::unordered_map<DeviceHandle, OpenDeviceRecord> open;
  DeviceHandle next = 0x00D10000;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every thread
  return *table;
}

// Ring-0 threads created for drivers, for the machine's teardown.
struct Ring0Threads {
  Mutex mutex;
  std::vector<vmm::ThreadHandle> created GUARDED_BY(mutex);
};

Ring0Threads& Threads() {
  static Ring0Threads* threads = new Ring0Threads;
  return *threads;
}

// A handle value that is neither 0 nor open. Processor held.
DeviceHandle NewHandle(HandleTable& t) {
  for (;;) {
    DeviceHandle h = t.next++;
    if (h != 0 && t.open.find(h) == t.open.end()) return h;
  }
}

// One DIOCParams in the flat region, with a word for the byte count when
// the caller's own word is not in the region.
struct FlatParams {
  vxd::DIOCParams params;
  uint32_t bytesReturned;
};

// Sends W32_DeviceIoControl to `instance` on this thread and answers the
// device's result. The flat addresses are passed on as given: the device
// checks them. Processor held.
uint32_t Deliver(platform::DeviceInstance instance, DeviceHandle handle, uint32_t code, uint32_t inFlat,
                 uint32_t inSize, uint32_t outFlat, uint32_t outSize, uint32_t* bytesReturned) {
  platform::FlatAddress block = platform::FlatAlloc(sizeof(FlatParams));
  if (block == 0) return ERROR_NOT_ENOUGH_MEMORY;
  auto* flat = static_cast<FlatParams*>(platform::FlatPointer(block, sizeof(FlatParams)));
  vxd::DIOCParams& p = flat->params;
  p.vmHandle = platform::kSystemVmHandle;
  p.dwIoControlCode = code;
  p.lpvInBuffer = inFlat;
  p.cbInBuffer = inSize;
  p.lpvOutBuffer = outFlat;
  p.cbOutBuffer = outSize;
  p.hDevice = handle;
  p.tagProcess = static_cast<uint32_t>(getpid());
  bool ownWord = false;
  if (bytesReturned != nullptr) {
    platform::FlatAddress callers = platform::FlatAddressOf(bytesReturned);
    if (callers != 0 && platform::FlatPointer(callers, sizeof(uint32_t)) != nullptr) {
      p.lpcbBytesReturned = callers;
    } else {
      ownWord = true;
      flat->bytesReturned = *bytesReturned;
      p.lpcbBytesReturned = block + static_cast<uint32_t>(offsetof(FlatParams, bytesReturned));
    }
  }
  vxd::ControlRegisters regs{};
  regs.ecx = code;
  regs.edx = handle;
  regs.esi = reinterpret_cast<uintptr_t>(&flat->params);
  uint32_t result = platform::SendControlMessageTo(instance, vxd::W32_DeviceIoControl, &regs)
                        ? static_cast<uint32_t>(regs.eax)
                        : ERROR_INVALID_HANDLE;  // the device was unloaded under the handle
  if (ownWord) *bytesReturned = flat->bytesReturned;
  platform::FlatFree(block);
  return result;
}

// True for a name that is a DOS path to a module file rather than a
// device name.
bool IsModulePath(const char* name) { return std::strchr(name, ':') != nullptr || std::strchr(name, '\\') != nullptr; }

void DeliverThreadEnd(vmm::ThreadHandle ending) {
  vxd::ControlRegisters regs{};
  regs.ebx = platform::kSystemVmHandle;
  regs.edi = ending;
  platform::BroadcastControlMessage(vxd::Terminate_Thread, regs);
}

}  // namespace

uint32_t OpenDevice(const char* name, DeviceHandle* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  *handle = 0;
  if (name == nullptr) return ERROR_FILE_NOT_FOUND;
  if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;  // the whole CreateFile name
  if (name[0] == 0) return ERROR_FILE_NOT_FOUND;
  platform::DeviceInstance instance = 0;
  if (IsModulePath(name)) {
    const vxd::DeviceDescriptor* ddb = nullptr;
    if (uint32_t e = vmm::VXDLDR_LoadDevice(name, vmm::VXDLDR_INIT_DEVICE, &ddb)) return e;
    instance = platform::FindDeviceByDescriptor(ddb);
  } else {
    instance = platform::FindDeviceByName(name);
  }
  platform::Ring0Scope ring0;
  if (instance == 0 || platform::DeviceDescriptorOf(instance) == nullptr) return ERROR_FILE_NOT_FOUND;
  HandleTable& t = Handles();
  DeviceHandle h = NewHandle(t);
  t.open.emplace(h, OpenDeviceRecord{instance});
  if (uint32_t e = Deliver(instance, h, vxd::DIOC_OPEN, 0, 0, 0, 0, nullptr)) {
    t.open.erase(h);
    return e;
  }
  *handle = h;
  return ERROR_SUCCESS;
}

uint32_t DeviceIoControl(DeviceHandle handle, uint32_t code, uint32_t inFlat, uint32_t inSize, uint32_t outFlat,
                         uint32_t outSize, uint32_t* bytesReturnedFlat) {
  platform::Ring0Scope ring0;
  HandleTable& t = Handles();
  auto it = t.open.find(handle);
  if (handle == 0 || it == t.open.end()) return ERROR_INVALID_HANDLE;
  return Deliver(it->second.instance, handle, code, inFlat, inSize, outFlat, outSize, bytesReturnedFlat);
}

uint32_t CloseDevice(DeviceHandle handle) {
  platform::Ring0Scope ring0;
  HandleTable& t = Handles();
  auto it = t.open.find(handle);
  if (handle == 0 || it == t.open.end()) return ERROR_INVALID_HANDLE;
  platform::DeviceInstance instance = it->second.instance;
  t.open.erase(it);
  Deliver(instance, handle, vxd::DIOC_CLOSEHANDLE, 0, 0, 0, 0, nullptr);  // the handle is gone whatever it answers
  return ERROR_SUCCESS;
}

void StartThreadEndDelivery() { platform::SetThreadEndHandler(DeliverThreadEnd); }

void StopThreadEndDelivery() { platform::SetThreadEndHandler(nullptr); }

void JoinRing0Threads() {
  Ring0Threads& r = Threads();
  for (;;) {
    std::vector<vmm::ThreadHandle> threads;
    {
      MutexLock lock(r.mutex);
      threads.swap(r.created);
    }
    if (threads.empty()) return;
    for (vmm::ThreadHandle thread : threads) platform::JoinRing0Thread(thread);
  }
}

uint32_t ForgetDeviceHandles() {
  platform::Ring0Scope ring0;
  HandleTable& t = Handles();
  auto n = static_cast<uint32_t>(t.open.size());
  t.open.clear();
  return n;
}

uint32_t OpenDeviceHandleCount() {
  platform::Ring0Scope ring0;
  return static_cast<uint32_t>(Handles().open.size());
}

}  // namespace vaultix::vwin32

namespace vaultix::vmm {

ThreadHandle VWIN32_CreateRing0Thread(uint32_t /*stackSize*/, void (*entry)(uintptr_t), uintptr_t referenceData) {
  if (entry == nullptr) return 0;
  vwin32::Ring0Threads& r = vwin32::Threads();
  // The list's lock is held across the creation so that a teardown that
  // empties the list cannot miss a thread that is being born.
  platform::ProcessorReleased released;
  MutexLock lock(r.mutex);
  ThreadHandle thread = platform::CreateRing0Thread(entry, referenceData);
  if (thread != 0) r.created.push_back(thread);
  return thread;
}

}  // namespace vaultix::vmm
