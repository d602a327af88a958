// The host side of a restore: a copy's bytes, read in bounded chunks, land
// in a host file without ever being redirected by a link another user
// planted, and without ever half-replacing what stands there.
//
// The destination's folder is opened once (O_DIRECTORY|O_NOFOLLOW) and every
// later step is an *at() call on that descriptor. The bytes go to a fresh
// temporary ".vaultix-restore-XXXXXX" (random suffix) in that folder, created
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC with mode 0600, then fsynced, given its
// final mode and renamed into place: with renameat2(RENAME_NOREPLACE) unless
// overwriting, so an existing destination (a link too) is refused, never
// replaced. On any failure the temporary is removed. Sizes and offsets are
// 64-bit throughout; chunks of zeros are left as holes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vaultix::daemon {

// The bytes of a restore are moved in chunks of this size at most.
constexpr size_t kRestoreChunk = size_t{1} << 20;

// Fills `buffer` (room bytes) with the next bytes of the copy; *got = 0 at
// the end. 0, or the Win32 code of the read that failed.
using RestoreReader = std::function<uint32_t(char* buffer, size_t room, size_t* got)>;

// What a host restore ended with: code 0 and the bytes written, or a Win32
// code (ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED, ...,
// or the reader's code) and what failed.
struct HostRestoreResult {
  uint32_t code = 0;
  std::string detail;
  uint64_t bytes = 0;
};

// The mode a restored file is given: the copy's mode bits are not kept in a
// store, so 0644 less the daemon's umask.
mode_t RestoredFileMode();

// `length` letters and digits (upper case, so a DOS name can hold them too)
// from the kernel's random source: a name no one can plant a file at ahead.
std::string UnguessableLetters(size_t length);

// Writes the machine file `dosPath` as a program would, so the engine sees
// (and protects) the write: streamed from `read`; a new file only unless
// `overwrite` (ERROR_FILE_EXISTS when it stands). A file made here is
// removed again when the write fails.
HostRestoreResult WriteMachineFile(const std::string& dosPath, bool overwrite, const RestoreReader& read);

// An open destination folder: checks done before the copy is fetched
// (folder missing, destination taken) and the write itself, all on the same
// descriptor so the folder cannot be swapped in between.
class HostDestination {
 public:
  // Opens the folder of the absolute host path `file`. When `createFrom` is
  // a folder that holds `file` (its own folder or above), missing folders
  // below `createFrom` are made (mode 0755 less umask), each level opened
  // with O_NOFOLLOW; `createFrom` itself must exist. Otherwise the folder
  // must exist. ok() false with failure() when it does not open.
  HostDestination(const std::string& file, const std::string& createFrom = "");
  ~HostDestination();
  HostDestination(const HostDestination&) = delete;
  HostDestination& operator=(const HostDestination&) = delete;

  bool ok() const { return dir_ >= 0; }
  const HostRestoreResult& failure() const { return failure_; }

  // Whether anything (a file, a folder, a link, dangling or not) stands at
  // the destination's name.
  bool Taken() const;

  // Streams `read` into a temporary and renames it into place (see above).
  HostRestoreResult Write(const RestoreReader& read, bool overwrite, mode_t mode);

 private:
  std::string file_;
  std::string base_;
  int dir_ = -1;
  HostRestoreResult failure_;
};

}  // namespace vaultix::daemon
