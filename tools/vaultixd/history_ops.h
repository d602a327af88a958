// A file's versions and the removal of deleted copies, as the daemon
// serves them: the live copy and every deleted copy of one file across the
// attached stores ("DELETED\" + its store name, and older ones with ";N"),
// and removals of deleted copies through each store's own provider.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/control/protocol.h"
#include "tools/vaultixd/device.h"
#include "tools/vaultixd/versions.h"
#include "tools/vaultixd/work_progress.h"

namespace vaultix::daemon {

// Every deleted copy in the deleted area of `v`. 0 or the provider's code.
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
// with its store handle and entry name for a restore.
control::Json OpHistory(Device& d, const control::Json& request);

// deleted-purge {path?, olderThanSeconds? | all, store?}: removes the
// deleted copies of `path` (the file, or every file below it as a folder;
// all files when absent) deleted more than olderThanSeconds ago, or all of
// them; answers the count removed and the bytes freed. `progress` (when
// given) counts the copies gone through and their bytes against all the
// chosen ones, listed first.
control::Json OpDeletedPurge(Device& d, const control::Json& request, WorkProgress* progress = nullptr);

}  // namespace vaultix::daemon
