// Entries by name: renaming an entry or a directory, and an entry's
// information, attributes and times.
#include <cstring>
#include <string>
#include <vector>

#include "platform/ifs/ioreq.h"
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

// The DOS attributes and the update marker: what a host file keeps.
constexpr uint32_t kKeptAttributes = ifs::FILE_ATTRIBUTE_READONLY | ifs::FILE_ATTRIBUTE_HIDDEN |
                                     ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_ARCHIVE | 0x80;

// Moves every entry under directory `from` to directory `to` (neither is
// an entry; `to` is free).
uint32_t RenameDirectory(Store& store, const char* from, const char* to) {
  if (StartsWithNoCase(to, (std::string(from) + '\\').c_str())) return ERROR_ACCESS_DENIED;  // into itself
  if (!EqualNoCase(from, to)) {
    bool taken = false;
    if (uint32_t e = IsDirectory(store, to, &taken)) return e;
    if (taken) return ERROR_ALREADY_EXISTS;
  }
  if (uint32_t e = CheckPlaceFor(store, to)) return e;
  const std::string prefix = std::string(from) + '\\';
  std::vector<Entry> moved;
  {
    Query q(store, kSelectFromName);
    q.Text(1, prefix.c_str());
    int rc;
    while ((rc = q.Step()) == kRow) {
      Entry entry;
      ReadEntryRow(q, &entry);
      if (!StartsWithNoCase(entry.name.c_str(), prefix.c_str())) break;
      moved.push_back(std::move(entry));
    }
    if (rc != kRow && rc != kDone) return SqlError(rc);
  }
  const size_t fromChars = std::strlen(from);
  for (const Entry& entry : moved) {
    if (std::strlen(to) + entry.name.size() - fromChars > kMaxNameChars) return ERROR_FILENAME_EXCED_RANGE;
  }
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  const uint64_t now = Now();
  for (const Entry& entry : moved) {
    std::string name = std::string(to) + entry.name.substr(fromChars);
    if (uint32_t e = RenameEntry(store, entry.id, name.c_str(), DeletedTimeAfterRename(entry, name.c_str(), now))) {
      return e;
    }
  }
  return t.Commit();
}

}  // namespace

uint32_t Rename(uint32_t volume, const char* oldName, const char* newName) {
  VolumeCall call(volume, Intent::kChanges, {oldName, newName});
  if (call.error()) return call.error();
  Store& store = call.store();
  Entry entry;
  uint32_t found = FindEntry(store, oldName, &entry);
  if (found == ERROR_FILE_NOT_FOUND) {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, oldName, &directory)) return e;
    if (!directory) return AbsentCode(store, oldName);
  } else if (found != ERROR_SUCCESS) {
    return found;
  }
  Entry other;
  uint32_t existing = FindEntry(store, newName, &other);
  if (existing != ERROR_SUCCESS && existing != ERROR_FILE_NOT_FOUND) return existing;
  if (found == ERROR_FILE_NOT_FOUND) {
    if (existing == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
    return RenameDirectory(store, oldName, newName);
  }
  if (existing == ERROR_SUCCESS) {
    if (other.id != entry.id) return ERROR_ALREADY_EXISTS;
    if (entry.name == newName) return ERROR_SUCCESS;  // nothing to respell
  } else {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, newName, &directory)) return e;
    if (directory) return ERROR_ALREADY_EXISTS;
    if (uint32_t e = CheckPlaceFor(store, newName)) return e;
  }
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  if (uint32_t e = RenameEntry(store, entry.id, newName, DeletedTimeAfterRename(entry, newName, Now()))) return e;
  return t.Commit();
}

uint32_t QueryEntry(uint32_t volume, const char* name, EntryInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  VolumeCall call(volume, Intent::kReads, {name});
  if (call.error()) return call.error();
  Store& store = call.store();
  Entry entry;
  uint32_t found = FindEntry(store, name, &entry);
  if (found == ERROR_FILE_NOT_FOUND) return AbsentCode(store, name);
  if (found != ERROR_SUCCESS) return found;
  FillEntryInfo(entry, info);
  return ERROR_SUCCESS;
}

uint32_t Attributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes) {
  if (attributes == nullptr || set > 1) return ERROR_INVALID_PARAMETER;
  VolumeCall call(volume, set == 1 ? Intent::kChanges : Intent::kReads, {name});
  if (call.error()) return call.error();
  Store& store = call.store();
  Entry entry;
  uint32_t found = FindEntry(store, name, &entry);
  if (found == ERROR_FILE_NOT_FOUND) {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, name, &directory)) return e;
    // A directory is no entry: it has no attributes of its own.
    return directory ? ERROR_FILE_NOT_FOUND : AbsentCode(store, name);
  }
  if (found != ERROR_SUCCESS) return found;
  if (set == 0) {
    *attributes = entry.attributes;
    return ERROR_SUCCESS;
  }
  const uint32_t kept = *attributes & kKeptAttributes;
  // Clearing the marker says the copy is current: not when a failed commit
  // or a dropped connection lost writes to it that were not written again
  // since. It stays marked for the retry or the attach recovery to resync.
  if ((entry.attributes & kUpdateMarker) != 0 && (kept & kUpdateMarker) == 0 &&
      LostWrites(store, entry.id, entry.size)) {
    return store.lostError;
  }
  // A commit point either way: a marker set is durable before the update it
  // covers goes on; a clear commits the bracket's writes with it, all or
  // nothing. It joins the waiting writes without a savepoint: should its
  // one statement fail, they are rolled back with it and written again
  // from what was kept at the next call.
  Transaction t(store, /*join=*/true);
  if (uint32_t e = t.begun()) return e;
  if (uint32_t e = SetEntryAttributes(store, entry.id, kept)) return e;
  return t.Commit();
}

uint32_t SetDateTime(uint32_t volume, const char* name, uint32_t which, const uint32_t* fileTime) {
  if (fileTime == nullptr ||
      (which != DATETIME_CREATION && which != DATETIME_LAST_WRITE && which != DATETIME_LAST_ACCESS)) {
    return ERROR_INVALID_PARAMETER;
  }
  const uint64_t time = (uint64_t{fileTime[1]} << 32) | fileTime[0];
  VolumeCall call(volume, Intent::kChanges, {name});
  if (call.error()) return call.error();
  Store& store = call.store();
  Entry entry;
  if (uint32_t e = FindChangedEntry(store, name, &entry)) return e;
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  if (uint32_t e = SetEntryTime(store, entry.id, which, time)) return e;
  return t.Commit();
}

}  // namespace vaultix::pgstore
