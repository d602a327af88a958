// The ring-0 file service as functions: each request's registers are
// filled and its results read back here, once, for every module that makes
// ring-0 file requests (the engine, the directory store, the scanner).
// Inline, so that each module carries its own copy as it would carry the
// DDK's wrappers; the service itself is vmm::IFSMgr_Ring0_FileIO.
//
// The one rule for results: each function answers 0, or the service's
// error code as it is (EAX when the carry is set, no bit added). When it
// fails, every output it has through a pointer (a handle, a byte count, a
// size, attributes, host bits, a time, the action taken, the disk
// geometry) holds 0. Buffers the service fills itself (a FindData, the
// bytes read) hold whatever the service left in them. Every request can
// wait: ring-0 file I/O gives the processor up while the host works.
#pragma once

#include <cstdint>

#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/win32_errors.h"

namespace vaultix::ifs {

// One request with registers the caller filled; the answer as above.
inline uint32_t Ring0Request(Ring0Registers* regs) {
  vmm::IFSMgr_Ring0_FileIO(regs);
  return regs->carry ? static_cast<uint32_t>(regs->eax) : ERROR_SUCCESS;
}

namespace ring0_detail {
inline uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace ring0_detail

// Opens or creates `path`; `actionTaken` may be nullptr.
inline uint32_t Ring0Open(const char* path, uint32_t mode, uint32_t action, uint32_t attributes, uint32_t* handle,
                          uint32_t* actionTaken) {
  Ring0Registers regs{R0_OPENCREATFILE, mode, attributes, action, ring0_detail::Address(path), false};
  uint32_t e = Ring0Request(&regs);
  *handle = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.eax) : 0;
  if (actionTaken != nullptr) *actionTaken = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.ecx) : 0;
  return e;
}

inline uint32_t Ring0Close(uint32_t handle) {
  Ring0Registers regs{R0_CLOSEFILE, handle, 0, 0, 0, false};
  return Ring0Request(&regs);
}

inline uint32_t Ring0Read(uint32_t handle, void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  Ring0Registers regs{R0_READFILE, handle, count, position, ring0_detail::Address(buffer), false};
  uint32_t e = Ring0Request(&regs);
  *done = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.eax) : 0;
  return e;
}

// A count of 0 sets the file's size to `position`.
inline uint32_t Ring0Write(uint32_t handle, const void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  Ring0Registers regs{R0_WRITEFILE, handle, count, position, ring0_detail::Address(buffer), false};
  uint32_t e = Ring0Request(&regs);
  *done = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.eax) : 0;
  return e;
}

inline uint32_t Ring0FileSize(uint32_t handle, uint32_t* size) {
  Ring0Registers regs{R0_GETFILESIZE, handle, 0, 0, 0, false};
  uint32_t e = Ring0Request(&regs);
  *size = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.eax) : 0;
  return e;
}

inline uint32_t Ring0Commit(uint32_t handle) {
  Ring0Registers regs{R0_COMMITFILE, handle, 0, 0, 0, false};
  return Ring0Request(&regs);
}

// `subfunction`: LOCK_REGION, UNLOCK_REGION or TEST_REGION, with
// R0_LOCK_SHARED for a shared lock; 33 when another open holds it.
inline uint32_t Ring0Lock(uint32_t handle, uint32_t subfunction, uint32_t position, uint32_t count) {
  Ring0Registers regs{R0_LOCKFILE, handle, subfunction, position, count, false};
  return Ring0Request(&regs);
}

// Gets or sets one of a file's times (`subfunction`, ioreq.h): `time` is
// read by a set and written by a get, and holds 0 when either fails.
inline uint32_t Ring0FileTime(uint32_t handle, uint32_t subfunction, uint64_t* time) {
  uint32_t words[2] = {static_cast<uint32_t>(*time), static_cast<uint32_t>(*time >> 32)};
  Ring0Registers regs{R0_FILETIMES, handle, subfunction, 0, ring0_detail::Address(words), false};
  uint32_t e = Ring0Request(&regs);
  *time = e == ERROR_SUCCESS ? (uint64_t{words[1]} << 32) | words[0] : 0;
  return e;
}

inline uint32_t Ring0GetAttributes(const char* path, uint32_t* attributes) {
  Ring0Registers regs{R0_FILEATTRIBUTES, 0, 0, 0, ring0_detail::Address(path), false};
  uint32_t e = Ring0Request(&regs);
  *attributes = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.ecx) : 0;
  return e;
}

inline uint32_t Ring0SetAttributes(const char* path, uint32_t attributes) {
  Ring0Registers regs{R0_FILEATTRIBUTES, 1, attributes, 0, ring0_detail::Address(path), false};
  return Ring0Request(&regs);
}

inline uint32_t Ring0Rename(const char* from, const char* to) {
  Ring0Registers regs{R0_RENAMEFILE, 0, 0, ring0_detail::Address(to), ring0_detail::Address(from), false};
  return Ring0Request(&regs);
}

// Deletes a file whose attributes, beyond the plain ones, are within `mask`.
inline uint32_t Ring0Delete(const char* path, uint32_t mask) {
  Ring0Registers regs{R0_DELETEFILE, 0, mask, 0, ring0_detail::Address(path), false};
  return Ring0Request(&regs);
}

// `hostMode` 0 keeps the host's default permission bits; otherwise the new
// directory gets exactly hostMode & 07777 (R0_HOST_MODE).
inline uint32_t Ring0CreateDirectory(const char* path, uint32_t hostMode) {
  uint32_t ecx = hostMode != 0 ? R0_HOST_MODE | (hostMode & 07777) : 0;
  Ring0Registers regs{R0_CREATEDIR, 0, ecx, 0, ring0_detail::Address(path), false};
  return Ring0Request(&regs);
}

inline uint32_t Ring0RemoveDirectory(const char* path) {
  Ring0Registers regs{R0_REMOVEDIR, 0, 0, 0, ring0_detail::Address(path), false};
  return Ring0Request(&regs);
}

inline uint32_t Ring0ClearHostMode(uint32_t handle, uint32_t bits) {
  Ring0Registers regs{R0_CLEARHOSTMODE, handle, bits & 07777, 0, 0, false};
  return Ring0Request(&regs);
}

inline uint32_t Ring0GetHostMode(uint32_t handle, uint32_t* bits) {
  Ring0Registers regs{R0_HOSTMODE, handle, R0_HOSTMODE_GET, 0, 0, false};
  uint32_t e = Ring0Request(&regs);
  *bits = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.edx) & 07777 : 0;
  return e;
}

inline uint32_t Ring0SetHostMode(uint32_t handle, uint32_t bits) {
  Ring0Registers regs{R0_HOSTMODE, handle, R0_HOSTMODE_SET, bits & 07777, 0, false};
  return Ring0Request(&regs);
}

// The first entry matching `pattern` within attribute `mask` into `data`,
// and the find handle that continues the search.
inline uint32_t Ring0FindFirst(const char* pattern, uint32_t mask, FindData* data, uint32_t* handle) {
  Ring0Registers regs{R0_FINDFIRSTFILE, 0, mask, ring0_detail::Address(data), ring0_detail::Address(pattern), false};
  uint32_t e = Ring0Request(&regs);
  *handle = e == ERROR_SUCCESS ? static_cast<uint32_t>(regs.eax) : 0;
  return e;
}

inline uint32_t Ring0FindNext(uint32_t handle, FindData* data) {
  Ring0Registers regs{R0_FINDNEXTFILE, handle, 0, ring0_detail::Address(data), 0, false};
  return Ring0Request(&regs);
}

inline uint32_t Ring0FindClose(uint32_t handle) {
  Ring0Registers regs{R0_FINDCLOSEFILE, handle, 0, 0, 0, false};
  return Ring0Request(&regs);
}

// A drive's geometry as R0_GETDISKFREESPACE reports it.
struct DiskGeometry {
  uint32_t sectorsPerCluster;
  uint32_t freeClusters;
  uint32_t bytesPerSector;
  uint32_t totalClusters;
};

// `drive` is 1-based.
inline uint32_t Ring0DiskGeometry(uint32_t drive, DiskGeometry* out) {
  Ring0Registers regs{R0_GETDISKFREESPACE, 0, 0, drive, 0, false};
  uint32_t e = Ring0Request(&regs);
  if (e != ERROR_SUCCESS) {
    *out = {};
    return e;
  }
  *out = {static_cast<uint32_t>(regs.eax), static_cast<uint32_t>(regs.ebx), static_cast<uint32_t>(regs.ecx),
          static_cast<uint32_t>(regs.edx)};
  return ERROR_SUCCESS;
}

}  // namespace vaultix::ifs
