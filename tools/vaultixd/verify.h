// The verify and resync operations: the tree check of every attached
// volume, the engine's own records of what it cannot protect and of copies
// its stores refuse, and the repair of copies that differ through the
// engine's whole-copy resync (CONTROL_RESYNC_PATH).
#pragma once

#include <cstdint>
#include <functional>

#include "tools/vaultixd/device.h"
#include "tools/vaultixd/tree_check.h"
#include "tools/vaultixd/work_progress.h"

namespace vaultix::daemon {

// How far the baseline of a volume has come (for "baseline-pending").
using BaselineMarkOf = std::function<BaselineMark(uint32_t handle)>;

// Why the engine could not name a path, for the log and verify.
std::string NotProtectableReason(uint32_t reason);

// Whether a finding of this kind is a copy that a whole-copy resync
// brings back to its live file.
bool ResyncRepairs(const std::string& kind);

// verify: every finding of the tree check of each attached volume, the
// names the engine could not protect, the copies its stores refuse, the
// work still queued. `heldBack` is the engine's record of the files the
// scanner holds back (held_back.h; null when unread): those have no copy
// to compare, so they are listed apart ("held-back"), never as missing.
// "drift" is false only when every protected file has an equal copy.
// `progress` (when given) counts the live files checked and their bytes
// against the files listed so far, complete once every store's are.
control::Json OpVerify(Device& d, const BaselineMarkOf& markOf, const control::Json& heldBack,
                       WorkProgress* progress = nullptr);

// protected: the protected live files of every attached volume, in walk
// order, each with the handles of the volumes that protect it; with
// "under" (a DOS folder or file path) only those at or below it.
control::Json OpProtected(Device& d, const control::Json& request);

// resync {paths: [DOS path…]}: each path is checked against the copy of
// every volume protecting it; a copy that differs is resynced and checked
// again. Per path and volume: the kind before and after, and whether it
// was repaired. A file the scanner holds back (`heldBack`, status's
// document) is answered "held-back" and left alone.
control::Json OpResync(Device& d, const control::Json& request, const control::Json& heldBack);

}  // namespace vaultix::daemon
