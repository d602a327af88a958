/*
 * Runs a passthrough file system as a foreground child process and holds it for as long as the
 * object lives. Both ways of construction end in Run, which forks, executes the example and polls
 * until the mountpoint is live; a failure on the way leaves its text in error_, which is what ok()
 * tests. Stop takes the mount down first and reaps the child after that. While the child runs its
 * mount is also entered in the unmount registry, so the paths that end it take the entry out
 * again.
 */
#include "bench/support/passthrough_mount.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench/support/host_files.h"
#include "bench/support/unmount_registry.h"

namespace vaultix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassthroughExe = VAULTIX_BENCH_PASSTHROUGH;
constexpr const char* kPassthroughSource = VAULTIX_BENCH_PASSTHROUGH_SOURCE;
constexpr const char* kPassthroughLowLevelExe = VAULTIX_BENCH_PASSTHROUGH_LL;
constexpr const char* kPassthroughLowLevelSource = VAULTIX_BENCH_PASSTHROUGH_LL_SOURCE;
constexpr auto kMountWait = std::chrono::seconds(10);

}  // namespace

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
  // With the source /srv/a and the extra options x,y this gives source=/srv/a,x,y as one -o
  // argument.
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
  // The pointers refer into the strings of arguments, which outlive the fork; execv needs the null
  // that closes the list.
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
    // A parent that died before prctl took effect sends no signal any more; a changed parent pid
    // shows that case.
    if (getppid() != parent) _exit(1);
    // Handlers inherited from the parent would run in the child until execv, and an ignored signal
    // would stay ignored even after it.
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
      // A hard limit of 4096 asks for 1048576 here; when that is refused, the soft limit becomes
      // 4096 instead.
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
      // The child is reaped, so its pid may be reused: -1 keeps Stop from waiting for it or
      // killing it. A failed execv arrives here as status 32512, which is exit code 127 times 256.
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
  if (child_ < 0) return;
  // A plain unmount fails while files are open below the mountpoint; the lazy one detaches it all
  // the same.
  if (IsMountpoint(mountpoint_) && RunProgram({"fusermount3", "-u", mountpoint_}) != 0) {
    RunProgram({"fusermount3", "-u", "-z", mountpoint_});
  }
  // The child ends once its mount is gone; it is told to when it does not.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(child_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child_, SIGKILL);
      // The blocking wait after SIGKILL collects the child, so no zombie remains.
      waitpid(child_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  UnregisterLive(FindLive(mountpoint_));
  child_ = -1;
}

}  // namespace vaultix::bench
