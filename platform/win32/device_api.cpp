// Device handles of the ring-3 API: CreateFile("\\.\NAME"), DeviceIoControl
// and their close, all delivered through VWIN32; and the flat buffers that
// callers hand to devices.

#include <cstring>
#include <utility>

#include "platform/vwin32.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32_errors.h"

namespace vaultix::win32 {

HANDLE OpenDeviceHandle(const char* deviceName) {
  if (deviceName[0] == 0) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  vwin32::DeviceHandle device = 0;
  if (uint32_t r = vwin32::OpenDevice(deviceName, &device)) return Fail(r, INVALID_HANDLE_VALUE);
  OpenRef open = NewOpen(HandleKind::Device, 0, device);
  HANDLE handle = AddHandle(open);
  if (handle == 0) {
    vwin32::CloseDevice(device);
    return Fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, uint32_t inFlat, DWORD inSize, uint32_t outFlat, DWORD outSize,
                     DWORD* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  OpenUse use;
  if (uint32_t e = UseHandle(device, HandleKind::Device, use)) return Fail(e, FALSE);
  // The count cell that the device writes through DIOCParams lives in the
  // flat region like any ring-3 memory the device touches.
  FlatBuffer count(sizeof(uint32_t));
  if (!count) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  auto* cell = static_cast<uint32_t*>(count.data());
  uint32_t r = vwin32::DeviceIoControl(use->fsdHandle, code, inFlat, inSize, outFlat, outSize, cell);
  if (bytesReturned != nullptr) *bytesReturned = *cell;
  if (r != ERROR_SUCCESS) return Fail(r, FALSE);
  return TRUE;
}

FlatBuffer::FlatBuffer(uint32_t size) : address_(platform::FlatAlloc(size)), size_(address_ != 0 ? size : 0) {}

FlatBuffer::~FlatBuffer() {
  if (address_ != 0) platform::FlatFree(address_);
}

FlatBuffer::FlatBuffer(FlatBuffer&& other) noexcept
    : address_(std::exchange(other.address_, 0)), size_(std::exchange(other.size_, 0)) {}

FlatBuffer& FlatBuffer::operator=(FlatBuffer&& other) noexcept {
  if (this != &other) {
    if (address_ != 0) platform::FlatFree(address_);
    address_ = std::exchange(other.address_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void* FlatBuffer::data() const { return address_ != 0 ? platform::FlatPointer(address_, size_) : nullptr; }

}  // namespace vaultix::win32
