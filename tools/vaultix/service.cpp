/*
 * Sets up and removes the systemd user service that protects one folder. The folder's canonical
 * path is the key to it all: ServiceInstance escapes it into an instance name, from which the unit
 * name and machine folder follow, and the path itself places the environment file. EnableService
 * first tries a real mount and unmount through this same program, then writes the settings, and
 * only then calls systemctl. DisableService derives the same names again, stops the unit and
 * deletes the settings. Other programs are run through RunProgram, which waits for them and keeps
 * their output.
 */
#include "tools/vaultix/service.h"

#include "tools/vaultix/cli_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "platform/win32_errors.h"
#include "tools/control/paths.h"
#include "tools/control/pg_store_path.h"

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;

// The outcome of RunProgram. `exit` stays -1 when no temporary file could be made, when fork
// failed or when the program was ended by a signal, so a test against 0 covers these cases too.
struct Ran {
  int exit = -1;  // 127: the program could not be run
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, with no error told apart from an empty
// file.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `argv` (argv[0] looked up on $PATH) with stdin from /dev/null and
// its output kept in temporary files, so that neither pipe can fill.
Ran RunProgram(const std::vector<std::string>& argv) {
  Ran ran;
  char outPath[] = "/tmp/vaultix-run-out-XXXXXX";
  char errPath[] = "/tmp/vaultix-run-err-XXXXXX";
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  if (outFd < 0 || errFd < 0) {
    ran.err = "cannot make a temporary file";
    // One of the two files may have been made before the other failed, so each is closed and
    // removed on its own.
    if (outFd >= 0) close(outFd), unlink(outPath);
    if (errFd >= 0) close(errFd), unlink(errPath);
    return ran;
  }
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> args;
    // The pointers refer to strings in the child's own copy of `argv`, which stay in place until
    // execvp replaces the process. The null pointer added after them ends the list, as execvp
    // requires.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Descriptor 2 is already the error file, so this message reaches the parent in ran.err, and
    // Systemctl quotes it for exit 127.
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could otherwise write the parent's pending output a second time.
    _exit(127);
  }
  close(outFd);
  close(errFd);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) ran.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The files are read only after waitpid, when the program has ended. They are opened anew by
  // path, so the reading starts at the beginning wherever the child's writing stopped.
  ran.out = ReadWhole(outPath);
  ran.err = ReadWhole(errPath);
  unlink(outPath);
  unlink(errPath);
  return ran;
}

// Only newlines and spaces at the end are removed; leading space stays.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A value that is not an absolute path is treated as unset. With XDG_STATE_HOME=state and
// HOME=/home/you, the fallback .local/state gives /home/you/.local/state.
std::string XdgHome(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/" + fallback;
}

std::string MachineFolder(const std::string& instance) {
  return XdgHome("XDG_STATE_HOME", ".local/state") + "/vaultix/services/" + instance;
}

// The unit's EnvironmentFile=%E/vaultix/folders%f.env: the folder's path
// below a folder of settings.
std::string EnvironmentFile(const std::string& dir) {
  // `dir` has to be absolute, since its leading slash is what separates it from "folders".
  return XdgHome("XDG_CONFIG_HOME", ".config") + "/vaultix/folders" + dir + ".env";
}

// systemd takes the settings' file name as a pattern: a folder whose path
// holds a pattern character could not be named by it.
bool NameableBySystemd(const std::string& dir) { return dir.find_first_of("*?[\\") == std::string::npos; }

std::string UnitName(const std::string& instance) { return "vaultix@" + instance + ".service"; }

std::string SelfBinary() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it. If the
  // link cannot be read, the bare name is returned and execvp looks it up on $PATH.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "vaultix";
  buffer[n] = 0;
  return buffer;
}

// A value of a systemd environment file: in double quotes, where a
// backslash keeps each of \ " $ ` as it is.
std::string EnvironmentValue(const std::string& value) {
  std::string quoted = "\"";
  for (char c : value) {
    // For example, the path /a$b"c is written as "/a\$b\"c".
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Whether the running command answers in JSON (set by EnableService and
// DisableService from their request).
bool answerJson = false;

// Reports through ReportFailure and returns its result, so callers can write `return Failed(...)`.
// Only a usage failure carries ERROR_INVALID_PARAMETER; the other kinds carry ERROR_GEN_FAILURE.
int Failed(const std::string& text, FailureKind kind = FailureKind::kRefused) {
  return ReportFailure(
      ErrorObject(kind == FailureKind::kUsage ? ERROR_INVALID_PARAMETER : ERROR_GEN_FAILURE, text, kind), answerJson);
}

// Runs systemctl --user with `args`; on failure says why, naming a user
// service manager that cannot be reached as such.
bool Systemctl(const std::vector<std::string>& args, std::string* failure) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran ran = RunProgram(argv);
  if (ran.exit == 0) return true;
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  // The error output explains a failure best; standard output is quoted only when there is none.
  std::string said = Trimmed(ran.err.empty() ? ran.out : ran.err);
  if (ran.exit == 127) {
    *failure = "systemctl --user is not available: systemctl cannot be run (" + said + ")";
  } else if (said.find("connect to bus") != std::string::npos || said.find("XDG_RUNTIME_DIR") != std::string::npos ||
             said.find("not been booted with systemd") != std::string::npos) {
    *failure = "systemctl --user is not available: no user service manager answers (" + said +
               "); log in to a systemd session, or keep using `vaultix mount`";
  } else {
    *failure = "`" + command + "` failed (exit " + std::to_string(ran.exit) + "): " + said;
  }
  return false;
}

// The options given on `command` other than its positionals and --store,
// as words for `vaultix mount`: the mount takes the same ones.
std::vector<std::string> PassedOptions(const CLI::App& command) {
  std::vector<std::string> words;
  for (const CLI::Option* option : command.get_options()) {
    // Positionals are left out because EnableService puts them on the mount's command line itself;
    // an option without a long name has no word to be passed as.
    if (option->get_positional() || option->count() == 0 || option->get_lnames().empty()) continue;
    const std::string name = "--" + option->get_lnames().front();
    if (name == "--store" || name == "--help") continue;
    if (option->get_expected_max() == 0) {  // a flag
      words.push_back(name);
      continue;
    }
    // The name is repeated before each value: an option that holds the results a and b becomes
    // `--name a --name b`. No value is split or quoted, since the words go to execvp and not to a
    // shell.
    for (const std::string& value : option->results()) {
      words.push_back(name);
      words.push_back(value);
    }
  }
  return words;
}

}  // namespace

std::string ServiceInstance(const std::string& dir, std::string* error) {
  // The path is handed over as given, so callers resolve it first; two spellings of one folder
  // could otherwise yield two instances.
  Ran ran = RunProgram({"systemd-escape", "--path", dir});
  if (ran.exit != 0) {
    *error = "cannot name the service of " + dir + ": systemd-escape --path failed (" + Trimmed(ran.err) + ")";
    return "";
  }
  return Trimmed(ran.out);
}

CLI::App* AddEnableServiceCommand(CLI::App* app, ServiceRequest* request) {
  auto* command = app->add_subcommand(
      "enable-service",
      "protect DIR into STORE at MOUNTPOINT from now on and at every login: the systemd user service vaultix@ "
      "(restarted when it fails)");
  command->add_option("DIR", request->dir, "the directory to protect")->required();
  command->add_option("MOUNTPOINT", request->mountpoint, "where programs work on DIR")->required();
  command->add_option("--store", request->store, "the store")->required();
  command->add_flag("--allow-other", request->allowOther, "let every user reach the mount (as for mount)");
  command->add_flag("--force", request->force, "mount over a MOUNTPOINT that is not empty (as for mount)");
  return command;
}

CLI::App* AddDisableServiceCommand(CLI::App* app, ServiceRequest* request) {
  auto* command = app->add_subcommand(
      "disable-service", "stop the service of DIR (its work flushed, the mount removed) and no longer start it");
  command->add_option("DIR", request->dir, "the protected directory")->required();
  return command;
}

int EnableService(const ServiceRequest& request, const CLI::App& command) {
  answerJson = request.json;
  std::error_code fsError;
  if (!fs::is_directory(request.dir, fsError)) {
    return Failed("the directory to protect, " + request.dir + ", does not exist", FailureKind::kUsage);
  }
  // Symbolic links and `..` are resolved, so that enabling by one spelling and disabling by
  // another arrive at the same instance.
  std::string dir = fs::canonical(request.dir).string();
  std::string error;
  std::string instance = ServiceInstance(dir, &error);
  if (instance.empty()) return Failed(error);
  const std::string machine = MachineFolder(instance);
  if (!NameableBySystemd(dir)) {
    return Failed("the path of " + dir +
                  " holds one of * ? [ \\, which systemd reads as a pattern in the service's "
                  "settings file name: protect a folder without them, or keep using `vaultix mount`");
  }
  const std::string environment = EnvironmentFile(dir);

  // One real mount writes the machine and proves that it mounts.
  const std::string self = SelfBinary();
  std::vector<std::string> mount{self, "--machine",        machine,   "mount",
                                 dir,  request.mountpoint, "--store", request.store};
  for (const std::string& word : PassedOptions(command)) mount.push_back(word);
  Ran mounted = RunProgram(mount);
  if (mounted.exit != 0) {
    // The mount's own words say why; they go into the one answer.
    std::string why = mounted.err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // The prefix is nine characters long; it is cut so that the program's name does not appear in
    // the middle of the new message.
    if (why.rfind("vaultix: ", 0) == 0) why = why.substr(9);
    return Failed(
        "the folder does not mount, so no service is set up for it (a service of it that runs already is "
        "changed by `vaultix disable-service " +
            dir + "` first): " + why,
        mounted.exit == kExitUsage ? FailureKind::kUsage : FailureKind::kRefused);
  }
  // The trial mount has to be gone before systemd starts the service, which uses the same machine
  // folder and mountpoint.
  Ran unmounted = RunProgram({self, "--machine", machine, "unmount"});
  if (unmounted.exit != 0) return Failed("the trial mount of " + machine + " did not stop: " + unmounted.err);

  // A PostgreSQL store's path is kept as given (a server, no host file).
  const bool pg = control::IsPgStorePath(request.store);
  // The store is resolved only now because the trial mount may have created it, and canonical
  // fails on a path that does not exist.
  std::string store = pg ? request.store : fs::canonical(control::AbsoluteHostPath(request.store), fsError).string();
  if (fsError) return Failed("the store " + request.store + " is not there after the mount: " + fsError.message());
  std::string type;
  // An explicit --type wins. The option is added by the caller and not in this document's
  // registration, so its absence is allowed for. Otherwise a PostgreSQL path gives pg, a regular
  // file gives vol and everything else dir.
  if (const CLI::Option* t = command.get_option_no_throw("--type"); t != nullptr && t->count() != 0) {
    type = t->results().front();
  } else {
    type = pg ? "pg" : fs::is_regular_file(store) ? "vol" : "dir";
  }
  std::string mountpoint = fs::canonical(request.mountpoint, fsError).string();
  if (fsError) return Failed("cannot resolve the mountpoint " + request.mountpoint + ": " + fsError.message());

  // A failure here is not reported by itself; the file below then cannot be opened and the check
  // of the stream answers for it.
  fs::create_directories(fs::path(environment).parent_path(), fsError);
  {
    // The block closes the stream, and so flushes the settings, before systemctl starts the unit
    // that reads them.
    std::ofstream out(environment, std::ios::trunc);
    out << "# The settings of the service " << UnitName(instance) << ", written by vaultix enable-service.\n"
        << "VAULTIX_PROTECTED=" << EnvironmentValue(dir) << "\n"
        << "VAULTIX_MACHINE=" << EnvironmentValue(machine) << "\n"
        << "VAULTIX_MOUNTPOINT=" << EnvironmentValue(mountpoint) << "\n"
        << "VAULTIX_STORE=" << EnvironmentValue(store) << "\n"
        << "VAULTIX_STORE_TYPE=" << type << "\n"
        << "VAULTIX_DAEMON_OPTIONS=" << (request.allowOther ? "--allow-other" : "") << "\n";
    if (!out.good()) return Failed("cannot write " + environment);
  }

  std::string failure;
  // The settings are kept when this fails, and the message names their file.
  if (!Systemctl({"enable", "--now", UnitName(instance)}, &failure)) {
    return Failed(failure + "\n  (the service's settings are written: " + environment + ")");
  }
  if (answerJson) {
    PrintJson({{"ok", true},
               {"service", UnitName(instance)},
               {"dir", dir},
               {"store", store},
               {"mountpoint", mountpoint},
               {"machine", machine}});
    return kExitOk;
  }
  std::cout << dir << " is protected into " << store << " by the service " << UnitName(instance) << "; work in "
            << mountpoint << "\n"
            << "machine " << machine << " (`vaultix --machine " << machine << " status`); log: journalctl --user -u "
            << UnitName(instance) << "\n";
  return kExitOk;
}

int DisableService(const ServiceRequest& request) {
  answerJson = request.json;
  std::error_code fsError;
  std::string dir = fs::canonical(request.dir, fsError).string();
  // canonical needs an existing folder. For one deleted since, the written path is made absolute
  // without following links, which finds the instance only if that path equals the canonical one
  // used when enabling.
  if (fsError) dir = control::AbsoluteHostPath(request.dir);  // a folder gone since: named as written
  std::string error;
  std::string instance = ServiceInstance(dir, &error);
  if (instance.empty()) return Failed(error);
  std::string failure;
  // On failure the environment file stays, so a unit that is still enabled keeps its settings.
  if (!Systemctl({"disable", "--now", UnitName(instance)}, &failure)) return Failed(failure);
  // The result is not looked at: a settings file that is already gone does not make the command
  // fail.
  fs::remove(EnvironmentFile(dir), fsError);
  if (answerJson) {
    PrintJson({{"ok", true}, {"service", UnitName(instance)}, {"dir", dir}, {"stopped", true}});
    return kExitOk;
  }
  std::cout << "stopped and disabled the service " << UnitName(instance) << " of " << dir << "\n";
  return kExitOk;
}

}  // namespace vaultix::cli
