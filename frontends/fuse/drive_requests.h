// The IFS requests that the mount sends for Linux programs: each call
// builds the request block that the IFS manager builds for the Win9x call
// of the same meaning and sends it down the hook chain of the machine with
// ifs::SendRequest, so the driver's hook sees what a Win9x program would
// cause. Every call answers the chain's Win32 code (0 success); a failing
// call leaves its out values zeroed. Every call that sends a request can
// wait (the file system does host I/O); all are thread-safe and are called
// from ring 3 (without the processor).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ifs/ioreq.h"

namespace vaultix::frontends::drive {

// A path of the mount ("/dir/name", UTF-8, as FUSE hands it) as the parsed
// path of the drive, each element the drive's name of the host entry (as
// the host drive names it), so that the file system resolves exactly that
// entry.
struct DrivePath {
  std::vector<uint8_t> storage;
  bool root = false;
  bool lastExisted = false;  // the last component was there when the path was made
  ifs::ParsedPath* parsed() { return reinterpret_cast<ifs::ParsedPath*>(storage.data()); }
};

// Builds the parsed path of `linuxPath` on `drive` from the drive names of
// its host path (fsd::DriveNamesOfHostPath). Answers 0; that call's error
// for a component the drive cannot name; 123 (ERROR_INVALID_NAME) for a
// drive name holding * or ? (the file system would take it as a pattern);
// 206 (ERROR_FILENAME_EXCED_RANGE) when the elements exceed what a parsed
// path holds. The length of the whole path is not limited otherwise: the
// engine decides what it can protect, and the rest stays usable.
uint32_t MakeDrivePath(uint32_t drive, const char* linuxPath, DrivePath* out);

// One open of a file on the drive: what every handle-based request names.
struct DriveFile {
  uint32_t drive = 0;
  uint32_t fsdHandle = 0;  // ir_fh of the file system
  uint32_t sfn = 0;        // the open's system file number
  uint32_t access = 0;     // ACCESS_* of the open
};

// IFSFN_OPEN: `flags` is the access mode and sharing mode (ir_flags),
// `action` the open action (ACTION_*), `attributes` those of a file it
// creates. Success stores the open in *out and, when `outcome` is given,
// what the open did (ACTION_OPENED, _CREATED, _REPLACED); failure leaves
// *out zeroed.
uint32_t Open(uint32_t drive, DrivePath& path, uint32_t flags, uint32_t action, uint32_t attributes, DriveFile* out,
              uint32_t* outcome = nullptr);

// IFSFN_READ of up to `count` bytes at `position`; *done gets what was read
// (0 at the end of the file, and on failure).
uint32_t Read(const DriveFile& file, void* buffer, uint32_t count, uint32_t position, uint32_t* done);

// IFSFN_WRITE of `count` (more than 0) bytes at `position`; *done gets what
// was written (0 on failure).
uint32_t Write(const DriveFile& file, const void* buffer, uint32_t count, uint32_t position, uint32_t* done);

// The zero-length IFSFN_WRITE at `size`: the file's size becomes `size`.
uint32_t SetSize(const DriveFile& file, uint32_t size);

// IFSFN_SEEK to the end: the file's size (0 on failure).
uint32_t QuerySize(const DriveFile& file, uint32_t* size);

// IFSFN_COMMIT.
uint32_t Commit(const DriveFile& file);

// IFSFN_FILETIMES with a GET_ or SET_ subfunction. A get stores the time in
// *time (0 on failure); a set reads it.
uint32_t FileTime(const DriveFile& file, uint32_t subfunction, uint64_t* time);

// The close of the open's one handle, as a Win32 CloseHandle of the last
// handle sends it: IFSFN_CLOSE with CLOSE_HANDLE, then with CLOSE_FINAL
// (sent whatever the first answered; the open is gone after it). Answers
// the first failing request's code.
uint32_t Close(const DriveFile& file);

// IFSFN_DELETE of one file (ir_attr: hidden and system files may go too).
uint32_t Delete(uint32_t drive, DrivePath& path);

// IFSFN_RENAME with `flags` in ir_flags: 0, where the file system refuses
// an existing destination (183), or ifs::RENAME_REPLACE_EXISTING, where one
// request replaces it (so the hook sees the destination go and the rename
// together).
uint32_t Rename(uint32_t drive, DrivePath& from, DrivePath& to, uint32_t flags);

// IFSFN_DIR with CREATE_DIR, DELETE_DIR or CHECK_DIR.
uint32_t Directory(uint32_t drive, DrivePath& path, uint32_t subfunction);

// IFSFN_FILEATTRIB: the DOS attributes of a file or directory (0 on
// failure), and setting them.
uint32_t GetAttributes(uint32_t drive, DrivePath& path, uint32_t* attributes);
uint32_t SetAttributes(uint32_t drive, DrivePath& path, uint32_t attributes);

// IFSFN_GETDISKINFO. *info zeroed on failure.
uint32_t DiskInfo(uint32_t drive, ifs::DiskInfo* info);

}  // namespace vaultix::frontends::drive
