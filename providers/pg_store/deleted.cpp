// The deleted area: deleting a live entry files it under "DELETED\" + its
// name (shortened where that does not fit, engine/volumes/deleted_names.h),
// keeping an older deleted copy of that name as a numbered name; deleting
// an entry of the area destroys it.
#include <cstdio>
#include <string>

#include "engine/volumes/deleted_names.h"
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

// The highest N of the names `base` + ";" + N that exist (0 when none).
uint32_t HighestNumber(Store& store, const std::string& base, uint64_t* highest) {
  *highest = 0;
  const std::string prefix = base + ';';
  Query q(store, kSelectFromName);
  q.Text(1, prefix.c_str());
  int rc;
  while ((rc = q.Step()) == kRow) {
    const char* name = q.ColumnText(1);
    if (!StartsWithNoCase(name, prefix.c_str())) break;
    const char* digits = name + prefix.size();
    uint64_t n = 0;
    bool number = *digits != 0;
    for (const char* p = digits; *p != 0 && number; ++p) {
      if (*p < '0' || *p > '9' || n > 0xFFFFFFFFull) {
        number = false;
      } else {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
      }
    }
    if (number && n > *highest) *highest = n;
  }
  return rc == kDone || rc == kRow ? ERROR_SUCCESS : SqlError(rc);
}

// Makes room at `deletedName` for a newer deleted copy: the older one there
// moves to the next numbered name, shortened where the number would not fit
// behind the whole name. It is never discarded.
uint32_t MoveOlderCopy(Store& store, const Entry& older) {
  char base[kMaxNameChars + 1];
  if (MakeCopyNumberBase(older.name.c_str(), static_cast<uint32_t>(older.name.size()), kMaxNameChars, base) == 0) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  uint64_t highest = 0;
  if (uint32_t e = HighestNumber(store, base, &highest)) return e;
  if (highest >= 0xFFFFFFFFull) return ERROR_FILENAME_EXCED_RANGE;
  char number[24];
  std::snprintf(number, sizeof number, ";%llu", static_cast<unsigned long long>(highest + 1));
  const std::string numbered = std::string(base) + number;
  return RenameEntry(store, older.id, numbered.c_str(), older.deleted);
}

}  // namespace

uint32_t DeleteEntry(Store& store, const Entry& entry, uint64_t now) {
  if (IsDeletedName(entry.name.c_str())) {
    if (EntryIsOpen(store, entry.id)) return ERROR_SHARING_VIOLATION;
    Transaction t(store);
    if (uint32_t e = t.begun()) return e;
    if (uint32_t e = DestroyEntry(store, entry.id)) return e;
    return t.Commit();
  }
  char deletedName[kMaxNameChars + 1];
  if (MakeDeletedEntryName(entry.name.c_str(), static_cast<uint32_t>(entry.name.size()), kMaxNameChars, deletedName) ==
      0) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  Entry older;
  uint32_t found = FindEntry(store, deletedName, &older);
  if (found == ERROR_SUCCESS) {
    if (uint32_t e = MoveOlderCopy(store, older)) return e;
  } else if (found != ERROR_FILE_NOT_FOUND) {
    return found;
  }
  if (uint32_t e = RenameEntry(store, entry.id, deletedName, now)) return e;
  return t.Commit();
}

uint32_t Delete(uint32_t volume, const char* name) {
  VolumeCall call(volume, Intent::kChanges, {name});
  if (call.error()) return call.error();
  Entry entry;
  if (uint32_t e = FindChangedEntry(call.store(), name, &entry)) return e;
  return DeleteEntry(call.store(), entry, Now());
}

}  // namespace vaultix::pgstore
