// The mount's operations: one function per FUSE operation, each building
// the IFS requests that a Win9x program would send for it (drive_requests.h)
// and turning the drive's Win32 answer into an errno at one boundary. What
// Linux offers and Win9x lacks is composed from Win9x requests: a rename
// over an existing file is a delete of the destination and then the rename;
// deleting a read-only file clears its read-only attribute first.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "frontends/fuse/fuse_internal.h"
#include "platform/ifs/parsed_path.h"
#include "platform/win32_errors.h"

namespace vaultix::frontends {
namespace {

using drive::DriveFile;
using drive::DrivePath;

constexpr uint32_t kSettableAttributes = ifs::FILE_ATTRIBUTE_READONLY | ifs::FILE_ATTRIBUTE_HIDDEN |
                                         ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_ARCHIVE;
// Linux programs share files freely; the drive's sharing modes have no
// Linux counterpart, so every open denies nothing.
constexpr uint32_t kShareMode = ifs::SHARE_DENYNONE;
// Positions the drive can address: 32 bits.
constexpr uint64_t kDrivePositions = 0x100000000ull;
// Win32 file times count 100 ns from 1601-01-01; Unix times from 1970.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

FuseMount::State& Mount() { return *static_cast<FuseMount::State*>(fuse_get_context()->private_data); }

int Fail(uint32_t code) { return -ErrnoFromWin32(code); }

struct timespec TimespecOf(uint64_t fileTime) {
  struct timespec t{};
  if (fileTime < kUnixEpochAsFileTime) return t;
  uint64_t since = fileTime - kUnixEpochAsFileTime;
  t.tv_sec = static_cast<time_t>(since / 10000000u);
  t.tv_nsec = static_cast<long>((since % 10000000u) * 100u);
  return t;
}

uint64_t FileTimeOf(const struct timespec& t) {
  if (t.tv_sec < 0) return kUnixEpochAsFileTime;
  return kUnixEpochAsFileTime + static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100u;
}

uint64_t Join(const uint32_t parts[2]) { return (uint64_t{parts[1]} << 32) | parts[0]; }

// What stat shows of a DOS entry: a directory or a regular file, writable
// unless read-only, owned by the mount's user.
void FillStat(const FuseMount::State& s, uint32_t attributes, uint64_t size, uint64_t accessTime, uint64_t writeTime,
              struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const bool directory = (attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  st->st_mode = directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  if (attributes & ifs::FILE_ATTRIBUTE_READONLY) st->st_mode &= ~static_cast<mode_t>(0222);
  st->st_nlink = directory ? 2 : 1;
  st->st_uid = s.owner;
  st->st_gid = s.group;
  st->st_size = directory ? 0 : static_cast<off_t>(size);
  st->st_blksize = 4096;
  st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  st->st_atim = TimespecOf(accessTime);
  st->st_mtim = TimespecOf(writeTime);
  st->st_ctim = st->st_mtim;
}

void FillStat(const FuseMount::State& s, const ifs::FindData& d, struct stat* st) {
  uint64_t size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
  FillStat(s, d.dwFileAttributes, size, Join(d.ftLastAccessTime), Join(d.ftLastWriteTime), st);
}

// The open's access mode. O_TRUNC empties the file whatever the access, so
// an open that truncates is an open for writing as the drive sees it (the
// driver watches only those).
uint32_t AccessOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return ifs::ACCESS_WRITEONLY;
    case O_RDWR: return ifs::ACCESS_READWRITE;
    default: return (flags & O_TRUNC) ? ifs::ACCESS_READWRITE : ifs::ACCESS_READONLY;
  }
}

// The open action of the open flags.
uint32_t ActionOf(int flags) {
  const bool create = (flags & O_CREAT) != 0;
  if (create && (flags & O_EXCL)) return ifs::ACTION_CREATENEW;
  if (create && (flags & O_TRUNC)) return ifs::ACTION_CREATEALWAYS;
  if (create) return ifs::ACTION_OPENALWAYS;
  if (flags & O_TRUNC) return ifs::ACTION_REPLACEEXISTING;
  return ifs::ACTION_OPENEXISTING;
}

bool Writes(uint32_t access) { return access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE; }

// Refuses (EFBIG) to open for writing a file that is already larger than
// the mount lets files grow: the driver could not describe its ranges.
int RefuseLargeFile(const FuseMount::State& s, DrivePath& path) {
  ifs::FindData entry;
  if (drive::FindEntry(s.options.drive, path, &entry) != ERROR_SUCCESS) return 0;  // the open will say
  uint64_t size = (uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow;
  return size > kMaxMountedFileSize ? -EFBIG : 0;
}

int OpenWith(const char* path, int flags, uint32_t attributes, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return Fail(e);
  const uint32_t access = AccessOf(flags);
  const uint32_t action = ActionOf(flags);
  if (Writes(access) && (action == ifs::ACTION_OPENEXISTING || action == ifs::ACTION_OPENALWAYS)) {
    if (int e = RefuseLargeFile(s, p)) return e;
  }
  DriveFile file;
  if (uint32_t e = drive::Open(s.options.drive, p, access | kShareMode, action, attributes, &file)) return Fail(e);
  fi->fh = s.AddOpen(file);
  return 0;
}

// Deletes the file or removes the empty directory at `path`, as a Linux
// program may whatever the entry's mode: a read-only entry loses its
// read-only attribute first (and gets it back when the removal fails).
uint32_t RemoveEntry(const FuseMount::State& s, DrivePath& path, bool directory) {
  auto remove = [&] {
    return directory ? drive::Directory(s.options.drive, path, ifs::DELETE_DIR) : drive::Delete(s.options.drive, path);
  };
  uint32_t r = remove();
  if (r != ERROR_ACCESS_DENIED) return r;
  uint32_t attributes = 0;
  if (drive::GetAttributes(s.options.drive, path, &attributes) != ERROR_SUCCESS) return r;
  if ((attributes & ifs::FILE_ATTRIBUTE_READONLY) == 0) return r;
  const uint32_t kept = attributes & kSettableAttributes;
  if (drive::SetAttributes(s.options.drive, path, kept & ~ifs::FILE_ATTRIBUTE_READONLY) != ERROR_SUCCESS) return r;
  r = remove();
  if (r != ERROR_SUCCESS) drive::SetAttributes(s.options.drive, path, kept);
  return r;
}

// Sets the times that `times` gives (UTIME_OMIT skips one, UTIME_NOW is
// the present) through an open of the file.
uint32_t SetTimes(const DriveFile& file, const struct timespec times[2]) {
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const struct {
    const struct timespec& time;
    uint32_t subfunction;
  } wanted[] = {{times[1], ifs::SET_MODIFY_DATETIME}, {times[0], ifs::SET_LAST_ACCESS_DATETIME}};
  for (const auto& w : wanted) {
    if (w.time.tv_nsec == UTIME_OMIT) continue;
    uint64_t t = FileTimeOf(w.time.tv_nsec == UTIME_NOW ? now : w.time);
    if (uint32_t r = drive::FileTime(file, w.subfunction, &t)) return r;
  }
  return ERROR_SUCCESS;
}

// ---- the operations ------------------------------------------------------------

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // The drive deletes and renames files that are open (its host meaning),
  // so an unlinked open file needs no hidden stand-in.
  cfg->hard_remove = 1;
  cfg->use_ino = 0;
  cfg->nullpath_ok = 0;  // paths wherever they are known; null only for unlinked files
  cfg->kernel_cache = 0;
  cfg->direct_io = 0;
  // Writes go to the drive when the program makes them, as a Win9x
  // program's do; the kernel does not gather them.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  if (path == nullptr) {
    // An open file that was unlinked: what its open can tell.
    MountedOpenRef open = fi != nullptr ? s.FindOpen(fi->fh) : nullptr;
    if (!open) return -EBADF;
    uint32_t size = 0;
    uint64_t written = 0;
    if (uint32_t e = drive::QuerySize(open->file, &size)) return Fail(e);
    if (uint32_t e = drive::FileTime(open->file, ifs::GET_MODIFY_DATETIME, &written)) return Fail(e);
    FillStat(s, 0, size, written, written, st);
    st->st_nlink = 0;
    return 0;
  }
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return e == ERROR_INVALID_NAME ? -ENOENT : Fail(e);
  if (p.root) {
    if (uint32_t e = drive::Directory(s.options.drive, p, ifs::CHECK_DIR)) return Fail(e);
    FillStat(s, ifs::FILE_ATTRIBUTE_DIRECTORY, 0, 0, 0, st);
    st->st_atim = st->st_mtim = st->st_ctim = s.started;
    return 0;
  }
  ifs::FindData entry;
  if (uint32_t e = drive::FindEntry(s.options.drive, p, &entry)) return Fail(e);
  FillStat(s, entry, st);
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) { return OpenWith(path, fi->flags, 0, fi); }

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  uint32_t attributes = (mode & 0222) == 0 ? ifs::FILE_ATTRIBUTE_READONLY : 0;
  return OpenWith(path, fi->flags | O_CREAT, attributes, fi);
}

int Read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  MountedOpenRef open = Mount().FindOpen(fi->fh);
  if (!open) return -EBADF;
  if (offset < 0) return -EINVAL;
  const auto start = static_cast<uint64_t>(offset);
  if (start >= kDrivePositions) return size == 0 ? 0 : -EOVERFLOW;  // beyond what a 32-bit position reaches
  uint64_t end = start + size;
  if (end > kDrivePositions) end = kDrivePositions;
  if (end - start > static_cast<uint64_t>(INT_MAX)) end = start + INT_MAX;
  const auto wanted = static_cast<uint32_t>(end - start);
  uint32_t done = 0;
  while (done < wanted) {
    uint32_t got = 0;
    if (uint32_t e = drive::Read(open->file, buffer + done, wanted - done, static_cast<uint32_t>(start + done), &got)) {
      return done > 0 ? static_cast<int>(done) : Fail(e);
    }
    if (got == 0) break;  // the end of the file
    done += got;
  }
  return static_cast<int>(done);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  MountedOpenRef open = Mount().FindOpen(fi->fh);
  if (!open) return -EBADF;
  if (offset < 0) return -EINVAL;
  // Never sent as a request: a zero-length write would set the size.
  if (size == 0) return 0;
  if (static_cast<uint64_t>(offset) + size > kMaxMountedFileSize) return -EFBIG;
  uint32_t done = 0;
  if (uint32_t e = drive::Write(open->file, buffer, static_cast<uint32_t>(size), static_cast<uint32_t>(offset), &done)) {
    return Fail(e);
  }
  return static_cast<int>(done);
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  if (size < 0) return -EINVAL;
  if (static_cast<uint64_t>(size) > kMaxMountedFileSize) return -EFBIG;
  MountedOpenRef open = fi != nullptr ? s.FindOpen(fi->fh) : nullptr;
  if (open && Writes(open->file.access)) return Fail(drive::SetSize(open->file, static_cast<uint32_t>(size)));
  if (path == nullptr) return -EBADF;
  // By name: an open for writing, the zero-length write, the close.
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return Fail(e);
  if (int e = RefuseLargeFile(s, p)) return e;
  DriveFile file;
  if (uint32_t e = drive::Open(s.options.drive, p, ifs::ACCESS_WRITEONLY | kShareMode, ifs::ACTION_OPENEXISTING, 0,
                               &file)) {
    return Fail(e);
  }
  uint32_t r = drive::SetSize(file, static_cast<uint32_t>(size));
  uint32_t closed = drive::Close(file);
  return Fail(r != ERROR_SUCCESS ? r : closed);
}

int Flush(const char*, struct fuse_file_info*) { return 0; }  // nothing is held back

int Release(const char*, struct fuse_file_info* fi) {
  MountedOpenRef open = Mount().TakeOpen(fi->fh);
  if (!open) return -EBADF;
  return Fail(drive::Close(open->file));
}

int Fsync(const char*, int, struct fuse_file_info* fi) {
  MountedOpenRef open = Mount().FindOpen(fi->fh);
  if (!open) return -EBADF;
  return Fail(drive::Commit(open->file));
}

int FsyncDir(const char*, int, struct fuse_file_info*) { return 0; }  // directories are written at once

int Unlink(const char* path) {
  FuseMount::State& s = Mount();
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return Fail(e);
  uint32_t r = RemoveEntry(s, p, false);
  if (r == ERROR_ACCESS_DENIED) {
    uint32_t attributes = 0;
    if (drive::GetAttributes(s.options.drive, p, &attributes) == ERROR_SUCCESS &&
        (attributes & ifs::FILE_ATTRIBUTE_DIRECTORY)) {
      return -EISDIR;
    }
  }
  return Fail(r);
}

int MkDir(const char* path, mode_t) {
  FuseMount::State& s = Mount();
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return Fail(e);
  return Fail(drive::Directory(s.options.drive, p, ifs::CREATE_DIR));
}

int RmDir(const char* path) {
  FuseMount::State& s = Mount();
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return Fail(e);
  uint32_t r = RemoveEntry(s, p, true);
  if (r == ERROR_PATH_NOT_FOUND) {
    // The drive says 3 for a file as for nothing at all.
    uint32_t attributes = 0;
    if (drive::GetAttributes(s.options.drive, p, &attributes) == ERROR_SUCCESS) return -ENOTDIR;
    return -ENOENT;
  }
  return Fail(r);
}

int Rename(const char* from, const char* to, unsigned int flags) {
  FuseMount::State& s = Mount();
  if (flags & RENAME_EXCHANGE) return -EINVAL;  // no Win9x request swaps two names
  DrivePath source, target;
  if (uint32_t e = drive::MakeDrivePath(from, &source)) return Fail(e);
  if (uint32_t e = drive::MakeDrivePath(to, &target)) return Fail(e);
  uint32_t r = drive::Rename(s.options.drive, source, target);
  if (r != ERROR_ALREADY_EXISTS || (flags & RENAME_NOREPLACE)) return Fail(r);
  // The destination is another entry: it goes first, then the rename.
  uint32_t sourceAttributes = 0, targetAttributes = 0;
  if (uint32_t e = drive::GetAttributes(s.options.drive, source, &sourceAttributes)) return Fail(e);
  if (drive::GetAttributes(s.options.drive, target, &targetAttributes) != ERROR_SUCCESS) return -EEXIST;
  const bool sourceIsDirectory = (sourceAttributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool targetIsDirectory = (targetAttributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (sourceIsDirectory && !targetIsDirectory) return -ENOTDIR;
  if (!sourceIsDirectory && targetIsDirectory) return -EISDIR;
  if (uint32_t e = RemoveEntry(s, target, targetIsDirectory)) return Fail(e);
  return Fail(drive::Rename(s.options.drive, source, target));
}

int ChMod(const char* path, mode_t mode, struct fuse_file_info*) {
  FuseMount::State& s = Mount();
  if (path == nullptr) return 0;  // an unlinked file: no name left to carry attributes
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return Fail(e);
  if (p.root) return 0;
  uint32_t attributes = 0;
  if (uint32_t e = drive::GetAttributes(s.options.drive, p, &attributes)) return Fail(e);
  // The write bits are the read-only attribute; the other bits have no DOS
  // counterpart.
  const uint32_t kept = attributes & kSettableAttributes;
  const uint32_t wanted =
      (mode & 0222) == 0 ? (kept | ifs::FILE_ATTRIBUTE_READONLY) : (kept & ~ifs::FILE_ATTRIBUTE_READONLY);
  if (wanted == kept) return 0;
  return Fail(drive::SetAttributes(s.options.drive, p, wanted));
}

int ChOwn(const char*, uid_t uid, gid_t gid, struct fuse_file_info*) {
  const FuseMount::State& s = Mount();
  // Every entry belongs to the mount's user; that is all a DOS drive knows.
  const bool sameUser = uid == static_cast<uid_t>(-1) || uid == s.owner;
  const bool sameGroup = gid == static_cast<gid_t>(-1) || gid == s.group;
  return sameUser && sameGroup ? 0 : -EPERM;
}

int UTimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  MountedOpenRef open = fi != nullptr ? s.FindOpen(fi->fh) : nullptr;
  if (open) return Fail(SetTimes(open->file, times));
  if (path == nullptr) return -EBADF;
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p)) return Fail(e);
  if (p.root) return 0;
  uint32_t attributes = 0;
  if (uint32_t e = drive::GetAttributes(s.options.drive, p, &attributes)) return Fail(e);
  // A directory cannot be opened, and no request sets its times: they stay
  // as the drive keeps them.
  if (attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) return 0;
  // Times are set through an open for reading, so a read-only file's can be
  // set too (as Linux allows its owner) and the driver sees no write.
  DriveFile file;
  if (uint32_t e = drive::Open(s.options.drive, p, ifs::ACCESS_READONLY | kShareMode, ifs::ACTION_OPENEXISTING, 0,
                               &file)) {
    return Fail(e);
  }
  uint32_t r = SetTimes(file, times);
  uint32_t closed = drive::Close(file);
  return Fail(r != ERROR_SUCCESS ? r : closed);
}

int StatFs(const char*, struct statvfs* out) {
  ifs::DiskInfo info;
  if (uint32_t e = drive::DiskInfo(Mount().options.drive, &info)) return Fail(e);
  std::memset(out, 0, sizeof *out);
  out->f_bsize = uint64_t{info.sectorsPerCluster} * info.bytesPerSector;
  out->f_frsize = out->f_bsize;
  out->f_blocks = info.totalClusters;
  out->f_bfree = info.freeClusters;
  out->f_bavail = info.freeClusters;
  out->f_namemax = 255;
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags flags) {
  FuseMount::State& s = Mount();
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(path, &p, u"*")) return Fail(e);
  std::vector<ifs::FindData> entries;
  if (uint32_t e = drive::ListDirectory(s.options.drive, p, &entries)) return Fail(e);
  const auto fillFlags = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  const std::string directory = std::string(path) == "/" ? "/" : std::string(path) + "/";
  for (const ifs::FindData& entry : entries) {
    std::string name = ifs::OemToUtf8(std::string(entry.cFileName, strnlen(entry.cFileName, sizeof entry.cFileName)));
    if (name.empty() || name == "." || name == "..") continue;
    const std::string alias(entry.cAlternateFileName, strnlen(entry.cAlternateFileName, sizeof entry.cAlternateFileName));
    // A long name with characters the OEM code page lacks comes back with
    // '_' in their place; where that name does not lead to the entry, the
    // 8.3 alias does.
    DrivePath child;
    bool reachable = drive::MakeDrivePath((directory + name).c_str(), &child) == ERROR_SUCCESS;
    if (reachable && name.find('_') != std::string::npos && !alias.empty()) {
      uint32_t attributes = 0;
      reachable = drive::GetAttributes(s.options.drive, child, &attributes) != ERROR_FILE_NOT_FOUND;
    }
    if (!reachable) {
      if (alias.empty()) continue;
      name = ifs::OemToUtf8(alias);
    }
    struct stat st;
    FillStat(s, entry, &st);
    if (fill(buffer, name.c_str(), &st, 0, fillFlags) != 0) break;
  }
  return 0;
}

struct fuse_operations MakeOperations() {
  struct fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.rename = Rename;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.readdir = ReadDir;
  ops.fsyncdir = FsyncDir;
  ops.init = Init;
  ops.create = Create;
  ops.utimens = UTimens;
  return ops;
}

}  // namespace

const struct fuse_operations& MountOperations() {
  static const struct fuse_operations ops = MakeOperations();
  return ops;
}

int ErrnoFromWin32(uint32_t code) {
  switch (code & 0xFFFF) {
    case ERROR_SUCCESS: return 0;
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NO_MORE_FILES: return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_INVALID_ACCESS:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_LENGTH:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK: return EINVAL;
    case ERROR_INVALID_DRIVE: return ENODEV;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    default: return EIO;
  }
}

}  // namespace vaultix::frontends
