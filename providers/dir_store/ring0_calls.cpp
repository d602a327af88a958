// The ring-0 file service, one request per function, through the
// platform's marshalling (platform/ifs/ring0_calls.h): the service's error
// code is answered as it is, and outputs hold 0 when a request fails.
#include "platform/ifs/ring0_calls.h"

#include "platform/ifs/ring0_io.h"
#include "platform/ifs_time.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

// a * b, or all ones when the product does not fit 64 bits (a drive that
// reports absurd geometry must not wrap to a small size).
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product;
  // The builtin reports whether the true product was cut off. 2^40 * 2^30 would wrap to 0 and is
  // answered as 2^64 - 1, while 4096 * 1000 comes back as 4096000.
  return __builtin_mul_overflow(a, b, &product) ? ~uint64_t{0} : product;
}

}  // namespace

uint32_t R0OpenFile(const char* path, uint32_t mode, uint32_t action, uint32_t attributes, uint32_t* handle,
                    uint32_t* actionTaken) {
  return ifs::Ring0Open(path, mode, action, attributes, handle, actionTaken);
}

uint32_t R0CloseFile(uint32_t handle) { return ifs::Ring0Close(handle); }

uint32_t R0LockRegion(uint32_t handle, uint32_t subfunction, uint32_t position, uint32_t count) {
  return ifs::Ring0Lock(handle, subfunction, position, count);
}

uint32_t R0ReadFile(uint32_t handle, void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  return ifs::Ring0Read(handle, buffer, count, position, done);
}

uint32_t R0WriteFile(uint32_t handle, const void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  return ifs::Ring0Write(handle, buffer, count, position, done);
}

uint32_t R0FileSize(uint32_t handle, uint32_t* size) { return ifs::Ring0FileSize(handle, size); }

uint32_t R0CommitFile(uint32_t handle) { return ifs::Ring0Commit(handle); }

uint32_t R0FileTime(uint32_t handle, uint32_t subfunction, uint64_t* time) {
  return ifs::Ring0FileTime(handle, subfunction, time);
}

uint32_t R0GetAttributes(const char* path, uint32_t* attributes) { return ifs::Ring0GetAttributes(path, attributes); }

uint32_t R0SetAttributes(const char* path, uint32_t attributes) { return ifs::Ring0SetAttributes(path, attributes); }

uint32_t R0Rename(const char* from, const char* to) { return ifs::Ring0Rename(from, to); }

uint32_t R0Delete(const char* path) {
  return ifs::Ring0Delete(path, ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM);
}

uint32_t R0CreateDirectory(const char* path, uint32_t hostMode) { return ifs::Ring0CreateDirectory(path, hostMode); }

uint32_t R0ClearHostMode(uint32_t handle, uint32_t bits) { return ifs::Ring0ClearHostMode(handle, bits); }

uint32_t R0GetHostMode(uint32_t handle, uint32_t* bits) { return ifs::Ring0GetHostMode(handle, bits); }

uint32_t R0SetHostMode(uint32_t handle, uint32_t bits) { return ifs::Ring0SetHostMode(handle, bits); }

uint32_t R0RemoveDirectory(const char* path) { return ifs::Ring0RemoveDirectory(path); }

uint32_t R0FindFirst(const char* pattern, uint32_t mask, ifs::FindData* data, uint32_t* handle) {
  return ifs::Ring0FindFirst(pattern, mask, data, handle);
}

uint32_t R0FindNext(uint32_t handle, ifs::FindData* data) { return ifs::Ring0FindNext(handle, data); }

uint32_t R0FindClose(uint32_t handle) { return ifs::Ring0FindClose(handle); }

uint32_t R0DiskSpace(uint32_t drive, DiskSpace* out) {
  ifs::DiskGeometry geometry;
  uint32_t e = ifs::Ring0DiskGeometry(drive, &geometry);
  // All zero when the request failed, so the sizes are 0 then too.
  const uint64_t cluster = uint64_t{geometry.sectorsPerCluster} * geometry.bytesPerSector;
  out->freeBytes = SaturatingProduct(cluster, geometry.freeClusters);
  out->totalBytes = SaturatingProduct(cluster, geometry.totalClusters);
  return e;
}

uint64_t FileTimeNow() {
  uint32_t low = 0, high = 0;
  vmm::IFSMgr_NetToWin32Time(vmm::IFSMgr_Get_NetTime(), &low, &high);
  return (uint64_t{high} << 32) | low;
}

}  // namespace vaultix::dirstore
