#include "engine/volumes/config_files.h"

#include "engine/background/snapshot_jobs.h"
#include "engine/background/versions.h"
#include "engine/background/work_queues.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/kernel_services.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

WaitId FlagId(Volume* volume) { return reinterpret_cast<WaitId>(&volume->flagWriting); }

uint32_t WantedFlag(const Volume* volume) { return volume->updateCount != 0 ? FLAG_ON_DISK_SET : FLAG_ON_DISK_CLEAR; }

// Brings the in-use flag on disk into agreement with updateCount and
// answers 0 once it is, or the error of a failed rewrite. One rewriter at
// a time per volume: a caller that finds a rewrite under way waits for its
// end, then looks again, so it answers success only when the flag that its
// own change of the count asks for is on disk. The rewriter writes again
// as long as the count changed sides while it wrote. A failed rewrite
// leaves the flag unknown, so the next caller writes it again.
uint32_t SyncInUseFlag(Volume* volume) {
  for (;;) {
    if (volume->configFile == 0) return 0;
    if (volume->flagWriting == 0) break;
    ++volume->flagWaiters;
    WaitOnId(FlagId(volume));
    --volume->flagWaiters;
  }
  uint32_t r = 0;
  volume->flagWriting = 1;
  while (volume->flagOnDisk != WantedFlag(volume)) {
    uint32_t wanted = WantedFlag(volume);
    volume->flagOnDisk = FLAG_ON_DISK_UNKNOWN;  // while the bytes are on their way
    r = WriteInUseFlag(volume, wanted == FLAG_ON_DISK_SET);
    if (r != 0) break;
    volume->flagOnDisk = wanted;
  }
  volume->flagWriting = 0;
  if (volume->flagWaiters != 0) WakeId(FlagId(volume));
  return r;
}

}  // namespace

uint32_t LoadRuleFile(Volume* volume, const char* name, uint8_t** tree, uint32_t* size) {
  *tree = nullptr;
  *size = 0;
  const StorageProvider* p = volume->provider;
  uint32_t file = 0, taken = 0;
  uint32_t r = ProviderOpenFile(p, volume->providerVolume, name, 0, 1, 6, &file, &taken);
  if (r != 0) return r;
  EntryInfo info{};
  r = ProviderQueryOpenEntry(p, file, &info);
  if (r == 0) {
    if (info.size == 0) {
      r = ERROR_NOT_ENOUGH_MEMORY;
    } else if (auto* block = static_cast<uint8_t*>(MemAlloc(info.size))) {
      uint32_t count = 0;
      r = ProviderRead(p, file, block, info.size, &count);
      if (r == 0 && count != info.size) r = ERROR_HANDLE_EOF;  // a short image is refused: offsets would point past it
      if (r == 0) {
        *tree = block;
        *size = info.size;
      } else {
        MemFree(block);
      }
    } else {
      r = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  ProviderCloseFile(p, file);
  return r;
}

uint32_t WriteInUseFlag(Volume* volume, bool set) {
  if (volume->configFile == 0) return 0;
  const StorageProvider* p = volume->provider;
  ConfigHeader header;
  uint32_t count = 0;
  if (uint32_t r = ProviderSeek(p, volume->configFile, 0)) return r;
  if (uint32_t r = ProviderRead(p, volume->configFile, &header, sizeof header, &count)) return r;
  if (count < sizeof header) return ERROR_HANDLE_EOF;
  header.flags = (header.flags & ~CONFIG_IN_USE) | (set ? CONFIG_IN_USE : 0);
  if (uint32_t r = ProviderSeek(p, volume->configFile, 0)) return r;
  if (uint32_t r = ProviderWrite(p, volume->configFile, &header, sizeof header, &count)) return r;
  if (count < sizeof header) return ERROR_HANDLE_EOF;
  return ProviderCommit(p, volume->configFile);
}

// The count stays raised when the flag write fails: the bracket is open
// (its end will close it), and the flag, now unknown, is written again by
// the next begin. A begin whose flag is known to be set and not being
// rewritten costs no write and no wait.
uint32_t BeginVolumeUpdate(Volume* volume) {
  ++volume->updateCount;
  if (volume->flagOnDisk == FLAG_ON_DISK_SET && volume->flagWriting == 0) return 0;
  return SyncInUseFlag(volume);
}

uint32_t EndVolumeUpdate(Volume* volume) {
  if (volume->updateCount == 0) return 0;
  return --volume->updateCount == 0 ? SyncInUseFlag(volume) : 0;
}

uint32_t MarkStoreCopy(VolumeFile* item, bool set) {
  Volume* volume = item->volume;
  const StorageProvider* p = volume->provider;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  uint32_t attributes = 0;
  uint32_t r = ProviderGetAttributes(p, volume->providerVolume, name, &attributes);
  bool absent = r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND;
  // An absent copy has no marker to clear: clearing must not bring back a
  // copy that a delete or a rename has just taken away.
  if (absent && !set) return 0;
  if (absent && item->storeHandle == 0) {
    if (RecreateJob(item) == 0) r = ProviderGetAttributes(p, volume->providerVolume, name, &attributes);
  }
  if (r != 0) return r;
  // A copy that already carries the marker when its bracket opens was left
  // so by an engine that stopped inside one: it may hold pieces of two
  // moments, and its versions go on in its newest one until it is level.
  if (set && (attributes & UPDATE_MARKER) != 0) {
    if (uint32_t e = ContinueNewestVersion(item)) return e;
  }
  attributes = (attributes & ~0xFFu) | (attributes & 0x6Fu) | (set ? UPDATE_MARKER : 0);
  return ProviderSetAttributes(p, volume->providerVolume, name, attributes);
}

uint32_t BeginFileUpdate(VolumeFile* item) {
  if (item->flags & VF_IN_UPDATE) return 0;
  if (uint32_t r = MarkStoreCopy(item, true)) return r;
  item->flags |= VF_IN_UPDATE;
  return BeginVolumeUpdate(item->volume);
}

uint32_t EndFileUpdate(VolumeFile* item) {
  if (!(item->flags & VF_IN_UPDATE)) return 0;
  if (uint32_t r = MarkStoreCopy(item, false)) return r;
  item->flags &= ~VF_IN_UPDATE;
  return EndVolumeUpdate(item->volume);
}

void RecoverMarkedEntries(Volume* volume) {
  if (volume->type == VOLUME_TYPE_DIRECTORY) return;
  const StorageProvider* p = volume->provider;
  EntryInfo entry{};
  uint32_t find = 0;
  if (ProviderFindFirst(p, volume->providerVolume, "*.*", UPDATE_MARKER, &entry, &find) != 0) return;
  do {
    if (entry.attributes & UPDATE_MARKER) {
      char path[PATH_BUFFER_SIZE];
      entry.name[sizeof entry.name - 1] = 0;  // the provider's text stays inside its field
      StoreNameToPath(entry.name, path);
      if (path[0] != 0) ResyncMarkedEntry(volume, path);
    }
  } while (ProviderFindNext(p, find) == 0);
  ProviderFindClose(p, find);
}

}  // namespace vaultix
