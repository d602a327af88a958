// The find walk: every entry of the store in name order (case folded), from
// the pattern's literal start on, each matched against the whole pattern.
// The walk keeps only the name it reported last and asks for the names
// after it, so changes to the store between two steps never upset it.
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {

uint32_t FindNextMatch(Store& store, FindHandle& find) {
  if (find.done) return ERROR_NO_MORE_FILES;
  const bool first = find.last.empty();
  Query q(store, first ? kSelectFromName : kSelectAfterName);
  q.Text(1, first ? find.prefix.c_str() : find.last.c_str());
  int rc;
  while ((rc = q.Step()) == kRow) {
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
  if (rc != kRow && rc != kDone) return SqlError(rc);
  find.done = true;
  return ERROR_NO_MORE_FILES;
}

uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t /*attributeMask: ignored*/, EntryInfo* info,
                   uint32_t* find) {
  if (find != nullptr) *find = 0;
  if (info == nullptr || find == nullptr) return ERROR_INVALID_PARAMETER;
  VolumeCall call(volume, Intent::kReads, {pattern}, CheckPattern);
  if (call.error()) return call.error();
  Ref<FindHandle> walk = Ref<FindHandle>::Make();
  if (!walk) return ERROR_NOT_ENOUGH_MEMORY;
  walk->store = call.volume().store;
  walk->volume = volume;
  walk->pattern = pattern;
  walk->prefix = LiteralPrefix(pattern);
  walk->info = info;
  uint32_t e = FindNextMatch(call.store(), *walk);
  if (e == ERROR_NO_MORE_FILES) return ERROR_FILE_NOT_FOUND;
  if (e != ERROR_SUCCESS) return e;
  return AddFindHandle(walk, find);
}

uint32_t FindNext(uint32_t find) {
  platform::ProcessorReleased released;
  Ref<FindHandle> walk = LookupFind(find);
  if (!walk) return ERROR_INVALID_HANDLE;
  Store& store = *walk->store;
  std::lock_guard<std::mutex> lock(store.mutex);
  if (store.closed) return ERROR_INVALID_HANDLE;
  return FindNextMatch(store, *walk);
}

uint32_t FindClose(uint32_t find) {
  platform::ProcessorReleased released;
  return TakeFindHandle(find) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace vaultix::pgstore
