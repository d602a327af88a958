// Entries by name: rename, query, attributes, times, and the directories
// that names need.
#include <cstring>

#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {

// Each call that takes a volume pins its record, turns the entry name into a DOS path through
// HostPath and works on that path with ring-0 calls, keeping nothing open once it returns. Calls
// that would change the store are refused on an inspecting volume before any path is built.
// FillEntryInfo also serves open files and find walks, so an entry is reported in one form
// whichever way it was reached.
void FillEntryInfo(const ifs::FindData& data, const char* name, uint32_t nameLength, EntryInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->attributes = data.dwFileAttributes;
  info->stamp[0] = data.ftLastWriteTime[0];
  info->stamp[1] = data.ftLastWriteTime[1];
  std::memcpy(info->passThrough, data.ftCreationTime, 8);
  std::memcpy(info->passThrough + 8, data.ftLastAccessTime, 8);
  // The record holds 32 bits of size, so a larger file reports the maximum: with high 1 and low
  // 10, the low word alone would pass for a 10-byte file.
  info->size = data.nFileSizeHigh != 0 ? 0xFFFFFFFFu : data.nFileSizeLow;
  if (nameLength > kMaxPathLength) nameLength = kMaxPathLength;
  std::memcpy(info->name, name, nameLength);
  info->name[nameLength] = 0;
}

uint32_t EntryAttributes(const char* path, uint32_t* attributes) {
  uint32_t a = 0;
  if (uint32_t e = R0GetAttributes(path, &a)) return e;
  // A directory answers like a missing file, and the caller's value stays unwritten.
  if (a & ifs::FILE_ATTRIBUTE_DIRECTORY) return ERROR_FILE_NOT_FOUND;
  *attributes = a;
  return ERROR_SUCCESS;
}

uint32_t SetEntryTime(const char* path, uint32_t subfunction, uint64_t time) {
  uint32_t ring0 = 0;
  // Reading access suffices to set times; deny-none keeps out of the way
  // of the opens the entry already has.
  if (uint32_t e =
          R0OpenFile(path, ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE, ifs::ACTION_OPENEXISTING, 0, &ring0, nullptr)) {
    return e;
  }
  uint32_t e = R0FileTime(ring0, subfunction, &time);
  uint32_t closed = R0CloseFile(ring0);
  return e != ERROR_SUCCESS ? e : closed;
}

uint32_t Rename(uint32_t volume, const char* oldName, const char* newName) {
  // The pin keeps the volume record alive through the waiting calls below, even if the volume is
  // closed meanwhile.
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  if (v->inspecting) return ERROR_ACCESS_DENIED;
  char from[kPathBuffer], to[kPathBuffer];
  uint32_t length = 0;
  if (uint32_t e = CheckEntryName(oldName, &length)) return e;
  // Both names are checked before anything else because a bad name can also answer 3, which
  // further down means a missing folder to create. `length` is left holding the new name's length.
  if (uint32_t e = CheckEntryName(newName, &length)) return e;
  if (uint32_t e = HostPath(*v, oldName, from)) return e;
  // Nothing is created for a name that is not there. A directory moves
  // with every entry under it, but not into itself.
  uint32_t attributes = 0;
  if (uint32_t e = R0GetAttributes(from, &attributes)) return e;
  const uint32_t oldLength = TextLength(oldName, kPathBuffer);
  // With "A\B" as the old name, "a\b\C" is refused: 5 > 3, a backslash at index 3, and the same
  // first 3 characters. "A\BC" passes, and so does "a\b", a change of case only.
  if ((attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0 && length > oldLength && newName[oldLength] == '\\' &&
      SameTextNoCase(oldName, newName, oldLength)) {
    return ERROR_ACCESS_DENIED;
  }
  uint32_t e = HostPath(*v, newName, to);
  if (e == ERROR_SUCCESS) e = R0Rename(from, to);
  // Either HostPath or the rename itself can report the missing folder. The path is built again
  // after creating the folders, since it may need aliases that exist only now, and the rename is
  // tried just once more.
  if (e == ERROR_PATH_NOT_FOUND) {
    if ((e = CreateFoldersOf(*v, newName)) != ERROR_SUCCESS) return e;
    if ((e = HostPath(*v, newName, to)) != ERROR_SUCCESS) return e;
    e = R0Rename(from, to);
  }
  return e;
}

uint32_t QueryEntry(uint32_t volume, const char* name, EntryInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  char path[kPathBuffer];
  if (uint32_t e = HostPath(*v, name, path)) return e;
  // One find of the exact name brings attributes, times and size at once;
  // without the directory bit in the mask a directory is not found.
  ifs::FindData data;
  uint32_t find = 0;
  if (uint32_t e = R0FindFirst(path, ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM, &data, &find)) return e;
  // An exact name needs no second result, so the find is closed before its data is used.
  R0FindClose(find);
  // The name reported is the caller's spelling, not the one on disk.
  FillEntryInfo(data, name, TextLength(name, kPathBuffer), info);
  return ERROR_SUCCESS;
}

uint32_t Attributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes) {
  if (attributes == nullptr) return ERROR_INVALID_PARAMETER;
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  if (set > 1) return ERROR_INVALID_PARAMETER;
  if (set == 1 && v->inspecting) return ERROR_ACCESS_DENIED;
  char path[kPathBuffer];
  if (uint32_t e = HostPath(*v, name, path)) return e;
  uint32_t current = 0;
  // Read before a set as well, so that a directory or a missing entry is turned away before its
  // attributes are touched.
  if (uint32_t e = EntryAttributes(path, &current)) return e;
  if (set == 0) {
    *attributes = current;
    return ERROR_SUCCESS;
  }
  return R0SetAttributes(path, *attributes);
}

uint32_t SetDateTime(uint32_t volume, const char* name, uint32_t which, const uint32_t* fileTime) {
  if (fileTime == nullptr) return ERROR_INVALID_PARAMETER;
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  if (v->inspecting) return ERROR_ACCESS_DENIED;
  uint32_t subfunction;
  switch (which) {
    case DATETIME_CREATION:
      subfunction = ifs::SET_CREATION_DATETIME;
      break;
    case DATETIME_LAST_WRITE:
      subfunction = ifs::SET_MODIFY_DATETIME;
      break;
    case DATETIME_LAST_ACCESS:
      subfunction = ifs::SET_LAST_ACCESS_DATETIME;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  char path[kPathBuffer];
  if (uint32_t e = HostPath(*v, name, path)) return e;
  return SetEntryTime(path, subfunction, (uint64_t{fileTime[1]} << 32) | fileTime[0]);
}

}  // namespace vaultix::dirstore
