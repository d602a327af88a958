// The handle-based file calls of the ring-3 API: opening, reading,
// writing, positioning, sizing, times, closing and duplicating handles.

#include <unistd.h>

#include <cstring>

#include "platform/ifs/ifs_manager.h"
#include "platform/vwin32.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32_errors.h"

namespace vaultix::win32 {
namespace {

// Calls on an open handle share one path: UseHandle or TakeHandle finds the OpenObject and counts
// the call as in flight, FileRequest copies its fields into a request, and ifs::SendRequest
// carries that to the drive. CreateFile builds the OpenObject and its first handle;
// DuplicateHandle adds further handles to the same object, so they share one position. That
// position lives in the OpenObject and travels in ir_pos, so a transfer must store the new value
// after its request succeeds. CloseHandle takes one handle away, and the final close goes out only
// when no handle and no running call is left.
thread_local DWORD lastError = ERROR_SUCCESS;

// The same value as INVALID_HANDLE_VALUE, but the handle table gives out nothing above 0xFFFFFF00,
// so it cannot collide with a live handle.
constexpr HANDLE kCurrentProcess = 0xFFFFFFFFu;
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Win32 access rights to the open's access mode.
uint32_t AccessMode(DWORD access) {
  // Only the two generic rights count; other bits in `access` have no effect on the mode.
  // GENERIC_WRITE alone gives a write-only open, on which reading was not asked for.
  bool read = (access & GENERIC_READ) != 0;
  bool write = (access & GENERIC_WRITE) != 0;
  if (write) return read ? ifs::ACCESS_READWRITE : ifs::ACCESS_WRITEONLY;
  return ifs::ACCESS_READONLY;
}

// What other opens may do, to what this open denies them.
uint32_t SharingMode(DWORD share) {
  // The sense is inverted here: a right missing from `share` becomes a denial. A share of 1 (read
  // only) gives SHARE_DENYWRITE, and 0 denies both.
  bool read = (share & FILE_SHARE_READ) != 0;
  bool write = (share & FILE_SHARE_WRITE) != 0;
  if (read && write) return ifs::SHARE_DENYNONE;
  if (read) return ifs::SHARE_DENYWRITE;
  if (write) return ifs::SHARE_DENYREAD;
  return ifs::SHARE_DENYREADWRITE;
}

// The open action of a disposition, or 0 for none.
uint32_t OpenAction(DWORD disposition) {
  switch (disposition) {
    case CREATE_NEW:
      return ifs::ACTION_CREATENEW;
    case CREATE_ALWAYS:
      return ifs::ACTION_CREATEALWAYS;
    case OPEN_EXISTING:
      return ifs::ACTION_OPENEXISTING;
    case OPEN_ALWAYS:
      return ifs::ACTION_OPENALWAYS;
    case TRUNCATE_EXISTING:
      return ifs::ACTION_REPLACEEXISTING;
    default:
      return 0;
  }
}

// A request on an open file, its handle fields filled.
ifs::ioreq FileRequest(const OpenObject& open) {
  ifs::ioreq ir = NewRequest();
  ir.ir_fh = open.fsdHandle;
  ir.ir_sfn = open.sfn;
  return ir;
}

// `kind` is CLOSE_HANDLE for one handle going away or CLOSE_FINAL for the end of the open; the
// final one must come last.
uint32_t SendClose(const OpenObject& open, uint32_t kind) {
  ifs::ioreq ir = FileRequest(open);
  ir.ir_flags = kind;
  return ifs::SendRequest(ifs::IFSFN_CLOSE, open.drive, &ir);
}

// The file's size by a seek to its end; the kept position is not touched.
uint32_t QuerySize(const OpenObject& open, uint32_t* size) {
  ifs::ioreq ir = FileRequest(open);
  // An offset of 0 from the end makes the file system answer the end position in ir_pos, which is
  // the size.
  ir.ir_flags = ifs::FILE_END;
  ir.ir_pos = 0;
  uint32_t r = ifs::SendRequest(ifs::IFSFN_SEEK, open.drive, &ir);
  *size = r == ERROR_SUCCESS ? ir.ir_pos : 0;
  return r;
}

// One read or write at the kept position, advancing it by what moved.
BOOL Transfer(uint32_t function, HANDLE file, void* buffer, DWORD count, DWORD* moved) {
  // Cleared before any check, so every failure below leaves a count of 0.
  if (moved != nullptr) *moved = 0;
  OpenUse use;
  if (uint32_t e = UseHandle(file, HandleKind::File, use)) return Fail(e, FALSE);
  // A null buffer is accepted with a count of 0, because a zero-length write moves no data but
  // still has a meaning to the file system.
  if (buffer == nullptr && count != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  uint32_t position = PositionOf(*use.ref());
  ifs::ioreq ir = FileRequest(*use.ref());
  ir.ir_data = buffer;
  ir.ir_length = count;
  ir.ir_pos = position;
  ir.ir_options = 0;
  if (uint32_t r = ifs::SendRequest(function, use->drive, &ir)) return Fail(r, FALSE);
  // The answered length is capped at the request, so the position cannot advance past what the
  // caller asked for. With position 500, count 100 and an answer of 40, 40 is reported and the
  // position becomes 540.
  uint32_t done = ir.ir_length < count ? ir.ir_length : count;
  SetPosition(*use.ref(), position + done);
  if (moved != nullptr) *moved = done;
  return TRUE;
}

// One IFSFN_FILETIMES request; `time` is read for a set, written for a get.
uint32_t FileTimeRequest(const OpenObject& open, uint32_t subfunction, FILETIME* time) {
  ifs::ioreq ir = FileRequest(open);
  ir.ir_flags = subfunction;
  ir.ir_time = (uint64_t{time->dwHighDateTime} << 32) | time->dwLowDateTime;
  uint32_t r = ifs::SendRequest(ifs::IFSFN_FILETIMES, open.drive, &ir);
  // The low bit of the subfunction separates sets (1) from gets (0). Only a successful get writes
  // `time`, so a failed one leaves the caller's value as it was.
  if (r == ERROR_SUCCESS && (subfunction & 1) == 0) {
    time->dwLowDateTime = static_cast<DWORD>(ir.ir_time);
    time->dwHighDateTime = static_cast<DWORD>(ir.ir_time >> 32);
  }
  return r;
}

}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

// Callers fill only the fields their function needs and rely on the rest being zero or null.
ifs::ioreq NewRequest() {
  ifs::ioreq ir;
  std::memset(&ir, 0, sizeof ir);
  ir.ir_pid = static_cast<uint32_t>(getpid());
  return ir;
}

uint32_t SendFinalClose(const OpenObject& open) {
  switch (open.kind) {
    case HandleKind::File:
      return SendClose(open, ifs::CLOSE_FINAL);
    case HandleKind::Device:
      return vwin32::CloseDevice(open.fsdHandle);
    case HandleKind::Find: {
      ifs::ioreq ir = NewRequest();
      ir.ir_fh = open.fsdHandle;
      return ifs::SendRequest(ifs::IFSFN_FINDCLOSE, open.drive, &ir);
    }
  }
  return ERROR_INVALID_HANDLE;
}

HANDLE CreateFile(const char* fileName, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  if (fileName == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Device names leave here, before the disposition is checked, so access, share, disposition and
  // attributes play no part for them.
  if (std::strncmp(fileName, "\\\\.\\", 4) == 0) return OpenDeviceHandle(fileName + 4);
  uint32_t action = OpenAction(disposition);
  if (action == 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  ResolvedPath path;
  if (uint32_t e = ResolvePath(fileName, NameRules{}, path)) return Fail(e, INVALID_HANDLE_VALUE);

  OpenRef open = NewOpen(HandleKind::File, path.drive, 0);
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  // Access and sharing travel together in the one ir_flags field.
  ir.ir_flags = AccessMode(access) | SharingMode(share);
  ir.ir_options = action;
  // FILE_ATTRIBUTE_NORMAL and higher flag bits drop out: 0xA0 (NORMAL and ARCHIVE) is sent as
  // 0x20.
  ir.ir_attr = attributes & kSettableAttributes;
  ir.ir_sfn = open->sfn;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_OPEN, path.drive, &ir)) return Fail(r, INVALID_HANDLE_VALUE);
  open->fsdHandle = ir.ir_fh;  // not yet shared: no handle names it
  HANDLE handle = AddHandle(open);
  if (handle == 0) {
    // The file is open in the file system but has no handle, so no later CloseHandle could end it.
    // Both closes are sent here, in the order CloseHandle would use.
    SendClose(*open, ifs::CLOSE_HANDLE);
    SendClose(*open, ifs::CLOSE_FINAL);
    return Fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
  }
  // ir_options now holds what the file system did, no longer the requested action. Only the two
  // dispositions that succeed with or without an existing file need this report.
  bool existed = (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) &&
                 (ir.ir_options == ifs::ACTION_OPENED || ir.ir_options == ifs::ACTION_REPLACED);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read) {
  return Transfer(ifs::IFSFN_READ, file, buffer, toRead, read);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written) {
  // The file system only reads a write's buffer.
  return Transfer(ifs::IFSFN_WRITE, file, const_cast<void*>(buffer), toWrite, written);
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  OpenUse use;
  if (uint32_t e = UseHandle(file, HandleKind::File, use)) return Fail(e, INVALID_SET_FILE_POINTER);
  int64_t move = distanceHigh != nullptr ? static_cast<int64_t>((uint64_t{static_cast<uint32_t>(*distanceHigh)} << 32) |
                                                                static_cast<uint32_t>(distance))
                                         : int64_t{distance};
  int64_t base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = PositionOf(*use.ref());
      break;
    case FILE_END: {
      uint32_t size;
      if (uint32_t r = QuerySize(*use.ref(), &size)) return Fail(r, INVALID_SET_FILE_POINTER);
      base = size;
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  }
  int64_t target = base + move;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  if (target > int64_t{0xFFFFFFFF}) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  SetPosition(*use.ref(), static_cast<uint32_t>(target));
  if (distanceHigh != nullptr) *distanceHigh = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(target);
}

BOOL SetEndOfFile(HANDLE file) {
  OpenUse use;
  if (uint32_t e = UseHandle(file, HandleKind::File, use)) return Fail(e, FALSE);
  ifs::ioreq ir = FileRequest(*use.ref());
  ir.ir_length = 0;
  ir.ir_pos = PositionOf(*use.ref());
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_WRITE, use->drive, &ir)) return Fail(r, FALSE);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
  OpenUse use;
  if (uint32_t e = UseHandle(file, HandleKind::File, use)) return Fail(e, INVALID_FILE_SIZE);
  uint32_t size;
  if (uint32_t r = QuerySize(*use.ref(), &size)) return Fail(r, INVALID_FILE_SIZE);
  if (sizeHigh != nullptr) *sizeHigh = 0;
  // Needed because a size of 0xFFFFFFFF looks the same as INVALID_FILE_SIZE.
  SetLastError(ERROR_SUCCESS);
  return size;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  OpenUse use;
  if (uint32_t e = UseHandle(file, HandleKind::File, use)) return Fail(e, FALSE);
  const struct {
    FILETIME* time;
    uint32_t subfunction;
  } wanted[] = {{creation, ifs::GET_CREATION_DATETIME},
                {lastAccess, ifs::GET_LAST_ACCESS_DATETIME},
                {lastWrite, ifs::GET_MODIFY_DATETIME}};
  for (const auto& w : wanted) {
    if (w.time == nullptr) continue;
    // Times already fetched stay in the caller's variables when a later request fails.
    if (uint32_t r = FileTimeRequest(*use.ref(), w.subfunction, w.time)) return Fail(r, FALSE);
  }
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  OpenUse use;
  if (uint32_t e = UseHandle(file, HandleKind::File, use)) return Fail(e, FALSE);
  const struct {
    const FILETIME* time;
    uint32_t subfunction;
  } wanted[] = {{creation, ifs::SET_CREATION_DATETIME},
                {lastAccess, ifs::SET_LAST_ACCESS_DATETIME},
                {lastWrite, ifs::SET_MODIFY_DATETIME}};
  for (const auto& w : wanted) {
    if (w.time == nullptr) continue;
    // FileTimeRequest takes a writable pointer, so it gets a copy of the caller's const value.
    // Times set before a failing request remain set.
    FILETIME copy = *w.time;
    if (uint32_t r = FileTimeRequest(*use.ref(), w.subfunction, &copy)) return Fail(r, FALSE);
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  OpenUse use;
  // Accepts files and devices but not searches. The handle leaves the table at once, while the use
  // keeps the open alive for the requests below.
  if (uint32_t e = TakeHandle(handle, true, true, false, use)) return Fail(e, FALSE);
  uint32_t r = ERROR_SUCCESS;
  if (use->kind == HandleKind::File) r = SendClose(*use.ref(), ifs::CLOSE_HANDLE);
  // Released explicitly to obtain the final close's code. With a duplicate still open, or another
  // thread's call running, nothing is sent here and the answer is success. The first failure is
  // the one reported.
  uint32_t last = use.Release();  // the final close, when this was the open's last handle
  if (r == ERROR_SUCCESS) r = last;
  if (r != ERROR_SUCCESS) return Fail(r, FALSE);
  return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD /*access*/,
                     BOOL /*inherit*/, DWORD options) {
  // Cleared first so that a bad process or source handle leaves 0 in *target.
  if (target != nullptr) *target = 0;
  if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (target == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (uint32_t e = DuplicateOf(source, target)) return Fail(e, FALSE);
  // The duplicate exists now; a failing close of the source cannot undo it.
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(source);
  return TRUE;
}

}  // namespace vaultix::win32
