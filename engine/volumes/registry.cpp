#include "engine/volumes/registry.h"
#include "engine/background/versions.h"

#include "engine/background/flush.h"
#include "engine/background/work_queues.h"
#include "engine/companions/provider_calls.h"
#include "engine/companions/provider_loader.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/purge.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// Handles are handed out in rising order and never reused while the
// driver is loaded, so a stale handle never names a newer volume.
uint32_t nextVolumeHandle = 0x564F0001;

uint32_t NewVolumeHandle() {
  uint32_t handle = nextVolumeHandle++;
  if (handle == 0) handle = nextVolumeHandle++;
  return handle;
}

uintptr_t MatchHandle(void* node, uintptr_t data) {
  auto* volume = static_cast<Volume*>(node);
  return volume->handle == static_cast<uint32_t>(data) ? reinterpret_cast<uintptr_t>(volume) : 0;
}

uintptr_t MatchWholePath(void* node, uintptr_t data) {
  auto* volume = static_cast<Volume*>(node);
  return CompareNoCase(volume->path, reinterpret_cast<const char*>(data)) == 0 ? reinterpret_cast<uintptr_t>(volume)
                                                                               : 0;
}

uintptr_t MatchPrefix(void* node, uintptr_t data) {
  auto* volume = static_cast<Volume*>(node);
  const char* path = reinterpret_cast<const char*>(data);
  return CompareNoCaseBounded(volume->path, path, StringLength(volume->path)) == 0 ? reinterpret_cast<uintptr_t>(volume)
                                                                                   : 0;
}

uintptr_t Count(void*, uintptr_t data) {
  ++*reinterpret_cast<uint32_t*>(data);
  return 0;
}

void FreeVolume(Volume* volume) {
  volume->tag = 0;
  MemFree(volume);
}

// Reads the "$CFG" header into the volume; answers whether all 20 bytes
// came back (the recovery test looks at the flags even of a header whose
// version was refused).
bool ReadConfiguration(Volume* volume, ConfigHeader* header) {
  const StorageProvider* p = volume->provider;
  uint32_t taken = 0, count = 0;
  volume->configFile = 0;
  uint32_t file = 0;
  if (ProviderOpenFile(p, volume->providerVolume, "$CFG", 0x22, 1, 0, &file, &taken) != 0) return false;
  bool full = ProviderRead(p, file, header, sizeof *header, &count) == 0 && count == sizeof *header;
  if (full && header->version == CONFIG_VERSION) {
    volume->configFile = file;
    volume->quotaPercent = header->quotaPercent;
    volume->workDelayMs = header->workDelayMs;
    volume->keepSeconds = header->keepSeconds;
    volume->nextPurgeTime = 0;
  } else {
    ProviderCloseFile(p, file);
  }
  return full;
}

}  // namespace

Volume* FindVolumeByHandle(uint32_t handle) {
  if (handle == 0) return nullptr;
  return reinterpret_cast<Volume*>(ForEachVolume(MatchHandle, handle));
}

Volume* AcquireVolume(uint32_t handle) {
  Volume* volume = FindVolumeByHandle(handle);
  if (volume == nullptr || volume->detaching) return nullptr;
  ++volume->users;
  return volume;
}

void ReleaseVolume(Volume* volume) {
  if (--volume->users == 0 && volume->detaching) WakeId(reinterpret_cast<WaitId>(volume));
}

Volume* FindVolumeContaining(const char* path) {
  return reinterpret_cast<Volume*>(ForEachVolume(MatchPrefix, reinterpret_cast<uintptr_t>(path)));
}

bool IsPathAttached(const char* path) { return ForEachVolume(MatchWholePath, reinterpret_cast<uintptr_t>(path)) != 0; }

uint32_t CountVolumes() {
  uint32_t n = 0;
  ForEachVolume(Count, reinterpret_cast<uintptr_t>(&n));
  return n;
}

uint32_t AttachVolume(const char* path, uint32_t type, uint32_t parameter, uint32_t* handle) {
  *handle = 0;
  if (IsPathAttached(path)) return ERROR_ACCESS_DENIED;
  uint32_t length = StringLength(path);
  auto* volume = static_cast<Volume*>(MemAllocZero(sizeof(Volume) + length));
  if (volume == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  ListInit(&volume->links);
  volume->tag = TAG_VOLUME;
  volume->type = type;
  volume->updateCount = 0;
  StringCopy(volume->path, path);
  UpperString(volume->path);

  volume->provider = LoadProvider(type);
  if (volume->provider == nullptr) {
    FreeVolume(volume);
    return ERROR_FILE_NOT_FOUND;
  }
  const StorageProvider* p = volume->provider;
  uint32_t argument = type == VOLUME_TYPE_VOLUME ? parameter << 8 : 0;
  if (uint32_t r = ProviderOpenVolume(p, path, argument, &volume->providerVolume)) {
    FreeVolume(volume);
    return r;
  }
  // A failed information call leaves the zeroed record: parameter 0.
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  ProviderVolumeInformation(p, volume->providerVolume, &info);
  volume->parameter = info.parameter;

  LoadRuleFile(volume, "$TYPES", &volume->typesTree, &volume->typesTreeSize);
  LoadRuleFile(volume, "$BACKUP", &volume->backupTree, &volume->backupTreeSize);
  ConfigHeader header{};
  bool headerRead = ReadConfiguration(volume, &header);

  // Another attach of the same path may have completed while this one
  // waited in the provider: the list must never hold two.
  if (IsPathAttached(volume->path)) {
    if (volume->configFile != 0) ProviderCloseFile(p, volume->configFile);
    ProviderCloseVolume(p, volume->providerVolume);
    if (volume->backupTree) MemFree(volume->backupTree);
    if (volume->typesTree) MemFree(volume->typesTree);
    FreeVolume(volume);
    return ERROR_ACCESS_DENIED;
  }
  volume->handle = NewVolumeHandle();
  ListAppend(&volumeList.link, &volume->links);
  *handle = volume->handle;

  if (headerRead && (header.flags & CONFIG_IN_USE)) RecoverMarkedEntries(volume);
  // The new volume's first purge check is due now; without this only the
  // volumes attached before the worker's first idle pass were ever checked.
  if (volume->configFile != 0) ScheduleNextPurge(volume, ToUint64(FileTimeNow()));
  return 0;
}

uint32_t DetachVolume(uint32_t handle) {
  Volume* volume = FindVolumeByHandle(handle);
  if (volume == nullptr || volume->detaching) return ERROR_INVALID_HANDLE;
  volume->detaching = 1;
  while (volume->users != 0) WaitOnId(reinterpret_cast<WaitId>(volume));

  RetireVolume(volume);
  // A link being destroyed with its file is off every queue, out of the
  // retire's sight, and holds the volume as a user: wait for it too.
  while (volume->users != 0) WaitOnId(reinterpret_cast<WaitId>(volume));
  const StorageProvider* p = volume->provider;
  if (volume->configFile != 0) {
    ProviderCloseFile(p, volume->configFile);
    volume->configFile = 0;
  }
  if (uint32_t r = ProviderCloseVolume(p, volume->providerVolume)) {
    volume->detaching = 0;  // stays attached, usable again
    return r;
  }
  if (volume->backupTree) MemFree(volume->backupTree);
  if (volume->typesTree) MemFree(volume->typesTree);
  volume->backupTree = volume->typesTree = nullptr;
  ListRemove(&volume->links);
  ForgetVolumeVersions(volume->handle);
  FreeVolume(volume);
  return 0;
}

void DetachAllVolumes() {
  FlushAll();
  // Walk by handle: a detach waits, and the list may change meanwhile.
  uint32_t handles[64];
  for (;;) {
    uint32_t n = 0;
    for (ListLink* link = volumeList.link.next; link != &volumeList.link && n < 64; link = link->next) {
      auto* volume = reinterpret_cast<Volume*>(link);
      if (volume->tag != TAG_VOLUME) break;
      handles[n++] = volume->handle;
    }
    uint32_t detached = 0;
    for (uint32_t i = 0; i < n; ++i) detached += DetachVolume(handles[i]) == 0;
    if (detached == 0 || n < 64) return;
  }
}

}  // namespace vaultix
