// What the work queues, the store-copy handles and the flush share about
// an item: waiting for and releasing its busy bits, and its running delay.
// Internal to engine/background.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"

namespace vaultix {

// Waits once for a wake-up of the item's Requeue, bracket or store-handle
// lock; the caller tests its condition again afterwards. Can wait.
void WaitForItem(VolumeFile* item);

// Clears one of the item's busy bits and wakes whoever waits for any of
// them. Does not wait.
void ReleaseItemBit(VolumeFile* item, uint32_t bit);

// Replaces the item's pending ranges and size by a copy of the whole live
// file. The bits change in one step with the set unhooked, before the free
// waits: the item never shows no job while its copy is behind, so nothing
// ends its update bracket in between. Can wait (heap).
void KeepAsWholeFile(VolumeFile* item);

// Starts a pause of `ms` after a failure (VF_DELAYED | VF_RETRY_PAUSE) and
// arms the time-out. Does not wait.
void StartRetryPause(VolumeFile* item, uint32_t ms);

// Ends a running delay or pause. Does not wait.
void CancelDelay(VolumeFile* item);

}  // namespace vaultix
