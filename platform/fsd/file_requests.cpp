// The handle-based IFS functions and the open that hands handles out:
// OPEN, READ, WRITE, SEEK, CLOSE, COMMIT, FILETIMES.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_calls.h"
#include "platform/fsd/names.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {
namespace {

// Opens host files for requests and carries out the reads, writes, seeks, locks and time changes
// made through the resulting handles. DoOpen resolves the path, opens or creates the file,
// registers it for the sharing check and returns a handle in ir_fh. The other functions turn that
// handle back into a shared OpenFile, which keeps the descriptor open until the request ends even
// if another one closes the handle. No file position is kept between calls: each transfer takes it
// from ir_pos. Arguments and results share the fields of the same ioreq.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

// A size past 32 bits is pinned to the maximum: 5 GiB (0x140000000) is reported as 0xFFFFFFFF,
// where a plain cast would give 0x40000000, or 1 GiB.
uint32_t Clamp32(uint64_t size) { return size > kMaxFileSize ? 0xFFFFFFFFu : static_cast<uint32_t>(size); }

int HostAccessFlags(uint32_t access) {
  switch (access) {
    case ifs::ACCESS_WRITEONLY:
      return O_WRONLY;
    case ifs::ACCESS_READWRITE:
      return O_RDWR;
    default:
      return O_RDONLY;  // read-only and execute
  }
}

bool Writes(uint32_t access) { return access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE; }

// Opens the regular file `host` of `dir` without following a link and
// without blocking on a FIFO that took its place; fills the identity.
// *st gets the file's status as opened.
uint32_t OpenHostFile(int dir, const std::string& host, int flags, std::shared_ptr<OpenFile>* out, struct stat* st) {
  // An exclusive create makes a new regular file or fails: nothing that
  // could block took its place, so it needs no O_NONBLOCK to take off.
  const bool creates = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  int fd = Host().openat(dir, host.c_str(), flags | O_NOFOLLOW | (creates ? 0 : O_NONBLOCK) | O_CLOEXEC, 0666);
  if (fd < 0) return Win32FromErrno(errno, (flags & O_CREAT) ? HostErrorAt::kCreateFile : HostErrorAt::kTarget);
  auto file = std::make_shared<OpenFile>();
  file->fd = UniqueFd(fd);
  if (Host().fstat(fd, st) != 0) return Win32FromErrno(errno);
  if (!S_ISREG(st->st_mode)) return ERROR_ACCESS_DENIED;
  if (!creates) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file->dev = st->st_dev;
  file->ino = st->st_ino;
  *out = std::move(file);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t DoOpen(Volume& v, ifs::ioreq* ir) {
  ir->ir_fh = 0;
  ir->ir_size = 0;
  const uint32_t access = ir->ir_flags & ifs::ACCESS_MODE_MASK;
  const uint32_t share = ir->ir_flags & ifs::SHARE_MODE_MASK;
  if (access > ifs::ACCESS_EXECUTE || share > ifs::SHARE_DENYNONE) return ERROR_INVALID_ACCESS;
  const uint32_t ifExists = ir->ir_options & 0x0F;
  const uint32_t ifMissing = (ir->ir_options >> 4) & 0x0F;
  if (ifExists > 2 || ifMissing > 1) return ERROR_INVALID_PARAMETER;

  MutexLock names(NamespaceMutex());
  Resolved r;
  if (uint32_t e = ResolvePath(v, ir->ir_ppath, LastElement::kName, &r)) return e;
  if (r.isRoot) return ERROR_ACCESS_DENIED;

  std::shared_ptr<OpenFile> file;
  struct stat opened {};
  uint32_t taken;
  if (r.exists) {
    if (!S_ISREG(r.st.st_mode) || !r.target.member) return ERROR_ACCESS_DENIED;  // a directory, link or device
    if (ifExists == 0) return ERROR_FILE_EXISTS;
    uint32_t attributes = 0;
    if (uint32_t e = ReadAttributes(v, HostRef{r.dir.get(), r.host.c_str()}, r.st, &attributes)) return e;
    if ((attributes & ifs::FILE_ATTRIBUTE_READONLY) && (Writes(access) || ifExists == 2)) return ERROR_ACCESS_DENIED;
    if (uint32_t e = OpenHostFile(r.dir.get(), r.host, HostAccessFlags(access), &file, &opened)) return e;
    file->hostName = r.host;
    taken = ifExists == 2 ? ifs::ACTION_REPLACED : ifs::ACTION_OPENED;
  } else {
    if (ifMissing == 0) return ERROR_FILE_NOT_FOUND;
    if (r.trailingSeparator) return ERROR_PATH_NOT_FOUND;
    IndexedEntry entry;
    if (uint32_t e = NameForNew(*r.target.index, r.name, std::string(), &entry)) return e;
    if (uint32_t e = OpenHostFile(r.dir.get(), entry.host, HostAccessFlags(access) | O_CREAT | O_EXCL, &file, &opened))
      return e;
    uint32_t attributes =
        (ir->ir_attr & (ifs::FILE_ATTRIBUTE_READONLY | ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM)) |
        ifs::FILE_ATTRIBUTE_ARCHIVE;
    if (uint32_t e = WriteNewFileAttributes(v, file->fd.get(), attributes)) {
      Host().unlinkat(r.dir.get(), entry.host.c_str(), 0);
      return e;
    }
    file->hostName = entry.host;
    NoteCreated(v, r.dir.get(), r.target.index.get(), std::move(entry), NewEntryOrigin::kMade, file->fd.get());
    taken = ifs::ACTION_CREATED;
  }
  file->volumeId = v.id;
  file->hostDir = r.hostDir;
  file->access = access;
  file->share = share;
  const int fd = file->fd.get();
  uint32_t handle = 0;
  if (uint32_t e = RegisterOpen(file, &handle)) return e;
  // Truncate only once the sharing check has let the open in.
  if (taken == ifs::ACTION_REPLACED && Host().ftruncate(fd, 0) != 0) {
    uint32_t e = Win32FromErrno(errno);
    ReleaseOpen(handle, v.id);
    return e;
  }
  // A file just made is empty as it was opened; another's size is read
  // once the open is in, as the open reports it.
  struct stat st = opened;
  if (taken != ifs::ACTION_CREATED && Host().fstat(fd, &st) != 0) {
    uint32_t e = Win32FromErrno(errno);
    ReleaseOpen(handle, v.id);
    return e;
  }
  if (taken != ifs::ACTION_OPENED) NoteEntryChanged(v, file->hostDir, file->hostName);
  ir->ir_fh = handle;
  ir->ir_options = taken;
  ir->ir_size = Clamp32(static_cast<uint64_t>(st.st_size));
  return ERROR_SUCCESS;
}

uint32_t DoRead(Volume& v, ifs::ioreq* ir) {
  const uint32_t wanted = ir->ir_length;
  ir->ir_length = 0;
  std::shared_ptr<OpenFile> f = FindOpenFile(ir->ir_fh, v.id);
  if (!f) return ERROR_INVALID_HANDLE;
  if (f->access == ifs::ACCESS_WRITEONLY) return ERROR_ACCESS_DENIED;
  if (wanted != 0 && ir->ir_data == nullptr) return ERROR_INVALID_PARAMETER;
  auto* buffer = static_cast<char*>(ir->ir_data);
  uint32_t done = 0;
  while (done < wanted) {
    ssize_t n = Host().pread(f->fd.get(), buffer + done, wanted - done, static_cast<off_t>(ir->ir_pos) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  ir->ir_length = done;
  return ERROR_SUCCESS;
}

uint32_t DoWrite(Volume& v, ifs::ioreq* ir) {
  const uint32_t wanted = ir->ir_length;
  ir->ir_length = 0;
  std::shared_ptr<OpenFile> f = FindOpenFile(ir->ir_fh, v.id);
  if (!f) return ERROR_INVALID_HANDLE;
  if (!Writes(f->access)) return ERROR_ACCESS_DENIED;
  if (wanted == 0) {
    // A zero-length write sets the size to the position.
    if (Host().ftruncate(f->fd.get(), static_cast<off_t>(ir->ir_pos)) != 0) return Win32FromErrno(errno);
    NoteEntryChanged(v, f->hostDir, f->hostName);
    return ERROR_SUCCESS;
  }
  if (ir->ir_data == nullptr) return ERROR_INVALID_PARAMETER;
  if (static_cast<uint64_t>(ir->ir_pos) + wanted > kMaxFileSize) return ERROR_DISK_FULL;
  const auto* buffer = static_cast<const char*>(ir->ir_data);
  uint32_t done = 0;
  while (done < wanted) {
    ssize_t n = Host().pwrite(f->fd.get(), buffer + done, wanted - done, static_cast<off_t>(ir->ir_pos) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A disk that fills part way reports the bytes that made it, as DOS does.
      if (done > 0 && (errno == ENOSPC || errno == EDQUOT)) break;
      return Win32FromErrno(errno);
    }
    done += static_cast<uint32_t>(n);
  }
  ir->ir_length = done;
  if (done > 0) NoteEntryChanged(v, f->hostDir, f->hostName);
  return ERROR_SUCCESS;
}

uint32_t DoSeek(Volume& v, ifs::ioreq* ir) {
  std::shared_ptr<OpenFile> f = FindOpenFile(ir->ir_fh, v.id);
  if (!f) return ERROR_INVALID_HANDLE;
  switch (ir->ir_flags) {
    case ifs::FILE_BEGIN:
      return ERROR_SUCCESS;  // the position is already absolute
    case ifs::FILE_END: {
      struct stat st;
      if (Host().fstat(f->fd.get(), &st) != 0) return Win32FromErrno(errno);
      int64_t pos = static_cast<int64_t>(st.st_size) + static_cast<int32_t>(ir->ir_pos);
      if (pos < 0) return ERROR_NEGATIVE_SEEK;
      if (static_cast<uint64_t>(pos) > kMaxFileSize) return ERROR_INVALID_PARAMETER;
      ir->ir_pos = static_cast<uint32_t>(pos);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

uint32_t DoClose(Volume& v, ifs::ioreq* ir) {
  // Only the final close releases the handle; any other close just checks that it is valid.
  if (ir->ir_flags == ifs::CLOSE_FINAL) return ReleaseOpen(ir->ir_fh, v.id);
  return FindOpenFile(ir->ir_fh, v.id) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

uint32_t DoCommit(Volume& v, ifs::ioreq* ir) {
  std::shared_ptr<OpenFile> f = FindOpenFile(ir->ir_fh, v.id);
  if (!f) return ERROR_INVALID_HANDLE;
  return Host().fsync(f->fd.get()) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
}

uint32_t DoFileLocks(Volume& v, ifs::ioreq* ir) {
  std::shared_ptr<OpenFile> f = FindOpenFile(ir->ir_fh, v.id);
  if (!f) return ERROR_INVALID_HANDLE;
  if (ir->ir_flags > ifs::TEST_REGION || (ir->ir_options & ~ifs::LOCK_SHARED) != 0) return ERROR_INVALID_PARAMETER;
  // A region of no bytes would be the host's "to the end of the file and
  // beyond"; regions stay within the 32-bit file positions.
  if (ir->ir_length == 0 || uint64_t{ir->ir_pos} + ir->ir_length > kMaxFileSize + 1) return ERROR_INVALID_PARAMETER;
  // Open-file-description locks: owned by this open, so they conflict with
  // every other open of the file, in this process or another, and go with
  // the descriptor when its last request is done.
  struct flock lock {};
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(ir->ir_pos);
  lock.l_len = static_cast<off_t>(ir->ir_length);
  const bool shared = (ir->ir_options & ifs::LOCK_SHARED) != 0;
  switch (ir->ir_flags) {
    case ifs::LOCK_REGION:
      lock.l_type = shared ? F_RDLCK : F_WRLCK;
      break;
    case ifs::UNLOCK_REGION:
      lock.l_type = F_UNLCK;
      break;
    default: {  // TEST_REGION
      lock.l_type = shared ? F_RDLCK : F_WRLCK;
      if (fcntl(f->fd.get(), F_OFD_GETLK, &lock) != 0) return Win32FromErrno(errno, HostErrorAt::kLock);
      return lock.l_type == F_UNLCK ? ERROR_SUCCESS : ERROR_LOCK_VIOLATION;
    }
  }
  while (fcntl(f->fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return Win32FromErrno(errno, HostErrorAt::kLock);
  }
  return ERROR_SUCCESS;
}

uint32_t DoFileTimes(Volume& v, ifs::ioreq* ir) {
  std::shared_ptr<OpenFile> f = FindOpenFile(ir->ir_fh, v.id);
  if (!f) return ERROR_INVALID_HANDLE;
  const int fd = f->fd.get();
  switch (ir->ir_flags) {
    case ifs::GET_MODIFY_DATETIME:
    case ifs::GET_LAST_ACCESS_DATETIME:
    case ifs::GET_CREATION_DATETIME: {
      EntryStatus s;
      if (uint32_t e = ReadStatus(v, HostRef{fd, nullptr}, &s)) return e;
      ir->ir_time = ir->ir_flags == ifs::GET_MODIFY_DATETIME        ? s.writeTime
                    : ir->ir_flags == ifs::GET_LAST_ACCESS_DATETIME ? s.accessTime
                                                                    : s.creationTime;
      return ERROR_SUCCESS;
    }
    case ifs::SET_MODIFY_DATETIME:
    case ifs::SET_LAST_ACCESS_DATETIME: {
      struct timespec times[2];
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_nsec = UTIME_OMIT;
      times[ir->ir_flags == ifs::SET_MODIFY_DATETIME ? 1 : 0] = TimespecFromFileTime(ir->ir_time);
      if (Host().futimens(fd, times) != 0) return Win32FromErrno(errno);
      NoteEntryChanged(v, f->hostDir, f->hostName);
      return ERROR_SUCCESS;
    }
    case ifs::SET_CREATION_DATETIME:
      return WriteCreationTime(v, fd, ir->ir_time);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace vaultix::fsd
