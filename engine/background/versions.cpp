#include "engine/background/versions.h"

#include "engine/background/version_format.h"
#include "engine/capture/range_set.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/kernel_services.h"
#include "engine/volumes/deleted_names.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/strings.h"
#include "engine/volumes/volume.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// Version entries are written with others denied write, created new.
constexpr uint32_t kVersionAccess = 0x21;
constexpr uint32_t kVersionOpenExisting = 0x01;
// An entry continued from the store is read and may be cut: read and write.
constexpr uint32_t kVersionLoadAccess = 0x22;
constexpr uint32_t kVersionCreateNew = 0x10;
// The copy is read for the old bytes without keeping others from it.
constexpr uint32_t kCopyReadAccess = 0x40;
// Old bytes are read and saved this many at a time.
constexpr uint32_t kPiece = 0x4000;
// A version whose saved-range set is this full is closed: a full set would
// widen a range over bytes that were never saved.
constexpr uint32_t kSavedRangesLimit = kRangeSetMaxRanges - 2;
constexpr uint32_t kErrorBusy = 170;

struct VolumeSetting {
  uint32_t volumeHandle;  // 0: free
  uint32_t quietSeconds;
};
constexpr uint32_t kSettingRoom = 32;
VolumeSetting settings[kSettingRoom];

// The open version of one copy.
struct OpenVersion {
  OpenVersion* next;
  uint32_t volumeHandle;
  uint32_t busy;                 // a save is using it across waits; not freed meanwhile
  uint32_t closed;               // a save failed: the next change opens a new version
  uint32_t catchingUp;           // the copy is not level: every change continues this version
  uint32_t toLoad;               // continues the newest entry in the store, not read yet
  uint32_t lastChange;           // TickCount of the last change
  uint32_t sizeThen;             // the copy's size when the version opened
  uint32_t end;                  // bytes in the entry
  RangeSet* saved;               // copy bytes saved in it
  char name[PATH_BUFFER_SIZE];   // the copy's store name
  char entry[PATH_BUFFER_SIZE];  // the version entry's name
};
OpenVersion* openVersions = nullptr;
// The last opened time given to a version, so that two never share a name.
uint64_t lastStamp = 0;

bool SameName(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

void Unlink(OpenVersion* v) {
  for (OpenVersion** at = &openVersions; *at != nullptr; at = &(*at)->next) {
    if (*at == v) {
      *at = v->next;
      return;
    }
  }
}

void Free(OpenVersion* v) {
  Unlink(v);
  FreeRangeSet(&v->saved);
  MemFree(v);
}

// The first saved range that ends at or after `position`: *covered when it
// holds `position` (then *until is its end + 1), else *until is its start
// (all ones when there is none).
void NextSaved(const RangeSet* set, uint64_t position, bool* covered, uint64_t* until) {
  *covered = false;
  *until = ~uint64_t{0};
  uint32_t count = RangeCount(set);
  for (uint32_t i = 0; i < count; ++i) {
    ByteRange r = RangeAt(set, i);
    if (r.end < position) continue;
    if (r.start <= position) {
      *covered = true;
      *until = uint64_t{r.end} + 1;
    } else {
      *until = r.start;
    }
    return;
  }
}

// The copy's size, through its open handle when it has one (0: by name).
uint32_t CopySize(Volume* volume, uint32_t copyHandle, const char* name, uint32_t* size) {
  EntryInfo info{};
  uint32_t r = copyHandle != 0 ? ProviderQueryOpenEntry(volume->provider, copyHandle, &info)
                               : ProviderQueryEntry(volume->provider, volume->providerVolume, name, &info);
  *size = info.size;
  return r;
}

uint64_t NewestVersionStamp(Volume* volume, const char* name);
uint32_t LoadNewestVersion(Volume* volume, OpenVersion* v);
uint32_t CutEntryToEnd(Volume* volume, const OpenVersion* v);

OpenVersion* FindOpenVersion(uint32_t volumeHandle, const char* name) {
  for (OpenVersion* v = openVersions; v != nullptr; v = v->next) {
    if (v->volumeHandle == volumeHandle && SameName(v->name, name)) return v;
  }
  return nullptr;
}

// Creates the version entry with its header, its opened time later than
// every version of the copy already in the store (the clock has whole
// seconds, and an engine started again within the second of its last
// version would otherwise name a new one before the old ones). Answers 0
// or the provider's code.
uint32_t CreateEntry(Volume* volume, OpenVersion* v) {
  const StorageProvider* p = volume->provider;
  uint64_t newest = NewestVersionStamp(volume, v->name);
  if (newest > lastStamp) lastStamp = newest;
  uint32_t r = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && (r == ERROR_FILE_EXISTS || r == ERROR_ALREADY_EXISTS); ++attempt) {
    uint64_t now = ToUint64(FileTimeNow());
    uint64_t stamp = now > lastStamp ? now : lastStamp + 1;
    lastStamp = stamp;
    if (MakeVersionEntryName(v->name, stamp, v->entry, sizeof v->entry) == 0) return ERROR_FILENAME_EXCED_RANGE;
    uint32_t handle = 0, taken = 0;
    r = ProviderOpenFile(p, volume->providerVolume, v->entry, kVersionAccess, kVersionCreateNew, 0x20, &handle, &taken);
    if (r != 0) continue;
    uint8_t header[kVersionHeaderSize];
    EncodeVersionHeader(header, stamp, v->sizeThen);
    uint32_t written = 0;
    r = ProviderWrite(p, handle, header, kVersionHeaderSize, &written);
    if (r == 0 && written != kVersionHeaderSize) r = ERROR_HANDLE_EOF;
    uint32_t closed = ProviderCloseFile(p, handle);
    if (r == 0) r = closed;
  }
  return r;
}

// The copy's open version for a change now: the one kept, or a new one
// when the quiet period has passed since the last change, the last save
// failed or its set is full. A version a catch-up has used is kept
// whatever the quiet period until the copy is level (a failed save's torn
// record is first cut off behind it), and one continued from the store is
// read first. *out is null when the copy's name leaves no room for a
// version name (such a file keeps no versions). The version is marked busy.
// Can wait.
uint32_t TakeVersion(VolumeFile* item, uint32_t copyHandle, uint32_t quietSeconds, OpenVersion** out) {
  *out = nullptr;
  Volume* volume = item->volume;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  uint32_t now = TickCount();
  OpenVersion* found = nullptr;
  for (OpenVersion* v = openVersions; v != nullptr;) {
    OpenVersion* next = v->next;
    bool quietOver = now - v->lastChange >= quietSeconds * 1000u;
    if (v->volumeHandle == volume->handle && SameName(v->name, name)) {
      found = v;
    } else if (v->busy == 0 && quietOver && v->catchingUp == 0) {
      Free(v);  // a later change of that copy opens a new version anyway
    }
    v = next;
  }
  if (found != nullptr) {
    if (found->busy != 0) return kErrorBusy;
    if (found->catchingUp != 0) {
      found->busy = 1;
      uint32_t r = 0;
      if (found->toLoad != 0) {
        r = LoadNewestVersion(volume, found);
        if (r == 0) found->toLoad = 0;
      } else if (found->closed != 0) {
        r = CutEntryToEnd(volume, found);
        if (r == 0) found->closed = 0;
      }
      found->busy = 0;
      if (r != 0) return r;
      found->busy = 1;
      *out = found;
      return 0;
    }
    if (found->closed == 0 && now - found->lastChange < quietSeconds * 1000u &&
        RangeCount(found->saved) < kSavedRangesLimit) {
      found->busy = 1;
      *out = found;
      return 0;
    }
    Free(found);
  }
  uint32_t nameLength = 0;
  while (name[nameLength] != 0) ++nameLength;
  if (kVersionAreaLength + nameLength + kVersionSuffixLength >= PATH_BUFFER_SIZE) return 0;
  uint32_t size = 0;
  if (uint32_t r = CopySize(volume, copyHandle, name, &size)) return r;
  auto* v = static_cast<OpenVersion*>(MemAllocZero(sizeof(OpenVersion)));
  if (v == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  v->volumeHandle = volume->handle;
  v->busy = 1;
  v->sizeThen = size;
  v->end = kVersionHeaderSize;
  for (uint32_t i = 0; i <= nameLength; ++i) v->name[i] = name[i];
  v->next = openVersions;
  openVersions = v;
  // An empty copy has nothing a change could need saved (its version's
  // size cuts every byte): the version lives in memory only, covering its
  // quiet period, and the store gets no entry for it.
  uint32_t r = size == 0 ? 0 : CreateEntry(volume, v);
  if (r != 0) {
    Free(v);
    // A name the store finds too long fits no version of this file ever:
    // like a name with no room for the suffix, the file keeps none, and
    // its copy goes on changing.
    return r == ERROR_FILENAME_EXCED_RANGE ? 0 : r;
  }
  *out = v;
  return 0;
}

// After a catch-up's save the copy may change: from then on it may hold
// pieces of two moments, and the version is kept until the copy is level.
void GiveBack(OpenVersion* v, uint32_t result, CopyChange how) {
  v->busy = 0;
  v->lastChange = TickCount();
  if (result != 0) v->closed = 1;
  if (result == 0 && how == CopyChange::kCatchUp) v->catchingUp = 1;
}

// Saves, into `v`, the old bytes of copy bytes first .. end - 1 that lie
// below the version's size, differ from `newBytes` (when given) and are not
// saved yet. The old bytes are read through a read handle of its own (the
// engine's handle of the copy is open for writing only, and its position
// stays the caller's).
uint32_t SaveOldBytes(Volume* volume, OpenVersion* v, uint64_t first, uint64_t end, const uint8_t* newBytes) {
  if (end > v->sizeThen) end = v->sizeThen;
  if (first >= end) return 0;
  const StorageProvider* p = volume->provider;
  auto* buffer = static_cast<uint8_t*>(MemAlloc(kVersionRecordSize + kPiece));
  if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t entry = 0, reader = 0, r = 0;
  uint64_t position = first;
  while (r == 0 && position < end) {
    bool covered = false;
    uint64_t until = 0;
    NextSaved(v->saved, position, &covered, &until);
    if (covered) {
      position = until;
      continue;
    }
    uint64_t spanEnd = until < end ? until : end;
    uint32_t n = spanEnd - position < kPiece ? static_cast<uint32_t>(spanEnd - position) : kPiece;
    uint8_t* old = buffer + kVersionRecordSize;
    uint32_t got = 0;
    if (reader == 0) {
      uint32_t taken = 0;
      r = ProviderOpenFile(p, volume->providerVolume, v->name, kCopyReadAccess, kVersionOpenExisting, 0, &reader,
                           &taken);
    }
    if (r == 0) r = ProviderSeek(p, reader, static_cast<uint32_t>(position));
    if (r == 0) r = ProviderRead(p, reader, old, n, &got);
    if (r != 0 || got == 0) break;  // nothing left in the copy: the cut saved the rest
    uint32_t from = 0, to = got;
    if (newBytes != nullptr) {
      const uint8_t* fresh = newBytes + (position - first);
      while (from < got && old[from] == fresh[from]) ++from;
      while (to > from && old[to - 1] == fresh[to - 1]) --to;
    }
    if (from < to) {
      uint32_t length = to - from;
      uint8_t* record = buffer + from;  // the record's 24 bytes go right before its data
      EncodeVersionRecord(record, static_cast<uint32_t>(position) + from, length, old + from);
      if (entry == 0) {
        uint32_t taken = 0;
        r = ProviderOpenFile(p, volume->providerVolume, v->entry, kVersionAccess, kVersionOpenExisting, 0, &entry,
                             &taken);
      }
      uint32_t written = 0;
      if (r == 0) r = ProviderSeek(p, entry, v->end);
      if (r == 0) r = ProviderWrite(p, entry, record, kVersionRecordSize + length, &written);
      if (r == 0 && written != kVersionRecordSize + length) r = ERROR_HANDLE_EOF;
      if (r == 0) {
        v->end += kVersionRecordSize + length;
        uint32_t start = static_cast<uint32_t>(position) + from;
        // Unrecorded, these bytes could be saved again after the change:
        // the version is closed instead (a catch-up's version goes on, and
        // saves them again: the reader keeps a version's first record of a
        // byte). A set this full is not added to: it would widen a range
        // over bytes that were never saved.
        if (RangeCount(v->saved) >= kSavedRangesLimit || AddRange(&v->saved, start, start + length - 1) != 0) {
          v->closed = 1;
        }
      }
    }
    position += got;
  }
  if (entry != 0) {
    uint32_t closed = ProviderCloseFile(p, entry);
    if (r == 0) r = closed;
  }
  if (reader != 0) {
    uint32_t closed = ProviderCloseFile(p, reader);
    if (r == 0) r = closed;
  }
  MemFree(buffer);
  return r;
}

}  // namespace

uint32_t SetVolumeVersions(uint32_t volumeHandle, uint32_t on, uint32_t quietSeconds) {
  if (volumeHandle == 0 || FindVolumeByHandle(volumeHandle) == nullptr) return ERROR_INVALID_HANDLE;
  VolumeSetting* place = nullptr;
  for (VolumeSetting& s : settings) {
    if (s.volumeHandle == volumeHandle) {
      place = &s;
      break;
    }
    // A setting of a volume no longer attached is room (handles are never reused).
    if (place == nullptr && (s.volumeHandle == 0 || FindVolumeByHandle(s.volumeHandle) == nullptr)) place = &s;
  }
  if (on == 0) {
    if (place != nullptr && place->volumeHandle == volumeHandle) place->volumeHandle = 0;
    return ERROR_SUCCESS;
  }
  if (place == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  place->volumeHandle = volumeHandle;
  place->quietSeconds = quietSeconds;
  return ERROR_SUCCESS;
}

bool VolumeVersionsOn(uint32_t volumeHandle, uint32_t* quietSeconds) {
  for (const VolumeSetting& s : settings) {
    if (s.volumeHandle == volumeHandle && volumeHandle != 0) {
      *quietSeconds = s.quietSeconds;
      return true;
    }
  }
  return false;
}

namespace {

// Whether changes of the item's copy are saved: the volume keeps versions,
// or the copy's versions are being continued through a catch-up (a
// recovery at attach runs before the setting arrives). *quiet is the
// volume's quiet period (0 when off).
bool SavesFor(VolumeFile* item, uint32_t* quiet) {
  *quiet = 0;
  if (VolumeVersionsOn(item->volume->handle, quiet)) return true;
  if (openVersions == nullptr) return false;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  OpenVersion* v = FindOpenVersion(item->volume->handle, name);
  return v != nullptr && v->catchingUp != 0;
}

}  // namespace

uint32_t SaveBeforeWrite(VolumeFile* item, uint32_t handle, uint32_t first, uint64_t end, const void* newBytes,
                         CopyChange how) {
  uint32_t quiet = 0;
  if (end <= first || !SavesFor(item, &quiet)) return 0;
  OpenVersion* v = nullptr;
  if (uint32_t r = TakeVersion(item, handle, quiet, &v)) return r;
  if (v == nullptr) return 0;
  uint32_t r = SaveOldBytes(item->volume, v, first, end, static_cast<const uint8_t*>(newBytes));
  GiveBack(v, r, how);
  return r;
}

uint32_t SaveBeforeSetSize(VolumeFile* item, uint32_t handle, uint32_t size, CopyChange how) {
  uint32_t quiet = 0;
  if (!SavesFor(item, &quiet)) return 0;
  OpenVersion* v = nullptr;
  if (uint32_t r = TakeVersion(item, handle, quiet, &v)) return r;
  if (v == nullptr) return 0;
  uint32_t now = 0;
  uint32_t r = CopySize(item->volume, handle, v->name, &now);
  if (r == 0) r = SaveOldBytes(item->volume, v, size, now, nullptr);
  GiveBack(v, r, how);
  return r;
}

uint32_t SaveBeforeReplace(VolumeFile* item, CopyChange how) {
  uint32_t quiet = 0;
  if (!SavesFor(item, &quiet)) return 0;
  Volume* volume = item->volume;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  uint32_t attributes = 0;
  uint32_t r = ProviderGetAttributes(volume->provider, volume->providerVolume, name, &attributes);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return 0;  // no copy: nothing to keep
  if (r != 0) return r;
  return SaveBeforeSetSize(item, 0, 0, how);
}

uint32_t SaveBeforeWrite(VolumeFile* item, uint32_t handle, uint32_t first, uint64_t end, const void* newBytes) {
  return SaveBeforeWrite(item, handle, first, end, newBytes, CopyChange::kInOrder);
}

uint32_t SaveBeforeSetSize(VolumeFile* item, uint32_t handle, uint32_t size) {
  return SaveBeforeSetSize(item, handle, size, CopyChange::kInOrder);
}

uint32_t SaveBeforeReplace(VolumeFile* item) { return SaveBeforeReplace(item, CopyChange::kInOrder); }

uint32_t ContinueNewestVersion(VolumeFile* item) {
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  if (OpenVersion* v = FindOpenVersion(item->volume->handle, name)) {
    v->catchingUp = 1;
    return 0;
  }
  uint32_t nameLength = 0;
  while (name[nameLength] != 0) ++nameLength;
  if (kVersionAreaLength + nameLength + kVersionSuffixLength >= PATH_BUFFER_SIZE) return 0;  // keeps no versions
  auto* v = static_cast<OpenVersion*>(MemAllocZero(sizeof(OpenVersion)));
  if (v == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  v->volumeHandle = item->volume->handle;
  v->catchingUp = 1;
  v->toLoad = 1;
  v->lastChange = TickCount();
  for (uint32_t i = 0; i <= nameLength; ++i) v->name[i] = name[i];
  v->next = openVersions;
  openVersions = v;
  return 0;
}

void CopyIsLevel(VolumeFile* item) {
  if (openVersions == nullptr) return;
  char name[PATH_BUFFER_SIZE];
  MakeStoreName(item->file->path, name);
  OpenVersion* v = FindOpenVersion(item->volume->handle, name);
  if (v == nullptr || v->catchingUp == 0) return;
  v->catchingUp = 0;
  uint32_t quiet = 0;
  // Kept only for the next change's quiet period, as any version.
  if (v->busy == 0 && (v->toLoad != 0 || v->entry[0] == 0 || !VolumeVersionsOn(item->volume->handle, &quiet))) Free(v);
}

namespace {

// The find pattern of the version entries of copy `name`; false when it
// does not fit.
bool VersionPattern(const char* name, char* pattern) {
  uint32_t n = 0;
  while (name[n] != 0) ++n;
  if (kVersionAreaLength + n + 2 >= PATH_BUFFER_SIZE) return false;
  for (uint32_t i = 0; i < kVersionAreaLength; ++i) pattern[i] = kVersionArea[i];
  for (uint32_t i = 0; i < n; ++i) pattern[kVersionAreaLength + i] = name[i];
  pattern[kVersionAreaLength + n] = ';';
  pattern[kVersionAreaLength + n + 1] = '*';
  pattern[kVersionAreaLength + n + 2] = 0;
  return true;
}

// The opened time in the last 16 hex digits of a version entry's name
// (`length` characters), or 0 when they are not hex digits.
uint64_t StampOfEntry(const char* entry, uint32_t length) {
  if (length < 16) return 0;
  uint64_t opened = 0;
  for (uint32_t i = length - 16; i < length; ++i) {
    char c = entry[i];
    uint32_t digit = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                            : 16;
    if (digit == 16) return 0;
    opened = opened << 4 | digit;
  }
  return opened;
}

// The entry matching `pattern` whose name ends in the latest opened time,
// into `entry`; false when none matches (or the find failed). Versions
// are moved newest first: a move cut short (a crash, a refused rename)
// then leaves under the new name the newest versions of each copy, which
// rebuild from the copy without the older ones.
bool NewestEntryMatching(Volume* volume, const char* pattern, char* entry) {
  auto* info = static_cast<EntryInfo*>(MemAlloc(sizeof(EntryInfo)));
  if (info == nullptr) return false;
  bool found = false;
  uint64_t newest = 0;
  uint32_t find = 0;
  if (ProviderFindFirst(volume->provider, volume->providerVolume, pattern, 0, info, &find) == 0) {
    do {
      uint32_t length = 0;
      while (length < PATH_BUFFER_SIZE - 1 && info->name[length] != 0) ++length;
      uint64_t stamp = StampOfEntry(info->name, length);
      if (!found || stamp > newest) {
        found = true;
        newest = stamp;
        StringCopyBounded(entry, info->name, length);
      }
    } while (ProviderFindNext(volume->provider, find) == 0);
    ProviderFindClose(volume->provider, find);
  }
  MemFree(info);
  return found;
}

// Drops what is kept in memory of the copy's open version: its entry's
// name is about to change.
void CloseOpenVersion(uint32_t volumeHandle, const char* name) {
  for (OpenVersion* v = openVersions; v != nullptr; v = v->next) {
    if (v->volumeHandle == volumeHandle && SameName(v->name, name)) v->closed = 1;
  }
}

// At most this many entries are moved for one copy: a bound, not a limit
// any store reaches, that keeps a provider which keeps answering the same
// entry from holding the request.
constexpr uint32_t kMostVersionsMoved = 100000;

}  // namespace

namespace {

// The latest opened time among the version entries of copy `name` in the
// store (0 when it has none, or they cannot be listed).
uint64_t NewestVersionStamp(Volume* volume, const char* name) {
  char pattern[PATH_BUFFER_SIZE];
  if (!VersionPattern(name, pattern)) return 0;
  auto* info = static_cast<EntryInfo*>(MemAlloc(sizeof(EntryInfo)));
  if (info == nullptr) return 0;
  uint64_t newest = 0;
  uint32_t find = 0;
  if (ProviderFindFirst(volume->provider, volume->providerVolume, pattern, 0, info, &find) == 0) {
    for (uint32_t n = 0; n < kMostVersionsMoved; ++n) {
      uint32_t length = 0;
      while (length < sizeof info->name && info->name[length] != 0) ++length;
      uint64_t stamp = StampOfEntry(info->name, length);
      if (stamp > newest) newest = stamp;
      if (ProviderFindNext(volume->provider, find) != 0) break;
    }
    ProviderFindClose(volume->provider, find);
  }
  MemFree(info);
  return newest;
}

// The latest opened time below `below` among the version entries of copy
// `name` into *stamp (0 when there is none). Answers 0 or the find's error.
uint32_t NewestVersionStampBelow(Volume* volume, const char* name, uint64_t below, uint64_t* stamp) {
  *stamp = 0;
  char pattern[PATH_BUFFER_SIZE];
  if (!VersionPattern(name, pattern)) return 0;
  auto* info = static_cast<EntryInfo*>(MemAlloc(sizeof(EntryInfo)));
  if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t find = 0;
  uint32_t r = ProviderFindFirst(volume->provider, volume->providerVolume, pattern, 0, info, &find);
  if (r == 0) {
    for (uint32_t n = 0; n < kMostVersionsMoved; ++n) {
      uint32_t length = 0;
      while (length < sizeof info->name && info->name[length] != 0) ++length;
      uint64_t opened = StampOfEntry(info->name, length);
      if (opened < below && opened > *stamp) *stamp = opened;
      if (ProviderFindNext(volume->provider, find) != 0) break;
    }
    ProviderFindClose(volume->provider, find);
  } else if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND || r == ERROR_NO_MORE_FILES) {
    r = 0;  // no version entry at all
  }
  MemFree(info);
  return r;
}

// Reads `length` bytes at `position` of the open entry into `out`; *got is
// how many there were.
uint32_t ReadAt(const StorageProvider* p, uint32_t handle, uint32_t position, uint8_t* out, uint32_t length,
                uint32_t* got) {
  *got = 0;
  uint32_t r = ProviderSeek(p, handle, position);
  if (r == 0) r = ProviderRead(p, handle, out, length, got);
  return r;
}

// What the entry open as `handle` holds, as the daemon's reader judges it:
// *sound is where its sound records end. A torn last record (the entry
// ends inside it, or only zeros follow) ends them; a whole record whose
// data do not match, a bad record with more behind it or one beyond the
// version's size is damage.
enum class EntryShape { kSound, kTorn, kDamaged };

EntryShape ReadRecords(Volume* volume, uint32_t handle, uint32_t sizeThen, uint8_t* buffer, RangeSet** saved,
                       uint32_t* sound, uint32_t* error) {
  const StorageProvider* p = volume->provider;
  uint32_t position = kVersionHeaderSize;
  *error = 0;
  for (;;) {
    *sound = position;
    uint32_t got = 0;
    if ((*error = ReadAt(p, handle, position, buffer, kVersionRecordSize, &got)) != 0) return EntryShape::kDamaged;
    if (got == 0) return EntryShape::kSound;
    uint32_t offset = 0, length = 0, dataCrc = 0;
    if (got < kVersionRecordSize || !DecodeVersionRecord(buffer, &offset, &length, &dataCrc)) {
      // Torn only when nothing but zeros is left from here.
      for (uint32_t at = position;; at += kPiece) {
        if ((*error = ReadAt(p, handle, at, buffer, kPiece, &got)) != 0) return EntryShape::kDamaged;
        if (got == 0) return EntryShape::kTorn;
        if (at == position && got < kVersionRecordSize) return EntryShape::kTorn;  // a record header cut short
        for (uint32_t i = 0; i < got; ++i) {
          if (buffer[i] != 0) return EntryShape::kDamaged;
        }
        if (got < kPiece) return EntryShape::kTorn;
      }
    }
    uint32_t crc = 0, data = 0;
    while (data < length) {
      uint32_t n = length - data < kPiece ? length - data : kPiece;
      if ((*error = ReadAt(p, handle, position + kVersionRecordSize + data, buffer, n, &got)) != 0) {
        return EntryShape::kDamaged;
      }
      crc = VersionCrc(buffer, got, crc);
      data += got;
      if (got < n) return EntryShape::kTorn;  // the entry ends inside the record's data
    }
    if (crc != dataCrc || uint64_t{offset} + length > sizeThen) return EntryShape::kDamaged;
    if (RangeCount(*saved) < kSavedRangesLimit) AddRange(saved, offset, offset + length - 1);
    position += kVersionRecordSize + length;
  }
}

uint32_t CutEntryToEnd(Volume* volume, const OpenVersion* v) {
  if (v->entry[0] == 0) return 0;
  const StorageProvider* p = volume->provider;
  uint32_t handle = 0, taken = 0;
  uint32_t r =
      ProviderOpenFile(p, volume->providerVolume, v->entry, kVersionAccess, kVersionOpenExisting, 0, &handle, &taken);
  if (r != 0) return r;
  uint32_t written = 0;
  r = ProviderSeek(p, handle, v->end);
  if (r == 0) r = ProviderWrite(p, handle, nullptr, 0, &written);
  uint32_t closed = ProviderCloseFile(p, handle);
  return r != 0 ? r : closed;
}

// Makes `v` the copy's newest version in the store, as it lies there: its
// size then, saved ranges and end; a torn last record is cut off, so that
// the next record follows the sound ones. Entries whose creation was cut
// off (no sound header, nothing behind it) are passed over. With no entry,
// or a damaged newest one, `v` saves nothing (size then 0): there is no
// version it could keep right. Answers 0 or the store's error.
uint32_t LoadNewestVersion(Volume* volume, OpenVersion* v) {
  const StorageProvider* p = volume->provider;
  FreeRangeSet(&v->saved);
  v->sizeThen = 0;
  v->end = 0;
  v->entry[0] = 0;
  auto* buffer = static_cast<uint8_t*>(MemAlloc(kVersionRecordSize + kPiece));
  if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t r = 0;
  for (uint64_t below = ~uint64_t{0}; r == 0;) {
    uint64_t stamp = 0;
    if ((r = NewestVersionStampBelow(volume, v->name, below, &stamp)) != 0 || stamp == 0) break;
    below = stamp;
    char entry[PATH_BUFFER_SIZE];
    if (MakeVersionEntryName(v->name, stamp, entry, sizeof entry) == 0) break;
    uint32_t handle = 0, taken = 0;
    if ((r = ProviderOpenFile(p, volume->providerVolume, entry, kVersionLoadAccess, kVersionOpenExisting, 0, &handle,
                              &taken)) != 0) {
      break;
    }
    uint32_t got = 0, sizeThen = 0;
    uint64_t opened = 0;
    r = ReadAt(p, handle, 0, buffer, kVersionHeaderSize + 1, &got);
    bool header = r == 0 && got >= kVersionHeaderSize && DecodeVersionHeader(buffer, &opened, &sizeThen);
    bool passOver = r == 0 && !header && got <= kVersionHeaderSize;
    uint32_t sound = 0;
    EntryShape shape = EntryShape::kDamaged;
    if (header) shape = ReadRecords(volume, handle, sizeThen, buffer, &v->saved, &sound, &r);
    if (r == 0 && shape == EntryShape::kTorn) {
      uint32_t written = 0;
      r = ProviderSeek(p, handle, sound);
      if (r == 0) r = ProviderWrite(p, handle, nullptr, 0, &written);
    }
    uint32_t closed = ProviderCloseFile(p, handle);
    if (r == 0) r = closed;
    if (r != 0 || passOver) continue;
    if (shape != EntryShape::kDamaged) {
      v->sizeThen = sizeThen;
      v->end = sound;
      for (uint32_t i = 0; i < PATH_BUFFER_SIZE; ++i) {
        v->entry[i] = entry[i];
        if (entry[i] == 0) break;
      }
    }
    break;
  }
  if (r != 0 || v->entry[0] == 0) FreeRangeSet(&v->saved);
  MemFree(buffer);
  return r;
}

}  // namespace

void MoveVersions(Volume* volume, const char* from, const char* to) {
  uint32_t quiet = 0;
  if (!VolumeVersionsOn(volume->handle, &quiet)) return;
  CloseOpenVersion(volume->handle, from);
  uint32_t fromLength = 0;
  while (from[fromLength] != 0) ++fromLength;
  char entry[PATH_BUFFER_SIZE], moved[PATH_BUFFER_SIZE];
  char pattern[PATH_BUFFER_SIZE];
  if (!VersionPattern(from, pattern)) return;
  for (uint32_t n = 0; n < kMostVersionsMoved && NewestEntryMatching(volume, pattern, entry); ++n) {
    // The same opened time under the new name.
    uint32_t length = 0;
    while (entry[length] != 0) ++length;
    if (length != kVersionAreaLength + fromLength + kVersionSuffixLength) return;
    uint64_t opened = StampOfEntry(entry, length);
    if (MakeVersionEntryName(to, opened, moved, sizeof moved) == 0) return;
    if (ProviderRename(volume->provider, volume->providerVolume, entry, moved) != 0) return;
  }
}

void FileVersionsAway(Volume* volume, const char* name) {
  uint32_t quiet = 0;
  if (!VolumeVersionsOn(volume->handle, &quiet)) return;
  CloseOpenVersion(volume->handle, name);
  char entry[PATH_BUFFER_SIZE], pattern[PATH_BUFFER_SIZE];
  if (!VersionPattern(name, pattern)) return;
  // Newest first, as a move: a filing cut short leaves with the deleted
  // copy versions that rebuild from it.
  for (uint32_t n = 0; n < kMostVersionsMoved && NewestEntryMatching(volume, pattern, entry); ++n) {
    if (ProviderDelete(volume->provider, volume->providerVolume, entry) != 0) return;
  }
}

void MoveVersionsBeneath(Volume* volume, const char* from, const char* to) {
  uint32_t quiet = 0;
  if (!VolumeVersionsOn(volume->handle, &quiet)) return;
  const uint32_t fromLength = StringLength(from), toLength = StringLength(to);
  for (OpenVersion* v = openVersions; v != nullptr; v = v->next) {
    if (v->volumeHandle == volume->handle && CompareNoCaseBounded(v->name, from, fromLength) == 0 &&
        v->name[fromLength] == '\\') {
      v->closed = 1;
    }
  }
  if (kVersionAreaLength + fromLength + 2 >= PATH_BUFFER_SIZE || kVersionAreaLength + toLength >= PATH_BUFFER_SIZE) {
    return;
  }
  char folder[PATH_BUFFER_SIZE], moved[PATH_BUFFER_SIZE];
  StringCopy(folder, kVersionArea);
  StringAppend(folder, from);
  StringCopy(moved, kVersionArea);
  StringAppend(moved, to);
  // The whole folder at once: after a crash every version is under one
  // name or the other, all together.
  uint32_t r = ProviderRename(volume->provider, volume->providerVolume, folder, moved);
  if (r == 0 || r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return;
  // Refused (the new folder exists already, say): entry by entry, newest
  // first, each found under its old name or its new one.
  const uint32_t folderLength = kVersionAreaLength + fromLength;
  char pattern[PATH_BUFFER_SIZE], entry[PATH_BUFFER_SIZE], target[PATH_BUFFER_SIZE];
  StringCopy(pattern, folder);
  StringAppend(pattern, "\\*");
  for (uint32_t n = 0; n < kMostVersionsMoved && NewestEntryMatching(volume, pattern, entry); ++n) {
    const uint32_t length = StringLength(entry);
    if (length <= folderLength || kVersionAreaLength + toLength + (length - folderLength) >= PATH_BUFFER_SIZE) break;
    StringCopy(target, moved);
    StringAppend(target, entry + folderLength);
    if (ProviderRename(volume->provider, volume->providerVolume, entry, target) != 0) break;
  }
}

namespace {

constexpr char kFiledVersionArea[] = "DELETED\\$VERSION\\";
constexpr uint32_t kFiledVersionAreaLength = sizeof kFiledVersionArea - 1;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Where the ";" of a version's suffix stands in `entry` (`length`
// characters; after `areaLength`): the name ends in ";" and 16 hex digits,
// or in those and ";" and digits (an older entry of the same name moved
// aside in the deleted area). 0 when it does not.
uint32_t VersionSuffixAt(const char* entry, uint32_t length, uint32_t areaLength) {
  uint32_t end = length;
  uint32_t digits = 0;
  while (digits < end && entry[end - 1 - digits] >= '0' && entry[end - 1 - digits] <= '9') ++digits;
  if (digits != 0 && digits < end && entry[end - 1 - digits] == ';' && end - 1 - digits >= kVersionSuffixLength) {
    // ";N" behind a version suffix; otherwise the digits are the stamp's own.
    uint32_t before = end - 1 - digits;
    bool stampBefore = entry[before - kVersionSuffixLength] == ';';
    for (uint32_t i = before - 16; stampBefore && i < before; ++i) stampBefore = IsHex(entry[i]);
    if (stampBefore) end = before;
  }
  if (end < areaLength + 1 + kVersionSuffixLength) return 0;
  uint32_t at = end - kVersionSuffixLength;
  if (entry[at] != ';') return 0;
  for (uint32_t i = at + 1; i < end; ++i) {
    if (!IsHex(entry[i])) return 0;
  }
  return at;
}

// The oldest version entries of the volume, at most kOldestBatch, sorted
// by opened time.
constexpr uint32_t kOldestBatch = 32;
struct OldestVersions {
  uint32_t count;
  uint64_t opened[kOldestBatch];
  uint32_t size[kOldestBatch];
  char name[kOldestBatch][PATH_BUFFER_SIZE];
};

void ConsiderOldest(OldestVersions* oldest, const EntryInfo* info) {
  uint32_t length = 0;
  while (length < PATH_BUFFER_SIZE - 1 && info->name[length] != 0) ++length;
  const uint32_t at = VersionSuffixAt(info->name, length, kVersionAreaLength);
  if (at == 0 || length != at + kVersionSuffixLength) return;
  uint64_t opened = StampOfEntry(info->name, length);
  uint32_t place = oldest->count;
  while (place > 0 && oldest->opened[place - 1] > opened) --place;
  if (place == kOldestBatch) return;
  uint32_t last = oldest->count < kOldestBatch ? oldest->count : kOldestBatch - 1;
  for (uint32_t i = last; i > place; --i) {
    oldest->opened[i] = oldest->opened[i - 1];
    oldest->size[i] = oldest->size[i - 1];
    StringCopy(oldest->name[i], oldest->name[i - 1]);
  }
  oldest->opened[place] = opened;
  oldest->size[place] = info->size;
  StringCopy(oldest->name[place], info->name);
  if (oldest->count < kOldestBatch) ++oldest->count;
}

// Drops the open version whose entry is `entry`: its entry is going.
void CloseVersionOfEntry(uint32_t volumeHandle, const char* entry) {
  for (OpenVersion* v = openVersions; v != nullptr; v = v->next) {
    if (v->volumeHandle == volumeHandle && CompareNoCase(v->entry, entry) == 0) v->closed = 1;
  }
}

}  // namespace

uint32_t PurgeOldestVersions(Volume* volume, uint64_t amount, uint64_t* freed) {
  uint32_t quiet = 0;
  if (!VolumeVersionsOn(volume->handle, &quiet)) return 0;
  const StorageProvider* p = volume->provider;
  auto* oldest = static_cast<OldestVersions*>(MemAlloc(sizeof(OldestVersions)));
  auto* info = static_cast<EntryInfo*>(MemAlloc(sizeof(EntryInfo)));
  uint32_t r = oldest == nullptr || info == nullptr ? ERROR_NOT_ENOUGH_MEMORY : 0;
  uint64_t gone = 0;
  while (r == 0 && gone < amount) {
    oldest->count = 0;
    uint32_t find = 0;
    if (ProviderFindFirst(p, volume->providerVolume, "$VERSION\\*", 0, info, &find) != 0) break;
    do {
      ConsiderOldest(oldest, info);
    } while (ProviderFindNext(p, find) == 0);
    ProviderFindClose(p, find);
    if (oldest->count == 0) break;
    // Oldest first: each is the oldest of its file when it goes.
    for (uint32_t i = 0; r == 0 && i < oldest->count && gone < amount; ++i) {
      CloseVersionOfEntry(volume->handle, oldest->name[i]);
      r = ProviderDelete(p, volume->providerVolume, oldest->name[i]);
      char filed[PATH_BUFFER_SIZE];
      if (r == 0 &&
          MakeDeletedEntryName(oldest->name[i], StringLength(oldest->name[i]), PATH_BUFFER_SIZE - 1, filed) != 0) {
        r = ProviderDelete(p, volume->providerVolume, filed);
      }
      if (r == 0) gone += oldest->size[i];
    }
  }
  *freed += gone;
  MemFree(info);
  MemFree(oldest);
  return r;
}

bool IsFiledVersion(const char* entry) {
  uint32_t length = StringLength(entry);
  return length > kFiledVersionAreaLength &&
         CompareNoCaseBounded(entry, kFiledVersionArea, kFiledVersionAreaLength) == 0 &&
         VersionSuffixAt(entry, length, kFiledVersionAreaLength) != 0;
}

bool OldestFiledVersion(Volume* volume, const char* entry, uint64_t filedSince, EntryInfo* oldest) {
  // The copy's store name: between the area and the version's suffix, or
  // a deleted copy's name without its ";N".
  const uint32_t length = StringLength(entry);
  uint32_t nameStart = 0, nameEnd = 0;
  if (IsFiledVersion(entry)) {
    nameStart = kFiledVersionAreaLength;
    nameEnd = VersionSuffixAt(entry, length, kFiledVersionAreaLength);
  } else {
    if (length <= kDeletedAreaLength || CompareNoCaseBounded(entry, kDeletedArea, kDeletedAreaLength) != 0)
      return false;
    nameStart = kDeletedAreaLength;
    nameEnd = length;
    uint32_t digits = 0;
    while (digits < nameEnd - nameStart && entry[nameEnd - 1 - digits] >= '0' && entry[nameEnd - 1 - digits] <= '9') {
      ++digits;
    }
    if (digits != 0 && nameEnd - digits - 1 > nameStart && entry[nameEnd - digits - 1] == ';') nameEnd -= digits + 1;
  }
  const uint32_t nameLength = nameEnd - nameStart;
  if (nameLength == 0 || kFiledVersionAreaLength + nameLength + 2 >= PATH_BUFFER_SIZE) return false;
  char pattern[PATH_BUFFER_SIZE];
  StringCopy(pattern, kFiledVersionArea);
  StringCopyBounded(pattern + kFiledVersionAreaLength, entry + nameStart, nameLength);
  StringAppend(pattern, ";*");
  const uint32_t at = kFiledVersionAreaLength + nameLength;
  auto* info = static_cast<EntryInfo*>(MemAlloc(sizeof(EntryInfo)));
  if (info == nullptr) return false;
  const StorageProvider* p = volume->provider;
  bool found = false;
  uint64_t best = 0;
  uint32_t find = 0;
  if (ProviderFindFirst(p, volume->providerVolume, pattern, 0, info, &find) == 0) {
    do {
      // A version of the same copy (the same name up to the suffix), filed
      // since the time given.
      uint32_t n = StringLength(info->name);
      if (VersionSuffixAt(info->name, n, kFiledVersionAreaLength) != at) continue;
      if ((uint64_t{info->stamp[1]} << 32 | info->stamp[0]) < filedSince) continue;
      uint64_t opened = StampOfEntry(info->name + at + 1, 16);
      if (!found || opened < best) {
        found = true;
        best = opened;
        *oldest = *info;
      }
    } while (ProviderFindNext(p, find) == 0);
    ProviderFindClose(p, find);
  }
  MemFree(info);
  return found;
}

void ForgetVolumeVersions(uint32_t volumeHandle) {
  for (OpenVersion* v = openVersions; v != nullptr;) {
    OpenVersion* next = v->next;
    if (v->volumeHandle == volumeHandle && v->busy == 0) Free(v);
    v = next;
  }
}

}  // namespace vaultix
