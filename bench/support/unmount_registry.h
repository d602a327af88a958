// Taking the mounts down on every way out of the process: the mounts and
// the temporary folder registered here are lazily unmounted and removed by
// exit() and by fatal signals (SIGINT, SIGTERM, SIGSEGV...), so that a
// benchmark that dies leaves no FUSE mount behind. The registry is fixed
// storage that a signal handler may read: a few mounts and one folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace vaultix::bench {

// One registered mount (opaque).
struct LiveMount;

// Installs the atexit and fatal-signal handlers that take down whatever is
// still registered; the first call does it, later calls do nothing.
void InstallCleanupOnce();

// Registers the mount at `path`, served by the process `child` (-1: none,
// the mount is this process's own); that child gets SIGTERM once the mount
// is lazily unmounted. Answers the slot, or null when every slot is taken.
LiveMount* RegisterLive(const std::string& path, pid_t child);
// Forgets a registered mount (its owner took it down). Null is ignored.
void UnregisterLive(LiveMount* mount);
// The slot that holds `path`, or null.
LiveMount* FindLive(const std::string& path);

// Registers the temporary folder, removed (rm -rf --one-file-system) on the
// exit and signal paths once its mounts are taken down.
void RegisterLiveFolder(const std::string& folder);
// Forgets the folder (its owner removes it, or keeps it on purpose).
void ForgetLiveFolder();

}  // namespace vaultix::bench
