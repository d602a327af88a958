// The pieces of the mount benchmarks: a machine whose drive C: is served
// at a Linux directory by the FUSE front end, libfuse's own passthrough
// example file system mounted beside it over the same host directory, and
// fio runs that write through either.
//
// Everything lives in one temporary folder (under $TMPDIR, else /tmp): the
// host directory of drive C: ("c"), the Vaultix mountpoint ("mnt"), the
// passthrough mountpoint ("pass") and fio's output. Mounts are taken down
// on every way out of the process: the destructors unmount; exit() paths
// and fatal signals lazily unmount whatever is still mounted; the
// passthrough child is told to unmount and end when its parent dies.
//
// The platform exists once per process: one MountMachine at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontends/fuse/fuse_mount.h"
#include "platform/machine.h"
#include "tools/control/driver_client.h"

namespace vaultix::bench {

struct MountMachineOptions {
  // Whether the directory store C:\VAULT (VXDir95.VXD) is attached, to
  // protect the files of `protectedTypes` under C:\DOCS\ with `workDelayMs`. Without it the
  // driver is loaded but has no volume.
  bool attachStore = false;
  uint32_t workDelayMs = 0;
  // The file types (extensions) the store protects under C:\DOCS\.
  std::vector<std::string> protectedTypes = {"DOC"};
};

class MountMachine {
 public:
  // Builds the folder (drive C:, the driver and the provider installed in
  // C:\VAULTIX, C:\DOCS; with a store, its "$CFG", "$TYPES" and "$BACKUP"),
  // starts the machine, attaches the store when asked and mounts drive C:
  // at the folder's "mnt". ok() says whether all of it worked; error() says
  // what failed.
  explicit MountMachine(const MountMachineOptions& options);
  // Unmounts, detaches the store (if still attached), stops the machine and
  // removes the folder.
  ~MountMachine();
  MountMachine(const MountMachine&) = delete;
  MountMachine& operator=(const MountMachine&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint32_t WorkDelayMs() const { return options_.workDelayMs; }

  // The temporary folder that holds everything.
  const std::string& Folder() const { return folder_; }
  // The host path of a DOS path on drive C: ("C:\DOCS\A.DOC").
  std::string Host(const std::string& dosPath) const;
  // The path of a DOS path on drive C: through the Vaultix mount.
  std::string Mounted(const std::string& dosPath) const;
  // The host path of the store copy of a live DOS path on drive C:.
  std::string StoreCopy(const std::string& dosPath) const;

  // The store's in-use flag as "$CFG" on disk holds it: 1 while some update
  // bracket is open, 0 when every store copy is at rest, -1 when it cannot
  // be read (or no store is attached).
  int StoreInUse() const;
  // Polls until StoreInUse answers 0; false when it answered -1 or
  // `timeoutMs` went by first.
  bool WaitUntilStoreAtRest(uint32_t timeoutMs) const;

  // Detaches the store, which brings every store copy up to date first.
  // Answers "" or what failed. Safe to call when no store is attached.
  std::string DetachStore();

 private:
  void Build();
  void Fail(const std::string& what);

  MountMachineOptions options_;
  std::string folder_;
  std::string mountpoint_;
  std::string error_;
  platform::Machine machine_;
  bool started_ = false;
  control::DriverClient driver_;
  uint32_t volume_ = 0;
  std::unique_ptr<frontends::FuseMount> mount_;
};

// One of libfuse's passthrough examples, built from the example sources of
// libfuse3-dev, serving a host directory at a mountpoint, in the
// foreground in a child process: the high-level passthrough
// (bench_passthrough_fs) over the host's root, or the low-level
// passthrough_ll (bench_passthrough_ll_fs, inode-based, the faster of the
// two) over one source directory.
class PassthroughMount {
 public:
  // Starts the high-level example at `mountpoint` (an existing empty
  // directory) and waits until the mount is in place. ok() / error() as
  // above; the error says so when the example was not built
  // (libfuse3-dev's examples missing).
  explicit PassthroughMount(const std::string& mountpoint);
  // Starts passthrough_ll at `mountpoint` serving `sourceDir` (-o
  // source=), with `extraOptions` added to its -o list when not empty.
  static std::unique_ptr<PassthroughMount> LowLevel(const std::string& mountpoint, const std::string& sourceDir,
                                                    const std::string& extraOptions = "");
  // Stop().
  ~PassthroughMount();
  PassthroughMount(const PassthroughMount&) = delete;
  PassthroughMount& operator=(const PassthroughMount&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The path of an absolute host path (below the served directory)
  // through the passthrough mount.
  std::string Mounted(const std::string& hostPath) const { return mountpoint_ + hostPath.substr(served_.size()); }

  // Unmounts with fusermount3 -u and waits for the child to end (ending it
  // when it does not). Safe to call twice.
  void Stop();

 private:
  PassthroughMount() = default;
  // Runs `argv` (the example and its arguments) as the child and waits
  // until `mountpoint_` is mounted.
  void Run(const char* exe, const char* source, const std::vector<std::string>& argv);

  std::string mountpoint_;
  std::string served_;  // the host directory served ("" for the host's root)
  std::string error_;
  pid_t child_ = -1;
};

// The path of the passthrough_ll example as built, "" when it was not.
const char* PassthroughLowLevelExe();

// One fio job that writes one file.
struct FioWrite {
  std::string rw;         // "write" or "randwrite"
  std::string blockSize;  // "1M", "4k"
  uint64_t bytes = 0;     // the file's size, all of it written once
  std::string directory;  // where the file is
  std::string fileName;
  uint32_t seed = 0;      // the seed of the written bytes and the offsets (0: fio's own)
  // The file as a host path. When set, the run ends with an fsync of it,
  // timed as part of the run: libfuse's passthrough example answers fsync
  // without doing anything, so the load's own fsync leaves its bytes in the
  // page cache there; this one puts them on the disk whatever the mount did
  // (through the Vaultix mount it finds nothing left to write).
  std::string hostFile;
};

// Whether fio can be run (it is on the PATH).
bool HaveFio();

// Runs the job and stores its run time in seconds: the writes and the
// fsync at their end. With fio (psync, no preallocation, end_fsync, its
// JSON report written to `reportPath`) it is fio's own run time of the
// job. Without fio, a sequential job is dd (conv=notrunc,fsync) and a
// random one a writer of this process (pwrite of every block once in a
// shuffled order, then fsync), each timed from its start to its end.
// Then, with `hostFile`, its fsync (see above) is added. Answers "" or
// what failed (the load's failure, or fewer bytes written than asked).
std::string RunWrites(const FioWrite& job, const std::string& reportPath, double* seconds);

// The comparison of the mount-seq-write and mount-rand-write benchmarks:
// `load` (its directory, file name and seed are filled in here) writes a
// new file in the host directory of drive C:\DATA, through the Vaultix
// mount of a machine with no volume attached (BM_VaultixMount) and through
// the passthrough example (BM_Passthrough), in interleaved runs. Before
// each run the file of the last one is deleted through the mount that
// writes next and the disk is settled (sync); each run ends with the
// host file's fsync (timed, see FioWrite::hostFile), so that both put the
// same bytes on the disk, and checks that the host file has all of them. The ratio is the mount's throughput over
// passthrough's. Answers the process's exit status (the ratio line is the
// last line printed).
int RunMountAgainstPassthrough(int argc, char** argv, const char* name, const FioWrite& load, double budget);

}  // namespace vaultix::bench
