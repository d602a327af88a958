/*
 * Writes a restored copy, pulled chunk by chunk from a RestoreReader, either to a host file or
 * through the win32 file calls. HostDestination opens the destination folder once, and Taken and
 * Write then work relative to that descriptor, so renaming the folder in between does not redirect
 * them. Write fills a temporary file and gives it the final name only when it is complete and
 * flushed; WriteMachineFile writes straight to the named file. Both expect the reader to return 0
 * on success and to report 0 bytes at the end.
 */
#include "tools/vaultixd/restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"

namespace vaultix::daemon {
namespace {

constexpr const char* kTemporaryPrefix = ".vaultix-restore-";

// Gives host errors the Win32 codes that HostRestoreResult carries; an errno not listed becomes
// ERROR_ACCESS_DENIED.
uint32_t CodeOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_HANDLE_DISK_FULL;
    case ELOOP:
    case EACCES:
    case EPERM:
    case EISDIR:
    default:
      return ERROR_ACCESS_DENIED;
  }
}

HostRestoreResult Failed(int e, const std::string& what) { return {CodeOfErrno(e), what + ": " + std::strerror(e), 0}; }

// The umask, read without changing it (umask(2) would, for every thread).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is octal after a tab: "Umask:\t0022" gives 022, as stoul skips the leading white
    // space.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace

std::string UnguessableLetters(size_t length) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string letters;
  while (letters.size() < length) {
    unsigned char random[16];
    // On failure n is -1, the loop below does not run, and the outer loop asks again.
    ssize_t n = getrandom(random, sizeof random, 0);
    // 252 = 7 * 36: bytes above it are dropped so every letter is as likely.
    for (ssize_t i = 0; i < n && letters.size() < length; ++i) {
      // 251 % 36 is 35, the last letter; keeping 252 to 255 would give A to D an extra chance
      // each.
      if (random[i] < 252) letters += kLetters[random[i] % 36];
    }
  }
  return letters;
}

namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b". "." and ".." are kept for the caller to
// refuse.
std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= relative.size()) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > at) parts.push_back(relative.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// write may take fewer bytes than asked, so the rest is sent again from where it stopped. *error
// is set only when false is returned.
bool WriteAllTo(int fd, const char* data, size_t size, int* error) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A umask of 022 gives 0644, and 077 gives 0600.
mode_t RestoredFileMode() { return 0644 & ~CurrentUmask(); }

// The folder must exist already, unless it is createFrom or lies below it; then the missing
// folders under createFrom are made. A constructor cannot return an error, so it is kept in
// failure_ for Write to return.
HostDestination::HostDestination(const std::string& file, const std::string& createFrom) : file_(file) {
  size_t slash = file.find_last_of('/');
  if (file.empty() || file[0] != '/' || slash == std::string::npos || slash + 1 == file.size()) {
    failure_ = {ERROR_INVALID_PARAMETER, file + " is not an absolute path of a file", 0};
    return;
  }
  base_ = file.substr(slash + 1);
  std::string folder = slash == 0 ? "/" : file.substr(0, slash);
  if (base_ == "." || base_ == "..") {
    failure_ = {ERROR_INVALID_PARAMETER, file + " is not a file name", 0};
    return;
  }
  std::string root = createFrom;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The added slash keeps "/srv/outer" from counting as inside "/srv/out". For "/" it is not
  // added, as "//" would match no normal path.
  bool creating = !root.empty() && (folder == root || folder.rfind(root == "/" ? "/" : root + "/", 0) == 0);
  if (!creating) {
    dir_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) {
      int e = errno;
      failure_ = e == ENOENT ? HostRestoreResult{ERROR_PATH_NOT_FOUND,
                                                 "the destination folder " + folder + " does not exist", 0}
                             : Failed(e, "cannot open the destination folder " + folder);
    }
    return;
  }
  int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) {
    int e = errno;
    failure_ = e == ENOENT
                   ? HostRestoreResult{ERROR_PATH_NOT_FOUND, "the destination folder " + root + " does not exist", 0}
                   : Failed(e, "cannot open the destination folder " + root);
    return;
  }
  // For folder "/srv/out/a/b" and root "/srv/out" the parts are "a" and "b". When the two are
  // equal there are none, and root itself becomes dir_.
  const std::vector<std::string> parts = Components(folder.substr(root.size()));
  for (const std::string& part : parts) {
    if (part == "." || part == "..") {  // refused before anything is made
      close(at);
      failure_ = {ERROR_INVALID_PARAMETER, file + " leaves the destination folder " + root, 0};
      return;
    }
  }
  std::string reached = root;
  for (const std::string& part : parts) {
    reached += (reached.back() == '/' ? "" : "/") + part;
    // An existing name is accepted here; if it is a file or a symbolic link, the openat below
    // refuses it. Going down one part at a time applies O_NOFOLLOW to each folder, where a single
    // open of the whole path would check only the last.
    if (mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) {
      failure_ = Failed(errno, "cannot make the folder " + reached);
      close(at);
      return;
    }
    int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    int e = errno;
    close(at);
    if (next < 0) {
      failure_ = Failed(e, "cannot open the folder " + reached);
      return;
    }
    at = next;
  }
  dir_ = at;
}

HostDestination::~HostDestination() {
  if (dir_ >= 0) close(dir_);
}

// A symbolic link counts as taken even when its target is missing. The answer can be outdated by
// the time of Write, which checks again in the rename.
bool HostDestination::Taken() const {
  struct stat st {};
  return dir_ >= 0 && fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

HostRestoreResult HostDestination::Write(const RestoreReader& read, bool overwrite, mode_t mode) {
  if (dir_ < 0) return failure_;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = kTemporaryPrefix + UnguessableLetters(12);
    // The temporary file is in the destination folder so that the rename stays within one
    // directory. O_EXCL makes a name collision an error that the loop retries, and 0600 keeps the
    // content private until fchmod.
    fd = openat(dir_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Failed(errno, "cannot create a temporary file next to " + file_);
  }
  if (fd < 0) return Failed(EEXIST, "cannot create a temporary file next to " + file_);

  HostRestoreResult result;
  // For failures while fd is open. After close has been called the cleanup is done without it,
  // since the number may already belong to another thread's file.
  auto fail = [&](HostRestoreResult r) {
    close(fd);
    unlinkat(dir_, temporary.c_str(), 0);
    return r;
  };
  std::unique_ptr<char[]> chunk(new char[kRestoreChunk]);
  for (;;) {
    size_t got = 0;
    if (uint32_t code = read(chunk.get(), kRestoreChunk, &got)) {
      return fail({code, "reading the copy for " + file_ + " failed", 0});
    }
    if (got == 0) break;
    // A count beyond the buffer would make the comparison and the write below read past its end.
    if (got > kRestoreChunk) return fail({ERROR_BAD_LENGTH, "the copy for " + file_ + " read past its chunk", 0});
    // A chunk of zeros is left as a hole: a copy that is mostly zeros (a
    // disk image, a sparse database) takes no more room than it did.
    if (chunk[0] == 0 && std::memcmp(chunk.get(), chunk.get() + 1, got - 1) == 0) {
      // Comparing the chunk with itself shifted by one byte shows that each byte equals the one
      // before it, so a zero first byte means all are zero.
      if (lseek(fd, static_cast<off_t>(got), SEEK_CUR) < 0) return fail(Failed(errno, "cannot write " + file_));
    } else {
      int error = 0;
      if (!WriteAllTo(fd, chunk.get(), got, &error)) return fail(Failed(error, "cannot write " + file_));
    }
    result.bytes += got;
  }
  // A hole at the end has no bytes written after it: the size sets it.
  if (ftruncate(fd, static_cast<off_t>(result.bytes)) != 0) return fail(Failed(errno, "cannot write " + file_));
  if (fchmod(fd, mode) != 0) return fail(Failed(errno, "cannot set the mode of " + file_));
  // Flushed before the rename, so that a crash cannot leave the final name on a file whose data
  // never reached the disk.
  if (fsync(fd) != 0) return fail(Failed(errno, "cannot flush " + file_));
  if (close(fd) != 0) {
    int e = errno;
    unlinkat(dir_, temporary.c_str(), 0);
    return Failed(e, "cannot write " + file_);
  }
  // Both calls switch the name in one step, so a reader sees the old file or the whole new one.
  // RENAME_NOREPLACE also catches a file that appeared after Taken was asked.
  int moved = overwrite ? renameat(dir_, temporary.c_str(), dir_, base_.c_str())
                        : renameat2(dir_, temporary.c_str(), dir_, base_.c_str(), RENAME_NOREPLACE);
  if (moved != 0) {
    int e = errno;
    unlinkat(dir_, temporary.c_str(), 0);
    if (e == EEXIST) return {ERROR_FILE_EXISTS, file_ + " exists (overwrite was not asked)", 0};
    return Failed(e, "cannot move the restored file to " + file_);
  }
  fsync(dir_);  // the new name itself survives a crash
  return result;
}

// Creates the file under its final name with no sharing, so others cannot open it while the copy
// runs. CREATE_NEW makes an existing file an error when overwrite is false.
HostRestoreResult WriteMachineFile(const std::string& dosPath, bool overwrite, const RestoreReader& read) {
  win32::HANDLE h = win32::CreateFile(dosPath.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                      overwrite ? win32::CREATE_ALWAYS : win32::CREATE_NEW);
  if (h == win32::INVALID_HANDLE_VALUE) {
    uint32_t code = win32::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return {ERROR_FILE_EXISTS, dosPath + " exists (overwrite was not asked)", 0};
    }
    return {code, "writing " + dosPath + " failed", 0};
  }
  std::unique_ptr<char[]> chunk(new char[kRestoreChunk]);
  uint32_t r = 0;
  uint64_t bytes = 0;
  for (;;) {
    size_t got = 0;
    // Leaves the loop with r set on a read error, or with r still 0 at the end of the copy.
    if ((r = read(chunk.get(), kRestoreChunk, &got)) != 0 || got == 0) break;
    win32::DWORD written = 0;
    if (!win32::WriteFile(h, chunk.get(), static_cast<win32::DWORD>(got), &written)) {
      r = win32::GetLastError();
      break;
    }
    // A short write without an error is reported as a full disk.
    if (written != got) {
      r = ERROR_HANDLE_DISK_FULL;
      break;
    }
    bytes += got;
  }
  // A failed close counts as a failed restore, but does not replace an earlier error.
  if (!win32::CloseHandle(h) && r == 0) r = win32::GetLastError();
  if (r != 0) {
    // Without overwrite the file was created by this call, so deleting it cannot remove anything
    // that was there before.
    if (!overwrite) win32::DeleteFile(dosPath.c_str());
    return {r, "writing " + dosPath + " failed", 0};
  }
  return {0, "", bytes};
}

}  // namespace vaultix::daemon
