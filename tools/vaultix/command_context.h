// What every command body of vaultix shares: the output mode, the three
// ways a command fails, where the machine, the modules and the daemon are,
// and the one way to ask the daemon. The command families
// (store_commands.h, mount_commands.h, ...) build on these alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/win32_errors.h"
#include "tools/control/protocol.h"
#include "tools/vaultix/cli_output.h"
#include "tools/vaultix/mount_records.h"

namespace vaultix::cli {

// Whether the command answers with one JSON document (--json); set by
// main before a command runs, read by every report.
extern bool jsonOutput;

// ---- failing ----

// A failure answer of the daemon, reported in the one error shape (exit 3,
// or the kind the answer has).
int Refused(const control::Json& response);

// An operation this command refused or that failed here (exit 3).
int LocalFailure(uint32_t code, const std::string& text);

// A bad command line or setting (exit 1).
int UsageError(const std::string& text, uint32_t code = ERROR_INVALID_PARAMETER);

// ---- text ----

// Unix seconds in local time ("2027-01-02 10:00:00"); "never" for -1,
// "now" for 0, "-" for no number.
std::string FileTimeText(const control::Json& unixSeconds);

// ---- where things are ----

// The user's state folder of vaultix ($XDG_STATE_HOME/vaultix, else
// ~/.local/state/vaultix).
std::string HomeState();

// The machine folder: --machine, else $VAULTIX_MACHINE, else the home one.
std::string MachineDir(const std::string& option);

// The folder with VAULTIX.VXD and the providers, or nullopt; *tried gets
// the folders looked in.
std::optional<std::string> ModuleDir(std::string* tried);

// The vaultixd to start: $VAULTIXD, else the one beside this binary, else
// the one on PATH.
std::string DaemonBinary();

// The records of the mounts this user made.
MountRecords Records();

// The store type (1 dir, 2 vol, 3 pg) of `store`: as `type` says, else
// guessed from what is there or from its name (a pg: path is a PostgreSQL
// store).
uint32_t StoreType(const std::string& type, const std::string& store);

// ---- talking to the daemon ----

// Sends one request. On an unreachable daemon prints why and answers false
// (the caller exits with kExitUnreachable).
bool Ask(const std::string& machine, const control::Json& request, control::Json* response);

// Ask for a long request whose progress the daemon reports while it runs
// (daemon_progress.h): `show` gets its work each time it is polled.
bool AskShowingProgress(const std::string& machine, const control::Json& request, control::Json* response,
                        const std::function<void(const control::Json& work)>& show);

// Whether a daemon answers a ping for `machine` (nothing is reported).
bool DaemonAnswers(const std::string& machine);

// Asks, and prints the response with `human` when it succeeded (the
// response itself with --json). *answer (when given) receives the response.
template <typename Human>
int Run(const std::string& machine, const control::Json& request, Human human, control::Json* answer = nullptr) {
  control::Json own;
  control::Json& response = answer != nullptr ? *answer : own;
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
// host spelling when the daemon cannot be asked. `ping` is the daemon's
// answer to ping. *why (when given) receives the daemon's reason for a
// path on the machine that it cannot name; without it the reason is
// printed.
std::optional<std::string> ToDos(const control::Json& ping, const std::string& path, std::string* why = nullptr);

// Why the DOS path `dos` names no drive of the machine, or empty when its
// drive is one (ping's "drives").
std::string MissingDrive(const control::Json& ping, const std::string& dos);

// The DOS path of `path` on a drive of the machine, for a command that
// names one file or store: pings the daemon, then refuses (usage error) a
// path it cannot name (`path` + `unnamed` when the daemon gives no reason)
// and a DOS path on no drive of the machine. kExitOk with *dos, or the
// exit of what it reported.
int DosPathOnDrive(const std::string& machine, const std::string& path, const std::string& unnamed, std::string* dos);

// A store named on the line as the daemon takes it: its handle when
// `what` is a number, else its DOS path (the spelling given
// when the daemon cannot name it); *isHandle tells which. Nothing when the
// daemon does not answer (reported: exit kExitUnreachable).
std::optional<control::Json> StoreNamed(const std::string& machine, const std::string& what, bool* isHandle);

}  // namespace vaultix::cli
