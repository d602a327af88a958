// The tree check: every protected live file of an attached volume set
// against the volume's store copies, each classified, both sides streamed
// in chunks of at most 64 KiB (never a whole file in memory; 64-bit sizes
// and positions).
//
// The live side is the folders the volume's "$BACKUP" rules include,
// walked through the machine's file API; each file found there counts as
// protected when the engine says the volume protects it
// (CONTROL_PROTECTING_VOLUMES). The store side is every live entry of the
// store (deleted ones and "$" files left out).
//
// Kinds of finding (TreeFinding::kind):
//   missing           a protected file has no store copy
//   baseline-pending  likewise, but the volume's baseline has not reached
//                     the file yet (see BaselineMark)
//   size              the copy's size differs from the live file's
//   content           same size, bytes differ (detail: the first offset)
//   marked            the copy carries the update marker (work on it is
//                     unfinished, or a crash left it)
//   not-protectable   the file cannot have a whole copy (detail: why)
//   missing-live      a store copy whose live file is gone
//   unreadable        one side could not be read (detail: the code)
// A protected file whose copy is equal gives no finding; it is counted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/vaultixd/device.h"

namespace vaultix::daemon {

// One protected live file: its DOS path and its size.
struct LiveFile {
  std::string path;
  uint64_t size = 0;
};

// How far a volume's baseline has come: while it runs, files after
// lastDone in walk order have not been reached yet.
struct BaselineMark {
  bool running = false;
  std::string lastDone;
};

struct TreeFinding {
  uint32_t handle = 0;
  std::string store;
  std::string path;  // the live DOS path
  std::string kind;
  std::string detail;
};

struct TreeReport {
  uint64_t liveFiles = 0;       // protected live files seen
  uint64_t equal = 0;           // of those, with an equal copy
  uint64_t copies = 0;          // store copies seen
  uint64_t foldersTooDeep = 0;  // folders whose listing is longer than a path can be
  std::vector<TreeFinding> findings;
};

// The largest file the machine can give a whole copy (32-bit sizes).
constexpr uint64_t kLargestCopyableFile = 0xFFFFFFFFull;

// The walk order: DOS paths compared without regard to case (a to z).
bool WalkOrderBefore(const std::string& a, const std::string& b);

// The folders the volume's "$BACKUP" image includes, as DOS folder paths
// ending in a backslash, none inside another. 0 or the code of reading it.
uint32_t ProtectedFolders(Device& d, const VolumeRecord& v, std::vector<std::string>* folders);

// A folder under a protected one whose listing failed, and the code.
struct UnlistedFolder {
  std::string folder;
  uint32_t code = 0;
};

// The protected live files of volume `v`, in walk order; the folders that
// could not be listed go to *unlisted when given. 0 or the code of reading
// the volume's rules.
uint32_t ProtectedLiveFiles(Device& d, const VolumeRecord& v, std::vector<LiveFile>* files,
                            std::vector<UnlistedFolder>* unlisted = nullptr);

// Compares the live file with the store entry `name` (whose attributes are
// `attributes`): the finding's kind and detail, or "equal". Streams both.
std::string CompareWithCopy(Device& d, const VolumeRecord& v, const LiveFile& live, const std::string& name,
                            uint32_t attributes, std::string* detail);

// Compares `live` with its copy in `v`, if any: "equal", or a kind.
std::string CheckOneFile(Device& d, const VolumeRecord& v, const LiveFile& live, std::string* detail);

// Who follows a tree check as it goes (either may be left empty): `listed`
// once the volume's protected live files are known, before any is
// compared; `checked` after each of them with its kind.
struct TreeCheckWatch {
  std::function<void(const std::vector<LiveFile>&)> listed;
  std::function<void(const LiveFile&, const std::string&)> checked;
};

// The tree check of one volume into *report (findings appended), told to
// `watch`. 0, or the code of a walk that failed (*failed says what).
uint32_t CheckVolumeTree(Device& d, const VolumeRecord& v, const BaselineMark& mark, TreeReport* report,
                         std::string* failed, const TreeCheckWatch& watch = {});

}  // namespace vaultix::daemon
