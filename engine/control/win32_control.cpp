#include "engine/control/win32_control.h"
#include "engine/control/version_control.h"

#include "engine/background/flush.h"
#include "engine/background/work_queues.h"
#include "engine/capture/untracked_opens.h"
#include "engine/control/caller_memory.h"
#include "engine/control/control_codes.h"
#include "engine/control/copy_repair.h"
#include "engine/control/engine_stats.h"
#include "engine/control/provider_gateway.h"
#include "engine/core/driver_state.h"
#include "engine/core/hook.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/volumes/file_services.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/rules.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {

// `*size` is set before the room is tested, so a call with a null destination or too little room
// still learns the size it needs.
uint32_t BuildVolumeList(uint8_t* destination, uint32_t room, uint32_t* size) {
  // Both walks run with no waiting call between them: they see one list.
  uint32_t n = CountVolumes();
  uint64_t full = 4 + uint64_t{n} * VOLUME_RECORD_SIZE;
  *size = static_cast<uint32_t>(full);
  if (destination == nullptr || room < 4) return ERROR_BUFFER_OVERFLOW;
  WriteCallerDword(destination, n);
  // Too little room for all records gets the count alone; no partial list is written.
  if (full > room) return ERROR_BUFFER_OVERFLOW;
  uint8_t* at = destination + 4;
  for (ListLink* link = volumeList.link.next; link != &volumeList.link; link = link->next) {
    auto* volume = reinterpret_cast<Volume*>(link);
    if (volume->tag != TAG_VOLUME) break;
    // Zeroed first, so path bytes behind the text go out as 0 and not as stack contents.
    VolumeRecord record{};
    record.size = VOLUME_RECORD_SIZE;
    record.type = volume->type;
    record.handle = volume->handle;
    record.providerVolume = volume->providerVolume;
    record.parameter = volume->parameter;
    StringCopyBounded(record.path, volume->path, sizeof record.path - 1);
    __builtin_memcpy(at, &record, sizeof record);
    at += sizeof record;
  }
  return ERROR_SUCCESS;
}

uint32_t AttachFromRecord(uint8_t* record) {
  VolumeRecord r;
  __builtin_memcpy(&r, record, sizeof r);
  if (r.size != VOLUME_RECORD_SIZE) return ERROR_INVALID_PARAMETER;
  bool terminated = false;
  for (char c : r.path) terminated |= c == 0;
  if (!terminated) return ERROR_INVALID_PARAMETER;
  uint32_t handle = 0;
  WriteCallerDword(record + offsetof(VolumeRecord, handle), 0);
  uint32_t result = AttachVolume(r.path, r.type, r.parameter, &handle);
  // The caller's record may have gone while the attach waited.
  if (void* out =
          CallerBytes(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record + offsetof(VolumeRecord, handle))), 4)) {
    WriteCallerDword(out, handle);
  }
  return result;
}

uint32_t CtlGetSignature(const vxd::DIOCParams* params) {
  if (params->cbOutBuffer < 8) return ERROR_BAD_LENGTH;
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, 8));
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  WriteCallerDword(out, SIGNATURE_VERSION);
  WriteCallerDword(out + 4, SIGNATURE_VALUE);
  return ERROR_SUCCESS;
}

// The answer is one dword of list size, then the list. The size leaves out that first dword, so a
// full answer needs size + 4 bytes; a 4-byte buffer gets the size and 111.
uint32_t CtlListVolumes(const vxd::DIOCParams* params) {
  if (params->cbOutBuffer < 4) return ERROR_BAD_LENGTH;
  auto* out = static_cast<uint8_t*>(CallerBytes(params->lpvOutBuffer, params->cbOutBuffer));
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t size = 0;
  uint32_t r = BuildVolumeList(out + 4, params->cbOutBuffer - 4, &size);
  WriteCallerDword(out, size);
  return r;
}

uint32_t CtlAttachVolume(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < VOLUME_RECORD_SIZE) return ERROR_BAD_LENGTH;
  auto* record = static_cast<uint8_t*>(CallerBytes(params->lpvInBuffer, VOLUME_RECORD_SIZE));
  if (record == nullptr) return ERROR_INVALID_PARAMETER;
  return AttachFromRecord(record);
}

uint32_t CtlDetachVolume(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4) return ERROR_BAD_LENGTH;
  // The flush comes before the detach, as in the protected-mode entry.
  FlushAll();
  return DetachVolume(params->lpvInBuffer);  // the handle itself, no memory behind it
}

uint32_t CtlCallProvider(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4) return ERROR_BAD_LENGTH;
  // The whole request is mapped here, so CallProviderSlot can read anywhere within the length it
  // is given.
  auto* request = static_cast<const uint8_t*>(CallerBytes(params->lpvInBuffer, params->cbInBuffer));
  if (request == nullptr) return ERROR_INVALID_PARAMETER;
  return CallProviderSlot(request, params->cbInBuffer);
}

// The exclusion text: NUL-terminated within the input buffer.
static const char* ExclusionText(const vxd::DIOCParams* params) {
  auto* text = static_cast<const char*>(CallerBytes(params->lpvInBuffer, params->cbInBuffer));
  if (text == nullptr) return nullptr;
  // A text that fills the buffer with no terminator is refused instead of being read past its end.
  for (uint32_t i = 0; i < params->cbInBuffer; ++i) {
    if (text[i] == 0) return text;
  }
  return nullptr;
}

uint32_t CtlAddExclusion(const vxd::DIOCParams* params) {
  const char* text = ExclusionText(params);
  return text == nullptr ? ERROR_INVALID_PARAMETER : AddExclusion(text);
}

uint32_t CtlRemoveExclusion(const vxd::DIOCParams* params) {
  const char* text = ExclusionText(params);
  return text == nullptr ? ERROR_INVALID_PARAMETER : RemoveExclusion(text);
}

// Copies the caller's NUL-terminated text at `address` into the 260-byte
// `out`: 0, 87 when it does not end inside caller memory, 206 when it is
// longer than 259 characters (a cut text would name another file).
static uint32_t CopyCallerPath(uint32_t address, char* out) {
  // No practical length limit here, so a long but terminated text is told apart from a bad
  // address: 260 characters give 206, while 259 and the terminator fill `out` exactly.
  const char* text = CallerText(address, 0xFFFFFFFE);
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  if (StringLength(text) > PATH_BUFFER_SIZE - 1) return ERROR_FILENAME_EXCED_RANGE;
  StringCopy(out, text);
  return ERROR_SUCCESS;
}

uint32_t CtlQueryPath(const vxd::DIOCParams* params) {
  // Short buffers answer 87 here, as in codes 9 to 11, where codes 1 to 5 answer 24.
  if (params->cbInBuffer < 4 || params->cbOutBuffer < STORED_COPIES_HEADER) return ERROR_INVALID_PARAMETER;
  void* in = CallerBytes(params->lpvInBuffer, 4);
  if (in == nullptr) return ERROR_INVALID_PARAMETER;
  char path[PATH_BUFFER_SIZE];
  // The input holds the address of the path, not its text.
  if (uint32_t r = CopyCallerPath(ReadCallerDword(in), path)) return r;
  return FindStoredCopies(path, params->lpvOutBuffer, params->cbOutBuffer);
}

uint32_t CtlCopyFile(const vxd::DIOCParams* params) {
  // Three dwords: volume handle, address of the entry name, address of the destination path.
  if (params->cbInBuffer < 12) return ERROR_INVALID_PARAMETER;
  auto* in = static_cast<const uint8_t*>(CallerBytes(params->lpvInBuffer, 12));
  if (in == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t handle = ReadCallerDword(in);
  // Both texts are taken out of caller memory now: the copy waits, and the
  // caller's memory may change or go meanwhile.
  char entryName[PATH_BUFFER_SIZE];
  char destination[PATH_BUFFER_SIZE];
  if (uint32_t r = CopyCallerPath(ReadCallerDword(in + 4), entryName)) return r;
  if (uint32_t r = CopyCallerPath(ReadCallerDword(in + 8), destination)) return r;
  // Claimed after the last argument check, so no early return leaves a slot taken; ReleaseSlot
  // then runs whatever the copy answers.
  int32_t slot = ClaimSlot(CurrentThread());
  if (slot == NO_SLOT) return ERROR_ACCESS_DENIED;
  uint32_t result = CopyOutOfStore(handle, entryName, destination);
  ReleaseSlot(slot);
  return result;
}

uint32_t CtlEnable(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4 || params->cbOutBuffer < 4) return ERROR_INVALID_PARAMETER;
  void* in = CallerBytes(params->lpvInBuffer, 4);
  void* out = CallerBytes(params->lpvOutBuffer, 4);
  if (in == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  // Signed, so 0xFFFFFFFF reads as -1, which changes nothing and just reports the current state; 0
  // switches off and 1 on.
  auto request = static_cast<int32_t>(ReadCallerDword(in));
  if (request < -1 || request > 1) return ERROR_INVALID_PARAMETER;
  if (request >= 0) driverState.enabled = static_cast<uint32_t>(request);
  // Switched off, the hook sees no close: the records of unprotected opens
  // would outlive their opens.
  if (request == 0) RemoveAllUntrackedOpens();
  // Written after the change, so the caller gets the state now in force.
  WriteCallerDword(out, driverState.enabled);
  return ERROR_SUCCESS;
}

uint32_t CtlScannerOff(const vxd::DIOCParams* params) {
  if (params->cbInBuffer < 4) return ERROR_INVALID_PARAMETER;
  void* in = CallerBytes(params->lpvInBuffer, 4);
  if (in == nullptr) return ERROR_INVALID_PARAMETER;
  // 0 is the one accepted value; another dword answers 1 and leaves scannerContext as it is.
  if (ReadCallerDword(in) != 0) return ERROR_INVALID_FUNCTION;
  driverState.scannerContext = 0;
  return ERROR_SUCCESS;
}

uint32_t DispatchControlCode(const vxd::DIOCParams* params) {
  switch (params->dwIoControlCode) {
    case CONTROL_CLOSE_HANDLE:
    case CONTROL_OPEN:  // the device may be opened
      return ERROR_SUCCESS;
    case CONTROL_SIGNATURE:
      return CtlGetSignature(params);
    case CONTROL_LIST_VOLUMES:
      return CtlListVolumes(params);
    case CONTROL_ATTACH_VOLUME:
      return CtlAttachVolume(params);
    case CONTROL_DETACH_VOLUME:
      return CtlDetachVolume(params);
    case CONTROL_CALL_PROVIDER:
      return CtlCallProvider(params);
    case CONTROL_ADD_EXCLUSION:
      return CtlAddExclusion(params);
    case CONTROL_REMOVE_EXCLUSION:
      return CtlRemoveExclusion(params);
    case CONTROL_QUERY_PATH:
      return CtlQueryPath(params);
    case CONTROL_COPY_FILE:
      return CtlCopyFile(params);
    case CONTROL_ENABLE:
      return CtlEnable(params);
    case CONTROL_SCANNER_OFF:
      return CtlScannerOff(params);
    // The product's own additions, well outside the documented codes.
    case CONTROL_ENGINE_STATS:
      return CtlEngineStats(params);
    case CONTROL_COPY_FAILURES:
      return CtlCopyFailures(params);
    case CONTROL_UNPROTECTABLE_NAMES:
      return CtlUnprotectableNames(params);
    case CONTROL_RESYNC_PATH:
      return CtlResyncPath(params);
    case CONTROL_PROTECTING_VOLUMES:
      return CtlProtectingVolumes(params);
    case CONTROL_HELD_BACK_FILES:
      return CtlHeldBackFiles(params);
    case CONTROL_FOLDER_RENAMES:
      return CtlFolderRenames(params);
    case CONTROL_VERSION_SETTINGS:
      return CtlVersionSettings(params);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace vaultix
