#include "engine/background/store_copies.h"

#include "engine/background/item_waits.h"
#include "engine/background/work_queues.h"
#include "engine/companions/provider_calls.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/strings.h"

namespace vaultix {

void LockStoreHandle(VolumeFile* item) {
  while (item->flags & VF_STORE_BUSY) WaitForItem(item);
  item->flags |= VF_STORE_BUSY;
}

void UnlockStoreHandle(VolumeFile* item) { ReleaseItemBit(item, VF_STORE_BUSY); }

uint32_t OpenStoreCopy(VolumeFile* item) {
  LockStoreHandle(item);
  uint32_t r = 0;
  if (item->storeHandle == 0) {
    Volume* volume = item->volume;
    char name[PATH_BUFFER_SIZE];
    MakeStoreName(item->file->path, name);
    uint32_t handle = 0, taken = 0;
    r = ProviderOpenFile(volume->provider, volume->providerVolume, name, STORE_COPY_ACCESS, STORE_COPY_OPEN_EXISTING, 0,
                         &handle, &taken);
    if (r == 0) item->storeHandle = handle;
  }
  UnlockStoreHandle(item);
  return r;
}

uint32_t CloseStoreCopy(VolumeFile* item) {
  LockStoreHandle(item);
  uint32_t handle = item->storeHandle;
  uint32_t r = 0;
  if (handle != 0) {
    r = ProviderCloseFile(item->volume->provider, handle);
    if (r == 0) item->storeHandle = 0;
  }
  UnlockStoreHandle(item);
  // A bracket opened while the copy was closed (work recorded for later) has
  // no close of its own: it ends here too, or it would stay open for good
  // once that work is done or dropped. While another change of the bracket
  // runs (opening one may create the absent copy, and that creation's close
  // comes back here) the bracket is left to that change. While jobs are
  // still pending the copy is behind its live file: the bracket stays open,
  // so that a copy whose work never gets done (its item destroyed with it,
  // at a detach) stays marked, and the next attach rebuilds it.
  if (r == 0 && (item->flags & VF_IN_UPDATE) != 0 && (item->flags & (VF_BRACKET_BUSY | VF_JOB_BITS)) == 0) {
    item->flags |= VF_BRACKET_BUSY;
    // One more try when the end fails: a delete or rename of the copy that
    // lands between the marker's read and its rewrite fails the first, and
    // a bracket left open would keep the volume marked in use for good.
    if (EndFileUpdate(item) != 0) EndFileUpdate(item);
    ReleaseItemBit(item, VF_BRACKET_BUSY);
  }
  return r;
}

uint32_t BeginItemUpdate(VolumeFile* item) {
  while (item->flags & VF_BRACKET_BUSY) WaitForItem(item);
  if (item->flags & VF_IN_UPDATE) return 0;
  item->flags |= VF_BRACKET_BUSY;
  uint32_t r = BeginFileUpdate(item);
  ReleaseItemBit(item, VF_BRACKET_BUSY);
  return r;
}

}  // namespace vaultix
