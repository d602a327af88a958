#include "engine/core/hook.h"

#include "engine/capture/handlers.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
#include "platform/ifs/ifs_manager.h"

namespace vaultix {

namespace {

struct Map {
  uint8_t entries[HANDLER_MAP_SIZE];
};

constexpr Map BuildHandlerMap() {
  Map m{};
  m.entries[ifs::IFSFN_OPEN] = 1;
  m.entries[ifs::IFSFN_CLOSE] = 2;
  m.entries[ifs::IFSFN_WRITE] = 3;
  m.entries[ifs::IFSFN_DELETE] = 4;
  m.entries[ifs::IFSFN_RENAME] = 5;
  return m;
}

constexpr Map kHandlerMap = BuildHandlerMap();

}  // namespace

const uint8_t (&HandlerMap)[HANDLER_MAP_SIZE] = kHandlerMap.entries;

// Entry i serves handler number i + 1, so this order and BuildHandlerMap must change together: a
// delete maps to 4 and runs HandlerTable[3].
Handler HandlerTable[5] = {HandleOpen, HandleClose, HandleWrite, HandleDelete, HandleRename};

namespace {

// Passes a request on exactly as it came, answering the previous hook's result.
inline uint32_t PassOn(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                       uint32_t codePage, ifs::ioreq* ir) {
  return (*driverState.prevHook)(fsd, function, drive, resourceFlags, codePage, ir);
}

}  // namespace

uint32_t FileSystemHook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                        uint32_t codePage, ifs::ioreq* ir) {
  if (driverState.enabled == 0) return PassOn(fsd, function, drive, resourceFlags, codePage, ir);
  uint32_t handler = function < HANDLER_MAP_SIZE ? HandlerMap[function] : 0;
  if (handler == 0) return PassOn(fsd, function, drive, resourceFlags, codePage, ir);

  vmm::ThreadHandle me = CurrentThread();
  // The lock query stands last so that it is made only for watched requests of threads outside the
  // driver.
  if (me == driverState.workerThread || FindThreadSlot(me) != NO_SLOT || VolumeIsLocked(drive)) {
    return PassOn(fsd, function, drive, resourceFlags, codePage, ir);
  }
  int32_t slot = ClaimSlot(me);
  if (slot == NO_SLOT) return PassOn(fsd, function, drive, resourceFlags, codePage, ir);

  HookArgs args{fsd, function, drive, resourceFlags, codePage, ir};
  uint32_t r = HandlerTable[handler - 1](&args, ir, drive);
  ReleaseSlot(slot);
  if (r == PASS_ON) return PassOn(fsd, function, drive, resourceFlags, codePage, ir);
  ir->ir_error = r & 0xFFFF;
  return r;
}

uint32_t PassDown(HookArgs* args) {
  return (*driverState.prevHook)(args->fsdFunction, args->function, args->drive, args->resourceFlags, args->codePage,
                                 args->ir);
}

uint32_t OpenDown(HookArgs* args, uint32_t* fileHandle) {
  // This changes the caller's own request block and is not undone here, so a later replay of the
  // request carries the cleared bits too.
  args->ir->ir_flags &= ~ifs::SHARE_MODE_MASK;
  uint32_t r = PassDown(args);
  *fileHandle = args->ir->ir_fh;
  return r;
}

// Looks at held slots only, because free ones keep stale handles that could match. A freeMask of
// 0xFFFFFFFA gives used = 5, so slots 0 and 2 are compared.
int32_t FindThreadSlot(vmm::ThreadHandle thread) {
  uint32_t used = ~driverState.threadSlots.freeMask;
  while (used != 0) {
    int32_t i = __builtin_ctz(used);
    used &= used - 1;
    if (driverState.threadSlots.handles[i] == thread) return i;
  }
  return NO_SLOT;
}

int32_t ClaimSlot(vmm::ThreadHandle thread) {
  uint32_t freeMask = driverState.threadSlots.freeMask;
  // __builtin_ctz is undefined for 0, so a full table must leave here.
  if (freeMask == 0) return NO_SLOT;
  int32_t i = __builtin_ctz(freeMask);
  driverState.threadSlots.freeMask = freeMask & ~(1u << i);
  driverState.threadSlots.handles[i] = thread;
  return i;
}

void ReleaseSlot(int32_t slot) { driverState.threadSlots.freeMask |= 1u << slot; }

LockStateQueryFunction LockStateQuery = vmm::IFSMgr_GetLockState;

bool VolumeIsLocked(uint32_t drive) {
  uint32_t lockType = 0, lockFlags = 0, lockOwner = 0;
  // The hook counts drives from 1 and the query from 0, so drive 3 (C:) is asked about as 2.
  if (LockStateQuery(drive - 1, &lockType, &lockFlags, &lockOwner) != 0) return false;
  return lockType != 0xFFFFFFFF;
}

}  // namespace vaultix
