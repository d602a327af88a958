// The file system hook: every file request of the system passes through
// FileSystemHook on its own thread. The five watched operations of a
// thread that is not the worker and not already inside the driver, on a
// drive no disk tool has locked, claim a thread slot and run a handler;
// everything else is passed on untouched.
#pragma once

#include <cstdint>

#include "platform/ifs/ioreq.h"
#include "platform/threads.h"

namespace vaultix {

// The six arguments of one hook call, in the IFS manager's order, so that a
// handler can replay the request down the chain.
struct HookArgs {
  ifs::FsdFunction fsdFunction;
  uint32_t function;
  uint32_t drive;
  uint32_t resourceFlags;
  uint32_t codePage;
  ifs::ioreq* ir;
};

// A handler's answer that means "pass the request on"; any other value is
// the result the request is completed with.
constexpr uint32_t PASS_ON = 0xFFFFFFFF;

using Handler = uint32_t (*)(HookArgs* args, ifs::ioreq* ir, uint32_t drive);

// Function number (0..45) -> handler number (1..5), 0 for not watched.
constexpr uint32_t HANDLER_MAP_SIZE = 46;
extern const uint8_t (&HandlerMap)[HANDLER_MAP_SIZE];

// The handlers in handler-number order: open, close, write, delete,
// rename. Writable so that tests can put their own handlers in.
extern Handler HandlerTable[5];

// The hook installed with IFSMgr_InstallFileSystemApiHook.
uint32_t FileSystemHook(ifs::FsdFunction fsdFunction, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                        uint32_t codePage, ifs::ioreq* ir);

// Performs the request of `args` now through the previous hook and answers
// its result. Can wait.
uint32_t PassDown(HookArgs* args);

// Performs an open in compatibility sharing mode (bits 4-6 of ir_flags
// cleared, access bits and bit 7 kept) and stores ir_fh into *fileHandle
// whatever the result. Can wait.
uint32_t OpenDown(HookArgs* args, uint32_t* fileHandle);

// Thread slots. None of these waits.
constexpr int32_t NO_SLOT = -1;
// The slot that `thread` holds, or NO_SLOT.
int32_t FindThreadSlot(vmm::ThreadHandle thread);
// Claims the lowest free slot for `thread`; NO_SLOT when all 32 are held.
int32_t ClaimSlot(vmm::ThreadHandle thread);
// Frees slot `slot` (its stale handle stays).
void ReleaseSlot(int32_t slot);

// True when a disk tool holds a lock on the 1-based drive. A failing lock
// query counts as not locked.
bool VolumeIsLocked(uint32_t drive);

// The lock-state query that VolumeIsLocked makes: IFSMgr_GetLockState.
// Writable so that tests can watch which requests make it.
using LockStateQueryFunction = uint32_t (*)(uint32_t drive0, uint32_t* lockType, uint32_t* lockFlags,
                                            uint32_t* lockOwner);
extern LockStateQueryFunction LockStateQuery;

}  // namespace vaultix
