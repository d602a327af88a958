// Request blocks for the mount's operations, built as the IFS manager
// builds them for the Win32 calls (platform/win32 does the same for its
// callers) and sent down the hook chain.

#include "frontends/fuse/drive_requests.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/fsd/host_fsd.h"
#include "platform/fsd/names.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/win32_errors.h"

namespace vaultix::frontends::drive {
namespace {

// What a delete and a rename carry in ir_attr, as Win32's DeleteFile and
// MoveFile send them: hidden and system files (and for renames
// directories) are included.
constexpr uint32_t kDeleteMask = ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM;
constexpr uint32_t kRenameMask = kDeleteMask | ifs::FILE_ATTRIBUTE_DIRECTORY;

// System file numbers of the mount's opens, apart from the ring-3 API's
// (which counts up from 1).
std::atomic<uint32_t> nextSfn{0x40000000u};

// The process's id, read once per process (every request carries it, and
// the C library asks the kernel each time); a forked child reads its own.
std::atomic<uint32_t> processId{0};

uint32_t ProcessId() {
  // A function-local static is initialized once even when several threads arrive together, so a
  // single fork handler is registered for the process. In a forked child it stores 0, and the next
  // call there asks the kernel again instead of answering the parent's id.
  static const bool forgetOnFork = [] {
    pthread_atfork(nullptr, nullptr, [] { processId.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)forgetOnFork;
  uint32_t pid = processId.load(std::memory_order_relaxed);
  // 0 stands for "not read yet". Threads that race here all store the same id, so no lock or
  // stronger memory order is needed.
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The block is zeroed first, so a field that a caller leaves alone goes down the chain as 0 and
// not as stack garbage.
ifs::ioreq NewRequest() {
  ifs::ioreq ir;
  std::memset(&ir, 0, sizeof ir);
  ir.ir_pid = ProcessId();
  return ir;
}

// The block carries the handle and the system file number but not the drive, so callers pass
// file.drive to SendRequest themselves.
ifs::ioreq FileRequest(const DriveFile& file) {
  ifs::ioreq ir = NewRequest();
  ir.ir_fh = file.fsdHandle;
  ir.ir_sfn = file.sfn;
  return ir;
}

uint32_t SendClose(const DriveFile& file, uint32_t kind) {
  ifs::ioreq ir = FileRequest(file);
  ir.ir_flags = kind;
  return ifs::SendRequest(ifs::IFSFN_CLOSE, file.drive, &ir);
}

}  // namespace

uint32_t MakeDrivePath(uint32_t drive, const char* linuxPath, DrivePath* out) {
  out->storage.clear();
  out->root = false;
  out->lastExisted = false;
  // A null path counts as the root. The slashes in front are stripped because the name lookup
  // takes a path relative to the drive's host directory.
  std::string relative = linuxPath != nullptr ? linuxPath : "";
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  std::vector<std::u16string> elements;
  bool lastExisted = false;
  if (uint32_t r = fsd::DriveNamesOfHostPath(drive, relative, &elements, &lastExisted)) return r;
  for (const std::u16string& e : elements) {
    if (fsd::HasWildcards(e)) return ERROR_INVALID_NAME;
  }
  out->root = elements.empty();
  out->lastExisted = out->root || lastExisted;

  // First pass: measure before anything is written. Four bytes hold the two 16-bit lengths, then
  // each element takes 2 bytes of length plus 2 per character. For DIR and F.TXT, DIR fills 4 to
  // 12 and F.TXT 12 to 24, so total is 24 and lastOffset 12. The root has no elements and keeps 4
  // for both.
  uint32_t total = 4;
  uint32_t lastOffset = 4;
  for (const std::u16string& e : elements) {
    lastOffset = total;
    total += 2 + static_cast<uint32_t>(e.size()) * 2;
    // The 2 extra bytes reserve room for a zero 16-bit value after the last element.
    if (total + 2 > ifs::kMaxParsedPathBytes) return ERROR_FILENAME_EXCED_RANGE;
  }
  // The buffer gets the full maximum size whatever the path's length, and its zero fill already
  // supplies the end mark after the last element.
  out->storage.assign(ifs::kMaxParsedPathBytes, 0);
  uint8_t* bytes = out->storage.data();
  uint32_t at = 4;
  for (const std::u16string& e : elements) {
    auto length = static_cast<uint16_t>(2 + e.size() * 2);
    // An element's length includes its own two bytes, so adding it to the offset leads straight to
    // the next element.
    std::memcpy(bytes + at, &length, 2);
    std::memcpy(bytes + at + 2, e.data(), e.size() * 2);
    at += length;
  }
  out->parsed()->pp_totalLength = static_cast<uint16_t>(total);
  out->parsed()->pp_prefixLength = static_cast<uint16_t>(lastOffset);
  return ERROR_SUCCESS;
}

uint32_t Open(uint32_t drive, DrivePath& path, uint32_t flags, uint32_t action, uint32_t attributes, DriveFile* out,
              uint32_t* outcome) {
  *out = DriveFile{};
  if (outcome != nullptr) *outcome = 0;
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_flags = flags;
  ir.ir_options = action;
  ir.ir_attr = attributes;
  // Concurrent opens need only distinct numbers, which the atomic increment gives without further
  // ordering. An open that fails still uses up its number.
  ir.ir_sfn = nextSfn.fetch_add(1, std::memory_order_relaxed);
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_OPEN, drive, &ir)) return r;
  out->drive = drive;
  out->fsdHandle = ir.ir_fh;
  out->sfn = ir.ir_sfn;
  out->access = flags & ifs::ACCESS_MODE_MASK;
  // ir_options works both ways: it takes the open action down and brings back what was done.
  if (outcome != nullptr) *outcome = ir.ir_options;
  return ERROR_SUCCESS;
}

uint32_t Read(const DriveFile& file, void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  *done = 0;
  ifs::ioreq ir = FileRequest(file);
  ir.ir_data = buffer;
  ir.ir_length = count;
  ir.ir_pos = position;
  // ir_length takes the requested count down and brings the transferred count back. The result is
  // capped at count, so a caller is never told of more bytes than its buffer holds.
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_READ, file.drive, &ir)) return r;
  *done = ir.ir_length < count ? ir.ir_length : count;
  return ERROR_SUCCESS;
}

uint32_t Write(const DriveFile& file, const void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  *done = 0;
  ifs::ioreq ir = FileRequest(file);
  ir.ir_data = const_cast<void*>(buffer);  // the file system only reads a write's buffer
  ir.ir_length = count;
  ir.ir_pos = position;
  ir.ir_options = 0;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_WRITE, file.drive, &ir)) return r;
  *done = ir.ir_length < count ? ir.ir_length : count;
  return ERROR_SUCCESS;
}

// The zero length is what makes this a size change, which is why Write must not be called with a
// count of 0: it would set the file's size to its position.
uint32_t SetSize(const DriveFile& file, uint32_t size) {
  ifs::ioreq ir = FileRequest(file);
  ir.ir_length = 0;
  ir.ir_pos = size;
  return ifs::SendRequest(ifs::IFSFN_WRITE, file.drive, &ir);
}

uint32_t QuerySize(const DriveFile& file, uint32_t* size) {
  *size = 0;
  ifs::ioreq ir = FileRequest(file);
  // Seeking 0 bytes from the end makes the resulting position, returned in ir_pos, equal to the
  // size.
  ir.ir_flags = ifs::FILE_END;
  ir.ir_pos = 0;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_SEEK, file.drive, &ir)) return r;
  *size = ir.ir_pos;
  return ERROR_SUCCESS;
}

uint32_t Commit(const DriveFile& file) {
  ifs::ioreq ir = FileRequest(file);
  return ifs::SendRequest(ifs::IFSFN_COMMIT, file.drive, &ir);
}

uint32_t FileTime(const DriveFile& file, uint32_t subfunction, uint64_t* time) {
  // The subfunction's low bit gives the direction: odd values set a time, even ones get it. A set
  // leaves the caller's *time untouched, even on failure.
  const bool set = (subfunction & 1) != 0;
  ifs::ioreq ir = FileRequest(file);
  ir.ir_flags = subfunction;
  ir.ir_time = set ? *time : 0;
  if (!set) *time = 0;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_FILETIMES, file.drive, &ir)) return r;
  if (!set) *time = ir.ir_time;
  return ERROR_SUCCESS;
}

uint32_t Close(const DriveFile& file) {
  uint32_t r = SendClose(file, ifs::CLOSE_HANDLE);
  uint32_t last = SendClose(file, ifs::CLOSE_FINAL);
  // If the first request answers 5 and the final one 0, the result is 5; the final one's code
  // counts only when the first succeeded.
  return r != ERROR_SUCCESS ? r : last;
}

// The mask lacks the directory bit that a rename carries; directories are removed through
// Directory with DELETE_DIR.
uint32_t Delete(uint32_t drive, DrivePath& path) {
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_attr = kDeleteMask;
  return ifs::SendRequest(ifs::IFSFN_DELETE, drive, &ir);
}

// One drive number serves both paths, so each must have been built for that drive.
uint32_t Rename(uint32_t drive, DrivePath& from, DrivePath& to, uint32_t flags) {
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = from.parsed();
  ir.ir_aux1 = to.parsed();
  ir.ir_attr = kRenameMask;
  ir.ir_flags = flags;
  return ifs::SendRequest(ifs::IFSFN_RENAME, drive, &ir);
}

uint32_t Directory(uint32_t drive, DrivePath& path, uint32_t subfunction) {
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_flags = subfunction;
  return ifs::SendRequest(ifs::IFSFN_DIR, drive, &ir);
}

uint32_t GetAttributes(uint32_t drive, DrivePath& path, uint32_t* attributes) {
  *attributes = 0;
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_flags = ifs::GET_ATTRIBUTES;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_FILEATTRIB, drive, &ir)) return r;
  *attributes = ir.ir_attr;
  return ERROR_SUCCESS;
}

// Shares its function code with GetAttributes; ir_flags alone decides whether ir_attr is read or
// filled in.
uint32_t SetAttributes(uint32_t drive, DrivePath& path, uint32_t attributes) {
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_flags = ifs::SET_ATTRIBUTES;
  ir.ir_attr = attributes;
  return ifs::SendRequest(ifs::IFSFN_FILEATTRIB, drive, &ir);
}

uint32_t DiskInfo(uint32_t drive, ifs::DiskInfo* info) {
  std::memset(info, 0, sizeof *info);
  ifs::ioreq ir = NewRequest();
  ir.ir_data = info;
  uint32_t r = ifs::SendRequest(ifs::IFSFN_GETDISKINFO, drive, &ir);
  // Cleared again because a failing request may have filled in part of the structure.
  if (r != ERROR_SUCCESS) std::memset(info, 0, sizeof *info);
  return r;
}

}  // namespace vaultix::frontends::drive
