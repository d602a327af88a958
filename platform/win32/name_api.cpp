// The name-based calls of the ring-3 API: deleting, renaming, directories,
// attributes, searches, disk space and the current directory.

#include "platform/ifs/ifs_manager.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32_errors.h"

namespace vaultix::win32 {
namespace {

// Calls that take a name turn it into a drive and a parsed path with ResolvePath, put that path in
// a request and send it to the drive. Most go through SendPathRequest, and Result turns the answer
// into a BOOL and a last error. Searches differ: FindFirstFile registers the file system's search
// handle in the handle table, FindNextFile borrows it, and FindClose removes it. The current
// directory is process-wide text that ResolvePath uses for relative names, so SetCurrentDirectory
// affects later calls on every thread.
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// For names whose last component may hold * or ?; a trailing backslash is refused.
constexpr NameRules kPattern{.wildcards = true, .trailingSeparator = false};
// For names that may denote a directory: "C:\DATA\" is accepted, "C:\DATA\*" is not.
constexpr NameRules kDirectoryName{.wildcards = false, .trailingSeparator = true};

uint32_t WildcardFlag(const ResolvedPath& path) { return path.wildcards ? ifs::FILE_FLAG_WILDCARDS : 0; }

// One request on a path: resolves it, fills ir_ppath and sends. `ir`
// carries the function's own fields in and its answer out.
uint32_t SendPathRequest(uint32_t function, const char* name, NameRules rules, ifs::ioreq& ir, uint32_t attributes = 0,
                         bool withWildcardFlag = false) {
  ResolvedPath path;
  if (uint32_t e = ResolvePath(name, rules, path)) return e;
  ir.ir_ppath = path.parsed();
  ir.ir_attr = attributes | (withWildcardFlag ? WildcardFlag(path) : 0);
  uint32_t r = ifs::SendRequest(function, path.drive, &ir);
  ir.ir_ppath = nullptr;  // the storage goes with `path`
  return r;
}

// Success leaves the last error untouched.
BOOL Result(uint32_t r) { return r == ERROR_SUCCESS ? TRUE : Fail(r, FALSE); }

}  // namespace

BOOL DeleteFile(const char* fileName) {
  ifs::ioreq ir = NewRequest();
  // A pattern such as "*.BAK" goes down as a single request with the wildcard flag; no matching is
  // done here.
  return Result(SendPathRequest(ifs::IFSFN_DELETE, fileName, kPattern, ir, kDeleteAttributeMask, true));
}

BOOL MoveFile(const char* existingName, const char* newName) {
  // Both paths stay alive until the request returns, since it points into each of them.
  ResolvedPath from, to;
  if (uint32_t e = ResolvePath(existingName, kPattern, from)) return Fail(e, FALSE);
  if (uint32_t e = ResolvePath(newName, kPattern, to)) return Fail(e, FALSE);
  // Compared after resolution, so relative names count with their real drive: with "C:\WORK"
  // current, "A.TXT" is on drive 3 and "D:A.TXT" on drive 4, and nothing is sent.
  if (from.drive != to.drive) return Fail(ERROR_NOT_SAME_DEVICE, FALSE);
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = from.parsed();
  ir.ir_aux1 = to.parsed();
  ir.ir_attr = kRenameAttributeMask | WildcardFlag(from) | WildcardFlag(to);
  return Result(ifs::SendRequest(ifs::IFSFN_RENAME, from.drive, &ir));
}

BOOL CreateDirectory(const char* pathName) {
  ifs::ioreq ir = NewRequest();
  ir.ir_flags = ifs::CREATE_DIR;
  return Result(SendPathRequest(ifs::IFSFN_DIR, pathName, kDirectoryName, ir));
}

BOOL RemoveDirectory(const char* pathName) {
  ifs::ioreq ir = NewRequest();
  ir.ir_flags = ifs::DELETE_DIR;
  return Result(SendPathRequest(ifs::IFSFN_DIR, pathName, kDirectoryName, ir));
}

DWORD GetFileAttributes(const char* fileName) {
  ifs::ioreq ir = NewRequest();
  ir.ir_flags = ifs::GET_ATTRIBUTES;
  if (uint32_t r = SendPathRequest(ifs::IFSFN_FILEATTRIB, fileName, kDirectoryName, ir)) {
    return Fail(r, INVALID_FILE_ATTRIBUTES);
  }
  // The request went down with ir_attr 0; this is the file system's answer.
  return ir.ir_attr;
}

BOOL SetFileAttributes(const char* fileName, DWORD attributes) {
  ifs::ioreq ir = NewRequest();
  ir.ir_flags = ifs::SET_ATTRIBUTES;
  // Unsettable bits are dropped without an error: 0x31 is sent as 0x21, and FILE_ATTRIBUTE_NORMAL
  // as 0.
  return Result(SendPathRequest(ifs::IFSFN_FILEATTRIB, fileName, kDirectoryName, ir, attributes & kSettableAttributes));
}

HANDLE FindFirstFile(const char* fileName, WIN32_FIND_DATA* findData) {
  if (findData == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  ResolvedPath path;
  if (uint32_t e = ResolvePath(fileName, kPattern, path)) return Fail(e, INVALID_HANDLE_VALUE);
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_attr = kFindSearchMask | WildcardFlag(path);
  ir.ir_data = findData;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_FINDOPEN, path.drive, &ir)) {
    // Win32 reports a search that finds nothing as a missing file.
    return Fail(r == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : r, INVALID_HANDLE_VALUE);
  }
  // The file system's search handle is kept in the open, with the drive that later requests must
  // go to.
  OpenRef search = NewOpen(HandleKind::Find, path.drive, ir.ir_fh);
  HANDLE handle = AddHandle(search);
  if (handle == 0) {
    // No handle names the search, so FindClose could never end it; the file system's side is
    // closed here.
    SendFinalClose(*search);
    return Fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
  }
  return handle;
}

BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* findData) {
  OpenUse use;
  // The use counts as in flight, so a FindClose on another thread cannot end the search in the
  // file system during this request.
  if (uint32_t e = UseHandle(find, HandleKind::Find, use)) return Fail(e, FALSE);
  if (findData == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  ifs::ioreq ir = NewRequest();
  ir.ir_fh = use->fsdHandle;
  ir.ir_data = findData;
  return Result(ifs::SendRequest(ifs::IFSFN_FINDNEXT, use->drive, &ir));
}

BOOL FindClose(HANDLE find) {
  OpenUse use;
  if (uint32_t e = TakeHandle(find, false, false, true, use)) return Fail(e, FALSE);
  // Release sends IFSFN_FINDCLOSE when no FindNextFile is still running on the search, and its
  // code becomes the answer.
  return Result(use.Release());
}

BOOL GetDiskFreeSpace(const char* rootPathName, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                      DWORD* totalClusters) {
  uint32_t drive;
  if (rootPathName == nullptr) {
    drive = static_cast<uint32_t>(CurrentDirectory()[0] - 'A' + 1);
  } else {
    ResolvedPath path;
    if (uint32_t e = ResolvePath(rootPathName, kDirectoryName, path)) return Fail(e, FALSE);
    drive = path.drive;
  }
  ifs::DiskInfo info{};
  ifs::ioreq ir = NewRequest();
  ir.ir_data = &info;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_GETDISKINFO, drive, &ir)) return Fail(r, FALSE);
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = info.sectorsPerCluster;
  if (bytesPerSector != nullptr) *bytesPerSector = info.bytesPerSector;
  if (freeClusters != nullptr) *freeClusters = info.freeClusters;
  if (totalClusters != nullptr) *totalClusters = info.totalClusters;
  return TRUE;
}

BOOL SetCurrentDirectory(const char* pathName) {
  ResolvedPath path;
  if (uint32_t e = ResolvePath(pathName, kDirectoryName, path)) return Fail(e, FALSE);
  ifs::ioreq ir = NewRequest();
  ir.ir_ppath = path.parsed();
  ir.ir_flags = ifs::CHECK_DIR;
  if (uint32_t r = ifs::SendRequest(ifs::IFSFN_DIR, path.drive, &ir)) return Fail(r, FALSE);
  // Stored only after the file system confirmed the directory, so a failure keeps the old one. The
  // text is the resolved form: "..\DOCS\" from "C:\WORK" becomes "C:\DOCS".
  SetCurrentDirectoryText(path.full);
  return TRUE;
}

DWORD GetCurrentDirectory(DWORD bufferLength, char* buffer) {
  // One copy serves both length and text, so a change by another thread cannot make them disagree.
  std::string current = CurrentDirectory();
  auto length = static_cast<DWORD>(current.size());
  // Equality is too small because the terminator needs a byte: "C:\WORK" has 7 characters, so a
  // 7-byte buffer answers 8 and an 8-byte one gets the text and answers 7.
  if (buffer == nullptr || bufferLength <= length) return length + 1;
  current.copy(buffer, length);
  buffer[length] = 0;
  return length;
}

}  // namespace vaultix::win32
