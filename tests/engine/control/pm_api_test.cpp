#include "engine/control/pm_api.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/volumes/registry.h"
#include "platform/flat_memory.h"
#include "platform/selectors.h"
#include "platform/win32_errors.h"
#include "tests/support/volume_fixture.h"
#include "tools/control/driver_client.h"

namespace vaultix {
namespace {

class PmApiTest : public testing::VolumeTest {
 protected:
  void SetUp() override {
    testing::VolumeTest::SetUp();
    buffer_ = platform::FlatAlloc(1024);
    std::memset(platform::FlatPointer(buffer_, 1024), 0xCC, 1024);
    selector_ = platform::AllocateSelector(buffer_, 1023);
  }
  void TearDown() override {
    platform::FreeSelector(selector_);
    platform::FlatFree(buffer_);
    testing::VolumeTest::TearDown();
  }
  vxd::ClientRegisters Call(uint32_t ax, uint32_t bx = 0, uint32_t cx = 0, uint32_t dx = 0, uint16_t es = 0) {
    vxd::ClientRegisters c{};
    c.eax = ax;
    c.ebx = bx;
    c.ecx = cx;
    c.edx = dx;
    c.es = es;
    c.eflags = vxd::CF_MASK;  // the entry clears it
    platform::Ring0Scope ring0;
    ProtectedModeEntry(&c);
    return c;
  }
  uint32_t Dword(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<uint8_t*>(platform::FlatPointer(buffer_, 1024)) + offset, 4);
    return v;
  }
  uint32_t AttachHere(const char* path, uint32_t type) {
    VolumeRecord r = control::MakeVolumeRecord(path, type);
    std::memcpy(platform::FlatPointer(buffer_, sizeof r), &r, sizeof r);
    vxd::ClientRegisters c = Call(2, 0, 0, 0, selector_);
    EXPECT_FALSE(c.eflags & vxd::CF_MASK);
    last_ = c.eax & 0xFFFF;
    return Dword(8);
  }
  platform::FlatAddress buffer_ = 0;
  uint16_t selector_ = 0;
};

TEST_F(PmApiTest, UnknownFunctionsSetCarry) {
  // 4 is the first number past the functions used in these tests, and 0xFFFF the highest AX can
  // hold.
  for (uint32_t ax : {4u, 0xFFFFu}) {
    vxd::ClientRegisters c = Call(ax);
    EXPECT_EQ(c.eax & 0xFFFF, 1u);
    EXPECT_TRUE(c.eflags & vxd::CF_MASK);
  }
  vxd::ClientRegisters v = Call(0);
  EXPECT_EQ(v.eax & 0xFFFF, 0x100u);
  EXPECT_EQ(v.edx & 0xFFFF, 0x5658u);
  EXPECT_FALSE(v.eflags & vxd::CF_MASK);
}

// This listing begins with the count, without the size dword that control code 2 puts first. One
// volume needs 4 + 280 = 284 bytes, and CX reports that even when the room is too small or the
// address cannot be used.
TEST_F(PmApiTest, ListingReportsTheSizeInCX) {
  vxd::ClientRegisters c = Call(1, 0, 4, 0, selector_);
  EXPECT_EQ(c.eax & 0xFFFF, 0u);
  EXPECT_EQ(c.ecx & 0xFFFF, 4u);
  EXPECT_EQ(Dword(0), 0u);
  ASSERT_NE(AttachHere("C:\\ONE", 1), 0u);
  std::memset(platform::FlatPointer(buffer_, 1024), 0xCC, 1024);
  c = Call(1, 0, 8, 0, selector_);
  EXPECT_EQ(c.eax & 0xFFFF, ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(c.ecx & 0xFFFF, 284u);
  EXPECT_EQ(Dword(0), 1u);
  EXPECT_FALSE(c.eflags & vxd::CF_MASK);
  std::memset(platform::FlatPointer(buffer_, 1024), 0xCC, 1024);
  c = Call(1, 0, 8, 0, 0x1237);  // a selector that cannot be mapped
  EXPECT_EQ(c.eax & 0xFFFF, ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(c.ecx & 0xFFFF, 284u);
  EXPECT_EQ(Dword(0), 0xCCCCCCCCu) << "an unusable address was written";
  // Offset 1020 plus 8 bytes ends at 1028, past the limit of 1023, although the selector itself is
  // good.
  c = Call(1, 1020, 8, 0, selector_);  // offset near the limit: 8 bytes do not fit
  EXPECT_EQ(c.eax & 0xFFFF, ERROR_BUFFER_OVERFLOW);
}

TEST_F(PmApiTest, AttachAndDetachThroughRegisters) {
  uint32_t handle = AttachHere("C:\\PM", 2);
  EXPECT_W32(last_, 0);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(AttachHere("c:\\pm", 2), 0u);
  EXPECT_W32(last_, ERROR_ACCESS_DENIED);
  // The 32-bit handle is split over two registers, high half in CX and low half in DX: 0x00120034
  // would go as 0x12 and 0x34.
  vxd::ClientRegisters c = Call(3, 0, handle >> 16, handle & 0xFFFF);
  EXPECT_EQ(c.eax & 0xFFFF, 0u);
  EXPECT_EQ(CountVolumes(), 0u);
  c = Call(3, 0, handle >> 16, handle & 0xFFFF);
  EXPECT_EQ(c.eax & 0xFFFF, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(c.eflags & vxd::CF_MASK);
  c = Call(2, 0, 0, 0, 0x1237);
  EXPECT_EQ(c.eax & 0xFFFF, ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vaultix
