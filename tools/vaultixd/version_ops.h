// Versions of in-place edits, as the daemon serves them: the store's
// setting (its "$VERSIONS" entry, written like "$RETAIN"), handed to the
// engine at each attach with CONTROL_VERSION_SETTINGS; the versions of one
// file listed from the store; a version rebuilt and written, streamed, to
// the machine's file (so the engine captures the restore like any write)
// or to a host path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tools/control/protocol.h"
#include "tools/vaultixd/device.h"
#include "tools/vaultixd/version_rebuild.h"
#include "tools/vaultixd/version_setting.h"

namespace vaultix::daemon {

// Reads the "$VERSIONS" entry of `v` and gives the engine its setting (a
// store without the entry is left as the engine has it: off). 0 or the
// code; `log` hears of a damaged entry.
uint32_t SendVersionSetting(Device& d, const VolumeRecord& v, const std::function<void(const std::string&)>& log);

// Random reads of store entries of `v` through the provider gateway, each
// entry kept open until the reader goes.
class GatewayEntries {
 public:
  GatewayEntries(Device& d, const VolumeRecord& v) : d_(d), v_(v) {}
  ~GatewayEntries();
  GatewayEntries(const GatewayEntries&) = delete;
  GatewayEntries& operator=(const GatewayEntries&) = delete;
  EntryReader Reader();

 private:
  uint32_t Read(const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out);
  Device& d_;
  VolumeRecord v_;
  std::map<std::string, uint32_t> open_;
};

// The indexes of every version of copy `storeName` in `v`, oldest first.
uint32_t FileVersions(Device& d, const VolumeRecord& v, const std::string& storeName, std::vector<VersionIndex>* out);

// The versions of `storeName` in `v` as history lists them: numbered 1
// (the newest) upwards, with opened time, size, bytes saved and state.
control::Json VersionList(const std::vector<VersionIndex>& versions);

// verify's check of the versions in `v`: every version entry read whole,
// its header, records and data checked and every record inside the
// version's size. Each version that does not rebuild adds a problem
// {kind "version-incomplete", store, entry, detail} to *problems; answers
// {versions, incomplete, bytes} in *summary. 0 or the store's code.
uint32_t CheckVersions(Device& d, const VolumeRecord& v, control::Json* summary, control::Json* problems);

// One check of every attached store whose "$VERSIONS" sets a count or an
// age bound: the versions beyond `keep` per file and those opened longer
// than the age ago go, oldest first (a version is rebuilt from the newer
// ones only, so taking the oldest never spoils another). Each goes through
// the provider's delete twice: filed into the deleted area, then removed
// from it. What went is told to `log`.
void ApplyVersionLimits(Device& d, const std::function<void(const std::string&)>& log);

// version-restore {handle, name, edit (1 = newest) | at (file time),
// destination (DOS or absolute host path), overwrite?}: rebuilds the
// version and writes it, streamed; answers the bytes written. `name` is a
// live copy, or a deleted copy ("DELETED\...") for the versions filed
// with it.
control::Json OpVersionRestore(Device& d, const control::Json& request);

}  // namespace vaultix::daemon
