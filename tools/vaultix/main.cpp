// vaultix: the command line of Vaultix. Talks to the daemon vaultixd of a
// machine folder over its control socket (tools/control/protocol.h);
// `store init/show` work on a store directly, `mount` writes a machine for
// the user and starts the daemon.

#include <limits.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_config.h"
#include "platform/win32_errors.h"
#include "tools/control/paths.h"
#include "tools/control/protocol.h"
#include "tools/store_config/store_config.h"
#include "tools/vaultix/cli_output.h"
#include "tools/vaultix/command_set.h"
#include "tools/vaultix/daemon_exit.h"
#include "tools/vaultix/demo.h"
#include "tools/vaultix/history_commands.h"
#include "tools/vaultix/mount_point.h"
#include "tools/vaultix/mount_records.h"
#include "tools/vaultix/daemon_progress.h"
#include "tools/vaultix/progress.h"
#include "tools/vaultix/offline_store.h"
#include "tools/vaultix/scanner_files.h"
#include "tools/vaultix/service.h"
#include "tools/vaultix/store_files.h"

namespace {

namespace fs = std::filesystem;
using namespace vaultix;
using control::Json;

using cli::kExitDrift;
using cli::kExitOk;
using cli::kExitRefused;
using cli::kExitUnhealthy;
using cli::kExitUnreachable;
using cli::kExitUsage;

constexpr const char* kExitCodesText =
    "Exit codes:\n"
    "  0  success\n"
    "  1  usage error (bad command line, bad argument)\n"
    "  2  the daemon is not running or does not answer\n"
    "  3  an operation was refused or failed (the Win32 code and its meaning are shown)\n"
    "  4  verify found a protected file without an equal store copy (missing, drifted, marked, not protectable, baseline\n"
    "     not done yet), a file the scanner holds back, or copies a store refuses; resync left a copy that still differs\n"
    "  5  status: a store is degraded or unreachable, no store is attached, or protection is switched off\n"
    "Machine folder: --machine DIR, else $VAULTIX_MACHINE, else ~/.local/state/vaultix/machine.";

bool jsonOutput = false;

// ---- output ----

using cli::PrintJson;

// A failure answer of the daemon, reported in the one error shape.
int Refused(const Json& response) { return cli::ReportFailure(cli::ErrorOfAnswer(response), jsonOutput); }

// An operation this command refused or that failed here (exit 3).
int LocalFailure(uint32_t code, const std::string& text) {
  return cli::ReportFailure(cli::ErrorObject(code, text, cli::FailureKind::kRefused), jsonOutput);
}

// A bad command line or setting (exit 1).
int UsageError(const std::string& text, uint32_t code = ERROR_INVALID_PARAMETER) {
  return cli::ReportFailure(cli::ErrorObject(code, text, cli::FailureKind::kUsage), jsonOutput);
}

std::string FileTimeText(const Json& unixSeconds) {
  if (!unixSeconds.is_number_integer()) return "-";
  int64_t s = unixSeconds.get<int64_t>();
  if (s < 0) return "never";
  if (s == 0) return "now";
  time_t t = static_cast<time_t>(s);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// ---- where things are ----

std::string HomeState() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state) return std::string(state) + "/vaultix";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.local/state/vaultix";
}

std::string MachineDir(const std::string& option) {
  if (!option.empty()) return control::AbsoluteHostPath(option);
  const char* env = std::getenv("VAULTIX_MACHINE");
  if (env != nullptr && *env) return control::AbsoluteHostPath(env);
  return HomeState() + "/machine";
}

std::string SelfDir() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  buffer[n] = 0;
  return fs::path(buffer).parent_path().string();
}

// The folder with VAULTIX.VXD and the providers: $VAULTIX_MODULE_DIR, else
// beside this binary's folder (a build tree's bin/../modules, an install
// prefix's bin/../lib/vaultix/modules).
std::optional<std::string> ModuleDir(std::string* tried) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("VAULTIX_MODULE_DIR"); env != nullptr && *env) candidates.push_back(env);
  candidates.push_back(SelfDir() + "/../modules");
  candidates.push_back(SelfDir() + "/../lib/vaultix/modules");
  for (const std::string& c : candidates) {
    *tried += (tried->empty() ? "" : ", ") + c;
    if (fs::exists(c + "/VAULTIX.VXD")) return control::AbsoluteHostPath(c);
  }
  return std::nullopt;
}

std::string DaemonBinary() {
  if (const char* env = std::getenv("VAULTIXD"); env != nullptr && *env) return env;
  std::string beside = SelfDir() + "/vaultixd";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  return "vaultixd";
}

// ---- talking to the daemon ----

bool ReportUnreachable(const std::string& machine, const std::string& error, bool timedOut);

// Sends one request. On an unreachable daemon prints why and answers false
// (the caller exits with kExitUnreachable).
bool Ask(const std::string& machine, const Json& request, Json* response) {
  std::string error;
  bool timedOut = false;
  if (control::CallDaemon(machine, request, response, &error, &timedOut)) return true;
  return ReportUnreachable(machine, error, timedOut);
}

// Ask for a long request whose progress the daemon reports while it runs
// (daemon_progress.h): `show` gets its work each time it is polled.
bool AskShowingProgress(const std::string& machine, const Json& request, Json* response,
                        const std::function<void(const Json& work)>& show) {
  std::string error;
  bool timedOut = false;
  if (cli::CallDaemonShowingProgress(machine, request, response, &error, &timedOut, show)) return true;
  return ReportUnreachable(machine, error, timedOut);
}

// Prints why the daemon could not be asked; false.
bool ReportUnreachable(const std::string& machine, const std::string& error, bool timedOut) {
  if (jsonOutput) {
    Json failure = cli::ErrorObject(ERROR_NOT_READY, "no daemon answers for the machine " + machine + ": " + error,
                                    cli::FailureKind::kUnreachable);
    failure["machine"] = machine;
    failure["timedOut"] = timedOut;
    PrintJson(cli::FailedAnswer(failure));
  } else if (timedOut) {
    // The daemon performs one request at a time: it may be busy with a long
    // one (verify, restore) rather than stuck.
    std::cerr << "vaultix: " << error << " for the machine " << machine
              << "\n  (it may be busy with a long operation; --timeout SECONDS waits longer)\n";
  } else {
    std::cerr << "vaultix: no daemon answers for the machine " << machine << ": " << error
              << "\n  (start one with `vaultix mount` or `vaultixd --machine " << machine << "`)\n";
  }
  return false;
}

// Asks, and prints the response with `human` when it succeeded.
// *answer (when given) receives the response.
template <typename Human>
int Run(const std::string& machine, const Json& request, Human human, Json* answer = nullptr) {
  Json own;
  Json& response = answer != nullptr ? *answer : own;
  if (!Ask(machine, request, &response)) return kExitUnreachable;
  if (!response.value("ok", false)) return Refused(response);
  if (jsonOutput) {
    PrintJson(response);
  } else {
    human(response);
  }
  return kExitOk;
}

// A DOS path for a path the user gave: DOS paths as they are, host paths
// under the mount or on a drive of the machine as the daemon's drive names
// them (it knows the names a drive gives to names DOS cannot hold); the
// host spelling when the daemon cannot be asked.
// *why (when given) receives the daemon's reason for a path on the machine
// that it cannot name; without it the reason is printed.
std::optional<std::string> ToDos(const Json& ping, const std::string& path, std::string* why = nullptr) {
  if (control::IsDosPath(path)) return path;
  std::string host = control::AbsoluteHostPath(path);
  if (const Json machine = ping.value("machine", Json()); machine.is_string()) {
    Json named;
    std::string error;
    if (control::CallDaemon(machine.get<std::string>(), {{"op", "dospath"}, {"path", host}}, &named, &error)) {
      if (named.value("ok", false)) return named["path"].get<std::string>();
      // A path on the machine that the engine cannot name: no DOS path
      // would lead to it, and the host spelling might name another file.
      if (named.value("code", 0u) != ERROR_INVALID_FUNCTION && named.value("code", 0u) != ERROR_PATH_NOT_FOUND) {
        if (why != nullptr) *why = named.value("detail", std::string());
        else std::cerr << "vaultix: " << path << ": " << named.value("detail", std::string()) << "\n";
        return std::nullopt;
      }
    }
  }
  const Json& mount = ping["mount"];
  if (mount.is_object()) {
    std::string mountpoint = mount["mountpoint"];
    if (control::HostPathWithin(host, mountpoint)) {
      return control::HostToDos({{mount["drive"].get<std::string>()[0], mountpoint}}, host);
    }
  }
  std::vector<control::HostDrive> drives;
  for (const Json& d : ping["drives"]) drives.push_back({d["letter"].get<std::string>()[0], d["hostDir"]});
  return control::HostToDos(drives, host);
}

// Why the DOS path `dos` names no drive of the machine, or empty when its
// drive is one (ping's "drives").
std::string MissingDrive(const Json& ping, const std::string& dos) {
  if (!control::IsDosPath(dos)) return "";
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(dos[0])));
  std::string letters;
  for (const Json& d : ping.value("drives", Json::array())) {
    std::string l = d.value("letter", std::string());
    if (!l.empty() && std::toupper(static_cast<unsigned char>(l[0])) == letter) return "";
    if (!l.empty()) letters += (letters.empty() ? "" : ", ") + l.substr(0, 1) + ":";
  }
  return "the machine has no drive " + std::string(1, letter) + ": (its drives are " + letters + ")";
}

// ---- the mount records ----

cli::MountRecords Records() { return cli::MountRecords(HomeState() + "/mounts.json"); }

// ---- store type ----

uint32_t StoreType(const std::string& type, const std::string& store) {
  if (type == "dir") return 1;
  if (type == "vol") return 2;
  if (fs::is_regular_file(store)) return 2;
  if (fs::is_directory(store)) return 1;
  std::string lower = store;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.size() > 4 && lower.substr(lower.size() - 4) == ".vxv" ? 2 : 1;
}

// The bounds of the store's numeric settings.
constexpr int64_t kMaxDelayMs = 24 * 3600 * 1000;  // a day
constexpr int64_t kMaxKeepSeconds = INT32_MAX;     // "$CFG" holds a signed 32-bit count

struct StoreOptions {
  std::string type;
  std::vector<std::string> types;  // as given: each a list split by ParseTypeList
  bool allTypes = false;
  std::vector<std::string> protect;
  std::vector<std::string> exclude;
  int64_t delayMs = 0;
  int64_t quotaPercent = 90;
  int64_t keepSeconds = 7 * 86400;
  std::vector<const CLI::Option*> settings;  // the options that set a store's settings

  bool Given(size_t setting) const { return settings[setting]->count() != 0; }
  bool TypesGiven() const { return Given(kTypes); }
  enum : size_t { kTypes, kProtect, kExclude, kDelay, kQuota, kKeep };
  // The first store setting given on the line, by name; empty when none.
  std::string GivenSetting() const {
    for (const CLI::Option* o : settings) {
      if (o->count() != 0) return o->get_name();
    }
    return allTypes ? "--all-types" : "";
  }
};

void AddStoreOptions(CLI::App* app, StoreOptions* o, bool forMount) {
  app->add_option("--type", o->type, "dir (a folder) or vol (one container file); guessed from the store")
      ->check(CLI::IsMember({"dir", "vol"}));
  o->settings.push_back(app->add_option(
      "--types", o->types,
      std::string(forMount ? "for a new store: " : "") +
          "protected file extensions, split by commas or spaces, any case, a leading dot dropped (doc,txt); "
          "'' stands for files without an extension"));
  app->add_flag("--all-types", o->allTypes, "protect files of every type (refused: the engine protects listed extensions only)");
  o->settings.push_back(app->add_option(
      "--protect", o->protect,
      "protected folder: a DOS path on C: or a host path under the protected directory or the mountpoint (default C:\\)"));
  o->settings.push_back(app->add_option("--exclude", o->exclude, "excluded folder, given like --protect"));
  o->settings.push_back(app->add_option("--delay-ms", o->delayMs, "work delay in milliseconds, 0 to 86400000 (0: copies are updated at once)")
                            ->check(CLI::Range(int64_t{0}, kMaxDelayMs)));
  o->settings.push_back(app->add_option("--quota-percent", o->quotaPercent,
                                        "share of the store's room above which deleted copies are purged, 0 to 100")
                            ->check(CLI::Range(int64_t{0}, int64_t{100})));
  o->settings.push_back(app->add_option("--keep-seconds", o->keepSeconds,
                                        "seconds added to a deleted copy's stamp by the purge, 0 to 2147483647")
                            ->check(CLI::Range(int64_t{0}, kMaxKeepSeconds)));
}

// The DOS path of a protected or excluded folder given as `path`: a DOS
// path on drive C: (the protected directory's drive), or a host path under
// the protected directory `hostDir` or the mountpoint (both empty for
// `store init`, which knows neither). Nothing, with *why, otherwise.
std::optional<std::string> SettingFolder(const std::string& path, const std::string& hostDir, const std::string& mountpoint,
                                         std::string* why) {
  if (control::IsDosPath(path)) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    if (letter != 'C') {
      *why = "the folder " + path + " is on drive " + std::string(1, letter) +
             ":, which the machine does not protect: the protected directory is drive C: (the others hold the store, "
             "the driver and restores)";
      return std::nullopt;
    }
    return path;
  }
  if (hostDir.empty()) {
    *why = "the folder " + path + " is a host path, and store init knows no protected directory to place it in: give "
           "a DOS path on C: (C:\\DOCS), or give the host path to vaultix mount";
    return std::nullopt;
  }
  std::string host = control::AbsoluteHostPath(path);
  std::optional<std::string> dos;
  for (const std::string& root : {hostDir, mountpoint}) {
    if (!dos && !root.empty() && control::HostPathWithin(host, root)) dos = control::HostToDos({{'C', root}}, host);
  }
  if (!dos) {
    *why = "the folder " + path + " is neither under the protected directory " + hostDir + " nor under the mountpoint " +
           mountpoint + " (drive C: of the machine)";
    return std::nullopt;
  }
  for (char& c : *dos) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return dos;
}

// Puts the settings the options give into *files: all of them (defaults
// for those not given) when `whole`, else only those given on the line,
// keeping the others. `hostDir` and `mountpoint` place host paths of
// folders (empty for `store init`). kExitOk, or the exit of the refusal
// it reported.
int ApplyStoreOptions(const StoreOptions& o, const std::string& hostDir, const std::string& mountpoint, bool whole,
                      cli::StoreFiles* files) {
  if (o.allTypes) {
    return UsageError("--all-types cannot be honoured: the engine protects a file only when its extension is listed "
                      "(it matches each extension exactly, and no rule stands for every file); list the extensions "
                      "with --types (doc,txt,pdf), and '' for files without one");
  }
  if (whole && !o.TypesGiven()) {
    return UsageError("no file type is given, so no file would be protected: give --types EXT[,EXT...] (--types "
                      "doc,txt), or --types '' for files without an extension");
  }
  if (o.TypesGiven()) {
    files->types.clear();
    for (const std::string& list : o.types) {
      store_config::Status parsed = store_config::ParseTypeList(list, &files->types);
      if (!parsed.ok()) return UsageError("--types: " + parsed.message);
    }
  }
  for (const auto& [given, excluded] : {std::pair{&o.protect, false}, std::pair{&o.exclude, true}}) {
    if (!whole && !o.Given(excluded ? StoreOptions::kExclude : StoreOptions::kProtect)) continue;
    std::erase_if(files->directories, [excluded](const auto& d) { return d.excluded == excluded; });
    for (const std::string& p : given->empty() && !excluded ? std::vector<std::string>{"C:\\"} : *given) {
      std::string why;
      std::optional<std::string> dos = SettingFolder(p, hostDir, mountpoint, &why);
      if (!dos) return UsageError(std::string(excluded ? "--exclude: " : "--protect: ") + why);
      files->directories.push_back({*dos, excluded});
    }
  }
  if (whole || o.Given(StoreOptions::kQuota)) files->settings.quotaPercent = static_cast<int32_t>(o.quotaPercent);
  if (whole || o.Given(StoreOptions::kDelay)) files->settings.workDelayMs = static_cast<uint32_t>(o.delayMs);
  if (whole || o.Given(StoreOptions::kKeep)) files->settings.keepSeconds = static_cast<int32_t>(o.keepSeconds);
  return kExitOk;
}

// Writes a store's settings from the options (store init, and mount of a
// new store); `quiet` leaves the success unsaid (mount says its own).
int InitStore(const std::string& store, const StoreOptions& o, const std::string& hostDir = "",
              const std::string& mountpoint = "", bool quiet = false) {
  cli::StoreFiles files;
  if (int r = ApplyStoreOptions(o, hostDir, mountpoint, true, &files); r != kExitOk) return r;
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules) return LocalFailure(ERROR_FILE_NOT_FOUND, "the provider modules are not found (tried " + tried + "; set VAULTIX_MODULE_DIR)");
  uint32_t type = StoreType(o.type, store);
  cli::StoreError error;
  if (!cli::WriteStoreFiles(store, type, *modules, files, &error)) {
    return LocalFailure(error.code ? error.code : ERROR_INVALID_PARAMETER, "store init " + store + ": " + error.text);
  }
  if (quiet) return kExitOk;
  if (jsonOutput) {
    PrintJson({{"ok", true}, {"store", control::AbsoluteHostPath(store)}, {"type", type == 1 ? "dir" : "vol"}, {"types", files.types}});
  } else {
    std::string typesText;
    for (const std::string& t : files.types) typesText += (typesText.empty() ? "" : ", ") + (t.empty() ? std::string("(no extension)") : t);
    std::cout << "initialised the " << (type == 1 ? "directory" : "volume") << " store " << control::AbsoluteHostPath(store) << "\n"
              << "it protects files with the extensions " << typesText << "\n";
  }
  return kExitOk;
}

// Sets (AGE) or removes ("off") the store's longest age of deleted copies.
int SetRetention(const std::string& store, const std::string& typeOption, const std::string& age) {
  std::optional<uint64_t> seconds;
  if (age != "off") {
    seconds = cli::ParseAge(age);
    if (!seconds) return UsageError("the longest age of deleted copies needs an age such as 90m, 12h or 30d (or off), not " + age);
  }
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules) return LocalFailure(ERROR_FILE_NOT_FOUND, "the provider modules are not found (tried " + tried + ")");
  if (!fs::exists(store)) return LocalFailure(ERROR_PATH_NOT_FOUND, "there is no store " + store);
  cli::StoreError error;
  if (!cli::WriteRetention(store, StoreType(typeOption, store), *modules, seconds, &error)) {
    return LocalFailure(error.code ? error.code : ERROR_INVALID_PARAMETER, "store retention " + store + ": " + error.text);
  }
  if (jsonOutput) {
    PrintJson({{"ok", true}, {"store", control::AbsoluteHostPath(store)}, {"maxDeletedAgeSeconds", seconds ? Json(*seconds) : Json(nullptr)}});
  } else {
    std::cout << (seconds ? "deleted copies of " + control::AbsoluteHostPath(store) + " are kept at most " + std::to_string(*seconds) + " s\n"
                          : "deleted copies of " + control::AbsoluteHostPath(store) + " are kept without an age bound\n");
  }
  return kExitOk;
}

int ShowStore(const std::string& store, const std::string& typeOption) {
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules) return LocalFailure(ERROR_FILE_NOT_FOUND, "the provider modules are not found (tried " + tried + ")");
  uint32_t type = StoreType(typeOption, store);
  cli::StoreFiles files;
  cli::StoreError error;
  if (!fs::exists(store)) return LocalFailure(ERROR_PATH_NOT_FOUND, "there is no store " + store);
  if (!cli::ReadStoreFiles(store, type, *modules, &files, &error)) {
    return LocalFailure(error.code ? error.code : ERROR_INVALID_PARAMETER, "store show " + store + ": " + error.text);
  }
  Json protect = Json::array(), exclude = Json::array();
  for (const auto& d : files.directories) (d.excluded ? exclude : protect).push_back(d.path);
  Json out{{"ok", true},
           {"store", control::AbsoluteHostPath(store)},
           {"type", type == 1 ? "dir" : "vol"},
           {"quotaPercent", files.settings.quotaPercent},
           {"delayMs", files.settings.workDelayMs},
           {"keepSeconds", files.settings.keepSeconds},
           {"inUse", (files.settings.flags & store_config::kConfigInUse) != 0},
           {"types", files.types},
           {"protect", protect},
           {"exclude", exclude}};
  if (jsonOutput) {
    PrintJson(out);
    return kExitOk;
  }
  std::cout << "store        " << out["store"].get<std::string>() << " (" << out["type"].get<std::string>() << ")\n"
            << "quota        " << files.settings.quotaPercent << "%\n"
            << "work delay   " << files.settings.workDelayMs << " ms\n"
            << "keep         " << files.settings.keepSeconds << " s\n"
            << "in use       " << (out["inUse"].get<bool>() ? "yes (left while copies were changing)" : "no") << "\n"
            << "types        ";
  for (size_t i = 0; i < files.types.size(); ++i) std::cout << (i ? "," : "") << files.types[i];
  std::cout << "\n";
  for (const auto& d : files.directories) std::cout << (d.excluded ? "exclude      " : "protect      ") << d.path << "\n";
  return kExitOk;
}

// ---- verify, resync and the baseline ----


std::string BaselineText(const Json& b) {
  std::string text = "baseline of " + b.value("store", std::string()) + ": " + b.value("state", std::string()) + ", " +
                     std::to_string(b.value("checked", uint64_t{0})) + "/" + std::to_string(b.value("total", uint64_t{0})) +
                     " files checked, " + std::to_string(b.value("made", uint64_t{0})) + " copies made";
  if (b.value("queued", uint64_t{0}) != 0) text += ", " + std::to_string(b["queued"].get<uint64_t>()) + " left queued";
  if (b.contains("error")) text += " (" + b["error"].get<std::string>() + ")";
  return text;
}

bool BaselinesFinished(const Json& status) {
  for (const Json& b : status.value("baseline", Json::array())) {
    std::string state = b.value("state", std::string());
    if (state == "running" || state == "waiting") return false;
  }
  return true;
}

// Waits until no work is queued and every baseline has finished, at most
// `seconds`, showing progress on a terminal. False when it gave up.
bool WaitForQuiet(const std::string& machine, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  cli::Progress progress(cli::Progress::ModeFor(jsonOutput));
  for (;;) {
    Json status;
    std::string error;
    if (!control::CallDaemon(machine, {{"op", "status"}}, &status, &error) || !status.value("ok", false)) return false;
    uint64_t queued = status["queued"].value("ready", 0u) + status["queued"].value("waiting", 0u);
    bool done = queued == 0 && BaselinesFinished(status);
    std::string line = "waiting: " + std::to_string(queued) + " items of work queued";
    for (const Json& b : status.value("baseline", Json::array())) line += "; " + BaselineText(b);
    progress.Show(line);
    if (done || std::chrono::steady_clock::now() >= until) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int Verify(const std::string& machine, double waitSeconds) {
  bool gaveUp = false;
  if (waitSeconds >= 0) gaveUp = !WaitForQuiet(machine, waitSeconds == 0 ? 600 : waitSeconds);
  Json response;
  {
    // The check streams every protected file and its copy: its counts are
    // shown while the one request runs.
    cli::Progress progress(cli::Progress::ModeFor(jsonOutput));
    const bool bar = progress.mode() == cli::Progress::Mode::kTerminal;
    auto show = [&](const Json& work) {
      const cli::WorkCounts counts = cli::CountsOfWork(work);
      progress.Show(counts.filesTotal == 0 && !counts.totalComplete ? "verify: listing the protected files"
                                                                    : cli::WorkLine("verify", counts, "files", "checked", bar));
    };
    if (!AskShowingProgress(machine, {{"op", "verify"}}, &response, show)) return kExitUnreachable;
  }
  if (!response.value("ok", false)) return Refused(response);
  bool drift = response.value("drift", false);
  const uint32_t unprotectable = response.value("namesNotProtectable", 0u);
  const uint32_t behind = response.value("copiesBehind", 0u);
  const Json heldBack = response.value("heldBack", Json()).is_object() ? response["heldBack"]["files"] : Json::array();
  if (jsonOutput) {
    if (waitSeconds >= 0) response["waitGaveUp"] = gaveUp;
    PrintJson(response);
  } else {
    for (const Json& p : response["problems"]) {
      std::cout << p["kind"].get<std::string>() << "\t" << control::ReadableDrivePath(p["path"].get<std::string>());
      if (p["store"].is_string()) std::cout << " in " << p["store"].get<std::string>();
      std::cout << ": " << p["detail"].get<std::string>() << "\n";
    }
    for (const Json& n : response.value("notProtectable", Json::array())) {
      std::cout << "not-protectable\t" << control::ReadableDrivePath(n["path"].get<std::string>()) << ": "
                << n["reason"].get<std::string>() << "; the file has no store copy\n";
    }
    for (const Json& f : heldBack) {
      std::cout << "held-back\t" << control::ReadableDrivePath(f["path"].get<std::string>()) << ": held back by the scanner"
                << (f["signature"].is_string() ? " (signature " + f["signature"].get<std::string>() + ")" : "")
                << "; the file has no store copy\n";
    }
    for (const Json& store : response.value("stores", Json::array())) {
      for (const Json& f : store.value("findings", Json::array())) {
        std::cout << f["kind"].get<std::string>() << "\t" << store["store"].get<std::string>() << ": "
                  << f["detail"].get<std::string>() << "\n";
      }
      if (!store.value("checked", true)) {
        std::cout << "unchecked\t" << store["store"].get<std::string>() << ": its files are not checked while it is absent\n";
      }
    }
    for (const Json& b : response.value("behind", Json::array())) {
      std::cout << "behind\t" << b["store"].get<std::string>() << ": " << b["copies"]
                << " store copies behind their live files or missing; the store refuses them ("
                << b["lastErrorName"].get<std::string>() << ": " << b["lastErrorMessage"].get<std::string>()
                << "); see the daemon's log for the files\n";
    }
    uint64_t files = response.value("protectedFiles", uint64_t{0}), equal = response.value("equal", uint64_t{0});
    std::cout << files << " protected files, " << equal << " with an equal store copy; " << response["checked"]
              << " store copies checked: "
              << (drift || behind != 0 || equal != files ? "not every protected file has an equal copy" : "all equal to their live files");
    std::cout << "\n";
    if (response.value("baselinePending", uint64_t{0}) != 0) {
      std::cout << response["baselinePending"]
                << " files wait for the baseline (it runs in the background; verify --wait waits for it)\n";
    }
    if (response.value("pendingWork", 0u) != 0) {
      std::cout << response["pendingWork"] << " items of work still queued\n";
    }
    if (gaveUp) std::cout << "the work or the baseline had not finished when --wait gave up\n";
    if (unprotectable != 0) {
      std::cout << unprotectable << " names could not be protected";
      size_t listed = response.value("notProtectable", Json::array()).size();
      if (listed < unprotectable) std::cout << " (the last " << listed << " are listed; the daemon's log has them all)";
      std::cout << "\n";
    }
    if (behind != 0) std::cout << behind << " store copies are behind: the store refuses their work\n";
  }
  return drift || unprotectable != 0 || behind != 0 || !heldBack.empty() ? kExitDrift : kExitOk;
}

// Files per resync request: progress is shown between them.
constexpr size_t kResyncBatch = 32;

int Resync(const std::string& machine, const std::vector<std::string>& paths) {
  Json ping;
  if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
  // The protected files to go through: all, or those at or below each PATH.
  std::vector<std::string> files;
  std::vector<std::string> unders;
  for (const std::string& p : paths) {
    std::string why;
    std::optional<std::string> dos = ToDos(ping, p, &why);
    if (!dos) return UsageError(p + (why.empty() ? " is neither a DOS path nor on a drive or mount of the machine" : ": " + why));
    unders.push_back(*dos);
  }
  if (unders.empty()) unders.push_back("");
  for (const std::string& under : unders) {
    Json listed;
    Json request{{"op", "protected"}};
    if (!under.empty()) request["under"] = under;
    if (!Ask(machine, request, &listed)) return kExitUnreachable;
    if (!listed.value("ok", false)) return Refused(listed);
    size_t before = files.size();
    for (const Json& f : listed["files"]) files.push_back(f["path"].get<std::string>());
    // A path given that is no protected file still gets its answer.
    if (!under.empty() && files.size() == before) files.push_back(under);
  }
  Json results = Json::array();
  uint64_t repaired = 0, differing = 0, checked = 0;
  cli::Progress progress(cli::Progress::ModeFor(jsonOutput));
  for (size_t at = 0; at < files.size(); at += kResyncBatch) {
    Json batch = Json::array();
    for (size_t i = at; i < files.size() && i < at + kResyncBatch; ++i) batch.push_back(files[i]);
    Json response;
    if (!Ask(machine, {{"op", "resync"}, {"paths", batch}}, &response)) return kExitUnreachable;
    if (!response.value("ok", false)) return Refused(response);
    for (const Json& r : response["results"]) results.push_back(r);
    repaired += response.value("repaired", uint64_t{0});
    differing += response.value("differing", uint64_t{0});
    checked += batch.size();
    progress.Show("resync: " + std::to_string(checked) + "/" + std::to_string(files.size()) + " files checked, " +
                  std::to_string(repaired) + " copies repaired");
  }
  progress.Finish();
  if (jsonOutput) {
    PrintJson({{"ok", true}, {"results", results}, {"files", files.size()}, {"repaired", repaired}, {"differing", differing}});
  } else {
    for (const Json& r : results) {
      if (r["before"] == "equal") continue;
      std::cout << (r["after"] == "equal" ? "repaired\t" : "differs\t") << control::ReadableDrivePath(r["path"].get<std::string>());
      if (r["store"].is_string()) std::cout << " in " << r["store"].get<std::string>();
      std::cout << ": was " << r["before"].get<std::string>();
      if (r["after"] != "equal") std::cout << ", now " << r["after"].get<std::string>() << " (" << r.value("detail", std::string()) << ")";
      std::cout << "\n";
    }
    std::cout << files.size() << " files checked, " << repaired << " copies repaired, "
              << (differing == 0 ? "all equal to their live files" : std::to_string(differing) + " still differ") << "\n";
  }
  return differing == 0 ? kExitOk : kExitDrift;
}

// After a mount, on a terminal: the baseline's progress until it is done
// (an interrupt leaves it running in the daemon).
void ShowBaselineUntilDone(const std::string& machine) {
  cli::Progress progress(cli::Progress::Mode::kTerminal);
  for (;;) {
    Json status;
    std::string error;
    if (!control::CallDaemon(machine, {{"op", "status"}}, &status, &error) || !status.value("ok", false)) break;
    std::string line;
    for (const Json& b : status.value("baseline", Json::array())) line += (line.empty() ? "" : "; ") + BaselineText(b);
    if (!line.empty()) progress.Show(line);
    if (BaselinesFinished(status)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

bool DaemonAnswers(const std::string& machine) {
  Json response;
  std::string error;
  return control::CallDaemon(machine, {{"op", "ping"}}, &response, &error) && response.value("ok", false);
}

int Mount(const std::string& dirArg, const std::string& mountpointArg, const std::string& storeArg,
          const std::string& machineOption, const StoreOptions& o, bool allowOther, bool force,
          std::optional<bool> scanOption) {
  std::error_code fsError;
  if (!fs::is_directory(dirArg, fsError)) return UsageError("the directory to protect, " + dirArg + ", does not exist");
  if (!fs::is_directory(mountpointArg, fsError)) {
    // A FUSE mount whose daemon was killed answers ENOTCONN until unmounted.
    if (fsError == std::errc::not_connected) {
      return UsageError("the mountpoint " + mountpointArg + " is a stale mount whose daemon is gone: run `fusermount3 -u " +
                        mountpointArg + "` first");
    }
    return UsageError("the mountpoint " + mountpointArg + " is not a directory");
  }
  std::string dir = fs::canonical(dirArg, fsError).string();
  std::string mountpoint = fs::canonical(mountpointArg, fsError).string();
  if (fsError) return UsageError("cannot resolve " + mountpointArg + " or " + dirArg + ": " + fsError.message());
  std::string store = control::AbsoluteHostPath(storeArg);
  if (fs::exists(store)) store = fs::canonical(store).string();
  if (control::HostPathWithin(store, dir)) {
    return UsageError("the store " + store + " lies inside the protected directory " + dir +
                      ": the engine would protect its own store; put the store elsewhere");
  }
  if (control::HostPathWithin(dir, store)) {
    return UsageError("the protected directory " + dir + " lies inside the store " + store);
  }
  if (control::HostPathWithin(mountpoint, dir) || control::HostPathWithin(dir, mountpoint)) {
    return UsageError("the mountpoint and the protected directory must not contain each other");
  }
  if (control::HostPathWithin(mountpoint, store) || control::HostPathWithin(store, mountpoint)) {
    return UsageError("the mountpoint and the store must not contain each other");
  }
  std::string machine = MachineDir(machineOption);
  if (control::HostPathWithin(machine, mountpoint)) {
    return UsageError("the machine folder " + machine + " lies inside the mountpoint " + mountpoint +
                      ": the mount would hide the daemon's own folder");
  }
  // A second mount onto a live one would stack on it: programs would reach
  // only the top one, and the daemon below would protect nothing more. The
  // lock makes a mount started at the same time onto the same directory
  // wait until this one is up (or has failed), and then see it.
  std::string lockError;
  cli::MountpointLock mountpointLock(mountpoint, &lockError);
  if (!mountpointLock.Held()) return LocalFailure(ERROR_ACCESS_DENIED, lockError);
  std::optional<cli::MountTableEntry> mounted;
  std::string tableError;
  if (!cli::FindMountAt(mountpoint, &mounted, &tableError)) {
    return LocalFailure(ERROR_GEN_FAILURE, "cannot tell whether " + mountpoint + " is a mount point: " + tableError);
  }
  if (mounted) {
    return LocalFailure(ERROR_SHARING_VIOLATION,
                        "the mountpoint " + mountpoint + " is already a mount point (" + mounted->fsType + " of " +
                            mounted->source + "); unmount that first (`vaultix unmount " + mountpoint +
                            "` for a mount of vaultix) or choose another directory");
  }
  std::string listError;
  if (!force && !cli::DirectoryIsEmpty(mountpoint, &listError)) {
    if (!listError.empty()) return LocalFailure(ERROR_ACCESS_DENIED, "cannot list the mountpoint " + mountpoint + ": " + listError);
    return LocalFailure(ERROR_DIR_NOT_EMPTY, "the mountpoint " + mountpoint +
                                                 " is not empty: the mount would hide what it holds while it lasts; "
                                                 "choose an empty directory, or give --force to mount over it (its "
                                                 "contents are hidden, not lost, and show again after unmount)");
  }
  if (DaemonAnswers(machine)) return UsageError("a daemon already runs for the machine " + machine + " (vaultix unmount first)");
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules) return LocalFailure(ERROR_FILE_NOT_FOUND, "the driver modules are not found (tried " + tried + "; set VAULTIX_MODULE_DIR)");

  uint32_t type = StoreType(o.type, store);
  bool settingsRewritten = false;
  cli::StoreFiles existing;
  cli::StoreError storeError;
  bool initialised = fs::exists(store) && cli::ReadStoreFiles(store, type, *modules, &existing, &storeError);
  // A store that another engine holds is refused here, naming the holder,
  // before anything is written or started.
  if (!initialised && storeError.code == ERROR_SHARING_VIOLATION) return LocalFailure(storeError.code, storeError.text);
  if (!initialised) {
    if (!o.TypesGiven() && !o.allTypes) {
      return UsageError("the store " + store + " is not initialised: run `vaultix store init` or give --types");
    }
    int r = InitStore(store, o, dir, mountpoint, true);
    if (r != kExitOk) return r;
  } else if (!o.GivenSetting().empty()) {
    // Settings given for a store that has its own replace those (each
    // given one; the others stay): the store's files are rewritten before
    // the engine reads them, so no option goes unheeded.
    cli::StoreFiles changed = existing;
    if (int r = ApplyStoreOptions(o, dir, mountpoint, false, &changed); r != kExitOk) return r;
    if (!cli::WriteStoreFiles(store, type, *modules, changed, &storeError)) {
      return LocalFailure(storeError.code ? storeError.code : ERROR_INVALID_PARAMETER,
                          "rewriting the settings of " + store + ": " + storeError.text);
    }
    settingsRewritten = true;
  }

  // Without --scan or --no-scan a machine keeps the choice its machine.ini
  // records; a new one scans.
  const bool scan = scanOption.value_or(cli::RecordedScanChoice(machine).value_or(true));
  if (scan) {
    for (const char* part : {"ZPCORE.VXD", "ZPENG32.VXD"}) {
      if (!fs::exists(*modules + "/" + part)) {
        return LocalFailure(ERROR_FILE_NOT_FOUND, "the scanner module " + *modules + "/" + part +
                                                      " is not found; give --no-scan to protect without scanning");
      }
    }
  }
  fs::create_directories(machine + "/staging", fsError);
  if (fsError) return LocalFailure(ERROR_ACCESS_DENIED, "cannot create the machine folder " + machine + ": " + fsError.message());
  // The machine folder holds the log, the staging drive of restores and
  // the scanner's data: the owner's alone, also when it was made looser.
  for (const std::string& folder : {machine, machine + "/staging"}) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, fsError);
    if (fsError) return LocalFailure(ERROR_ACCESS_DENIED, "cannot make " + folder + " the owner's alone: " + fsError.message());
  }
  // A directory store's copies keep their live files' bits: its folder is
  // what keeps other users out, also when an older version made it looser.
  if (type == 1) {
    fs::permissions(store, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, fsError);
    if (fsError) return LocalFailure(ERROR_ACCESS_DENIED, "cannot make " + store + " the owner's alone: " + fsError.message());
  }
  if (std::string problem = cli::ProvideSignatures(machine, *modules); !problem.empty()) {
    if (scan) return LocalFailure(ERROR_FILE_NOT_FOUND, problem + "; give --no-scan to protect without scanning");
  }
  platform::MachineConfig config;
  config.drives = {{'C', dir}, {'R', machine + "/staging"}, {'S', fs::path(store).parent_path().string()}, {'V', *modules}};
  config.registry = {{"System\\CurrentControlSet\\Services\\VxD\\Vaultix", {{"StaticVxD", "V:\\VAULTIX.VXD"}}}};
  cli::DescribeScanner(&config, machine, scan);
  config.codePage = platform::kCodePageUtf8;  // every host name has a spelling the engine can protect
  platform::MachineConfigError invalid;
  if (platform::ValidateMachineConfig(config, &invalid) != 0) {
    return LocalFailure(ERROR_INVALID_PARAMETER, "the machine cannot be described: " + invalid.text);
  }
  {
    const std::string iniPath = machine + "/" + platform::kMachineIniName;
    std::ofstream ini(iniPath, std::ios::trunc);
    ini << "; written by vaultix mount: C: is " << dir << ", S: holds the store, V: the driver, Z: the scanner's data"
        << (scan ? "" : " (scanning off: --no-scan)") << "\n"
        << platform::FormatMachineIni(config);
    ini.close();
    fs::permissions(iniPath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, fsError);
    if (!ini.good() || fsError) return LocalFailure(ERROR_ACCESS_DENIED, "cannot write " + iniPath);
  }

  std::string daemon = DaemonBinary();
  pid_t child = fork();
  if (child == 0) {
    if (allowOther) {
      execlp(daemon.c_str(), daemon.c_str(), "--machine", machine.c_str(), "--mount", mountpoint.c_str(), "--drive", "C",
             "--allow-other", static_cast<char*>(nullptr));
    } else {
      execlp(daemon.c_str(), daemon.c_str(), "--machine", machine.c_str(), "--mount", mountpoint.c_str(), "--drive", "C",
             static_cast<char*>(nullptr));
    }
    std::perror(("vaultix: cannot run " + daemon).c_str());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A mount started at the same time for the same machine folder won:
    // its daemon holds the machine (vaultixd exits 3 when another serves it).
    constexpr int kDaemonExitBusy = 3;
    if ((WIFEXITED(status) && WEXITSTATUS(status) == kDaemonExitBusy) || DaemonAnswers(machine)) {
      return UsageError("a daemon already runs for the machine " + machine + " (vaultix unmount first)");
    }
    return LocalFailure(ERROR_GEN_FAILURE, "the daemon did not start (see " + machine + "/vaultixd.log)");
  }
  std::string storeDos = "S:\\" + fs::path(store).filename().string();
  Json response;
  if (!Ask(machine, {{"op", "attach"}, {"path", storeDos}, {"type", type}}, &response)) return kExitUnreachable;
  if (!response.value("ok", false)) {
    Json ignored;
    std::string e;
    control::CallDaemon(machine, {{"op", "shutdown"}}, &ignored, &e);
    return Refused(response);
  }
  std::string recordError;
  if (!Records().Record(mountpoint, machine, &recordError)) {
    std::cerr << "vaultix: the mount is up but not recorded (" << recordError << "): stop it with `vaultix --machine "
              << machine << " unmount`\n";
  }
  Json out{{"ok", true}, {"machine", machine}, {"mountpoint", mountpoint}, {"protected", dir},
           {"store", store}, {"handle", response["handle"]}, {"scanning", scan}, {"settingsRewritten", settingsRewritten}};
  if (jsonOutput) {
    PrintJson(out);
  } else {
    if (settingsRewritten) std::cout << "the settings given replace the store's own (vaultix store show " << store << ")\n";
    std::cout << dir << " is protected into " << store << "; work in " << mountpoint << "\n"
              << "machine " << machine << " (store volume " << response["handle"] << ")\n"
              << "scanning " << (scan ? "on: a file the scanner flags gets no store copy" : "off (--no-scan)") << "\n"
              << "files already in " << dir << " get their copies from the baseline, in the background "
              << "(`vaultix status` shows how far it is)\n" << std::flush;
    if (cli::Progress::ModeFor(jsonOutput) == cli::Progress::Mode::kTerminal) ShowBaselineUntilDone(machine);
  }
  return kExitOk;
}


pid_t ReadPid(const std::string& machine) {
  std::ifstream in(machine + "/" + control::kPidName);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// 1234567 as "1,234,567".
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Whether `pid` is a running vaultixd (a pid file left by a daemon that
// died may name another program by now).
bool IsRunningDaemon(pid_t pid) {
  if (pid <= 0 || cli::ProcessEnded(pid)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name == "vaultixd";
}

// Lazily unmounts a FUSE mount whose daemon is gone (fusermount3 -u -z);
// what it answers is not needed: the caller says what it found.
void TakeAwayDeadMount(const std::string& mountpoint) {
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execlp("fusermount3", "fusermount3", "-u", "-z", mountpoint.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
}

int Unmount(const std::string& target, const std::string& machineOption, double giveUpSeconds) {
  cli::MountRecords records = Records();
  std::string machine;
  std::string key;
  if (!target.empty()) {
    std::error_code fsError;  // a stale mountpoint cannot be resolved: take it as written
    key = fs::canonical(target, fsError).string();
    if (fsError) key = control::AbsoluteHostPath(target);
    std::optional<std::string> recorded = records.MachineAt(key);
    if (!recorded) return UsageError("nothing is recorded as mounted at " + key);
    machine = *recorded;
  } else {
    machine = MachineDir(machineOption);
  }
  pid_t pid = ReadPid(machine);
  // The work queued now is what the daemon runs before it exits.
  Json status;
  std::string error;
  bool answers = control::CallDaemon(machine, {{"op", "status"}}, &status, &error);
  uint64_t queued = 0;
  if (answers && status.value("ok", false)) {
    queued = status["queued"].value("ready", 0u) + status["queued"].value("waiting", 0u);
  }
  bool alreadyStopping = !answers && IsRunningDaemon(pid);
  const std::vector<std::string> machines = records.Machines();
  const bool recorded = std::find(machines.begin(), machines.end(), machine) != machines.end();
  if (!answers && !alreadyStopping && recorded) {
    // The daemon of a recorded mount has ended already (a flush that
    // finished after an earlier unmount gave up waiting, or a crash): its
    // record goes, and a mount it left dead is taken away.
    std::string recordError;
    if (records.ForgetMachine(machine, &recordError) < 0) {
      return LocalFailure(ERROR_GEN_FAILURE, "the daemon of " + machine + " has ended, but its mount record stays: " + recordError);
    }
    std::string stale;
    for (const std::string& mountpoint : target.empty() ? std::vector<std::string>{} : std::vector<std::string>{key}) {
      std::error_code fsError;
      (void)fs::status(mountpoint, fsError);
      if (fsError == std::errc::not_connected) {
        stale = mountpoint;
        TakeAwayDeadMount(mountpoint);
      }
    }
    if (jsonOutput) {
      PrintJson({{"ok", true}, {"machine", machine}, {"stopped", true}, {"alreadyStopped", true}});
    } else {
      std::cout << "the daemon of " << machine << " had stopped already"
                << (stale.empty() ? "" : "; its dead mount at " + stale + " is taken away") << "\n";
    }
    return kExitOk;
  }
  if (!alreadyStopping) {
    Json response;
    if (!Ask(machine, {{"op", "shutdown"}}, &response)) return kExitUnreachable;
    if (!response.value("ok", false)) return Refused(response);
  }
  // The daemon flushes and detaches before it exits, for as long as that
  // takes; the wait ends early only when the daemon stops making progress.
  bool showing = !jsonOutput && isatty(STDERR_FILENO);
  auto report = [&](const cli::ExitWaitState& s) {
    std::cerr << "\rvaultix: waiting for the daemon (pid " << pid << ") to "
              << (queued != 0 ? "make " + Grouped(queued) + " queued cop" + (queued == 1 ? "y" : "ies") : std::string("stop"))
              << ": " << s.waited.count() / 1000 << " s, " << Grouped(s.writtenBytes / 1000000) << " MB written"
              << (s.sinceProgress >= std::chrono::seconds(2)
                      ? ", no progress for " + std::to_string(s.sinceProgress.count() / 1000) + " s"
                      : std::string())
              << "\x1b[K" << std::flush;
  };
  auto giveUp = std::chrono::milliseconds(static_cast<int64_t>(giveUpSeconds * 1000));
  cli::ExitWaitState last;
  cli::ExitWaitResult waited =
      cli::WaitForExit(cli::MakeProcessProbe(pid), giveUp, std::chrono::milliseconds(100),
                       showing ? std::function<void(const cli::ExitWaitState&)>(report) : nullptr, &last);
  if (showing) std::cerr << "\n";
  if (waited == cli::ExitWaitResult::kNoProgress) {
    // The record stays: the daemon still serves the mount until it ends.
    std::ostringstream giveUpText;
    giveUpText << giveUpSeconds;
    return LocalFailure(ERROR_GEN_FAILURE,
                        "the daemon (pid " + std::to_string(pid) + ") of " + machine + " is still running: it has made no progress for " +
                            giveUpText.str() + " s while finishing its queued work. It goes on by itself; run `vaultix unmount" +
                            (target.empty() ? " --machine " + machine : " " + key) + "` again to keep waiting, and see " + machine +
                            "/vaultixd.log. Killing it (kill -9) loses the copies still queued");
  }
  std::string recordError;
  if (records.ForgetMachine(machine, &recordError) < 0) {
    std::cerr << "vaultix: the daemon stopped, but its mount record stays: " << recordError << "\n";
  }
  if (jsonOutput) PrintJson({{"ok", true}, {"machine", machine}, {"stopped", true}});
  else std::cout << "stopped the daemon of " << machine << "\n";
  return kExitOk;
}

std::string TypeText(const Json& v) { return v.value("typeName", std::string("?")); }


// A figure of an answer's object as text by `show`, or, when the daemon
// could not read it, "unknown: <why>" from the object's "unknown" list.
template <typename Show>
std::string FigureText(const Json& object, const char* name, Show show) {
  auto it = object.find(name);
  if (it != object.end() && it->is_number()) return show(*it);
  auto unknown = object.find("unknown");
  if (unknown != object.end() && unknown->is_object() && unknown->contains(name)) {
    return "unknown: " + (*unknown)[name].get<std::string>();
  }
  return "unknown: the daemon did not say";
}
std::string FigureText(const Json& object, const char* name) {
  return FigureText(object, name, [](const Json& v) { return v.dump(); });
}
std::string BytesFigure(const Json& object, const char* name) {
  return FigureText(object, name, [](const Json& v) { return control::BytesText(v.get<uint64_t>()); });
}

// A health facet {state, why?} in a word or with its why.
std::string FacetText(const Json& facet, const char* okText) {
  std::string state = facet.value("state", std::string("unknown"));
  if (state == "ok") return okText;
  return "no (" + state + "): " + facet.value("why", std::string("the daemon did not say why"));
}

// `vaultix status` in text: what is wrong first (unreachable stores, then
// degraded ones, then protection switched off), one line each; then the
// engine's figures; then each store with its health.
void PrintStatus(const Json& r) {
  const Json volumes = r.value("volumes", Json::array());
  for (const char* wanted : {"unreachable", "degraded"}) {
    for (const Json& v : volumes) {
      const Json health = v.value("health", Json::object());
      if (health.value("state", std::string()) != wanted) continue;
      for (const Json& line : health.value("problems", Json::array())) {
        std::cout << (std::string(wanted) == "unreachable" ? "UNREACHABLE  " : "DEGRADED     ")
                  << v["path"].get<std::string>() << " (volume " << v["handle"] << "): " << line.get<std::string>()
                  << "\n";
      }
    }
  }
  size_t unwell = 0;
  for (const Json& v : volumes) unwell += v.value("health", Json::object()).value("state", std::string()) != "ok";
  const bool enabled = r.value("enabled", false);
  if (!enabled) {
    std::cout << "protection     off: the engine is switched off (vaultix enable on)\n";
  } else if (unwell != 0) {
    std::cout << "protection     incomplete: " << unwell << " of " << volumes.size()
              << " stores degraded or unreachable (see above)\n";
  } else if (volumes.empty()) {
    std::cout << "protection     none: no store is attached, so no file has a store copy\n";
  } else {
    std::cout << "protection     on\n";
  }
  std::cout << "tracked files  " << r["trackedFiles"] << " (" << r["handleEntries"] << " open for writing)\n"
            << "queued work    " << r["queued"]["ready"] << " ready, " << r["queued"]["waiting"] << " waiting, "
            << r["queued"]["idle"] << " idle\n"
            << "copies behind  " << r.value("copiesBehind", 0u)
            << (r.value("copiesBehind", 0u) != 0 ? " (the store refuses their work; it is kept and retried)" : "")
            << "\n"
            << "not protectable " << r.value("namesNotProtectable", 0u)
            << (r.value("namesNotProtectable", 0u) != 0 ? " names (their files have no store copy; see vaultix verify)" : "")
            << "\n";
  for (const Json& b : r.value("baseline", Json::array())) std::cout << "baseline       " << BaselineText(b).substr(12) << "\n";
  if (const Json& moves = r.value("folderRenames", Json()); moves.is_object() && moves.value("running", 0u) != 0) {
    std::cout << "folder move    " << moves["filesSettled"] << " of " << moves["filesFound"] << " files settled ("
              << moves["copiesMoved"] << " copies moved, " << moves["copiesFiled"] << " filed as deleted, "
              << moves["copiesBuilt"] << " built)\n";
  }
  if (const Json& held = r.value("heldBack", Json()); held.is_object()) {
    std::cout << "scanning       " << (held["scanning"].get<bool>() ? "on" : "off") << "\n";
    for (const Json& f : held["files"]) {
      std::cout << "held back by the scanner " << control::ReadableDrivePath(f["path"].get<std::string>()) << " since "
                << FileTimeText(f["flaggedUnix"])
                << (f["signature"].is_string() ? " (signature " + f["signature"].get<std::string>() + ")" : "")
                << ": no store copy\n";
    }
  }
  if (r["mount"].is_object()) {
    std::cout << "mount          " << r["mount"]["drive"].get<std::string>() << ": at "
              << r["mount"]["mountpoint"].get<std::string>() << "\n";
  }
  for (const Json& v : volumes) {
    std::cout << "volume " << v["handle"] << "\t" << TypeText(v) << "\t" << v["path"].get<std::string>()
              << "\topen brackets " << v.value("updateCount", 0u) << "\tnext purge "
              << FileTimeText(v.value("nextPurgeUnix", Json()));
    if (v.value("copiesBehind", 0u) != 0) {
      std::cout << "\tcopies behind " << v["copiesBehind"];
      if (v.contains("lastErrorName")) std::cout << " (last error " << v["lastErrorName"].get<std::string>() << ")";
    }
    std::cout << "\n";
    if (!v.contains("health")) continue;
    const Json& h = v["health"];
    const Json space = h.value("space", Json::object());
    const Json copies = h.value("copies", Json::object());
    std::cout << "  health     " << h.value("state", std::string("unknown")) << "\n"
              << "  host path  "
              << (h.contains("hostPath") ? h["hostPath"].get<std::string>()
                                         : "unknown: " + h.value("unknown", Json::object()).value("hostPath", std::string("?")))
              << "\n"
              << "  reachable  " << FacetText(h.value("reachable", Json::object()), "yes") << "\n"
              << "  writable   " << FacetText(h.value("writable", Json::object()), "yes") << "\n"
              << "  space      " << FacetText(space, "ok") << "\n"
              << "             " << BytesFigure(space, "storeFreeBytes") << " free for the store, "
              << BytesFigure(space, "storeUsedBytes") << " used, " << BytesFigure(space, "fsFreeBytes")
              << " free on its file system\n"
              << "  quota      " << FigureText(space, "quotaPercent", [](const Json& q) { return q.dump() + "%"; })
              << " (" << BytesFigure(space, "quotaBytes") << "); the purge would free "
              << BytesFigure(space, "purgeCanFreeBytes") << " now";
    if (space.contains("purgeableBytes")) {
      std::cout << ", of " << control::BytesText(space["purgeableBytes"].get<uint64_t>()) << " of deleted copies it may take";
    } else if (space.value("unknown", Json::object()).contains("purgeableBytes")) {
      std::cout << " (deleted copies it may take: " << space["unknown"]["purgeableBytes"].get<std::string>() << ")";
    }
    std::cout << "\n"
              << "  copies     " << FacetText(copies, "none behind") << "\n";
  }
}

void PrintVolumes(const Json& r) {
  if (r["volumes"].empty()) {
    std::cout << "no store attached\n";
    return;
  }
  for (const Json& v : r["volumes"]) {
    std::cout << v["handle"] << "\t" << TypeText(v) << "\t" << v["path"].get<std::string>() << "\n";
  }
}

int Where(const std::string& machine, const std::string& path) {
  Json ping;
  if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
  std::string why;
  std::optional<std::string> dos = ToDos(ping, path, &why);
  if (!dos) return UsageError(path + (why.empty() ? " is neither a DOS path nor on a drive or mount of the machine" : ": " + why));
  if (std::string missing = MissingDrive(ping, *dos); !missing.empty()) return UsageError(path + ": " + missing, ERROR_INVALID_DRIVE);
  return Run(machine, {{"op", "where"}, {"path", *dos}}, [&](const Json& r) {
    if (r["copies"].empty()) {
      std::cout << control::ReadableDrivePath(*dos) << ": no stored copy\n";
      return;
    }
    for (const Json& c : r["copies"]) {
      std::cout << (c["deleted"].get<bool>() ? "deleted " : "live    ") << c["store"].get<std::string>() << " (volume "
                << c["handle"] << ")\t" << control::ReadableDrivePath(c["name"].get<std::string>()) << "\t" << c["size"] << " bytes\t"
                << FileTimeText(c["stampUnix"]) << "\n";
    }
  });
}

// The update marker on a store copy: the copy is being brought up to date
// and is not whole yet (its work is pending, or its store refuses it).
constexpr uint32_t kUpdateMarker = 0x80;

// The copy to restore among `copies` (all of one file, as `where` lists
// them): the latest of the kind asked for, the live copy or the newest
// deleted one (the unnumbered DELETED\ name), from the first store whose
// copy is whole; a copy still marked as being updated may hold older bytes
// in places, so it is given back only when asked for. Null with *failure.
const Json* PickCopy(const Json& copies, bool deleted, bool evenIfBehind, Json* failure) {
  const Json* copy = nullptr;
  const Json* behind = nullptr;
  for (const Json& c : copies) {
    if (c["deleted"].get<bool>() != deleted) continue;
    bool marked = (c.value("attributes", 0u) & kUpdateMarker) != 0;
    if (!marked && copy == nullptr) copy = &c;
    if (marked && behind == nullptr) behind = &c;
  }
  if (copy == nullptr && behind != nullptr) {
    if (evenIfBehind) return behind;
    *failure = control::Failure(ERROR_NOT_READY,
                                "the store copy in " + (*behind)["store"].get<std::string>() +
                                    " is behind its live file (its update is pending, or the store refuses it: see "
                                    "vaultix status); wait until it has caught up, or give --even-if-behind to restore "
                                    "what it holds");
    return nullptr;
  }
  if (copy == nullptr) {
    *failure = control::Failure(ERROR_FILE_NOT_FOUND, std::string("no ") + (deleted ? "deleted" : "live") + " copy in any store");
  }
  return copy;
}

// One file of a restore: what the user named, its DOS path, its copies,
// where it goes and (for a tree) the folder below which missing folders
// are made; or why it cannot be restored.
struct RestoreJob {
  std::string path;
  std::string dos;
  Json copies = Json::array();
  std::string destination;
  std::string folders;
  Json failure;
};

// The DOS path `relative` ('\'-separated, below a restored folder) put
// under the destination folder `to`, a DOS or a host one.
std::string UnderDestination(const std::string& to, const std::string& relative) {
  if (control::IsDosPath(to)) return (to.back() == '\\' ? to : to + "\\") + relative;
  std::string host = control::ReadableDrivePath(relative);
  for (char& c : host) c = c == '\\' ? '/' : c;
  return control::AbsoluteHostPath(to) + "/" + host;
}

int Restore(const std::string& machine, const std::vector<std::string>& paths, bool deleted, const std::string& to,
            bool overwrite, bool evenIfBehind, bool recursive) {
  Json ping;
  if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
  bool toDirectory = !to.empty() && (paths.size() > 1 || fs::is_directory(to) ||
                                     (!control::IsDosPath(to) && to.back() == '/'));
  std::vector<RestoreJob> jobs;
  for (const std::string& path : paths) {
    RestoreJob job;
    job.path = path;
    std::optional<std::string> dos = ToDos(ping, path);
    if (!dos) {
      job.failure = control::Failure(ERROR_INVALID_PARAMETER, "neither a DOS path nor on a drive or mount of the machine");
      jobs.push_back(job);
      continue;
    }
    job.dos = *dos;
    if (!recursive) {
      Json where;
      if (!Ask(machine, {{"op", "where"}, {"path", *dos}}, &where)) return kExitUnreachable;
      if (!where.value("ok", false)) {
        job.failure = where;
      } else {
        job.copies = where["copies"];
        std::string base = dos->substr(dos->find_last_of('\\') + 1);
        if (to.empty()) {
          job.destination = *dos;
        } else if (toDirectory) {
          job.destination = control::IsDosPath(to) ? (to.back() == '\\' ? to : to + "\\") + base
                                                   : control::AbsoluteHostPath(to) + "/" + base;
        } else {
          job.destination = control::IsDosPath(to) ? to : control::AbsoluteHostPath(to);
        }
      }
      jobs.push_back(job);
      continue;
    }
    // A tree: every file below the folder with a copy of the kind asked
    // for, each put at the same place below the destination folder (the
    // folder itself, or --to), whose missing subfolders are made.
    std::string folder = dos->size() > 3 && dos->back() == '\\' ? dos->substr(0, dos->size() - 1) : *dos;
    Json listed;
    if (!Ask(machine, {{"op", "copies"}, {"path", folder}, {"deleted", deleted}}, &listed)) return kExitUnreachable;
    if (!listed.value("ok", false)) {
      job.failure = listed;
      jobs.push_back(job);
      continue;
    }
    std::vector<RestoreJob> files;
    for (const Json& c : listed["copies"]) {
      std::string file = c["path"];
      auto same = std::find_if(files.begin(), files.end(), [&](const RestoreJob& j) { return j.dos == file; });
      if (same == files.end()) {
        RestoreJob f;
        f.dos = file;
        f.path = control::ReadableDrivePath(file);
        std::string relative = file.substr(folder.size() + (folder.back() == '\\' ? 0 : 1));
        f.destination = to.empty() ? file : UnderDestination(to, relative);
        f.folders = to.empty() ? folder : control::IsDosPath(to) ? to : control::AbsoluteHostPath(to);
        files.push_back(f);
        same = files.end() - 1;
      }
      same->copies.push_back(c);
    }
    if (files.empty()) {
      job.failure = control::Failure(ERROR_FILE_NOT_FOUND, std::string("no ") + (deleted ? "deleted" : "live") +
                                                               " copy of a file below " + folder + " in any store");
      jobs.push_back(job);
    }
    for (RestoreJob& f : files) jobs.push_back(std::move(f));
  }

  Json results = Json::array();
  std::vector<std::string> refusals;  // a tree's, told at the end
  size_t done = 0, restoredCount = 0;
  int exit = kExitOk;
  Json firstError;  // the first refusal, the error of the whole command
  cli::Progress progress(recursive ? cli::Progress::ModeFor(jsonOutput) : cli::Progress::Mode::kSilent);
  const bool bar = progress.mode() == cli::Progress::Mode::kTerminal;
  // The bytes to restore: each file's copy as the loop below picks it.
  cli::WorkCounts counts;
  counts.filesTotal = jobs.size();
  for (const RestoreJob& job : jobs) {
    Json ignored;
    const Json* copy = job.failure.is_null() ? PickCopy(job.copies, deleted, evenIfBehind, &ignored) : nullptr;
    if (copy != nullptr) counts.bytesTotal += copy->value("size", uint64_t{0});
  }
  for (RestoreJob& job : jobs) {
    Json result{{"path", job.path}};
    auto fail = [&](const Json& response) {
      result["ok"] = false;
      result["error"] = cli::ErrorOfAnswer(response);
      if (firstError.is_null()) firstError = result["error"];
      exit = kExitRefused;
      std::string line = job.path + ": " + cli::ErrorLine(result["error"]);
      if (recursive) {
        refusals.push_back(line);
      } else if (!jsonOutput) {
        std::cerr << "vaultix: " << line << "\n";
      }
    };
    const Json* copy = nullptr;
    if (job.failure.is_null()) copy = PickCopy(job.copies, deleted, evenIfBehind, &job.failure);
    if (copy == nullptr) {
      fail(job.failure);
    } else {
      Json request{{"op", "restore"},           {"handle", (*copy)["handle"]}, {"entry", (*copy)["name"]},
                   {"destination", job.destination}, {"overwrite", overwrite}};
      if (!job.folders.empty()) request["folders"] = job.folders;
      Json restored;
      if (!Ask(machine, request, &restored)) return kExitUnreachable;
      if (!restored.value("ok", false)) {
        fail(restored);
      } else {
        ++restoredCount;
        counts.bytes += (*copy).value("size", uint64_t{0});
        result["ok"] = true;
        result["destination"] = job.destination;
        result["store"] = (*copy)["store"];
        result["entry"] = (*copy)["name"];
        if (!jsonOutput && !recursive) {
          std::cout << "restored " << job.dos << " from " << (*copy)["store"].get<std::string>() << " to "
                    << job.destination << "\n";
        }
      }
    }
    results.push_back(result);
    ++done;
    counts.files = done;
    progress.Show(cli::WorkLine("restoring", counts, "files", "restored", bar) + " (" + std::to_string(restoredCount) +
                  " restored)");
  }
  progress.Finish();
  if (recursive && !jsonOutput) {
    for (const std::string& line : refusals) std::cerr << "vaultix: not restored: " << line << "\n";
    std::cout << "restored " << restoredCount << " of " << jobs.size() << " files"
              << (refusals.empty() ? "" : ", " + std::to_string(refusals.size()) + " not restored (listed above)") << "\n";
  }
  if (jsonOutput) {
    Json out{{"ok", exit == kExitOk}, {"results", results}};
    if (exit != kExitOk) {
      const size_t failed = jobs.size() - restoredCount;
      Json error = firstError;
      error["detail"] = std::to_string(failed) + " of " + std::to_string(jobs.size()) + " files not restored (each result says why); the first: " +
                        firstError.value("detail", std::string());
      out["error"] = error;
    }
    PrintJson(out);
  }
  return exit;
}

// ---- the command line ----

// The arguments without every "--json" before a "--"; *json is set when
// one was there.
std::vector<const char*> WithoutJsonFlag(int argc, char** argv, bool* json) {
  std::vector<const char*> args;
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i != 0 && options && a == "--") options = false;
    if (i != 0 && options && a == "--json") {
      *json = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  return args;
}

// The first word of the line that should name a command and names none
// ("frobnicate", or "store frobnicate" below a command with commands of
// its own); the options before it are the main ones.
std::optional<std::string> UnknownCommand(const CLI::App& app, const std::vector<const char*>& args) {
  const CLI::App* at = &app;
  std::string prefix;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return std::nullopt;
    if (a.starts_with("-")) {
      // The main options that take a value in the next word.
      if (at == &app && (a == "--machine" || a == "--timeout")) ++i;
      if (at != &app) return std::nullopt;  // a command's own options: the parser judges them
      continue;
    }
    if (at->get_subcommands([](const CLI::App*) { return true; }).empty()) return std::nullopt;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(std::string(a))) next = sub;
    }
    if (next == nullptr) return prefix + std::string(a);
    prefix += std::string(a) + " ";
    at = next;
  }
  return std::nullopt;
}

// ---- the scanner ----

// The machines `scanner update` installs into: the one named (--machine or
// $VAULTIX_MACHINE), else every machine recorded as mounted and the default
// machine folder when it holds a machine.
std::vector<std::string> ScannerMachines(const std::string& machineOption) {
  const char* env = std::getenv("VAULTIX_MACHINE");
  if (!machineOption.empty() || (env != nullptr && *env)) return {MachineDir(machineOption)};
  std::vector<std::string> machines;
  for (const std::string& m : Records().Machines()) {
    if (fs::exists(m + "/" + platform::kMachineIniName)) machines.push_back(m);  // a record may outlive its folder
  }
  std::string home = MachineDir("");
  if (fs::exists(home + "/" + platform::kMachineIniName) &&
      std::find(machines.begin(), machines.end(), home) == machines.end()) {
    machines.push_back(home);
  }
  return machines;
}

// The scanner loads its signature file when its machine starts and keeps
// it: a new one takes effect at the machine's next mount.
int ScannerUpdate(const std::string& file, const std::string& machineOption) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return LocalFailure(ERROR_FILE_NOT_FOUND, "cannot read the signature file " + file);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  uint32_t count = 0;
  if (std::string problem = cli::CheckSignatures(bytes, &count); !problem.empty()) {
    return LocalFailure(13 /* ERROR_INVALID_DATA */, "scanner update " + file + ": " + problem + "; the signature files in use stay");
  }
  std::vector<std::string> machines = ScannerMachines(machineOption);
  if (machines.empty()) return LocalFailure(ERROR_PATH_NOT_FOUND, "there is no machine to update (none is mounted; name one with --machine)");
  Json updated = Json::array();
  int exit = kExitOk;
  Json firstFailure;
  for (const std::string& machine : machines) {
    if (std::string problem = cli::InstallSignatures(machine, bytes); !problem.empty()) {
      Json failure = cli::ErrorObject(ERROR_ACCESS_DENIED, "scanner update of " + machine + ": " + problem, cli::FailureKind::kRefused);
      if (!jsonOutput) cli::ReportFailure(failure, false);
      if (firstFailure.is_null()) firstFailure = failure;
      exit = kExitRefused;
      continue;
    }
    bool running = DaemonAnswers(machine);
    updated.push_back({{"machine", machine}, {"signatureFile", cli::SignatureFile(machine)}, {"running", running}});
    if (!jsonOutput) {
      std::cout << "installed " << count << " signature" << (count == 1 ? "" : "s") << " into " << cli::SignatureFile(machine)
                << (running ? ": the running daemon keeps the signatures it loaded; they take effect at the next mount\n"
                            : ": they take effect at the next mount\n");
    }
  }
  if (jsonOutput) {
    Json out{{"ok", exit == kExitOk}, {"signatures", count}, {"machines", updated}};
    if (exit != kExitOk) out["error"] = firstFailure;
    PrintJson(out);
  }
  return exit;
}

int ScannerStatus(const std::string& machine) {
  uint32_t count = 0;
  std::ifstream in(cli::SignatureFile(machine), std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::string problem = in ? cli::CheckSignatures(bytes, &count) : "there is none";
  std::optional<bool> recorded = cli::RecordedScanChoice(machine);
  Json out{{"ok", true},
           {"machine", machine},
           {"signatureFile", cli::SignatureFile(machine)},
           {"signatures", problem.empty() ? Json(count) : Json(nullptr)},
           {"signatureProblem", problem.empty() ? Json(nullptr) : Json(problem)},
           {"scansAtStart", recorded ? Json(*recorded) : Json(nullptr)},
           {"running", false},
           {"scanning", nullptr},
           {"heldBack", Json::array()}};
  Json status;
  std::string error;
  if (control::CallDaemon(machine, {{"op", "status"}}, &status, &error) && status.value("ok", false) &&
      status["heldBack"].is_object()) {
    out["running"] = true;
    out["scanning"] = status["heldBack"]["scanning"];
    out["heldBack"] = status["heldBack"]["files"];
  }
  if (jsonOutput) {
    PrintJson(out);
    return kExitOk;
  }
  std::cout << "scanning        "
            << (out["running"].get<bool>() ? (out["scanning"].get<bool>() ? "on" : "off")
                                           : std::string("no daemon runs; the next mount ") +
                                                 (recorded.value_or(true) ? "scans" : "does not scan (--no-scan)"))
            << "\n"
            << "signature file  " << cli::SignatureFile(machine) << ": "
            << (problem.empty() ? std::to_string(count) + " signatures" : problem) << "\n";
  for (const Json& f : out["heldBack"]) {
    std::cout << "held back       " << control::ReadableDrivePath(f["path"].get<std::string>()) << " since "
              << FileTimeText(f["flaggedUnix"])
              << (f["signature"].is_string() ? " (signature " + f["signature"].get<std::string>() + ")" : "") << "\n";
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vaultix: real-time file protection into stores"};
  app.require_subcommand(1);
  // The main options (--machine, --timeout) are taken after a command too.
  app.fallthrough();
  app.set_version_flag("--version", std::string("vaultix ") + VAULTIX_VERSION);
  app.footer(kExitCodesText);
  std::string machineOption;
  app.add_option("--machine", machineOption, "machine folder of the daemon");
  app.add_flag("--json", jsonOutput, "machine-readable output (one JSON document)");
  double timeoutSeconds = 0;
  app.add_option("--timeout", timeoutSeconds,
                 "seconds to wait for the daemon to take the connection and to answer each request "
                 "(default: $VAULTIX_TIMEOUT, else 10 to connect, 30 to answer, 900 for verify, restore, deleted, "
                 "stats and attach)")
      ->check(CLI::PositiveNumber);

  auto* store = app.add_subcommand("store", "initialise or show a store")->require_subcommand(1);
  std::string storePath;
  StoreOptions storeOptions;
  auto* storeInit = store->add_subcommand("init", "write a store's settings and rules");
  storeInit->add_option("STORE", storePath, "the store: a folder (dir) or a container file (vol)")->required();
  AddStoreOptions(storeInit, &storeOptions, false);
  std::string maxDeletedAge;
  storeInit->add_option("--max-deleted-age", maxDeletedAge, "keep a deleted copy at most this long (90m, 12h, 30d)");
  auto* storeRetention = store->add_subcommand("retention", "set how long deleted copies are kept at most (AGE or off)");
  std::string retentionAge;
  storeRetention->add_option("STORE", storePath)->required();
  storeRetention->add_option("AGE", retentionAge, "90m, 12h, 30d, or off")->required();
  storeRetention->add_option("--type", storeOptions.type)->check(CLI::IsMember({"dir", "vol"}));
  auto* storeShow = store->add_subcommand("show", "show a store's settings and rules");
  storeShow->add_option("STORE", storePath)->required();
  storeShow->add_option("--type", storeOptions.type)->check(CLI::IsMember({"dir", "vol"}));

  std::string mountDir, mountpoint, mountStore;
  StoreOptions mountOptions;
  auto* mount = app.add_subcommand("mount", "protect DIR into STORE and show it at MOUNTPOINT (starts the daemon)");
  mount->add_option("DIR", mountDir, "the directory to protect (drive C: of the machine)")->required();
  mount->add_option("MOUNTPOINT", mountpoint, "where programs work on DIR")->required();
  mount->add_option("--store", mountStore, "the store")->required();
  AddStoreOptions(mount, &mountOptions, true);
  bool mountAllowOther = false;
  mount->add_flag("--allow-other", mountAllowOther,
                  "let every user reach the mount, the kernel checking the modes it shows (FUSE allow_other and "
                  "default_permissions; as a user other than root, /etc/fuse.conf needs user_allow_other)");
  bool mountForce = false;
  bool mountScan = false, mountNoScan = false;
  auto* scanFlag = mount->add_flag("--scan", mountScan, "check every file with the virus scanner before it is copied into the store (the default for a new machine)");
  mount->add_flag("--no-scan", mountNoScan,
                  "copy without asking the virus scanner; recorded in the machine, so later mounts of it keep it until --scan")
      ->excludes(scanFlag);
  mount->add_flag("--force", mountForce,
                  "mount over a MOUNTPOINT that is not empty: what it holds is hidden while mounted (not lost; it "
                  "shows again after unmount)");

  std::string unmountTarget;
  double unmountGiveUp = 60;
  auto* unmount = app.add_subcommand("unmount", "stop the daemon: flush all work, detach, unmount");
  unmount->add_option("MOUNTPOINT", unmountTarget);
  unmount->add_option("--give-up-after", unmountGiveUp,
                      "seconds without progress of the stopping daemon after which the wait gives up (default 60; "
                      "the wait goes on for as long as the daemon keeps working)")
      ->check(CLI::PositiveNumber);

  std::string attachPath, attachType;
  uint32_t attachParameter = 0;
  auto* attach = app.add_subcommand("attach", "attach a store (a DOS path, or a host path on a drive)");
  attach->add_option("STORE", attachPath)->required();
  attach->add_option("--type", attachType)->check(CLI::IsMember({"dir", "vol"}));
  attach->add_option("--parameter", attachParameter, "volume store capacity in MiB (0: none)");

  std::string detachWhat;
  auto* detach = app.add_subcommand("detach", "detach a store (its handle or path)");
  detach->add_option("STORE", detachWhat)->required();

  auto* list = app.add_subcommand("list", "list the attached stores");

  std::string excludeAction, excludePath;
  auto* exclude = app.add_subcommand("exclude", "add, remove or list the path exclusions of the running engine");
  exclude->add_option("ACTION", excludeAction)->required()->check(CLI::IsMember({"add", "remove", "list"}));
  exclude->add_option("PATH", excludePath, "a DOS path or a path under the mount (add and remove)");

  std::string enableState;
  auto* enable = app.add_subcommand("enable", "switch protection on or off, or show it");
  enable->add_option("STATE", enableState)->required()->check(CLI::IsMember({"on", "off", "status"}));

  std::string wherePath;
  auto* where = app.add_subcommand("where", "which stores hold copies of a file");
  where->add_option("PATH", wherePath, "a DOS path or a path under the mount")->required();

  std::vector<std::string> restorePaths;
  bool restoreDeleted = false, restoreOverwrite = false, restoreEvenIfBehind = false, restoreRecursive = false;
  std::string restoreTo;
  auto* restore = app.add_subcommand("restore", "copy files back out of their store");
  restore->add_option("PATH", restorePaths)->required();
  restore->add_flag("--deleted", restoreDeleted, "restore the latest deleted copy");
  restore->add_option("--to", restoreTo, "destination directory or file (default: the file itself)");
  restore->add_flag("--overwrite", restoreOverwrite, "replace an existing destination");
  restore->add_flag("--recursive", restoreRecursive, "restore every file below each PATH (a folder)");
  restore->add_flag("--even-if-behind", restoreEvenIfBehind,
                    "also restore a copy that is still being brought up to date (it may hold older bytes in places)");

  std::string deletedStore;
  auto* deleted = app.add_subcommand("deleted", "list the deleted areas");
  deleted->add_option("STORE", deletedStore, "a store handle or path (default: all)");
  cli::HistoryCommands historyCommands;
  cli::RestoreArguments restoreArguments;
  restoreArguments.paths = &restorePaths;
  restoreArguments.to = &restoreTo;
  restoreArguments.overwrite = &restoreOverwrite;
  restoreArguments.recursive = &restoreRecursive;
  restoreArguments.deleted = &restoreDeleted;
  restoreArguments.evenIfBehind = &restoreEvenIfBehind;
  historyCommands.Register(app, restore, restoreArguments, deleted);

  auto* scanner = app.add_subcommand("scanner", "the virus scanner: its signature file and the files it holds back")
                      ->require_subcommand(1);
  std::string signaturesPath;
  auto* scannerUpdate = scanner->add_subcommand(
      "update", "check a signature file and install it into the machine named, else every mounted machine and the default "
                "one; it takes effect at each machine's next mount");
  scannerUpdate->add_option("FILE", signaturesPath, "the new signature file (the format of SIGNS.DAT)")->required();
  auto* scannerStatus = scanner->add_subcommand("status", "whether scanning is on, the signature file, the files held back");
  auto* stats = app.add_subcommand("stats", "per-store usage, quota and next purge");
  auto* status = app.add_subcommand(
      "status", "protection, each store's health (exit 5 when one is degraded or unreachable), queued work");
  auto* verify = app.add_subcommand("verify", "check that every protected file has a store copy equal to it");
  double verifyWait = -1;
  verify->add_option("--wait", verifyWait, "first wait up to SECONDS for queued work and the baseline to finish")
      ->expected(0, 1)
      ->default_str("600");
  std::vector<std::string> resyncPaths;
  auto* resync = app.add_subcommand("resync", "bring every store copy that differs back to its live file");
  resync->add_option("PATH", resyncPaths, "live files or folders (DOS paths or under the mount); default: all protected files");
  cli::DemoOptions demoOptions;
  auto* demo = cli::AddDemoCommand(&app, &demoOptions);
  cli::ServiceRequest serviceRequest;
  StoreOptions serviceStoreOptions;  // passed on to the mount that sets the service up
  auto* enableService = cli::AddEnableServiceCommand(&app, &serviceRequest);
  AddStoreOptions(enableService, &serviceStoreOptions, true);
  auto* disableService = cli::AddDisableServiceCommand(&app, &serviceRequest);

  // The build asks for the completion script and the commands of the manual.
  if (std::optional<std::string> text = cli::CommandSetRequest(app, "vaultix", argc, argv)) {
    std::cout << *text;
    return kExitOk;
  }
  // --json is the command's, wherever it stands on the line (up to "--"),
  // so that it covers the parse's own errors too.
  std::vector<const char*> args = WithoutJsonFlag(argc, argv, &jsonOutput);
  if (std::optional<std::string> unknown = UnknownCommand(app, args)) {
    return UsageError("unknown command '" + *unknown + "'; see vaultix --help");
  }
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::ParseError& e) {
    return UsageError(std::string(e.what()) + "; see vaultix --help");
  }
  std::string machine = MachineDir(machineOption);
  if (timeoutSeconds == 0) {
    if (const char* env = std::getenv("VAULTIX_TIMEOUT"); env != nullptr && *env) {
      char* end = nullptr;
      timeoutSeconds = std::strtod(env, &end);
      if (*end != 0 || !(timeoutSeconds > 0)) return UsageError(std::string("VAULTIX_TIMEOUT is no positive number of seconds: ") + env);
    }
  }
  if (timeoutSeconds > 0) {
    control::SetCallTimeout(std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(timeoutSeconds * 1000))));
  }

  if (demo->parsed()) return cli::RunDemo(demoOptions);
  serviceRequest.json = jsonOutput;
  if (enableService->parsed()) return cli::EnableService(serviceRequest, *enableService);
  if (disableService->parsed()) return cli::DisableService(serviceRequest);
  if (storeInit->parsed()) {
    if (!maxDeletedAge.empty() && !cli::ParseAge(maxDeletedAge)) return UsageError("--max-deleted-age needs an age such as 90m, 12h or 30d");
    int exit = InitStore(storePath, storeOptions);
    return exit != kExitOk || maxDeletedAge.empty() ? exit : SetRetention(storePath, storeOptions.type, maxDeletedAge);
  }
  if (storeRetention->parsed()) {
    // A store the daemon has attached is held by its engine: the daemon
    // writes the setting through that hold; any other store is written here.
    Json ping;
    std::string unreachable;
    std::optional<uint64_t> seconds = cli::ParseAge(retentionAge);
    if ((seconds || retentionAge == "off") && control::CallDaemon(machine, {{"op", "ping"}}, &ping, &unreachable) &&
        ping.value("ok", false)) {
      if (std::optional<std::string> dos = ToDos(ping, storePath)) {
        Json set;
        if (!Ask(machine, {{"op", "retention"}, {"store", *dos}, {"seconds", seconds ? Json(*seconds) : Json(nullptr)}}, &set)) {
          return kExitUnreachable;
        }
        if (set.value("ok", false)) {
          if (jsonOutput) PrintJson(set);
          else std::cout << "deleted copies of " << set["path"].get<std::string>() << " are kept "
                         << (seconds ? "at most " + std::to_string(*seconds) + " s" : std::string("without an age bound")) << "\n";
          return kExitOk;
        }
        if (set.value("code", 0u) != ERROR_INVALID_HANDLE) return Refused(set);
      }
    }
    return SetRetention(storePath, storeOptions.type, retentionAge);
  }
  if (storeShow->parsed()) return ShowStore(storePath, storeOptions.type);
  if (mount->parsed()) {
    std::optional<bool> scanOption;
    if (mountScan || mountNoScan) scanOption = mountScan;
    return Mount(mountDir, mountpoint, mountStore, machineOption, mountOptions, mountAllowOther, mountForce, scanOption);
  }
  if (unmount->parsed()) return Unmount(unmountTarget, machineOption, unmountGiveUp);
  if (attach->parsed()) {
    Json ping;
    if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
    std::string why;
    std::optional<std::string> dos = ToDos(ping, attachPath, &why);
    if (!dos) return UsageError(attachPath + (why.empty() ? " is neither a DOS path nor on a drive of the machine" : ": " + why));
    if (std::string missing = MissingDrive(ping, *dos); !missing.empty()) return UsageError(attachPath + ": " + missing, ERROR_INVALID_DRIVE);
    // The engine refuses a second attach of a store with a bare "access
    // denied": say what it is.
    Json listed;
    if (!Ask(machine, {{"op", "list"}}, &listed)) return kExitUnreachable;
    for (const Json& v : listed.value("volumes", Json::array())) {
      std::string attached = v.value("path", std::string());
      if (attached.size() == dos->size() &&
          std::equal(attached.begin(), attached.end(), dos->begin(), [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b)); })) {
        return LocalFailure(ERROR_ALREADY_EXISTS, "the store " + *dos + " is attached already, as volume " + v["handle"].dump());
      }
    }
    uint32_t type = control::IsDosPath(attachPath) ? (attachType == "vol" ? 2 : 1) : StoreType(attachType, attachPath);
    return Run(machine, {{"op", "attach"}, {"path", *dos}, {"type", type}, {"parameter", attachParameter}},
               [](const Json& r) { std::cout << "attached " << r["path"].get<std::string>() << " as volume " << r["handle"] << "\n"; });
  }
  if (detach->parsed()) {
    Json request{{"op", "detach"}};
    char* end = nullptr;
    unsigned long handle = std::strtoul(detachWhat.c_str(), &end, 0);
    if (!detachWhat.empty() && *end == 0) {
      request["handle"] = static_cast<uint32_t>(handle);
    } else {
      Json ping;
      if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
      std::optional<std::string> dos = ToDos(ping, detachWhat);
      request["path"] = dos ? *dos : detachWhat;
    }
    return Run(machine, request, [](const Json& r) { std::cout << "detached volume " << r["handle"] << "\n"; });
  }
  if (list->parsed()) return Run(machine, {{"op", "list"}}, PrintVolumes);
  if (exclude->parsed() && excludeAction == "list") {
    return Run(machine, {{"op", "exclude-list"}}, [](const Json& r) {
      for (const Json& p : r["paths"]) std::cout << p.get<std::string>() << "\n";
      if (r["paths"].empty()) std::cout << "no exclusion\n";
    });
  }
  if (exclude->parsed()) {
    if (excludePath.empty()) return UsageError("exclude " + excludeAction + " needs a PATH");
    std::string path = excludePath;
    Json ping;
    if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
    if (!control::IsDosPath(path)) {
      std::string why;
      std::optional<std::string> dos = ToDos(ping, path, &why);
      if (!dos) return UsageError(path + (why.empty() ? " is neither a DOS path nor on a drive or mount of the machine" : ": " + why));
      path = *dos;
    }
    if (std::string missing = MissingDrive(ping, path); !missing.empty()) return UsageError(excludePath + ": " + missing, ERROR_INVALID_DRIVE);
    return Run(machine, {{"op", excludeAction == "add" ? "exclude-add" : "exclude-remove"}, {"path", path}},
               [&](const Json&) { std::cout << (excludeAction == "add" ? "excluded " : "no longer excluded: ") << path << "\n"; });
  }
  if (enable->parsed()) {
    return Run(machine, {{"op", "enable"}, {"state", enableState}},
               [](const Json& r) { std::cout << "protection is " << (r["enabled"].get<bool>() ? "on" : "off") << "\n"; });
  }
  if (where->parsed()) return Where(machine, wherePath);
  if (scannerUpdate->parsed()) return ScannerUpdate(signaturesPath, machineOption);
  if (scannerStatus->parsed()) return ScannerStatus(machine);
  if (historyCommands.Chosen()) {
    cli::HistoryTools tools;
    tools.ask = [&](const Json& request, Json* response) { return Ask(machine, request, response); };
    tools.askShowingProgress = [&](const Json& request, Json* response, const std::function<void(const Json&)>& show) {
      return AskShowingProgress(machine, request, response, show);
    };
    tools.refused = Refused;
    tools.usage = [](const std::string& text) { return UsageError(text); };
    tools.toDos = [](const Json& ping, const std::string& path) { return ToDos(ping, path); };
    tools.json = jsonOutput;
    tools.moduleDir = [] {
      std::string tried;
      return ModuleDir(&tried);
    };
    tools.storeType = [&](const std::string& store) { return StoreType(storeOptions.type, store); };
    tools.machine = machine;
    return historyCommands.Run(tools);
  }
  if (restore->parsed()) return Restore(machine, restorePaths, restoreDeleted, restoreTo, restoreOverwrite,
                                            restoreEvenIfBehind, restoreRecursive);
  if (deleted->parsed()) {
    Json request{{"op", "deleted"}};
    if (!deletedStore.empty()) {
      char* end = nullptr;
      unsigned long handle = std::strtoul(deletedStore.c_str(), &end, 0);
      if (*end == 0) {
        request["store"] = static_cast<uint32_t>(handle);
      } else {
        Json ping;
        if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
        std::optional<std::string> dos = ToDos(ping, deletedStore);
        request["store"] = dos ? *dos : deletedStore;
      }
    }
    return Run(machine, request, [](const Json& r) {
      for (const Json& s : r["stores"]) {
        std::cout << s["path"].get<std::string>() << " (volume " << s["handle"] << "): " << s["entries"].size()
                  << " deleted cop" << (s["entries"].size() == 1 ? "y" : "ies") << "\n";
        for (const Json& e : s["entries"]) {
          std::cout << "  " << control::ReadableDrivePath(e["path"].get<std::string>()) << "\t" << e["size"] << " bytes\tdeleted "
                    << FileTimeText(e["stampUnix"]) << "\tpurge limit " << FileTimeText(e["purgeLimitUnix"]) << "\t"
                    << control::ReadableDrivePath(e["name"].get<std::string>()) << "\n";
        }
      }
    });
  }
  if (stats->parsed()) {
    return Run(machine, {{"op", "stats"}}, [](const Json& r) {
      for (const Json& s : r["stores"]) {
        std::cout << s["path"].get<std::string>() << " (volume " << s["handle"] << ")\n"
                  << "  live     " << s["liveEntries"] << " copies, " << s["liveBytes"] << " bytes\n"
                  << "  deleted  " << s["deletedEntries"] << " copies, " << s["deletedBytes"] << " bytes\n"
                  << "  used     " << FigureText(s, "usedKB") << " of " << FigureText(s, "totalKB") << " KB ("
                  << FigureText(s, "usedPercent", [](const Json& p) { return std::to_string(static_cast<int>(p.get<double>())) + "%"; })
                  << "), quota " << FigureText(s, "quotaPercent", [](const Json& q) { return q.dump() + "%"; }) << "\n"
                  << "  purge    next check "
                  << FigureText(s, "nextPurgeUnix", [](const Json& t) { return FileTimeText(t); }) << "\n";
      }
      if (r["stores"].empty()) std::cout << "no store attached\n";
    });
  }
  if (status->parsed()) {
    Json lastAnswer;
    int exit = Run(machine, {{"op", "status"}}, PrintStatus, &lastAnswer);
    if (exit != kExitOk) return exit;
    return lastAnswer.value("healthy", false) ? kExitOk : kExitUnhealthy;
  }
  if (verify->parsed()) return Verify(machine, verifyWait);
  if (resync->parsed()) return Resync(machine, resyncPaths);
  return kExitUsage;
}
