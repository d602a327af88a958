// The work queues RDYQ, WAIQ and IDLQ and the state of their items, the
// opening and closing of an item's store copy, flushing pending work and
// retiring a volume's items.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// Closes the item's store copy if open; a successful close ends the item's
// update bracket. Answers 0 or the provider's close error (the handle then
// stays recorded). Can wait.
uint32_t CloseStoreCopy(VolumeFile* item);

// Runs or drops the pending work of every tracked file, each under its
// lock. Can wait.
void FlushAll();

// Runs the pending work of every item of `volume` to the end and frees the
// items, so the volume owns nothing when it is detached. Can wait.
void RetireVolume(Volume* volume);

}  // namespace vaultix
