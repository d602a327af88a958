/*
 * Judges whether each attached store can be reached, written to, has room and has its copies up to
 * date. An access check comes first and yields a host path; the full check adds space, quota and
 * engine figures to it, each holding either a value or the reason it is unknown, and the JSON form
 * prints both kinds. The watch repeats only the access check and logs changes between rounds. Both
 * share the device's table of store objects, where the first successful look at a store fixes the
 * device and inode that later looks are compared with.
 */
#include "tools/vaultixd/store_health.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "platform/win32_errors.h"
#include "tools/control/paths.h"
#include "tools/control/pg_store_path.h"

namespace vaultix::daemon {
namespace {

using control::Json;

// The record type of a directory store. A type that is neither this nor the PostgreSQL one is
// handled as a container file.
constexpr uint32_t kDirType = 1;
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000ll;  // 1970 in 100 ns since 1601
constexpr int64_t kFileTimePerSecond = 10000000ll;

std::string Errno(int error) { return strerror(error); }

// "/srv/x/main.vol" gives "/srv/x", "/main.vol" gives "/", and a bare "main.vol" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

// The kernel's answer to whether the daemon may write `path` (`what`
// names it): the same check an open for writing or a create runs (mode
// bits, ACLs, the daemon's effective user and capabilities, a read-only
// mount, an immutable file), without making or changing anything. "" when
// it may.
std::string MayWrite(const std::string& path, int mode, const std::string& what) {
  // AT_EACCESS makes the kernel test the effective ids; without it the real ids would decide,
  // which can differ from what an open does.
  if (faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return "";
  return what + path + " does not take writes: " + Errno(errno);
}

// The host path of the store `v`: its drive's host folder, then each
// component of the rest of its DOS path as the host spells it (the drive
// matches names without regard to ASCII case); a component that is not
// there is kept as the DOS path spells it. Nothing when no drive holds it.
std::optional<std::string> HostPathOf(const Device& d, const VolumeRecord& v) {
  std::optional<std::string> joined = control::DosToHost(d.setup().drives, v.path);
  if (!joined) return std::nullopt;
  std::string root;
  for (const control::HostDrive& drive : d.setup().drives) {
    std::string dir = control::AbsoluteHostPath(drive.hostDir);
    // The letter alone is not enough: the drive's folder must also contain the joined path, since
    // its length is used below to cut the path.
    if (std::toupper(static_cast<unsigned char>(drive.letter)) == std::toupper(static_cast<unsigned char>(v.path[0])) &&
        control::HostPathWithin(*joined, dir)) {
      root = dir;
    }
  }
  // A path that is the drive's folder itself has no components left to respell.
  if (root.empty() || joined->size() <= root.size()) return joined;
  std::string path = root;
  // The extra one skips the slash: root "/srv/c" and joined "/srv/c/Store/main" leave
  // "Store/main".
  std::string rest = joined->substr(root.size() + 1);
  // Each turn settles one component against the folder already respelled, so a corrected parent is
  // used for the lookup of its child. After the last component `at` is one past the size, which
  // ends the loop.
  for (size_t at = 0; at <= rest.size();) {
    size_t slash = rest.find('/', at);
    if (slash == std::string::npos) slash = rest.size();
    std::string name = rest.substr(at, slash - at);
    at = slash + 1;
    if (name.empty()) continue;
    struct stat st {};
    // An exact spelling wins, and the folder is scanned only when there is none. lstat lets a
    // dangling link count as present.
    if (lstat((path + "/" + name).c_str(), &st) != 0) {
      std::error_code error;
      // With the error code overload a folder that cannot be opened gives an empty range, so the
      // DOS spelling stays.
      for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        std::string host = entry.path().filename().string();
        if (control::UpperAscii(host) == control::UpperAscii(name)) {
          name = host;
          break;
        }
      }
    }
    path += "/" + name;
  }
  return path;
}

// The worst of the facets' states.
HealthState Worst(std::initializer_list<HealthState> states) {
  // std::max needs the enumerators to be declared from best to worst.
  HealthState worst = HealthState::kOk;
  for (HealthState s : states) worst = std::max(worst, s);
  return worst;
}

Finding Degraded(std::string why) { return {HealthState::kDegraded, std::move(why)}; }

// A figure lands in exactly one of the two objects under the same name, so a reader can tell a
// real 0 from a number that could not be had.
void PutFigure(Json& object, Json& unknown, const char* name, const Figure& f) {
  if (f.value) {
    object[name] = *f.value;
  } else {
    unknown[name] = f.unknown.empty() ? std::string("not read") : f.unknown;
  }
}

// The reason is printed only for a state other than ok.
Json FindingJson(const Finding& f) {
  Json j{{"state", HealthStateName(f.state)}};
  if (f.state != HealthState::kOk) j["why"] = f.why;
  return j;
}

}  // namespace

const char* HealthStateName(HealthState state) {
  switch (state) {
    case HealthState::kOk:
      return "ok";
    case HealthState::kDegraded:
      return "degraded";
    case HealthState::kUnreachable:
      return "unreachable";
  }
  return "unknown";
}

// An unreachable store also carries a degraded writability, but the worst state wins and the whole
// reads unreachable.
HealthState StoreHealth::state() const {
  return Worst({access.reachable.state, access.writable.state, space.state, copies.state});
}

// The list is empty when all facets are ok. Copies are reported even for an unreachable store,
// because that figure comes from the engine's statistics and not from the store's host path.
std::vector<std::string> StoreHealth::Problems() const {
  std::vector<std::string> lines;
  // An unreachable store's writability and space are not checked: saying
  // so once per facet would only repeat its first line.
  const bool reachable = access.reachable.state == HealthState::kOk;
  if (!reachable) lines.push_back("unreachable: " + access.reachable.why);
  if (reachable && access.writable.state != HealthState::kOk) lines.push_back("not writable: " + access.writable.why);
  if (reachable && space.state != HealthState::kOk) lines.push_back(space.why);
  if (copies.state != HealthState::kOk) lines.push_back(copies.why);
  return lines;
}

// A PostgreSQL store is reachable while its server answers the daemon's
// own connection, and takes writes while that server is a primary.
StoreAccess CheckPgStoreAccess(Device& d, const VolumeRecord& v) {
  // `hostPath` stays empty on every path here; the full check and the JSON form rely on that to
  // explain why there is no host file.
  StoreAccess a;
  auto known = d.pgStorePaths().find(v.handle);
  // The path recorded for the handle is preferred; the volume record's own path is the fallback.
  PgServerReport r = d.pgProbes().Probe(known != d.pgStorePaths().end() ? known->second : v.path);
  if (!r.connected) {
    a.reachable = {HealthState::kUnreachable, "the server (" + r.server + ") does not answer: " + r.connectionError};
    a.writable = Degraded("not checked: the store is unreachable");
  } else if (r.role != "primary") {
    a.writable = Degraded("the server (" + r.server + ") is a standby in recovery: it takes no writes");
  }
  return a;
}

// The tests run from existence through type and identity to write access, and the first failure
// among the first three makes the store unreachable and skips the write probe. A successful look
// records the store's identity, so this check changes the device's table as well as reading it.
StoreAccess CheckStoreAccess(Device& d, const VolumeRecord& v) {
  if (v.type == control::kPgStoreType) return CheckPgStoreAccess(d, v);
  StoreAccess a;
  const bool dir = v.type == kDirType;
  auto known = d.storeObjects().find(v.handle);
  // Once a store is recorded its host path is reused, so a lookup that would now match another
  // spelling cannot shift the check to a different object.
  std::optional<std::string> host = known != d.storeObjects().end() ? known->second.hostPath : HostPathOf(d, v);
  if (!host) {
    a.reachable = {HealthState::kUnreachable, std::string("no drive of the machine holds ") + v.path};
    a.writable = Degraded("not checked: the store is unreachable");
    return a;
  }
  a.hostPath = *host;
  const std::string what = dir ? "the store folder " : "the store container ";
  struct stat st {};
  // lstat does not follow a final link, so a link put in the store's place fails the type test
  // below.
  if (lstat(host->c_str(), &st) != 0) {
    a.reachable = {HealthState::kUnreachable, what + *host + " cannot be found: " + Errno(errno)};
  } else if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    a.reachable = {HealthState::kUnreachable, what + *host + " is no " + (dir ? "folder" : "regular file") + " now"};
  } else {
    Device::StoreObject object{*host, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // emplace leaves an existing entry alone, so the identity from the first look remains the
    // reference. Attached as inode 5012 and now 6120, the store is unreachable on every later look
    // until the record is dropped or the old object is back. The device is compared too, as inode
    // numbers repeat across file systems.
    auto [at, first] = d.storeObjects().emplace(v.handle, object);
    if (!first && (at->second.device != object.device || at->second.inode != object.inode)) {
      a.reachable = {HealthState::kUnreachable,
                     what + *host + " is not the one that was attached: it was removed or replaced (inode " +
                         std::to_string(object.inode) + ", attached as inode " + std::to_string(at->second.inode) +
                         "); detach and attach it again to use what is there now"};
    }
  }
  if (a.reachable.state != HealthState::kOk) {
    a.writable = Degraded("not checked: the store is unreachable");
    return a;
  }
  // A directory store makes entries in its folder; a volume store writes
  // its container and makes its journal beside it.
  std::string failed = dir ? MayWrite(*host, W_OK | X_OK, "the store folder ")
                           : MayWrite(FolderOf(*host), W_OK | X_OK, "the folder holding the container ");
  // The container is probed only when its folder passed, so the reason names the first obstacle.
  // Creating an entry in a folder takes both write and search permission, hence W_OK and X_OK
  // above.
  if (failed.empty() && !dir) failed = MayWrite(*host, W_OK, "the container ");
  if (!failed.empty()) a.writable = Degraded(failed);
  return a;
}

StoreHealth CheckStoreHealth(Device& d, const VolumeRecord& v) { return CheckStoreHealth(d, v, nullptr); }

// A caller that already holds engine statistics passes them in `engine`; with null they are
// fetched here. A figure that cannot be read does not stop the check: it keeps its reason, and the
// later steps go on with what is known.
StoreHealth CheckStoreHealth(Device& d, const VolumeRecord& v, const Device::EngineStats* engine) {
  StoreHealth h;
  h.handle = v.handle;
  h.store = d.ShownPath(v);
  h.kind = v.type == kDirType ? "dir" : v.type == control::kPgStoreType ? "pg" : "vol";
  h.access = CheckStoreAccess(d, v);
  const bool reachable = h.access.reachable.state == HealthState::kOk;

  // ---- space ----
  if (!h.access.hostPath.empty()) {
    // The path can be set although the store is unreachable: a missing container still gets the
    // free space of its folder.
    struct statvfs fs {};
    std::string folder = v.type == kDirType ? h.access.hostPath : FolderOf(h.access.hostPath);
    if (statvfs(folder.c_str(), &fs) == 0) {
      // f_bavail counts blocks open to unprivileged users, in units of f_frsize. The cast comes
      // first so that the product is 64-bit.
      h.fsFreeBytes.value = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    } else {
      h.fsFreeBytes.unknown = "statvfs of " + folder + " fails: " + Errno(errno);
    }
  } else if (v.type == control::kPgStoreType) {
    h.fsFreeBytes.unknown = "the server's file system is not seen from this machine";
  } else {
    h.fsFreeBytes.unknown = h.access.reachable.why;
  }
  VolumeInfo info{};
  uint32_t infoResult = d.VolumeInformation(v, &info);
  if (infoResult == 0) {
    h.storeUsedBytes.value = uint64_t{info.usedKB} * 1024;
    // Used space above the total gives 0, where the unsigned subtraction would wrap: total 1000
    // and used 1200 must not become a huge figure.
    h.storeFreeBytes.value = info.totalKB > info.usedKB ? uint64_t{info.totalKB - info.usedKB} * 1024 : 0;
  } else {
    std::string why = "the store's volume information fails: " + control::CodeName(infoResult);
    h.storeUsedBytes.unknown = h.storeFreeBytes.unknown = why;
  }
  store_config::ConfigSettings settings;
  uint32_t cfg = d.ReadSettings(v, &settings);
  if (cfg == 0) {
    // A negative percentage counts as 0, since the cast alone would make it enormous.
    h.quotaPercent.value = static_cast<uint64_t>(std::max(settings.quotaPercent, 0));
    // The quota is worked out in whole KB before going to bytes, so it rounds down: 10 percent of
    // 1001 KB is 100 KB, or 102400 bytes. It needs the volume's total, hence the dependence on
    // `infoResult`.
    if (infoResult == 0)
      h.quotaBytes.value = uint64_t{info.totalKB} * *h.quotaPercent.value / 100 * 1024;
    else
      h.quotaBytes.unknown = h.storeUsedBytes.unknown;
  } else {
    h.quotaPercent.unknown = h.quotaBytes.unknown =
        "the store's settings ($CFG) cannot be read: " + control::CodeName(cfg);
  }
  // The purge frees only the store's excess over its quota: the deleted
  // area is walked only when there is one.
  std::optional<uint64_t> excess;
  // With 153600 bytes used and a quota of 102400 the excess is 51200; at or under the quota it is
  // 0. It stays unset when either figure is missing.
  if (h.storeUsedBytes.value && h.quotaBytes.value) {
    excess = *h.storeUsedBytes.value > *h.quotaBytes.value ? *h.storeUsedBytes.value - *h.quotaBytes.value : 0;
  }
  // When both figures are missing, the quota's reason is the one given.
  if (!excess) {
    h.purgeableBytes.unknown = h.purgeCanFreeBytes.unknown =
        !h.quotaBytes.value ? h.quotaBytes.unknown : h.storeUsedBytes.unknown;
  } else if (*excess == 0) {
    h.purgeCanFreeBytes.value = 0;
    h.purgeableBytes.unknown = "not counted: the store is within its quota, so the purge takes nothing";
  } else {
    // Unix seconds become 100 ns ticks since 1601, to be comparable with the stamps of the
    // entries.
    const int64_t now = static_cast<int64_t>(time(nullptr)) * kFileTimePerSecond + kFileTimeUnixEpoch;
    uint64_t purgeable = 0;
    uint32_t walk = d.ForEachEntry(v, "DELETED*.*", [&](const EntryInfo& e) {
      // The wildcard can match other names that merely begin alike, so each name is tested again.
      if (!IsDeletedName(NameOf(e))) return;
      // The keep time is widened before scaling: 604800 seconds are 6048000000000 ticks, far
      // beyond 32 bits.
      const int64_t limit = static_cast<int64_t>(StampOf(e)) + int64_t{settings.keepSeconds} * kFileTimePerSecond;
      if (limit >= now) purgeable += e.size;
    });
    if (walk == 0) {
      h.purgeableBytes.value = purgeable;
      // Bounded by both sides: an excess of 51200 with 30000 purgeable gives 30000, and with 80000
      // purgeable gives 51200.
      h.purgeCanFreeBytes.value = std::min(*excess, purgeable);
    } else {
      h.purgeableBytes.unknown = h.purgeCanFreeBytes.unknown =
          "walking the deleted area fails: " + control::CodeName(walk);
    }
  }
  // Only the store's own free space decides this state; an unreadable host file system merely
  // drops a detail from the text. Being over quota is likewise no problem in itself while free
  // space stays at or above the threshold.
  if (!reachable) {
    h.space = Degraded("space not checked: the store is unreachable");
  } else if (!h.storeFreeBytes.value) {
    h.space = Degraded("space unknown: " + h.storeFreeBytes.unknown);
  } else if (*h.storeFreeBytes.value < kLowFreeBytes) {
    std::string why = "full: " + control::BytesText(*h.storeFreeBytes.value) + " free for the store";
    if (h.fsFreeBytes.value) why += " (" + control::BytesText(*h.fsFreeBytes.value) + " free on its file system)";
    // The unknown case must be tested first, because the next branch dereferences the value.
    if (!h.purgeCanFreeBytes.value) {
      why += "; what the quota purge can free is unknown: " + h.purgeCanFreeBytes.unknown;
    } else if (*h.purgeCanFreeBytes.value == 0) {
      why +=
          "; the quota purge cannot make room (no deleted copy it may take above the quota); free space on the "
          "store's disk";
    } else {
      why += "; the quota purge can free " + control::BytesText(*h.purgeCanFreeBytes.value) + " of deleted copies";
    }
    h.space = Degraded(why);
  }

  // ---- copies behind ----
  Device::EngineStats own;
  // Stays 0 when the caller supplied the statistics, so they are taken as good.
  uint32_t statsResult = 0;
  if (engine == nullptr) {
    statsResult = d.Stats(&own);
    engine = &own;
  }
  if (statsResult != 0) {
    h.copiesBehind.unknown = "the engine's statistics fail: " + control::CodeName(statsResult);
  } else {
    for (const Device::EngineStats::Volume& ev : engine->volumes) {
      if (ev.handle != v.handle) continue;
      h.copiesBehind.value = ev.copiesBehind;
      h.lastError = ev.lastError;
    }
    // Statistics that came back without this handle leave the figure unknown, which degrades the
    // store below and does not pass for zero copies behind.
    if (!h.copiesBehind.value) h.copiesBehind.unknown = "the engine's statistics do not list the volume";
  }
  if (!h.copiesBehind.value) {
    h.copies = Degraded("copies behind unknown: " + h.copiesBehind.unknown);
  } else if (*h.copiesBehind.value != 0) {
    std::string why = std::to_string(*h.copiesBehind.value) + " store copies behind";
    // The last error is quoted only while copies are behind; the JSON form prints it whenever it
    // is nonzero.
    if (h.lastError != 0) {
      why += ": " + control::CodeName(h.lastError) + " (" + control::CodeMessage(h.lastError) + ")";
    }
    h.copies = Degraded(why + "; their work is kept and tried again");
  }
  return h;
}

// Each "unknown" object is attached only when it holds something, so its absence means that every
// figure beside it was read.
Json StoreHealthJson(const StoreHealth& h) {
  Json unknown = Json::object();
  Json j{{"handle", h.handle},
         {"store", h.store},
         {"type", h.kind},
         {"state", HealthStateName(h.state())},
         {"problems", h.Problems()},
         {"reachable", FindingJson(h.access.reachable)},
         {"writable", FindingJson(h.access.writable)}};
  if (!h.access.hostPath.empty()) {
    j["hostPath"] = h.access.hostPath;
  } else if (h.kind == "pg") {
    unknown["hostPath"] = "a PostgreSQL store lives in its server's database, not in a host file";
  } else {
    // An empty path on a store that is not PostgreSQL means no drive held it, and the reachability
    // reason already says so.
    unknown["hostPath"] = h.access.reachable.why;
  }
  Json space = FindingJson(h.space);
  Json spaceUnknown = Json::object();
  PutFigure(space, spaceUnknown, "fsFreeBytes", h.fsFreeBytes);
  PutFigure(space, spaceUnknown, "storeUsedBytes", h.storeUsedBytes);
  PutFigure(space, spaceUnknown, "storeFreeBytes", h.storeFreeBytes);
  PutFigure(space, spaceUnknown, "quotaPercent", h.quotaPercent);
  PutFigure(space, spaceUnknown, "quotaBytes", h.quotaBytes);
  PutFigure(space, spaceUnknown, "purgeableBytes", h.purgeableBytes);
  PutFigure(space, spaceUnknown, "purgeCanFreeBytes", h.purgeCanFreeBytes);
  if (!spaceUnknown.empty()) space["unknown"] = spaceUnknown;
  j["space"] = space;
  Json copies = FindingJson(h.copies);
  Json copiesUnknown = Json::object();
  PutFigure(copies, copiesUnknown, "behind", h.copiesBehind);
  if (!copiesUnknown.empty()) copies["unknown"] = copiesUnknown;
  if (h.lastError != 0) {
    copies["lastError"] = h.lastError;
    copies["lastErrorName"] = control::CodeName(h.lastError);
    copies["lastErrorMessage"] = control::CodeMessage(h.lastError);
  }
  j["copies"] = copies;
  if (!unknown.empty()) j["unknown"] = unknown;
  return j;
}

// Logs transitions, not states: a store that stays unreachable gives one line, not one per round.
// When the listing fails nothing is touched, so the next round compares with the last good one.
void StoreWatch::Check(Device& d, const std::function<void(const std::string&)>& log) {
  std::vector<VolumeRecord> volumes;
  if (d.List(&volumes) != 0) return;
  std::map<uint32_t, Seen> now;
  for (const VolumeRecord& v : volumes) {
    StoreAccess a = CheckStoreAccess(d, v);
    Seen& before = seen_[v.handle];  // a store first seen counts as having been fine
    const std::string store = d.ShownPath(v) + " (volume " + std::to_string(v.handle) +
                              (a.hostPath.empty() ? std::string() : ", " + a.hostPath) + ")";
    // Without a log the states are still carried forward below, so a change met then is not
    // reported later.
    if (log) {
      if (a.reachable.state != HealthState::kOk && before.reachable.state == HealthState::kOk) {
        log("store unreachable: " + store + ": " + a.reachable.why);
      } else if (a.reachable.state == HealthState::kOk && before.reachable.state != HealthState::kOk) {
        log("store reachable again: " + store);
      }
      // While the store is unreachable its writability is not probed.
      if (a.reachable.state == HealthState::kOk) {
        if (a.writable.state != HealthState::kOk && before.writable.state == HealthState::kOk) {
          log("store not writable: " + store + ": " + a.writable.why);
        } else if (a.writable.state == HealthState::kOk && before.writable.state != HealthState::kOk) {
          log("store writable again: " + store);
        }
      }
    }
    // While a store is unreachable its earlier writability is carried over. One that was not
    // writable, vanished and came back writable therefore logs both recoveries, and one that came
    // back still not writable logs only that it is reachable again.
    Seen next{a.reachable, a.reachable.state == HealthState::kOk ? a.writable : before.writable};
    now[v.handle] = next;
  }
  seen_ = std::move(now);  // detached volumes are forgotten
  // Runs after `seen_` is replaced, as it keeps just the handles of this round. Dropping the
  // record of a detached store lets a later attach under the same handle record its identity anew
  // and not be compared with the old object.
  for (auto it = d.storeObjects().begin(); it != d.storeObjects().end();) {
    it = seen_.count(it->first) != 0 ? std::next(it) : d.storeObjects().erase(it);
  }
}

}  // namespace vaultix::daemon
