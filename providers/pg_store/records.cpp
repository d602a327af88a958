// Entry records: look-ups by name and id, the implicit directories, and the
// row changes that the methods combine into transactions.
#include <cstring>

#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {

void ReadEntryRow(const Query& q, Entry* out) {
  out->id = q.ColumnInt(0);
  out->name = q.ColumnText(1);
  out->attributes = static_cast<uint32_t>(q.ColumnInt(2));
  out->created = static_cast<uint64_t>(q.ColumnInt(3));
  out->written = static_cast<uint64_t>(q.ColumnInt(4));
  out->accessed = static_cast<uint64_t>(q.ColumnInt(5));
  out->deleted = static_cast<uint64_t>(q.ColumnInt(6));
  int64_t size = q.ColumnInt(7);
  out->size = size > 0 ? static_cast<uint64_t>(size) : 0;
}

namespace {

void PutU64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t FindOne(Query& q, Entry* out) {
  int rc = q.Step();
  if (rc == kRow) {
    ReadEntryRow(q, out);
    return ERROR_SUCCESS;
  }
  return rc == kDone ? ERROR_FILE_NOT_FOUND : SqlError(rc);
}

}  // namespace

uint32_t FindEntry(Store& store, const char* name, Entry* out) {
  Query q(store, kSelectByName);
  q.Text(1, name);
  return FindOne(q, out);
}

uint32_t LoadEntry(Store& store, int64_t id, Entry* out) {
  Query q(store, kSelectById);
  q.Int(1, id);
  return FindOne(q, out);
}

uint32_t FindChangedEntry(Store& store, const char* name, Entry* entry) {
  uint32_t found = FindEntry(store, name, entry);
  if (found != ERROR_FILE_NOT_FOUND) return found;
  bool directory = false;
  if (uint32_t e = IsDirectory(store, name, &directory)) return e;
  return directory ? ERROR_ACCESS_DENIED : AbsentCode(store, name);
}

uint32_t IsDirectory(Store& store, const char* name, bool* directory) {
  *directory = false;
  std::string prefix = std::string(name) + '\\';
  // Names that start with the prefix (case folded) sort together from the
  // prefix on: the first name at or after it decides.
  Query q(store, kSelectFromName);
  q.Text(1, prefix.c_str());
  int rc = q.Step();
  if (rc == kRow) {
    *directory = StartsWithNoCase(q.ColumnText(1), prefix.c_str());
    return ERROR_SUCCESS;
  }
  return rc == kDone ? ERROR_SUCCESS : SqlError(rc);
}

uint32_t AbsentCode(Store& store, const char* name) {
  const char* last = std::strrchr(name, '\\');
  if (last == nullptr) return ERROR_FILE_NOT_FOUND;  // at the root
  std::string directory(name, static_cast<size_t>(last - name));
  bool exists = false;
  if (uint32_t e = IsDirectory(store, directory.c_str(), &exists)) return e;
  return exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

uint32_t CheckPlaceFor(Store& store, const char* name) {
  if (IsDeletedName(name)) return ERROR_SUCCESS;  // the deleted area is a flat list of names
  for (const char* p = std::strchr(name, '\\'); p != nullptr; p = std::strchr(p + 1, '\\')) {
    std::string directory(name, static_cast<size_t>(p - name));
    Entry entry;
    uint32_t e = FindEntry(store, directory.c_str(), &entry);
    if (e == ERROR_SUCCESS) return ERROR_PATH_NOT_FOUND;  // an entry where a directory would be
    if (e != ERROR_FILE_NOT_FOUND) return e;
  }
  return ERROR_SUCCESS;
}

uint32_t FolderSpelling(Store& store, const char* name, std::string* out) {
  *out = name;
  // Every entry under a folder spells it alike, so the first entry found
  // under the deepest folder that exists spells all of the name's folders.
  for (size_t end = out->rfind('\\'); end != std::string::npos && end > 0; end = out->rfind('\\', end - 1)) {
    const std::string prefix = out->substr(0, end + 1);
    Query q(store, kSelectFromName);
    q.Text(1, prefix.c_str());
    int rc = q.Step();
    if (rc != kRow && rc != kDone) return SqlError(rc);
    if (rc == kRow && StartsWithNoCase(q.ColumnText(1), prefix.c_str())) {
      out->replace(0, prefix.size(), q.ColumnText(1), prefix.size());
      return ERROR_SUCCESS;
    }
  }
  return ERROR_SUCCESS;
}

uint32_t InsertEntry(Store& store, const char* given, uint32_t attributes, uint64_t now, int64_t* id) {
  *id = 0;
  std::string name;
  if (uint32_t e = FolderSpelling(store, given, &name)) return e;
  Query q(store, kInsertEntry);
  q.Text(1, name.c_str()).Int(2, attributes).Int(3, static_cast<int64_t>(now));
  int rc = q.Step();  // the statement answers the new row's id
  if (rc != kRow) return rc == kDone ? ERROR_GEN_FAILURE : SqlError(rc);
  *id = q.ColumnInt(0);
  return ERROR_SUCCESS;
}

uint32_t RenameEntry(Store& store, int64_t id, const char* given, uint64_t deleted) {
  std::string name;
  if (uint32_t e = FolderSpelling(store, given, &name)) return e;
  Query q(store, kRenameEntry);
  q.Int(1, id).Text(2, name.c_str()).Int(3, static_cast<int64_t>(deleted));
  return q.Run();
}

uint32_t SetEntryAttributes(Store& store, int64_t id, uint32_t attributes) {
  Query q(store, kSetAttributes);
  q.Int(1, id).Int(2, attributes);
  return q.Run();
}

uint32_t SetEntryTime(Store& store, int64_t id, uint32_t which, uint64_t time) {
  StatementId statement = which == DATETIME_CREATION     ? kSetCreated
                          : which == DATETIME_LAST_WRITE ? kSetWritten
                                                         : kSetAccessed;
  Query q(store, statement);
  q.Int(1, id).Int(2, static_cast<int64_t>(time));
  return q.Run();
}

uint32_t DestroyEntry(Store& store, int64_t id) {
  Query q(store, kDestroyEntry);  // the schema's trigger drops the chunks and the usage
  q.Int(1, id);
  return q.Run();
}

uint64_t DeletedTimeAfterRename(const Entry& entry, const char* newName, uint64_t now) {
  if (!IsDeletedName(newName)) return 0;  // live again
  if (IsDeletedName(entry.name.c_str()) && entry.deleted != 0) return entry.deleted;
  return now;  // filed into the deleted area by this rename
}

void FillEntryInfo(const Entry& entry, EntryInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->attributes = entry.attributes;
  uint64_t stamp = entry.deleted != 0 ? entry.deleted : entry.written;
  info->stamp[0] = static_cast<uint32_t>(stamp);
  info->stamp[1] = static_cast<uint32_t>(stamp >> 32);
  PutU64(info->passThrough, entry.created);
  PutU64(info->passThrough + 8, entry.written);
  info->size = entry.size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(entry.size);
  size_t n = entry.name.size() < sizeof info->name - 1 ? entry.name.size() : sizeof info->name - 1;
  std::memcpy(info->name, entry.name.data(), n);
}

}  // namespace vaultix::pgstore
