#include "tools/vaultix/mount_commands.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

#include "platform/machine_config.h"
#include "tools/control/paths.h"
#include "tools/control/pg_store_path.h"
#include "tools/vaultix/command_context.h"
#include "tools/vaultix/daemon_exit.h"
#include "tools/vaultix/mount_point.h"
#include "tools/vaultix/progress.h"
#include "tools/vaultix/scanner_files.h"
#include "tools/vaultix/verify_commands.h"

namespace vaultix::cli {

namespace fs = std::filesystem;
using control::Json;

namespace {

// The places of a mount, resolved.
struct MountPlaces {
  std::string dir;  // the protected directory (drive C:)
  std::string mountpoint;
  std::string store;
  std::string machine;  // the machine folder
};

// Resolves the places of `request` into *places and refuses places that
// do not exist or that contain each other. kExitOk, or the exit of the
// refusal it reported.
int ValidatePlaces(const MountRequest& request, MountPlaces* places) {
  const std::string& dirArg = request.dir;
  const std::string& mountpointArg = request.mountpoint;
  std::error_code fsError;
  if (!fs::is_directory(dirArg, fsError)) return UsageError("the directory to protect, " + dirArg + ", does not exist");
  if (!fs::is_directory(mountpointArg, fsError)) {
    // A FUSE mount whose daemon was killed answers ENOTCONN until unmounted.
    if (fsError == std::errc::not_connected) {
      return UsageError("the mountpoint " + mountpointArg +
                        " is a stale mount whose daemon is gone: run `fusermount3 -u " + mountpointArg + "` first");
    }
    return UsageError("the mountpoint " + mountpointArg + " is not a directory");
  }
  std::string dir = fs::canonical(dirArg, fsError).string();
  std::string mountpoint = fs::canonical(mountpointArg, fsError).string();
  if (fsError) return UsageError("cannot resolve " + mountpointArg + " or " + dirArg + ": " + fsError.message());
  std::string machine = MachineDir(request.machineOption);
  if (control::IsPgStorePath(request.store)) {
    // A PostgreSQL store lies in no host folder: only the mount's own
    // places can contain each other.
    std::string store;
    if (int r = ResolveStorePath(request.store, request.storeOptions, &store); r != kExitOk) return r;
    if (control::HostPathWithin(mountpoint, dir) || control::HostPathWithin(dir, mountpoint))
      return UsageError("the mountpoint and the protected directory must not contain each other");
    if (control::HostPathWithin(machine, mountpoint))
      return UsageError("the machine folder " + machine + " lies inside the mountpoint " + mountpoint +
                        ": the mount would hide the daemon's own folder");
    *places = {dir, mountpoint, store, machine};
    return kExitOk;
  }
  if (!request.storeOptions.machineName.empty())
    return UsageError("--machine-name names the volume of a PostgreSQL store (pg:) only");
  std::string store = control::AbsoluteHostPath(request.store);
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
  if (control::HostPathWithin(machine, mountpoint)) {
    return UsageError("the machine folder " + machine + " lies inside the mountpoint " + mountpoint +
                      ": the mount would hide the daemon's own folder");
  }
  *places = {dir, mountpoint, store, machine};
  return kExitOk;
}

// Refuses a mountpoint that is a mount point already, or that is not
// empty without --force, and a machine whose daemon runs already. The
// caller holds the mountpoint's lock.
int CheckMountpointFree(const MountPlaces& places, bool force) {
  const std::string& mountpoint = places.mountpoint;
  std::optional<MountTableEntry> mounted;
  std::string tableError;
  if (!FindMountAt(mountpoint, &mounted, &tableError)) {
    return LocalFailure(ERROR_GEN_FAILURE, "cannot tell whether " + mountpoint + " is a mount point: " + tableError);
  }
  if (mounted) {
    return LocalFailure(ERROR_SHARING_VIOLATION, "the mountpoint " + mountpoint + " is already a mount point (" +
                                                     mounted->fsType + " of " + mounted->source +
                                                     "); unmount that first (`vaultix unmount " + mountpoint +
                                                     "` for a mount of vaultix) or choose another directory");
  }
  std::string listError;
  if (!force && !DirectoryIsEmpty(mountpoint, &listError)) {
    if (!listError.empty())
      return LocalFailure(ERROR_ACCESS_DENIED, "cannot list the mountpoint " + mountpoint + ": " + listError);
    return LocalFailure(ERROR_DIR_NOT_EMPTY, "the mountpoint " + mountpoint +
                                                 " is not empty: the mount would hide what it holds while it lasts; "
                                                 "choose an empty directory, or give --force to mount over it (its "
                                                 "contents are hidden, not lost, and show again after unmount)");
  }
  if (DaemonAnswers(places.machine)) {
    return UsageError("a daemon already runs for the machine " + places.machine + " (vaultix unmount first)");
  }
  return kExitOk;
}

// Makes the store ready for the engine: a store without settings is
// initialised from the options (--types needed), and settings given for a
// store that has its own replace those. *settingsRewritten tells which.
int PrepareStore(const MountPlaces& places, const StoreOptions& o, uint32_t type, const std::string& modules,
                 bool* settingsRewritten) {
  const std::string& store = places.store;
  StoreFiles existing;
  platform::Failure storeError;
  bool initialised = !StoreMissing(store) && ReadStoreFiles(store, type, modules, &existing, &storeError);
  // A store that another engine holds is refused here, naming the holder,
  // before anything is written or started.
  if (!initialised && storeError.code == ERROR_SHARING_VIOLATION) return LocalFailure(storeError.code, storeError.text);
  // A PostgreSQL store is made when its database holds no such volume;
  // any other failure (a server that does not answer) is no reason to.
  if (!initialised && type == control::kPgStoreType && storeError.code != ERROR_FILE_NOT_FOUND &&
      storeError.code != ERROR_PATH_NOT_FOUND)
    return LocalFailure(storeError.code ? storeError.code : ERROR_GEN_FAILURE, storeError.text);
  if (!initialised) {
    if (!o.TypesGiven() && !o.allTypes) {
      return UsageError("the store " + store + " is not initialised: run `vaultix store init` or give --types");
    }
    return InitStore(store, o, places.dir, places.mountpoint, true);
  }
  if (!o.GivenSetting().empty()) {
    // Settings given for a store that has its own replace those (each
    // given one; the others stay): the store's files are rewritten before
    // the engine reads them, so no option goes unheeded.
    StoreFiles changed = existing;
    if (int r = ApplyStoreOptions(o, places.dir, places.mountpoint, false, &changed); r != kExitOk) return r;
    if (!WriteStoreFiles(store, type, modules, changed, &storeError)) {
      return LocalFailure(storeError.code ? storeError.code : ERROR_INVALID_PARAMETER,
                          "rewriting the settings of " + store + ": " + storeError.text);
    }
    *settingsRewritten = true;
  }
  return kExitOk;
}

// Checks that the scanner's modules are there when the machine scans.
int CheckScannerModules(const std::string& modules, bool scan) {
  if (!scan) return kExitOk;
  for (const char* part : {"ZPCORE.VXD", "ZPENG32.VXD"}) {
    if (!fs::exists(modules + "/" + part)) {
      return LocalFailure(ERROR_FILE_NOT_FOUND, "the scanner module " + modules + "/" + part +
                                                    " is not found; give --no-scan to protect without scanning");
    }
  }
  return kExitOk;
}

// Makes the machine folder and its staging drive the owner's alone (and a
// directory store too), and puts the scanner's signatures there.
int PrepareMachineFolder(const MountPlaces& places, uint32_t type, const std::string& modules, bool scan) {
  const std::string& machine = places.machine;
  std::error_code fsError;
  fs::create_directories(machine + "/staging", fsError);
  if (fsError)
    return LocalFailure(ERROR_ACCESS_DENIED, "cannot create the machine folder " + machine + ": " + fsError.message());
  // The machine folder holds the log, the staging drive of restores and
  // the scanner's data: the owner's alone, also when it was made looser.
  for (const std::string& folder : {machine, machine + "/staging"}) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, fsError);
    if (fsError)
      return LocalFailure(ERROR_ACCESS_DENIED, "cannot make " + folder + " the owner's alone: " + fsError.message());
  }
  // A directory store's copies keep their live files' bits: its folder is
  // what keeps other users out, also when an older version made it looser.
  if (type == 1) {
    fs::permissions(places.store, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, fsError);
    if (fsError)
      return LocalFailure(ERROR_ACCESS_DENIED,
                          "cannot make " + places.store + " the owner's alone: " + fsError.message());
  }
  if (std::string problem = ProvideSignatures(machine, modules); !problem.empty()) {
    if (scan) return LocalFailure(ERROR_FILE_NOT_FOUND, problem + "; give --no-scan to protect without scanning");
  }
  return kExitOk;
}

// Writes the machine's machine.ini: C: the protected directory, R: the
// staging drive, S: the store's folder, V: the modules, and the scanner.
int WriteMachineIni(const MountPlaces& places, const std::string& modules, bool scan) {
  const std::string& machine = places.machine;
  platform::MachineConfig config;
  config.drives = {{'C', places.dir}, {'R', machine + "/staging"}};
  if (!control::IsPgStorePath(places.store))
    config.drives.push_back({'S', fs::path(places.store).parent_path().string()});
  config.drives.push_back({'V', modules});
  config.registry = {{"System\\CurrentControlSet\\Services\\VxD\\Vaultix", {{"StaticVxD", "V:\\VAULTIX.VXD"}}}};
  DescribeScanner(&config, machine, scan);
  config.codePage = platform::kCodePageUtf8;  // every host name has a spelling the engine can protect
  platform::MachineConfigFailure invalid;
  if (platform::ValidateMachineConfig(config, &invalid) != 0) {
    return LocalFailure(ERROR_INVALID_PARAMETER, "the machine cannot be described: " + invalid.text);
  }
  const std::string iniPath = machine + "/" + platform::kMachineIniName;
  std::ofstream ini(iniPath, std::ios::trunc);
  ini << "; written by vaultix mount: C: is " << places.dir
      << (control::IsPgStorePath(places.store) ? ", the store is in PostgreSQL" : ", S: holds the store")
      << ", V: the driver, Z: the scanner's data" << (scan ? "" : " (scanning off: --no-scan)") << "\n"
      << platform::FormatMachineIni(config);
  ini.close();
  std::error_code fsError;
  fs::permissions(iniPath, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, fsError);
  if (!ini.good() || fsError) return LocalFailure(ERROR_ACCESS_DENIED, "cannot write " + iniPath);
  return kExitOk;
}

// Starts vaultixd for the machine on the mountpoint and waits until it has
// gone to the background with the mount up.
int StartDaemon(const MountPlaces& places, bool allowOther) {
  const std::string& machine = places.machine;
  std::string daemon = DaemonBinary();
  pid_t child = fork();
  if (child == 0) {
    if (allowOther) {
      execlp(daemon.c_str(), daemon.c_str(), "--machine", machine.c_str(), "--mount", places.mountpoint.c_str(),
             "--drive", "C", "--allow-other", static_cast<char*>(nullptr));
    } else {
      execlp(daemon.c_str(), daemon.c_str(), "--machine", machine.c_str(), "--mount", places.mountpoint.c_str(),
             "--drive", "C", static_cast<char*>(nullptr));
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
  return kExitOk;
}

// Attaches the store (on drive S:) to the new daemon's engine and records
// the mount; a refused attach stops the daemon again. *response receives
// the attach answer.
int AttachStore(const MountPlaces& places, uint32_t type, Json* response) {
  const std::string& machine = places.machine;
  std::string storeDos =
      control::IsPgStorePath(places.store) ? places.store : "S:\\" + fs::path(places.store).filename().string();
  if (!Ask(machine, {{"op", "attach"}, {"path", storeDos}, {"type", type}}, response)) return kExitUnreachable;
  if (!response->value("ok", false)) {
    Json ignored;
    std::string e;
    control::CallDaemon(machine, {{"op", "shutdown"}}, &ignored, &e);
    return Refused(*response);
  }
  std::string recordError;
  if (!Records().Record(places.mountpoint, machine, &recordError)) {
    std::cerr << "vaultix: the mount is up but not recorded (" << recordError << "): stop it with `vaultix --machine "
              << machine << " unmount`\n";
  }
  return kExitOk;
}

// What a mount that is up tells, and on a terminal the baseline until done.
void ReportMounted(const MountPlaces& places, const Json& attached, bool scan, bool settingsRewritten) {
  const std::string& dir = places.dir;
  const std::string store = ShownStore(places.store);
  Json out{{"ok", true},
           {"machine", places.machine},
           {"mountpoint", places.mountpoint},
           {"protected", dir},
           {"store", store},
           {"handle", attached["handle"]},
           {"scanning", scan},
           {"settingsRewritten", settingsRewritten}};
  if (jsonOutput) {
    PrintJson(out);
    return;
  }
  if (settingsRewritten)
    std::cout << "the settings given replace the store's own (vaultix store show " << store << ")\n";
  std::cout << dir << " is protected into " << store << "; work in " << places.mountpoint << "\n"
            << "machine " << places.machine << " (store volume " << attached["handle"] << ")\n"
            << "scanning " << (scan ? "on: a file the scanner flags gets no store copy" : "off (--no-scan)") << "\n"
            << "files already in " << dir << " get their copies from the baseline, in the background "
            << "(`vaultix status` shows how far it is)\n"
            << std::flush;
  if (Progress::ModeFor(jsonOutput) == Progress::Mode::kTerminal) ShowBaselineUntilDone(places.machine);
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

}  // namespace

int Mount(const MountRequest& request) {
  MountPlaces places;
  if (int r = ValidatePlaces(request, &places); r != kExitOk) return r;
  // A second mount onto a live one would stack on it: programs would reach
  // only the top one, and the daemon below would protect nothing more. The
  // lock makes a mount started at the same time onto the same directory
  // wait until this one is up (or has failed), and then see it.
  std::string lockError;
  MountpointLock mountpointLock(places.mountpoint, &lockError);
  if (!mountpointLock.Held()) return LocalFailure(ERROR_ACCESS_DENIED, lockError);
  if (int r = CheckMountpointFree(places, request.force); r != kExitOk) return r;
  std::string tried;
  std::optional<std::string> modules = ModuleDir(&tried);
  if (!modules)
    return LocalFailure(ERROR_FILE_NOT_FOUND,
                        "the driver modules are not found (tried " + tried + "; set VAULTIX_MODULE_DIR)");

  const StoreOptions& o = request.storeOptions;
  uint32_t type = StoreType(o.type, places.store);
  bool settingsRewritten = false;
  if (int r = PrepareStore(places, o, type, *modules, &settingsRewritten); r != kExitOk) return r;

  // Without --scan or --no-scan a machine keeps the choice its machine.ini
  // records; a new one scans.
  const bool scan = request.scan.value_or(RecordedScanChoice(places.machine).value_or(true));
  if (int r = CheckScannerModules(*modules, scan); r != kExitOk) return r;
  if (int r = PrepareMachineFolder(places, type, *modules, scan); r != kExitOk) return r;
  if (int r = WriteMachineIni(places, *modules, scan); r != kExitOk) return r;
  if (int r = StartDaemon(places, request.allowOther); r != kExitOk) return r;
  Json attached;
  if (int r = AttachStore(places, type, &attached); r != kExitOk) return r;
  ReportMounted(places, attached, scan, settingsRewritten);
  return kExitOk;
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
      return LocalFailure(ERROR_GEN_FAILURE,
                          "the daemon of " + machine + " has ended, but its mount record stays: " + recordError);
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
              << (queued != 0 ? "make " + Grouped(queued) + " queued cop" + (queued == 1 ? "y" : "ies")
                              : std::string("stop"))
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
                        "the daemon (pid " + std::to_string(pid) + ") of " + machine +
                            " is still running: it has made no progress for " + giveUpText.str() +
                            " s while finishing its queued work. It goes on by itself; run `vaultix unmount" +
                            (target.empty() ? " --machine " + machine : " " + key) +
                            "` again to keep waiting, and see " + machine +
                            "/vaultixd.log. Killing it (kill -9) loses the copies still queued");
  }
  std::string recordError;
  if (records.ForgetMachine(machine, &recordError) < 0) {
    std::cerr << "vaultix: the daemon stopped, but its mount record stays: " << recordError << "\n";
  }
  if (jsonOutput)
    PrintJson({{"ok", true}, {"machine", machine}, {"stopped", true}});
  else
    std::cout << "stopped the daemon of " << machine << "\n";
  return kExitOk;
}

}  // namespace vaultix::cli
