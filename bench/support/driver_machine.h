// What the capture machine and the mount machine are both made of: a
// temporary folder that holds drive C: ("c") and machine.ini, the driver
// VAULTIX.VXD and the provider VXDir95.VXD installed in C:\VAULTIX, the
// folder C:\DOCS, optionally the directory store C:\VAULT with its
// configuration files, and the running machine with the driver's device
// open (tools/control/driver_client) and the store attached through it.
//
// The platform exists once per process: one DriverMachine at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "tools/control/driver_client.h"

namespace vaultix::bench {

struct DriverMachineOptions {
  // Whether the directory store C:\VAULT (VXDir95.VXD) is made and
  // attached; it protects the files of `protectedTypes` (extensions) under
  // C:\DOCS\ with `workDelayMs`, and purges nothing (quota 100).
  bool attachStore = false;
  uint32_t workDelayMs = 0;
  std::vector<std::string> protectedTypes = {"DOC"};
};

class DriverMachine {
 public:
  DriverMachine() = default;
  // Stop(); the folder stays (RemoveFolder removes it).
  ~DriverMachine() { Stop(); }
  DriverMachine(const DriverMachine&) = delete;
  DriverMachine& operator=(const DriverMachine&) = delete;

  // Creates the temporary folder "<$TMPDIR, else /tmp>/<prefix>-XXXXXX".
  // Answers "" or what failed.
  std::string CreateFolder(const std::string& prefix);
  // In the folder made by CreateFolder: makes drive C: with the modules,
  // C:\DOCS and (with a store) the store's "$CFG", "$TYPES" and "$BACKUP",
  // writes machine.ini, starts the machine, opens the driver's device and
  // attaches the store when asked. Answers "" or what failed first.
  std::string Start(const DriverMachineOptions& options);
  // Detaches the store (if still attached), closes the device and stops
  // the machine. Safe to call twice and after a failed Start.
  void Stop();
  // Removes the folder and everything in it (read-only files included).
  void RemoveFolder();

  // The temporary folder that holds everything ("" before CreateFolder).
  const std::string& Folder() const { return folder_; }
  // The host path of a DOS path on drive C: ("C:\DOCS\A.DOC").
  std::string Host(const std::string& dosPath) const;
  // The host path of the store copy of a live DOS path on drive C: (the
  // store holds C:\DOCS\A.DOC as C\DOCS\A.DOC in its folder).
  std::string StoreCopy(const std::string& dosPath) const;
  // The driver's device, open once Start succeeded.
  const control::DriverClient& Driver() const { return driver_; }
  // The attached store's volume handle (0 when none is attached).
  uint32_t Volume() const { return volume_; }

  // The store's in-use flag as "$CFG" on disk holds it: 1 while some update
  // bracket is open, 0 when every store copy is at rest, -1 when it cannot
  // be read or no store is attached.
  int StoreInUse() const;
  // Polls every `pollMicroseconds` until StoreInUse answers 0 and `done`
  // (when given) answers true as well; false when StoreInUse answered -1
  // or `timeoutMs` went by first.
  bool WaitUntilStoreAtRest(uint32_t timeoutMs, uint32_t pollMicroseconds,
                            const std::function<bool()>& done = {}) const;
  // Detaches the store, which brings every store copy up to date first.
  // Answers "" or what failed. Safe to call when no store is attached.
  std::string DetachStore();

 private:
  std::string folder_;
  platform::Machine machine_;
  control::DriverClient driver_;
  uint32_t volume_ = 0;
};

}  // namespace vaultix::bench
