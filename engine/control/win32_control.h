// The Win32 control interface: DeviceIoControl codes sent to the driver,
// delivered as the W32_DeviceIoControl message on the caller's thread.
// Every buffer address is a 32-bit flat address checked before use; a bad
// one answers 87 and nothing is written.
#pragma once

#include <cstdint>

#include "platform/vxd.h"

namespace vaultix {

// The signature record of CONTROL_SIGNATURE.
constexpr uint32_t SIGNATURE_VERSION = 0x100;
constexpr uint32_t SIGNATURE_VALUE = 0x56583935;

// Dispatches one control code (control_codes.h); answers its Win32 result:
// the documented codes -1 to 11, the product's own codes of
// engine_stats.h and copy_repair.h, and 1 for every other code. Can wait.
uint32_t DispatchControlCode(const vxd::DIOCParams* params);

// The volume list (count, then one VolumeRecord per attached volume in list
// order) into `destination` (null: unusable) with `room` bytes. Stores the
// list's full size. Answers 0, or 111 when the destination is unusable or
// too small (the count is written when there is room for it). Does not wait.
uint32_t BuildVolumeList(uint8_t* destination, uint32_t room, uint32_t* size);

// The handlers of the documented codes 1 to 11 (control_codes.h): each
// answers its Win32 result; 24 (ERROR_BAD_LENGTH) or 87 for a buffer too
// short, 87 for a buffer that is not caller memory, and writes nothing then.
// CONTROL_SIGNATURE: writes SIGNATURE_VERSION and SIGNATURE_VALUE (8 bytes
// out). Does not wait.
uint32_t CtlGetSignature(const vxd::DIOCParams* params);
// CONTROL_LIST_VOLUMES: writes the volume list's size, then the list
// (BuildVolumeList); 111 when it does not fit (the size is written all the
// same). Does not wait.
uint32_t CtlListVolumes(const vxd::DIOCParams* params);
// CONTROL_ATTACH_VOLUME: attaches the volume of the VolumeRecord in the input
// buffer (AttachFromRecord), writing its handle into it. Can wait.
uint32_t CtlAttachVolume(const vxd::DIOCParams* params);
// CONTROL_DETACH_VOLUME: flushes all pending work, then detaches the volume
// whose handle is the input dword; DetachVolume's result. Can wait.
uint32_t CtlDetachVolume(const vxd::DIOCParams* params);
// CONTROL_CALL_PROVIDER: calls the provider slot the input names
// (CallProviderSlot) and answers its result. Can wait.
uint32_t CtlCallProvider(const vxd::DIOCParams* params);
// CONTROL_ADD_EXCLUSION and CONTROL_REMOVE_EXCLUSION: add or remove the
// exclusion whose text, NUL-terminated inside the input buffer, the caller
// gives; 87 when the text does not end there, else AddExclusion's /
// RemoveExclusion's result. Can wait.
uint32_t CtlAddExclusion(const vxd::DIOCParams* params);
uint32_t CtlRemoveExclusion(const vxd::DIOCParams* params);
// CONTROL_QUERY_PATH: the stored copies of the path whose address is the
// first input dword, answered into the output buffer (FindStoredCopies).
// 87 for short buffers or a path that does not end inside caller memory,
// 206 for a path over 259 characters.
uint32_t CtlQueryPath(const vxd::DIOCParams* params);
// CONTROL_COPY_FILE: copies a store entry out (CopyOutOfStore) while the
// calling thread holds a thread slot, so the copy's own file requests pass
// the hook untracked. 87 for a short input or a text that does not end inside
// caller memory, 206 for a text over 259 characters, 5 when all 32 slots are
// held; all before anything is opened.
uint32_t CtlCopyFile(const vxd::DIOCParams* params);
// CONTROL_ENABLE: the input dword -1 asks, 0 switches watching off (forgetting
// the records of unprotected opens, whose closes the hook would not see),
// 1 on; writes the state after the call. 87 for any other value. Can wait
// (switching off frees records).
uint32_t CtlEnable(const vxd::DIOCParams* params);
// CONTROL_SCANNER_OFF: an input dword of 0 tells the engine the scanner is
// gone (no file is scanned from then on); 1 (ERROR_INVALID_FUNCTION) for any
// other value. Does not wait.
uint32_t CtlScannerOff(const vxd::DIOCParams* params);

// Attaches the volume a caller's VolumeRecord describes, writing the new
// handle (0 on failure) into the record. Answers 87 for a record whose
// size is not 0x118 or whose path does not end within its 260 bytes.
// Shared with the protected-mode interface. Can wait.
uint32_t AttachFromRecord(uint8_t* record);

}  // namespace vaultix
