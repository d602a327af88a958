// The jobs and actions that keep store copies current.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"

namespace vaultix {

// Creates the item's store copy anew: empty, with the live file's
// attributes, and its three times set to the live file's last-write time
// (now when the live file cannot be found); leaves it closed. Answers 0 or
// the provider's error. The caller holds the file's lock. Can wait.
uint32_t RecreateJob(VolumeFile* item);

}  // namespace vaultix
