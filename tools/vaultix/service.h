// `vaultix enable-service` and `vaultix disable-service`: a protected
// folder run by the systemd user service vaultix@.service, one instance
// per folder, named by the folder's escaped path (`systemd-escape --path`).
//
// An instance's settings:
//   - its machine folder $XDG_STATE_HOME/vaultix/services/INSTANCE (default
//     ~/.local/state/...), whose machine.ini `vaultix mount` writes: the
//     service is set up by one real `vaultix mount` and `unmount` there,
//     which checks the folders, initialises the store when asked to and
//     shows that the mount works before systemd is told anything;
//   - its environment file $XDG_CONFIG_HOME/vaultix/folders/DIR.env
//     (default ~/.config/...; DIR the folder's absolute path, so that
//     /home/you/Documents has folders/home/you/Documents.env), which the
//     unit reads: VAULTIX_MACHINE,
//     VAULTIX_MOUNTPOINT, VAULTIX_STORE (host path), VAULTIX_STORE_TYPE
//     (dir or vol) and VAULTIX_DAEMON_OPTIONS (--allow-other or nothing).
// The unit runs `vaultixd --foreground --machine ... --mount ... --attach
// ...` with them, after clearing a stale mount left by a daemon that died.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace vaultix::cli {

struct ServiceRequest {
  std::string dir;
  std::string mountpoint;
  std::string store;
  bool allowOther = false;
  bool force = false;
  bool json = false;  // answer with the command's one JSON document (cli_output.h)
};

// Registers `enable-service DIR MOUNTPOINT --store STORE [--allow-other]
// [--force]` on `app`. The caller adds mount's store options to the
// answered subcommand; every option given on it is passed on to `vaultix
// mount` as written.
CLI::App* AddEnableServiceCommand(CLI::App* app, ServiceRequest* request);

// Registers `disable-service DIR` on `app`.
CLI::App* AddDisableServiceCommand(CLI::App* app, ServiceRequest* request);

// Sets up the instance for request.dir (see above) and runs `systemctl
// --user enable --now` on it, which returns once the daemon is ready.
// Answers the exit code: 0 done, 1 usage (a folder is missing), 3 a step
// failed (what failed and why on stderr; a missing or unusable `systemctl
// --user` is named as such, the settings being written by then).
int EnableService(const ServiceRequest& request, const CLI::App& command);

// Runs `systemctl --user disable --now` on the instance of request.dir
// (which stops its daemon: its work is flushed, the folder unmounted) and
// removes the instance's environment file; the machine folder stays.
// Exit codes as for EnableService.
int DisableService(const ServiceRequest& request);

// The instance name of `dir` (`systemd-escape --path`); empty with *error
// when it cannot be had.
std::string ServiceInstance(const std::string& dir, std::string* error);

}  // namespace vaultix::cli
