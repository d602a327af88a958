// Request blocks for the mount's operations, built as the IFS manager
// builds them for the Win32 calls (platform/win32 does the same for its
// callers) and sent down the hook chain.

#include "frontends/fuse/drive_requests.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/fsd/names.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/machine_config.h"
#include "platform/win32_errors.h"

namespace vaultix::frontends::drive {
namespace {

// What a delete, a rename and a search carry in ir_attr, as Win32's
// DeleteFile, MoveFile and FindFirstFile send them: hidden and system files
// (and for renames and searches directories) are included.
constexpr uint32_t kDeleteMask = ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM;
constexpr uint32_t kRenameMask = kDeleteMask | ifs::FILE_ATTRIBUTE_DIRECTORY;
constexpr uint32_t kSearchMask = kDeleteMask | ifs::FILE_ATTRIBUTE_DIRECTORY;

// System file numbers of the mount's opens, apart from the ring-3 API's
// (which counts up from 1).
std::atomic<uint32_t> nextSfn{0x40000000u};

// The block is zeroed first, so a field that a caller leaves unset goes down the chain as 0.
// ir_pid is the mount's own process, not the Linux program that asked.
ifs::ioreq NewRequest() {
  ifs::ioreq ir;
  std::memset(&ir, 0, sizeof ir);
  ir.ir_pid = static_cast<uint32_t>(getpid());
  return ir;
}

// Names the open by both the file system's handle and the system file number. The drive is not in
// the block; callers pass it to SendRequest.
ifs::ioreq FileRequest(const DriveFile& file) {
  ifs::ioreq ir = NewRequest();
  ir.ir_fh = file.fsdHandle;
  ir.ir_sfn = file.sfn;
  return ir;
}

// Builds a fresh block per close, so nothing the chain wrote into the first one is carried into
// the second.
uint32_t SendClose(const DriveFile& file, uint32_t kind) {
  ifs::ioreq ir = FileRequest(file);
  ir.ir_flags = kind;
  return ifs::SendRequest(ifs::IFSFN_CLOSE, file.drive, &ir);
}

}  // namespace

// Works in two passes: the first splits and measures the names, the second writes them as
// length-prefixed elements. After a failure `out` holds no usable path, so callers must check the
// answer before using parsed().
uint32_t MakeDrivePath(const char* linuxPath, DrivePath* out, const char16_t* pattern) {
  out->storage.clear();
  out->root = false;
  std::vector<std::u16string> elements;
  size_t dosLength = 2;  // "X:"
  const std::string path = linuxPath != nullptr ? linuxPath : "";
  size_t start = 0;
  // Empty pieces are skipped, so "/a//b/" gives a and b, while "/", "" and null give no element at
  // all. The <= lets an empty path pass through once harmlessly.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::u16string name = fsd::HostNameToUtf16(path.substr(start, end - start));
      if (fsd::HasWildcards(name)) return ERROR_INVALID_NAME;
      // One for the backslash plus the name's length in OEM bytes, not UTF-16 units. "/dir/a.txt"
      // counts 2 + 4 + 6 = 12, the length of "X:\dir\a.txt".
      dosLength += 1 + ifs::Utf16ToOem(reinterpret_cast<const uint16_t*>(name.data()),
                                       static_cast<uint32_t>(name.size()))
                           .size();
      elements.push_back(std::move(name));
    }
    start = end + 1;
  }
  // Decided before the pattern is added, so a search of "/" still counts as the root. The pattern
  // also comes after the wildcard check above, which would refuse it.
  out->root = elements.empty();
  if (pattern != nullptr) {
    elements.emplace_back(pattern);
    dosLength += 1 + elements.back().size();
  }
  if (dosLength > platform::kMaxDosPathLength) return ERROR_FILENAME_EXCED_RANGE;

  // Elements start at byte 4, behind the two length fields. For "/dir/a.txt", dir takes 2 + 6
  // bytes at 4 and a.txt 2 + 10 at 12, giving total 24 and lastOffset 12.
  uint32_t total = 4;
  uint32_t lastOffset = 4;
  for (const std::u16string& e : elements) {
    lastOffset = total;
    total += 2 + static_cast<uint32_t>(e.size()) * 2;
  }
  // The 2 extra bytes keep room for a zero length word after the last element; the zero fill below
  // supplies it.
  if (total + 2 > ifs::kMaxParsedPathBytes) return ERROR_FILENAME_EXCED_RANGE;
  out->storage.assign(ifs::kMaxParsedPathBytes, 0);
  uint8_t* bytes = out->storage.data();
  uint32_t at = 4;
  for (const std::u16string& e : elements) {
    // An element's length includes its own two bytes: "dir" is stored as 8.
    auto length = static_cast<uint16_t>(2 + e.size() * 2);
    std::memcpy(bytes + at, &length, 2);
    std::memcpy(bytes + at + 2, e.data(), e.size() * 2);
    at += length;
  }
  out->parsed()->pp_totalLength = static_cast<uint16_t>(total);
  // The prefix ends where the last element begins, so it covers the parent directory. With no
  // elements both lengths are 4.
  out->parsed()->pp_prefixLength = static_cast<uint16_t>(lastOffset);
  return ERROR_SUCCESS;
}

uint32_t Open(uint32_t drive, DrivePath& path, uint32_t flags, uint32_t action, uint32_t attributes, DriveFile* out) {
  *out = DriveFile{};
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_flags = flags;
  ir.ir_options = action;
  ir.ir_attr = attributes;
  // Relaxed order is enough, as the number need only be unique and publishes no other data. A
  // failed open uses its number up.
  ir.ir_sfn = nextSfn.fetch_add(1, std::memory_order_relaxed);
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_OPEN, drive, &ir)) return r;
  out->drive = drive;
  out->fsdHandle = ir.ir_fh;
  out->sfn = ir.ir_sfn;
  // Drops the sharing bits, so that Truncate can compare the stored access with the plain write
  // modes.
  out->access = flags & ifs::ACCESS_MODE_MASK;
  return ERROR_SUCCESS;
}

uint32_t Read(const DriveFile& file, void* buffer, uint32_t count, uint32_t position, uint32_t* done) {
  *done = 0;
  ifs::ioreq ir = FileRequest(file);
  ir.ir_data = buffer;
  ir.ir_length = count;
  ir.ir_pos = position;
  // ir_length carries the wanted count down and the transferred count back. The answer is capped
  // at `count`, so a caller that advances by *done stays inside its buffer.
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

uint32_t SetSize(const DriveFile& file, uint32_t size) {
  ifs::ioreq ir = FileRequest(file);
  // The zero length makes this a size change instead of a data write, which is why ordinary writes
  // of 0 bytes must be stopped before Write.
  ir.ir_length = 0;
  ir.ir_pos = size;
  return ifs::SendRequest(ifs::IFSFN_WRITE, file.drive, &ir);
}

uint32_t QuerySize(const DriveFile& file, uint32_t* size) {
  *size = 0;
  ifs::ioreq ir = FileRequest(file);
  // Moving 0 bytes from the end answers the file's length as the position: 1000 for a 1000-byte
  // file. Reads and writes here send their own position, so they do not depend on this seek.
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
  // An odd subfunction is a set, an even one a get. *time is read before it is cleared, and a set
  // leaves it unchanged.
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
  // The first failure wins: 5 then 0 answers 5, and 0 then 5 also answers 5. `file` is not
  // cleared, so the caller must not use it again.
  return r != ERROR_SUCCESS ? r : last;
}

uint32_t Delete(uint32_t drive, DrivePath& path) {
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  // This mask lacks the directory bit that renames and searches carry; directories are removed
  // through Directory with DELETE_DIR.
  ir.ir_attr = kDeleteMask;
  return ifs::SendRequest(ifs::IFSFN_DELETE, drive, &ir);
}

uint32_t Rename(uint32_t drive, DrivePath& from, DrivePath& to) {
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = from.parsed();
  // Both names travel in one block as pointers into the DrivePath storage, so both paths must stay
  // alive and unchanged until the request returns.
  ir.ir_aux1 = to.parsed();
  ir.ir_attr = kRenameMask;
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

uint32_t SetAttributes(uint32_t drive, DrivePath& path, uint32_t attributes) {
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_flags = ifs::SET_ATTRIBUTES;
  // Sent as given, with no merging here; a caller that wants to keep other attributes reads them
  // first and passes the full set.
  ir.ir_attr = attributes;
  return ifs::SendRequest(ifs::IFSFN_FILEATTRIB, drive, &ir);
}

uint32_t FindEntry(uint32_t drive, DrivePath& path, ifs::FindData* found) {
  std::memset(found, 0, sizeof *found);
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_attr = kSearchMask;
  ir.ir_data = found;
  uint32_t r = ifs::SendRequest(ifs::IFSFN_FINDOPEN, drive, &ir);
  if (r != ERROR_SUCCESS) {
    // Cleared again because the chain may have filled part of the record before it failed.
    std::memset(found, 0, sizeof *found);
    return r == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : r;
  }
  ifs::ioreq close = NewRequest();
  close.ir_fh = ir.ir_fh;
  ifs::SendRequest(ifs::IFSFN_FINDCLOSE, drive, &close);  // the entry is had; a failing close changes nothing
  return ERROR_SUCCESS;
}

// `path` must have been built with a pattern such as "*", since nothing here adds one.
uint32_t ListDirectory(uint32_t drive, DrivePath& path, std::vector<ifs::FindData>* entries) {
  entries->clear();
  ifs::FindData data;
  std::memset(&data, 0, sizeof data);
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_attr = kSearchMask | ifs::FILE_FLAG_WILDCARDS;
  ir.ir_data = &data;
  uint32_t r = ifs::SendRequest(ifs::IFSFN_FINDOPEN, drive, &ir);
  // The open failed, so there is no find handle to close.
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_NO_MORE_FILES) return ERROR_SUCCESS;  // nothing in it
  if (r != ERROR_SUCCESS) return r;
  const uint32_t find = ir.ir_fh;
  for (;;) {
    // The open already delivered the first entry, so it is stored before the next is asked for;
    // the copy matters because `data` is reused. Three entries take one open and three FINDNEXT
    // calls, the last answering 18.
    entries->push_back(data);
    ifs::ioreq next = NewRequest();
    next.ir_fh = find;
    next.ir_data = &data;
    r = ifs::SendRequest(ifs::IFSFN_FINDNEXT, drive, &next);
    if (r != ERROR_SUCCESS) break;
  }
  // Closed before r is examined, so a listing that breaks off midway gives its find handle back
  // too.
  ifs::ioreq close = NewRequest();
  close.ir_fh = find;
  ifs::SendRequest(ifs::IFSFN_FINDCLOSE, drive, &close);
  if (r != ERROR_NO_MORE_FILES) {
    // A partial list is dropped, so the caller gets the whole directory or an error.
    entries->clear();
    return r;
  }
  return ERROR_SUCCESS;
}

uint32_t DiskInfo(uint32_t drive, ifs::DiskInfo* info) {
  std::memset(info, 0, sizeof *info);
  ifs::ioreq ir = NewRequest();
  ir.ir_data = info;
  uint32_t r = ifs::SendRequest(ifs::IFSFN_GETDISKINFO, drive, &ir);
  // A failed request may have written some fields, so the record is zeroed a second time.
  if (r != ERROR_SUCCESS) std::memset(info, 0, sizeof *info);
  return r;
}

}  // namespace vaultix::frontends::drive
