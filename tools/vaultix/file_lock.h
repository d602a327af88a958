// An exclusive flock(2) lock on a file the command opens for it: the lock
// other commands of the same kind wait for, held while the descriptor is
// open.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vaultix::cli {

// Opens `path` with `flags` (and `mode` when creating) and waits for an
// exclusive lock on it. Answers the descriptor, or -1 with *error saying
// what failed (nothing is left open).
inline int OpenExclusivelyLocked(const std::string& path, int flags, mode_t mode, std::string* error) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  int r;
  while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    *error = "cannot lock " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vaultix::cli
