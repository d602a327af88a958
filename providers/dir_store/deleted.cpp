// Delete: a live entry is filed in the deleted area under "DELETED\" + its
// name (shortened where that does not fit, engine/volumes/deleted_names.h) with
// the deletion time as its stamp; an older deleted copy of the
// same name moves aside to "<name>;N" first. An entry of the deleted area
// itself is removed for good.
#include <cstring>

#include "engine/volumes/deleted_names.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

// Renames that another thread's delete of the same name can make fail
// with 183 are retried this often.
constexpr uint32_t kAttempts = 8;

uint32_t LastSeparator(const char* path, uint32_t length) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (path[i] == '\\') at = i;
  }
  return at;
}

// The N of a sibling named `component` + ";N" (digits only), or 0.
uint32_t CopyNumber(const char* found, const char* component, uint32_t componentLength) {
  if (TextLength(found, kPathBuffer) <= componentLength + 1) return 0;
  if (!SameTextNoCase(found, component, componentLength) || found[componentLength] != ';') return 0;
  uint64_t n = 0;
  for (const char* p = found + componentLength + 1; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > 0xFFFFFFF0u) return 0;
  }
  return static_cast<uint32_t>(n);
}

// The highest number among the older copies of `target` in its directory.
uint32_t HighestCopyNumber(const char* target, uint32_t length, uint32_t* highest) {
  *highest = 0;
  char pattern[kPathBuffer];
  if (length + 2 > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(pattern, target, length);
  std::memcpy(pattern + length, ";*", 3);
  const uint32_t separator = LastSeparator(target, length);
  const char* component = target + separator + 1;
  const uint32_t componentLength = length - separator - 1;
  ifs::FindData data;
  uint32_t find = 0;
  uint32_t e = R0FindFirst(pattern, ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM, &data, &find);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (e != ERROR_SUCCESS) return e;
  do {
    uint32_t n = CopyNumber(data.cFileName, component, componentLength);
    if (n > *highest) *highest = n;
  } while ((e = R0FindNext(find, &data)) == ERROR_SUCCESS);
  R0FindClose(find);
  return e == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : e;
}

void AppendNumber(char* text, uint32_t n) {
  char digits[12];
  uint32_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *text++ = digits[--count];
  *text = 0;
}

// A name of the deleted area made by `make` (engine/volumes/deleted_names.h)
// within a limit of characters, and the DOS path that reaches it with
// `room` characters to spare behind it. Where that path does not fit, the
// name is made shorter. Answers 0, 206 when no shortening fits, or
// HostPath's error (3: a folder missing).
template <typename MakeName>
uint32_t FitHostName(const VolumeRecord& v, MakeName make, uint32_t room, char* name, char* path) {
  for (uint32_t limit = kMaxPathLength; limit > kDeletedPrefixLength; limit -= 8) {
    const uint32_t length = make(limit, name);
    if (length == 0) return ERROR_FILENAME_EXCED_RANGE;
    limit = length;  // the next try is shorter than this name
    uint32_t e = HostPath(v, name, path);
    if (e == ERROR_SUCCESS && TextLength(path, kPathBuffer) + room > kMaxPathLength) continue;
    if (e != ERROR_FILENAME_EXCED_RANGE) return e;
  }
  return ERROR_FILENAME_EXCED_RANGE;
}

// Moves the deleted copy `deletedName` (at `target`) aside to the next free
// numbered name, shortened where the number would not fit behind the whole
// name: an older copy is never discarded.
uint32_t KeepOlderCopy(const VolumeRecord& v, const char* deletedName, const char* target) {
  const uint32_t deletedLength = TextLength(deletedName, kPathBuffer);
  char base[kPathBuffer], basePath[kPathBuffer];
  auto makeBase = [&](uint32_t limit, char* out) { return MakeCopyNumberBase(deletedName, deletedLength, limit, out); };
  // The base's folder is the deleted copy's own: it exists. Its path keeps
  // room for ";" and any number too.
  if (uint32_t e = FitHostName(v, makeBase, kCopyNumberRoom, base, basePath)) return e;
  const uint32_t length = TextLength(basePath, kPathBuffer);
  uint32_t highest = 0;
  if (uint32_t e = HighestCopyNumber(basePath, length, &highest)) return e;
  char numbered[kPathBuffer];
  uint32_t e = ERROR_ALREADY_EXISTS;
  for (uint32_t attempt = 0; attempt < kAttempts && e == ERROR_ALREADY_EXISTS; ++attempt) {
    char digits[12];
    AppendNumber(digits, highest + 1 + attempt);
    const uint32_t digitCount = TextLength(digits, sizeof digits);
    if (length + 1 + digitCount > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(numbered, basePath, length);
    numbered[length] = ';';
    std::memcpy(numbered + length + 1, digits, digitCount + 1);
    e = R0Rename(target, numbered);
  }
  // Gone meanwhile (another delete moved it): the name is free all the same.
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

uint32_t FileAway(const VolumeRecord& v, const char* given, const char* path) {
  // The deleted copy keeps the entry's own spelling, whatever case the
  // delete named it in.
  char name[kPathBuffer];
  if (StoredSpelling(v, given, name) != ERROR_SUCCESS) std::memcpy(name, given, TextLength(given, kPathBuffer) + 1);
  const uint32_t nameLength = TextLength(name, kPathBuffer);
  char deletedName[kPathBuffer], target[kPathBuffer];
  auto makeDeleted = [&](uint32_t limit, char* out) { return MakeDeletedEntryName(name, nameLength, limit, out); };
  uint32_t e = FitHostName(v, makeDeleted, 0, deletedName, target);
  if (e == ERROR_PATH_NOT_FOUND) {
    // Its folders in the deleted area are missing and one of them must be
    // reached by its alias: make them first.
    if ((e = CreateFoldersOf(v, deletedName)) != ERROR_SUCCESS) return e;
    e = FitHostName(v, makeDeleted, 0, deletedName, target);
  }
  if (e != ERROR_SUCCESS) return e;

  e = ERROR_ALREADY_EXISTS;
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    e = R0Rename(path, target);
    if (e == ERROR_SUCCESS) break;
    uint32_t made;
    if (e == ERROR_PATH_NOT_FOUND) {
      made = CreateFoldersOf(v, deletedName);
    } else if (e == ERROR_ALREADY_EXISTS) {
      made = KeepOlderCopy(v, deletedName, target);
    } else {
      return e;
    }
    if (made != ERROR_SUCCESS) return made;
  }
  if (e != ERROR_SUCCESS) return e;
  // The entry is filed; its stamp is the time of its deletion.
  return SetEntryTime(target, ifs::SET_MODIFY_DATETIME, FileTimeNow());
}

uint32_t Destroy(const VolumeRecord& v, const char* name, const char* path, uint32_t attributes) {
  // A deleted copy of a read-only file must still make room for the purge.
  if (attributes & ifs::FILE_ATTRIBUTE_READONLY) {
    if (uint32_t e = R0SetAttributes(path, attributes & ~ifs::FILE_ATTRIBUTE_READONLY)) return e;
  }
  if (uint32_t e = R0Delete(path)) return e;
  // Directories of the deleted area that are now empty go too, up to
  // DELETED itself; the first one that is not empty stops it.
  RemoveEmptyFoldersOf(v, name, kDeletedPrefixLength - 1);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t DeleteEntry(uint32_t volume, const char* name) {
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  if (v->inspecting) return ERROR_ACCESS_DENIED;
  char path[kPathBuffer];
  if (uint32_t e = HostPath(*v, name, path)) return e;
  uint32_t attributes = 0;
  if (uint32_t e = R0GetAttributes(path, &attributes)) return e;
  if (attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  return IsDeletedName(name) ? Destroy(*v, name, path, attributes) : FileAway(*v, name, path);
}

}  // namespace vaultix::dirstore
