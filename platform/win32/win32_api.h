// The ring-3 Win32-style file API: what a program (a test, the daemon's
// agent) calls to work with files and devices of the machine.
//
// Each call builds the request block that the IFS manager builds for the
// corresponding Win32 call and sends it down the hook chain with
// ifs::SendRequest, so every hook (the driver's among them) sees the
// requests a Win9x program would cause. Calls run on the calling host
// thread; the processor is taken only for the chain (SendRequest) and for
// VWIN32's delivery, never while this module's own lock is held. Every call
// that sends a request can wait. All calls are thread-safe.
//
// Conventions, as in Win32:
// - BOOL results (TRUE/FALSE) or a handle / value with a failure value, and
//   a thread-local last error set by every failing call (GetLastError).
//   Calls leave the last error alone on success except where Win32 sets it:
//   CreateFile (0, or ERROR_ALREADY_EXISTS after CREATE_ALWAYS/OPEN_ALWAYS
//   found the file), GetFileSize and SetFilePointer (0).
// - HANDLE is a 32-bit value handed out by this module's handle table
//   (never 0 or INVALID_HANDLE_VALUE) and checked on every use: a value that
//   is not a live handle of the right kind answers ERROR_INVALID_HANDLE.
//   File handles (CreateFile of a file), device handles (CreateFile of
//   "\\.\NAME") and find handles (FindFirstFile) are kinds of their own; a
//   device handle given to a file call, or a file handle to DeviceIoControl,
//   answers ERROR_INVALID_FUNCTION.
// - Texts are zero-terminated byte strings in the OEM code page (this
//   machine's ANSI code page is its OEM code page); requests carry the
//   character set BCS_WANSI, as Win32 callers' requests do.
// - File positions and sizes are 32-bit, as on FAT.
//
// Paths (a null name answers 87, an empty one 3): "X:\dir\name" (drive
// letter in either case), "X:name" (relative to the current directory when
// X is its drive, else to X's root), "\dir\name" (on the current
// directory's drive) and "dir\name" (relative to the current directory,
// initially "C:\"). '/' is taken as '\' (Win9x accepts
// both). "." and ".." components are resolved here, never above the root;
// empty components are dropped. Paths of more than 259 characters, given or
// resolved, answer ERROR_FILENAME_EXCED_RANGE and send nothing. Characters
// the file system refuses (<>:"| and control characters), wildcards outside
// the last component, and wildcards in names that cannot hold them answer
// ERROR_INVALID_NAME. A trailing backslash is accepted by the calls that
// take a directory (CreateDirectory, RemoveDirectory, Get/SetFileAttributes,
// SetCurrentDirectory, GetDiskFreeSpace) and answers ERROR_INVALID_NAME
// elsewhere. UNC names ("\\server\share") answer ERROR_PATH_NOT_FOUND; a
// drive that is not mounted answers ERROR_INVALID_DRIVE (the IFS manager's
// answer, passed on).
#pragma once

#include <cstdint>

#include "platform/win32_errors.h"

#include "platform/flat_memory.h"
#include "platform/ifs/ioreq.h"

namespace vaultix::win32 {

using BOOL = int32_t;
using DWORD = uint32_t;
using LONG = int32_t;
using HANDLE = uint32_t;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr HANDLE INVALID_HANDLE_VALUE = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Codes this API answers beyond the platform's shared list.

// ---- CreateFile ------------------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attribute bits (the DOS attributes; NORMAL stands for none).
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// ---- SetFilePointer ----------------------------------------------------------
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// ---- DuplicateHandle -----------------------------------------------------------
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// ---- Records --------------------------------------------------------------------
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// The find record: FindData as the file system fills it (names in OEM).
using WIN32_FIND_DATA = ifs::FindData;

// What the search requests carry in ir_attr: Win32 finds list hidden and
// system files and directories along with normal files.
constexpr uint32_t kFindSearchMask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;
// What DeleteFile carries in ir_attr: the attributes of files that may be
// deleted besides normal ones, so hidden and system files can be deleted
// (a read-only file is still refused by the file system).
constexpr uint32_t kDeleteAttributeMask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// What MoveFile carries in ir_attr: files of any of these attributes, and
// directories, may be renamed.
constexpr uint32_t kRenameAttributeMask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

// ---- Last error (per thread) -------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- Files ------------------------------------------------------------------------

// Opens or creates `fileName` (IFSFN_OPEN) or opens the device "\\.\NAME"
// (through VWIN32). access: GENERIC_READ and/or GENERIC_WRITE (neither is
// read access); share: FILE_SHARE_* (the file system enforces it);
// disposition: CREATE_NEW..TRUNCATE_EXISTING; attributes: of a new file
// (FILE_ATTRIBUTE_* except DIRECTORY; NORMAL is none; higher flag bits are
// ignored). Answers the handle, its position at 0, and sets the last error
// to 0 or ERROR_ALREADY_EXISTS; or INVALID_HANDLE_VALUE with the error (87
// for a bad disposition).
HANDLE CreateFile(const char* fileName, DWORD access, DWORD share, DWORD disposition, DWORD attributes = 0);

// Reads up to `toRead` bytes at the open's position into `buffer`
// (IFSFN_READ) and advances the position by what was read; *read (when
// given) gets the count, 0 at the end of the file, and 0 on failure.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read);

// Writes `toWrite` bytes at the open's position (IFSFN_WRITE) and advances
// the position by what was written; *written (when given) gets the count (0
// on failure). Writing 0 bytes sets the file's size to the position (the
// file system's meaning of a zero-length write).
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written);

// Moves the open's position: `distance` from the start, the position or
// the end (FILE_END asks the file system for the size). With `distanceHigh`,
// the 64-bit distance must fit in 32 bits (sign-extended) and gets 0 back.
// Answers the new position and sets the last error to 0; or
// INVALID_SET_FILE_POINTER with ERROR_NEGATIVE_SEEK (before the start) or 87
// (beyond 32 bits, bad method), the position unchanged. Sends nothing except
// for FILE_END.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);

// Sets the file's size to the open's position (a zero-length IFSFN_WRITE
// there): truncates or extends; the position stays.
BOOL SetEndOfFile(HANDLE file);

// The file's size (IFSFN_SEEK to the end; the open's position stays), with
// 0 in *sizeHigh when given; last error 0. INVALID_FILE_SIZE with the error
// on failure.
DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);

// Reads or sets the file's times (one IFSFN_FILETIMES per time given; null
// pointers are skipped). A failure stops at the first failing request.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// Closes a file or device handle. For a file: IFSFN_CLOSE with CLOSE_HANDLE
// for this handle, then CLOSE_FINAL once no handle of the open is left (and
// no call on it is still running: the last of them sends it). For a device:
// VWIN32's close once no handle of the open is left. The handle is gone
// whatever the answer; a failing close request answers FALSE with its code.
BOOL CloseHandle(HANDLE handle);

// Pseudo handle of the calling process (Win32's value), the only process
// DuplicateHandle knows.
HANDLE GetCurrentProcess();

// Makes a second handle of the same open (file or device) in the calling
// process: it shares the position, and the open's final close waits for it.
// Desired access and inheritance are accepted and ignored (the duplicate
// has the source's access). DUPLICATE_CLOSE_SOURCE closes the source as
// CloseHandle does (a failing close is not reported: the duplicate stands).
// Answers TRUE with *target; FALSE with 6 for a bad
// process or source handle (and *target 0), 87 for a null target.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);

// ---- Names ------------------------------------------------------------------------

// Deletes a file (IFSFN_DELETE, ir_attr kDeleteAttributeMask, plus
// FILE_FLAG_WILDCARDS when the name holds * or ?).
BOOL DeleteFile(const char* fileName);

// Renames or moves a file or directory on one drive (IFSFN_RENAME, ir_attr
// kRenameAttributeMask plus FILE_FLAG_WILDCARDS when either name holds
// wildcards). ERROR_NOT_SAME_DEVICE, nothing sent, for different drives; an
// existing destination is refused by the file system.
BOOL MoveFile(const char* existingName, const char* newName);

// IFSFN_DIR with CREATE_DIR / DELETE_DIR. The security attributes of Win32
// have no meaning here and are not taken.
BOOL CreateDirectory(const char* pathName);
BOOL RemoveDirectory(const char* pathName);

// IFSFN_FILEATTRIB. GetFileAttributes answers the attributes or
// INVALID_FILE_ATTRIBUTES; SetFileAttributes sets READONLY, HIDDEN, SYSTEM
// and ARCHIVE (other bits are ignored; NORMAL is none).
DWORD GetFileAttributes(const char* fileName);
BOOL SetFileAttributes(const char* fileName, DWORD attributes);

// Starts a search (IFSFN_FINDOPEN with ir_attr kFindSearchMask, plus
// FILE_FLAG_WILDCARDS when the last component holds wildcards) and fills
// *findData with the first match. Answers a find handle, or
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches (as
// Win32 reports an empty search) or the file system's error.
HANDLE FindFirstFile(const char* fileName, WIN32_FIND_DATA* findData);
// The next match (IFSFN_FINDNEXT); FALSE with ERROR_NO_MORE_FILES at the end.
BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* findData);
// Ends a search (IFSFN_FINDCLOSE); the handle is gone whatever the answer.
BOOL FindClose(HANDLE find);

// The geometry and free space of the drive of `rootPathName` (any path on
// it; null means the current directory's drive), by IFSFN_GETDISKINFO.
// Out pointers may be null.
BOOL GetDiskFreeSpace(const char* rootPathName, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                      DWORD* totalClusters);

// The process's current directory, "X:\..." without a trailing backslash
// except at a root. SetCurrentDirectory checks that the path names a
// directory (IFSFN_DIR CHECK_DIR) and answers the file system's code when
// it does not (3 for a file or a missing one). GetCurrentDirectory answers the length
// without the terminator when it fits into `bufferLength` bytes, else the
// room needed with the terminator (buffer untouched).
BOOL SetCurrentDirectory(const char* pathName);
DWORD GetCurrentDirectory(DWORD bufferLength, char* buffer);

// ---- Devices ------------------------------------------------------------------------

// Sends control code `code` to the device of `device` through VWIN32 on the
// calling thread. The buffer arguments are 32-bit flat addresses (memory
// that ring 3 shares with ring 0 lives in the flat region: see FlatBuffer),
// or for some codes a value in their place; they are passed on untouched,
// never dereferenced here: the device checks them. *bytesReturned (when
// given) gets what the device stored. Answers TRUE when the device answered
// 0, else FALSE with its code.
BOOL DeviceIoControl(HANDLE device, DWORD code, uint32_t inFlat, DWORD inSize, uint32_t outFlat, DWORD outSize,
                     DWORD* bytesReturned);

// A block of the flat region owned for its lifetime: ring-3 memory that a
// DeviceIoControl call may hand to ring 0. Zero-filled; address() is 0 (and
// data() null) when the region had no room or size was 0. Move-only.
class FlatBuffer {
 public:
  FlatBuffer() = default;
  explicit FlatBuffer(uint32_t size);
  ~FlatBuffer();
  FlatBuffer(FlatBuffer&& other) noexcept;
  FlatBuffer& operator=(FlatBuffer&& other) noexcept;
  FlatBuffer(const FlatBuffer&) = delete;
  FlatBuffer& operator=(const FlatBuffer&) = delete;

  platform::FlatAddress address() const { return address_; }
  uint32_t size() const { return size_; }
  void* data() const;
  explicit operator bool() const { return address_ != 0; }

 private:
  platform::FlatAddress address_ = 0;
  uint32_t size_ = 0;
};

// ---- For tests ----------------------------------------------------------------------

// Live handles of the table (of every kind).
uint32_t LiveHandleCount();

}  // namespace vaultix::win32
