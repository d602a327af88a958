// The ring-0 file requests both scanner devices make: open for reading,
// size, read, close, through the platform's marshalling
// (platform/ifs/ring0_calls.h). Each answers 0 or the IFS manager's error
// code as it is (no bit added); its outputs hold 0 when it fails. Each can
// wait: ring-0 file I/O gives the processor up while the host works.
#pragma once

#include <cstdint>

#include "platform/ifs/ring0_calls.h"

namespace vaultix::scanner {

// Read-only access, deny-none sharing: a scan never stands in the way of
// the file's writers. Open an existing file only.
constexpr uint32_t R0_SCAN_OPEN_MODE = 0x40;
constexpr uint32_t R0_SCAN_OPEN_ACTION = 0x01;

inline uint32_t R0OpenForScan(const char* path, uint32_t* handle) {
  return ifs::Ring0Open(path, R0_SCAN_OPEN_MODE, R0_SCAN_OPEN_ACTION, 0, handle, nullptr);
}

inline uint32_t R0SizeOf(uint32_t handle, uint32_t* size) { return ifs::Ring0FileSize(handle, size); }

inline uint32_t R0ReadAt(uint32_t handle, void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  return ifs::Ring0Read(handle, buffer, count, position, done);
}

inline void R0CloseScanned(uint32_t handle) { ifs::Ring0Close(handle); }

}  // namespace vaultix::scanner
