// The health of an attached store, seen from the host and from the
// engine's counters: whether the store is still there (the very folder or
// container that was attached), whether it takes new writes, how much room
// it has against its quota, and whether copies are behind and why. Each
// facet has a plain state: ok, degraded (why) or unreachable; the store's
// state is its worst facet's.
//
// How each facet is told:
// - reachable: the store's host path (its drive's host folder joined with
//   the rest of its DOS path) must exist as a folder (directory store) or a
//   regular file (volume store container), and be the same file-system
//   object (device and inode) as when the daemon first saw the volume,
//   which is right after its attach. A folder removed and made anew is
//   another object, so it is not the store that was attached.
// - writable: the kernel's own access check for the daemon's effective
//   user and capabilities (faccessat with AT_EACCESS), as an open for
//   writing or a create would meet it: mode bits, ACLs, a read-only mount,
//   an immutable file. A directory store needs its folder writable; a
//   volume store its container and the folder holding it (its journal is
//   made there). Nothing is made, so neither the store nor the drive's view
//   of its folders changes. A root daemon that overrides file modes rightly
//   finds a chmod 0500 folder writable: its writes go through.
// - space: the provider's volume information (the store's used bytes and
//   the room it could still fill: its capacity or its drive's free space),
//   the free bytes of the host file system that holds it (statvfs), the
//   quota from "$CFG" and what the quota purge could free: deleted copies
//   whose purge limit (stamp + keepSeconds) lies ahead, up to the store's
//   excess over its quota (the purge frees nothing below the quota).
//   Degraded when less than kLowFreeBytes is free for the store.
// - copies: the engine's per-volume count of copies whose work keeps
//   failing, with the last error that made one start failing.
// A figure that cannot be read is absent, with why, never a made-up value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/control/protocol.h"
#include "tools/vaultixd/device.h"

namespace vaultix::daemon {

enum class HealthState { kOk, kDegraded, kUnreachable };

// "ok", "degraded", "unreachable".
const char* HealthStateName(HealthState state);

// With less than this free for it a store counts as full: a copy of any
// size may be refused.
constexpr uint64_t kLowFreeBytes = 1024 * 1024;

// One facet's state and, unless ok, why in one line.
struct Finding {
  HealthState state = HealthState::kOk;
  std::string why;
};

// A figure and, when it could not be read, why not (then no value).
struct Figure {
  std::optional<uint64_t> value;
  std::string unknown;
};

// Whether a store is there and takes writes: the cheap part of its health,
// which the daemon checks every few seconds.
struct StoreAccess {
  std::string hostPath;  // "" when no drive of the machine holds the store
  Finding reachable;
  Finding writable;
};

struct StoreHealth {
  uint32_t handle = 0;
  std::string store;  // its DOS path
  std::string kind;   // "dir" or "vol"
  StoreAccess access;
  Finding space;
  Figure fsFreeBytes;        // free on the host file system that holds the store
  Figure storeUsedBytes;     // every entry of the store, deleted ones too
  Figure storeFreeBytes;     // what the store could still fill
  Figure quotaPercent;       // from "$CFG"
  Figure quotaBytes;         // the share of the store's size the quota allows
  Figure purgeableBytes;     // deleted copies the purge may take
  Figure purgeCanFreeBytes;  // what the purge would free now
  Finding copies;
  Figure copiesBehind;
  uint32_t lastError = 0;  // 0 when none

  HealthState state() const;
  // One line per facet that is not ok, the worst first; for an unreachable
  // store only that one and its copies.
  std::vector<std::string> Problems() const;
};

// Whether the store `v` is reachable and writable. The first call for a
// volume handle records the store's file-system object in the device's
// record of attached stores; later calls compare with it. Touches nothing
// the store holds.
StoreAccess CheckStoreAccess(Device& d, const VolumeRecord& v);

// Every facet of the store `v`. `engine`: the engine's statistics when the
// caller has read them already, else read here. Walks the store's deleted
// area once (for what the purge may take).
StoreHealth CheckStoreHealth(Device& d, const VolumeRecord& v, const Device::EngineStats* engine);
StoreHealth CheckStoreHealth(Device& d, const VolumeRecord& v);

// The facts as JSON: every figure that was read, and under "unknown" each
// one that was not, with why; facets as {state, why?}. Never null.
control::Json StoreHealthJson(const StoreHealth& h);

// Writes to `log` once when an attached store becomes unreachable or not
// writable, and once when it is back; forgets detached volumes. The
// check is cheap (CheckStoreAccess per store), for every few seconds.
class StoreWatch {
 public:
  void Check(Device& d, const std::function<void(const std::string&)>& log);

 private:
  struct Seen {
    Finding reachable;
    Finding writable;
  };
  std::map<uint32_t, Seen> seen_;
};

}  // namespace vaultix::daemon
