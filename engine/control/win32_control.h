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

uint32_t CtlGetSignature(const vxd::DIOCParams* params);
uint32_t CtlListVolumes(const vxd::DIOCParams* params);
uint32_t CtlAttachVolume(const vxd::DIOCParams* params);
uint32_t CtlDetachVolume(const vxd::DIOCParams* params);
uint32_t CtlCallProvider(const vxd::DIOCParams* params);
uint32_t CtlAddExclusion(const vxd::DIOCParams* params);
uint32_t CtlRemoveExclusion(const vxd::DIOCParams* params);
// CONTROL_QUERY_PATH: the stored copies of the path whose address is the first input
// dword, answered into the output buffer (FindStoredCopies). 87 for short
// buffers or a path that does not end inside caller memory, 206 for a path
// over 259 characters.
uint32_t CtlQueryPath(const vxd::DIOCParams* params);
// CONTROL_COPY_FILE: copies a store entry out (CopyOutOfStore) while the calling
// thread holds a thread slot, so the copy's own file requests pass the hook
// untracked. 87 for a short input or a text that does not end inside caller
// memory, 206 for a text over 259 characters, 5 when all 32 slots are held;
// all before anything is opened.
uint32_t CtlCopyFile(const vxd::DIOCParams* params);
uint32_t CtlEnable(const vxd::DIOCParams* params);
uint32_t CtlScannerOff(const vxd::DIOCParams* params);

// Attaches the volume a caller's VolumeRecord describes, writing the new
// handle (0 on failure) into the record. Answers 87 for a record whose
// size is not 0x118 or whose path does not end within its 260 bytes.
// Shared with the protected-mode interface. Can wait.
uint32_t AttachFromRecord(uint8_t* record);

}  // namespace vaultix
