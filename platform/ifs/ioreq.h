// The IFS manager's request block (ioreq), parsed paths, function numbers
// and the flag values of each request, as the file system hook and the file
// system drivers see them.
//
// Values are 32-bit as the kernel's are; pointers are native (the engine and
// the platform share one address space). File positions are 32-bit.
#pragma once

#include <cstdint>

namespace vaultix::ifs {

// ---- Parsed paths ----------------------------------------------------------
//
// A parsed path is the IFS manager's form of a path without its drive: two
// 16-bit length words, then one element per path component. Each element is
// a 16-bit length in bytes (the length word included) followed by the
// component's UTF-16 characters, without separators or terminator. A zero
// length word ends the elements; the root directory has no element.
// pp_totalLength counts the bytes from the record's start up to (not
// including) that zero word; pp_prefixLength is the offset of the last
// element (equal to 4 for the root).
struct PathElement {
  uint16_t pe_length;       // bytes of this element, pe_length included
  uint16_t pe_unichars[1];  // (pe_length - 2) / 2 characters
};

struct ParsedPath {
  uint16_t pp_totalLength;   // bytes of the whole record, both words included
  uint16_t pp_prefixLength;  // byte offset of the last element from the record start
  // PathElement pp_elements[]; follow in memory
};

// The largest parsed path a request carries: a Linux path of PATH_MAX
// (4096) bytes, each byte one UTF-16 character at most, in at most 2048
// elements, and the terminating word. Paths the engine cannot name (its
// paths hold 259 bytes) still reach the file system; the engine leaves
// them alone.
constexpr uint32_t kMaxParsedPathBytes = 4 + 4096 * 2 + 2048 * 2 + 2;

// ---- Function numbers (the second hook argument) --------------------------
constexpr uint32_t IFSFN_READ = 0;
constexpr uint32_t IFSFN_WRITE = 1;
constexpr uint32_t IFSFN_FINDNEXT = 2;
constexpr uint32_t IFSFN_SEEK = 10;
constexpr uint32_t IFSFN_CLOSE = 11;
constexpr uint32_t IFSFN_COMMIT = 12;
constexpr uint32_t IFSFN_FILELOCKS = 13;
constexpr uint32_t IFSFN_FILETIMES = 14;
constexpr uint32_t IFSFN_FINDCLOSE = 18;
constexpr uint32_t IFSFN_DELETE = 31;
constexpr uint32_t IFSFN_DIR = 32;
constexpr uint32_t IFSFN_FILEATTRIB = 33;
constexpr uint32_t IFSFN_GETDISKINFO = 35;
constexpr uint32_t IFSFN_OPEN = 36;
constexpr uint32_t IFSFN_RENAME = 37;
constexpr uint32_t IFSFN_FINDOPEN = 44;
constexpr uint32_t IFSFN_DASDIO = 45;

// ---- Open (IFSFN_OPEN) ----------------------------------------------------
// ir_flags: access mode in bits 0-3, sharing mode in bits 4-6, bit 7 no-inherit.
constexpr uint32_t ACCESS_MODE_MASK = 0x0F;
constexpr uint32_t ACCESS_READONLY = 0x00;
constexpr uint32_t ACCESS_WRITEONLY = 0x01;
constexpr uint32_t ACCESS_READWRITE = 0x02;
constexpr uint32_t ACCESS_EXECUTE = 0x03;
constexpr uint32_t SHARE_MODE_MASK = 0x70;
constexpr uint32_t SHARE_COMPATIBILITY = 0x00;
constexpr uint32_t SHARE_DENYREADWRITE = 0x10;
constexpr uint32_t SHARE_DENYWRITE = 0x20;
constexpr uint32_t SHARE_DENYREAD = 0x30;
constexpr uint32_t SHARE_DENYNONE = 0x40;
constexpr uint32_t OPEN_FLAGS_NOINHERIT = 0x80;

// ir_options low byte: the open action. Low nibble: what to do when the
// file exists (0 fail, 1 open, 2 replace); high nibble: when it does not
// (0 fail, 1 create).
constexpr uint32_t ACTION_OPENEXISTING = 0x01;
constexpr uint32_t ACTION_REPLACEEXISTING = 0x02;
constexpr uint32_t ACTION_CREATENEW = 0x10;
constexpr uint32_t ACTION_OPENALWAYS = 0x11;
constexpr uint32_t ACTION_CREATEALWAYS = 0x12;
// ir_options after a successful open: what happened.
constexpr uint32_t ACTION_OPENED = 1;
constexpr uint32_t ACTION_CREATED = 2;
constexpr uint32_t ACTION_REPLACED = 3;

// ---- Write (IFSFN_WRITE) options ------------------------------------------
constexpr uint32_t R0_SWAPPER_CALL = 0x1000;
constexpr uint32_t R0_MM_READ_WRITE = 0x8000;

// ---- Rename (IFSFN_RENAME), in ir_flags -------------------------------------
// A vendor addition: Win9x renames never replace. With this flag an
// existing destination file (or empty directory, for a directory source)
// is replaced in one step, as Linux's rename does; the hook sees the
// destination's delete and the rename in one request.
constexpr uint32_t RENAME_REPLACE_EXISTING = 0x00000001u;

// ---- Close (IFSFN_CLOSE) kinds, in ir_flags -------------------------------
constexpr uint32_t CLOSE_HANDLE = 0;
constexpr uint32_t CLOSE_FOR_PROCESS = 1;
constexpr uint32_t CLOSE_FINAL = 2;

// ---- Seek (IFSFN_SEEK) origins, in ir_flags -------------------------------
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_END = 2;

// ---- Region locks (IFSFN_FILELOCKS) ---------------------------------------
// ir_flags: what to do with the region of ir_length bytes from ir_pos.
// Locks belong to the open (the handle), not to a thread or process: two
// handles of one file conflict even in one process, and a handle's locks go
// when its final close does (or when the process ends).
constexpr uint32_t LOCK_REGION = 0;    // take a lock on the region; a conflict answers 33
constexpr uint32_t UNLOCK_REGION = 1;  // release this handle's locks on the region
constexpr uint32_t TEST_REGION = 2;    // 0 when the region could be locked now, else 33; nothing changes
// ir_options for LOCK_REGION and TEST_REGION: shared (read) rather than
// exclusive. Shared locks coexist; an exclusive one conflicts with any lock
// of another handle.
constexpr uint32_t LOCK_SHARED = 0x01;

// ---- Directory requests (IFSFN_DIR), in ir_flags --------------------------
constexpr uint32_t CREATE_DIR = 0;
constexpr uint32_t DELETE_DIR = 1;
constexpr uint32_t CHECK_DIR = 2;
constexpr uint32_t QUERY83_DIR = 3;    // short (8.3) form of the whole path into ir_data
constexpr uint32_t QUERYLONG_DIR = 4;  // long form of the whole path into ir_data

// ---- Attribute requests (IFSFN_FILEATTRIB), in ir_flags --------------------
constexpr uint32_t GET_ATTRIBUTES = 0;
constexpr uint32_t SET_ATTRIBUTES = 1;

// ---- File time requests (IFSFN_FILETIMES, by handle), in ir_flags ---------
constexpr uint32_t GET_MODIFY_DATETIME = 0;
constexpr uint32_t SET_MODIFY_DATETIME = 1;
constexpr uint32_t GET_LAST_ACCESS_DATETIME = 4;
constexpr uint32_t SET_LAST_ACCESS_DATETIME = 5;
constexpr uint32_t GET_CREATION_DATETIME = 6;
constexpr uint32_t SET_CREATION_DATETIME = 7;

// ---- Attribute bits and name flags ----------------------------------------
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_VOLUME = 0x08;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_FLAG_WILDCARDS = 0x80000000u;  // ir_attr: the last element holds * or ?

// ---- The find record (IFSFN_FINDOPEN / IFSFN_FINDNEXT, through ir_data) ----
// Names are OEM bytes, zero-terminated.
struct FindData {
  uint32_t dwFileAttributes;
  uint32_t ftCreationTime[2];  // low, high
  uint32_t ftLastAccessTime[2];
  uint32_t ftLastWriteTime[2];
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};

// ---- Disk information (IFSFN_GETDISKINFO, through ir_data) ----------------
struct DiskInfo {
  uint32_t sectorsPerCluster;
  uint32_t bytesPerSector;
  uint32_t freeClusters;
  uint32_t totalClusters;
};

// ---- The request block -----------------------------------------------------
//
// Which fields each function reads and writes:
//   OPEN      in: ir_ppath, ir_flags, ir_options (action), ir_attr (attributes of a new file)
//             out: ir_fh, ir_options (ACTION_OPENED/CREATED/REPLACED), ir_size (file size)
//   READ      in: ir_fh, ir_data, ir_length, ir_pos   out: ir_length (bytes read)
//   WRITE     in: ir_fh, ir_data, ir_length, ir_pos, ir_options   out: ir_length (bytes
//             written); a zero-length write sets the file's size to ir_pos
//   SEEK      in: ir_fh, ir_flags (origin), ir_pos (signed offset)   out: ir_pos (absolute)
//   CLOSE     in: ir_fh, ir_flags (close kind); the handle goes at CLOSE_FINAL
//   COMMIT    in: ir_fh
//   FILELOCKS in: ir_fh, ir_flags (LOCK/UNLOCK/TEST_REGION), ir_options (LOCK_SHARED),
//             ir_pos, ir_length (bytes, at least 1; the region ends within 32 bits)
//   FILETIMES in: ir_fh, ir_flags, ir_time (for SET)   out: ir_time (for GET)
//   DELETE    in: ir_ppath, ir_attr (attribute mask; FILE_FLAG_WILDCARDS)
//   RENAME    in: ir_ppath (old), ir_aux1 (new parsed path), ir_attr, ir_flags
//             (RENAME_REPLACE_EXISTING)
//   DIR       in: ir_ppath, ir_flags; QUERY83/QUERYLONG out: ir_data (260-byte OEM path
//             without drive, starting with "\")
//   FILEATTRIB in: ir_ppath, ir_flags, ir_attr (for SET)   out: ir_attr (for GET)
//   GETDISKINFO out: ir_data (DiskInfo)
//   FINDOPEN  in: ir_ppath (last element may hold wildcards), ir_attr (search mask),
//             ir_data (FindData)   out: ir_fh (find handle), ir_data (first match)
//   FINDNEXT  in: ir_fh, ir_data   out: ir_data; 18 when no more
//   FINDCLOSE in: ir_fh
// Every function sets ir_error to its Win32 result (0 for success).
struct ioreq {
  uint32_t ir_length;    // byte count in, bytes transferred out
  uint32_t ir_flags;     // function-specific flags (open mode, close kind, subfunction)
  uint32_t ir_options;   // open action / write options
  uint32_t ir_attr;      // attributes, search mask, name flags
  uint32_t ir_error;     // the Win32 result of the request (low 16 bits significant)
  uint32_t ir_rh;        // resource handle: the drive's mounted resource
  uint32_t ir_fh;        // file or find handle of the file system driver
  uint32_t ir_pos;       // file position
  uint32_t ir_size;      // file size after an open
  uint32_t ir_pid;       // requesting process
  uint32_t ir_sfn;       // system file number of a handle-based request
  uint64_t ir_time;      // a Win32 file time (FILETIMES)
  ParsedPath* ir_ppath;  // path of a path-based request
  ParsedPath* ir_aux1;   // rename: the new name
  void* ir_data;         // caller's buffer
};

// A file system driver's entry for one request: performs it and answers
// ir_error.
using FsdFunction = uint32_t (*)(ioreq* ir);

// A hook in the chain (and the platform's own dispatcher at its end): the
// six arguments of one request, answering the request's result.
using FileSystemApiHookFunc = uint32_t (*)(FsdFunction fsdFunction, uint32_t function, uint32_t drive,
                                           uint32_t resourceFlags, uint32_t codePage, ioreq* ir);

// Resource flags (fourth hook argument).
constexpr uint32_t IFSFH_RES_LOCAL = 0x10;

// Character sets (fifth hook argument).
constexpr uint32_t BCS_WANSI = 0;
constexpr uint32_t BCS_OEM = 1;

}  // namespace vaultix::ifs
