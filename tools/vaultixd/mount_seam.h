// The daemon's one use of the FUSE front end, behind a seam: a daemon
// built without the front end still runs (without --mount), and the rest
// of the daemon is tested without FUSE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vaultix::daemon {

class DriveMount {
 public:
  virtual ~DriveMount() = default;
  // Unmounts; every file still open through the mount gets its final
  // close first. Safe to call twice.
  virtual void Stop() = 0;
};

// Whether this daemon was built with the FUSE front end.
bool MountAvailable();

// Mounts drive `letter` of the running machine at `mountpoint`, for every
// user when `allowOther` (FUSE allow_other). Null with *error on failure
// (no FUSE in this build, no /dev/fuse, a busy or missing mountpoint,
// allow_other refused).
std::unique_ptr<DriveMount> MountDrive(char letter, const std::string& mountpoint, bool allowOther, std::string* error);

}  // namespace vaultix::daemon
