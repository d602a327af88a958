// The ring-0 file requests both scanner devices make: open for reading,
// size, read, close. Each answers 0 or the IFS manager's error code as it
// is (no bit added) and sets its outputs only on success. Each can wait:
// ring-0 file I/O gives the processor up while the host works.
#pragma once

#include <cstdint>

#include "platform/ifs/ring0_io.h"
#include "platform/win32_errors.h"

namespace vaultix::scanner {

// Read-only access, deny-none sharing: a scan never stands in the way of
// the file's writers. Open an existing file only.
constexpr uint32_t R0_SCAN_OPEN_MODE = 0x40;
constexpr uint32_t R0_SCAN_OPEN_ACTION = 0x01;

inline uint32_t R0Request(ifs::Ring0Registers* regs) {
  vmm::IFSMgr_Ring0_FileIO(regs);
  return regs->carry ? static_cast<uint32_t>(regs->eax) : ERROR_SUCCESS;
}

inline uint32_t R0OpenForScan(const char* path, uint32_t* handle) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_OPENCREATFILE;
  regs.ebx = R0_SCAN_OPEN_MODE;
  regs.edx = R0_SCAN_OPEN_ACTION;
  regs.esi = reinterpret_cast<uintptr_t>(path);
  if (uint32_t e = R0Request(&regs)) return e;
  *handle = static_cast<uint32_t>(regs.eax);
  return ERROR_SUCCESS;
}

inline uint32_t R0SizeOf(uint32_t handle, uint32_t* size) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_GETFILESIZE;
  regs.ebx = handle;
  if (uint32_t e = R0Request(&regs)) return e;
  *size = static_cast<uint32_t>(regs.eax);
  return ERROR_SUCCESS;
}

inline uint32_t R0ReadAt(uint32_t handle, void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_READFILE;
  regs.ebx = handle;
  regs.ecx = count;
  regs.edx = position;
  regs.esi = reinterpret_cast<uintptr_t>(buffer);
  if (uint32_t e = R0Request(&regs)) return e;
  *done = static_cast<uint32_t>(regs.eax);
  return ERROR_SUCCESS;
}

inline void R0CloseScanned(uint32_t handle) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_CLOSEFILE;
  regs.ebx = handle;
  R0Request(&regs);
}

}  // namespace vaultix::scanner
