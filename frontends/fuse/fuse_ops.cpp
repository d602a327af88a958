// The mount's operations: one function per FUSE operation. What
// protection must see goes through the drive as the IFS requests a Win9x
// program would send (drive_requests.h): opens, creates, reads, writes,
// truncates, commits, closes, deletes of files, directories made and
// removed, renames. What the drive has no requests for is done on the host
// directly below the drive's host directory (host_access.h): status,
// listings, links, special files, modes, owners, times, file system
// figures. The drive's Win32 answers become errno values at one boundary.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "frontends/fuse/fuse_internal.h"
#include "frontends/fuse/host_access.h"
#include "platform/fsd/host_fsd.h"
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

// The mount paths that the request this thread serves changes: what the
// drive changes of them on this thread is the request's own doing, which the
// kernel takes into account by itself.
class OwnChange {
 public:
  explicit OwnChange(const char* path, const char* other = nullptr) : previous_(current), path_(path), other_(other) {
    current = this;
  }
  ~OwnChange() { current = previous_; }
  OwnChange(const OwnChange&) = delete;
  OwnChange& operator=(const OwnChange&) = delete;

  // Whether the host path (below the drive's directory) is one of this
  // thread's request.
  static bool Covers(const std::string& hostRelative) {
    for (const OwnChange* c = current; c != nullptr; c = c->previous_) {
      if (Same(c->path_, hostRelative) || Same(c->other_, hostRelative)) return true;
    }
    return false;
  }

 private:
  static bool Same(const char* mountPath, const std::string& hostRelative) {
    if (mountPath == nullptr) return false;
    while (*mountPath == '/') ++mountPath;
    return hostRelative == mountPath;
  }

  static thread_local const OwnChange* current;
  const OwnChange* previous_;
  const char* path_;
  const char* other_;
};

thread_local const OwnChange* OwnChange::current = nullptr;

int Fail(uint32_t code) { return -ErrnoFromWin32(code); }

uint64_t FileTimeOf(const struct timespec& t) {
  if (t.tv_sec < 0) return kUnixEpochAsFileTime;
  return kUnixEpochAsFileTime + static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100u;
}

// The entries the drive knows: regular files and directories. Links and
// special files are the host's alone.
bool DriveKnows(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// The permission bits of a new entry: what the caller asked for, less its
// umask.
mode_t CreationMode(mode_t mode) { return mode & ~fuse_get_context()->umask & 07777; }

// Gives the new entry at `path` to the calling user, where the mount does
// that (as a local file system would make it the caller's).
int GiveToCaller(const FuseMount::State& s, const char* path) {
  if (!s.chownNewEntries) return 0;
  const struct fuse_context* caller = fuse_get_context();
  return host::Chown(s.hostRoot, path, caller->uid, caller->gid);
}

// Tells the drive that the entry at `path` was made or removed on the host
// directly.
void NoteChanged(const FuseMount::State& s, const char* path) {
  host::HostPath p = host::SplitMountPath(path);
  fsd::NoteHostEntryChanged(s.options.drive, p.directory, p.name);
}

// The open's access mode. O_TRUNC empties the file whatever the access, so
// an open that truncates is an open for writing as the drive sees it (the
// driver watches only those).
uint32_t AccessOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return ifs::ACCESS_WRITEONLY;
    case O_RDWR:
      return ifs::ACCESS_READWRITE;
    default:
      return (flags & O_TRUNC) ? ifs::ACCESS_READWRITE : ifs::ACCESS_READONLY;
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
int RefuseLargeFile(const FuseMount::State& s, const char* path) {
  struct stat st;
  if (host::LStat(s.hostRoot, path, &st) != 0) return 0;  // the open will say
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxMountedFileSize ? -EFBIG : 0;
}

// Opens `path` through the drive; *outcome (when given) says whether the
// open created the file.
int OpenWith(const char* path, int flags, struct fuse_file_info* fi, uint32_t* outcome = nullptr) {
  FuseMount::State& s = Mount();
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, path, &p)) return Fail(e);
  const uint32_t access = AccessOf(flags);
  const uint32_t action = ActionOf(flags);
  // (A file that was not there when its path was named is not large.)
  if (Writes(access) && (action == ifs::ACTION_OPENEXISTING || action == ifs::ACTION_OPENALWAYS) && p.lastExisted) {
    if (int e = RefuseLargeFile(s, path)) return e;
  }
  DriveFile file;
  if (uint32_t e = drive::Open(s.options.drive, p, access | kShareMode, action, 0, &file, outcome)) return Fail(e);
  dev_t device = 0;
  ino_t inode = 0;
  // Without it, the open is just not found by its file.
  fsd::IdentifyOpenFile(s.options.drive, file.fsdHandle, &device, &inode);
  fi->fh = s.AddOpen(file, device, inode);
  return 0;
}

// The name under which libfuse keeps a file that was unlinked while open,
// until its last release (".fuse_hidden" and numbers, unique in the
// mount), or "" when `path` does not end in one. The name alone is the
// key, so that it holds when a directory above it is renamed.
std::string HiddenName(const char* path) {
  std::string name = host::SplitMountPath(path).name;
  return name.rfind(".fuse_hidden", 0) == 0 ? name : std::string();
}

// Whether `path` is null or the kept name of a file unlinked while open:
// then it names nothing on the host, and *open gets the open of `fi` or
// another live open of the file (null when none is left).
bool NamelessOpenFile(FuseMount::State& s, const char* path, struct fuse_file_info* fi, MountedOpenRef* open) {
  *open = fi != nullptr ? s.FindOpen(fi->fh) : nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  if (path != nullptr) {
    const std::string hidden = HiddenName(path);
    if (hidden.empty() || !s.FindUnlinkedOpenFile(hidden, &device, &inode)) return false;
  }
  if (!*open && path != nullptr) *open = s.FindOpenOf(device, inode);
  return true;
}

// Gives a file that an open just created its mode (the caller's, less the
// umask) and, where the mount does that, its owner.
uint32_t SetUpCreatedFile(const FuseMount::State& s, const DriveFile& file, mode_t mode) {
  if (uint32_t e = fsd::ChmodOpenFile(s.options.drive, file.fsdHandle, CreationMode(mode))) return e;
  if (!s.chownNewEntries) return ERROR_SUCCESS;
  const struct fuse_context* caller = fuse_get_context();
  return fsd::ChownOpenFile(s.options.drive, file.fsdHandle, caller->uid, caller->gid);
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
  // Not the kind of entry asked for: the refusal stands, attributes untouched.
  if (directory != ((attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0)) return r;
  const uint32_t kept = attributes & kSettableAttributes;
  if (drive::SetAttributes(s.options.drive, path, kept & ~ifs::FILE_ATTRIBUTE_READONLY) != ERROR_SUCCESS) return r;
  r = remove();
  if (r != ERROR_SUCCESS) drive::SetAttributes(s.options.drive, path, kept);
  return r;
}

// Removes the file or empty directory at the mount path `path` through the
// drive.
int RemoveThroughDrive(const FuseMount::State& s, const char* path, bool directory) {
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, path, &p)) return Fail(e);
  uint32_t r = RemoveEntry(s, p, directory);
  if (directory && r == ERROR_PATH_NOT_FOUND) return -ENOENT;
  return Fail(r);
}

// Sets the times that `times` gives (UTIME_OMIT skips one, UTIME_NOW is
// the present) through an open of the file.
uint32_t SetTimes(const DriveFile& file, const struct timespec times[2]) {
  struct timespec now {};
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
  // libfuse keeps a file unlinked while open under a hidden name until its
  // last release, so that the file's status can still be asked for by
  // path; the mount deletes it through the drive at once and answers for
  // the hidden name from the file's opens (see Rename and Unlink).
  cfg->hard_remove = 0;
  // The host's inode numbers, so that the names of one file (hard links)
  // show as one file.
  cfg->use_ino = 1;
  cfg->nullpath_ok = 0;  // paths wherever they are known
  cfg->kernel_cache = 0;
  // Names and attributes stay in the kernel for their times; misses are
  // not kept, so an entry the drive makes shows at once.
  cfg->entry_timeout = kEntrySeconds;
  cfg->attr_timeout = kAttributeSeconds;
  cfg->negative_timeout = 0;
  cfg->direct_io = 0;
  // Writes go to the drive when the program makes them, as a Win9x
  // program's do; the kernel does not gather them.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  // An open file answers through its open: its status also once its name
  // is gone.
  MountedOpenRef open;
  const bool nameless = NamelessOpenFile(s, path, fi, &open);
  if (open) return Fail(fsd::StatOpenFile(s.options.drive, open->file.fsdHandle, st));
  if (nameless) return path == nullptr ? -EBADF : -ENOENT;
  return host::LStat(s.hostRoot, path, st);
}

int Open(const char* path, struct fuse_file_info* fi) {
  OwnChange own(path);
  return OpenWith(path, fi->flags, fi);
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  OwnChange own(path);
  uint32_t outcome = 0;
  if (int e = OpenWith(path, fi->flags | O_CREAT, fi, &outcome)) return e;
  if (outcome != ifs::ACTION_CREATED) return 0;  // it was there: its mode and owner stay
  MountedOpenRef open = s.FindOpen(fi->fh);
  if (uint32_t e = open ? SetUpCreatedFile(s, open->file, mode) : ERROR_INVALID_HANDLE) {
    if (MountedOpenRef taken = s.TakeOpen(fi->fh)) drive::Close(taken->file);
    return Fail(e);
  }
  return 0;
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

int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  OwnChange own(path);
  MountedOpenRef open = Mount().FindOpen(fi->fh);
  if (!open) return -EBADF;
  if (offset < 0) return -EINVAL;
  // Never sent as a request: a zero-length write would set the size.
  if (size == 0) return 0;
  if (static_cast<uint64_t>(offset) + size > kMaxMountedFileSize) return -EFBIG;
  uint32_t done = 0;
  if (uint32_t e =
          drive::Write(open->file, buffer, static_cast<uint32_t>(size), static_cast<uint32_t>(offset), &done)) {
    return Fail(e);
  }
  return static_cast<int>(done);
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  OwnChange own(path);
  if (size < 0) return -EINVAL;
  if (static_cast<uint64_t>(size) > kMaxMountedFileSize) return -EFBIG;
  MountedOpenRef open;
  const bool nameless = NamelessOpenFile(s, path, fi, &open);
  if (open && (nameless || Writes(open->file.access))) {
    if (!Writes(open->file.access)) return -EBADF;  // no name left to open it for writing by
    return Fail(drive::SetSize(open->file, static_cast<uint32_t>(size)));
  }
  if (nameless) return -EBADF;
  // By name: an open for writing, the zero-length write, the close.
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, path, &p)) return Fail(e);
  if (int e = RefuseLargeFile(s, path)) return e;
  DriveFile file;
  if (uint32_t e =
          drive::Open(s.options.drive, p, ifs::ACCESS_WRITEONLY | kShareMode, ifs::ACTION_OPENEXISTING, 0, &file)) {
    return Fail(e);
  }
  uint32_t r = drive::SetSize(file, static_cast<uint32_t>(size));
  uint32_t closed = drive::Close(file);
  return Fail(r != ERROR_SUCCESS ? r : closed);
}

int Flush(const char*, struct fuse_file_info*) { return 0; }  // nothing is held back

int Release(const char* path, struct fuse_file_info* fi) {
  OwnChange own(path);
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
  OwnChange own(path);
  // The last release of a file unlinked while open: it went at its unlink.
  const std::string hidden = HiddenName(path);
  if (!hidden.empty() && s.ForgetUnlinkedOpenFile(hidden)) return 0;
  // Nearly every unlink is of a regular file: the drive is asked first, and
  // only when it refuses does the host say what the entry is (a directory,
  // a link or special file, or the exact reason it cannot be reached).
  const int first = RemoveThroughDrive(s, path, false);
  if (first == 0) return 0;
  struct stat st;
  if (int e = host::LStat(s.hostRoot, path, &st)) return e;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (S_ISREG(st.st_mode)) return first;
  // A link or special file: the drive does not know it.
  if (int e = host::Unlink(s.hostRoot, path)) return e;
  NoteChanged(s, path);
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  FuseMount::State& s = Mount();
  OwnChange own(path);
  DrivePath p;
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, path, &p)) return Fail(e);
  if (uint32_t e = drive::Directory(s.options.drive, p, ifs::CREATE_DIR)) return Fail(e);
  if (int e = host::Chmod(s.hostRoot, path, CreationMode(mode))) return e;
  return GiveToCaller(s, path);
}

int RmDir(const char* path) {
  FuseMount::State& s = Mount();
  OwnChange own(path);
  // As for Unlink: the drive first, the host's word on a refusal.
  const int first = RemoveThroughDrive(s, path, true);
  if (first == 0) return 0;
  struct stat st;
  if (int e = host::LStat(s.hostRoot, path, &st)) return e;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  return first;
}

// A rename of a link or special file: on the host, since the drive does
// not know it. A file or directory that it replaces goes through the
// drive first, so that protection sees it go.
int RenameOnHost(const FuseMount::State& s, const char* from, const char* to, const struct stat* replaced) {
  if (replaced != nullptr && DriveKnows(replaced->st_mode)) {
    if (int e = RemoveThroughDrive(s, to, S_ISDIR(replaced->st_mode))) return e;
  }
  if (int e = host::Rename(s.hostRoot, from, to, 0)) return e;
  NoteChanged(s, from);
  NoteChanged(s, to);
  return 0;
}

// The rename of a file or directory through the drive to a name that is
// free, as nearly every rename is: the drive refuses (183) a name that is
// there, a link or special file as the source (5), and whatever else is
// not a plain rename, and then RenameCarefully decides.
uint32_t RenameToFreeName(const FuseMount::State& s, const char* from, const char* to) {
  DrivePath sourcePath, targetPath;
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, from, &sourcePath)) return e;
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, to, &targetPath)) return e;
  if (!sourcePath.lastExisted || targetPath.lastExisted) return ERROR_ALREADY_EXISTS;  // the careful way says what
  return drive::Rename(s.options.drive, sourcePath, targetPath, 0);
}

// A rename seen from the host's side first: the kinds of both entries,
// what a replaced entry is, a file unlinked while open.
int RenameCarefully(FuseMount::State& s, const char* from, const char* to, unsigned int flags) {
  struct stat source, target;
  if (int e = host::LStat(s.hostRoot, from, &source)) return e;
  const int targetStatus = host::LStat(s.hostRoot, to, &target);
  if (targetStatus != 0 && targetStatus != -ENOENT) return targetStatus;
  const bool replaces = targetStatus == 0;
  const std::string hidden = HiddenName(to);
  if (!hidden.empty() && !replaces && S_ISREG(source.st_mode) && s.FindOpenOf(source.st_dev, source.st_ino)) {
    // libfuse keeps a file that is unlinked while open under such a name
    // until its last release. The file goes now, through the drive, so
    // that protection sees it deleted when the program deleted it; its
    // opens go on working, and answer for it under the kept name.
    if (int e = RemoveThroughDrive(s, from, false)) return e;
    s.NoteUnlinkedOpenFile(hidden, source.st_dev, source.st_ino);
    return 0;
  }
  if (replaces) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    // Two names of one file: rename leaves both as they are.
    if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return 0;
    if (S_ISDIR(source.st_mode) && !S_ISDIR(target.st_mode)) return -ENOTDIR;
    if (!S_ISDIR(source.st_mode) && S_ISDIR(target.st_mode)) return -EISDIR;
  }
  if (!DriveKnows(source.st_mode)) return RenameOnHost(s, from, to, replaces ? &target : nullptr);
  if (replaces && !DriveKnows(target.st_mode)) {
    // A link or special file in the way goes on the host; the rename is
    // then a plain one.
    if (int e = host::Unlink(s.hostRoot, to)) return e;
    NoteChanged(s, to);
  }
  DrivePath sourcePath, targetPath;
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, from, &sourcePath)) return Fail(e);
  if (uint32_t e = drive::MakeDrivePath(s.options.drive, to, &targetPath)) return Fail(e);
  const uint32_t replace = replaces && DriveKnows(target.st_mode) ? ifs::RENAME_REPLACE_EXISTING : 0;
  return Fail(drive::Rename(s.options.drive, sourcePath, targetPath, replace));
}

int Rename(const char* from, const char* to, unsigned int flags) {
  FuseMount::State& s = Mount();
  OwnChange own(from, to);
  if (flags & RENAME_EXCHANGE) return -EINVAL;  // no drive request swaps two names
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  // libfuse's name for a file unlinked while open needs the careful way.
  if (HiddenName(to).empty() && RenameToFreeName(s, from, to) == ERROR_SUCCESS) return 0;
  return RenameCarefully(s, from, to, flags);
}

int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  OwnChange own(path);
  MountedOpenRef open;
  if (NamelessOpenFile(s, path, fi, &open)) {
    if (!open) return -EBADF;
    return Fail(fsd::ChmodOpenFile(s.options.drive, open->file.fsdHandle, mode));
  }
  if (int e = host::Chmod(s.hostRoot, path, mode)) return e;
  if ((mode & S_IWUSR) == 0) return 0;
  // A file that the drive keeps read-only (its DOS attribute) becomes
  // writable on the drive too when its owner may write it again.
  DrivePath p;
  uint32_t attributes = 0;
  if (drive::MakeDrivePath(s.options.drive, path, &p) != ERROR_SUCCESS || p.root) return 0;
  if (drive::GetAttributes(s.options.drive, p, &attributes) != ERROR_SUCCESS) return 0;
  if ((attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) || !(attributes & ifs::FILE_ATTRIBUTE_READONLY)) return 0;
  return Fail(
      drive::SetAttributes(s.options.drive, p, attributes & kSettableAttributes & ~ifs::FILE_ATTRIBUTE_READONLY));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  MountedOpenRef open;
  if (NamelessOpenFile(s, path, fi, &open)) {
    if (!open) return -EBADF;
    return Fail(fsd::ChownOpenFile(s.options.drive, open->file.fsdHandle, uid, gid));
  }
  return host::Chown(s.hostRoot, path, uid, gid);
}

int UTimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  FuseMount::State& s = Mount();
  OwnChange own(path);
  MountedOpenRef open;
  if (!NamelessOpenFile(s, path, fi, &open)) return host::SetTimes(s.hostRoot, path, times);
  // A file unlinked while open: through its open.
  if (!open) return -EBADF;
  return Fail(SetTimes(open->file, times));
}

int StatFs(const char*, struct statvfs* out) {
  if (int e = host::StatFs(Mount().hostRoot, out)) return e;
  out->f_namemax = 255;  // what Linux names hold, whatever the host directory's file system allows beyond
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  FuseMount::State& s = Mount();
  host::Fd directory;
  if (int e = host::OpenDirectory(s.hostRoot, path, &directory)) return e;
  std::vector<host::ListedEntry> entries;
  if (int e = host::ListDirectory(directory.get(), &entries)) return e;
  for (const host::ListedEntry& entry : entries) {
    struct stat st {};
    st.st_ino = entry.inode;
    st.st_mode = entry.type;
    if (fill(buffer, entry.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int ReadLink(const char* path, char* buffer, size_t size) {
  return host::ReadLink(Mount().hostRoot, path, buffer, size);
}

int SymLink(const char* target, const char* path) {
  FuseMount::State& s = Mount();
  if (int e = host::MakeSymlink(s.hostRoot, target, path)) return e;
  NoteChanged(s, path);
  return GiveToCaller(s, path);
}

int Link(const char* from, const char* to) {
  FuseMount::State& s = Mount();
  if (int e = host::MakeHardLink(s.hostRoot, from, to)) return e;
  NoteChanged(s, to);
  return 0;
}

// FIFOs, sockets and devices. (libfuse makes a regular file of a mknod
// with a creating open, Create, so that it is the drive's.)
int MkNod(const char* path, mode_t mode, dev_t device) {
  FuseMount::State& s = Mount();
  if (int e = host::MakeNode(s.hostRoot, path, (mode & S_IFMT) | CreationMode(mode), device)) return e;
  NoteChanged(s, path);
  return GiveToCaller(s, path);
}

struct fuse_operations MakeOperations() {
  struct fuse_operations ops {};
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
  ops.readlink = ReadLink;
  ops.symlink = SymLink;
  ops.link = Link;
  ops.mknod = MkNod;
  return ops;
}

}  // namespace

const struct fuse_operations& MountOperations() {
  static const struct fuse_operations ops = MakeOperations();
  return ops;
}

void NoteDriveChange(void* state, const std::string& hostRelative) {
  if (OwnChange::Covers(hostRelative)) return;
  auto* s = static_cast<FuseMount::State*>(state);
  std::lock_guard<std::mutex> lock(s->changesMutex);
  if (!s->changesKnown.insert(hostRelative).second) return;  // already waiting
  s->changes.push_back(hostRelative);
  s->changesWaiting.notify_one();
}

void RunNotifier(FuseMount::State* s) {
  std::unique_lock<std::mutex> lock(s->changesMutex);
  for (;;) {
    s->changesWaiting.wait(lock, [s] { return s->notifierStopping || !s->changes.empty(); });
    if (s->notifierStopping) return;
    std::vector<std::string> batch;
    batch.swap(s->changes);
    s->changesKnown.clear();
    lock.unlock();
    // Each entry, then its directory (whose times, size and links changed
    // with it), once per batch. A path the kernel does not know is no
    // error: there is nothing of it to drop.
    std::unordered_set<std::string> directories;
    for (const std::string& path : batch) {
      fuse_invalidate_path(s->session, ("/" + path).c_str());
      const size_t slash = path.rfind('/');
      directories.insert(slash == std::string::npos ? std::string() : path.substr(0, slash));
    }
    for (const std::string& directory : directories) fuse_invalidate_path(s->session, ("/" + directory).c_str());
    lock.lock();
  }
}

int ErrnoFromWin32(uint32_t code) {
  switch (code & 0xFFFF) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case ERROR_INVALID_ACCESS:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_LENGTH:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_INVALID_DRIVE:
      return ENODEV;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

}  // namespace vaultix::frontends
