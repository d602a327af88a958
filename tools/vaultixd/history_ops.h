// A file's versions and the removal of deleted copies, as the daemon
// serves them: the live copy and every deleted copy of one file across the
// attached stores ("DELETED\" + its store name, and older ones with ";N"),
// and removals of deleted copies through each store's own provider.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/control/protocol.h"
#include "tools/vaultixd/device.h"
#include "tools/vaultixd/version_rebuild.h"
#include "tools/vaultixd/versions.h"
#include "tools/vaultixd/work_progress.h"

namespace vaultix::daemon {

// A version of an in-place edit filed in the deleted area with its deleted
// copy: "DELETED\$VERSION\<store name>;<16 hex digits>", maybe with ";N"
// behind (an older entry of the name moved aside).
struct FiledVersion {
  std::string name;     // the entry
  std::string copy;     // the store name of the copy it is a version of
  uint64_t opened = 0;  // when the version opened (file time)
  uint64_t filed = 0;   // the entry's stamp: when it was filed
};

// Fills `version` from a deleted-area entry name; false for a name that is
// no filed version.
bool DescribeFiledVersion(const std::string& name, FiledVersion* version);

// A version is filed right after its copy, so within this many seconds of
// the copy's deletion.
constexpr uint64_t kFilingWindowSeconds = 60;

// The deleted copy each filed version goes with (an index into `copies`),
// or nothing when none can be told for sure: the copy of the same file
// deleted last at or before the version was filed, no longer than
// kFilingWindowSeconds before, and not before the version opened; none
// when two copies of the file share that deletion time (the versions of
// either could be the other's). A version whose own copy was removed
// before it thus finds no copy rather than an older one of the file.
std::vector<std::optional<size_t>> PlaceFiledVersions(const std::vector<DeletedCopy>& copies,
                                                      const std::vector<FiledVersion>& filed);

// The indexes of the filed versions that go with the deleted copy
// `deletedCopy` of `v`, oldest first. 0 or the store's code.
uint32_t FiledVersionsOf(Device& d, const VolumeRecord& v, const std::string& deletedCopy,
                         std::vector<VersionIndex>* out);

// Every deleted copy in the deleted area of `v`, filed versions too (each
// with the path of the file it is a version of). 0 or the provider's code.
uint32_t ListDeletedCopies(Device& d, const VolumeRecord& v, std::vector<DeletedCopy>* copies);

// Removes for good, through the provider's delete (which takes an entry of
// the deleted area away rather than filing it again), each deleted copy of
// `v` that `chosen` picks. *count and *bytes add up what went. 0 or the
// code of the first removal that failed (the others are still tried).
uint32_t RemoveDeletedCopies(Device& d, const VolumeRecord& v, const std::function<bool(const DeletedCopy&)>& chosen,
                             uint64_t* count, uint64_t* bytes);

// Removes each of `copies` (deleted copies of `v`) as RemoveDeletedCopies
// does; `gone`, when given, is called after each one tried.
uint32_t RemoveListedCopies(Device& d, const VolumeRecord& v, const std::vector<DeletedCopy>& copies, uint64_t* count,
                            uint64_t* bytes, const std::function<void(const DeletedCopy&)>& gone = nullptr);

// history {path}: the live copies and every deleted version of the file,
// newest first; versions numbered 1 (the latest deleted) upwards, each
// with its store handle and entry name for a restore, and its "edits": the
// versions of in-place edits filed with it, as a live copy lists its own.
control::Json OpHistory(Device& d, const control::Json& request);

// deleted-purge {path?, olderThanSeconds? | all, store?}: removes the
// deleted copies of `path` (the file, or every file below it as a folder;
// all files when absent) deleted more than olderThanSeconds ago, or all of
// them; answers the count removed and the bytes freed. `progress` (when
// given) counts the copies gone through and their bytes against all the
// chosen ones, listed first.
control::Json OpDeletedPurge(Device& d, const control::Json& request, WorkProgress* progress = nullptr);

}  // namespace vaultix::daemon
