// The codes of the driver's Win32 control interface (DeviceIoControl on
// \\.\VAULTIX), named once for the engine and every ring-3 caller. Buffers
// are 32-bit flat addresses; each code answers a Win32 result, 0 for
// success. The answer layouts of the longer codes are written out where
// they are built: win32_control.h, engine_stats.h, copy_repair.h.
#pragma once

#include <cstdint>

namespace vaultix {

// ---- the documented codes (-1 to 11); any other code outside the
// product's own range below answers 1 ----

// DIOC_CLOSEHANDLE (-1): the device handle closes; answers 0.
constexpr uint32_t CONTROL_CLOSE_HANDLE = 0xFFFFFFFF;
// DIOC_OPEN (0): the device may be opened; answers 0.
constexpr uint32_t CONTROL_OPEN = 0;
// No input; 8 output bytes: SIGNATURE_VERSION, SIGNATURE_VALUE.
constexpr uint32_t CONTROL_SIGNATURE = 1;
// No input; output: u32 size, then the volume list (count, VolumeRecords).
constexpr uint32_t CONTROL_LIST_VOLUMES = 2;
// Input: a VolumeRecord (path, type, parameter); its handle field answers
// the new volume's handle (0 on failure).
constexpr uint32_t CONTROL_ATTACH_VOLUME = 3;
// Input: the volume handle itself as the buffer address, 4 as its size;
// flushes pending work, then detaches.
constexpr uint32_t CONTROL_DETACH_VOLUME = 4;
// Input: u32 volume handle, u32 provider slot (provider_slots.h), the
// slot's dword arguments; answers the provider method's result.
constexpr uint32_t CONTROL_CALL_PROVIDER = 5;
// Input: a NUL-terminated exclusion text; adds it to the exclusion list.
constexpr uint32_t CONTROL_ADD_EXCLUSION = 6;
// Input: a NUL-terminated exclusion text; removes it from the list.
constexpr uint32_t CONTROL_REMOVE_EXCLUSION = 7;
// Input: u32 address of a DOS path; output: the path's stored copies.
constexpr uint32_t CONTROL_QUERY_PATH = 8;
// Input: u32 volume handle, u32 entry-name address, u32 destination-path
// address; copies the store entry out to the destination.
constexpr uint32_t CONTROL_COPY_FILE = 9;
// Input: i32 request (1 on, 0 off, -1 ask); output: u32 state after it.
constexpr uint32_t CONTROL_ENABLE = 10;
// Input: u32 0; the scanner companion's context is dropped.
constexpr uint32_t CONTROL_SCANNER_OFF = 11;

// ---- this product's own codes, well outside the documented ones ----

// No input; output: the engine's bookkeeping snapshot (engine_stats.h).
constexpr uint32_t CONTROL_ENGINE_STATS = 0x56580001;
// Input: u32 sequence number; output: the copy-failure events after it.
constexpr uint32_t CONTROL_COPY_FAILURES = 0x56580002;
// Input: u32 sequence number; output: the unprotectable names after it.
constexpr uint32_t CONTROL_UNPROTECTABLE_NAMES = 0x56580003;
// Input: volume handle, path count, path addresses; output: 12 bytes of
// counts of the copies resynced (copy_repair.h).
constexpr uint32_t CONTROL_RESYNC_PATH = 0x56580004;
// Input: u32 address of a DOS path; output: the handles of the volumes
// whose rules protect it (copy_repair.h).
constexpr uint32_t CONTROL_PROTECTING_VOLUMES = 0x56580005;
// Input: u32 sequence number; output: the held-back files after it.
constexpr uint32_t CONTROL_HELD_BACK_FILES = 0x56580006;
// No input; output: the folder renames running and their totals.
constexpr uint32_t CONTROL_FOLDER_RENAMES = 0x56580007;

// The product's codes run from the first to the last above; the codes just
// outside that range are unknown ones.
constexpr uint32_t CONTROL_PRODUCT_FIRST = CONTROL_ENGINE_STATS;
constexpr uint32_t CONTROL_PRODUCT_LAST = CONTROL_FOLDER_RENAMES;

}  // namespace vaultix
