// `vaultix store versions STORE on|off [--quiet AGE] [--keep N] [--max-age
// AGE]`: writes the store's "$VERSIONS" entry (tools/vaultixd/version_ops.h),
// which the daemon hands to the engine when it attaches the store. Written
// with the store held, as `store retention` writes "$RETAIN", so a store
// an engine holds is refused (32) until it is detached.
#pragma once

#include <cstdint>
#include <string>

#include "tools/vaultix/store_files.h"
#include "tools/vaultixd/version_setting.h"

namespace vaultix::cli {

// Writes `setting` into the store at host path `store` (type 1 or 2).
bool WriteVersionSetting(const std::string& store, uint32_t type, const std::string& moduleDir,
                         const daemon::VersionSetting& setting, platform::Failure* error);

}  // namespace vaultix::cli
