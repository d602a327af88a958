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
// path of the drive. Each name keeps its exact characters (UTF-16 straight
// from the host name, so the file system resolves the name it was given).
struct DrivePath {
  std::vector<uint8_t> storage;
  bool root = false;
  ifs::ParsedPath* parsed() { return reinterpret_cast<ifs::ParsedPath*>(storage.data()); }
};

// Builds the parsed path of `linuxPath`, with `pattern` (when given) as one
// more element that may hold wildcards (a search of the directory).
// Answers 0; 123 (ERROR_INVALID_NAME) for a name holding * or ? (the file
// system would take it as a pattern); 206 (ERROR_FILENAME_EXCED_RANGE) when
// the DOS form "X:\..." would not fit the 259 characters that the driver's
// path buffers hold, so that nothing reaches the drive that the driver
// could not follow.
uint32_t MakeDrivePath(const char* linuxPath, DrivePath* out, const char16_t* pattern = nullptr);

// One open of a file on the drive: what every handle-based request names.
struct DriveFile {
  uint32_t drive = 0;
  uint32_t fsdHandle = 0;  // ir_fh of the file system
  uint32_t sfn = 0;        // the open's system file number
  uint32_t access = 0;     // ACCESS_* of the open
};

// IFSFN_OPEN: `flags` is the access mode and sharing mode (ir_flags),
// `action` the open action (ACTION_*), `attributes` those of a file it
// creates. Success stores the open in *out; failure leaves *out zeroed.
uint32_t Open(uint32_t drive, DrivePath& path, uint32_t flags, uint32_t action, uint32_t attributes, DriveFile* out);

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

// IFSFN_RENAME; the file system refuses an existing destination (183).
uint32_t Rename(uint32_t drive, DrivePath& from, DrivePath& to);

// IFSFN_DIR with CREATE_DIR, DELETE_DIR or CHECK_DIR.
uint32_t Directory(uint32_t drive, DrivePath& path, uint32_t subfunction);

// IFSFN_FILEATTRIB: the DOS attributes of a file or directory (0 on
// failure), and setting them.
uint32_t GetAttributes(uint32_t drive, DrivePath& path, uint32_t* attributes);
uint32_t SetAttributes(uint32_t drive, DrivePath& path, uint32_t attributes);

// The directory entry that `path` names, as a search for it finds it
// (IFSFN_FINDOPEN without wildcards, then IFSFN_FINDCLOSE), as Win32's
// GetFileAttributesEx learns sizes and times. *found is zeroed on failure;
// 2 when nothing matches.
uint32_t FindEntry(uint32_t drive, DrivePath& path, ifs::FindData* found);

// Every entry of the directory `path` (IFSFN_FINDOPEN of "dir\*", then
// IFSFN_FINDNEXT until 18, then IFSFN_FINDCLOSE), in the file system's
// order, into *entries. An empty directory answers 0 with no entries.
uint32_t ListDirectory(uint32_t drive, DrivePath& path, std::vector<ifs::FindData>* entries);

// IFSFN_GETDISKINFO. *info zeroed on failure.
uint32_t DiskInfo(uint32_t drive, ifs::DiskInfo* info);

}  // namespace vaultix::frontends::drive
