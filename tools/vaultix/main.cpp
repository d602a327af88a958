// vaultix: the command line of Vaultix. Talks to the daemon vaultixd of a
// machine folder over its control socket (tools/control/protocol.h);
// `store init/show` work on a store directly, `mount` writes a machine for
// the user and starts the daemon. This file wires the command line
// (CLI11) to the command bodies, which live by family in *_commands.cpp.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/control/protocol.h"
#include "tools/vaultix/cli_output.h"
#include "tools/vaultix/command_context.h"
#include "tools/vaultix/command_set.h"
#include "tools/vaultix/demo.h"
#include "tools/vaultix/history_commands.h"
#include "tools/vaultix/mount_commands.h"
#include "tools/vaultix/restore_commands.h"
#include "tools/vaultix/scanner_commands.h"
#include "tools/vaultix/service.h"
#include "tools/vaultix/status_commands.h"
#include "tools/vaultix/store_commands.h"
#include "tools/vaultix/verify_commands.h"

namespace {

using namespace vaultix;
using namespace vaultix::cli;
using control::Json;

// Declares the whole command line with CLI11, binds its options to variables that live in main,
// and hands them to the one command body the line chose, whose result becomes the exit code. The
// order in main matters: the commands are declared first, then the words are taken apart by two
// helpers (one takes out --json, one looks for an unknown command name), and only then does CLI11
// parse and fill the variables. The machine folder and the call timeout are settled after the
// parse and before any command runs. A new command needs both a declaration and a branch in the
// chain at the end of main.
constexpr const char* kExitCodesText =
    "Exit codes:\n"
    "  0  success\n"
    "  1  usage error (bad command line, bad argument)\n"
    "  2  the daemon is not running or does not answer\n"
    "  3  an operation was refused or failed (the Win32 code and its meaning are shown)\n"
    "  4  verify found a protected file without an equal store copy (missing, drifted, marked, not protectable, "
    "baseline\n"
    "     not done yet), a file the scanner holds back, or copies a store refuses; resync left a copy that still "
    "differs\n"
    "  5  status: a store is degraded or unreachable, no store is attached, or protection is switched off\n"
    "Machine folder: --machine DIR, else $VAULTIX_MACHINE, else ~/.local/state/vaultix/machine.";

// The arguments without every "--json" before a "--"; *json is set when
// one was there.
std::vector<const char*> WithoutJsonFlag(int argc, char** argv, bool* json) {
  // The result holds argv's own pointers, not copies, so it is good for as long as argv is. *json
  // is only ever set to true here; the caller gives it its starting value.
  std::vector<const char*> args;
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    // The "--" itself is kept, so the parser still sees where the options end. `vaultix list
    // --json -- --json` becomes `vaultix list -- --json` with *json set: the first one is taken
    // out, the second stays a plain word.
    if (i != 0 && options && a == "--") options = false;
    // Word 0 is the program's name and stays whatever it reads, because the parser takes the first
    // word for the name and not for an argument.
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
  // `at` goes down the command tree as words match, and `prefix` collects the path for the
  // message. For `vaultix --machine /m store frobnicate` the option and its value are passed over,
  // `store` moves `at` down and makes the prefix "store ", and the result is "store frobnicate".
  const CLI::App* at = &app;
  std::string prefix;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return std::nullopt;
    // The form `--machine=/m` is one word and equals neither name tested below, so no further word
    // is skipped for it.
    if (a.starts_with("-")) {
      // The main options that take a value in the next word.
      if (at == &app && (a == "--machine" || a == "--timeout")) ++i;
      if (at != &app) return std::nullopt;  // a command's own options: the parser judges them
      continue;
    }
    // The filter that accepts everything asks for the declared commands; without an argument CLI11
    // would give only the parsed ones, and nothing is parsed yet. A command that has none below it
    // ends the walk, since the words after it are its arguments.
    if (at->get_subcommands([](const CLI::App*) { return true; }).empty()) return std::nullopt;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(std::string(a))) next = sub;
    }
    // A command with positionals as well as commands (`deleted [STORE]`
    // beside `deleted purge`): a word naming none of its commands is its
    // positional, for the parser to judge.
    if (next == nullptr && at->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty()) {
      // At the top level the prefix is still empty, so `vaultix frobnicate` gives just
      // "frobnicate".
      return prefix + std::string(a);
    }
    if (next == nullptr) return std::nullopt;
    prefix += std::string(a) + " ";
    at = next;
  }
  // The words ran out without a wrong name. A line that stops too early, such as `vaultix store`,
  // also ends here; the parser refuses it through require_subcommand.
  return std::nullopt;
}

}  // namespace

// CLI11 keeps references to the variables bound below and writes them during the parse. They must
// therefore stay in main's own scope, declared before the option that uses them, and hold their
// "not given" value until then.
int main(int argc, char** argv) {
  CLI::App app{"vaultix: real-time file protection into stores"};
  // Exactly one command per line, which is why the chain after the parse can return at the first
  // command it finds parsed.
  app.require_subcommand(1);
  // The main options (--machine, --timeout) are taken after a command too.
  app.fallthrough();
  app.set_version_flag("--version", std::string("vaultix ") + VAULTIX_VERSION);
  app.footer(kExitCodesText);
  std::string machineOption;
  app.add_option("--machine", machineOption, "machine folder of the daemon");
  // Declared so that the help lists it. WithoutJsonFlag normally takes the word out before the
  // parse and sets the same variable, which the parser leaves alone when it sees no flag.
  app.add_flag("--json", jsonOutput, "machine-readable output (one JSON document)");
  // 0 means not given: the PositiveNumber check refuses a 0 typed on the line, so the two cannot
  // be confused.
  double timeoutSeconds = 0;
  app.add_option("--timeout", timeoutSeconds,
                 "seconds to wait for the daemon to take the connection and to answer each request "
                 "(default: $VAULTIX_TIMEOUT, else 10 to connect, 30 to answer, 900 for verify, restore, deleted, "
                 "stats and attach)")
      ->check(CLI::PositiveNumber);

  auto* store = app.add_subcommand("store", "initialise or show a store")->require_subcommand(1);
  // The commands below `store` share storePath and storeOptions. That works because only one of
  // them can be parsed on a line, so a variable is never filled by two.
  std::string storePath;
  cli::StoreOptions storeOptions;
  auto* storeInit = store->add_subcommand("init", "write a store's settings and rules");
  storeInit
      ->add_option("STORE", storePath,
                   "the store: a folder (dir), a container file (vol), or a PostgreSQL database pg:CONNECTION (pg)")
      ->required();
  AddStoreOptions(storeInit, &storeOptions, false);
  std::string maxDeletedAge;
  storeInit->add_option("--max-deleted-age", maxDeletedAge, "keep a deleted copy at most this long (90m, 12h, 30d)");
  auto* storeRetention =
      store->add_subcommand("retention", "set how long deleted copies are kept at most (AGE or off)");
  std::string retentionAge;
  storeRetention->add_option("STORE", storePath)->required();
  storeRetention->add_option("AGE", retentionAge, "90m, 12h, 30d, or off")->required();
  storeRetention->add_option("--type", storeOptions.type)->check(CLI::IsMember({"dir", "vol", "pg"}));
  auto* storeVersions = store->add_subcommand("versions", "keep earlier versions of files edited in place (on or off)");
  // The "10m" is the value SetVersions receives when --quiet is absent, so the help text has to
  // change with it. A versionsKeep of 0 stands for no bound, and `--keep 0` therefore reads the
  // same as leaving the option out.
  std::string versionsOnOff, versionsQuiet = "10m", versionsMaxAge;
  uint32_t versionsKeep = 0;
  storeVersions->add_option("STORE", storePath)->required();
  storeVersions->add_option("STATE", versionsOnOff, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  storeVersions->add_option("--quiet", versionsQuiet,
                            "a change after this long without one opens a new version (default 10m)");
  storeVersions->add_option("--keep", versionsKeep, "keep at most this many versions of a file (default: no bound)");
  storeVersions->add_option("--max-age", versionsMaxAge, "keep a version at most this long (90m, 12h, 30d)");
  storeVersions->add_option("--type", storeOptions.type)->check(CLI::IsMember({"dir", "vol", "pg"}));
  auto* storeShow = store->add_subcommand("show", "show a store's settings and rules");
  storeShow->add_option("STORE", storePath)->required();
  storeShow->add_option("--type", storeOptions.type)->check(CLI::IsMember({"dir", "vol", "pg"}));

  // The parser fills the request's fields directly, except for scan and machineOption, which are
  // put in just before Mount is called.
  MountRequest mountRequest;
  auto* mount = app.add_subcommand("mount", "protect DIR into STORE and show it at MOUNTPOINT (starts the daemon)");
  mount->add_option("DIR", mountRequest.dir, "the directory to protect (drive C: of the machine)")->required();
  mount->add_option("MOUNTPOINT", mountRequest.mountpoint, "where programs work on DIR")->required();
  mount->add_option("--store", mountRequest.store, "the store: a folder, a container file or pg:CONNECTION")
      ->required();
  AddStoreOptions(mount, &mountRequest.storeOptions, true);
  mount->add_flag("--allow-other", mountRequest.allowOther,
                  "let every user reach the mount, the kernel checking the modes it shows (FUSE allow_other and "
                  "default_permissions; as a user other than root, /etc/fuse.conf needs user_allow_other)");
  // Two flags rather than one, because there are three cases: scan, do not scan, and nothing said.
  // Giving both is a usage error through excludes().
  bool mountScan = false, mountNoScan = false;
  auto* scanFlag = mount->add_flag(
      "--scan", mountScan,
      "check every file with the virus scanner before it is copied into the store (the default for a new machine)");
  mount
      ->add_flag(
          "--no-scan", mountNoScan,
          "copy without asking the virus scanner; recorded in the machine, so later mounts of it keep it until --scan")
      ->excludes(scanFlag);
  // This lifts the test for an empty directory only. A directory that is a mount point already, or
  // a machine whose daemon runs, is refused with --force as well.
  mount->add_flag("--force", mountRequest.force,
                  "mount over a MOUNTPOINT that is not empty: what it holds is hidden while mounted (not lost; it "
                  "shows again after unmount)");

  std::string unmountTarget;
  double unmountGiveUp = 60;
  auto* unmount = app.add_subcommand("unmount", "stop the daemon: flush all work, detach, unmount");
  // Optional: with a mountpoint the mount records tell the machine and --machine is not consulted;
  // without one, Unmount takes the machine folder that --machine or its defaults give.
  unmount->add_option("MOUNTPOINT", unmountTarget);
  unmount
      ->add_option("--give-up-after", unmountGiveUp,
                   "seconds without progress of the stopping daemon after which the wait gives up (default 60; "
                   "the wait goes on for as long as the daemon keeps working)")
      ->check(CLI::PositiveNumber);

  std::string attachPath, attachType;
  uint32_t attachParameter = 0;
  auto* attach = app.add_subcommand("attach", "attach a store (a DOS path, a host path on a drive, or pg:CONNECTION)");
  attach->add_option("STORE", attachPath)->required();
  attach->add_option("--type", attachType)->check(CLI::IsMember({"dir", "vol", "pg"}));
  attach->add_option("--parameter", attachParameter, "volume store capacity in MiB (0: none)");

  std::string detachWhat;
  auto* detach = app.add_subcommand("detach", "detach a store (its handle or path)");
  detach->add_option("STORE", detachWhat)->required();

  auto* list = app.add_subcommand("list", "list the attached stores");

  std::string excludeAction, excludePath;
  auto* exclude = app.add_subcommand("exclude", "add, remove or list the path exclusions of the running engine");
  exclude->add_option("ACTION", excludeAction)->required()->check(CLI::IsMember({"add", "remove", "list"}));
  // Not marked as required, since `exclude list` needs no path. The parser thus lets `exclude add`
  // through without one, and Exclude receives an empty string.
  exclude->add_option("PATH", excludePath, "a DOS path or a path under the mount (add and remove)");

  std::string enableState;
  auto* enable = app.add_subcommand("enable", "switch protection on or off, or show it");
  enable->add_option("STATE", enableState)->required()->check(CLI::IsMember({"on", "off", "status"}));

  std::string wherePath;
  auto* where = app.add_subcommand("where", "which stores hold copies of a file");
  where->add_option("PATH", wherePath, "a DOS path or a path under the mount")->required();

  RestoreRequest restoreRequest;
  auto* restore = app.add_subcommand("restore", "copy files back out of their store");
  restore->add_option("PATH", restoreRequest.paths)->required();
  restore->add_flag("--deleted", restoreRequest.deleted, "restore the latest deleted copy");
  restore->add_option("--to", restoreRequest.to, "destination directory or file (default: the file itself)");
  restore->add_flag("--overwrite", restoreRequest.overwrite, "replace an existing destination");
  restore->add_flag("--recursive", restoreRequest.recursive, "restore every file below each PATH (a folder)");
  restore->add_flag("--even-if-behind", restoreRequest.evenIfBehind,
                    "also restore a copy that is still being brought up to date (it may hold older bytes in places)");

  std::string deletedStore;
  auto* deleted = app.add_subcommand("deleted", "list the deleted areas");
  deleted->add_option("STORE", deletedStore, "a store handle or path (default: all)");
  cli::HistoryCommands historyCommands;
  cli::RestoreArguments restoreArguments;
  // These pointers lead into restoreRequest, so the history commands see what the parser writes
  // there for `restore`. restoreRequest has to outlive their use, and both `restore` and `deleted`
  // must exist before Register is called.
  restoreArguments.paths = &restoreRequest.paths;
  restoreArguments.to = &restoreRequest.to;
  restoreArguments.overwrite = &restoreRequest.overwrite;
  restoreArguments.recursive = &restoreRequest.recursive;
  restoreArguments.deleted = &restoreRequest.deleted;
  restoreArguments.evenIfBehind = &restoreRequest.evenIfBehind;
  historyCommands.Register(app, restore, restoreArguments, deleted);

  auto* scanner = app.add_subcommand("scanner", "the virus scanner: its signature file and the files it holds back")
                      ->require_subcommand(1);
  std::string signaturesPath;
  auto* scannerUpdate = scanner->add_subcommand(
      "update",
      "check a signature file and install it into the machine named, else every mounted machine and the default "
      "one; it takes effect at each machine's next mount");
  scannerUpdate->add_option("FILE", signaturesPath, "the new signature file (the format of SIGNS.DAT)")->required();
  auto* scannerStatus =
      scanner->add_subcommand("status", "whether scanning is on, the signature file, the files held back");
  auto* stats = app.add_subcommand("stats", "per-store usage, quota and next purge");
  auto* status = app.add_subcommand(
      "status", "protection, each store's health (exit 5 when one is degraded or unreachable), queued work");
  auto* verify = app.add_subcommand("verify", "check that every protected file has a store copy equal to it");
  // Three cases meet in this number: without --wait it stays -1, a bare `--wait` gives 600 through
  // default_str because expected(0, 1) allows the value to be left out, and `--wait 30` gives 30.
  double verifyWait = -1;
  verify->add_option("--wait", verifyWait, "first wait up to SECONDS for queued work and the baseline to finish")
      ->expected(0, 1)
      ->default_str("600");
  std::vector<std::string> resyncPaths;
  auto* resync = app.add_subcommand("resync", "bring every store copy that differs back to its live file");
  resync->add_option("PATH", resyncPaths,
                     "live files or folders (DOS paths or under the mount); default: all protected files");
  cli::DemoOptions demoOptions;
  auto* demo = cli::AddDemoCommand(&app, &demoOptions);
  cli::ServiceRequest serviceRequest;
  cli::StoreOptions serviceStoreOptions;  // passed on to the mount that sets the service up
  auto* enableService = cli::AddEnableServiceCommand(&app, &serviceRequest);
  AddStoreOptions(enableService, &serviceStoreOptions, true);
  auto* disableService = cli::AddDisableServiceCommand(&app, &serviceRequest);

  // The build asks for the completion script and the commands of the manual.
  if (std::optional<std::string> text = cli::CommandSetRequest(app, "vaultix", argc, argv)) {
    // Asked for once every command is declared, so that the text can cover them all, and before
    // the checks of the line, which gets here with its words unchanged.
    std::cout << *text;
    return kExitOk;
  }
  // --json is the command's, wherever it stands on the line (up to "--"),
  // so that it covers the parse's own errors too.
  std::vector<const char*> args = WithoutJsonFlag(argc, argv, &jsonOutput);
  // Looked for ahead of the parse so that the message can name the wrong word; CLI11 might instead
  // report that a command is missing.
  if (std::optional<std::string> unknown = UnknownCommand(app, args)) {
    return UsageError("unknown command '" + *unknown + "'; see vaultix --help");
  }
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the help text and gives 0 for it, as it does for the version below.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::ParseError& e) {
    // This handler has to come last: the help and version exceptions derive from ParseError and
    // would end up here as errors. Going through UsageError replaces the exit numbers CLI11 has of
    // its own.
    return UsageError(std::string(e.what()) + "; see vaultix --help");
  }
  // Most commands get this resolved folder. Mount, Unmount and ScannerUpdate get machineOption as
  // typed instead, since an absent --machine can mean something else to them than the default
  // folder.
  std::string machine = MachineDir(machineOption);
  // The option wins over the environment variable, and a variable set to nothing counts as not
  // set.
  if (timeoutSeconds == 0) {
    if (const char* env = std::getenv("VAULTIX_TIMEOUT"); env != nullptr && *env) {
      char* end = nullptr;
      timeoutSeconds = std::strtod(env, &end);
      // Text left over after the number is refused, so "10s" fails at the "s". The test is written
      // as !(x > 0) so that "nan" is refused too, which x <= 0 would let pass.
      if (*end != 0 || !(timeoutSeconds > 0))
        return UsageError(std::string("VAULTIX_TIMEOUT is no positive number of seconds: ") + env);
    }
  }
  // When neither source gave a value this stays 0 and no timeout is set, which leaves the separate
  // defaults for each kind of request in force.
  if (timeoutSeconds > 0) {
    // The cast drops fractions of a millisecond: 2.5 s becomes 2500, but 0.0004 s would become 0,
    // so the lower bound of 1 keeps a tiny value from turning into none.
    control::SetCallTimeout(
        std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(timeoutSeconds * 1000))));
  }

  if (demo->parsed()) return cli::RunDemo(demoOptions);
  serviceRequest.json = jsonOutput;
  // EnableService gets the parsed command itself besides the request; serviceStoreOptions is not
  // passed, so the store options given are read from the command.
  if (enableService->parsed()) return cli::EnableService(serviceRequest, *enableService);
  if (disableService->parsed()) return cli::DisableService(serviceRequest);
  if (storeInit->parsed()) return StoreInit(storePath, storeOptions, maxDeletedAge);
  if (storeRetention->parsed()) return StoreRetention(machine, storePath, storeOptions.type, retentionAge);
  if (storeVersions->parsed()) {
    // IsMember has let only "on" or "off" through, so whatever is not "on" is "off".
    return SetVersions(storePath, storeOptions.type, versionsOnOff == "on", versionsQuiet, versionsKeep,
                       versionsMaxAge);
  }
  if (storeShow->parsed()) return ShowStore(storePath, storeOptions.type);
  if (mount->parsed()) {
    // Left unset when neither flag was given, and Mount then keeps the choice recorded in the
    // machine, or scans if there is none. With --no-scan alone, mountScan is false and that is the
    // value stored.
    if (mountScan || mountNoScan) mountRequest.scan = mountScan;
    mountRequest.machineOption = machineOption;
    return Mount(mountRequest);
  }
  if (unmount->parsed()) return Unmount(unmountTarget, machineOption, unmountGiveUp);
  if (attach->parsed()) return Attach(machine, attachPath, attachType, attachParameter);
  if (detach->parsed()) return Detach(machine, detachWhat);
  if (list->parsed()) return ListStores(machine);
  if (exclude->parsed()) return Exclude(machine, excludeAction, excludePath);
  if (enable->parsed()) return Enable(machine, enableState);
  if (where->parsed()) return Where(machine, wherePath);
  if (scannerUpdate->parsed()) return ScannerUpdate(signaturesPath, machineOption);
  if (scannerStatus->parsed()) return ScannerStatus(machine);
  // Tested before `restore` and `deleted`, because a command below one of them, such as `deleted
  // purge`, leaves its parent parsed as well and would otherwise run the plain listing.
  if (historyCommands.Chosen()) {
    cli::HistoryTools tools;
    // The lambdas hold machine and storeOptions by reference, which is sound because Run returns
    // before main's variables go away.
    tools.ask = [&](const Json& request, Json* response) { return Ask(machine, request, response); };
    tools.askShowingProgress = [&](const Json& request, Json* response, const std::function<void(const Json&)>& show) {
      return AskShowingProgress(machine, request, response, show);
    };
    tools.refused = Refused;
    tools.usage = [](const std::string& text) { return UsageError(text); };
    tools.toDos = [](const Json& ping, const std::string& path) { return ToDos(ping, path); };
    tools.json = jsonOutput;
    // The list of places tried is dropped here; only the folder found, or none, is passed on.
    tools.moduleDir = [] {
      std::string tried;
      return ModuleDir(&tried);
    };
    tools.storeType = [&](const std::string& store) { return StoreType(storeOptions.type, store); };
    tools.machine = machine;
    return historyCommands.Run(tools);
  }
  if (restore->parsed()) return Restore(machine, restoreRequest);
  if (deleted->parsed()) return Deleted(machine, deletedStore);
  if (stats->parsed()) return Stats(machine);
  if (status->parsed()) return Status(machine);
  if (verify->parsed()) return Verify(machine, verifyWait);
  if (resync->parsed()) return Resync(machine, resyncPaths);
  // The parser has already refused a line without a command, so this is reached only by a command
  // that has no branch above.
  return kExitUsage;
}
