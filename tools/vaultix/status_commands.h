// The commands that show a running engine: `status` (protection and each
// store's health), `stats` (per-store usage), `list` (the attached
// stores), and `enable` (switch protection on or off, or show it).
#pragma once

#include <string>

namespace vaultix::cli {

// `status`: exit 5 when a store is degraded or unreachable, none is
// attached, or protection is off.
int Status(const std::string& machine);

// `stats`: each store's copies, room, quota and next purge.
int Stats(const std::string& machine);

// `list`: the attached stores.
int ListStores(const std::string& machine);

// `enable on|off|status`.
int Enable(const std::string& machine, const std::string& state);

}  // namespace vaultix::cli
