// vaultixd: runs one machine (its folder's machine.ini, which loads the
// driver), serves its control socket and, when asked, mounts one of its
// drives with FUSE.
//
//   vaultixd --machine DIR [--mount MOUNTPOINT [--drive C] [--allow-other]] [--foreground]
//            [--attach STORE [--store-type dir|vol|pg]] [--journal]
//            [--max-connections N] [--max-client-connections N] [--idle-seconds S]
//
// Files in DIR: vaultixd.lock (held while the daemon runs: a second daemon
// of the same folder is refused), vaultixd.pid, vaultixd.sock (the control
// socket, tools/control/protocol.h), vaultixd.log; the pid file and the log
// are made (or put back to) mode 0600 at every start. A drive whose host
// directory is DIR/staging is the staging drive of restores.
//
// Without --foreground the daemon detaches and the starting process
// returns once the daemon is ready (exit 0) or has failed (exit 1, the
// reason on stderr). Ready means: the machine runs, the driver's device is
// open, the mount (when asked) is up, the store of --attach (when given)
// is attached and the socket answers "ping". At that moment the daemon
// also tells a service manager that waits for it (sd_notify "READY=1"
// when $NOTIFY_SOCKET names one; nothing otherwise), and "STOPPING=1"
// when it starts to shut down.
//
// Logging: to DIR/vaultixd.log (and stderr with --foreground); to the
// journal instead when run by systemd with stderr connected to the
// journal ($JOURNAL_STREAM names stderr) or with --journal: one line per
// event on stderr, with sd-daemon's "<N>" level prefix and no time stamp
// (the journal keeps its own), and no log file.
//
// Shutdown, on SIGINT, SIGTERM or the "shutdown" request, in this order:
//   1. The control socket stops: no new request is taken, the one in the
//      agent is finished (so no attach or detach is cut in half).
//   2. The FUSE mount is unmounted: every file still open through it gets
//      its final close, and from then on no file request of a Linux
//      program reaches the machine. Done before the engine is stopped, so
//      no write arrives after the engine detached its volumes (it would
//      reach the live file and never its store copies).
//   3. The agent closes the driver's device.
//   4. The machine stops as the platform stops: Kernel32_Shutdown makes
//      the driver run all deferred work now (every pending range and
//      whole-file copy is made on the shutting-down thread), then detach
//      every volume (which flushes again, closes each "$CFG" and clears its
//      in-use flag); the platform then waits for the driver's threads and
//      unmounts the drives.
//   5. The socket, the pid file and the lock are removed.
// Exit codes: 0 stopped cleanly; 1 could not start; 3 another daemon
// serves the folder.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-daemon.h>

#include "platform/machine.h"
#include "platform/thread_safety.h"
#include "tools/control/paths.h"
#include "tools/control/pg_store_path.h"
#include "tools/control/protocol.h"
#include "tools/vaultixd/agent_thread.h"
#include "tools/vaultixd/mount_seam.h"
#include "tools/vaultixd/server.h"

namespace {

namespace fs = std::filesystem;
using namespace vaultix;

constexpr int kExitStarted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBusy = 3;

Mutex logMutex;
FILE* logFile = nullptr;
bool logToStderr = false;
bool logToJournal = false;

// Severities of the journal's "<N>" prefixes (sd-daemon.h).
enum class Severity { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Whether stderr is the journal stream systemd connected: $JOURNAL_STREAM
// is "DEVICE:INODE" of that stream, and stays set in programs that the
// service starts with another stderr.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

void Log(const std::string& text, Severity severity = Severity::kInfo) {
  MutexLock lock(logMutex);
  if (logToJournal) {
    // The journal takes one entry per line: an event's text stays on one.
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(severity), line.c_str());
    std::fflush(stderr);
    return;
  }
  char stamp[32];
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  if (logFile != nullptr) {
    std::fprintf(logFile, "%s [%d] %s\n", stamp, static_cast<int>(getpid()), text.c_str());
    std::fflush(logFile);
  }
  if (logToStderr) std::fprintf(stderr, "vaultixd: %s\n", text.c_str());
}

// Tells the process that started a detached daemon how the start went:
// "" for ready, else the reason. Writes once.
struct StartReport {
  int fd = -1;
  void Send(const std::string& failure) {
    if (fd < 0) return;
    std::string text = failure.empty() ? "ready\n" : "failed: " + failure + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
    fd = -1;
  }
};

std::string ReadPid(const std::string& path) {
  std::ifstream in(path);
  std::string pid;
  in >> pid;
  return pid;
}

// Opens `path` as a stream with `flags` for open(2), made (or left) mode
// 0600 whatever the umask and whatever mode an existing file had.
FILE* OpenOwnerOnly(const std::string& path, int flags, const char* streamMode) {
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, streamMode);
  if (f == nullptr) close(fd);
  return f;
}

// The parent of a detached start: waits for the child's report.
int AwaitChild(int fd) {
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(fd);
  if (text == "ready\n") return kExitStarted;
  if (text.empty()) text = "the daemon ended before it was ready (see vaultixd.log)\n";
  std::fprintf(stderr, "vaultixd: %s", text.c_str());
  return text.find("another vaultixd") != std::string::npos ? kExitBusy : kExitFailed;
}

// Attaches the store of --attach through the agent, as `vaultix attach`
// would: a host path becomes the DOS path of the drive that holds it.
bool AttachStore(daemon::Agent* agent, const std::vector<control::HostDrive>& drives, const std::string& store,
                 const std::string& typeOption, std::string* error) {
  std::string dos = store;
  // Without a type, a host path names a volume store when it is a file.
  uint32_t type = typeOption == "vol" ? 2 : 1;
  if (control::IsPgStorePath(store)) {
    type = control::kPgStoreType;
  } else if (!control::IsDosPath(store)) {
    std::string host = control::AbsoluteHostPath(store);
    std::optional<std::string> named = control::HostToDos(drives, host);
    if (!named) {
      *error = "the store " + host + " is on no drive of the machine";
      return false;
    }
    dos = *named;
    if (typeOption.empty() && fs::is_regular_file(host)) type = 2;
  }
  control::Json response = agent->Submit({{"op", "attach"}, {"path", dos}, {"type", type}});
  if (!response.value("ok", false)) {
    *error = "cannot attach the store " + control::RedactedPgStorePath(dos) + ": " +
             response.value("detail", std::string()) + ": " + response.value("name", std::string()) + " " +
             response.value("message", std::string());
    return false;
  }
  Log("attached the store " + control::RedactedPgStorePath(dos) + " as volume " +
      response.value("handle", control::Json()).dump());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vaultixd: runs a Vaultix machine and serves its control socket"};
  std::string machineArg, mountpoint, drive = "C";
  bool foreground = false;
  bool allowOther = false;
  app.add_option("--machine", machineArg, "machine folder (holds machine.ini)")->required();
  app.add_option("--mount", mountpoint, "mount a drive of the machine at this directory (FUSE)");
  app.add_option("--drive", drive, "the drive to mount (letter)")->check([](const std::string& s) {
    return s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0])) ? std::string() : "a drive letter";
  });
  app.add_flag("--allow-other", allowOther, "with --mount: let every user reach the mount (FUSE allow_other)");
  app.add_flag("--foreground", foreground, "stay in the foreground and log to stderr too");
  std::string attachStore, storeType;
  app.add_option("--attach,--store", attachStore,
                 "attach this store before the daemon is ready: a DOS path, a host path on a drive of the machine, or "
                 "a PostgreSQL store pg:CONNECTION (pg:host=... dbname=..., pg:service=NAME; no password: use "
                 "~/.pgpass or pg_service.conf)");
  app.add_option("--store-type", storeType,
                 "with --attach: dir (a folder), vol (a container file) or pg; guessed from the store")
      ->check(CLI::IsMember({"dir", "vol", "pg"}));
  bool journal = false;
  app.add_flag("--journal", journal,
               "log to the journal: \"<N>\"-prefixed lines on stderr instead of the log file (the default when "
               "$JOURNAL_STREAM names stderr)");
  daemon::ServerLimits limits;
  double idleSeconds = static_cast<double>(limits.idle.count()) / 1000;
  app.add_option("--max-connections", limits.maxConnections, "control connections served at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_option("--max-client-connections", limits.maxClientConnections,
                 "control connections served at once for one client process")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_option("--idle-seconds", idleSeconds,
                 "close a control connection that sends no complete request for this long")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 86400.0));
  unsigned retentionSeconds = 60;
  app.add_option("--retention-check-seconds", retentionSeconds,
                 "how often each store's longest age of deleted copies is enforced")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  app.footer(
      "Exit codes: 0 ok, 1 could not start, 2 usage, 3 another daemon serves the machine folder.\n"
      "Stops on SIGINT/SIGTERM: control socket, then FUSE unmount, then the driver's shutdown flush and detach.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  limits.idle = std::chrono::milliseconds(static_cast<long long>(idleSeconds * 1000));

  std::error_code fsError;
  std::string dir = fs::canonical(machineArg, fsError).string();
  if (fsError || !fs::is_directory(dir)) {
    std::fprintf(stderr, "vaultixd: the machine folder %s does not exist\n", machineArg.c_str());
    return kExitFailed;
  }
  std::string lockPath = dir + "/" + control::kLockName;
  std::string pidPath = dir + "/" + control::kPidName;
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    std::fprintf(stderr, "vaultixd: cannot open %s: %s\n", lockPath.c_str(), strerror(errno));
    return kExitFailed;
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    std::string pid = ReadPid(pidPath);
    std::fprintf(stderr, "vaultixd: another vaultixd%s already serves the machine %s\n",
                 pid.empty() ? "" : (" (pid " + pid + ")").c_str(), dir.c_str());
    return kExitBusy;
  }

  StartReport report;
  if (!foreground) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      std::perror("vaultixd: pipe");
      return kExitFailed;
    }
    pid_t child = fork();
    if (child < 0) {
      std::perror("vaultixd: fork");
      return kExitFailed;
    }
    if (child > 0) {
      close(pipeFds[1]);
      return AwaitChild(pipeFds[0]);
    }
    close(pipeFds[0]);
    report.fd = pipeFds[1];
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      if (!journal) dup2(null, 2);  // --journal: stderr is where the log goes
      close(null);
    }
  } else {
    logToStderr = true;
  }
  // The log names the user's files and the pid file who serves them: both
  // are the owner's alone, also when an older daemon left them looser.
  logToJournal = journal || StderrIsJournal();
  std::string logPath = dir + "/" + control::kLogName;
  if (!logToJournal) logFile = OpenOwnerOnly(logPath, O_WRONLY | O_CREAT | O_APPEND, "a");
  {
    FILE* pid = OpenOwnerOnly(pidPath, O_WRONLY | O_CREAT | O_TRUNC, "w");
    if (pid != nullptr) {
      std::fprintf(pid, "%d\n", static_cast<int>(getpid()));
      std::fclose(pid);
    }
  }
  auto fail = [&](const std::string& why) {
    Log("cannot start: " + why, Severity::kError);
    report.Send(why);
    unlink(pidPath.c_str());
    return kExitFailed;
  };

  // Signals are taken by sigwait in this thread only; every thread started
  // from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Log("starting the machine " + dir);
  platform::Machine machine;
  platform::Failure machineError;
  if (uint32_t r = machine.Start(dir, &machineError)) {
    return fail("the machine does not start (" + control::CodeName(r) + "): " + machineError.text);
  }
  for (const platform::ModuleLoad& load : machine.FailedLoads()) {
    Log("module " + load.path + " (" + load.source + ") did not load: " + control::CodeName(load.code) + " " +
            load.text,
        Severity::kWarning);
  }

  daemon::AgentSetup setup;
  setup.machineDir = dir;
  setup.retentionCheck = std::chrono::seconds(retentionSeconds);
  // What the agent reports between requests are store copies falling
  // behind or catching up and names left unprotected.
  setup.log = [](const std::string& text) { Log(text, Severity::kWarning); };
  // The PostgreSQL store's provider lies beside the driver's module.
  for (const platform::ModuleLoad& load : machine.ModuleLoads()) {
    size_t slash = load.path.find_last_of('\\');
    if (load.code == 0 && slash != std::string::npos &&
        control::UpperAscii(load.path.substr(slash + 1)) == "VAULTIX.VXD") {
      setup.pgProviderModule = load.path.substr(0, slash + 1) + "VXPg95.VXD";
    }
  }
  for (const platform::DriveMapping& d : machine.Config().drives) {
    setup.drives.push_back({d.letter, control::AbsoluteHostPath(d.hostDir)});
    if (control::AbsoluteHostPath(d.hostDir) == control::AbsoluteHostPath(dir + "/staging"))
      setup.stagingDrive = d.letter;
  }
  std::string error;
  std::unique_ptr<daemon::DriveMount> mount;
  if (!mountpoint.empty()) {
    std::string absolute = control::AbsoluteHostPath(mountpoint);
    mount = daemon::MountDrive(letter, absolute, allowOther, &error);
    if (mount == nullptr) {
      machine.Stop();
      return fail("cannot mount drive " + std::string(1, letter) + ": at " + absolute + ": " + error);
    }
    Log("drive " + std::string(1, letter) + ": mounted at " + absolute);
    setup.mountDrive = letter;
    setup.mountpoint = absolute;
  }
  daemon::Agent served(setup);
  if (!served.Start(&error)) {
    if (mount) mount->Stop();
    machine.Stop();
    return fail(error);
  }

  if (!attachStore.empty()) {
    std::string storeError;
    if (!AttachStore(&served, setup.drives, attachStore, storeType, &storeError)) {
      if (mount) mount->Stop();
      served.Stop();
      machine.Stop();
      return fail(storeError);
    }
  }

  daemon::Server server(
      &served, [](const std::string& text) { Log(text); }, [] { kill(getpid(), SIGTERM); }, limits);
  if (!server.Listen(control::SocketPath(dir), &error)) {
    if (mount) mount->Stop();
    served.Stop();
    machine.Stop();
    return fail(error);
  }
  Log("ready: serving " + control::SocketPath(dir));
  report.Send("");
  sd_notify(0, "READY=1");

  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  sd_notify(0, "STOPPING=1");
  Log(std::string("stopping on ") + strsignal(signalNumber), Severity::kNotice);

  server.Stop();
  Log("control socket closed");
  if (mount) {
    mount->Stop();
    Log("drive unmounted");
  }
  served.Stop();
  machine.Stop();
  Log("machine stopped: deferred work flushed, volumes detached");
  unlink(pidPath.c_str());
  // The lock file stays: removing it would let a daemon that opened it
  // meanwhile lock a file that nobody else can find any more.
  close(lockFd);
  if (logFile != nullptr) std::fclose(logFile);
  return 0;
}
