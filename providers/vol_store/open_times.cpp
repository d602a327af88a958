// The product's own slot SLOT_SET_OPEN_TIMES: the three times of an open
// entry set in one call and one commit, through its file handle.
#include "platform/ifs/ioreq.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {

uint32_t SetOpenTimes(uint32_t file, uint32_t low, uint32_t high, uint32_t reserved) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  FileCall call(file);
  if (call.error()) return call.error();
  Store& store = call.store();
  const FileHandle& handle = call.file();
  if (handle.access != ifs::ACCESS_WRITEONLY && handle.access != ifs::ACCESS_READWRITE) return ERROR_ACCESS_DENIED;
  const uint64_t time = (uint64_t{high} << 32) | low;
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  // An entry deleted while open no longer belongs to the handle.
  Entry entry;
  uint32_t found = LoadEntry(store, handle.entry, &entry);
  if (found == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_HANDLE;
  if (found != ERROR_SUCCESS) return found;
  constexpr uint32_t kTimes[] = {DATETIME_CREATION, DATETIME_LAST_WRITE, DATETIME_LAST_ACCESS};
  for (uint32_t which : kTimes) {
    if (uint32_t e = SetEntryTime(store, entry.id, which, time)) return e;
  }
  return t.Commit();
}

}  // namespace vaultix::volstore
