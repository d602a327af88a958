/*
 * Installs a signature file into one or more machines and reports the scanner state of one. An
 * update reads and checks the file once, before any machine is touched, then installs the same
 * bytes into each machine, going on past those that fail. The status combines what is on disk (the
 * signature file and the recorded scan choice) with the live state, which only a running daemon
 * can give. Both commands collect their result as JSON and print either that or plain text.
 */
#include "tools/vaultix/scanner_commands.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "platform/machine_config.h"
#include "tools/control/paths.h"
#include "tools/vaultix/command_context.h"
#include "tools/vaultix/scanner_files.h"

namespace vaultix::cli {

namespace fs = std::filesystem;
using control::Json;

namespace {

// The machines `scanner update` installs into: the one named (--machine or
// $VAULTIX_MACHINE), else every machine recorded as mounted and the default
// machine folder when it holds a machine.
std::vector<std::string> ScannerMachines(const std::string& machineOption) {
  const char* env = std::getenv("VAULTIX_MACHINE");
  // An empty VAULTIX_MACHINE counts as unset. A named machine is returned without looking for its
  // ini file, unlike the recorded ones below.
  if (!machineOption.empty() || (env != nullptr && *env)) return {MachineDir(machineOption)};
  std::vector<std::string> machines;
  for (const std::string& m : Records().Machines()) {
    if (fs::exists(m + "/" + platform::kMachineIniName)) machines.push_back(m);  // a record may outlive its folder
  }
  std::string home = MachineDir("");
  // The default folder may be among the records already; it is compared as an exact string so that
  // it is not updated twice.
  if (fs::exists(home + "/" + platform::kMachineIniName) &&
      std::find(machines.begin(), machines.end(), home) == machines.end()) {
    machines.push_back(home);
  }
  return machines;
}

}  // namespace

// The scanner loads its signature file when its machine starts and keeps
// it: a new one takes effect at the machine's next mount.
int ScannerUpdate(const std::string& file, const std::string& machineOption) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return LocalFailure(ERROR_FILE_NOT_FOUND, "cannot read the signature file " + file);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  uint32_t count = 0;
  // An empty string means no problem, here and from InstallSignatures. A file that fails the check
  // ends the command before any installed file is replaced.
  if (std::string problem = cli::CheckSignatures(bytes, &count); !problem.empty()) {
    return LocalFailure(13 /* ERROR_INVALID_DATA */,
                        "scanner update " + file + ": " + problem + "; the signature files in use stay");
  }
  std::vector<std::string> machines = ScannerMachines(machineOption);
  if (machines.empty())
    return LocalFailure(ERROR_PATH_NOT_FOUND,
                        "there is no machine to update (none is mounted; name one with --machine)");
  Json updated = Json::array();
  int exit = kExitOk;
  Json firstFailure;
  for (const std::string& machine : machines) {
    // One machine's failure does not keep the others from being updated. With three machines of
    // which the second fails, "machines" lists the first and third, "ok" is false, "error" is the
    // second's failure and the exit code is kExitRefused.
    if (std::string problem = cli::InstallSignatures(machine, bytes); !problem.empty()) {
      Json failure = cli::ErrorObject(ERROR_ACCESS_DENIED, "scanner update of " + machine + ": " + problem,
                                      cli::FailureKind::kRefused);
      if (!jsonOutput) cli::ReportFailure(failure, false);
      if (firstFailure.is_null()) firstFailure = failure;
      exit = kExitRefused;
      continue;
    }
    // Whether a daemon answers changes only what is reported; the signatures are installed by now
    // either way.
    bool running = DaemonAnswers(machine);
    updated.push_back({{"machine", machine}, {"signatureFile", cli::SignatureFile(machine)}, {"running", running}});
    if (!jsonOutput) {
      std::cout << "installed " << count << " signature" << (count == 1 ? "" : "s") << " into "
                << cli::SignatureFile(machine)
                << (running
                        ? ": the running daemon keeps the signatures it loaded; they take effect at the next mount\n"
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

// Returns kExitOk even with no daemon or no usable signature file: those are findings to report,
// not failures of the command.
int ScannerStatus(const std::string& machine) {
  uint32_t count = 0;
  std::ifstream in(cli::SignatureFile(machine), std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  // Reading through istreambuf_iterator leaves the stream's state flags alone, so `in` still tells
  // whether the file could be opened, even after reading to its end.
  std::string problem = in ? cli::CheckSignatures(bytes, &count) : "there is none";
  std::optional<bool> recorded = cli::RecordedScanChoice(machine);
  // Starts as the answer for a machine with no daemon. Null stands for what is not known: the
  // count when the signature file has a problem, the scan choice when none is recorded.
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
  // The order matters: `status` is looked into only after the call has succeeded, and the live
  // values replace the defaults together or not at all.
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
  // "scanning" is still null when no daemon runs, and get<bool>() on null would throw, so
  // "running" is tested first. With no recorded choice the text says the next mount scans, while
  // the JSON keeps null.
  std::cout << "scanning        "
            << (out["running"].get<bool>() ? (out["scanning"].get<bool>() ? "on" : "off")
                                           : std::string("no daemon runs; the next mount ") +
                                                 (recorded.value_or(true) ? "scans" : "does not scan (--no-scan)"))
            << "\n"
            << "signature file  " << cli::SignatureFile(machine) << ": "
            << (problem.empty() ? std::to_string(count) + " signatures" : problem) << "\n";
  // Prints nothing without a daemon, since the list then is still the empty default.
  for (const Json& f : out["heldBack"]) {
    std::cout << "held back       " << control::ReadableDrivePath(f["path"].get<std::string>()) << " since "
              << FileTimeText(f["flaggedUnix"])
              << (f["signature"].is_string() ? " (signature " + f["signature"].get<std::string>() + ")" : "") << "\n";
  }
  return kExitOk;
}

}  // namespace vaultix::cli
