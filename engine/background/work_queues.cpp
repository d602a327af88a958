#include "engine/background/work_queues.h"

#include "engine/companions/provider_calls.h"
#include "engine/volumes/config_files.h"

namespace vaultix {

uint32_t CloseStoreCopy(VolumeFile* item) {
  if (item->storeHandle == 0) return 0;
  uint32_t r = ProviderCloseFile(item->volume->provider, item->storeHandle);
  if (r == 0) {
    item->storeHandle = 0;
    EndFileUpdate(item);
  }
  return r;
}

// No file is tracked and no item is queued until the file operation
// handlers track files, so there is no pending work to run or retire yet.
void FlushAll() {}

void RetireVolume(Volume*) {}

}  // namespace vaultix
