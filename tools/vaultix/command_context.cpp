#include "tools/vaultix/command_context.h"

#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <vector>

#include "tools/control/paths.h"
#include "tools/control/pg_store_path.h"
#include "tools/vaultix/daemon_progress.h"

namespace vaultix::cli {

namespace fs = std::filesystem;
using control::Json;

bool jsonOutput = false;

namespace {

// The folder of this binary.
std::string SelfDir() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  buffer[n] = 0;
  return fs::path(buffer).parent_path().string();
}

}  // namespace

// ---- failing ----

// A failure answer of the daemon, reported in the one error shape.
int Refused(const Json& response) { return cli::ReportFailure(cli::ErrorOfAnswer(response), jsonOutput); }

// An operation this command refused or that failed here (exit 3).
int LocalFailure(uint32_t code, const std::string& text) {
  return cli::ReportFailure(cli::ErrorObject(code, text, cli::FailureKind::kRefused), jsonOutput);
}

// A bad command line or setting (exit 1).
int UsageError(const std::string& text, uint32_t code) {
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

// A DOS path for a path the user gave: DOS paths as they are, host paths
// under the mount or on a drive of the machine as the daemon's drive names
// them (it knows the names a drive gives to names DOS cannot hold); the
// host spelling when the daemon cannot be asked.
// *why (when given) receives the daemon's reason for a path on the machine
// that it cannot name; without it the reason is printed.
std::optional<std::string> ToDos(const Json& ping, const std::string& path, std::string* why) {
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
        if (why != nullptr)
          *why = named.value("detail", std::string());
        else
          std::cerr << "vaultix: " << path << ": " << named.value("detail", std::string()) << "\n";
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

int DosPathOnDrive(const std::string& machine, const std::string& path, const std::string& unnamed, std::string* dos) {
  Json ping;
  if (!Ask(machine, {{"op", "ping"}}, &ping)) return kExitUnreachable;
  std::string why;
  std::optional<std::string> named = ToDos(ping, path, &why);
  if (!named) return UsageError(path + (why.empty() ? unnamed : ": " + why));
  if (std::string missing = MissingDrive(ping, *named); !missing.empty())
    return UsageError(path + ": " + missing, ERROR_INVALID_DRIVE);
  *dos = *named;
  return kExitOk;
}

std::optional<Json> StoreNamed(const std::string& machine, const std::string& what, bool* isHandle) {
  char* end = nullptr;
  unsigned long handle = std::strtoul(what.c_str(), &end, 0);
  *isHandle = !what.empty() && *end == 0;
  if (*isHandle) return Json(static_cast<uint32_t>(handle));
  Json ping;
  if (!Ask(machine, {{"op", "ping"}}, &ping)) return std::nullopt;
  std::optional<std::string> dos = ToDos(ping, what);
  return Json(dos ? *dos : what);
}

// ---- the mount records ----

MountRecords Records() { return cli::MountRecords(HomeState() + "/mounts.json"); }

// ---- store type ----

uint32_t StoreType(const std::string& type, const std::string& store) {
  if (type == "dir") return 1;
  if (type == "vol") return 2;
  if (type == "pg" || control::IsPgStorePath(store)) return control::kPgStoreType;
  if (fs::is_regular_file(store)) return 2;
  if (fs::is_directory(store)) return 1;
  std::string lower = store;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.size() > 4 && lower.substr(lower.size() - 4) == ".vxv" ? 2 : 1;
}

bool DaemonAnswers(const std::string& machine) {
  Json response;
  std::string error;
  return control::CallDaemon(machine, {{"op", "ping"}}, &response, &error) && response.value("ok", false);
}

}  // namespace vaultix::cli
