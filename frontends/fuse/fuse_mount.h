// The FUSE front end: mounts one drive of the running machine at a Linux
// path, so that every Linux program's file operations reach the drive as
// the IFS requests a Win9x program would send, down the hook chain (and so
// through the engine's hook) to the host file system driver.
//
// What each Linux operation becomes. What protection must see goes
// through the drive (sharing mode deny-none throughout: Linux has no
// sharing modes), each path named by the drive names of its host path
// (fsd::DriveNamesOfHostPath), however long the path is:
//   open/create  IFSFN_OPEN; access from O_ACCMODE (an O_TRUNC open counts
//                as read/write); action from the flags: O_CREAT|O_EXCL
//                create-new, O_CREAT|O_TRUNC create-always, O_CREAT
//                open-always, O_TRUNC replace-existing, none open-existing;
//                a file it creates gets the caller's mode less its umask
//                (fsd::ChmodOpenFile)
//   read, write  IFSFN_READ / IFSFN_WRITE at the offset (writes of 0 bytes
//                are not sent: they would set the size)
//   truncate     a zero-length IFSFN_WRITE at the new size, through the
//                open (ftruncate) or an open for writing made for it
//   release      IFSFN_CLOSE with CLOSE_HANDLE, then CLOSE_FINAL
//   fsync        IFSFN_COMMIT
//   unlink       of a regular file IFSFN_DELETE; rmdir IFSFN_DIR
//                DELETE_DIR; a read-only entry has its read-only attribute
//                cleared first, as Linux removes it whatever its mode. A
//                file unlinked while open is deleted at once; libfuse keeps
//                it under a hidden name until its last release, and the
//                mount answers for that name from the file's opens
//   mkdir        IFSFN_DIR CREATE_DIR, then the caller's mode less its umask
//   rename       IFSFN_RENAME; over an existing file (or empty directory)
//                one IFSFN_RENAME with ifs::RENAME_REPLACE_EXISTING.
//                RENAME_NOREPLACE answers EEXIST for an existing
//                destination; RENAME_EXCHANGE answers EINVAL
// What the drive has no requests for is done on the host directly, below
// the drive's host directory and never through a link (host_access.h):
//   getattr      lstat: the host's modes, links, owners, times and sizes;
//                of an open file, its descriptor's status
//                (fsd::StatOpenFile), also once its name is gone
//   readdir      the host's names and entry types
//   readlink, symlink, link, mknod (FIFOs, sockets, what else the host
//                allows; a regular file is a creating open), and unlink
//                or rename of a link or special file; the drive is told
//                (fsd::NoteHostEntryChanged). A link or special file in
//                the way of a rename is removed on the host; a file or
//                directory in the way of a link's rename is removed
//                through the drive
//   chmod        all 07777 bits (a file kept read-only by its DOS
//                attribute loses it when its owner write bit comes back)
//   chown        passed on; utimens with UTIME_NOW and UTIME_OMIT, also
//                of directories; statfs of the host directory (names up to
//                255 bytes)
// With allow_other (and then default_permissions, so that the kernel
// checks the modes shown) and the daemon running as root, new entries are
// given to the calling user and group.
//
// File sizes. The driver keeps file positions in 32 bits and compares its
// byte ranges as signed values, so no file may become larger than
// 0x7FFFFFFF bytes (2 GiB - 1) through the mount: a write that would end
// beyond it, a truncate to more, and an open for writing of a file already
// larger are refused with EFBIG before anything reaches the drive, and no
// store copy is ever asked to follow such a file. Larger host files can be
// listed, stat'ed and read up to the 4 GiB that a 32-bit position reaches
// (EOVERFLOW beyond).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vaultix::frontends {

struct FuseMountOptions {
  uint32_t drive = 3;       // 1-based drive number of the machine (3 = C:)
  std::string mountpoint;   // an existing empty Linux directory
  bool allowOther = false;  // FUSE allow_other with default_permissions (needs user_allow_other for non-root)
};

class FuseMount {
 public:
  // Mounts the drive and serves it on threads of its own (libfuse's
  // multi-threaded loop). The machine must be running. Null on failure,
  // with the reason in *error (no /dev/fuse, mountpoint missing or busy,
  // already a mount point in the system's mount table, drive not mounted
  // in the machine).
  static std::unique_ptr<FuseMount> Start(const FuseMountOptions& options, std::string* error);

  // Unmounts and waits for the service threads to end; every file still
  // open through the mount is closed first (a final close each). Safe to
  // call twice. The destructor calls it.
  void Stop();

  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::string& Mountpoint() const;

  struct State;  // the implementation's

 private:
  explicit FuseMount(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vaultix::frontends
