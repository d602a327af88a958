#include "engine/control/copy_repair.h"

#include "engine/background/snapshot_jobs.h"
#include "engine/control/caller_memory.h"
#include "engine/core/hook.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/rules.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The most volumes one resync goes through; more than any machine attaches.
constexpr uint32_t kMaxResyncVolumes = 32;

// The caller's path at the flat address in the first dword of `in`.
uint32_t ReadPath(const void* in, char* path) {
  const char* text = CallerText(ReadCallerDword(in), 0xFFFFFFFE);
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  if (StringLength(text) > PATH_BUFFER_SIZE - 1) return ERROR_FILENAME_EXCED_RANGE;
  StringCopy(path, text);
  return ERROR_SUCCESS;
}

bool TrackablePath(const char* path) {
  return FindVolumeContaining(path) == nullptr && IsExcluded(path) == nullptr && HasWildcard(path) == 0;
}

bool Protects(const Volume* volume, const char* path) {
  return volume->configFile != 0 && volume->detaching == 0 && IsProtectedBy(volume, path) == 1;
}

// The handles of the volumes protecting `path`, in list order, without a
// waiting call: one moment of the list. Answers how many protect it; at
// most `room` are stored.
uint32_t ProtectingHandles(const char* path, uint32_t* handles, uint32_t room) {
  if (!TrackablePath(path)) return 0;
  uint32_t n = 0;
  for (ListLink* link = volumeList.link.next; link != &volumeList.link; link = link->next) {
    auto* volume = reinterpret_cast<Volume*>(link);
    if (volume->tag != TAG_VOLUME) break;
    if (!Protects(volume, path)) continue;
    if (n < room) handles[n] = volume->handle;
    ++n;
  }
  return n;
}

}  // namespace

namespace {

struct ResyncCounts {
  uint32_t resynced = 0, level = 0, queued = 0, first = 0;
};

// One path on its volumes (the handle's, or every protecting one).
void ResyncOnePath(uint32_t handle, const char* path, ResyncCounts* counts) {
  uint32_t handles[kMaxResyncVolumes];
  uint32_t count = 0;
  uint32_t failure = 0;
  if (handle != 0) {
    handles[count++] = handle;
  } else {
    count = ProtectingHandles(path, handles, kMaxResyncVolumes);
    if (count > kMaxResyncVolumes) count = kMaxResyncVolumes;
    if (count == 0) failure = ERROR_ACCESS_DENIED;
  }
  FileInfo info{};
  if (failure == 0 && R0GetInfo(path, &info) != 0) failure = ERROR_FILE_NOT_FOUND;
  for (uint32_t i = 0; failure == 0 && i < count; ++i) {
    Volume* volume = AcquireVolume(handles[i]);
    uint32_t r = volume == nullptr ? ERROR_INVALID_HANDLE : ResyncPath(volume, path);
    if (volume != nullptr) ReleaseVolume(volume);
    if (r == 0 || r == 1) {
      ++counts->resynced;
      ++(r == 0 ? counts->level : counts->queued);
    } else if (counts->first == 0) {
      counts->first = r;
    }
  }
  if (failure != 0 && counts->first == 0) counts->first = failure;
}

}  // namespace

uint32_t CtlResyncPath(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < RESYNC_PATH_HEADER || params->cbOutBuffer < RESYNC_PATH_ANSWER) return ERROR_BAD_LENGTH;
  const auto* head = static_cast<const uint8_t*>(CallerBytes(params->lpvInBuffer, RESYNC_PATH_HEADER));
  if (head == nullptr || CallerBytes(params->lpvOutBuffer, RESYNC_PATH_ANSWER) == nullptr)
    return ERROR_INVALID_PARAMETER;
  uint32_t handle = ReadCallerDword(head);
  uint32_t count = ReadCallerDword(head + 4);
  if (count == 0 || count > RESYNC_MAX_PATHS || params->cbInBuffer < RESYNC_PATH_HEADER + 4 * count)
    return ERROR_BAD_LENGTH;
  const auto* in = static_cast<const uint8_t*>(CallerBytes(params->lpvInBuffer, RESYNC_PATH_HEADER + 4 * count));
  if (in == nullptr) return ERROR_INVALID_PARAMETER;
  // Every text is taken out of caller memory now: the copies wait, and the
  // caller's memory may change or go meanwhile.
  auto* paths = static_cast<char(*)[PATH_BUFFER_SIZE]>(MemAlloc(count * PATH_BUFFER_SIZE));
  if (paths == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    if (uint32_t r = ReadPath(in + RESYNC_PATH_HEADER + 4 * i, paths[i])) {
      MemFree(paths);
      return r;
    }
  }
  Volume* held = nullptr;
  if (handle != 0) {
    held = AcquireVolume(handle);
    if (held == nullptr) {
      MemFree(paths);
      return ERROR_INVALID_HANDLE;
    }
  }
  int32_t slot = ClaimSlot(CurrentThread());
  if (slot == NO_SLOT) {
    if (held != nullptr) ReleaseVolume(held);
    MemFree(paths);
    return ERROR_ACCESS_DENIED;
  }
  // One bracket of the volume around them all: without it each file's own
  // bracket would set and clear the in-use flag on disk.
  bool bracket = held != nullptr && held->configFile != 0;
  if (bracket) BeginVolumeUpdate(held);  // raised even when the flag write fails: ended below
  ResyncCounts counts;
  for (uint32_t i = 0; i < count; ++i) ResyncOnePath(handle, paths[i], &counts);
  if (bracket) EndVolumeUpdate(held);
  ReleaseSlot(slot);
  if (held != nullptr) ReleaseVolume(held);
  MemFree(paths);
  // The caller's buffer may have gone while the copies waited.
  if (void* out = CallerBytes(params->lpvOutBuffer, RESYNC_PATH_ANSWER)) {
    auto* o = static_cast<uint8_t*>(out);
    WriteCallerDword(o, counts.resynced);
    WriteCallerDword(o + 4, counts.level);
    WriteCallerDword(o + 8, counts.queued);
  }
  return counts.first;
}

uint32_t CtlProtectingVolumes(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4 || params->cbOutBuffer < PROTECTING_HEADER) return ERROR_BAD_LENGTH;
  const void* in = CallerBytes(params->lpvInBuffer, 4);
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, params->cbOutBuffer));
  if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  char path[PATH_BUFFER_SIZE];
  if (uint32_t r = ReadPath(in, path)) return r;
  uint32_t handles[kMaxResyncVolumes];
  uint32_t count = ProtectingHandles(path, handles, kMaxResyncVolumes);
  uint32_t room = (params->cbOutBuffer - PROTECTING_HEADER) / 4;
  uint32_t written = 0;
  for (; written < count && written < room && written < kMaxResyncVolumes; ++written) {
    WriteCallerDword(out + PROTECTING_HEADER + 4 * written, handles[written]);
  }
  WriteCallerDword(out, count);
  WriteCallerDword(out + 4, written);
  return written == count ? ERROR_SUCCESS : ERROR_BUFFER_OVERFLOW;
}

}  // namespace vaultix
