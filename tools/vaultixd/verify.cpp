#include "tools/vaultixd/verify.h"

#include <map>
#include <set>

#include "tools/vaultixd/store_health.h"
#include "tools/vaultixd/version_ops.h"

namespace vaultix::daemon {

using control::Json;
namespace {

Json Refuse(uint32_t code, const std::string& detail) { return control::Failure(code, detail); }

Json FindingJson(const TreeFinding& f) {
  return {{"handle", f.handle}, {"store", f.store},
          {"path", f.path},     {"name", f.path.size() > 2 ? f.path.substr(0, 1) + f.path.substr(2) : f.path},
          {"kind", f.kind},     {"detail", f.detail}};
}

// A store's own findings from its health (store_health.h): "absent" (its
// folder or container is gone or is another one), "read-only" (it takes
// no writes), "full" (no room for a copy), each with why.
Json StoreFindings(const StoreHealth& h) {
  Json findings = Json::array();
  auto add = [&](const char* kind, const ::vaultix::daemon::Finding& f) {
    if (f.state != HealthState::kOk) findings.push_back({{"kind", kind}, {"detail", f.why}});
  };
  add("absent", h.access.reachable);
  // Whether an absent store takes writes or has room follows from its
  // absence: said once.
  if (!findings.empty()) return findings;
  add("read-only", h.access.writable);
  add("full", h.space);
  return findings;
}

// Whether `path` is among the files the scanner holds back (status's
// "heldBack" document; null when it could not be read).
bool IsHeldBack(const Json& heldBack, const std::string& path) {
  if (!heldBack.is_object()) return false;
  const std::string wanted = control::UpperAscii(path);
  for (const Json& f : heldBack.value("files", Json::array())) {
    if (control::UpperAscii(f.value("path", std::string())) == wanted) return true;
  }
  return false;
}

}  // namespace

std::string NotProtectableReason(uint32_t reason) {
  switch (reason) {
    case ERROR_NO_UNICODE_TRANSLATION:
      return "a character has no form in the machine's code page";
    case ERROR_FILENAME_EXCED_RANGE:
      return "the path is longer than 259 characters";
    default:
      return control::CodeName(reason);
  }
}

bool ResyncRepairs(const std::string& kind) {
  return kind == "missing" || kind == "baseline-pending" || kind == "size" || kind == "content" || kind == "marked";
}

Json OpVerify(Device& d, const BaselineMarkOf& markOf, const Json& heldBack, WorkProgress* progress) {
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = d.List(&volumes)) return Refuse(r, "listing the volumes failed");
  // The totals are final once the last store's files are listed; an absent
  // store adds none.
  size_t toList = volumes.size();
  TreeCheckWatch watch;
  if (progress != nullptr) {
    watch.listed = [&](const std::vector<LiveFile>& files) {
      uint64_t bytes = 0;
      for (const LiveFile& f : files) bytes += f.size;
      progress->AddToTotal(files.size(), bytes, --toList == 0);
    };
    watch.checked = [&](const LiveFile& live, const std::string&) { progress->Advance(1, live.size); };
    if (toList == 0) progress->AddToTotal(0, 0, true);
  }
  TreeReport report;
  Json stores = Json::array();
  uint64_t storeProblems = 0;
  Json versionProblems = Json::array();
  for (const VolumeRecord& v : volumes) {
    StoreHealth health = CheckStoreHealth(d, v);
    Json findings = StoreFindings(health);
    storeProblems += findings.size();
    Json store{{"handle", v.handle},
               {"store", std::string(v.path)},
               {"findings", findings},
               {"health", StoreHealthJson(health)}};
    // An absent store has no copies to compare: its files are not checked.
    if (health.access.reachable.state != HealthState::kOk) {
      if (progress != nullptr) progress->AddToTotal(0, 0, --toList == 0);
      store["checked"] = false;
      stores.push_back(store);
      continue;
    }
    std::string failed;
    BaselineMark mark = markOf ? markOf(v.handle) : BaselineMark{};
    uint64_t before = report.liveFiles;
    if (uint32_t r = CheckVolumeTree(d, v, mark, &report, &failed, watch)) return Refuse(r, failed);
    store["checked"] = true;
    store["protectedFiles"] = report.liveFiles - before;
    Json versions;
    if (uint32_t r = CheckVersions(d, v, &versions, &versionProblems))
      return Refuse(r, std::string("reading the versions in ") + v.path + " failed");
    store["versions"] = versions;
    store["baselineRunning"] = mark.running;
    stores.push_back(store);
  }
  Device::EngineStats engine;
  uint32_t pending = d.Stats(&engine) == 0 ? engine.ready + engine.waiting : 0;
  // Copies that a store keeps refusing (a name too long for it, a full
  // disk) are behind their live files, or missing: never all equal.
  Json behind = Json::array();
  for (const Device::EngineStats::Volume& ev : engine.volumes) {
    if (ev.copiesBehind == 0) continue;
    std::string store;
    for (const VolumeRecord& v : volumes) {
      if (v.handle == ev.handle) store = v.path;
    }
    behind.push_back({{"handle", ev.handle},
                      {"store", store},
                      {"copies", ev.copiesBehind},
                      {"lastErrorName", control::CodeName(ev.lastError)},
                      {"lastErrorMessage", control::CodeMessage(ev.lastError)}});
  }
  // Files whose path the engine cannot name have no store copy to compare:
  // they are listed, so that verify never says all is well while one goes
  // unprotected.
  std::vector<UnprotectableName> names;
  uint32_t oldest = 0, notProtectable = 0;
  if (uint32_t r = d.UnprotectableNames(0, &names, &oldest, &notProtectable)) {
    return Refuse(r, "the engine's record of names it cannot protect failed");
  }
  Json unnamed = Json::array();
  Json problems = Json::array();
  // A file the scanner holds back gets no copy: its finding is that, not
  // the missing or stale copy the tree check saw.
  std::set<std::string> held;
  const Json heldFiles = heldBack.is_object() ? heldBack.value("files", Json::array()) : Json::array();
  for (const Json& f : heldFiles) held.insert(control::UpperAscii(f.value("path", std::string())));
  for (const TreeFinding& f : report.findings) {
    if (held.count(control::UpperAscii(f.path)) == 0) problems.push_back(FindingJson(f));
  }
  for (const Json& p : versionProblems) problems.push_back(p);
  for (const UnprotectableName& n : names) {
    std::string reason = NotProtectableReason(n.reason);
    unnamed.push_back({{"path", std::string(n.name)}, {"kind", "not-protectable"}, {"reason", reason}});
  }
  uint64_t pendingBaseline = 0;
  for (const TreeFinding& f : report.findings) pendingBaseline += f.kind == "baseline-pending";
  return control::Success({{"drift", !problems.empty() || storeProblems != 0},
                           {"heldBack", heldBack},
                           {"storeProblems", storeProblems},
                           {"checked", report.copies},
                           {"protectedFiles", report.liveFiles},
                           {"equal", report.equal},
                           {"baselinePending", pendingBaseline},
                           {"foldersTooDeep", report.foldersTooDeep},
                           {"pendingWork", pending},
                           {"problems", problems},
                           {"stores", stores},
                           {"copiesBehind", engine.copiesBehind},
                           {"behind", behind},
                           {"namesNotProtectable", notProtectable},
                           {"notProtectable", unnamed}});
}

Json OpProtected(Device& d, const Json& request) {
  std::string under = control::UpperAscii(request.value("under", std::string()));
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = d.List(&volumes)) return Refuse(r, "listing the volumes failed");
  std::map<std::string, std::pair<LiveFile, Json>> byPath;  // walk order, once per path
  for (const VolumeRecord& v : volumes) {
    std::vector<LiveFile> files;
    if (uint32_t r = ProtectedLiveFiles(d, v, &files)) {
      return Refuse(r, std::string("reading the rules of ") + v.path + " failed");
    }
    for (const LiveFile& f : files) {
      std::string key = control::UpperAscii(f.path);
      if (!under.empty() && key != under && key.rfind(under.back() == '\\' ? under : under + "\\", 0) != 0) continue;
      auto [it, added] = byPath.try_emplace(key, f, Json::array());
      it->second.second.push_back(v.handle);
    }
  }
  Json list = Json::array();
  for (const auto& [key, entry] : byPath) {
    list.push_back({{"path", entry.first.path}, {"size", entry.first.size}, {"handles", entry.second}});
  }
  return control::Success({{"files", list}});
}

Json OpResync(Device& d, const Json& request, const Json& heldBack) {
  auto paths = request.find("paths");
  if (paths == request.end() || !paths->is_array())
    return Refuse(ERROR_INVALID_PARAMETER, "resync needs \"paths\": [DOS path…]");
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = d.List(&volumes)) return Refuse(r, "listing the volumes failed");
  Json results = Json::array();
  uint64_t repaired = 0, equal = 0, differing = 0;
  for (const Json& p : *paths) {
    if (!p.is_string() || !control::IsDosPath(p.get<std::string>())) {
      return Refuse(ERROR_INVALID_PARAMETER, "resync takes DOS paths (C:\\DIR\\FILE)");
    }
    const std::string path = p.get<std::string>();
    std::vector<uint32_t> handles;
    uint32_t r = d.ProtectingVolumes(path, &handles);
    if (r != 0 || handles.empty()) {
      results.push_back({{"path", path},
                         {"handle", nullptr},
                         {"before", "not-protected"},
                         {"after", "not-protected"},
                         {"repaired", false},
                         {"detail", "no attached store protects the path"}});
      ++differing;
      continue;
    }
    win32::WIN32_FIND_DATA data{};
    win32::HANDLE find = win32::FindFirstFile(path.c_str(), &data);
    if (find == win32::INVALID_HANDLE_VALUE) {
      results.push_back({{"path", path},
                         {"handle", nullptr},
                         {"before", "no-live-file"},
                         {"after", "no-live-file"},
                         {"repaired", false},
                         {"detail", "the live file does not exist"}});
      ++differing;
      continue;
    }
    win32::FindClose(find);
    // A file the scanner holds back gets no copy, whatever a resync asks:
    // it is said so, not reported as a copy that would not come level.
    if (IsHeldBack(heldBack, path)) {
      results.push_back({{"path", path},
                         {"handle", nullptr},
                         {"before", "held-back"},
                         {"after", "held-back"},
                         {"repaired", false},
                         {"detail", "held back by the scanner: it gets no store copy while the scanner flags it"}});
      ++differing;
      continue;
    }
    LiveFile live{path, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
    for (uint32_t handle : handles) {
      const VolumeRecord* v = nullptr;
      for (const VolumeRecord& candidate : volumes) {
        if (candidate.handle == handle) v = &candidate;
      }
      if (v == nullptr) continue;
      std::string detail;
      std::string before = CheckOneFile(d, *v, live, &detail);
      std::string after = before;
      bool fixed = false;
      uint32_t code = 0, level = 0, queued = 0;
      if (ResyncRepairs(before)) {
        code = d.ResyncPath(handle, path, &level, &queued);
        after = CheckOneFile(d, *v, live, &detail);
        fixed = after == "equal";
      }
      repaired += fixed;
      if (after == "equal") {
        ++equal;
      } else {
        ++differing;
      }
      Json item{{"path", path},   {"handle", handle},  {"store", std::string(v->path)},           {"before", before},
                {"after", after}, {"repaired", fixed}, {"detail", after == "equal" ? "" : detail}};
      if (code != 0) item["resyncError"] = control::CodeName(code);
      // A copy left as queued work (its copy failed, or a writer's work
      // could not run now) is brought level by the worker later.
      if (queued != 0) item["queued"] = true;
      results.push_back(item);
    }
  }
  return control::Success({{"results", results}, {"repaired", repaired}, {"equal", equal}, {"differing", differing}});
}

}  // namespace vaultix::daemon
