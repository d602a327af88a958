#include "engine/background/snapshot_jobs.h"

#include "engine/background/work_queues.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/kernel_services.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/strings.h"
#include "engine/volumes/volume.h"

namespace vaultix {

uint32_t RecreateJob(VolumeFile* item) {
  Volume* volume = item->volume;
  const StorageProvider* p = volume->provider;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  FileInfo info{0, FileTimeNow()};
  R0GetInfo(item->file->path, &info);
  uint32_t taken = 0;
  uint32_t r = ProviderOpenFile(p, volume->providerVolume, name, 0x21, 0x12, info.attributes, &item->storeHandle,
                                &taken);
  if (r != 0) {
    item->storeHandle = 0;
    return r;
  }
  const uint32_t time[2] = {info.lastWrite.low, info.lastWrite.high};
  ProviderSetDateTime(p, volume->providerVolume, name, DATETIME_CREATION, time);
  ProviderSetDateTime(p, volume->providerVolume, name, DATETIME_LAST_WRITE, time);
  ProviderSetDateTime(p, volume->providerVolume, name, DATETIME_LAST_ACCESS, time);
  return CloseStoreCopy(item);
}

}  // namespace vaultix
