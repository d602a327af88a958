// The IFS manager: the hook chain that every file request travels, the
// drive table of mounted file system drivers, the per-drive lock table,
// ring-0 file I/O and the path services the driver calls.
//
// Every request enters ring 0 (takes the processor) at the top of the hook
// chain; the chain ends at the platform's dispatcher, which calls the file
// system driver's function for the request. Drive numbers in hook calls are
// 1-based (A: = 1); the lock table is 0-based, as the kernel's is.
#pragma once

#include <cstdint>

#include "platform/ifs/ioreq.h"

namespace vaultix::ifs {

// A mounted file system driver: one function per function number (nullptr
// answers 1, invalid function) and the resource handle of the drive.
struct FsdVolume {
  FsdFunction functions[IFSFN_DASDIO + 1];
  uint32_t resourceHandle;
};

// ---- Front ends (the ring-3 API, FUSE) and drivers ------------------------

// Mounts `volume` as drive `drive` (1 to 26); it must stay valid until
// unmounted. Answers 0, 87 for a bad drive, 183 when the drive is mounted.
uint32_t MountDrive(uint32_t drive, const FsdVolume* volume);
// Unmounts a drive; answers 0, or 15 (invalid drive) when none is mounted.
uint32_t UnmountDrive(uint32_t drive);
// The mounted volume of a drive, or nullptr.
const FsdVolume* MountedVolume(uint32_t drive);

// Sends one request down the hook chain from its top, holding the
// processor for the hook's work (the driver gives it up where it waits).
// Fills ir_rh from the drive table; answers the chain's result, 15 for a
// drive that is not mounted. Can wait.
uint32_t SendRequest(uint32_t function, uint32_t drive, ioreq* ir, uint32_t codePage = BCS_WANSI);

// Sets or clears the lock that a disk tool holds on a 0-based drive.
// lockType 0xFFFFFFFF means not locked.
void SetDriveLock(uint32_t drive0, uint32_t lockType, uint32_t lockFlags, uint32_t lockOwner);
void ClearDriveLock(uint32_t drive0);

// Number of hooks installed above the dispatcher, for tests.
uint32_t InstalledHookCount();
// Removes every hook (a machine's teardown; the driver itself never
// removes its hook).
void RemoveAllHooks();

}  // namespace vaultix::ifs

namespace vaultix::vmm {

// Installs `hook` at the top of the chain. Answers the address of the cell
// that holds the previous top's entry: the hook passes a request on by
// calling (*cell)(the six arguments). nullptr for a null hook. Caller holds
// the processor.
ifs::FileSystemApiHookFunc* IFSMgr_InstallFileSystemApiHook(ifs::FileSystemApiHookFunc hook);

// The lock state of the 0-based drive: answers 0 with the lock type
// (0xFFFFFFFF when not locked), flags and owner, or 15 (invalid drive, the
// outputs zeroed) for a drive beyond Z:. Does not wait.
uint32_t IFSMgr_GetLockState(uint32_t drive0, uint32_t* lockType, uint32_t* lockFlags, uint32_t* lockOwner);

}  // namespace vaultix::vmm
