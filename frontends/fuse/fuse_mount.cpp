// Mounting a drive of the machine with libfuse 3, serving it with
// libfuse's multi-threaded loop, and taking it down again.
//
// Each of libfuse's worker threads is a ring-3 thread of the machine: it
// sends its requests down the hook chain without holding the processor,
// and the platform gives it its own thread handle the first time the
// driver asks who is calling (Get_Cur_Thread_Handle), so the driver's
// thread slots and file locks tell the workers apart. When a worker ends
// (the loop's end cancels the idle ones), the platform delivers its
// Terminate_Thread to the driver like any other thread's.

#include <libmount.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frontends/fuse/fuse_internal.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ifs_manager.h"

namespace vaultix::frontends {
namespace {

// libfuse reports why a mount failed through its log; Start collects what
// it says (one start at a time), and everything is still printed.
std::mutex logMutex;
std::string* logCapture = nullptr;  // guarded by logMutex

void LogToCapture(enum fuse_log_level, const char* format, va_list args) {
  char text[1024];
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  std::fputs(text, stderr);
  std::lock_guard<std::mutex> lock(logMutex);
  if (logCapture != nullptr) *logCapture += text;
}

class LogCaptureScope {
 public:
  explicit LogCaptureScope(std::string* into) {
    std::lock_guard<std::mutex> lock(logMutex);
    logCapture = into;
    fuse_set_log_func(LogToCapture);
  }
  ~LogCaptureScope() {
    std::lock_guard<std::mutex> lock(logMutex);
    logCapture = nullptr;
    fuse_set_log_func(nullptr);
  }
  LogCaptureScope(const LogCaptureScope&) = delete;
  LogCaptureScope& operator=(const LogCaptureScope&) = delete;
};

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool SaysNotPermitted(const std::string& text) {
  return text.find("Operation not permitted") != std::string::npos ||
         text.find("Permission denied") != std::string::npos;
}

// What fusermount3 says when allow_other is not allowed to this user.
bool SaysAllowOtherRefused(const std::string& text) { return text.find("allow_other") != std::string::npos; }

// Whether the system's mount table (libmount, /proc/self/mountinfo) has a
// mount whose target is the canonical form of `mountpoint`: a mount there
// would be stacked on it. *what names that mount; *error is set when the
// table cannot be read.
bool MountedAlready(const std::string& mountpoint, std::string* what, std::string* error) {
  char resolved[PATH_MAX];
  if (realpath(mountpoint.c_str(), resolved) == nullptr) {
    *error = "cannot resolve " + mountpoint + ": " + std::strerror(errno);
    return false;
  }
  libmnt_table* table = mnt_new_table();
  if (table == nullptr || mnt_table_parse_mtab(table, nullptr) != 0) {
    mnt_unref_table(table);
    *error = "the system's mount table cannot be read";
    return false;
  }
  // No path cache: targets are compared as the kernel wrote them, without
  // a stat of any other mount.
  libmnt_fs* fs = mnt_table_find_target(table, resolved, MNT_ITER_BACKWARD);
  if (fs != nullptr) {
    const char* type = mnt_fs_get_fstype(fs);
    const char* source = mnt_fs_get_source(fs);
    *what = std::string(type != nullptr ? type : "?") + " of " + (source != nullptr ? source : "?");
  }
  mnt_unref_table(table);
  return fs != nullptr;
}

void RunLoop(struct fuse* session) {
  struct fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, 16);
  fuse_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
}

}  // namespace

FuseMount::FuseMount(std::unique_ptr<State> state) : state_(std::move(state)) {}

FuseMount::~FuseMount() { Stop(); }

const std::string& FuseMount::Mountpoint() const { return state_->options.mountpoint; }

std::unique_ptr<FuseMount> FuseMount::Start(const FuseMountOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return std::unique_ptr<FuseMount>();
  };
  if (options.drive < 1 || options.drive > 26 || ifs::MountedVolume(options.drive) == nullptr) {
    return fail("drive " + std::to_string(options.drive) + " is not mounted in the machine");
  }
  struct stat st;
  if (options.mountpoint.empty() || stat(options.mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("mountpoint " + options.mountpoint + " is not a directory");
  }
  if (access("/dev/fuse", F_OK) != 0) return fail("no /dev/fuse: " + std::string(std::strerror(errno)));
  std::string mountedWhat, tableError;
  if (MountedAlready(options.mountpoint, &mountedWhat, &tableError)) {
    return fail("mountpoint " + options.mountpoint + " is already a mount point (" + mountedWhat +
                "): a mount there would be stacked on it");
  }
  if (!tableError.empty()) return fail(tableError);

  auto state = std::make_unique<State>();
  state->options = options;
  state->chownNewEntries = options.allowOther && geteuid() == 0;
  state->hostRoot = fsd::DuplicateHostRoot(options.drive);
  if (state->hostRoot < 0) {
    return fail("drive " + std::to_string(options.drive) + " is not a host drive: " + std::strerror(errno));
  }
  // Closes the host directory again when the mount does not come up.
  struct RootCloser {
    State* state;
    ~RootCloser() {
      if (state != nullptr && state->hostRoot >= 0) close(state->hostRoot);
    }
  } closer{state.get()};

  std::string log;
  {
    LogCaptureScope capture(&log);
    std::string mountOptions = "fsname=vaultix,subtype=vaultix";
    // Other users reach the mount only with the kernel checking the modes
    // that the mount shows, as a local file system's are checked.
    if (options.allowOther) mountOptions += ",allow_other,default_permissions";
    const char* argv[] = {"vaultix-mount", "-o", mountOptions.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const struct fuse_operations& ops = MountOperations();
    state->session = fuse_new(&args, &ops, sizeof ops, state.get());
    fuse_opt_free_args(&args);
    if (state->session == nullptr) return fail("libfuse refused the mount's options: " + Trimmed(log));
    if (fuse_mount(state->session, options.mountpoint.c_str()) != 0) {
      fuse_destroy(state->session);
      std::string why = Trimmed(log);
      if (options.allowOther && SaysAllowOtherRefused(why)) {
        return fail("mounting for other users (allow_other) is refused: " + why +
                    " (as a user other than root, it needs the line user_allow_other in /etc/fuse.conf)");
      }
      if (SaysNotPermitted(why)) return fail("mounting is not permitted: " + why);
      return fail("cannot mount " + options.mountpoint + ": " + why);
    }
  }
  closer.state = nullptr;  // the mount's now: Stop closes it
  state->mounted = true;
  state->loop = std::thread(RunLoop, state->session);
  state->notifier = std::thread(RunNotifier, state.get());
  fsd::SetHostChangeListener(options.drive, NoteDriveChange, state.get());
  return std::unique_ptr<FuseMount>(new FuseMount(std::move(state)));
}

void FuseMount::Stop() {
  if (!state_) return;
  State& s = *state_;
  std::lock_guard<std::mutex> once(s.stopMutex);
  if (s.stopped || !s.mounted) return;
  s.stopped = true;

  // The drive's changes are no longer the kernel's concern: once the
  // listener is gone none is being noted, and the notifier can end.
  fsd::SetHostChangeListener(s.options.drive, nullptr, &s);
  {
    std::lock_guard<std::mutex> lock(s.changesMutex);
    s.notifierStopping = true;
  }
  s.changesWaiting.notify_one();
  s.notifier.join();

  // The loop ends once a worker, done with a request, sees the exit flag;
  // a statfs of the mount is a request that the kernel always sends. When
  // the loop has ended before the request is read, the unmount below ends
  // the connection, and with it the statfs.
  fuse_exit(s.session);
  std::thread waker([mountpoint = s.options.mountpoint] {
    struct statvfs sv;
    statvfs(mountpoint.c_str(), &sv);
  });
  s.loop.join();
  fuse_unmount(s.session);
  waker.join();
  fuse_destroy(s.session);
  s.session = nullptr;

  // Files that programs still had open (or whose release the kernel had
  // not delivered when the connection ended) get their final close now.
  for (const MountedOpenRef& open : s.TakeAllOpens()) drive::Close(open->file);
  close(s.hostRoot);
  s.hostRoot = -1;
}

}  // namespace vaultix::frontends
