// Private parts of the FUSE front end, grouped by the file that defines
// them: the mount's state and its table of open files (open_files.cpp),
// the operation table (fuse_ops.cpp); host-direct operations are in
// host_access.h.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frontends/fuse/drive_requests.h"
#include "frontends/fuse/fuse_mount.h"

namespace vaultix::frontends {

// One open of a Linux program, as the file system handed it out. FUSE
// names it by the 64-bit number in fuse_file_info::fh.
struct MountedOpen {
  drive::DriveFile file;
  // The host file it is an open of (device and inode), to find an open of
  // a file whose name is gone.
  dev_t device = 0;
  ino_t inode = 0;
};

using MountedOpenRef = std::shared_ptr<MountedOpen>;

struct FuseMount::State {
  FuseMountOptions options;
  // The drive's host directory (fsd::DuplicateHostRoot), opened once for
  // the mount's life: every host-direct operation works below it.
  int hostRoot = -1;
  // New entries are given to the calling user (the daemon runs as root
  // and other users reach the mount).
  bool chownNewEntries = false;

  struct fuse* session = nullptr;
  std::thread loop;  // runs libfuse's multi-threaded loop
  bool mounted = false;
  bool stopped = false;
  std::mutex stopMutex;  // makes Stop once-only

  // The open files. The mutex is held only to look up, add or remove an
  // entry, never while a request is sent; an operation keeps the open it
  // uses alive through its reference even when a release removes it.
  std::mutex opensMutex;
  std::unordered_map<uint64_t, MountedOpenRef> opens;  // guarded by opensMutex
  uint64_t nextOpen = 1;                               // guarded by opensMutex

  // Changes the drive made that the kernel did not make itself (another
  // program of the machine, the engine's store copies): their host paths
  // wait here for the notifier thread, which has the kernel drop the
  // entries' attributes it keeps (fuse_invalidate_path), outside every lock
  // of the drive. See NoteDriveChange.
  std::mutex changesMutex;
  std::condition_variable changesWaiting;
  std::vector<std::string> changes;              // guarded by changesMutex, in order
  std::unordered_set<std::string> changesKnown;  // guarded by changesMutex: those in `changes`
  bool notifierStopping = false;                 // guarded by changesMutex
  std::thread notifier;

  // Files unlinked while open, by the name (last component) that libfuse
  // keeps for them until their last release (".fuse_hidden..."): their
  // host identity.
  std::mutex unlinkedMutex;
  std::unordered_map<std::string, std::pair<dev_t, ino_t>> unlinked;  // guarded by unlinkedMutex

  // ---- open_files.cpp ----
  // Enters an open of the host file `device`/`inode`; answers its number
  // (never 0).
  uint64_t AddOpen(const drive::DriveFile& file, dev_t device, ino_t inode);
  // A live open of the host file, or null.
  MountedOpenRef FindOpenOf(dev_t device, ino_t inode);
  // Records that the open host file `device`/`inode` lost its name and is
  // known by `hiddenName` until its last release; its status and the like
  // come from its opens.
  void NoteUnlinkedOpenFile(const std::string& hiddenName, dev_t device, ino_t inode);
  // Whether `name` is such a name; answers its file.
  bool FindUnlinkedOpenFile(const std::string& name, dev_t* device, ino_t* inode);
  // Forgets the name (its last release came); false when it is not one.
  bool ForgetUnlinkedOpenFile(const std::string& name);
  // The open of a number, or null when it is not live.
  MountedOpenRef FindOpen(uint64_t number);
  // Removes an open from the table; answers it (null when not live).
  MountedOpenRef TakeOpen(uint64_t number);
  // Removes every open (the mount's end) and answers them.
  std::vector<MountedOpenRef> TakeAllOpens();
};

// ---- fuse_ops.cpp ----

// The operations of the mount, one per FUSE operation; each reaches the
// State through the fuse context's private data.
const struct fuse_operations& MountOperations();

// How long the kernel keeps the names (which entry a name leads to) and
// the attributes (stat) that the mount answered, in seconds. The mount's
// own changes keep both true (the kernel updates or drops what they
// touch), and so do the drive's other changes (NoteDriveChange). A change
// made in the host directory behind the drive's back (a restore writes
// there) shows once its time has passed: attributes stay short, so that a
// file that grew there is read to its new end within a second; a name
// removed there leads to an entry whose attributes then answer ENOENT.
constexpr double kEntrySeconds = 5.0;
constexpr double kAttributeSeconds = 1.0;

// The drive's listener (fsd::SetHostChangeListener) with the mount's State
// as its context: a change to an entry that the request this thread is
// serving names is the kernel's own; any other is queued for the notifier.
void NoteDriveChange(void* state, const std::string& hostRelative);

// The notifier thread's body: tells the kernel of the queued changes (each
// entry and its directory) until the State's notifierStopping is set.
void RunNotifier(FuseMount::State* state);

// A Win32 code as the errno a Linux program expects: the one place where
// the drive's answers become errno values.
int ErrnoFromWin32(uint32_t code);

// The largest size a file may reach through the mount: the driver keeps
// file positions in 32 bits and compares its byte ranges as signed values.
constexpr uint64_t kMaxMountedFileSize = 0x7FFFFFFF;

}  // namespace vaultix::frontends
