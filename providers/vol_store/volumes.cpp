// Volumes: opening and closing a store's volume handle, and what volume
// information tells of it.
#include <cstring>

#include "platform/clock.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {
namespace {

uint32_t Clamp32(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// A container path "X:\...\NAME": stores the 1-based drive.
uint32_t CheckStorePath(const char* path, uint32_t* drive) {
  *drive = 0;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  size_t length = strnlen(path, kMaxStorePathChars + 1);
  if (length > kMaxStorePathChars) return ERROR_FILENAME_EXCED_RANGE;
  char letter = FoldCase(path[0]);
  // The length test comes first, so path[1] and path[2] are read only inside the string. "C:\" has
  // three characters and fails; "C:\A" passes and gives drive 3.
  if (length < 4 || letter < 'A' || letter > 'Z' || path[1] != ':' || path[2] != '\\' || path[length - 1] == '\\' ||
      std::strpbrk(path, "*?") != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *drive = static_cast<uint32_t>(letter - 'A' + 1);
  return ERROR_SUCCESS;
}

// The offset counts bytes from the start of the block, and offset + 4 must stay within VolumeInfo.
void PutU32(VolumeInfo* info, uint32_t offset, uint32_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(info) + offset, &value, sizeof value);
}

}  // namespace

// The first factor is widened to 64 bits before multiplying: 1,000,000 × 64 × 512 is
// 32,768,000,000, which 32 bits cannot hold. On failure *bytes stays 0.
uint32_t DriveFreeBytes(uint32_t drive, uint64_t* bytes) {
  *bytes = 0;
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_GETDISKFREESPACE;
  regs.edx = drive;
  {
    platform::Ring0Scope ring0;
    vmm::IFSMgr_Ring0_FileIO(&regs);
  }
  // Carry alone marks failure; a zero eax is replaced so that the caller does not take the failure
  // for success.
  if (regs.carry) return regs.eax != 0 ? static_cast<uint32_t>(regs.eax) : ERROR_GEN_FAILURE;
  *bytes =
      uint64_t{static_cast<uint32_t>(regs.ebx)} * static_cast<uint32_t>(regs.eax) * static_cast<uint32_t>(regs.ecx);
  return ERROR_SUCCESS;
}

uint64_t Now() { return platform::ClockFileTime(); }

uint32_t OpenVolume(const char* storePath, uint32_t volumeArgument, uint32_t* volume) {
  if (volume == nullptr) return ERROR_INVALID_PARAMETER;
  *volume = 0;
  uint32_t drive = 0;
  if (uint32_t e = CheckStorePath(storePath, &drive)) return e;
  platform::ProcessorReleased released;
  const bool inspect = (volumeArgument & kOpenVolumeInspect) != 0;
  // The bits above the low byte travel on as a number, so 0x1200 passes 0x12. Inspect overrides
  // create when both are set.
  return OpenVolumeHandle(storePath, drive, volumeArgument >> 8, !inspect && (volumeArgument & kOpenVolumeCreate) != 0,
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
  uint64_t usedBytes = 0, entries = 0, containerBytes = 0;
  {
    // Usage and container size are read under one snapshot, which the closing brace ends before
    // Unlock.
    ReadSnapshot snapshot(store);
    if (uint32_t e = snapshot.begun()) return e;
    if (uint32_t e = ReadUsage(store, &usedBytes, &entries)) return e;
    if (uint32_t e = ContainerBytes(store, &containerBytes)) return e;
  }
  call.Unlock();  // the drive's free space is the file service's, not the store's
  const uint64_t usedKB = (usedBytes + 1023) / 1024;
  uint64_t freeBytes = 0;
  uint32_t disk = DriveFreeBytes(store.drive, &freeBytes);
  // A failed drive query is fatal only without a capacity limit, since nothing else could then
  // supply a total.
  if (disk != ERROR_SUCCESS && vol.capacityBytes == 0) return disk;
  uint64_t totalKB = vol.capacityBytes / 1024;
  if (disk == ERROR_SUCCESS) {
    uint64_t reachableKB = usedKB + freeBytes / 1024;  // what the drive can still give the store
    // With a capacity of 10,240 KB, 3,000 KB used and 5,000 KB free on the drive, the total drops
    // to 8,000 KB and provider1 becomes 5,000.
    if (vol.capacityBytes == 0 || reachableKB < totalKB) totalKB = reachableKB;
  }
  // Filling starts after the last error return, so a failed call leaves the caller's block as it
  // was.
  std::memset(reinterpret_cast<uint8_t*>(info) + sizeof info->size, 0, sizeof *info - sizeof info->size);
  PutU32(info, 4, kVolumeType);
  PutU32(info, 8, Clamp32(entries));
  PutU32(info, 12, Clamp32((containerBytes + 1023) / 1024));
  info->parameter = vol.parameter;
  // Usage above the capacity would wrap the unsigned subtraction, so 0 is reported instead.
  info->provider1 = Clamp32(totalKB > usedKB ? totalKB - usedKB : 0);
  info->totalKB = Clamp32(totalKB);
  info->usedKB = Clamp32(usedKB);
  return ERROR_SUCCESS;
}

uint32_t OpenVolumeCount() {
  platform::ProcessorReleased released;
  return CountVolumeHandles();
}

}  // namespace vaultix::volstore
