/*
 * Turns file requests passed in registers into ioreq requests for the FSD that serves a drive.
 * IFSMgr_Ring0_FileIO picks a handler by EAX; the handler parses a path or looks up a handle,
 * fills an ioreq, sends it and puts the outcome back in the registers. An open file or search is
 * an object in flat memory whose address is the handle, and a set under a mutex says which ones
 * are live. Host permission bits do not travel in an ioreq: they are read and changed through host
 * calls. The DOS path query at the end shares the path parser.
 */
#include "platform/ifs/ring0_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/flat_memory.h"
#include "platform/fsd/errors.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/processor.h"
#include "platform/thread_safety.h"
#include "platform/vmm_info.h"
#include "platform/win32_errors.h"

namespace vaultix::ifs {
namespace {

constexpr uint32_t kHandleMagic = 0x30524658;  // "XFR0"
constexpr uint32_t kKindFile = 1;
constexpr uint32_t kKindFind = 2;

// The platform's part of a ring-0 handle object; the open-mode area follows.
struct HandleObject {
  uint32_t magic;
  uint32_t kind;
  uint32_t drive;
  uint32_t fsdHandle;
};
// The four words above take 16 bytes; growing the struct past the open-mode area would make
// NewHandle overwrite the mode that Ring0HandleOpenMode reads.
static_assert(sizeof(HandleObject) <= kHandleOpenModeArea);

// Membership in this set, not the memory a handle points to, decides whether a handle is valid. It
// holds file and find handles together; the object's kind tells them apart.
struct HandleTable {
  Mutex mutex;
  std::set<uint32_t> live GUARDED_BY(mutex);
};

// The table is never destroyed, so handles can still be looked up while static destructors run at
// exit.
HandleTable& Handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}

// The handle is the flat address of the new object, and 0 means there was no memory for it. A
// caller that gets 0 still owns the FSD's handle and has to close it.
uint32_t NewHandle(uint32_t kind, uint32_t drive, uint32_t fsdHandle) {
  uint32_t handle = platform::FlatAlloc(kRing0HandleObjectSize);
  if (handle == 0) return 0;
  auto* object = static_cast<HandleObject*>(platform::FlatPointer(handle, kRing0HandleObjectSize));
  *object = {kHandleMagic, kind, drive, fsdHandle};
  // The object is filled in before its address enters the set, so a handle found there has a
  // complete header.
  HandleTable& t = Handles();
  MutexLock lock(t.mutex);
  t.live.insert(handle);
  return handle;
}

// The object of a live handle of the given kind, or nullptr.
HandleObject* Lookup(uintptr_t value, uint32_t kind) {
  // Registers can be wider than a handle. Without this test 0x100002000 would be cut to 0x2000 and
  // could match somebody else's live handle.
  if (value > 0xFFFFFFFFu) return nullptr;
  auto handle = static_cast<uint32_t>(value);
  HandleTable& t = Handles();
  MutexLock lock(t.mutex);
  // The set is asked before the address is followed, so a made-up or already closed value is
  // refused without touching its memory.
  if (t.live.count(handle) == 0) return nullptr;
  auto* object = static_cast<HandleObject*>(platform::FlatPointer(handle, kRing0HandleObjectSize));
  // The kind must match too: a find handle given to a read, or a file handle given to a find-next,
  // is answered as an invalid handle.
  return object != nullptr && object->magic == kHandleMagic && object->kind == kind ? object : nullptr;
}

// Frees the object, so callers copy what they need from it first. Erasing from the set decides who
// frees: of two drops of one handle, the second finds nothing to erase and returns.
void DropHandle(uint32_t handle) {
  HandleTable& t = Handles();
  {
    MutexLock lock(t.mutex);
    if (t.live.erase(handle) == 0) return;
  }
  auto* object = static_cast<HandleObject*>(platform::FlatPointer(handle, kRing0HandleObjectSize));
  if (object != nullptr) object->magic = 0;
  platform::FlatFree(handle);
}

// A ring-0 path "X:\dir\name" split into its drive and parsed path.
struct ParsedRing0Path {
  // 1-based: A is 1, C is 3.
  uint32_t drive = 0;
  // Owns the bytes that path() points into. An ioreq keeps only that pointer, so this object must
  // outlive the SendRequest that uses it.
  std::vector<uint8_t> storage;
  bool wildcards = false;
  ParsedPath* path() { return reinterpret_cast<ParsedPath*>(storage.data()); }
};

// Reads at most 261 bytes of the text, so the string searches further down run only on text known
// to be terminated. A bad drive prefix answers ERROR_PATH_NOT_FOUND, a null or overlong text
// ERROR_INVALID_PARAMETER.
uint32_t ParseRing0Path(uintptr_t text, ParsedRing0Path& out) {
  const char* p = reinterpret_cast<const char*>(text);
  if (p == nullptr) return ERROR_INVALID_PARAMETER;
  size_t length = strnlen(p, 261);
  // The limit counts the drive: "C:" plus 257 characters makes 259 and passes, one more is
  // refused.
  if (length > 259) return ERROR_INVALID_PARAMETER;  // "filename too long" in IFS terms
  char letter = p[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 0x20);
  if (length < 2 || letter < 'A' || letter > 'Z' || p[1] != ':') return ERROR_PATH_NOT_FOUND;
  out.drive = static_cast<uint32_t>(letter - 'A' + 1);
  const char* rest = p + 2;
  const char* last = std::strrchr(rest, '\\');
  const char* name = last != nullptr ? last + 1 : rest;
  // Only the last component counts: "C:\DIR\*.TXT" sets the flag, "C:\A*\B" does not, and neither
  // does a path that ends in a backslash, whose last name is empty.
  out.wildcards = std::strpbrk(name, "*?") != nullptr;
  out.storage.assign(kMaxParsedPathBytes, 0);
  // The builder's own codes (87 for a forbidden character, 111 for no room) are folded into one:
  // such a path names nothing that could be found.
  return BuildParsedPath(rest, out.path(), kMaxParsedPathBytes) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

// Starts from all zero bytes, so a field that a handler does not set reaches the FSD as 0 or null.
ioreq NewRequest() {
  ioreq ir;
  std::memset(&ir, 0, sizeof ir);
  return ir;
}

// Sets the ring-0 outcome: carry and the code in EAX on failure.
bool Fail(Ring0Registers* regs, uint32_t error) {
  regs->carry = true;
  regs->eax = error;
  return false;
}

// Touches only carry and EAX; results in other registers are stored by the handler itself, before
// or after the request number in EAX is overwritten here.
void Succeed(Ring0Registers* regs, uintptr_t eax) {
  regs->carry = false;
  regs->eax = eax;
}

// EBX holds the open mode, ECX the attributes, EDX the action and ESI the path. The FSD opens
// first and the handle object is made second, so a failure of the second step has to undo the
// first.
void OpenCreate(Ring0Registers* regs) {
  ParsedRing0Path path;
  if (uint32_t e = ParseRing0Path(regs->esi, path)) return (void)Fail(regs, e);
  ioreq ir = NewRequest();
  ir.ir_ppath = path.path();
  ir.ir_flags = static_cast<uint32_t>(regs->ebx & 0xFF);
  ir.ir_options = static_cast<uint32_t>(regs->edx & 0xFF);
  ir.ir_attr = static_cast<uint32_t>(regs->ecx & 0xFFFF);
  if (uint32_t e = SendRequest(IFSFN_OPEN, path.drive, &ir)) return (void)Fail(regs, e);
  uint32_t handle = NewHandle(kKindFile, path.drive, ir.ir_fh);
  if (handle == 0) {  // no room for the handle object: undo the open
    // A fresh request is used because the first one still carries the open's fields. The answer is
    // ignored: the caller is told about the missing handle either way.
    ioreq close = NewRequest();
    close.ir_fh = ir.ir_fh;
    close.ir_flags = CLOSE_FINAL;
    SendRequest(IFSFN_CLOSE, path.drive, &close);
    return (void)Fail(regs, ERROR_TOO_MANY_OPEN_FILES);
  }
  // ir_options went in as the requested action and comes back as the action taken, which Ring0Open
  // reads from ECX.
  regs->ecx = ir.ir_options;
  Succeed(regs, handle);
}

// ir_length goes in as the requested count and comes back as the count moved, which becomes EAX. A
// short transfer is thus a success with a smaller number: ask for 512 with 100 bytes left and EAX
// can be 100.
void ReadWrite(Ring0Registers* regs, uint32_t function) {
  HandleObject* h = Lookup(regs->ebx, kKindFile);
  if (h == nullptr) return (void)Fail(regs, ERROR_INVALID_HANDLE);
  ioreq ir = NewRequest();
  ir.ir_fh = h->fsdHandle;
  ir.ir_length = static_cast<uint32_t>(regs->ecx);
  ir.ir_pos = static_cast<uint32_t>(regs->edx);
  ir.ir_data = reinterpret_cast<void*>(regs->esi);
  if (uint32_t e = SendRequest(function, h->drive, &ir)) return (void)Fail(regs, e);
  Succeed(regs, ir.ir_length);
}

void HandleRequest(Ring0Registers* regs, uint32_t function, uint32_t flags) {
  HandleObject* h = Lookup(regs->ebx, kKindFile);
  if (h == nullptr) return (void)Fail(regs, ERROR_INVALID_HANDLE);
  ioreq ir = NewRequest();
  ir.ir_fh = h->fsdHandle;
  ir.ir_flags = flags;
  // The size is found by seeking a distance of 0 from FILE_END: in a 1000-byte file the resulting
  // position, and so the answer, is 1000.
  if (function == IFSFN_SEEK) ir.ir_pos = 0;
  if (function == IFSFN_FILETIMES) {
    auto* time = reinterpret_cast<uint32_t*>(regs->esi);
    if (time == nullptr) return (void)Fail(regs, ERROR_INVALID_PARAMETER);
    // The caller's two words are low half first: {2, 1} is the time 0x100000002. They are read for
    // a get as well, where the FSD replaces the value; on failure they stay as they were.
    ir.ir_time = (uint64_t{time[1]} << 32) | time[0];
    if (uint32_t e = SendRequest(function, h->drive, &ir)) return (void)Fail(regs, e);
    time[0] = static_cast<uint32_t>(ir.ir_time);
    time[1] = static_cast<uint32_t>(ir.ir_time >> 32);
    return Succeed(regs, 0);
  }
  if (uint32_t e = SendRequest(function, h->drive, &ir)) return (void)Fail(regs, e);
  Succeed(regs, function == IFSFN_SEEK ? ir.ir_pos : 0);
}

void Close(Ring0Registers* regs) {
  HandleObject* h = Lookup(regs->ebx, kKindFile);
  if (h == nullptr) return (void)Fail(regs, ERROR_INVALID_HANDLE);
  ioreq ir = NewRequest();
  ir.ir_fh = h->fsdHandle;
  ir.ir_flags = CLOSE_FINAL;
  // Copied now, because DropHandle frees the object that h points to.
  uint32_t drive = h->drive;
  DropHandle(static_cast<uint32_t>(regs->ebx));  // the handle is gone whatever the close answers
  if (uint32_t e = SendRequest(IFSFN_CLOSE, drive, &ir)) return (void)Fail(regs, e);
  Succeed(regs, 0);
}

void LockFile(Ring0Registers* regs) {
  HandleObject* h = Lookup(regs->ebx, kKindFile);
  if (h == nullptr) return (void)Fail(regs, ERROR_INVALID_HANDLE);
  ioreq ir = NewRequest();
  ir.ir_fh = h->fsdHandle;
  ir.ir_flags = static_cast<uint32_t>(regs->ecx & 0xFF);
  ir.ir_options = (regs->ecx & R0_LOCK_SHARED) != 0 ? LOCK_SHARED : 0;
  ir.ir_pos = static_cast<uint32_t>(regs->edx);
  // For this request ESI is the length of the region, not an address.
  ir.ir_length = static_cast<uint32_t>(regs->esi);
  if (uint32_t e = SendRequest(IFSFN_FILELOCKS, h->drive, &ir)) return (void)Fail(regs, e);
  Succeed(regs, 0);
}

void FindFirst(Ring0Registers* regs) {
  ParsedRing0Path path;
  if (uint32_t e = ParseRing0Path(regs->esi, path)) return (void)Fail(regs, e);
  // The FSD writes the entry through this pointer, so a null one is refused before any search is
  // opened.
  if (regs->edx == 0) return (void)Fail(regs, ERROR_INVALID_PARAMETER);
  ioreq ir = NewRequest();
  ir.ir_ppath = path.path();
  // The caller's mask is cut to 16 bits, so it cannot bring in higher flag bits; whether this is a
  // wildcard search is decided from the pattern alone.
  ir.ir_attr = static_cast<uint32_t>(regs->ecx & 0xFFFF) | (path.wildcards ? FILE_FLAG_WILDCARDS : 0);
  ir.ir_data = reinterpret_cast<void*>(regs->edx);
  if (uint32_t e = SendRequest(IFSFN_FINDOPEN, path.drive, &ir)) return (void)Fail(regs, e);
  uint32_t handle = NewHandle(kKindFind, path.drive, ir.ir_fh);
  if (handle == 0) {
    ioreq close = NewRequest();
    close.ir_fh = ir.ir_fh;
    SendRequest(IFSFN_FINDCLOSE, path.drive, &close);
    return (void)Fail(regs, ERROR_TOO_MANY_OPEN_FILES);
  }
  Succeed(regs, handle);
}

// A close drops the handle before asking the FSD, so it is gone even if the FSD reports an error.
// A failed find-next, such as at the end of the list, leaves the handle live, and the caller must
// still close it.
void FindNextOrClose(Ring0Registers* regs, bool close) {
  HandleObject* h = Lookup(regs->ebx, kKindFind);
  if (h == nullptr) return (void)Fail(regs, ERROR_INVALID_HANDLE);
  ioreq ir = NewRequest();
  ir.ir_fh = h->fsdHandle;
  uint32_t drive = h->drive;
  if (close) {
    DropHandle(static_cast<uint32_t>(regs->ebx));
    if (uint32_t e = SendRequest(IFSFN_FINDCLOSE, drive, &ir)) return (void)Fail(regs, e);
    return Succeed(regs, 0);
  }
  if (regs->edx == 0) return (void)Fail(regs, ERROR_INVALID_PARAMETER);
  ir.ir_data = reinterpret_cast<void*>(regs->edx);
  if (uint32_t e = SendRequest(IFSFN_FINDNEXT, drive, &ir)) return (void)Fail(regs, e);
  Succeed(regs, 0);
}

void PathRequest(Ring0Registers* regs, uint32_t function, uint32_t flags) {
  ParsedRing0Path path;
  if (uint32_t e = ParseRing0Path(regs->esi, path)) return (void)Fail(regs, e);
  ioreq ir = NewRequest();
  ir.ir_ppath = path.path();
  ir.ir_flags = flags;
  ir.ir_attr = static_cast<uint32_t>(regs->ecx & 0xFFFF) | (path.wildcards ? FILE_FLAG_WILDCARDS : 0);
  // An attribute request passes ECX whole and without the wildcard flag, replacing the value set
  // just above.
  if (function == IFSFN_FILEATTRIB) ir.ir_attr = static_cast<uint32_t>(regs->ecx);
  if (uint32_t e = SendRequest(function, path.drive, &ir)) return (void)Fail(regs, e);
  // Only a get hands attributes back; after a set, ECX still holds what the caller put there.
  if (function == IFSFN_FILEATTRIB && flags == GET_ATTRIBUTES) regs->ecx = ir.ir_attr;
  Succeed(regs, 0);
}

// The host entry (below the drive's host root) that the drive names with
// the elements of `path`, found through the drive's own naming: each
// element's plain UTF-8 spelling when the drive names that entry so, else
// the directory's entry that it names so. Answers 0 or 2/3.
uint32_t HostPathOfDrivePath(uint32_t drive, int root, const ParsedPath* path, std::string* out) {
  // The host path found so far, relative to root and without a leading slash. Each element adds
  // one verified name, so "\A\B" is resolved as an entry for A and then as an entry for B inside
  // it.
  std::string host;
  for (const PathElement* e = FirstElement(path); !IsEnd(e); e = NextElement(e)) {
    if (ElementChars(e) == 0) continue;  // a trailing backslash
    const std::u16string wanted(reinterpret_cast<const char16_t*>(e->pe_unichars), ElementChars(e));
    const std::string prefix = host.empty() ? std::string() : host + "/";
    // True when the entry exists and the drive's name for it is exactly the wanted one. Comparing
    // the last name is enough, since the earlier elements were matched in earlier rounds.
    auto namedSo = [&](const std::string& name) {
      struct stat st;
      std::vector<std::u16string> names;
      return fstatat(root, (prefix + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             fsd::DriveNamesOfHostPath(drive, prefix + name, &names) == 0 && !names.empty() && names.back() == wanted;
    };
    std::string found = ElementToUtf8(e);
    if (!namedSo(found)) {
      found.clear();
      int fd = openat(root, host.empty() ? "." : host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
      if (dir == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds; after that closedir closes
        // it, so only the failure case closes it here.
        if (fd >= 0) close(fd);
        return ERROR_PATH_NOT_FOUND;
      }
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && namedSo(name)) {
          found = name;
          break;
        }
      }
      closedir(dir);
      // A missing last element is a missing file, an earlier one a missing path. A trailing
      // backslash counts as a further element (its length is 2, not 0), so "\DIR\" without DIR
      // answers path not found.
      if (found.empty()) return NextElement(e)->pe_length == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    host = prefix + found;
  }
  *out = host.empty() ? "." : host;
  return ERROR_SUCCESS;
}

// Sets the host permission bits of the directory that `path` names.
uint32_t SetDirectoryMode(uint32_t drive, const ParsedPath* path, mode_t mode) {
  platform::ProcessorReleased released;  // host calls and the FSD's own tables
  // The duplicate belongs to this function and is closed on the way out, after the lookup and the
  // mode change that both work relative to it.
  int root = fsd::DuplicateHostRoot(drive);
  if (root < 0) return ERROR_INVALID_DRIVE;
  std::string host;
  uint32_t r = HostPathOfDrivePath(drive, root, path, &host);
  if (r == ERROR_SUCCESS) {
    // The mode is set through the opened directory, so a link in the last place is not followed,
    // and fchmod, unlike mkdir, is not narrowed by the umask.
    int fd = openat(root, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing directory is the path's, as for any directory request.
    if (fd < 0 || fchmod(fd, mode & 07777) != 0) r = fsd::Win32FromErrno(errno, fsd::HostErrorAt::kOnTheWay);
    if (fd >= 0) close(fd);
  }
  close(root);
  return r;
}

// With R0_HOST_MODE this takes two steps: the FSD creates the directory, then its host entry is
// looked up, which needs it to exist, and given the exact bits. If the second step fails, the
// error is answered with the directory already made.
void CreateDirectory(Ring0Registers* regs) {
  if ((regs->ecx & R0_HOST_MODE) == 0) return PathRequest(regs, IFSFN_DIR, CREATE_DIR);
  ParsedRing0Path path;
  if (uint32_t e = ParseRing0Path(regs->esi, path)) return (void)Fail(regs, e);
  ioreq ir = NewRequest();
  ir.ir_ppath = path.path();
  ir.ir_flags = CREATE_DIR;
  if (uint32_t e = SendRequest(IFSFN_DIR, path.drive, &ir)) return (void)Fail(regs, e);
  if (uint32_t e = SetDirectoryMode(path.drive, path.path(), static_cast<mode_t>(regs->ecx & 07777))) {
    return (void)Fail(regs, e);
  }
  Succeed(regs, 0);
}

void ClearHostMode(Ring0Registers* regs) {
  HandleObject* h = Lookup(regs->ebx, kKindFile);
  if (h == nullptr) return (void)Fail(regs, ERROR_INVALID_HANDLE);
  // Taken from the object while the processor is still held; the host calls below use only these
  // copies.
  uint32_t drive = h->drive, fsdHandle = h->fsdHandle;
  uint32_t e;
  {
    platform::ProcessorReleased released;
    struct stat st;
    e = fsd::StatOpenFile(drive, fsdHandle, &st);
    const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(regs->ecx & 07777);
    // chmod is skipped when none of the bits were set: clearing 06000 from 0644 changes nothing,
    // while 04755 becomes 0755.
    if (e == 0 && mode != (st.st_mode & 07777)) e = fsd::ChmodOpenFile(drive, fsdHandle, mode);
  }
  if (e != 0) return (void)Fail(regs, e);
  Succeed(regs, 0);
}

void HostMode(Ring0Registers* regs) {
  HandleObject* h = Lookup(regs->ebx, kKindFile);
  if (h == nullptr) return (void)Fail(regs, ERROR_INVALID_HANDLE);
  const uint32_t subfunction = static_cast<uint32_t>(regs->ecx);
  // All of ECX is compared, and an unknown subfunction is refused before any host call.
  if (subfunction != R0_HOSTMODE_GET && subfunction != R0_HOSTMODE_SET) return (void)Fail(regs, ERROR_INVALID_FUNCTION);
  uint32_t drive = h->drive, fsdHandle = h->fsdHandle;
  uint32_t e;
  mode_t mode = 0;
  {
    platform::ProcessorReleased released;
    struct stat st;
    e = fsd::StatOpenFile(drive, fsdHandle, &st);
    mode = st.st_mode & 07777;
    if (e == 0 && subfunction == R0_HOSTMODE_SET) {
      const mode_t wanted = static_cast<mode_t>(regs->edx & 07777);
      if (wanted != mode) e = fsd::ChmodOpenFile(drive, fsdHandle, wanted);
      // A set answers the new bits and a get the current ones, both in EDX; on failure EDX keeps
      // the caller's value.
      mode = wanted;
    }
  }
  if (e != 0) return (void)Fail(regs, e);
  regs->edx = mode;
  Succeed(regs, 0);
}

void Rename(Ring0Registers* regs) {
  ParsedRing0Path from, to;
  if (uint32_t e = ParseRing0Path(regs->esi, from)) return (void)Fail(regs, e);
  if (uint32_t e = ParseRing0Path(regs->edx, to)) return (void)Fail(regs, e);
  // One request goes to one drive, so a rename cannot span two.
  if (from.drive != to.drive) return (void)Fail(regs, 17);  // not the same device
  ioreq ir = NewRequest();
  ir.ir_ppath = from.path();
  ir.ir_aux1 = to.path();
  // One flag serves both names: a wildcard in either last component marks the whole request.
  ir.ir_attr = from.wildcards || to.wildcards ? FILE_FLAG_WILDCARDS : 0;
  if (uint32_t e = SendRequest(IFSFN_RENAME, from.drive, &ir)) return (void)Fail(regs, e);
  Succeed(regs, 0);
}

void DiskFreeSpace(Ring0Registers* regs) {
  DiskInfo info{};
  ioreq ir = NewRequest();
  ir.ir_data = &info;
  // EDX is the drive on entry and the total clusters on return, so it is read here before it is
  // overwritten. Free bytes are EAX * EBX * ECX: 8 sectors of 512 bytes and 1000 free clusters
  // make 4096000.
  if (uint32_t e = SendRequest(IFSFN_GETDISKINFO, static_cast<uint32_t>(regs->edx), &ir)) return (void)Fail(regs, e);
  regs->ebx = info.freeClusters;
  regs->ecx = info.bytesPerSector;
  regs->edx = info.totalClusters;
  Succeed(regs, info.sectorsPerCluster);
}

}  // namespace

uint32_t Ring0HandleOpenMode(uint32_t handle) {
  // The mode is 16 bits wide, so this value cannot be mistaken for one.
  if (Lookup(handle, kKindFile) == nullptr) return 0xFFFFFFFF;
  // The mode's place in the object depends on the VMM version: offset 0x26 from 0x40A on, 0x22
  // before.
  uint32_t offset = vmm::Get_VMM_Version() >= 0x40A ? 0x26 : 0x22;
  auto* bytes = static_cast<uint8_t*>(platform::FlatPointer(handle, kRing0HandleObjectSize));
  uint16_t mode;
  std::memcpy(&mode, bytes + offset, 2);
  return mode;
}

uint32_t DescribeHostProcess(char* out, uint32_t bytes) {
  if (out == nullptr || bytes == 0) return 0;
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut.
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "?");
  int n = std::snprintf(out, bytes, "pid=%ld\nprogram=%s\nhost=%s\n", static_cast<long>(getpid()),
                        program_invocation_short_name, host);
  if (n < 0) {
    out[0] = 0;
    return 0;
  }
  // snprintf returns the length the full text would have had. With 80 characters and room for 20,
  // the text is cut and 19 is answered, the count really stored before the terminator.
  return static_cast<uint32_t>(n) < bytes ? static_cast<uint32_t>(n) : bytes - 1;
}

uint32_t LiveRing0Handles() {
  HandleTable& t = Handles();
  MutexLock lock(t.mutex);
  return static_cast<uint32_t>(t.live.size());
}

}  // namespace vaultix::ifs

namespace vaultix::vmm {

using namespace ifs;

// EAX is the request number on entry and the result on return, so registers must be filled again
// for each call. Each handler ends in Fail or Succeed, which sets the carry afresh.
void IFSMgr_Ring0_FileIO(Ring0Registers* regs) {
  switch (static_cast<uint32_t>(regs->eax)) {
    case R0_OPENCREATFILE:
      return OpenCreate(regs);
    case R0_READFILE:
      return ReadWrite(regs, IFSFN_READ);
    case R0_WRITEFILE:
      return ReadWrite(regs, IFSFN_WRITE);
    case R0_CLOSEFILE:
      return Close(regs);
    case R0_GETFILESIZE:
      return HandleRequest(regs, IFSFN_SEEK, FILE_END);
    case R0_COMMITFILE:
      return HandleRequest(regs, IFSFN_COMMIT, 0);
    case R0_FILETIMES:
      return HandleRequest(regs, IFSFN_FILETIMES, static_cast<uint32_t>(regs->ecx));
    case R0_LOCKFILE:
      return LockFile(regs);
    case R0_FINDFIRSTFILE:
      return FindFirst(regs);
    case R0_FINDNEXTFILE:
      return FindNextOrClose(regs, false);
    case R0_FINDCLOSEFILE:
      return FindNextOrClose(regs, true);
    case R0_DELETEFILE:
      return PathRequest(regs, IFSFN_DELETE, 0);
    case R0_RENAMEFILE:
      return Rename(regs);
    case R0_FILEATTRIBUTES:
      // Any nonzero BL is a set.
      return PathRequest(regs, IFSFN_FILEATTRIB, (regs->ebx & 0xFF) == 0 ? GET_ATTRIBUTES : SET_ATTRIBUTES);
    case R0_GETDISKFREESPACE:
      return DiskFreeSpace(regs);
    case R0_CREATEDIR:
      return CreateDirectory(regs);
    case R0_CLEARHOSTMODE:
      return ClearHostMode(regs);
    case R0_HOSTMODE:
      return HostMode(regs);
    case R0_REMOVEDIR:
      return PathRequest(regs, IFSFN_DIR, DELETE_DIR);
    default:
      Fail(regs, ERROR_INVALID_FUNCTION);
  }
}

// Answers the length in the low 16 bits with the flags beside it. No terminator is written, so the
// caller adds one. On overflow nothing is written to out and the length is 0.
uint64_t UniToBCSPath(uint8_t* out, const PathElement* first, uint32_t maxLength, uint32_t /*charSet*/) {
  std::string text;
  bool lossy = false;
  for (const PathElement* e = first; !IsEnd(e); e = NextElement(e)) {
    bool elementLossy = false;
    // The separator goes before each element, so an empty last element gives back a trailing
    // backslash: DIR and an empty one become "\DIR\". The root has no elements and gets its
    // backslash after the loop.
    text.push_back('\\');
    std::string name = Utf16ToOem(e->pe_unichars, ElementChars(e), &elementLossy);
    // A backslash inside an element would split it into two in the text.
    if (name.find('\\') != std::string::npos) elementLossy = true;
    text += name;
    lossy |= elementLossy;
  }
  if (text.empty()) text.push_back('\\');
  uint64_t flags = lossy ? BCS_RESULT_LOSSY : 0;
  if (text.size() > maxLength || text.size() > 0xFFFF) return flags | BCS_RESULT_OVERFLOW;
  std::memcpy(out, text.data(), text.size());
  return uint64_t{text.size()} | flags;
}

void Exec_VxD_Int(uint32_t interrupt, DosRegisters* regs) {
  uint32_t ax = regs->eax & 0xFFFF;
  uint32_t cl = regs->ecx & 0xFF;
  if (interrupt != 0x21 || ax != 0x7160 || cl > 2 || regs->esi == 0 || regs->edi == 0) {
    regs->carry = true;
    // Only AX is replaced, as a DOS call would do: EAX 0x12347160 becomes 0x12340001.
    regs->eax = (regs->eax & 0xFFFF0000u) | ERROR_INVALID_FUNCTION;
    return;
  }
  auto fail = [regs](uint32_t error) {
    regs->carry = true;
    regs->eax = (regs->eax & 0xFFFF0000u) | (error & 0xFFFF);
  };
  ParsedRing0Path path;
  if (uint32_t e = ParseRing0Path(regs->esi, path)) return fail(e);
  char* destination = reinterpret_cast<char*>(regs->edi);
  // The result is built here and copied out only on success. The source has been parsed by then,
  // so source and destination may be the same buffer.
  char converted[260];
  std::memset(converted, 0, sizeof converted);
  if (cl == 0) {  // full path: the drive in upper case and the rest as given, canonical separators
    uint64_t r = UniToBCSPath(reinterpret_cast<uint8_t*>(converted), FirstElement(path.path()), 257, BCS_OEM);
    if (r & BCS_RESULT_OVERFLOW) return fail(ERROR_BUFFER_OVERFLOW);
    converted[r & 0xFFFF] = 0;
  } else {
    ioreq ir = NewRequest();
    ir.ir_ppath = path.path();
    ir.ir_flags = cl == 1 ? QUERY83_DIR : QUERYLONG_DIR;
    ir.ir_data = converted;
    if (uint32_t e = SendRequest(IFSFN_DIR, path.drive, &ir)) return fail(e);
    // Caps the FSD's text at 257 characters: with the drive, the colon and the terminator that is
    // 260 bytes, the same bound as for the full path.
    converted[257] = 0;
  }
  destination[0] = static_cast<char>('A' + path.drive - 1);
  destination[1] = ':';
  std::memcpy(destination + 2, converted, std::strlen(converted) + 1);
  regs->carry = false;
}

}  // namespace vaultix::vmm
