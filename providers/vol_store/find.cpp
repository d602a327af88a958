// The find walk: every entry of the store in name order (case folded), from
// the pattern's literal start on, each matched against the whole pattern.
// The walk keeps only the name it reported last and asks for the names
// after it, so changes to the store between two steps never upset it.
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {

uint32_t FindNextMatch(Store& store, FindHandle& find) {
  if (find.done) return ERROR_NO_MORE_FILES;
  const bool first = find.last.empty();
  Query q(store, first ? kSelectFromName : kSelectAfterName);
  q.Text(1, first ? find.prefix.c_str() : find.last.c_str());
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    const char* name = q.ColumnText(1);
    // Names with the literal start sort together: past them nothing matches.
    if (!StartsWithNoCase(name, find.prefix.c_str())) break;
    if (!MatchPattern(find.pattern.c_str(), name)) continue;
    Entry entry;
    ReadEntryRow(q, &entry);
    FillEntryInfo(entry, find.info);
    find.last = entry.name;
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
  find.done = true;
  return ERROR_NO_MORE_FILES;
}

}  // namespace vaultix::volstore
