// The in-memory records of watched files: one TrackedFile per live file,
// one HandleEntry per open-for-write of it, one VolumeFile per volume whose
// rules protect it. Each begins with its list link(s) and a type tag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/capture/range_set.h"
#include "engine/core/lists.h"

namespace vaultix {

struct Volume;

struct TrackedFile {
  ListLink links;  // the tracked-file list
  uint32_t tag;    // TAG_TRACKED_FILE
  uint32_t refCount;
  uint8_t lockFlags;     // LOCK_WAITERS
  uint8_t lockCount;     // recursion depth of the per-file lock; 0 = free
  uint32_t lockOwner;    // thread holding the lock, 0 when free
  ListLink handles;      // HandleEntry records, oldest first
  uint32_t liveHandle;   // ring-0 read handle of the live file, 0 when closed
  uint32_t writeCount;   // writes recorded so far (wraps)
  uint32_t cleanAt;      // writeCount + 1 when the scanner last found the file clean; 0 never
  uint32_t scannedSize;  // the live file's size at that scan
  ListLink volumeFiles;  // VolumeFile records, in creation order
  char path[260];
};
static_assert(offsetof(TrackedFile, tag) == LISTED_TAG_OFFSET);
constexpr uint8_t LOCK_WAITERS = 0x02;

struct HandleEntry {
  ListLink links;       // its file's handles list
  uint32_t tag;         // TAG_HANDLE_ENTRY
  TrackedFile* file;    // holds one reference
  uint32_t resource;    // ir_rh of the open
  uint32_t openFlags;   // the open's ir_flags byte as given
  uint32_t fileHandle;  // ir_fh the file system returned
};
static_assert(offsetof(HandleEntry, tag) == LISTED_TAG_OFFSET);

struct VolumeFile {
  ListLink fileLink;   // its file's volumeFiles list
  ListLink queueLink;  // exactly one of RDYQ, WAIQ, IDLQ
  uint32_t tag;        // TAG_VOLUME_FILE
  Volume* volume;
  TrackedFile* file;     // no reference
  uint32_t storeHandle;  // provider handle of the open store copy, 0 when closed
  uint32_t flags;        // VF_* below
  uint32_t delayExpiry;  // TickCount at which the delay ends (VF_DELAYED)
  uint32_t pendingSize;  // size for the set-size job
  RangeSet* ranges;      // bytes still to copy, or null
};
static_assert(offsetof(VolumeFile, queueLink) == QUEUE_LINK_OFFSET);
static_assert(offsetof(VolumeFile, tag) == QUEUED_TAG_OFFSET);

constexpr uint32_t VF_STATE = 0x03;  // 0 Idle, 1 Ready, 2 Waiting
constexpr uint32_t VF_RECREATE = 0x04;
constexpr uint32_t VF_COPY_RANGES = 0x08;
constexpr uint32_t VF_SET_SIZE = 0x10;
constexpr uint32_t VF_WHOLE_FILE = 0x20;
constexpr uint32_t VF_DELAYED = 0x40;
constexpr uint32_t VF_IN_UPDATE = 0x100;

}  // namespace vaultix
