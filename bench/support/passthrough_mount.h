// libfuse's own passthrough examples, built from the example sources of
// libfuse3-dev, as the peer the mount benchmarks measure the Vaultix mount
// against. The example serves a host directory at a mountpoint in the
// foreground, in a child process; the mount is registered with the
// unmount registry, and the child is told to unmount and end when its
// parent dies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vaultix::bench {

// The high-level passthrough (bench_passthrough_fs) over the host's root,
// or the low-level passthrough_ll (bench_passthrough_ll_fs, inode-based,
// the faster of the two) over one source directory.
class PassthroughMount {
 public:
  // Starts the high-level example at `mountpoint` (an existing empty
  // directory) and waits until the mount is in place. ok() says whether it
  // is; error() says what failed, and says so when the example was not
  // built (libfuse3-dev's examples missing).
  explicit PassthroughMount(const std::string& mountpoint);
  // Starts passthrough_ll at `mountpoint` serving `sourceDir` (-o
  // source=), with `extraOptions` added to its -o list when not empty.
  static std::unique_ptr<PassthroughMount> LowLevel(const std::string& mountpoint, const std::string& sourceDir,
                                                    const std::string& extraOptions = "");
  // Stop().
  ~PassthroughMount();
  PassthroughMount(const PassthroughMount&) = delete;
  PassthroughMount& operator=(const PassthroughMount&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The path of an absolute host path (below the served directory)
  // through the passthrough mount.
  std::string Mounted(const std::string& hostPath) const { return mountpoint_ + hostPath.substr(served_.size()); }

  // Unmounts with fusermount3 -u and waits for the child to end (ending it
  // when it does not). Safe to call twice.
  void Stop();

 private:
  PassthroughMount() = default;
  // Runs `argv` (the example and its arguments) as the child and waits
  // until `mountpoint_` is mounted.
  void Run(const char* exe, const char* source, const std::vector<std::string>& argv);

  std::string mountpoint_;
  std::string served_;  // the host directory served ("" for the host's root)
  std::string error_;
  pid_t child_ = -1;
};

// The path of the passthrough_ll example as built, "" when it was not.
const char* PassthroughLowLevelExe();

}  // namespace vaultix::bench
