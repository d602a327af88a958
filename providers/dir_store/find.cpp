// Finds: a depth-first walk of the whole store with one ring-0 find open
// per directory level, reporting the files whose names relative to the
// root match the pattern. A directory whose name already disagrees with
// the pattern's literal start is not entered.
#include <cstring>

#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

// Every entry of a directory, hidden and system ones and subdirectories too.
constexpr uint32_t kEverything =
    ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_DIRECTORY;

bool IsDotEntry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Opens the directory whose name (relative, with its backslash) is the
// first `length` bytes of walk->name, and whose DOS path (with its
// backslash) the first `hostLength` bytes of walk->host, as a new level,
// its first entry in walk->data. Answers 0, 18 when there is nothing to
// walk there, or an error.
uint32_t OpenLevel(Walk* walk, uint32_t length, uint32_t hostLength) {
  char search[kPathBuffer];
  if (hostLength + 1 > kMaxPathLength) return ERROR_NO_MORE_FILES;
  std::memcpy(search, walk->host, hostLength);
  std::memcpy(search + hostLength, "*", 2);
  uint32_t ring0 = 0;
  uint32_t e = R0FindFirst(search, kEverything, &walk->data, &ring0);
  // Empty, or gone since its parent listed it.
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_NO_MORE_FILES) return ERROR_NO_MORE_FILES;
  if (e != ERROR_SUCCESS) return e;
  walk->levels[walk->depth++] = {ring0, length, hostLength};
  return ERROR_SUCCESS;
}

// Makes walk->host the DOS path of the directory just found, whose name
// (with its backslash) is the first `length` bytes of walk->name, its
// parent's path being the first `hostLength` bytes: the parent's path and
// the name where a search below it fits, else a path through the aliases
// of its folders from the first on. Answers the new length with the
// backslash, or 0 when no path fits.
uint32_t EnterHostDirectory(Walk* walk, uint32_t length, uint32_t hostLength) {
  const char* component = walk->data.cFileName;
  const uint32_t n = TextLength(component, sizeof walk->data.cFileName);
  if (hostLength + n + 2 <= kMaxPathLength) {
    std::memcpy(walk->host + hostLength, component, n);
    walk->host[hostLength + n] = '\\';
    return hostLength + n + 1;
  }
  if (length + 1 > kMaxPathLength) return 0;
  char search[kPathBuffer];
  std::memcpy(search, walk->name, length);
  std::memcpy(search + length, "*", 2);
  char path[kPathBuffer];
  if (ReachPath(walk->root, walk->rootLength, search, length + 1, path) != ERROR_SUCCESS) return 0;
  const uint32_t pathLength = TextLength(path, kPathBuffer) - 1;  // without the "*"
  std::memcpy(walk->host, path, pathLength);
  return pathLength;
}

uint32_t FailWalk(Walk* walk, uint32_t error) {
  EndWalk(walk);
  return error;
}

}  // namespace

void StartWalk(Walk* walk, const char* root, uint32_t rootLength, const char* pattern) {
  walk->depth = 0;
  walk->started = false;
  walk->finished = false;
  walk->rootLength = rootLength;
  std::memcpy(walk->root, root, rootLength + 1);
  const uint32_t patternLength = TextLength(pattern, kMaxPathLength);
  std::memcpy(walk->pattern, pattern, patternLength);
  walk->pattern[patternLength] = 0;
  walk->name[0] = 0;
  std::memcpy(walk->host, root, rootLength);
  walk->host[rootLength] = '\\';
}

uint32_t WalkNext(Walk* walk, EntryInfo* info) {
  if (walk->finished) return ERROR_NO_MORE_FILES;
  bool have = false;  // walk->data holds an entry of the top level not yet looked at
  if (!walk->started) {
    walk->started = true;
    uint32_t e = OpenLevel(walk, 0, walk->rootLength + 1);
    if (e != ERROR_SUCCESS) return FailWalk(walk, e);
    have = true;
  }
  for (;;) {
    if (!have) {
      if (walk->depth == 0) return FailWalk(walk, ERROR_NO_MORE_FILES);
      Walk::Level& top = walk->levels[walk->depth - 1];
      uint32_t e = R0FindNext(top.ring0, &walk->data);
      if (e == ERROR_NO_MORE_FILES) {
        R0FindClose(top.ring0);
        --walk->depth;
        continue;
      }
      if (e != ERROR_SUCCESS) return FailWalk(walk, e);
    }
    have = false;
    const char* entry = walk->data.cFileName;
    const uint32_t entryLength = TextLength(entry, sizeof walk->data.cFileName);
    if (entryLength == 0 || IsDotEntry(entry)) continue;
    // The store's lock file is the provider's own, never an entry.
    if (walk->depth == 1 && entryLength == sizeof kLockFileName - 1 &&
        SameTextNoCase(entry, kLockFileName, entryLength)) {
      continue;
    }
    const uint32_t base = walk->levels[walk->depth - 1].length;
    const uint32_t total = base + entryLength;

    if (walk->data.dwFileAttributes & ifs::FILE_ATTRIBUTE_DIRECTORY) {
      // Names below it need the backslash and at least one more character.
      if (total + 2 > kMaxPathLength || walk->depth == kMaxWalkDepth) continue;
      std::memcpy(walk->name + base, entry, entryLength);
      walk->name[total] = '\\';
      walk->name[total + 1] = 0;
      if (!SubtreeCanMatch(walk->pattern, walk->name, total + 1)) continue;
      const uint32_t hostLength = EnterHostDirectory(walk, total + 1, walk->levels[walk->depth - 1].hostLength);
      if (hostLength == 0) continue;
      uint32_t e = OpenLevel(walk, total + 1, hostLength);
      if (e == ERROR_SUCCESS)
        have = true;
      else if (e != ERROR_NO_MORE_FILES)
        return FailWalk(walk, e);
      continue;
    }
    if (total > kMaxPathLength) continue;
    std::memcpy(walk->name + base, entry, entryLength);
    walk->name[total] = 0;
    if (MatchesPattern(walk->pattern, walk->name)) {
      FillEntryInfo(walk->data, walk->name, total, info);
      return ERROR_SUCCESS;
    }
  }
}

void EndWalk(Walk* walk) {
  while (walk->depth > 0) R0FindClose(walk->levels[--walk->depth].ring0);
  walk->started = true;
  walk->finished = true;
}

uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t /*attributeMask*/, EntryInfo* info, uint32_t* find) {
  if (find == nullptr) return ERROR_INVALID_PARAMETER;
  *find = 0;
  if (pattern == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  if (TextLength(pattern, kPathBuffer) > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;

  auto* record = static_cast<FindRecord*>(AllocateRecord(sizeof(FindRecord)));
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  record->header.kind = RecordKind::kFind;
  record->info = info;
  StartWalk(&record->walk, v->root, v->rootLength, pattern);
  uint32_t e = WalkNext(&record->walk, info);
  if (e != ERROR_SUCCESS) {
    FreeRecord(record);  // the walk closed itself
    return e == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : e;
  }
  uint32_t handle = 0;
  if (uint32_t added = AddRecord(&record->header, &handle)) {
    EndWalk(&record->walk);
    FreeRecord(record);
    return added;
  }
  *find = handle;
  return ERROR_SUCCESS;
}

uint32_t FindNext(uint32_t find) {
  Pinned<FindRecord> f(RecordKind::kFind, find);
  if (!f) return ERROR_INVALID_HANDLE;
  // One walker at a time: a second caller of the same find waits its turn.
  const auto id = reinterpret_cast<platform::BlockId>(f.get());
  while (f->busy) platform::BlockOnId(id);
  f->busy = true;
  uint32_t e = WalkNext(&f->walk, f->info);
  f->busy = false;
  platform::SignalId(id);
  return e;
}

uint32_t FindClose(uint32_t find) {
  Record* record = RemoveRecord(RecordKind::kFind, find);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  return ReleaseRecord(record);
}

uint32_t EndFind(FindRecord* find) {
  EndWalk(&find->walk);
  FreeRecord(find);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::dirstore
