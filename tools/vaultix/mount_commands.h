// The commands that start and stop a machine's protection: `mount` (writes
// the machine for the user and starts its daemon on a FUSE mount) and
// `unmount` (stops the daemon once it has flushed its work).
#pragma once

#include <optional>
#include <string>

#include "tools/vaultix/store_commands.h"

namespace vaultix::cli {

// What `mount` is asked for: the directory to protect (drive C:), where it
// is shown, the store, and the options.
struct MountRequest {
  std::string dir;
  std::string mountpoint;
  std::string store;
  std::string machineOption;  // --machine, or empty
  StoreOptions storeOptions;
  bool allowOther = false;
  bool force = false;        // mount over a mountpoint that is not empty
  std::optional<bool> scan;  // --scan / --no-scan; none: as the machine records
};

// `mount`: validates the places, prepares the store (initialises it, or
// rewrites the settings given), writes the machine folder and its
// machine.ini, starts the daemon and attaches the store.
int Mount(const MountRequest& request);

// `unmount`: stops the daemon of the mount at `target` (else of the
// machine of `machineOption`), waiting for it while it makes progress and
// giving up after `giveUpSeconds` without any.
int Unmount(const std::string& target, const std::string& machineOption, double giveUpSeconds);

}  // namespace vaultix::cli
