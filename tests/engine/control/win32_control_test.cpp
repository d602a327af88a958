#include "engine/control/win32_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/control/control_codes.h"
#include "engine/core/driver_state.h"
#include "engine/volumes/registry.h"
#include "platform/flat_memory.h"
#include "platform/win32_errors.h"
#include "tests/support/volume_fixture.h"
#include "tools/control/driver_client.h"

namespace vaultix {
namespace {

// Caller memory in the flat region.
struct Flat {
  // The fill happens in the body because bytes() needs both size and address to be set. The
  // default 0xCC lets a test tell written bytes from untouched ones.
  explicit Flat(uint32_t size, uint8_t fill = 0xCC) : size(size), address(platform::FlatAlloc(size)) {
    std::memset(bytes(), fill, size);
  }
  // The object owns its block and frees it here. Do not copy one, since both copies would free the
  // same address.
  ~Flat() { platform::FlatFree(address); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(platform::FlatPointer(address, size)); }
  // The index counts dwords, not bytes: dword(2) reads bytes 8 to 11, the handle field of a volume
  // record.
  uint32_t dword(uint32_t i) const {
    uint32_t v;
    std::memcpy(&v, bytes() + 4 * i, 4);
    return v;
  }
  // Writes from the start of the block and leaves the rest as it was, so arguments of an earlier
  // request may remain behind a shorter one. The length passed to Code decides how much counts.
  // The values have to fit in the block.
  void setDwords(std::initializer_list<uint32_t> values) {
    uint32_t i = 0;
    for (uint32_t v : values) std::memcpy(bytes() + 4 * i++, &v, 4);
  }
  uint32_t size;
  platform::FlatAddress address;
};

class ControlTest : public testing::VolumeTest {
 protected:
  uint32_t Code(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize) {
    vxd::DIOCParams p{};
    p.dwIoControlCode = code;
    p.lpvInBuffer = in;
    p.cbInBuffer = inSize;
    p.lpvOutBuffer = out;
    p.cbOutBuffer = outSize;
    platform::Ring0Scope ring0;
    return DispatchControlCode(&p);
  }
  uint32_t AttachRecord(const char* path, uint32_t type, uint32_t size = VOLUME_RECORD_SIZE,
                        uint32_t* handle = nullptr) {
    Flat record(VOLUME_RECORD_SIZE, 0);
    VolumeRecord r = control::MakeVolumeRecord(path, type);
    r.size = size;
    r.handle = 0xDEAD;  // a refused record keeps it; an attach writes its handle (0 on failure)
    std::memcpy(record.bytes(), &r, sizeof r);
    uint32_t result = Code(CONTROL_ATTACH_VOLUME, record.address, VOLUME_RECORD_SIZE, 0, 0);
    if (handle) *handle = record.dword(2);
    return result;
  }
};

TEST_F(ControlTest, UnknownCodesAnswerInvalidFunction) {
  // The code after the last documented one is no code of the driver's: it
  // answers 1 like any other unknown code, also with a buffer that the
  // engine's statistics would fill.
  constexpr uint32_t kFirstUnknown = CONTROL_SCANNER_OFF + 1;
  for (uint32_t code : {kFirstUnknown, kFirstUnknown + 1, CONTROL_CLOSE_HANDLE - 1, 1000u, CONTROL_PRODUCT_FIRST - 1,
                        CONTROL_PRODUCT_LAST + 1, 0x565800F0u}) {
    EXPECT_W32(Code(code, 0, 0, 0, 0), ERROR_INVALID_FUNCTION) << code;
  }
  Flat out(64);
  std::memset(out.bytes(), 0xCC, 64);
  EXPECT_W32(Code(kFirstUnknown, 0, 0, out.address, 64), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(out.bytes()[0], 0xCC) << "an unknown code wrote an answer";
  EXPECT_W32(Code(CONTROL_CLOSE_HANDLE, 0, 0, 0, 0), 0);
  EXPECT_W32(Code(CONTROL_OPEN, 0, 0, 0, 0), 0);
}

TEST_F(ControlTest, SignatureNeedsEightBytesAndAValidAddress) {
  Flat out(8);
  EXPECT_W32(Code(CONTROL_SIGNATURE, 0, 0, out.address, 7), ERROR_BAD_LENGTH);
  EXPECT_EQ(out.dword(0), 0xCCCCCCCCu) << "a refused request wrote";
  EXPECT_W32(Code(CONTROL_SIGNATURE, 0, 0, out.address, 8), 0);
  EXPECT_EQ(out.dword(0), 0x100u);
  EXPECT_EQ(out.dword(1), 0x56583935u);
  EXPECT_W32(Code(CONTROL_SIGNATURE, 0, 0, out.address + 4, 8), ERROR_INVALID_PARAMETER)
      << "the buffer does not hold 8 bytes";
  EXPECT_W32(Code(CONTROL_SIGNATURE, 0, 0, 0x1000, 8), ERROR_INVALID_PARAMETER);
}

TEST_F(ControlTest, ListingSizesAndOverflow) {
  Flat out(600);
  EXPECT_W32(Code(CONTROL_LIST_VOLUMES, 0, 0, out.address, 8), 0);
  EXPECT_EQ(out.dword(0), 4u);
  EXPECT_EQ(out.dword(1), 0u);
  uint32_t a = 0, b = 0;
  ASSERT_W32(AttachRecord("c:\\first", 1, VOLUME_RECORD_SIZE, &a), 0);
  ASSERT_W32(AttachRecord("D:\\Second", 2, VOLUME_RECORD_SIZE, &b), 0);
  std::memset(out.bytes(), 0xCC, out.size);
  EXPECT_W32(Code(CONTROL_LIST_VOLUMES, 0, 0, out.address, 8), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(out.dword(0), 564u);
  EXPECT_EQ(out.dword(1), 2u);
  std::memset(out.bytes(), 0xCC, out.size);
  EXPECT_W32(Code(CONTROL_LIST_VOLUMES, 0, 0, out.address, 6), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(out.dword(0), 564u);
  EXPECT_EQ(out.dword(1), 0xCCCCCCCCu) << "the count was written without room";
  EXPECT_W32(Code(CONTROL_LIST_VOLUMES, 0, 0, out.address, 3), ERROR_BAD_LENGTH);
  EXPECT_W32(Code(CONTROL_LIST_VOLUMES, 0, 0, out.address, 567), ERROR_BUFFER_OVERFLOW);
  EXPECT_W32(Code(CONTROL_LIST_VOLUMES, 0, 0, out.address, 568), 0);
  VolumeRecord first, second;
  std::memcpy(&first, out.bytes() + 8, sizeof first);
  std::memcpy(&second, out.bytes() + 8 + VOLUME_RECORD_SIZE, sizeof second);
  EXPECT_EQ(first.size, VOLUME_RECORD_SIZE);
  EXPECT_EQ(first.handle, a);
  EXPECT_STREQ(first.path, "C:\\FIRST");
  EXPECT_EQ(second.type, 2u);
  EXPECT_EQ(second.handle, b);
  EXPECT_STREQ(second.path, "D:\\SECOND");
  EXPECT_EQ(second.providerVolume, FindVolumeByHandle(b)->providerVolume);
}

TEST_F(ControlTest, AttachChecksItsRecord) {
  uint32_t handle = 0;
  EXPECT_W32(AttachRecord("C:\\S", 1, 0x117, &handle), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(handle, 0xDEADu) << "a refused record was written";
  EXPECT_EQ(CountVolumes(), 0u);
  Flat shortRecord(0x117, 0);
  EXPECT_W32(Code(CONTROL_ATTACH_VOLUME, shortRecord.address, 0x117, 0, 0), ERROR_BAD_LENGTH);
  // A path that does not end within its 260 bytes is refused.
  Flat record(VOLUME_RECORD_SIZE, 'A');
  record.setDwords({VOLUME_RECORD_SIZE, 1, 0, 0, 0});
  EXPECT_W32(Code(CONTROL_ATTACH_VOLUME, record.address, VOLUME_RECORD_SIZE, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CountVolumes(), 0u);
  EXPECT_W32(AttachRecord("C:\\S", 1, VOLUME_RECORD_SIZE, &handle), 0);
  EXPECT_NE(handle, 0u);
  EXPECT_W32(AttachRecord("c:\\s", 1, VOLUME_RECORD_SIZE, &handle), ERROR_ACCESS_DENIED);
  EXPECT_EQ(handle, 0u) << "a failed attach leaves 0 in the record";
}

TEST_F(ControlTest, DetachTakesTheHandleInPlaceOfTheBuffer) {
  uint32_t handle = 0;
  ASSERT_W32(AttachRecord("C:\\S", 1, VOLUME_RECORD_SIZE, &handle), 0);
  EXPECT_W32(Code(CONTROL_DETACH_VOLUME, handle, 0, 0, 0), ERROR_BAD_LENGTH);
  EXPECT_EQ(CountVolumes(), 1u);
  EXPECT_W32(Code(CONTROL_DETACH_VOLUME, handle, 4, 0, 0), 0);
  EXPECT_EQ(CountVolumes(), 0u);
  EXPECT_W32(Code(CONTROL_DETACH_VOLUME, handle, 4, 0, 0), ERROR_INVALID_HANDLE);
}

TEST_F(ControlTest, GatewayChecksHandleSlotAndArgumentBytes) {
  uint32_t handle = 0;
  ASSERT_W32(AttachRecord("C:\\S", 2, VOLUME_RECORD_SIZE, &handle), 0);
  Flat request(64, 0);
  request.setDwords({0x12345678});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 4, 0, 0), ERROR_INVALID_HANDLE)
      << "an unknown handle with only 4 bytes";
  request.setDwords({handle});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 4, 0, 0), ERROR_BAD_LENGTH);
  request.setDwords({handle, STORAGE_PROVIDER_SLOTS});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8, 0, 0), ERROR_INVALID_FUNCTION);
  request.setDwords({handle, SLOT_OPEN_VOLUME});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 11, 0, 0), ERROR_INVALID_PARAMETER);
  // Open volume with three arguments: a store path, the volume argument, an out handle.
  Flat path(16, 0);
  std::strcpy(reinterpret_cast<char*>(path.bytes()), "C:\\OTHER");
  Flat out(4, 0);
  request.setDwords({handle, SLOT_OPEN_VOLUME, path.address, 0x500, out.address});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 12, 0, 0), 0);
  EXPECT_EQ(volumeStore_.openedPaths.back(), "C:\\OTHER");
  EXPECT_EQ(volumeStore_.volumeArguments.back(), 0x500u);
  EXPECT_EQ(out.dword(0), 0x7702u);
  // A text that does not end inside its block never reaches the provider.
  Flat unterminated(8, 'X');
  size_t before = volumeStore_.openedPaths.size();
  request.setDwords({handle, SLOT_OPEN_VOLUME, unterminated.address, 0, out.address});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 12, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(volumeStore_.openedPaths.size(), before);
  // A handle used after its volume was detached.
  ASSERT_W32(Code(CONTROL_DETACH_VOLUME, handle, 4, 0, 0), 0);
  request.setDwords({handle, SLOT_CLOSE_VOLUME, 0x7702});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 4, 0, 0), ERROR_INVALID_HANDLE);
}

// A provider fills an EntryInfo through a typed pointer: a record that is
// not dword aligned in caller memory is refused before the provider sees it.
TEST_F(ControlTest, GatewayRefusesAMisalignedRecord) {
  uint32_t handle = 0;
  ASSERT_W32(AttachRecord("C:\\S", 2, VOLUME_RECORD_SIZE, &handle), 0);
  Flat name(16, 0);
  std::strcpy(reinterpret_cast<char*>(name.bytes()), "C\\NONE.DOC");
  Flat info(ENTRY_INFO_SIZE + 4, 0);
  Flat request(64, 0);
  request.setDwords({handle, SLOT_QUERY_ENTRY, 0x7701, name.address, info.address});
  EXPECT_NE(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 12, 0, 0), ERROR_INVALID_PARAMETER)
      << "an aligned record reaches the provider";
  request.setDwords({handle, SLOT_QUERY_ENTRY, 0x7701, name.address, info.address + 1});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 12, 0, 0), ERROR_INVALID_PARAMETER);
  ASSERT_W32(Code(CONTROL_DETACH_VOLUME, handle, 4, 0, 0), 0);
}

TEST_F(ControlTest, GatewayFindNextWritesOnlyIntoLiveCallerMemory) {
  uint32_t handle = 0;
  ASSERT_W32(AttachRecord("C:\\S", 1, VOLUME_RECORD_SIZE, &handle), 0);
  directory_.Put("C\\A.TXT", "a");
  directory_.Put("C\\B.TXT", "b");
  Flat pattern(8, 0);
  std::strcpy(reinterpret_cast<char*>(pattern.bytes()), "C*.*");
  auto info = std::make_unique<Flat>(ENTRY_INFO_SIZE);
  Flat find(4, 0);
  Flat request(64, 0);
  request.setDwords({handle, SLOT_FIND_FIRST, 0x7701, pattern.address, 0, info->address, find.address});
  ASSERT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 20, 0, 0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(info->bytes() + 32), "C\\A.TXT");
  request.setDwords({handle, SLOT_FIND_NEXT, find.dword(0)});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 4, 0, 0), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(info->bytes() + 32), "C\\B.TXT");
  info.reset();  // the caller frees its record: the provider must not write there
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 4, 0, 0), ERROR_INVALID_PARAMETER);
  request.setDwords({handle, SLOT_FIND_CLOSE, find.dword(0)});
  EXPECT_W32(Code(CONTROL_CALL_PROVIDER, request.address, 8 + 4, 0, 0), 0);
}

TEST_F(ControlTest, ExclusionsNeedATerminatedText) {
  Flat text(16, 0);
  std::strcpy(reinterpret_cast<char*>(text.bytes()), "C:\\TEMP");
  EXPECT_W32(Code(CONTROL_ADD_EXCLUSION, text.address, 8, 0, 0), 0);
  EXPECT_W32(Code(CONTROL_REMOVE_EXCLUSION, text.address, 8, 0, 0), 0);
  EXPECT_W32(Code(CONTROL_REMOVE_EXCLUSION, text.address, 8, 0, 0), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Code(CONTROL_ADD_EXCLUSION, text.address, 7, 0, 0), ERROR_INVALID_PARAMETER)
      << "the zero lies outside the buffer";
}

TEST_F(ControlTest, EnableAndScannerOff) {
  Flat in(4), out(4);
  uint32_t before = driverState.enabled;
  in.setDwords({0xFFFFFFFF});
  EXPECT_W32(Code(CONTROL_ENABLE, in.address, 4, out.address, 4), 0);
  EXPECT_EQ(out.dword(0), before);
  in.setDwords({2});
  EXPECT_W32(Code(CONTROL_ENABLE, in.address, 4, out.address, 4), ERROR_INVALID_PARAMETER);
  in.setDwords({1});
  EXPECT_W32(Code(CONTROL_ENABLE, in.address, 4, out.address, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(driverState.enabled, before);
  EXPECT_W32(Code(CONTROL_ENABLE, in.address, 4, out.address, 4), 0);
  EXPECT_EQ(driverState.enabled, 1u);
  in.setDwords({0});
  EXPECT_W32(Code(CONTROL_ENABLE, in.address, 4, out.address, 4), 0);
  EXPECT_EQ(driverState.enabled, 0u);
  driverState.scannerContext = 0x55;
  in.setDwords({1});
  EXPECT_W32(Code(CONTROL_SCANNER_OFF, in.address, 4, 0, 0), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(driverState.scannerContext, 0x55u);
  in.setDwords({0});
  EXPECT_W32(Code(CONTROL_SCANNER_OFF, in.address, 4, 0, 0), 0);
  EXPECT_EQ(driverState.scannerContext, 0u);
  driverState.enabled = before;
}

}  // namespace
}  // namespace vaultix
