#include "bench/support/mount_machine.h"

#include "bench/support/capture_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/support/ratio.h"
#include "engine/volumes/volume.h"
#include "platform/machine_config.h"
#include "platform/win32/win32_api.h"
#include "tools/store_config/store_config.h"

extern char** environ;

namespace vaultix::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kModuleDir = VAULTIX_BENCH_MODULE_DIR;
constexpr const char* kPassthroughExe = VAULTIX_BENCH_PASSTHROUGH;
constexpr const char* kPassthroughSource = VAULTIX_BENCH_PASSTHROUGH_SOURCE;
constexpr const char* kPassthroughLowLevelExe = VAULTIX_BENCH_PASSTHROUGH_LL;
constexpr const char* kPassthroughLowLevelSource = VAULTIX_BENCH_PASSTHROUGH_LL_SOURCE;
constexpr const char* kDriverPath = "C:\\VAULTIX\\VAULTIX.VXD";
constexpr const char* kStorePath = "C:\\VAULT";
// Bit 0 of the flags word at offset 16 of "$CFG".
constexpr off_t kConfigFlagsOffset = 16;
// The timeout message in PassthroughMount spells out "10 s", so a new value here needs a new text
// there.
constexpr auto kMountWait = std::chrono::seconds(10);

// ---- unmounting on every way out ---------------------------------------------

// The mounts still in place, for the exit and signal paths: fixed storage,
// so that a signal handler can read it. A slot holds a mount while `used`
// is set; `child` is the passthrough process serving it, if any.
struct LiveMount {
  // Set last when a slot is filled, so a signal handler that sees it set also finds `path` and
  // `child` complete.
  std::atomic<bool> used{false};
  char path[4096] = {};
  // -1 means that there is no process to end. It must never reach kill(), where -1 addresses every
  // process the caller may signal; UnmountAllLive therefore tests for a positive pid.
  std::atomic<pid_t> child{-1};
};
// One benchmark takes two slots: the machine's own mount and the passthrough mount beside it.
LiveMount liveMounts[4];
// The temporary folder, removed on the same paths once nothing is mounted
// in it any more (rm never leaves its file system: whatever mount might be
// left, the host's root through passthrough among them, is not entered).
std::atomic<bool> liveFolderUsed{false};
char liveFolder[4096] = {};

// The result is dropped, since the callers are on the way out of the process. The child leaves
// with _exit when the exec fails, so that the inherited atexit handler does not unmount things
// from the copy as well.
void RunAndWait(const char* file, const char* const* argv) {
  pid_t pid = fork();
  if (pid == 0) {
    execvp(file, const_cast<char* const*>(argv));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// Lazily unmounts every registered mount: umount2 where the process may
// (root), else fusermount3 -u -z. Only async-signal-safe calls.
void UnmountAllLive() {
  for (LiveMount& m : liveMounts) {
    // The exchange claims the slot, so each mount is handled once even when a signal arrives while
    // the exit handler is already running.
    if (!m.used.exchange(false)) continue;
    pid_t child = m.child.exchange(-1);
    if (umount2(m.path, MNT_DETACH) != 0) {
      const char* argv[] = {"fusermount3", "-u", "-z", m.path, nullptr};
      RunAndWait(argv[0], argv);
    }
    // The child is signalled after the unmount, by which time it has normally lost the file system
    // it serves.
    if (child > 0) kill(child, SIGTERM);
  }
  // The folder comes after all the mounts, because the mountpoints lie inside it.
  if (liveFolderUsed.exchange(false)) {
    const char* argv[] = {"rm", "-rf", "--one-file-system", liveFolder, nullptr};
    RunAndWait(argv[0], argv);
  }
}

// Cleans up, then lets the signal kill the process as if it had never been caught, so that whoever
// waits for it sees the true cause: after Ctrl-C, a death by SIGINT and not a normal exit. The
// signal is blocked while its handler runs, so the raised one takes effect when the handler
// returns.
void OnFatalSignal(int signal) {
  UnmountAllLive();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

// Called before anything is registered, so that the handlers are in place by the time there is
// something to clean up. The initialiser of the static runs once, however many mounts follow.
void InstallCleanupOnce() {
  static bool installed = [] {
    std::atexit(UnmountAllLive);
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      sigaction(s, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Takes the first free slot, and answers null when all are in use. The path and the child are
// stored before `used`, which makes the slot visible to the handlers.
LiveMount* RegisterLive(const std::string& path, pid_t child) {
  InstallCleanupOnce();
  for (LiveMount& m : liveMounts) {
    if (m.used.load()) continue;
    std::memset(m.path, 0, sizeof m.path);
    std::strncpy(m.path, path.c_str(), sizeof m.path - 1);
    m.child = child;
    m.used = true;
    return &m;
  }
  return nullptr;
}

// Accepts null, so the answer of FindLive can be passed straight in.
void UnregisterLive(LiveMount* m) {
  if (m != nullptr) {
    m->child = -1;
    m->used = false;
  }
}

void RegisterLiveFolder(const std::string& folder) {
  InstallCleanupOnce();
  std::memset(liveFolder, 0, sizeof liveFolder);
  std::strncpy(liveFolder, folder.c_str(), sizeof liveFolder - 1);
  // A path that does not fit whole with its terminator is not registered: a path cut short would
  // make rm work on some other folder. A path of 4095 characters still fits, one of 4096 does not.
  liveFolderUsed = folder.size() < sizeof liveFolder;
}

// Which slot holds `path`, or null.
LiveMount* FindLive(const std::string& path) {
  for (LiveMount& m : liveMounts) {
    if (m.used.load() && path == m.path) return &m;
  }
  return nullptr;
}

// ---- host helpers ----------------------------------------------------------------

std::string MakeTempFolder(std::string* error) {
  // An empty TMPDIR counts as unset; otherwise the folder would land directly under the root.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/vaultix-mount-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) {
    *error = "cannot create a temporary folder from " + pattern + ": " + std::strerror(errno);
    return {};
  }
  return buffer.data();
}

// The mount points of the mount table (the fifth field of each line).
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    size_t at = 0;
    // Finds the fourth space, after which the fifth field begins. In "40 28 0:50 / /tmp/v/mnt rw"
    // the four steps stop at the space before "/tmp/v/mnt", and the text up to the next space is
    // the mount point. A line with fewer spaces is skipped.
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    size_t end = line.find(' ', at + 1);
    points.push_back(line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  }
  return points;
}

bool IsMountpoint(const std::string& path) {
  std::vector<std::string> points = MountPoints();
  return std::find(points.begin(), points.end(), path) != points.end();
}

// Whether anything is mounted at or below `folder`.
bool MountedUnder(const std::string& folder) {
  for (const std::string& point : MountPoints()) {
    // The added slash keeps siblings apart: "/tmp/ab" is not below "/tmp/a", but "/tmp/a/mnt" is.
    if (point == folder || point.rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

// Runs a program to its end; its exit status, or -1 when it does not start.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program killed by a signal has no exit status; 128 stands in for it, so callers that test
  // for 0 see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

// ---- the machine ---------------------------------------------------------------------

MountMachine::MountMachine(const MountMachineOptions& options) : options_(options) { Build(); }

// Keeps the first error only, since later ones tend to follow from it. From then on ok() answers
// false.
void MountMachine::Fail(const std::string& what) {
  if (error_.empty()) error_ = what;
}

void MountMachine::Build() {
  folder_ = MakeTempFolder(&error_);
  if (!ok()) return;
  RegisterLiveFolder(folder_);
  std::error_code e;
  std::vector<std::string> dirs = {Host("C:\\VAULTIX"), Host("C:\\DOCS"), folder_ + "/mnt"};
  if (options_.attachStore) dirs.push_back(Host(kStorePath));
  for (const std::string& dir : dirs) {
    if (!fs::create_directories(dir, e) && e) return Fail("cannot create " + dir + ": " + e.message());
  }
  for (const char* module : {"VAULTIX.VXD", "VXDir95.VXD"}) {
    std::string source = std::string(kModuleDir) + "/" + module;
    fs::copy_file(source, Host(std::string("C:\\VAULTIX\\") + module), fs::copy_options::overwrite_existing, e);
    if (e) return Fail("cannot install the module " + source + ": " + e.message());
  }

  if (options_.attachStore) {
    if (std::string why = WriteBenchStoreConfig(Host(kStorePath), options_.workDelayMs); !why.empty()) {
      return Fail(why);
    }
  }
  if (std::string why = WriteBenchMachineIni(folder_); !why.empty()) return Fail(why);

  platform::Failure startError;
  if (uint32_t r = machine_.Start(folder_, &startError)) {
    return Fail("the machine does not start (" + std::to_string(r) + "): " + startError.text);
  }
  started_ = true;
  for (const platform::ModuleLoad& load : machine_.FailedLoads()) {
    return Fail("cannot load " + load.path + " (" + std::to_string(load.code) + "): " + load.text);
  }

  if (uint32_t r = driver_.Open()) return Fail("the driver's device does not open: " + std::to_string(r));
  if (options_.attachStore) {
    if (uint32_t r = driver_.Attach(kStorePath, VOLUME_TYPE_DIRECTORY, 0, &volume_)) {
      return Fail("the store " + std::string(kStorePath) + " does not attach: " + std::to_string(r));
    }
  }

  mountpoint_ = folder_ + "/mnt";
  std::string why;
  mount_ = frontends::FuseMount::Start(frontends::FuseMountOptions{.drive = 3, .mountpoint = mountpoint_}, &why);
  if (!mount_) return Fail("the Vaultix mount does not start: " + why);
  if (RegisterLive(mountpoint_, -1) == nullptr) return Fail("too many mounts");
}

MountMachine::~MountMachine() {
  if (mount_) {
    mount_->Stop();
    UnregisterLive(FindLive(mountpoint_));
    mount_.reset();
  }
  DetachStore();
  driver_.Close();  // before the machine stops
  if (started_) machine_.Stop();
  if (folder_.empty()) return;
  liveFolderUsed = false;
  // Never into a mount that is still in place (the passthrough one would
  // lead into the host's root): then the folder stays.
  if (MountedUnder(folder_)) {
    std::fprintf(stderr, "%s still has a mount in it: not removed\n", folder_.c_str());
    return;
  }
  std::error_code ignored;
  // Files the machine made read-only must not keep their folder alive.
  for (auto it = fs::recursive_directory_iterator(folder_, ignored); !ignored && it != fs::end(it);
       it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(folder_, ignored);
}

// Drops a drive prefix if there is one and turns backslashes into slashes: "C:\DOCS\A.DOC" becomes
// "<folder>/c/DOCS/A.DOC". The letter itself is not looked at, and case is kept.
std::string MountMachine::Host(const std::string& dosPath) const {
  std::string path = folder_ + "/c";
  for (char c : dosPath.substr(dosPath.size() >= 2 && dosPath[1] == ':' ? 2 : 0)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

// Maps like Host(), but below "mnt", so that file access goes through the FUSE mount instead of
// straight to the host directory.
std::string MountMachine::Mounted(const std::string& dosPath) const {
  std::string path = folder_ + "/mnt";
  for (char c : dosPath.substr(dosPath.size() >= 2 && dosPath[1] == ':' ? 2 : 0)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

// The store keeps its copies in a folder named after the drive letter: "C:\DOCS\A.DOC" is cut to
// "\DOCS\A.DOC" and ends up as "<folder>/c/VAULT/C/DOCS/A.DOC". The path must start with a drive
// and colon, as its first two characters are cut off unseen.
std::string MountMachine::StoreCopy(const std::string& dosPath) const {
  return Host(std::string(kStorePath) + "\\C" + dosPath.substr(2));
}

int MountMachine::StoreInUse() const {
  // After DetachStore the handle is 0, so the answer is -1 from then on, although "$CFG" may still
  // be on disk.
  if (volume_ == 0) return -1;
  int fd = open(Host("C:\\VAULT\\$CFG").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint32_t flags = 0;
  ssize_t got = pread(fd, &flags, sizeof flags, kConfigFlagsOffset);
  close(fd);
  // A file too short to hold the whole flags word counts as unreadable, not as a store at rest.
  if (got != static_cast<ssize_t>(sizeof flags)) return -1;
  return (flags & store_config::kConfigInUse) != 0 ? 1 : 0;
}

// The flag is read before the clock is looked at, so a timeout of 0 still makes one check, and a
// store found at rest counts even after the deadline.
bool MountMachine::WaitUntilStoreAtRest(uint32_t timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int inUse = StoreInUse();
    if (inUse == 0) return true;
    if (inUse < 0 || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string MountMachine::DetachStore() {
  if (volume_ == 0 || !driver_.opened()) return "";
  uint32_t volume = volume_;
  volume_ = 0;
  if (uint32_t r = driver_.Detach(volume)) return "the store does not detach: " + std::to_string(r);
  return "";
}

// ---- the passthrough example ---------------------------------------------------------

PassthroughMount::PassthroughMount(const std::string& mountpoint) {
  mountpoint_ = mountpoint;
  Run(kPassthroughExe, kPassthroughSource, {"-f", mountpoint_});
}

std::unique_ptr<PassthroughMount> PassthroughMount::LowLevel(const std::string& mountpoint,
                                                             const std::string& sourceDir,
                                                             const std::string& extraOptions) {
  std::unique_ptr<PassthroughMount> mount(new PassthroughMount());
  mount->mountpoint_ = mountpoint;
  mount->served_ = sourceDir;
  std::string options = "source=" + sourceDir + (extraOptions.empty() ? "" : "," + extraOptions);
  mount->Run(kPassthroughLowLevelExe, kPassthroughLowLevelSource, {"-f", "-o", options, mountpoint});
  return mount;
}

const char* PassthroughLowLevelExe() { return kPassthroughLowLevelExe; }

void PassthroughMount::Run(const char* exe, const char* source, const std::vector<std::string>& arguments) {
  if (exe[0] == 0) {
    error_ = std::string("libfuse's passthrough example was not built: its source ") + source +
             " (and passthrough_helpers.h beside it) is missing; install libfuse3-dev and configure again";
    return;
  }
  if (access(exe, X_OK) != 0) {
    error_ = std::string("no passthrough example at ") + exe + " (build first)";
    return;
  }
  std::vector<char*> argv = {const_cast<char*>(exe)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  InstallCleanupOnce();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    // In the foreground, so the child is the file system; SIGTERM makes it
    // unmount and end, also when the benchmark dies first.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      sigaction(s, &fallback, nullptr);
    }
    // passthrough_ll keeps a descriptor open for every inode the kernel
    // holds: a folder of 100,000 entries needs more than the usual limit
    // (root may raise the hard limit; others get the soft one up to it).
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      struct rlimit wide {};
      wide.rlim_cur = wide.rlim_max = std::max<rlim_t>(files.rlim_max, 1u << 20);
      if (setrlimit(RLIMIT_NOFILE, &wide) != 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
      }
    }
    execv(exe, argv.data());
    _exit(127);
  }
  child_ = pid;
  LiveMount* slot = RegisterLive(mountpoint_, pid);
  auto deadline = Clock::now() + kMountWait;
  while (!IsMountpoint(mountpoint_)) {
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      child_ = -1;
      UnregisterLive(slot);
      error_ = "the passthrough example ended before it mounted (status " + std::to_string(status) + ")";
      return;
    }
    if (Clock::now() > deadline) {
      error_ = "the passthrough example did not mount " + mountpoint_ + " within 10 s";
      Stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

PassthroughMount::~PassthroughMount() { Stop(); }

void PassthroughMount::Stop() {
  // -1 means never started, already reaped or already stopped, which makes a second call harmless.
  if (child_ < 0) return;
  // An ordinary unmount comes first. It fails while files are still open there, and only then is
  // the mount detached lazily.
  if (IsMountpoint(mountpoint_) && RunProgram({"fusermount3", "-u", mountpoint_}) != 0) {
    RunProgram({"fusermount3", "-u", "-z", mountpoint_});
  }
  // The child ends once its mount is gone; it is told to when it does not.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid answers 0 as long as the child runs; its pid, or an error, ends the loop.
  while (waitpid(child_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child_, SIGKILL);
      // The kill is followed by a blocking wait, so that the child does not stay behind as a
      // zombie.
      waitpid(child_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  UnregisterLive(FindLive(mountpoint_));
  child_ = -1;
}

// ---- the load ------------------------------------------------------------------------

bool HaveFio() { return RunProgram({"sh", "-c", "command -v fio >/dev/null 2>&1"}) == 0; }

namespace {

// Runs fio as a separate program and takes the result from its JSON report. `seconds` is set only
// on success, after the report has shown that the job had no error and wrote every byte asked for.
std::string RunFio(const FioWrite& job, const std::string& reportPath, double* seconds) {
  std::vector<std::string> argv = {
      "fio",
      "--name=" + job.rw,
      "--rw=" + job.rw,
      "--bs=" + job.blockSize,
      "--size=" + std::to_string(job.bytes),
      "--directory=" + job.directory,
      "--filename=" + job.fileName,
      "--ioengine=psync",
      "--fallocate=none",
      "--end_fsync=1",
      "--output-format=json",
      "--output=" + reportPath,
  };
  if (job.seed != 0) argv.push_back("--randseed=" + std::to_string(job.seed));
  std::error_code ignored;
  // An old report must go first, or a fio that wrote none would seem to have delivered the last
  // run's numbers.
  fs::remove(reportPath, ignored);
  int status = RunProgram(argv);
  std::ifstream in(reportPath);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (status != 0) return "fio failed (status " + std::to_string(status) + ")";
  // fio may put notes before the report.
  size_t start = report.find('{');
  if (start == std::string::npos) return "fio wrote no report to " + reportPath;
  // Exceptions are turned off for the parse: broken JSON comes back as a discarded value and is
  // tested for below.
  nlohmann::json parsed = nlohmann::json::parse(report.begin() + static_cast<std::ptrdiff_t>(start), report.end(),
                                                nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("jobs") || parsed["jobs"].empty()) {
    return "fio's report in " + reportPath + " cannot be read";
  }
  const nlohmann::json& result = parsed["jobs"][0];
  if (result.value("error", 0) != 0) return "fio's job failed with error " + std::to_string(result.value("error", 0));
  if (!result.contains("write") || !result["write"].is_object()) return "fio's report has no writes";
  const nlohmann::json& write = result["write"];
  uint64_t written = write.value("io_bytes", uint64_t{0});
  double runtimeMs = write.value("runtime", 0.0);
  if (written != job.bytes) {
    return "fio wrote " + std::to_string(written) + " bytes, not " + std::to_string(job.bytes);
  }
  // A run time of 0 cannot be turned into a throughput. The report counts in milliseconds, so 1250
  // is stored as 1.25 seconds.
  if (runtimeMs <= 0) return "fio reports no run time";
  *seconds = runtimeMs / 1000.0;
  return "";
}

// Reads sizes in powers of 1024: "4k" gives 4 << 10 = 4096, "1M" gives 1048576 and "512" stays
// 512. Text without a leading number gives 0, which RunLoad refuses.
uint64_t BlockBytes(const std::string& size) {
  uint64_t n = std::strtoull(size.c_str(), nullptr, 10);
  switch (size.empty() ? 0 : size.back()) {
    case 'k': case 'K': return n << 10;
    case 'm': case 'M': return n << 20;
    default: return n;
  }
}

// dd of zeros over the file, timed from its start to its end.
std::string RunDd(const FioWrite& job, uint64_t block, double* seconds) {
  // RunLoad has checked that the block size divides the file size, so the count is exact: 64 MiB
  // in blocks of 1M makes 64.
  std::vector<std::string> argv = {"dd", "if=/dev/zero", "of=" + job.directory + "/" + job.fileName,
                                   "bs=" + std::to_string(block), "count=" + std::to_string(job.bytes / block),
                                   "conv=notrunc,fsync", "status=none"};
  Clock::time_point start = Clock::now();
  int status = RunProgram(argv);
  Clock::time_point end = Clock::now();
  if (status != 0) return "dd failed (status " + std::to_string(status) + ")";
  *seconds = std::chrono::duration<double>(end - start).count();
  return "";
}

// Every block of the file written once, in an order shuffled by the seed.
std::string RunOwnRandomWriter(const FioWrite& job, uint64_t block, double* seconds) {
  std::string path = job.directory + "/" + job.fileName;
  // Holds block numbers, not offsets: 8 MiB in blocks of 4k gives 0 to 2047. Shuffling this list
  // writes each block exactly once, which independent random offsets would not.
  std::vector<uint64_t> order(job.bytes / block);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 random(job.seed);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<char> bytes(block);
  // One block of random bytes is made before the clock starts and written at every position, so
  // generating data takes no time from the run.
  for (char& b : bytes) b = static_cast<char>(random());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  std::string error;
  Clock::time_point start = Clock::now();
  for (uint64_t index : order) {
    // A short write counts as a failure, since the loop never returns to a block to finish it.
    if (pwrite(fd, bytes.data(), block, static_cast<off_t>(index * block)) != static_cast<ssize_t>(block)) {
      error = "write to " + path + " failed: " + std::strerror(errno);
      break;
    }
  }
  // The fsync lies inside the timed span, so that the time covers the way to the disk and not just
  // to the page cache.
  if (error.empty() && fsync(fd) != 0) error = "fsync of " + path + " failed: " + std::strerror(errno);
  Clock::time_point end = Clock::now();
  close(fd);
  *seconds = std::chrono::duration<double>(end - start).count();
  return error;
}

// The time of an fsync of a host file.
std::string TimeHostFsync(const std::string& path, double* seconds) {
  // Opening for reading is enough: fsync flushes the file's data, whichever descriptor wrote it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  Clock::time_point start = Clock::now();
  int r = fsync(fd);
  Clock::time_point end = Clock::now();
  // Kept aside because close() may change errno before the message is made.
  int e = errno;
  close(fd);
  if (r != 0) return "fsync of " + path + " failed: " + std::strerror(e);
  *seconds = std::chrono::duration<double>(end - start).count();
  return "";
}

std::string RunLoad(const FioWrite& job, const std::string& reportPath, double* seconds) {
  // Looked up once per process, so every run uses the same tool and their times can be compared.
  static const bool haveFio = HaveFio();
  if (haveFio) return RunFio(job, reportPath, seconds);
  uint64_t block = BlockBytes(job.blockSize);
  if (block == 0 || job.bytes % block != 0) return "bad block size " + job.blockSize;
  // Any kind of job other than "write" goes to the random writer.
  std::string error = job.rw == "write" ? RunDd(job, block, seconds) : RunOwnRandomWriter(job, block, seconds);
  struct stat st {};
  // A check for the fallbacks alone, as RunFio compares the byte count itself. A longer file
  // passes, because dd with notrunc leaves an existing tail in place.
  if (error.empty() && (stat((job.directory + "/" + job.fileName).c_str(), &st) != 0 ||
                        static_cast<uint64_t>(st.st_size) < job.bytes)) {
    error = "the written file is shorter than " + std::to_string(job.bytes) + " bytes";
  }
  return error;
}

}  // namespace

// Adds up the two phases: 2.0 s of load and 0.5 s of host fsync give 2.5 s. `seconds` is written
// on failure as well, so callers must look at the error first.
std::string RunWrites(const FioWrite& job, const std::string& reportPath, double* seconds) {
  double load = 0, flush = 0;
  std::string error = RunLoad(job, reportPath, &load);
  if (error.empty() && !job.hostFile.empty()) error = TimeHostFsync(job.hostFile, &flush);
  *seconds = load + flush;
  return error;
}

}  // namespace vaultix::bench

// ---- the mount against passthrough -----------------------------------------------------

namespace vaultix::bench {
namespace {

// Two views of one file: `directory` leads through a mount, while `hostFile` reaches the same
// bytes without it.
struct WriteTarget {
  std::string directory;  // where the load writes
  std::string hostFile;   // the file the load's file is on the host
};

struct Comparison {
  FioWrite load;
  WriteTarget vaultix;
  WriteTarget passthrough;
  std::string report;  // fio's report file
  // Raised before each run, the untimed ones included, so that successive runs get different
  // seeds.
  uint32_t seed = 1;
};
// Points at a local of RunMountAgainstPassthrough and is null outside its run. TimedWrite and the
// benchmark functions reach the job through it, so it must be set before any of them is called.
Comparison* comparison = nullptr;

// One untimed preparation and one timed run of the load into `target`.
std::string TimedWrite(const WriteTarget& target, double* seconds) {
  FioWrite job = comparison->load;
  job.directory = target.directory;
  job.seed = ++comparison->seed;
  job.hostFile = target.hostFile;
  // A new file every run, written on a settled disk.
  std::string path = target.directory + "/" + job.fileName;
  // Deleted through the mount that is about to write. A missing file is no error, as on the very
  // first run.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return "cannot delete " + path + ": " + std::strerror(errno);
  // Writes out what earlier runs left dirty, so that this run's fsync does not have to compete
  // with it.
  sync();
  std::string error = RunWrites(job, comparison->report, seconds);
  // The size is checked on the host and must match exactly, so a mount that accepts writes without
  // passing them on is noticed.
  struct stat st {};
  if (error.empty() &&
      (stat(target.hostFile.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != job.bytes)) {
    error = "the host file " + target.hostFile + " does not hold the " + std::to_string(job.bytes) + " bytes written";
  }
  return error;
}

void TimeTarget(benchmark::State& state, const WriteTarget& target) {
  for (auto _ : state) {
    double seconds = 0;
    std::string error = TimedWrite(target, &seconds);
    if (!error.empty()) {
      // The error is recorded in the state, but the loop has to be left by hand; an iteration
      // without its time set must not count.
      state.SkipWithError(error.c_str());
      break;
    }
    // Only the time measured in RunWrites is reported; the delete, the sync and the size check
    // stay out of it.
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * comparison->load.bytes));
}

// Prints the ratio line even when there is no ratio, and answers 1 for the caller to pass on as
// the exit status.
int Unavailable(const char* name, const std::string& why, double budget) {
  std::printf("%s: ratio unavailable (%s) (budget >= %.2f)\n", name, why.c_str(), budget);
  return 1;
}

}  // namespace

int RunMountAgainstPassthrough(int argc, char** argv, const char* name, const FioWrite& load, double budget) {
  MountMachine machine(MountMachineOptions{});
  if (!machine.ok()) return Unavailable(name, machine.error(), budget);
  std::string passMountpoint = machine.Folder() + "/pass";
  std::error_code e;
  fs::create_directories(passMountpoint, e);
  fs::create_directories(machine.Host("C:\\DATA"), e);
  if (e) return Unavailable(name, "cannot create the data directory: " + e.message(), budget);
  // Declared after the machine, so it is destroyed first: its mount lies in the machine's folder,
  // which the machine does not remove while anything is mounted there.
  PassthroughMount passthrough(passMountpoint);
  if (!passthrough.ok()) return Unavailable(name, passthrough.error(), budget);

  Comparison c;
  c.load = load;
  c.vaultix = {machine.Mounted("C:\\DATA"), machine.Host("C:\\DATA\\" + load.fileName)};
  // The passthrough mount serves the host's root, so the absolute host path is appended whole:
  // "<folder>/pass" followed by "<folder>/c/DATA". Both targets thus end in the same host file.
  c.passthrough = {passthrough.Mounted(machine.Host("C:\\DATA")), machine.Host("C:\\DATA\\" + load.fileName)};
  c.report = machine.Folder() + "/fio.json";
  comparison = &c;
  // One untimed run through each first: both paths work, and neither is
  // measured cold.
  double ignored = 0;
  for (const WriteTarget* target : {&c.vaultix, &c.passthrough}) {
    if (std::string error = TimedWrite(*target, &ignored); !error.empty()) {
      // `c` goes out of scope on return, so the pointer must not outlive it.
      comparison = nullptr;
      return Unavailable(name, error, budget);
    }
  }
  // Manual time takes the seconds from TimeTarget, and one iteration makes each run write one
  // file. The names here must match those in the RatioSetup below.
  benchmark::RegisterBenchmark("BM_VaultixMount", [](benchmark::State& s) { TimeTarget(s, comparison->vaultix); })
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_Passthrough", [](benchmark::State& s) { TimeTarget(s, comparison->passthrough); })
      ->UseManualTime()
      ->Iterations(1);
  // Time is the divisor: passthrough's time over the mount's is the
  // mount's throughput over passthrough's.
  const RatioSetup setup{name, "BM_VaultixMount", "BM_Passthrough", ">=", budget};
  // With 2 s through passthrough and 2.5 s through the mount the ratio is 0.8. The benchmarks run
  // inside this call, so `comparison` is cleared only after it.
  int status = RunRatioBenchmark(argc, argv, setup);
  comparison = nullptr;
  return status;
}

}  // namespace vaultix::bench
