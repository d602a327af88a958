// An attached protected volume: a store served by a companion provider,
// with the settings and rule images read from the store at attach. A
// member of the list "volumes" exactly while its tag is TAG_VOLUME.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/companions/storage_provider.h"
#include "engine/core/lists.h"

namespace vaultix {

enum VolumeType : uint32_t {
  VOLUME_TYPE_DIRECTORY = 1,  // VXDir95.VXD, device 0xCAF1
  VOLUME_TYPE_VOLUME = 2,     // VXVol95.VXD, device 0xCAF2
};

struct Volume {
  ListLink links;                   // the list "volumes"
  uint32_t tag;                     // TAG_VOLUME while attached
  uint32_t type;                    // VolumeType given on attach
  const StorageProvider* provider;  // never null while attached
  uint32_t providerVolume;          // the provider's handle of the open store
  uint32_t parameter;               // from the provider's volume information
  uint32_t configFile;              // provider handle of the open "$CFG", 0 without configuration
  uint8_t* typesTree;               // image of "$TYPES", or null
  uint8_t* backupTree;              // image of "$BACKUP", or null
  uint32_t typesTreeSize;           // bytes of the images, so searches stay inside them
  uint32_t backupTreeSize;
  uint32_t workDelayMs;    // from "$CFG"
  int32_t keepSeconds;     // from "$CFG"
  int32_t quotaPercent;    // from "$CFG"
  uint32_t updateCount;    // open update brackets
  uint64_t nextPurgeTime;  // file time of the next purge check; all ones = none
  uint32_t handle;         // the 32-bit handle ring 3 names the volume by; never reused
  uint32_t users;          // requests using the volume across waiting calls (AcquireVolume)
  uint32_t detaching;      // a detach waits for the users to leave; no new user may come
  uint32_t flagWriting;    // a rewrite of the in-use flag is under way (one at a time)
  uint32_t flagWaiters;    // brackets waiting for that rewrite to end
  uint32_t flagOnDisk;     // FLAG_ON_DISK_*: what the last rewrite left in "$CFG"
  char path[1];            // the store path, upper-cased, NUL-terminated (allocated to fit)
};
static_assert(offsetof(Volume, tag) == LISTED_TAG_OFFSET);

// What the volume knows of the in-use flag in its "$CFG": unknown until
// a rewrite succeeds, and again after one failed (its bytes may or may not
// have reached the disk).
enum : uint32_t {
  FLAG_ON_DISK_UNKNOWN = 0,
  FLAG_ON_DISK_CLEAR = 1,
  FLAG_ON_DISK_SET = 2,
};

// The record in which ring 3 attaches a volume and receives the list of
// attached ones (0x118 bytes, little-endian).
struct VolumeRecord {
  uint32_t size;  // 0x118
  uint32_t type;
  uint32_t handle;
  uint32_t providerVolume;
  uint32_t parameter;
  char path[260];
};
static_assert(sizeof(VolumeRecord) == 0x118);
constexpr uint32_t VOLUME_RECORD_SIZE = 0x118;

}  // namespace vaultix
