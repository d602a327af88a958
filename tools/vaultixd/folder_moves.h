// Folder renames as the daemon reports them: how far the ones running now
// have got (for status) and a log line for a large one while it runs and
// when it ends, so that a move of many copies is never a silent stall.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tools/control/protocol.h"
#include "tools/vaultixd/device.h"

namespace vaultix::daemon {

// A folder rename with at least this many live files beneath is logged.
constexpr uint32_t kLargeFolderMove = 1000;

// status's "folderRenames": the running renames' counts, and "done" with
// the totals since the engine was loaded; the counts that cannot be read
// are named under "unknown" instead.
control::Json FolderRenamesJson(Device& d);

// Logs a large folder rename at most every few seconds while it runs
// ("moving a folder: S of F files settled ...") and once when it has ended
// ("folder move done ...", with what the renames that ended since the last
// poll did), also when it ran between two polls. Poll it from the agent's
// thread.
class FolderMoveLog {
 public:
  void Poll(Device& d, const std::function<void(const std::string&)>& log);

 private:
  bool primed_ = false;   // last_ holds the totals of an earlier poll
  bool logging_ = false;  // a running rename was logged and has not ended yet
  std::chrono::steady_clock::time_point nextLine_{};
  Device::FolderRenames last_{};
};

}  // namespace vaultix::daemon
