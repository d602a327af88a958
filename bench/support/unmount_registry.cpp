#include "bench/support/unmount_registry.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vaultix::bench {

// A slot holds a mount while `used` is set; `child` is the passthrough
// process serving it, if any.
struct LiveMount {
  std::atomic<bool> used{false};
  char path[4096] = {};
  std::atomic<pid_t> child{-1};
};

namespace {

LiveMount liveMounts[4];
// The temporary folder, removed on the same paths once nothing is mounted
// in it any more (rm never leaves its file system: whatever mount might be
// left, the host's root through passthrough among them, is not entered).
std::atomic<bool> liveFolderUsed{false};
char liveFolder[4096] = {};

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
    if (!m.used.exchange(false)) continue;
    pid_t child = m.child.exchange(-1);
    if (umount2(m.path, MNT_DETACH) != 0) {
      const char* argv[] = {"fusermount3", "-u", "-z", m.path, nullptr};
      RunAndWait(argv[0], argv);
    }
    if (child > 0) kill(child, SIGTERM);
  }
  if (liveFolderUsed.exchange(false)) {
    const char* argv[] = {"rm", "-rf", "--one-file-system", liveFolder, nullptr};
    RunAndWait(argv[0], argv);
  }
}

void OnFatalSignal(int signal) {
  UnmountAllLive();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

}  // namespace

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

void UnregisterLive(LiveMount* m) {
  if (m != nullptr) {
    m->child = -1;
    m->used = false;
  }
}

LiveMount* FindLive(const std::string& path) {
  for (LiveMount& m : liveMounts) {
    if (m.used.load() && path == m.path) return &m;
  }
  return nullptr;
}

void RegisterLiveFolder(const std::string& folder) {
  InstallCleanupOnce();
  std::memset(liveFolder, 0, sizeof liveFolder);
  std::strncpy(liveFolder, folder.c_str(), sizeof liveFolder - 1);
  liveFolderUsed = folder.size() < sizeof liveFolder;
}

void ForgetLiveFolder() { liveFolderUsed = false; }

}  // namespace vaultix::bench
