/*
 * Keeps one process-wide table of mounted volumes, drive locks and hooks, and routes file requests
 * through it. A request looks up its drive's volume, picks the driver function, then enters the
 * newest hook; each hook passes it on through its own cell until the dispatcher calls the driver.
 * A drive has to be mounted before requests for it reach any hook. The lock table is separate: it
 * is only stored and reported here, and sending a request does not consult it.
 */
#include "platform/ifs/ifs_manager.h"

#include <vector>

#include "platform/processor.h"
#include "platform/win32_errors.h"

namespace vaultix::ifs {
namespace {

uint32_t InvalidFunction(ioreq* ir) {
  ir->ir_error = ERROR_INVALID_FUNCTION;
  return ERROR_INVALID_FUNCTION;
}

// The end of the chain: the file system driver performs the request.
uint32_t DispatchToFsd(FsdFunction fsdFunction, uint32_t, uint32_t, uint32_t, uint32_t, ioreq* ir) {
  ir->ir_error = fsdFunction(ir);
  return ir->ir_error;
}

struct LockEntry {
  uint32_t type = 0xFFFFFFFF;
  uint32_t flags = 0;
  uint32_t owner = 0;
};

// All of it is read and changed holding the processor.
struct IfsState {
  FileSystemApiHookFunc top = DispatchToFsd;
  std::vector<FileSystemApiHookFunc*> cells;    // one per installed hook, oldest first
  std::vector<FileSystemApiHookFunc*> retired;  // cells of removed hooks: a hook may still hold one
  // Slot 0 stays null because mounting rejects drive 0. D: is therefore drives[4] but locks[3].
  const FsdVolume* drives[27] = {};             // 1-based
  LockEntry locks[26];
};

IfsState& State() {
  static IfsState* state = new IfsState;
  return *state;
}

}  // namespace

uint32_t MountDrive(uint32_t drive, const FsdVolume* volume) {
  if (drive < 1 || drive > 26 || volume == nullptr) return ERROR_INVALID_PARAMETER;
  platform::Ring0Scope ring0;
  IfsState& s = State();
  // A mounted drive is never replaced, even by the same volume; it must be unmounted first.
  if (s.drives[drive] != nullptr) return ERROR_ALREADY_EXISTS;
  s.drives[drive] = volume;
  return ERROR_SUCCESS;
}

uint32_t UnmountDrive(uint32_t drive) {
  if (drive < 1 || drive > 26) return ERROR_INVALID_DRIVE;
  platform::Ring0Scope ring0;
  IfsState& s = State();
  if (s.drives[drive] == nullptr) return ERROR_INVALID_DRIVE;
  s.drives[drive] = nullptr;
  return ERROR_SUCCESS;
}

const FsdVolume* MountedVolume(uint32_t drive) {
  if (drive < 1 || drive > 26) return nullptr;
  platform::Ring0Scope ring0;
  return State().drives[drive];
}

uint32_t SendRequest(uint32_t function, uint32_t drive, ioreq* ir, uint32_t codePage) {
  platform::Ring0Scope ring0;
  IfsState& s = State();
  const FsdVolume* volume = (drive >= 1 && drive <= 26) ? s.drives[drive] : nullptr;
  if (volume == nullptr) {
    ir->ir_error = ERROR_INVALID_DRIVE;
    return ERROR_INVALID_DRIVE;
  }
  // The range check comes before the index, so function 46 or above never reads past the table. A
  // null result becomes InvalidFunction below, so hooks still see the request and the dispatcher
  // always has something to call.
  FsdFunction fsd = function <= IFSFN_DASDIO ? volume->functions[function] : nullptr;
  ir->ir_rh = volume->resourceHandle;
  return s.top(fsd != nullptr ? fsd : InvalidFunction, function, drive, IFSFH_RES_LOCAL, codePage, ir);
}

void SetDriveLock(uint32_t drive0, uint32_t lockType, uint32_t lockFlags, uint32_t lockOwner) {
  if (drive0 >= 26) return;
  platform::Ring0Scope ring0;
  State().locks[drive0] = {lockType, lockFlags, lockOwner};
}

// Writes back the same values a fresh LockEntry starts with.
void ClearDriveLock(uint32_t drive0) { SetDriveLock(drive0, 0xFFFFFFFF, 0, 0); }

uint32_t InstalledHookCount() {
  platform::Ring0Scope ring0;
  return static_cast<uint32_t>(State().cells.size());
}

void RemoveAllHooks() {
  platform::Ring0Scope ring0;
  IfsState& s = State();
  // Cells stay allocated (and reachable): a hook may still hold its cell's
  // address, and now passes straight to the dispatcher through it.
  s.top = DispatchToFsd;
  for (FileSystemApiHookFunc* cell : s.cells) {
    *cell = DispatchToFsd;
    s.retired.push_back(cell);
  }
  // Drops only the pointers, which retired now holds, so the installed count returns to 0 while
  // the cells live on.
  s.cells.clear();
}

}  // namespace vaultix::ifs

namespace vaultix::vmm {

ifs::FileSystemApiHookFunc* IFSMgr_InstallFileSystemApiHook(ifs::FileSystemApiHookFunc hook) {
  if (hook == nullptr) return nullptr;
  platform::Ring0Scope ring0;
  ifs::IfsState& s = ifs::State();
  // The cell must copy the old top before top changes, or the hook would pass requests to itself.
  // Installing A and then B gives B's cell A and A's cell DispatchToFsd, so requests run B, A,
  // dispatcher.
  auto* cell = new ifs::FileSystemApiHookFunc(s.top);
  s.cells.push_back(cell);
  s.top = hook;
  return cell;
}

uint32_t IFSMgr_GetLockState(uint32_t drive0, uint32_t* lockType, uint32_t* lockFlags, uint32_t* lockOwner) {
  // The zero type written here differs from the unlocked value 0xFFFFFFFF, so the result code
  // tells a bad drive from an unlocked one.
  if (drive0 >= 26) {
    *lockType = *lockFlags = *lockOwner = 0;
    return ERROR_INVALID_DRIVE;
  }
  platform::Ring0Scope ring0;
  const ifs::LockEntry& e = ifs::State().locks[drive0];
  *lockType = e.type;
  *lockFlags = e.flags;
  *lockOwner = e.owner;
  return ERROR_SUCCESS;
}

}  // namespace vaultix::vmm
