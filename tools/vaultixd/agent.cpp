#include "tools/vaultixd/agent.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "engine/background/copy_failures.h"
#include "engine/capture/unprotectable_names.h"
#include "engine/companions/provider_slots.h"
#include "engine/companions/storage_provider.h"
#include "engine/control/engine_stats.h"
#include "engine/volumes/volume.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/parsed_path.h"
#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store.h"
#include "providers/vol_store/vol_store.h"
#include "tools/control/pg_store_path.h"
#include "tools/store_config/store_config.h"
#include "tools/vaultixd/baseline.h"
#include "tools/vaultixd/device.h"
#include "tools/vaultixd/folder_moves.h"
#include "tools/vaultixd/held_back.h"
#include "tools/vaultixd/history_ops.h"
#include "tools/vaultixd/restore.h"
#include "tools/vaultixd/retention.h"
#include "tools/vaultixd/store_health.h"
#include "tools/vaultixd/verify.h"
#include "tools/vaultixd/version_ops.h"

namespace vaultix::daemon {
namespace {

namespace fs = std::filesystem;
using control::Json;

// Names not protectable that the log remembers having written.
constexpr size_t kMaxLoggedNames = 4096;

const char* TypeName(uint32_t type) {
  return type == 1 ? "dir" : type == 2 ? "vol" : type == control::kPgStoreType ? "pg" : "unknown";
}

Json Refuse(const platform::Failure& r) { return control::Failure(r.code, r.text); }
Json Refuse(uint32_t code, const std::string& detail) { return control::Failure(code, detail); }

// A missing argument and one of another JSON type both give nullopt, so the operation can refuse
// with its own text. By contrast, request.value() throws on a wrong type, which Run turns into a
// "bad arguments" answer.
std::optional<std::string> StringArg(const Json& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json VolumeJson(Device& d, const VolumeRecord& v) {
  return Json{{"handle", v.handle},           {"type", v.type},
              {"typeName", TypeName(v.type)}, {"providerVolume", v.providerVolume},
              {"parameter", v.parameter},     {"path", d.ShownPath(v)}};
}

Json DrivesJson(const AgentSetup& s) {
  Json drives = Json::array();
  for (const control::HostDrive& d : s.drives)
    drives.push_back({{"letter", std::string(1, d.letter)}, {"hostDir", d.hostDir}});
  return drives;
}

// A drive letter of 0 means that there is no mount, shown as JSON null.
Json MountJson(const AgentSetup& s) {
  if (s.mountDrive == 0) return nullptr;
  return Json{{"drive", std::string(1, s.mountDrive)}, {"mountpoint", s.mountpoint}};
}

// ---- operations ----

Json OpPing(Device& d) {
  uint32_t version = 0, value = 0;
  uint32_t r = d.Signature(&version, &value);
  if (r != 0) return Refuse(r, "reading the driver's signature failed");
  return control::Success({{"pid", getpid()},
                           {"machine", d.setup().machineDir},
                           {"signature", {{"version", version}, {"value", value}}},
                           {"drives", DrivesJson(d.setup())},
                           {"mount", MountJson(d.setup())},
                           {"stagingDrive", d.setup().stagingDrive ? std::string(1, d.setup().stagingDrive) : ""}});
}

// The DOS path under which the engine knows a host path below one of the
// machine's drives or the mount: the drive's own names of its components
// (a name that the drive holds in another form, such as one of two names
// that differ only in case, or one with characters DOS forbids, is named
// as the drive names it), in the machine's character set.
Json OpDosPath(const AgentSetup& s, const Json& request) {
  std::optional<std::string> host = StringArg(request, "path");
  if (!host || host->empty() || host->front() != '/')
    return Refuse(ERROR_INVALID_PARAMETER, "dospath needs an absolute host \"path\"");
  char letter = 0;
  std::string relative;
  auto take = [&](char driveLetter, const std::string& dir) {
    if (!control::HostPathWithin(*host, dir)) return false;
    letter = driveLetter;
    relative = host->size() > dir.size() ? host->substr(dir.size() + 1) : std::string();
    return true;
  };
  if (!(s.mountDrive != 0 && take(s.mountDrive, s.mountpoint))) {
    size_t deepest = 0;
    for (const control::HostDrive& d : s.drives) {
      if (d.hostDir.size() >= deepest && control::HostPathWithin(*host, d.hostDir)) {
        deepest = d.hostDir.size();
        take(d.letter, d.hostDir);
      }
    }
  }
  if (letter == 0) return Refuse(ERROR_PATH_NOT_FOUND, *host + " is on no drive or mount of the machine");
  std::vector<std::u16string> names;
  const uint32_t drive = static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(letter)) - 'A' + 1);
  if (uint32_t r = fsd::DriveNamesOfHostPath(drive, relative, &names))
    return Refuse(r, "naming " + *host + " on the drive failed");
  std::string dos = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) + ":";
  for (const std::u16string& name : names) {
    bool lossy = false;
    dos += "\\" +
           ifs::Utf16ToOem(reinterpret_cast<const uint16_t*>(name.data()), static_cast<uint32_t>(name.size()), &lossy);
    if (lossy) return Refuse(ERROR_INVALID_NAME, *host + " has a name that the machine's character set cannot hold");
  }
  if (names.empty()) dos += "\\";
  if (dos.size() > 259)
    return Refuse(ERROR_FILENAME_EXCED_RANGE,
                  *host + " is longer than the engine can name (259 bytes as " + dos.substr(0, 2) + " path)");
  return control::Success({{"path", dos}});
}

Json OpList(Device& d) {
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = d.List(&volumes)) return Refuse(r, "listing the volumes failed");
  Json list = Json::array();
  for (const VolumeRecord& v : volumes) list.push_back(VolumeJson(d, v));
  return control::Success({{"volumes", list}});
}

// Loads the PostgreSQL store's provider into the machine when its device
// does not run yet (the engine asks the running device for its table and
// loads only the file stores' providers itself). 0, or the loader's code
// with *why.
uint32_t LoadPgProvider(const AgentSetup& s, std::string* why) {
  platform::Ring0Scope ring0;
  vxd::ServiceRegisters regs{};
  vmm::VxDCall(static_cast<uint16_t>(0xCAF0 + control::kPgStoreType), 0, &regs);
  if (!regs.carry) return 0;
  if (s.pgProviderModule.empty()) {
    *why = "the PostgreSQL store's provider cannot be found: the driver's folder is not known";
    return ERROR_FILE_NOT_FOUND;
  }
  uint32_t r = vmm::VXDLDR_LoadDevice(s.pgProviderModule.c_str(), vmm::VXDLDR_INIT_DEVICE, nullptr);
  if (r != 0)
    *why = "the PostgreSQL store's provider " + s.pgProviderModule + " does not load: " + platform::LastLoadErrorText();
  return r;
}

Json OpAttach(Device& d, const Json& request) {
  std::optional<std::string> path = StringArg(request, "path");
  auto type = request.find("type");
  const bool pg = path && control::IsPgStorePath(*path);
  if (!path || path->empty() || path->size() > 259)
    return Refuse(ERROR_INVALID_PARAMETER,
                  "attach needs a \"path\" (a DOS path or a pg: store path of at most 259 characters)");
  uint32_t t = 0;
  if (type != request.end() && type->is_number_unsigned()) t = type->get<uint32_t>();
  if (type != request.end() && type->is_string())
    t = *type == "dir" ? 1 : *type == "vol" ? 2 : *type == "pg" ? control::kPgStoreType : 0;
  if (pg && (type == request.end() || type->is_null())) t = control::kPgStoreType;
  if (t == 0 || t > control::kPgStoreType)
    return Refuse(ERROR_INVALID_PARAMETER, "attach needs a \"type\": 1 (dir), 2 (vol) or 3 (pg)");
  if (pg != (t == control::kPgStoreType))
    return Refuse(ERROR_INVALID_PARAMETER, "a PostgreSQL store (type 3) is named by a pg: path, and only it is");
  const std::string shown = pg ? control::RedactedPgStorePath(*path) : *path;
  if (pg) {
    std::string why;
    if (!control::ParsePgStorePath(*path, &why)) return Refuse(ERROR_INVALID_PARAMETER, why);
    if (uint32_t r = LoadPgProvider(d.setup(), &why)) return Refuse(r, why);
  }
  uint32_t parameter = request.value("parameter", 0u);
  uint32_t handle = 0;
  uint32_t result = d.Attach(*path, t, parameter, &handle);
  if (result == ERROR_SHARING_VIOLATION && pg) {
    return Refuse(result, "the store " + shown +
                              " is in use by another engine: its volume is attached elsewhere (the server holds "
                              "that engine's lock on it until its connection ends)");
  }
  if (result != 0 && pg) return Refuse(result, "attaching " + shown + " failed");
  if (pg) {
    d.pgStorePaths()[handle] = *path;
    return control::Success({{"handle", handle}, {"path", *path}});
  }
  if (result == ERROR_SHARING_VIOLATION) {
    // Another engine holds the store: its provider's holder record says who.
    std::string holderRecord;
    d.ReadLive(control::StoreHolderRecordPath(*path, t, '\\'), &holderRecord);
    std::optional<std::string> host = control::DosToHost(d.setup().drives, *path);
    return Refuse(result, "the store " + *path + (host ? " (" + *host + ")" : "") + " is in use by " +
                              control::DescribeStoreHolder(holderRecord));
  }
  if (result != 0) return Refuse(result, "attaching " + *path + " failed");
  return control::Success({{"handle", handle}, {"path", *path}});
}

Json OpDetach(Device& d, const Json& request) {
  Json which = request.contains("handle") ? request["handle"] : request.value("path", Json());
  if (which.is_null()) return Refuse(ERROR_INVALID_PARAMETER, "detach needs a \"handle\" or a \"path\"");
  uint32_t handle = 0;
  if (which.is_number_unsigned()) {
    handle = which.get<uint32_t>();
  } else {
    platform::Failure refusal;
    std::optional<VolumeRecord> v = d.FindVolume(which, &refusal);
    if (!v) return Refuse(refusal);
    handle = v->handle;
  }
  uint32_t r = d.Detach(handle);
  if (r != 0) return Refuse(r, "detaching volume " + std::to_string(handle) + " failed");
  if (auto known = d.pgStorePaths().find(handle); known != d.pgStorePaths().end()) {
    d.pgProbes().Forget(known->second);
    d.pgStorePaths().erase(known);
  }
  return control::Success({{"handle", handle}});
}

// The exclusions this daemon gave the engine, in the order added: the
// engine keeps its list to itself.
Mutex exclusionsLock;
std::vector<std::string> exclusions GUARDED_BY(exclusionsLock);

Json OpExclusionList() {
  MutexLock hold(exclusionsLock);
  return control::Success({{"paths", exclusions}});
}

Json OpExclusion(Device& d, const Json& request, bool add) {
  std::optional<std::string> path = StringArg(request, "path");
  if (!path || path->empty()) return Refuse(ERROR_INVALID_PARAMETER, "the exclusion needs a \"path\"");
  uint32_t r = add ? d.AddExclusion(*path) : d.RemoveExclusion(*path);
  if (r != 0) return Refuse(r, std::string(add ? "adding" : "removing") + " the exclusion " + *path + " failed");
  MutexLock hold(exclusionsLock);
  if (add) {
    exclusions.push_back(*path);
  } else {
    // The engine removes the first entry of that text, in any case.
    auto it = std::find_if(exclusions.begin(), exclusions.end(),
                           [&](const std::string& e) { return strcasecmp(e.c_str(), path->c_str()) == 0; });
    if (it != exclusions.end()) exclusions.erase(it);
  }
  return control::Success({{"path", *path}});
}

Json OpEnable(Device& d, const Json& request) {
  std::string state = request.value("state", std::string("status"));
  // -2 marks an unknown word and is refused before it can reach the driver; -1 is the driver's
  // query value. A request without "state" therefore only asks.
  int32_t v = state == "on" ? 1 : state == "off" ? 0 : state == "status" ? -1 : -2;
  if (v == -2) return Refuse(ERROR_INVALID_PARAMETER, "enable takes \"on\", \"off\" or \"status\"");
  bool enabled = false;
  if (uint32_t r = d.Enabled(v, &enabled)) return Refuse(r, "the enable request failed");
  return control::Success({{"enabled", enabled}});
}

Json OpWhere(Device& d, const Json& request) {
  std::optional<std::string> path = StringArg(request, "path");
  if (!path || !control::IsDosPath(*path))
    return Refuse(ERROR_INVALID_PARAMETER, "where needs a DOS \"path\" (C:\\DIR\\FILE)");
  std::vector<std::pair<uint32_t, EntryInfo>> copies;
  if (uint32_t r = d.StoredCopies(*path, &copies)) return Refuse(r, "looking up " + *path + " failed");
  std::vector<VolumeRecord> volumes;
  d.List(&volumes);
  Json list = Json::array();
  for (const auto& [handle, e] : copies) {
    std::string store;
    for (const VolumeRecord& v : volumes) {
      if (v.handle == handle) store = d.ShownPath(v);
    }
    std::string name = NameOf(e);
    list.push_back({{"handle", handle},
                    {"store", store},
                    {"deleted", IsDeletedName(name)},
                    {"name", name},
                    {"size", e.size},
                    {"attributes", e.attributes},
                    {"stamp", StampOf(e)},
                    {"stampUnix", UnixOf(StampOf(e))}});
  }
  return control::Success({{"path", *path}, {"copies", list}});
}

// A name on the staging drive for one restore's copy, unguessable so no
// file or link can wait there for it (8.3: R and seven letters).
std::string StagingName() { return "VXRESTORE\\R" + UnguessableLetters(7) + ".TMP"; }

// A machine file open for reading, handed out in chunks to a restore.
class MachineFileReader {
 public:
  explicit MachineFileReader(const std::string& dosPath)
      : handle_(win32::CreateFile(dosPath.c_str(), win32::GENERIC_READ,
                                  win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, win32::OPEN_EXISTING)),
        opened_(handle_ != win32::INVALID_HANDLE_VALUE ? 0 : win32::GetLastError()) {}
  ~MachineFileReader() {
    if (handle_ != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle_);
  }
  MachineFileReader(const MachineFileReader&) = delete;
  MachineFileReader& operator=(const MachineFileReader&) = delete;

  uint32_t opened() const { return opened_; }

  // Fills up to `room` bytes by as many reads as it takes; *got = 0 at the
  // end. The machine's file API moves a DWORD per call, so a read is never
  // asked for more than kRestoreChunk.
  uint32_t Read(char* buffer, size_t room, size_t* got) {
    *got = 0;
    while (*got < room && !ended_) {
      win32::DWORD n = 0;
      win32::DWORD ask = static_cast<win32::DWORD>(std::min(room - *got, kRestoreChunk));
      if (!win32::ReadFile(handle_, buffer + *got, ask, &n)) return win32::GetLastError();
      if (n == 0) ended_ = true;
      *got += n;
    }
    return 0;
  }

 private:
  win32::HANDLE handle_;
  uint32_t opened_;
  bool ended_ = false;
};

// The DOS folder holding a DOS file path ("C:\" for a file at the root).
std::string DosFolderOf(const std::string& dosPath) {
  size_t slash = dosPath.find_last_of('\\');
  return slash <= 2 ? dosPath.substr(0, 3) : dosPath.substr(0, slash);
}

bool MachineFolderExists(const std::string& dosFolder) {
  uint32_t a = win32::GetFileAttributes(dosFolder.c_str());
  return a != win32::INVALID_FILE_ATTRIBUTES && (a & 0x10) != 0;
}

// Makes the missing folders of the machine between `root` (which must
// exist) and the folder of `dosPath`. 0 or the code that failed.
uint32_t MakeMachineFolders(const std::string& root, const std::string& dosPath, std::string* failed) {
  std::string folder = DosFolderOf(dosPath);
  std::string top = root.size() > 3 && root.back() == '\\' ? root.substr(0, root.size() - 1) : root;
  if (!MachineFolderExists(top)) {
    *failed = top;
    return ERROR_PATH_NOT_FOUND;
  }
  if (control::UpperAscii(folder).rfind(control::UpperAscii(top), 0) != 0) return 0;
  for (size_t at = folder.find('\\', top.size() + 1);; at = folder.find('\\', at + 1)) {
    std::string level = folder.substr(0, at);
    if (level.size() > top.size() && !MachineFolderExists(level) && !win32::CreateDirectory(level.c_str())) {
      *failed = level;
      return win32::GetLastError();
    }
    if (at == std::string::npos) return 0;
  }
}

// restore: the copy is fetched with CONTROL_COPY_FILE (to the staging drive when the
// machine has one, else straight to a DOS destination) and streamed on in
// chunks of kRestoreChunk, never held whole. A host destination outside the
// drives goes through HostDestination (a private temporary, then a rename);
// its folder must exist, as must a DOS destination's, unless "folders"
// names a folder of the destination's kind from which missing folders down
// to the destination's are made.
Json OpRestore(Device& d, const Json& request) {
  auto handle = request.find("handle");
  std::optional<std::string> entry = StringArg(request, "entry");
  std::optional<std::string> destination = StringArg(request, "destination");
  std::optional<std::string> folders = StringArg(request, "folders");
  bool overwrite = request.value("overwrite", false);
  if (handle == request.end() || !handle->is_number_unsigned() || !entry || !destination || destination->empty()) {
    return Refuse(ERROR_INVALID_PARAMETER, "restore needs \"handle\", \"entry\" and \"destination\"");
  }
  const AgentSetup& s = d.setup();
  auto toDos = [&](const std::string& hostPath) {
    if (s.mountDrive != 0 && control::HostPathWithin(hostPath, control::AbsoluteHostPath(s.mountpoint))) {
      return control::HostToDos({{s.mountDrive, s.mountpoint}}, hostPath);
    }
    return control::HostToDos(s.drives, hostPath);
  };
  std::optional<std::string> dosDestination, dosFolders;
  std::string hostDestination, hostFolders;
  if (control::IsDosPath(*destination)) {
    dosDestination = *destination;
    if (folders) dosFolders = control::IsDosPath(*folders) ? *folders : toDos(control::AbsoluteHostPath(*folders));
  } else if ((*destination)[0] == '/') {
    hostDestination = control::AbsoluteHostPath(*destination);
    dosDestination = toDos(hostDestination);
    if (folders && (*folders)[0] == '/') {
      hostFolders = control::AbsoluteHostPath(*folders);
      if (dosDestination) dosFolders = toDos(hostFolders);
    }
  } else {
    return Refuse(ERROR_INVALID_PARAMETER, "the destination must be a DOS path or an absolute host path");
  }

  // The destination's folder and whether its name is taken, checked where
  // it will be written, before the copy is fetched.
  std::optional<HostDestination> host;
  if (dosDestination) {
    if (dosFolders) {
      std::string failed;
      if (uint32_t r = MakeMachineFolders(*dosFolders, *dosDestination, &failed)) {
        return Refuse(r, r == ERROR_PATH_NOT_FOUND ? "the destination folder " + failed + " does not exist"
                                                   : "cannot make the folder " + failed);
      }
    }
    if (!MachineFolderExists(DosFolderOf(*dosDestination))) {
      return Refuse(ERROR_PATH_NOT_FOUND, "the destination folder " + DosFolderOf(*destination) + " does not exist");
    }
    if (d.MachineFileExists(*dosDestination) && !overwrite) {
      return Refuse(ERROR_FILE_EXISTS, *destination + " exists (overwrite was not asked)");
    }
  } else {
    host.emplace(hostDestination, hostFolders);
    if (!host->ok()) return Refuse(host->failure().code, host->failure().detail);
    if (host->Taken() && !overwrite)
      return Refuse(ERROR_FILE_EXISTS, *destination + " exists (overwrite was not asked)");
  }

  uint32_t h = handle->get<uint32_t>();
  if (s.stagingDrive == 0) {
    // Without a staging drive the copy goes straight to the destination,
    // unseen by the engine (CONTROL_COPY_FILE holds a thread slot while it
    // copies).
    if (!dosDestination)
      return Refuse(ERROR_PATH_NOT_FOUND,
                    *destination + " is on no drive of the machine and the machine has no staging drive");
    uint32_t r = d.CopyOut(h, *entry, *dosDestination);
    if (r != 0) return Refuse(r, "copying " + *entry + " out of volume " + std::to_string(h) + " failed");
    return control::Success({{"destination", *destination}, {"staged", false}});
  }
  std::string staged = std::string(1, s.stagingDrive) + ":\\" + StagingName();
  win32::CreateDirectory((std::string(1, s.stagingDrive) + ":\\VXRESTORE").c_str());
  uint32_t r = d.CopyOut(h, *entry, staged);
  if (r != 0) {
    win32::DeleteFile(staged.c_str());
    return Refuse(r, "copying " + *entry + " out of volume " + std::to_string(h) + " failed");
  }
  Json written;
  {
    MachineFileReader reader(staged);
    if (reader.opened() != 0) {
      r = reader.opened();
      written = Refuse(r, "reading the staged copy " + staged + " failed");
    } else {
      RestoreReader read = [&](char* buffer, size_t room, size_t* got) { return reader.Read(buffer, room, got); };
      HostRestoreResult result = dosDestination ? WriteMachineFile(*dosDestination, overwrite, read)
                                                : host->Write(read, overwrite, RestoredFileMode());
      written = result.code == 0 ? control::Success({{"bytes", result.bytes}}) : Refuse(result.code, result.detail);
    }
  }
  win32::DeleteFile(staged.c_str());
  if (!written.value("ok", false)) return written;
  return control::Success({{"destination", *destination}, {"bytes", written["bytes"]}, {"staged", true}});
}

// copies {path, deleted?}: every copy in the attached stores whose live
// DOS path lies below the folder `path`, for a restore of a whole tree:
// the live copies, or with deleted the latest deleted one of each file
// (its unnumbered DELETED\ name). Each as `where` gives it, with its path.
Json OpCopies(Device& d, const Json& request) {
  std::optional<std::string> path = StringArg(request, "path");
  bool deleted = request.value("deleted", false);
  if (!path || !control::IsDosPath(*path))
    return Refuse(ERROR_INVALID_PARAMETER, "copies needs a DOS folder \"path\" (C:\\DIR)");
  std::string prefix = control::UpperAscii(*path);
  if (prefix.back() != '\\') prefix += '\\';
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = d.List(&volumes)) return Refuse(r, "listing the volumes failed");
  Json list = Json::array();
  for (const VolumeRecord& v : volumes) {
    uint32_t r = d.ForEachEntry(v, "*.*", [&](const EntryInfo& e) {
      std::string name = NameOf(e);
      if (name.empty() || name[0] == '$' || IsDeletedName(name) != deleted) return;
      std::string live = deleted ? name.substr(8) : name;
      size_t semicolon = live.rfind(';');
      if (deleted && semicolon != std::string::npos && live.find('\\', semicolon) == std::string::npos) return;
      std::string dos = control::StoreNameToDos(live);
      if (control::UpperAscii(dos).rfind(prefix, 0) != 0) return;
      list.push_back({{"handle", v.handle},
                      {"store", d.ShownPath(v)},
                      {"deleted", deleted},
                      {"name", name},
                      {"path", dos},
                      {"size", e.size},
                      {"attributes", e.attributes},
                      {"stamp", StampOf(e)},
                      {"stampUnix", UnixOf(StampOf(e))}});
    });
    if (r != 0) return Refuse(r, std::string("walking ") + v.path + " failed");
  }
  return control::Success({{"path", *path}, {"copies", list}});
}

// The volumes a request names ("store": handle or path), or all.
bool SelectVolumes(Device& d, const Json& request, std::vector<VolumeRecord>* selected, platform::Failure* refusal) {
  selected->clear();
  auto store = request.find("store");
  if (store != request.end() && !store->is_null()) {
    std::optional<VolumeRecord> v = d.FindVolume(*store, refusal);
    if (!v) return false;
    selected->push_back(*v);
    return true;
  }
  if (uint32_t r = d.List(selected)) {
    *refusal = {r, "listing the volumes failed"};
    return false;
  }
  return true;
}

Json OpDeleted(Device& d, const Json& request) {
  std::vector<VolumeRecord> volumes;
  platform::Failure refusal;
  if (!SelectVolumes(d, request, &volumes, &refusal)) return Refuse(refusal);
  Json stores = Json::array();
  for (const VolumeRecord& v : volumes) {
    store_config::ConfigSettings settings;
    uint32_t cfg = d.ReadSettings(v, &settings);
    Json entries = Json::array();
    uint32_t r = d.ForEachEntry(v, "DELETED*.*", [&](const EntryInfo& e) {
      std::string name = NameOf(e);
      if (!IsDeletedName(name)) return;
      uint64_t stamp = StampOf(e);
      // The purge's limit: the stamp plus keepSeconds, in signed 64 bits.
      uint64_t limit = stamp + static_cast<uint64_t>(int64_t{settings.keepSeconds} * 10000000ll);
      std::string live = name.substr(8);
      size_t semicolon = live.rfind(';');
      if (semicolon != std::string::npos && live.find('\\', semicolon) == std::string::npos) live.resize(semicolon);
      entries.push_back({{"name", name},
                         {"path", control::StoreNameToDos(live)},
                         {"size", e.size},
                         {"stamp", stamp},
                         {"stampUnix", UnixOf(stamp)},
                         {"purgeLimit", cfg == 0 ? Json(limit) : Json(nullptr)},
                         {"purgeLimitUnix", cfg == 0 ? Json(UnixOf(limit)) : Json(nullptr)}});
    });
    if (r != 0) return Refuse(r, std::string("walking the deleted area of ") + v.path + " failed");
    stores.push_back({{"handle", v.handle},
                      {"path", d.ShownPath(v)},
                      {"keepSeconds", cfg == 0 ? Json(settings.keepSeconds) : Json(nullptr)},
                      {"entries", entries}});
  }
  return control::Success({{"stores", stores}});
}

// stats: per store its entries, usage, settings and next purge. A figure
// that cannot be read is left out and named under "unknown" with why.
Json OpStats(Device& d) {
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = d.List(&volumes)) return Refuse(r, "listing the volumes failed");
  Device::EngineStats engine;
  uint32_t statsResult = d.Stats(&engine);
  Json stores = Json::array();
  for (const VolumeRecord& v : volumes) {
    uint64_t liveBytes = 0, deletedBytes = 0, liveEntries = 0, deletedEntries = 0;
    uint32_t r = d.ForEachEntry(v, "*.*", [&](const EntryInfo& e) {
      std::string name = NameOf(e);
      if (IsDeletedName(name)) {
        deletedBytes += e.size;
        ++deletedEntries;
      } else if (!name.empty() && name[0] != '$') {
        liveBytes += e.size;
        ++liveEntries;
      }
    });
    if (r != 0) return Refuse(r, std::string("walking ") + v.path + " failed");
    VolumeInfo info{};
    uint32_t infoResult = d.VolumeInformation(v, &info);
    store_config::ConfigSettings settings;
    uint32_t cfg = d.ReadSettings(v, &settings);
    Json store{{"handle", v.handle},         {"path", d.ShownPath(v)},       {"liveBytes", liveBytes},
               {"liveEntries", liveEntries}, {"deletedBytes", deletedBytes}, {"deletedEntries", deletedEntries}};
    Json unknown = Json::object();
    if (infoResult == 0) {
      store["totalKB"] = info.totalKB;
      store["usedKB"] = info.usedKB;
      if (info.totalKB != 0)
        store["usedPercent"] = 100.0 * info.usedKB / info.totalKB;
      else
        unknown["usedPercent"] = "the store reports a size of 0 KB";
    } else {
      std::string why = "the store's volume information failed: " + control::CodeName(infoResult);
      for (const char* name : {"totalKB", "usedKB", "usedPercent"}) unknown[name] = why;
    }
    if (cfg == 0) {
      store["quotaPercent"] = settings.quotaPercent;
      store["workDelayMs"] = settings.workDelayMs;
      store["keepSeconds"] = settings.keepSeconds;
    } else {
      std::string why = "the store's settings ($CFG) cannot be read: " + control::CodeName(cfg);
      for (const char* name : {"quotaPercent", "workDelayMs", "keepSeconds"}) unknown[name] = why;
    }
    std::optional<uint64_t> next;
    if (statsResult == 0) {
      for (const auto& ev : engine.volumes) {
        if (ev.handle == v.handle) next = ev.nextPurgeTime;
      }
    }
    if (next) {
      store["nextPurge"] = *next;
      store["nextPurgeUnix"] = UnixOf(*next);
    } else {
      std::string why = statsResult != 0 ? "the engine's statistics failed: " + control::CodeName(statsResult)
                                         : std::string("the engine's statistics do not list the volume");
      unknown["nextPurge"] = unknown["nextPurgeUnix"] = why;
    }
    if (!unknown.empty()) store["unknown"] = unknown;
    stores.push_back(store);
  }
  return control::Success({{"stores", stores}});
}

// status: the engine's state and each attached store's health; "healthy"
// only when protection is on, a store is attached and every store is ok. "problems" holds one
// line per thing that is wrong, the unreachable stores first, then the
// degraded ones, then protection switched off.
// The files the scanner holds back, for status and verify (held_back.h);
// null when the engine's record cannot be read.
SignatureNamer& NamerOf(Device& d) {
  static SignatureNamer namer(SignatureFileOf(d.setup().machineDir));
  return namer;
}
Json HeldBackOf(Device& d) {
  HeldBackRecord record;
  auto control = [&](uint32_t c, uint32_t i, uint32_t is, uint32_t o, uint32_t os) {
    return d.Control(c, i, is, o, os);
  };
  if (ReadHeldBack(control, 0, &record) != 0) return nullptr;
  return HeldBackJson(record, &NamerOf(d), ReadLiveForNaming);
}

// "baseline" is each store's baseline progress (baseline.h).
Json OpStatus(Device& d, const Baseline& baseline) {
  Device::EngineStats engine;
  if (uint32_t r = d.Stats(&engine)) return Refuse(r, "the engine's statistics failed");
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = d.List(&volumes)) return Refuse(r, "listing the volumes failed");
  bool enabled = false;
  if (uint32_t r = d.Enabled(-1, &enabled)) return Refuse(r, "the enable query failed");
  std::vector<UnprotectableName> names;
  uint32_t oldest = 0, notProtectable = 0;
  if (uint32_t r = d.UnprotectableNames(0, &names, &oldest, &notProtectable)) {
    return Refuse(r, "the engine's record of names it cannot protect failed");
  }
  Json list = Json::array();
  std::vector<std::string> unreachable, degraded;
  for (const VolumeRecord& v : volumes) {
    Json item = VolumeJson(d, v);
    if (v.type == control::kPgStoreType) {
      auto known = d.pgStorePaths().find(v.handle);
      item["postgresql"] =
          PgServerReportJson(d.pgProbes().Probe(known != d.pgStorePaths().end() ? known->second : v.path));
      // The provider's own connections (its slot 21 figures, for every
      // PostgreSQL store of the machine): how many it holds, how many are
      // connected now, how often one was made again.
      Json engine = Json::object();
      for (const auto& [name, figure] :
           {std::pair{"held", 0u}, std::pair{"connected", 1u}, std::pair{"reconnects", 2u}}) {
        uint32_t value = d.Gateway(v.handle, SLOT_PROVIDER_21, {figure, 0});
        if (value != 0xFFFFFFFFu) engine[name] = value;
      }
      item["postgresql"]["engineConnections"] = engine;
    }
    for (const auto& ev : engine.volumes) {
      if (ev.handle != v.handle) continue;
      item["updateCount"] = ev.updateCount;
      item["nextPurge"] = ev.nextPurgeTime;
      item["nextPurgeUnix"] = UnixOf(ev.nextPurgeTime);
      item["copiesBehind"] = ev.copiesBehind;
      item["lastError"] = ev.lastError;
      if (ev.lastError != 0) item["lastErrorName"] = control::CodeName(ev.lastError);
    }
    StoreHealth health = CheckStoreHealth(d, v, &engine);
    for (const std::string& line : health.Problems()) {
      (health.state() == HealthState::kUnreachable ? unreachable : degraded)
          .push_back(std::string(v.path) + " (volume " + std::to_string(v.handle) + "): " + line);
    }
    item["health"] = StoreHealthJson(health);
    list.push_back(item);
  }
  std::vector<std::string> problems = unreachable;
  problems.insert(problems.end(), degraded.begin(), degraded.end());
  if (!enabled) problems.push_back("protection is switched off (vaultix enable on)");
  if (volumes.empty()) problems.push_back("no store is attached: no file has a store copy");
  return control::Success({{"enabled", enabled},
                           {"healthy", problems.empty()},
                           {"problems", problems},
                           {"trackedFiles", engine.trackedFiles},
                           {"handleEntries", engine.handleEntries},
                           {"queued", {{"ready", engine.ready}, {"waiting", engine.waiting}, {"idle", engine.idle}}},
                           {"nextPurgeDue", engine.nextPurgeDue},
                           {"copiesBehind", engine.copiesBehind},
                           {"namesNotProtectable", notProtectable},
                           {"heldBack", HeldBackOf(d)},
                           {"volumes", list},
                           {"baseline", baseline.ProgressJson()},
                           {"folderRenames", FolderRenamesJson(d)},
                           {"mount", MountJson(d.setup())}});
}

// One log line per copy-failure event: a copy that started to fall
// behind (once, with its error), caught up, or whose work was dropped.
std::string CopyEventText(Device& device, const CopyFailureEvent& e, const std::vector<VolumeRecord>& volumes) {
  std::string store = "volume " + std::to_string(e.volume);
  for (const VolumeRecord& v : volumes) {
    if (v.handle == e.volume) store = device.ShownPath(v) + " (volume " + std::to_string(e.volume) + ")";
  }
  std::string path = e.path;
  switch (e.kind) {
    case COPY_EVENT_FAILING:
      return "store copy behind: " + path + " in " + store + ": " + control::CodeName(e.error) + " (" +
             control::CodeMessage(e.error) + "); its work is kept and tried again until the copy is whole";
    case COPY_EVENT_CAUGHT_UP:
      return "store copy caught up: " + path + " in " + store;
    case COPY_EVENT_DROPPED:
      return "store copy work dropped: " + path + " in " + store + ": the live file is gone";
    case COPY_EVENT_LEFT_BEHIND:
      return "store copy left behind at detach: " + path + " in " + store +
             ": it stays marked (a volume store rebuilds it when it is next attached)";
    default:
      return "store copy event " + std::to_string(e.kind) + ": " + path + " in " + store;
  }
}

// Writes the engine's copy-failure events after *seen to `log`, each once,
// and advances *seen; a gap in the sequence is logged as lost.
void LogCopyFailures(Device& device, const std::function<void(const std::string&)>& log, uint32_t* seen) {
  if (!log) return;
  for (int round = 0; round < 16; ++round) {  // COPY_EVENT_RING events per call
    std::vector<CopyFailureEvent> events;
    uint32_t oldest = 0;
    if (device.CopyFailures(*seen, &events, &oldest) != 0 || events.empty()) return;
    if (oldest > *seen + 1) {
      log(std::to_string(oldest - *seen - 1) + " store copy events were lost before they could be logged");
    }
    std::vector<VolumeRecord> volumes;
    device.List(&volumes);
    for (const CopyFailureEvent& e : events) {
      log(CopyEventText(device, e, volumes));
      *seen = e.sequence;
    }
  }
}

// Writes each name the engine could not protect to `log` once: names newer
// than *seen, less those already in `logged` (the engine records a name
// again once it has left its ring). A gap in the sequence is logged too.
void LogUnprotectableNames(Device& device, const std::function<void(const std::string&)>& log, uint32_t* seen,
                           std::set<std::string>* logged) {
  if (!log) return;
  for (int round = 0; round < 16; ++round) {  // UNPROTECTABLE_RING names per call
    std::vector<UnprotectableName> names;
    uint32_t oldest = 0, count = 0;
    if (device.UnprotectableNames(*seen, &names, &oldest, &count) != 0 || names.empty()) return;
    if (oldest > *seen + 1) {
      log(std::to_string(oldest - *seen - 1) + " names not protectable were lost before they could be logged");
    }
    for (const UnprotectableName& n : names) {
      // Bounded memory: past this many names one may be logged again.
      if (logged->size() >= kMaxLoggedNames) logged->clear();
      if (logged->insert(n.name).second) {
        log("name not protectable: " + std::string(n.name) + " (" + NotProtectableReason(n.reason) +
            "); the file is not protected");
      }
      *seen = n.sequence;
    }
  }
}

}  // namespace

control::Json Perform(Device& device, Baseline& baseline, StoreWatch& watch, WorkProgress& progress,
                      const control::Json& r) {
  const AgentSetup& setup = device.setup();
  std::string op = r.value("op", std::string());
  control::Json response;
  try {
    // A token of another type is no token.
    progress.Begin(
        op, r.contains("progressToken") && r["progressToken"].is_string() ? r["progressToken"].get<std::string>() : "");
    if (op == "ping")
      response = OpPing(device);
    else if (op == "dospath")
      response = OpDosPath(setup, r);
    else if (op == "list")
      response = OpList(device);
    else if (op == "attach")
      response = OpAttach(device, r);
    else if (op == "detach")
      response = OpDetach(device, r);
    else if (op == "protected")
      response = OpProtected(device, r);
    else if (op == "resync")
      response = OpResync(device, r, HeldBackOf(device));
    else if (op == "exclude-add")
      response = OpExclusion(device, r, true);
    else if (op == "exclude-remove")
      response = OpExclusion(device, r, false);
    else if (op == "exclude-list")
      response = OpExclusionList();
    else if (op == "enable")
      response = OpEnable(device, r);
    else if (op == "where")
      response = OpWhere(device, r);
    else if (op == "restore")
      response = OpRestore(device, r);
    else if (op == "version-restore")
      response = OpVersionRestore(device, r);
    else if (op == "copies")
      response = OpCopies(device, r);
    else if (op == "deleted")
      response = OpDeleted(device, r);
    else if (op == "deleted-purge")
      response = OpDeletedPurge(device, r, &progress);
    else if (op == "history")
      response = OpHistory(device, r);
    else if (op == "retention")
      response = OpRetention(device, r, setup.log);
    else if (op == "stats")
      response = OpStats(device);
    else if (op == "status")
      response = OpStatus(device, baseline);
    else if (op == "verify") {
      response = OpVerify(
          device, [&](uint32_t h) { return baseline.MarkOf(h); }, HeldBackOf(device), &progress);
    } else
      response = control::Failure(ERROR_INVALID_FUNCTION, "no operation \"" + op + "\"");
  } catch (const control::Json::exception& e) {
    // An argument of the wrong JSON type.
    response = control::Failure(ERROR_INVALID_PARAMETER, std::string("bad arguments: ") + e.what());
  }
  progress.End();
  // A store is seen right after its attach, so that the object recorded as
  // the store is the one the engine attached; a detached one is forgotten.
  if ((op == "attach" || op == "detach") && response.value("ok", false)) watch.Check(device, setup.log);
  // A store attached anew gets its baseline; a detached one's stops.
  if (response.value("ok", false) && op == "attach") {
    baseline.Attached(response["handle"].get<uint32_t>(), response["path"].get<std::string>());
  }
  // A store's bound on deleted copies holds from its attach on.
  if (response.value("ok", false) && op == "attach") CheckRetention(device, setup.log);
  // Versions of in-place edits, where the store turns them on, from its attach on.
  if (response.value("ok", false) && op == "attach") {
    platform::Failure refusal;
    if (std::optional<VolumeRecord> v = device.FindVolume(response["handle"], &refusal))
      SendVersionSetting(device, *v, setup.log);
  }
  if (response.value("ok", false) && op == "detach") baseline.Detached(response["handle"].get<uint32_t>());
  return response;
}

// How far the log has got: the last copy-failure event and name not
// protectable written, the names already logged, and the held-back files
// and folder renames seen.
struct EngineReports::Seen {
  uint32_t copyEvents = 0;
  uint32_t names = 0;
  std::set<std::string> loggedNames;
  HeldBackLog heldBack;
  FolderMoveLog folderMoves;
};

EngineReports::EngineReports() : seen_(std::make_unique<Seen>()) {}

EngineReports::~EngineReports() = default;

void EngineReports::Poll(Device& device) {
  const auto& log = device.setup().log;
  LogCopyFailures(device, log, &seen_->copyEvents);
  LogUnprotectableNames(device, log, &seen_->names, &seen_->loggedNames);
  seen_->heldBack.Poll(
      [&](uint32_t c, uint32_t i, uint32_t is, uint32_t o, uint32_t os) { return device.Control(c, i, is, o, os); },
      &NamerOf(device), ReadLiveForNaming, log);
  seen_->folderMoves.Poll(device, log);
}

void EngineReports::Flush(Device& device) {
  LogCopyFailures(device, device.setup().log, &seen_->copyEvents);
  LogUnprotectableNames(device, device.setup().log, &seen_->names, &seen_->loggedNames);
}

}  // namespace vaultix::daemon
