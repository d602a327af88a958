// The FUSE front end: mounts one drive of the running machine at a Linux
// path, so that every Linux program's file operations reach the drive as
// the IFS requests a Win9x program would send, down the hook chain (and so
// through the engine's hook) to the host file system driver.
//
// What each Linux operation becomes (sharing mode deny-none throughout:
// Linux has no sharing modes):
//   open/create  IFSFN_OPEN; access from O_ACCMODE (an O_TRUNC open counts
//                as read/write); action from the flags: O_CREAT|O_EXCL
//                create-new, O_CREAT|O_TRUNC create-always, O_CREAT
//                open-always, O_TRUNC replace-existing, none open-existing;
//                a mode without write bits creates a read-only file
//   read, write  IFSFN_READ / IFSFN_WRITE at the offset (writes of 0 bytes
//                are not sent: they would set the size)
//   truncate     a zero-length IFSFN_WRITE at the new size, through the
//                open (ftruncate) or an open for writing made for it
//   release      IFSFN_CLOSE with CLOSE_HANDLE, then CLOSE_FINAL
//   fsync        IFSFN_COMMIT
//   unlink       IFSFN_DELETE; rmdir IFSFN_DIR DELETE_DIR; a read-only
//                entry has its read-only attribute cleared first, as Linux
//                removes it whatever its mode
//   rename       IFSFN_RENAME; when the destination is another entry, its
//                delete (or removal, for an empty directory) and then the
//                rename again. RENAME_NOREPLACE leaves it at EEXIST;
//                RENAME_EXCHANGE answers EINVAL
//   mkdir        IFSFN_DIR CREATE_DIR
//   chmod        the write bits as the read-only attribute (IFSFN_FILEATTRIB)
//   chown        accepted only for the mount's own user and group
//   utimens      IFSFN_FILETIMES through the open, or an open for reading
//                made for it; a directory's times are not settable on the
//                drive and stay as they are
//   getattr      a search for the entry (IFSFN_FINDOPEN, IFSFN_FINDCLOSE);
//                an unlinked open file: IFSFN_SEEK to its end, IFSFN_FILETIMES
//   readdir      IFSFN_FINDOPEN of "dir\*", IFSFN_FINDNEXT, IFSFN_FINDCLOSE
//   statfs       IFSFN_GETDISKINFO
// Names keep their exact characters on the way in; listed names come back
// through the OEM code page, and a long name that the code page cannot
// hold is listed under its 8.3 alias. The drive's names are resolved
// without regard to case, as on Win9x. Symbolic and hard links, special
// files and locks through the drive are not offered (the kernel keeps
// POSIX and flock locks locally).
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
  bool allowOther = false;  // FUSE allow_other (needs user_allow_other for non-root)
};

class FuseMount {
 public:
  // Mounts the drive and serves it on threads of its own (libfuse's
  // multi-threaded loop). The machine must be running. Null on failure,
  // with the reason in *error (no /dev/fuse, mountpoint missing or busy,
  // drive not mounted in the machine).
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
