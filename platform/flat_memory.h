// The flat region: memory that ring 3 shares with ring 0, mapped below
// 4 GiB so that its addresses fit the 32-bit fields of the kernel's records
// (DeviceIoControl buffers, the protected-mode API's ES:BX, ring-0 file
// handle objects). A flat address is the 32-bit value of a pointer into the
// region; every address that crosses from ring 3 is checked to lie in the
// region, with room for what is read or written, before it is touched.
// Thread-safe; no call waits.
#pragma once

#include <cstdint>

namespace vaultix::platform {

// A 32-bit address in the flat region; 0 is never valid.
using FlatAddress = uint32_t;

// Allocates `size` bytes (zero-filled, 16-byte aligned) in the flat region;
// accesses are checked against exactly `size`.
// Answers the address, or 0 when the region is full or size is 0.
FlatAddress FlatAlloc(uint32_t size);

// Frees a block from FlatAlloc; answers 0, or 87 for an address that is
// not the start of a live block.
uint32_t FlatFree(FlatAddress address);

// The native pointer for `size` bytes at `address`, or nullptr unless all
// of [address, address + size) lies inside one live block of the region.
// size 0 checks the address alone.
void* FlatPointer(FlatAddress address, uint32_t size);

// Bytes from `address` to the end of the live block that holds it, or 0
// when the address is not inside a live block.
uint32_t FlatRoom(FlatAddress address);

// The flat address of a native pointer into a live block, or 0.
FlatAddress FlatAddressOf(const void* pointer);

// Bytes still free in the region, for tests.
uint64_t FlatBytesFree();

}  // namespace vaultix::platform
