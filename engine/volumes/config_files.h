// The three files at a store's root that configure its volume ("$CFG",
// "$TYPES", "$BACKUP"), the update bracket that keeps the in-use flag in
// "$CFG" and the update marker (attribute 0x80) on store copies current,
// and the recovery pass for a volume left in use.
#pragma once

#include <cstdint>

#include "engine/capture/tracked_file.h"
#include "engine/volumes/volume.h"

namespace vaultix {

// The "$CFG" header (the first 20 bytes of the file).
struct ConfigHeader {
  uint32_t version;  // CONFIG_VERSION
  int32_t quotaPercent;
  uint32_t workDelayMs;
  int32_t keepSeconds;
  uint32_t flags;  // CONFIG_IN_USE
};
static_assert(sizeof(ConfigHeader) == 20);
constexpr uint32_t CONFIG_VERSION = 0x100;
constexpr uint32_t CONFIG_IN_USE = 0x1;
constexpr uint32_t UPDATE_MARKER = 0x80;

// Loads the rule file `name` at the store root into a heap block. Stores
// the block (null on failure) and its size. Answers 0, 8 for an empty file
// or no memory, 38 when the file reads short, or the provider's error.
// Can wait.
uint32_t LoadRuleFile(Volume* volume, const char* name, uint8_t** tree, uint32_t* size);

// Rewrites bit 0 of the "$CFG" flags (set or clear), keeping every other
// byte. Answers 0 (also without a "$CFG"), 38 for a short read or write,
// or the provider's error. Can wait.
uint32_t WriteInUseFlag(Volume* volume, bool set);

// Opens / closes one update bracket of the volume; the first open sets
// the in-use flag on disk, the last close clears it. The rewrites of one
// volume are made one at a time and repeated until the flag on disk agrees
// with updateCount; a bracket that overlaps a rewrite waits for it. A begin
// answers 0 only once the flag is set on disk, else the write's error (the
// bracket is counted all the same, and the next begin writes the flag
// again). Can wait.
uint32_t BeginVolumeUpdate(Volume* volume);
uint32_t EndVolumeUpdate(Volume* volume);

// Sets or clears the update marker on the item's store copy (creating the
// copy once when it is absent and not open). A copy found marked already
// when the marker is set has its versions continued (ContinueNewestVersion;
// its error is answered and nothing is set). Can wait.
uint32_t MarkStoreCopy(VolumeFile* item, bool set);

// Opens / closes the item's bracket: marker on its store copy and one
// bracket of its volume. Can wait.
uint32_t BeginFileUpdate(VolumeFile* item);
uint32_t EndFileUpdate(VolumeFile* item);

// For a volume store left in use: asks for the resynchronisation of every
// entry that still carries the update marker. Can wait.
void RecoverMarkedEntries(Volume* volume);

}  // namespace vaultix
