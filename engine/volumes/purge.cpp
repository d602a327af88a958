#include "engine/volumes/purge.h"

#include <cstddef>

#include "engine/background/versions.h"
#include "engine/background/worker.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/volumes/deleted_names.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {

namespace {

constexpr char DELETED_PATTERN[] = "DELETED*.*";

constexpr uint64_t NO_TIME = ~uint64_t{0};

// Stores below this many kilobytes are checked every minute, larger ones
// every five minutes.
constexpr uint32_t SMALL_STORE_KB = 0x5000;
constexpr int32_t SMALL_STORE_INTERVAL_SECONDS = 60;
constexpr int32_t LARGE_STORE_INTERVAL_SECONDS = 300;

// One entry of the deleted area chosen for deletion; allocated with room
// for its name. `links` comes first, so the record is its own link.
struct Candidate {
  ListLink links;
  uint64_t limit;  // the entry's stamp plus the keep seconds
  uint32_t size;   // bytes, as the provider reports them (unsigned)
  char name[1];    // relative to the store root, under "DELETED\"
};

// The candidate list of one pass, ordered by ascending limit, and the
// pass's running figures (bytes in 64 bits: see the header).
struct PurgePass {
  ListLink head;
  Volume* volume;
  int32_t keepSeconds;
  uint64_t remaining;  // bytes still to free
  uint64_t total;      // bytes of the current candidates
  uint64_t freed;
  uint64_t earliest;  // earliest passed limit among entries that are no candidates
};

bool Earlier(uint64_t a, uint64_t b) { return Compare64(ToFileTime(a), ToFileTime(b)) < 0; }

Candidate* AsCandidate(ListLink* link) { return reinterpret_cast<Candidate*>(link); }

void DropCandidate(Candidate* candidate) {
  ListRemove(&candidate->links);
  MemFree(candidate);
}

void DropAllCandidates(PurgePass* pass) {
  while (pass->head.next != &pass->head) DropCandidate(AsCandidate(pass->head.next));
}

// Takes the found entry into the candidate list, or notes its limit when
// it has passed. Answers 0, or 8 when no candidate could be allocated.
uint32_t ConsiderEntry(PurgePass* pass, const EntryInfo* info) {
  FileTime stamp{info->stamp[0], info->stamp[1]};
  uint64_t limit = ToUint64(FileTimeAddSeconds(stamp, pass->keepSeconds));
  if (Earlier(limit, ToUint64(FileTimeNow()))) {
    if (Earlier(limit, pass->earliest)) pass->earliest = limit;
    return 0;
  }
  // An equal limit goes before the candidates that have it already.
  ListLink* place = &pass->head;
  while (place->next != &pass->head && Earlier(AsCandidate(place->next)->limit, limit)) place = place->next;

  const uint64_t size = info->size;
  // The earliest candidate is only taken while the candidates stay within
  // what is still to free.
  if (place == &pass->head && pass->total + size > pass->remaining) return 0;

  // A name the provider left unterminated is cut at the buffer's end.
  uint32_t length = 0;
  while (length < PATH_BUFFER_SIZE - 1 && info->name[length] != 0) ++length;
  auto* candidate =
      static_cast<Candidate*>(MemAllocZero(static_cast<uint32_t>(offsetof(Candidate, name)) + length + 1));
  if (candidate == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  candidate->limit = limit;
  candidate->size = info->size;
  StringCopyBounded(candidate->name, info->name, length);
  // The allocation may have waited, but the list is the pass's own: the
  // place found is still the place.
  ListAppend(place->next, &candidate->links);
  pass->total += size;

  // The candidates just before the new one go, nearest first, while the
  // rest still covers what is to free.
  ListLink* before = candidate->links.previous;
  while (before != &pass->head && pass->total - AsCandidate(before)->size > pass->remaining) {
    ListLink* further = before->previous;
    pass->total -= AsCandidate(before)->size;
    DropCandidate(AsCandidate(before));
    before = further;
  }
  return 0;
}

// Enumerates the deleted area into the candidate list. Answers 0 when the
// enumeration reached its end, 18 when the area has no entry, 8 when a
// candidate could not be allocated, or the find's error.
uint32_t CollectCandidates(PurgePass* pass) {
  const StorageProvider* p = pass->volume->provider;
  EntryInfo info{};
  uint32_t find = 0;
  if (ProviderFindFirst(p, pass->volume->providerVolume, DELETED_PATTERN, 0, &info, &find) != 0) {
    return ERROR_NO_MORE_FILES;
  }
  uint32_t r = ConsiderEntry(pass, &info);
  while (r == 0) {
    r = ProviderFindNext(p, find);
    if (r == 0) r = ConsiderEntry(pass, &info);
  }
  ProviderFindClose(p, find);
  return r == ERROR_NO_MORE_FILES ? 0 : r;
}

void Freed(PurgePass* pass, uint64_t size, uint32_t* deleted) {
  pass->remaining = size > pass->remaining ? 0 : pass->remaining - size;
  pass->freed += size;
  ++*deleted;
}

// An entry chosen in a store that keeps versions, or a filed version: the
// oldest filed version of its copy whose limit lies ahead goes in its
// place, while there is one (a newer version or the deleted copy taken
// before it would leave it unable to rebuild; the ones whose limits have
// passed were filed with earlier deletions). *substituted says whether one
// was; one already gone is no error.
uint32_t DeleteOldestFiledVersion(PurgePass* pass, const char* chosen, uint32_t* deleted, bool* substituted) {
  *substituted = false;
  auto* oldest = static_cast<EntryInfo*>(MemAlloc(sizeof(EntryInfo)));
  if (oldest == nullptr) return 0;
  // Filed since now - keep seconds: their limits lie ahead.
  const uint64_t since = ToUint64(FileTimeAddSeconds(FileTimeNow(), -pass->keepSeconds));
  uint32_t r = 0;
  if (OldestFiledVersion(pass->volume, chosen, since, oldest)) {
    *substituted = true;
    r = ProviderDelete(pass->volume->provider, pass->volume->providerVolume, oldest->name);
    if (r == 0) Freed(pass, oldest->size, deleted);
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) r = 0;
  }
  MemFree(oldest);
  return r;
}

// Deletes the candidates from the latest limit down, all of them, and
// frees their records. Answers 0 or the error of the deletion that ended
// it; *deleted counts the entries deleted.
uint32_t DeleteCandidates(PurgePass* pass, uint32_t* deleted) {
  const StorageProvider* p = pass->volume->provider;
  uint32_t r = 0;
  while (r == 0 && pass->head.previous != &pass->head) {
    Candidate* last = AsCandidate(pass->head.previous);
    uint32_t quiet = 0;
    bool substituted = false;
    if (IsFiledVersion(last->name) || VolumeVersionsOn(pass->volume->handle, &quiet)) {
      r = DeleteOldestFiledVersion(pass, last->name, deleted, &substituted);
    }
    if (r == 0 && !substituted && !IsFiledVersion(last->name)) {
      r = ProviderDelete(p, pass->volume->providerVolume, last->name);
      if (r == 0) Freed(pass, last->size, deleted);
    }
    DropCandidate(last);
  }
  return r;
}

uintptr_t CheckVolume(Volume* volume, uintptr_t) {
  // Held as a user so that a detach waits for the check; one already being
  // detached is not checked.
  Volume* held = AcquireVolume(volume->handle);
  if (held == nullptr) return 0;
  PurgeCheck(held);
  ReleaseVolume(held);
  return 0;
}

}  // namespace

uint32_t MakeDeletedName(const char* storeName, char* destination) {
  uint32_t length = StringLength(storeName);
  if (length >= PATH_BUFFER_SIZE) return 0;
  return MakeDeletedEntryName(storeName, length, PATH_BUFFER_SIZE - 1, destination) != 0 ? 1 : 0;
}

void PurgeCheckAll() { ForEachVolume(AsListCallback<Volume, CheckVolume>, 0); }

uint32_t PurgeCheck(Volume* volume) {
  if (volume->configFile == 0) return 0;
  const FileTime now = FileTimeNow();
  if (Earlier(ToUint64(now), volume->nextPurgeTime)) {
    if ((volume->nextPurgeTime >> 32) != 0xFFFFFFFFu) ScheduleNextPurge(volume, volume->nextPurgeTime);
    return 0;
  }
  volume->nextPurgeTime = NO_TIME;

  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  if (ProviderVolumeInformation(volume->provider, volume->providerVolume, &info) != 0) return 0;

  // 64-bit: totalKB × quotaPercent passes 32 bits on any disk above about
  // 20 GB. Division truncates toward zero, as it would in 32 bits.
  const int64_t allowedKB = int64_t{info.totalKB} * volume->quotaPercent / 100;
  const int64_t excessKB = int64_t{info.usedKB} - allowedKB;
  if (excessKB > 0) {
    const uint64_t excess = static_cast<uint64_t>(excessKB) * 1024;
    uint64_t freed = 0;
    PurgeDeleted(volume, volume->keepSeconds, excess, &freed, &volume->nextPurgeTime);
    // Still short: the versions beside live copies, oldest first (nothing
    // for a volume that keeps no versions).
    if (freed < excess) PurgeOldestVersions(volume, excess - freed, &freed);
  }

  int32_t interval = info.totalKB < SMALL_STORE_KB ? SMALL_STORE_INTERVAL_SECONDS : LARGE_STORE_INTERVAL_SECONDS;
  ScheduleNextPurge(volume, ToUint64(FileTimeAddSeconds(now, interval)));
  return 0;
}

void ScheduleNextPurge(Volume* volume, uint64_t t) {
  const uint64_t now = ToUint64(FileTimeNow());
  if (Earlier(t, volume->nextPurgeTime)) volume->nextPurgeTime = t;
  if (Earlier(t, workerState.nextPurgeDue)) {
    workerState.nextPurgeDue = t;
    if (!Earlier(now, t)) WakeWorker();
  }
}

uint32_t PurgeDeleted(Volume* volume, int32_t keepSeconds, uint64_t amount, uint64_t* freed, uint64_t* earliest) {
  PurgePass pass{};
  ListInit(&pass.head);
  pass.volume = volume;
  pass.keepSeconds = keepSeconds;
  pass.remaining = amount;
  pass.earliest = NO_TIME;

  uint32_t r = 0;
  for (;;) {
    pass.total = 0;
    r = CollectCandidates(&pass);
    // Out of heap: the candidates gathered so far are still worth deleting.
    if (r == ERROR_NOT_ENOUGH_MEMORY) r = 0;
    if (r != 0) {
      DropAllCandidates(&pass);
      break;
    }
    uint32_t deleted = 0;
    r = DeleteCandidates(&pass, &deleted);
    DropAllCandidates(&pass);
    if (r != 0 || pass.remaining == 0 || deleted == 0) break;
  }
  *freed = pass.freed;
  *earliest = pass.earliest;
  return r;
}

}  // namespace vaultix
