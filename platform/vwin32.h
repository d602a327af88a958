// VWIN32's part of the platform: ring-0 threads for drivers, and the
// delivery of ring-3 DeviceIoControl calls to a device as the
// W32_DeviceIoControl message with a DIOCParams record in the flat region.
#pragma once

#include <cstdint>

#include "platform/threads.h"

namespace vaultix::vmm {

// Creates a ring-0 thread running `entry(referenceData)` (the stack size
// is accepted and ignored). Answers its handle, or 0. Can wait.
ThreadHandle VWIN32_CreateRing0Thread(uint32_t stackSize, void (*entry)(uintptr_t), uintptr_t referenceData);

}  // namespace vaultix::vmm

namespace vaultix::vwin32 {

// A ring-3 handle to an open device; 0 is never one.
using DeviceHandle = uint32_t;

// Opens a device for DeviceIoControl by the name that follows "\\.\" in
// CreateFile: a loaded device's name (compared without case, blanks
// ignored; "VAULTIX"), or a DOS path to a module file, which is loaded
// dynamically first. Sends the device DIOC_OPEN; a non-zero answer fails
// the open with that code. Answers 0 and the handle, 2 when no such device
// or module exists, or the loader's or device's code. Can wait.
uint32_t OpenDevice(const char* name, DeviceHandle* handle);

// Delivers one DeviceIoControl call: builds a DIOCParams in the flat region
// with the given flat addresses and sizes, sends the device
// W32_DeviceIoControl on the calling thread holding the processor, and
// answers the device's Win32 result (6 for a bad handle). Can wait.
uint32_t DeviceIoControl(DeviceHandle handle, uint32_t code, uint32_t inFlat, uint32_t inSize, uint32_t outFlat,
                         uint32_t outSize, uint32_t* bytesReturnedFlat);

// Sends DIOC_CLOSEHANDLE and forgets the handle; answers 0 or 6.
uint32_t CloseDevice(DeviceHandle handle);

// ---- The machine's side ----------------------------------------------------

// Starts delivering Terminate_Thread: from then on every thread that has a
// thread handle and ends has Terminate_Thread (EDI = its handle) sent to
// every loaded device, holding the processor, once its own code is done.
// StopThreadEndDelivery ends that; a thread ending meanwhile either gets
// its delivery or none.
void StartThreadEndDelivery();
void StopThreadEndDelivery();

// Waits until every ring-0 thread created with VWIN32_CreateRing0Thread has
// ended (a machine's teardown, after its devices were told to shut down).
// Must be called without the processor.
void JoinRing0Threads();

// Forgets every open device handle without telling the devices (a
// machine's teardown). Answers how many there were.
uint32_t ForgetDeviceHandles();

// Number of open device handles, for tests.
uint32_t OpenDeviceHandleCount();

}  // namespace vaultix::vwin32
