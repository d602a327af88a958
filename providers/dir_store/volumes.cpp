// Open volume, close volume and volume information: the store folder and
// what it holds.
#include <cstring>

#include "platform/win32_errors.h"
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

}  // namespace

uint32_t OpenVolume(const char* storePath, uint32_t /*volumeArgument*/, uint32_t* volume) {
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

  auto* record = static_cast<VolumeRecord*>(AllocateRecord(sizeof(VolumeRecord)));
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  record->header.kind = RecordKind::kVolume;
  record->drive = static_cast<uint32_t>(root[0] - 'A' + 1);
  record->rootLength = rootLength;
  std::memcpy(record->root, root, rootLength + 1);
  uint32_t handle = 0;
  if (uint32_t added = AddRecord(&record->header, &handle)) {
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
