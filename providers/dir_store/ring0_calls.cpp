// The ring-0 file service, one request per function. The service's error
// code (carry set, EAX) is answered as it is.
#include <cstring>

#include "platform/ifs/ring0_io.h"
#include "platform/ifs_time.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

uint32_t Call(ifs::Ring0Registers* regs) {
  vmm::IFSMgr_Ring0_FileIO(regs);
  return regs->carry ? static_cast<uint32_t>(regs->eax) : ERROR_SUCCESS;
}

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// a * b, or all ones when the product does not fit 64 bits (a drive that
// reports absurd geometry must not wrap to a small size).
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? ~uint64_t{0} : product;
}

}  // namespace

uint32_t R0OpenFile(const char* path, uint32_t mode, uint32_t action, uint32_t attributes, uint32_t* handle,
                    uint32_t* actionTaken) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_OPENCREATFILE;
  regs.ebx = mode;
  regs.ecx = attributes;
  regs.edx = action;
  regs.esi = Address(path);
  if (uint32_t e = Call(&regs)) return e;
  *handle = static_cast<uint32_t>(regs.eax);
  if (actionTaken != nullptr) *actionTaken = static_cast<uint32_t>(regs.ecx);
  return ERROR_SUCCESS;
}

uint32_t R0CloseFile(uint32_t handle) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_CLOSEFILE;
  regs.ebx = handle;
  return Call(&regs);
}

uint32_t R0LockRegion(uint32_t handle, uint32_t subfunction, uint32_t position, uint32_t count) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_LOCKFILE;
  regs.ebx = handle;
  regs.ecx = subfunction;
  regs.edx = position;
  regs.esi = count;
  return Call(&regs);
}

uint32_t R0ReadFile(uint32_t handle, void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_READFILE;
  regs.ebx = handle;
  regs.ecx = count;
  regs.edx = position;
  regs.esi = Address(buffer);
  if (uint32_t e = Call(&regs)) return e;
  *done = static_cast<uint32_t>(regs.eax);
  return ERROR_SUCCESS;
}

uint32_t R0WriteFile(uint32_t handle, const void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_WRITEFILE;
  regs.ebx = handle;
  regs.ecx = count;
  regs.edx = position;
  regs.esi = Address(buffer);
  if (uint32_t e = Call(&regs)) return e;
  *done = static_cast<uint32_t>(regs.eax);
  return ERROR_SUCCESS;
}

uint32_t R0FileSize(uint32_t handle, uint32_t* size) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_GETFILESIZE;
  regs.ebx = handle;
  if (uint32_t e = Call(&regs)) return e;
  *size = static_cast<uint32_t>(regs.eax);
  return ERROR_SUCCESS;
}

uint32_t R0CommitFile(uint32_t handle) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_COMMITFILE;
  regs.ebx = handle;
  return Call(&regs);
}

uint32_t R0FileTime(uint32_t handle, uint32_t subfunction, uint64_t* time) {
  uint32_t words[2] = {static_cast<uint32_t>(*time), static_cast<uint32_t>(*time >> 32)};
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_FILETIMES;
  regs.ebx = handle;
  regs.ecx = subfunction;
  regs.esi = Address(words);
  if (uint32_t e = Call(&regs)) return e;
  *time = (uint64_t{words[1]} << 32) | words[0];
  return ERROR_SUCCESS;
}

uint32_t R0GetAttributes(const char* path, uint32_t* attributes) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_FILEATTRIBUTES;
  regs.ebx = 0;
  regs.esi = Address(path);
  if (uint32_t e = Call(&regs)) return e;
  *attributes = static_cast<uint32_t>(regs.ecx);
  return ERROR_SUCCESS;
}

uint32_t R0SetAttributes(const char* path, uint32_t attributes) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_FILEATTRIBUTES;
  regs.ebx = 1;
  regs.ecx = attributes;
  regs.esi = Address(path);
  return Call(&regs);
}

uint32_t R0Rename(const char* from, const char* to) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_RENAMEFILE;
  regs.esi = Address(from);
  regs.edx = Address(to);
  return Call(&regs);
}

uint32_t R0Delete(const char* path) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_DELETEFILE;
  regs.ecx = ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM;
  regs.esi = Address(path);
  return Call(&regs);
}

uint32_t R0CreateDirectory(const char* path, uint32_t hostMode) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_CREATEDIR;
  regs.ecx = hostMode != 0 ? ifs::R0_HOST_MODE | (hostMode & 07777) : 0;
  regs.esi = Address(path);
  return Call(&regs);
}

uint32_t R0ClearHostMode(uint32_t handle, uint32_t bits) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_CLEARHOSTMODE;
  regs.ebx = handle;
  regs.ecx = bits & 07777;
  return Call(&regs);
}

uint32_t R0GetHostMode(uint32_t handle, uint32_t* bits) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_HOSTMODE;
  regs.ebx = handle;
  regs.ecx = ifs::R0_HOSTMODE_GET;
  if (uint32_t e = Call(&regs)) return e;
  *bits = static_cast<uint32_t>(regs.edx) & 07777;
  return ERROR_SUCCESS;
}

uint32_t R0SetHostMode(uint32_t handle, uint32_t bits) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_HOSTMODE;
  regs.ebx = handle;
  regs.ecx = ifs::R0_HOSTMODE_SET;
  regs.edx = bits & 07777;
  return Call(&regs);
}

uint32_t R0RemoveDirectory(const char* path) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_REMOVEDIR;
  regs.esi = Address(path);
  return Call(&regs);
}

uint32_t R0FindFirst(const char* pattern, uint32_t mask, ifs::FindData* data, uint32_t* handle) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_FINDFIRSTFILE;
  regs.ecx = mask;
  regs.edx = Address(data);
  regs.esi = Address(pattern);
  if (uint32_t e = Call(&regs)) return e;
  *handle = static_cast<uint32_t>(regs.eax);
  return ERROR_SUCCESS;
}

uint32_t R0FindNext(uint32_t handle, ifs::FindData* data) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_FINDNEXTFILE;
  regs.ebx = handle;
  regs.edx = Address(data);
  return Call(&regs);
}

uint32_t R0FindClose(uint32_t handle) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_FINDCLOSEFILE;
  regs.ebx = handle;
  return Call(&regs);
}

uint32_t R0DiskSpace(uint32_t drive, DiskSpace* out) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_GETDISKFREESPACE;
  regs.edx = drive;
  if (uint32_t e = Call(&regs)) return e;
  // EAX sectors per cluster, EBX free clusters, ECX bytes per sector, EDX total clusters.
  const uint64_t cluster = uint64_t{static_cast<uint32_t>(regs.eax)} * static_cast<uint32_t>(regs.ecx);
  out->freeBytes = SaturatingProduct(cluster, static_cast<uint32_t>(regs.ebx));
  out->totalBytes = SaturatingProduct(cluster, static_cast<uint32_t>(regs.edx));
  return ERROR_SUCCESS;
}

uint64_t FileTimeNow() {
  uint32_t low = 0, high = 0;
  vmm::IFSMgr_NetToWin32Time(vmm::IFSMgr_Get_NetTime(), &low, &high);
  return (uint64_t{high} << 32) | low;
}

}  // namespace vaultix::dirstore
