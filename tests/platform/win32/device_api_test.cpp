// Device handles of the ring-3 API: CreateFile("\\.\NAME"), DeviceIoControl
// with flat buffers, duplicates and the close; and FlatBuffer.

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "platform/flat_memory.h"
#include "platform/vwin32.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "tests/support/w32_assert.h"

namespace vaultix::win32 {
namespace {

// Appears both in the descriptor and in TearDown, which unloads the device by this id; the two
// have to agree.
constexpr uint16_t kDeviceId = 0x7E31;
constexpr uint32_t kEcho = 1;    // copies the input buffer to the output buffer
constexpr uint32_t kRecord = 2;  // remembers the four buffer fields as given
constexpr uint32_t kRefuse = 3;  // answers 50

// What the device saw; touched only by its control procedure, which runs
// holding the processor, and by the test while no call is running.
struct DeviceLog {
  int opens = 0;
  int closes = 0;
  // Filled in by kRecord alone. The two addresses are kept as plain numbers and are not followed.
  uint32_t in = 0, inSize = 0, out = 0, outSize = 0;
};
// A global because the descriptor holds a plain function pointer, which leaves Control no object
// of its own to write to.
DeviceLog g_log;

// Plays the device side of the API. Carry is cleared for every message, so loading and unloading
// go through; for W32_DeviceIoControl the answer goes back in eax, which the API hands to the
// caller as the last error.
void Control(uint32_t message, vxd::ControlRegisters* regs) {
  regs->carry = false;
  if (message != vxd::W32_DeviceIoControl) return;
  auto* p = reinterpret_cast<vxd::DIOCParams*>(regs->esi);
  // Set before the switch, so the cases that just count or record and return report success.
  regs->eax = ERROR_SUCCESS;
  switch (p->dwIoControlCode) {
    case vxd::DIOC_OPEN:
      ++g_log.opens;
      return;
    case vxd::DIOC_CLOSEHANDLE:
      ++g_log.closes;
      return;
    case kEcho: {
      // FlatPointer gives null for a range outside the flat region, so the address 0x10 used below
      // ends in the refusal instead of a wild copy.
      void* in = platform::FlatPointer(p->lpvInBuffer, p->cbInBuffer);
      void* out = platform::FlatPointer(p->lpvOutBuffer, p->cbOutBuffer);
      auto* returned = static_cast<uint32_t*>(platform::FlatPointer(p->lpcbBytesReturned, 4));
      // Everything is checked before the first byte is written. A refused call therefore leaves
      // both the output buffer and the returned count untouched by the device.
      if (in == nullptr || out == nullptr || returned == nullptr || p->cbOutBuffer < p->cbInBuffer) {
        regs->eax = ERROR_INVALID_PARAMETER;
        return;
      }
      std::memcpy(out, in, p->cbInBuffer);
      *returned = p->cbInBuffer;
      return;
    }
    case kRecord:
      g_log.in = p->lpvInBuffer;
      g_log.inSize = p->cbInBuffer;
      g_log.out = p->lpvOutBuffer;
      g_log.outSize = p->cbOutBuffer;
      return;
    case kRefuse:
      regs->eax = 50;
      return;
    default:
      regs->eax = ERROR_INVALID_FUNCTION;
      return;
  }
}

// The name field is eight characters padded with a blank. The tests open it as "w32test" and
// "W32TEST", so the lookup must ignore both case and padding.
const vxd::DeviceDescriptor kDescriptor = {
    0, 0x0400, kDeviceId, 1, 0, 0, {'W', '3', '2', 'T', 'E', 'S', 'T', ' '}, 0, Control, nullptr, nullptr, nullptr, 0,
};

// Registers the device afresh for each test and checks afterwards that the test left no handle
// behind.
class DeviceApi : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = DeviceLog{};
    ASSERT_W32(platform::RegisterStaticDevice(&kDescriptor), 0);
    // Taken before the test opens anything, so TearDown measures just what this test leaked.
    baseline_ = vwin32::OpenDeviceHandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(LiveHandleCount(), 0u);
    EXPECT_EQ(vwin32::OpenDeviceHandleCount(), baseline_);
    // Unloading lets the next SetUp register the same descriptor again.
    EXPECT_W32(vmm::VXDLDR_UnloadDevice(kDeviceId, nullptr), 0);
  }
  uint32_t baseline_ = 0;
};

TEST_F(DeviceApi, DeviceOpensByNameAndEchoesThroughFlatBuffers) {
  // A marker value: reading 0 below proves that a successful CreateFile clears the last error.
  SetLastError(0xDEAD);
  HANDLE device = CreateFile("\\\\.\\w32test", 0, 0, 0);  // Win32 callers pass no disposition for devices
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_W32(GetLastError(), 0);
  EXPECT_EQ(g_log.opens, 1);

  FlatBuffer in(16), out(32);
  ASSERT_TRUE(in && out);
  // Fifteen characters and the terminator make the 16 bytes.
  std::memcpy(in.data(), "sixteen bytes!!", 16);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(device, kEcho, in.address(), in.size(), out.address(), out.size(), &returned));
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(std::memcmp(out.data(), "sixteen bytes!!", 16), 0);

  // An address outside the flat region reaches the device untouched; the
  // device refuses it.
  EXPECT_FALSE(DeviceIoControl(device, kEcho, 0x10, 16, out.address(), out.size(), &returned));
  EXPECT_W32(GetLastError(), ERROR_INVALID_PARAMETER);
  // The count still held 16 from the first echo and the refusing device did not write it, so the 0
  // comes from DeviceIoControl itself.
  EXPECT_EQ(returned, 0u);

  // No buffers and no count pointer are needed. The device's own code, 50, has to arrive
  // unchanged.
  EXPECT_FALSE(DeviceIoControl(device, kRefuse, 0, 0, 0, 0, nullptr));
  EXPECT_W32(GetLastError(), 50);

  ASSERT_TRUE(CloseHandle(device));
  EXPECT_EQ(g_log.closes, 1);
  EXPECT_FALSE(DeviceIoControl(device, kEcho, in.address(), in.size(), out.address(), out.size(), &returned));
  EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceApi, BufferFieldsAreValuesPassedOnAsGiven) {
  HANDLE device = CreateFile("\\\\.\\W32TEST", 0, 0, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // None of these values has to be a usable address; an API that checked or translated them would
  // fail here or change the record.
  ASSERT_TRUE(DeviceIoControl(device, kRecord, 0x12345678, 7, 0xFFFFFFF0u, 0, nullptr));
  EXPECT_EQ(g_log.in, 0x12345678u);
  EXPECT_EQ(g_log.inSize, 7u);
  EXPECT_EQ(g_log.out, 0xFFFFFFF0u);
  EXPECT_EQ(g_log.outSize, 0u);
  EXPECT_TRUE(CloseHandle(device));
}

TEST_F(DeviceApi, TheDeviceIsClosedWithItsLastHandle) {
  HANDLE device = CreateFile("\\\\.\\W32TEST", 0, 0, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  HANDLE copy = 0;
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), device, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(CloseHandle(device));
  // The copy still refers to the device, so closing the original must not send DIOC_CLOSEHANDLE
  // yet.
  EXPECT_EQ(g_log.closes, 0);
  EXPECT_TRUE(DeviceIoControl(copy, kRecord, 1, 2, 3, 4, nullptr));
  ASSERT_TRUE(CloseHandle(copy));
  EXPECT_EQ(g_log.closes, 1);
  // Duplicating adds a handle to the existing open and does not send a second DIOC_OPEN.
  EXPECT_EQ(g_log.opens, 1);
}

TEST_F(DeviceApi, FileCallsOnADeviceHandleAreInvalidFunctions) {
  HANDLE device = CreateFile("\\\\.\\W32TEST", 0, 0, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD count = 0;
  EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, &count));
  EXPECT_W32(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(WriteFile(device, buffer, sizeof buffer, &count));
  EXPECT_W32(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetFileSize(device, nullptr), INVALID_FILE_SIZE);
  EXPECT_W32(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(FindClose(device));
  // FindClose differs from the calls above: a device handle is no search handle, so the handle
  // itself is refused.
  EXPECT_W32(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(device));
}

TEST_F(DeviceApi, MissingDevicesAreNotFound) {
  // The second name is the bare prefix with no device name after it.
  for (const char* name : {"\\\\.\\NOSUCH", "\\\\.\\"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateFile(name, 0, 0, 0), INVALID_HANDLE_VALUE);
    EXPECT_W32(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(g_log.opens, 0);
}

TEST(FlatBufferTest, OwnsAZeroFilledFlatBlockUntilDestroyedOrMoved) {
  const uint64_t freeBefore = platform::FlatBytesFree();
  // Declared outside the block so that the address can still be looked up after its owners are
  // gone.
  platform::FlatAddress address;
  {
    FlatBuffer buffer(100);
    ASSERT_TRUE(buffer);
    address = buffer.address();
    EXPECT_EQ(buffer.size(), 100u);
    ASSERT_EQ(platform::FlatPointer(address, 100), buffer.data());
    const auto* bytes = static_cast<const uint8_t*>(buffer.data());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    FlatBuffer moved(std::move(buffer));
    EXPECT_FALSE(buffer);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(moved.address(), address);
    FlatBuffer assigned(8);
    // The target's own 8-byte block must be released here; otherwise the free count at the end
    // would fall short.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.address(), address);
    EXPECT_NE(platform::FlatPointer(address, 100), nullptr);
  }
  // Three buffers have been destroyed, but only one owned this block. FlatPointer returning null
  // shows it was given back.
  EXPECT_EQ(platform::FlatPointer(address, 100), nullptr);
  EXPECT_EQ(platform::FlatBytesFree(), freeBefore);

  // A size of zero is not an error but yields a buffer that owns nothing and tests false.
  FlatBuffer empty(0);
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
}

}  // namespace
}  // namespace vaultix::win32
