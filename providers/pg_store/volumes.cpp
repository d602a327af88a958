// Volumes: opening and closing a volume handle, and what volume
// information tells of it.
#include <cstring>

#include "platform/clock.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

uint32_t Clamp32(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

void PutU32(VolumeInfo* info, uint32_t offset, uint32_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(info) + offset, &value, sizeof value);
}

}  // namespace

uint64_t Now() { return platform::ClockFileTime(); }

uint32_t OpenVolume(const char* storePath, uint32_t volumeArgument, uint32_t* volume) {
  if (volume == nullptr) return ERROR_INVALID_PARAMETER;
  *volume = 0;
  if (storePath == nullptr) return ERROR_INVALID_PARAMETER;
  platform::ProcessorReleased released;
  const bool inspect = (volumeArgument & kOpenVolumeInspect) != 0;
  return OpenVolumeHandle(storePath, volumeArgument >> 8, !inspect && (volumeArgument & kOpenVolumeCreate) != 0,
                          inspect, volume);
}

uint32_t CloseVolume(uint32_t volume) {
  platform::ProcessorReleased released;
  return CloseVolumeHandle(volume);
}

uint32_t VolumeInformation(uint32_t volume, VolumeInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  if (info->size != VOLUME_INFO_SIZE) return ERROR_BAD_LENGTH;
  VolumeCall call(volume, Intent::kReads);
  if (call.error()) return call.error();
  Store& store = call.store();
  const VolumeHandle& vol = call.volume();
  uint64_t usedBytes = 0, entries = 0, databaseBytes = 0;
  {
    ReadSnapshot snapshot(store);
    if (uint32_t e = snapshot.begun()) return e;
    if (uint32_t e = ReadUsage(store, &usedBytes, &entries)) return e;
    if (uint32_t e = DatabaseBytes(store, &databaseBytes)) return e;
  }
  const uint64_t usedKB = (usedBytes + 1023) / 1024;
  // The server's free room is not known from here: without a capacity of
  // its own the volume reports no limit.
  const uint64_t totalKB = vol.capacityBytes != 0 ? vol.capacityBytes / 1024 : 0xFFFFFFFFull;
  std::memset(reinterpret_cast<uint8_t*>(info) + sizeof info->size, 0, sizeof *info - sizeof info->size);
  PutU32(info, 4, kVolumeType);
  PutU32(info, 8, Clamp32(entries));
  PutU32(info, 12, Clamp32((databaseBytes + 1023) / 1024));
  info->parameter = vol.parameter;
  info->provider1 = Clamp32(totalKB > usedKB ? totalKB - usedKB : 0);
  info->totalKB = Clamp32(totalKB);
  info->usedKB = Clamp32(usedKB);
  return ERROR_SUCCESS;
}

uint32_t OpenVolumeCount() {
  platform::ProcessorReleased released;
  return CountVolumeHandles();
}

}  // namespace vaultix::pgstore
