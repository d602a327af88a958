/*
 * Chooses between two builds of the same pair of functions: with VAULTIX_HAVE_FUSE set, MountDrive
 * starts a FuseMount and wraps it so callers hold only a DriveMount; without it, MountDrive fails
 * with a message.
 */
#include "tools/vaultixd/mount_seam.h"

#if VAULTIX_HAVE_FUSE
#include "frontends/fuse/fuse_mount.h"
#endif

namespace vaultix::daemon {

#if VAULTIX_HAVE_FUSE

namespace {

class FuseDriveMount final : public DriveMount {
 public:
  explicit FuseDriveMount(std::unique_ptr<frontends::FuseMount> mount) : mount_(std::move(mount)) {}
  void Stop() override { mount_->Stop(); }

 private:
  std::unique_ptr<frontends::FuseMount> mount_;
};

}  // namespace

bool MountAvailable() { return true; }

std::unique_ptr<DriveMount> MountDrive(char letter, const std::string& mountpoint, bool allowOther,
                                       std::string* error) {
  frontends::FuseMountOptions options;
  // Drives count from 1, so 'A' gives 1 and 'C' gives 3. The letter must be upper case: 'c' would
  // give 35.
  options.drive = static_cast<uint32_t>(letter - 'A' + 1);
  options.mountpoint = mountpoint;
  options.allowOther = allowOther;
  std::unique_ptr<frontends::FuseMount> mount = frontends::FuseMount::Start(options, error);
  if (mount == nullptr) return nullptr;
  return std::make_unique<FuseDriveMount>(std::move(mount));
}

#else

bool MountAvailable() { return false; }

// Writes through error unconditionally, so it must not be null.
std::unique_ptr<DriveMount> MountDrive(char, const std::string&, bool, std::string* error) {
  *error = "this vaultixd was built without the FUSE front end";
  return nullptr;
}

#endif

}  // namespace vaultix::daemon
