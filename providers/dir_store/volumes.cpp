// Open volume, close volume and volume information: the store folder, its
// lock file and what it holds.
#include <cstring>

#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

uint32_t Clamp32(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

uint64_t KilobytesOf(uint64_t bytes) { return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0); }

// "X:\..." with a letter, no wildcards; the root without its trailing
// backslashes ("C:" for a whole drive) into `root`.
uint32_t ParseStorePath(const char* storePath, char* root, uint32_t* rootLength) {
  const uint32_t length = TextLength(storePath, kPathBuffer);
  if (length > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
  const char letter = FoldChar(storePath[0]);
  if (length < 3 || letter < 'A' || letter > 'Z' || storePath[1] != ':' || storePath[2] != '\\') {
    return ERROR_INVALID_PARAMETER;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (storePath[i] == '*' || storePath[i] == '?') return ERROR_INVALID_PARAMETER;
  }
  uint32_t n = length;
  while (n > 2 && storePath[n - 1] == '\\') --n;
  std::memcpy(root, storePath, n);
  root[0] = letter;
  root[n] = 0;
  *rootLength = n;
  return ERROR_SUCCESS;
}

// Opens the store's lock file (creating it) and takes its lock, which the
// handle holds until it is closed; then writes who holds it. Answers 0 and
// the handle, 32 when another open holds the lock (another engine, in this
// or another process), or the file service's code.
uint32_t HoldStore(const char* root, uint32_t rootLength, uint32_t* handle) {
  *handle = 0;
  char path[kPathBuffer];
  if (rootLength + 1 + sizeof kLockFileName > kPathBuffer) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(path, root, rootLength);
  path[rootLength] = '\\';
  std::memcpy(path + rootLength + 1, kLockFileName, sizeof kLockFileName);
  uint32_t file = 0;
  if (uint32_t e =
          R0OpenFile(path, ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE, ifs::ACTION_OPENALWAYS, 0, &file, nullptr)) {
    return e;
  }
  if (uint32_t e = R0LockRegion(file, ifs::LOCK_REGION, kLockByte, 1)) {
    R0CloseFile(file);
    return e == ERROR_LOCK_VIOLATION ? ERROR_SHARING_VIOLATION : e;
  }
  // The record names the holder to whoever is refused; a record that
  // cannot be written fails nothing.
  char text[320];
  uint32_t length = ifs::DescribeHostProcess(text, sizeof text);
  uint32_t done = 0;
  if (R0WriteFile(file, nullptr, 0, 0, &done) == ERROR_SUCCESS) R0WriteFile(file, text, length, 0, &done);
  *handle = file;
  return ERROR_SUCCESS;
}

// Empties the holder's record while the lock is still held, then closes the
// file, which lets the lock go. The file itself stays: removing a file that
// others may have open to wait for its lock would let two of them hold two
// different files' locks.
void ReleaseStore(uint32_t handle) {
  uint32_t done = 0;
  R0WriteFile(handle, nullptr, 0, 0, &done);
  R0CloseFile(handle);
}

// The stores this copy of the provider holds, shared by its volumes of one
// root (so that one engine may open its store more than once, as the
// volume store shares its container). Changed only holding the processor,
// without a waiting call between a test and the change it decides; a hold
// being taken or let go is `busy`, and whoever meets it waits on it.
struct Hold {
  uint32_t volumes;  // volume records on it; 0 = a free slot
  bool busy;         // its lock is being taken or let go
  uint32_t lockFile;
  uint32_t rootLength;
  char root[kPathBuffer];
};
constexpr uint32_t kMaxHolds = 64;
Hold g_holds[kMaxHolds];

platform::BlockId HoldId(Hold* hold) { return reinterpret_cast<platform::BlockId>(hold); }

// Joins the hold of `root` or takes a new one. Answers 0 and the hold, or
// HoldStore's refusal, or 4 when every hold is in use.
uint32_t AcquireHold(const char* root, uint32_t rootLength, Hold** out) {
  *out = nullptr;
  for (;;) {
    Hold* found = nullptr;
    Hold* free = nullptr;
    for (Hold& h : g_holds) {
      if (h.volumes == 0) {
        if (free == nullptr) free = &h;
      } else if (h.rootLength == rootLength && SameTextNoCase(h.root, root, rootLength)) {
        found = &h;
        break;
      }
    }
    if (found != nullptr && found->busy) {
      platform::BlockOnId(HoldId(found));
      continue;  // taken or let go meanwhile: look again
    }
    if (found != nullptr) {
      ++found->volumes;
      *out = found;
      return ERROR_SUCCESS;
    }
    if (free == nullptr) return ERROR_TOO_MANY_OPEN_FILES;
    free->volumes = 1;
    free->busy = true;
    free->rootLength = rootLength;
    std::memcpy(free->root, root, rootLength + 1);
    uint32_t e = HoldStore(root, rootLength, &free->lockFile);
    free->busy = false;
    if (e != ERROR_SUCCESS) free->volumes = 0;
    platform::SignalId(HoldId(free));
    if (e != ERROR_SUCCESS) return e;
    *out = free;
    return ERROR_SUCCESS;
  }
}

void ReleaseHold(Hold* hold) {
  if (hold->volumes > 1) {
    --hold->volumes;
    return;
  }
  hold->busy = true;  // an open of the same root waits until the lock is gone
  ReleaseStore(hold->lockFile);
  hold->lockFile = 0;
  hold->volumes = 0;
  hold->busy = false;
  platform::SignalId(HoldId(hold));
}

}  // namespace

uint32_t OpenVolume(const char* storePath, uint32_t volumeArgument, uint32_t* volume) {
  if (volume == nullptr) return ERROR_INVALID_PARAMETER;
  *volume = 0;
  if (storePath == nullptr) return ERROR_INVALID_PARAMETER;
  char root[kPathBuffer];
  uint32_t rootLength = 0;
  if (uint32_t e = ParseStorePath(storePath, root, &rootLength)) return e;

  // The folder must exist already; nothing is created for it.
  char folder[kPathBuffer];
  std::memcpy(folder, root, rootLength + 1);
  if (rootLength == 2) std::memcpy(folder + 2, "\\", 2);
  uint32_t attributes = 0;
  uint32_t e = R0GetAttributes(folder, &attributes);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
  if (e != ERROR_SUCCESS) return e;
  if ((attributes & ifs::FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_PATH_NOT_FOUND;

  // An inspecting volume reads beside whoever holds the store: it takes
  // no hold, and so never opens (or creates) the lock file.
  const bool inspecting = (volumeArgument & kOpenVolumeInspect) != 0;
  Hold* hold = nullptr;
  if (!inspecting) {
    if (uint32_t held = AcquireHold(root, rootLength, &hold)) return held;
  }
  auto* record = static_cast<VolumeRecord*>(AllocateRecord(sizeof(VolumeRecord)));
  if (record == nullptr) {
    if (hold != nullptr) ReleaseHold(hold);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  record->header.kind = RecordKind::kVolume;
  record->drive = static_cast<uint32_t>(root[0] - 'A' + 1);
  record->rootLength = rootLength;
  record->hold = hold;
  record->inspecting = inspecting;
  std::memcpy(record->root, root, rootLength + 1);
  uint32_t handle = 0;
  if (uint32_t added = AddRecord(&record->header, &handle)) {
    if (hold != nullptr) ReleaseHold(hold);
    FreeRecord(record);
    return added;
  }
  *volume = handle;
  return ERROR_SUCCESS;
}

uint32_t CloseVolume(uint32_t volume) {
  Record* record = RemoveRecord(RecordKind::kVolume, volume);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  return ReleaseRecord(record);
}

uint32_t EndVolume(VolumeRecord* volume) {
  if (volume->hold != nullptr) ReleaseHold(static_cast<Hold*>(volume->hold));
  FreeRecord(volume);
  return ERROR_SUCCESS;
}

uint32_t VolumeInformation(uint32_t volume, VolumeInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  if (info->size != VOLUME_INFO_SIZE) return ERROR_BAD_LENGTH;

  auto* walk = static_cast<Walk*>(AllocateRecord(sizeof(Walk)));
  if (walk == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  StartWalk(walk, v->root, v->rootLength, "*");
  EntryInfo entry;
  uint64_t usedKB = 0;
  uint64_t entries = 0;
  uint32_t e;
  while ((e = WalkNext(walk, &entry)) == ERROR_SUCCESS) {
    usedKB += KilobytesOf(entry.size);
    ++entries;
  }
  FreeRecord(walk);  // the walk closed itself when it ended
  if (e != ERROR_NO_MORE_FILES) return e;

  DiskSpace space{};
  if (uint32_t r = R0DiskSpace(v->drive, &space)) return r;
  const uint64_t freeKB = space.freeBytes / 1024;

  std::memset(reinterpret_cast<uint8_t*>(info) + sizeof info->size, 0, VOLUME_INFO_SIZE - sizeof info->size);
  const uint32_t words[3] = {Clamp32(freeKB), Clamp32(entries), Clamp32(space.totalBytes / 1024)};
  std::memcpy(info->provider0, words, sizeof words);
  info->parameter = 0;
  info->usedKB = Clamp32(usedKB);
  info->totalKB = Clamp32(usedKB > ~uint64_t{0} - freeKB ? ~uint64_t{0} : usedKB + freeKB);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::dirstore
