// The machine of the mount benchmarks: drive C: served at a Linux
// directory by the FUSE front end, optionally with the directory store
// C:\VAULT attached.
//
// Everything lives in one temporary folder (under $TMPDIR, else /tmp): the
// host directory of drive C: ("c"), the Vaultix mountpoint ("mnt"), and
// what a benchmark puts beside them (the passthrough mountpoint "pass",
// fio's output). Mounts are taken down on every way out of the process:
// the destructor unmounts; exit() paths and fatal signals lazily unmount
// whatever is still mounted (bench/support/unmount_registry.h).
//
// The platform exists once per process: one MountMachine at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/driver_machine.h"
#include "frontends/fuse/fuse_mount.h"

namespace vaultix::bench {

// Without a store attached the driver is loaded but has no volume.
using MountMachineOptions = DriverMachineOptions;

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
  const std::string& Folder() const { return machine_.Folder(); }
  // The host path of a DOS path on drive C: ("C:\DOCS\A.DOC").
  std::string Host(const std::string& dosPath) const { return machine_.Host(dosPath); }
  // The path of a DOS path on drive C: through the Vaultix mount.
  std::string Mounted(const std::string& dosPath) const;
  // The host path of the store copy of a live DOS path on drive C:.
  std::string StoreCopy(const std::string& dosPath) const { return machine_.StoreCopy(dosPath); }

  // The store's in-use flag as "$CFG" on disk holds it: 1 while some update
  // bracket is open, 0 when every store copy is at rest, -1 when it cannot
  // be read (or no store is attached).
  int StoreInUse() const { return machine_.StoreInUse(); }
  // Polls until StoreInUse answers 0; false when it answered -1 or
  // `timeoutMs` went by first.
  bool WaitUntilStoreAtRest(uint32_t timeoutMs) const;

  // Detaches the store, which brings every store copy up to date first.
  // Answers "" or what failed. Safe to call when no store is attached.
  std::string DetachStore() { return machine_.DetachStore(); }

 private:
  void Build();
  void Fail(const std::string& what);

  MountMachineOptions options_;
  std::string mountpoint_;
  std::string error_;
  DriverMachine machine_;
  std::unique_ptr<frontends::FuseMount> mount_;
};

}  // namespace vaultix::bench
