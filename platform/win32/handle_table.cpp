// The handle table: 32-bit handle values for opens, duplicates and
// searches, checked on every use.
//
// A handle value is a multiple of 4 from 0x100 up, handed out in rising
// order and reused only after the counter wraps, so a stale handle does not
// quietly name a newer open. One mutex guards the table and every open's
// position and counters; it is never held while a request is sent.

#include <mutex>
#include <unordered_map>

#include "platform/thread_safety.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32_errors.h"

namespace vaultix::win32 {
namespace {

constexpr uint32_t kFirstHandle = 0x100;
constexpr uint32_t kHandleStep = 4;
constexpr uint32_t kLastHandle = 0xFFFFFF00u;
constexpr size_t kMaxHandles = 0x10000;

struct HandleTable {
  Mutex mutex;
  std::unordered_map<HANDLE, OpenRef> live GUARDED_BY(mutex);
  uint32_t next GUARDED_BY(mutex) = kFirstHandle;
  uint32_t nextSfn GUARDED_BY(mutex) = 1;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// A free handle value, or 0 when the table is full. Caller holds the lock.
HANDLE FreeValueLocked(HandleTable& t) REQUIRES(t.mutex) {
  if (t.live.size() >= kMaxHandles) return 0;
  for (;;) {
    HANDLE h = t.next;
    t.next = t.next >= kLastHandle ? kFirstHandle : t.next + kHandleStep;
    if (t.live.count(h) == 0) return h;
  }
}

// Ends one use; true when it leaves the open without handles and uses, so
// that its final close is due. Caller holds the lock.
bool EndUseLocked(OpenObject& open) {
  --open.inFlight;
  return open.inFlight == 0 && open.handles == 0;
}

}  // namespace

OpenRef NewOpen(HandleKind kind, uint32_t drive, uint32_t fsdHandle) {
  auto open = std::make_shared<OpenObject>();
  open->kind = kind;
  open->drive = drive;
  open->fsdHandle = fsdHandle;
  HandleTable& t = Table();
  MutexLock lock(t.mutex);
  open->sfn = t.nextSfn++;
  if (t.nextSfn == 0) t.nextSfn = 1;
  return open;
}

HANDLE AddHandle(const OpenRef& open) {
  HandleTable& t = Table();
  MutexLock lock(t.mutex);
  HANDLE h = FreeValueLocked(t);
  if (h == 0) return 0;
  t.live.emplace(h, open);
  ++open->handles;
  return h;
}

uint32_t OpenUse::Release() {
  if (open_ == nullptr) return ERROR_SUCCESS;
  OpenRef open = std::move(open_);
  open_ = nullptr;
  bool finalClose;
  {
    HandleTable& t = Table();
    MutexLock lock(t.mutex);
    finalClose = EndUseLocked(*open);
  }
  return finalClose ? SendFinalClose(*open) : ERROR_SUCCESS;
}

uint32_t UseHandle(HANDLE handle, HandleKind kind, OpenUse& use) {
  HandleTable& t = Table();
  MutexLock lock(t.mutex);
  auto it = t.live.find(handle);
  if (it == t.live.end()) return ERROR_INVALID_HANDLE;
  OpenObject& open = *it->second;
  if (open.kind != kind) {
    // A device handle is a file handle to Win32, one that cannot do file work.
    bool fileVersusDevice = (open.kind == HandleKind::File && kind == HandleKind::Device) ||
                            (open.kind == HandleKind::Device && kind == HandleKind::File);
    return fileVersusDevice ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE;
  }
  ++open.inFlight;
  use.Adopt(it->second);
  return ERROR_SUCCESS;
}

uint32_t TakeHandle(HANDLE handle, bool files, bool devices, bool finds, OpenUse& use) {
  HandleTable& t = Table();
  MutexLock lock(t.mutex);
  auto it = t.live.find(handle);
  if (it == t.live.end()) return ERROR_INVALID_HANDLE;
  OpenRef open = it->second;
  bool allowed = (open->kind == HandleKind::File && files) || (open->kind == HandleKind::Device && devices) ||
                 (open->kind == HandleKind::Find && finds);
  if (!allowed) return ERROR_INVALID_HANDLE;
  t.live.erase(it);
  --open->handles;
  ++open->inFlight;
  use.Adopt(std::move(open));
  return ERROR_SUCCESS;
}

uint32_t DuplicateOf(HANDLE handle, HANDLE* out) {
  HandleTable& t = Table();
  MutexLock lock(t.mutex);
  auto it = t.live.find(handle);
  if (it == t.live.end() || it->second->kind == HandleKind::Find) return ERROR_INVALID_HANDLE;
  HANDLE h = FreeValueLocked(t);
  if (h == 0) return ERROR_TOO_MANY_OPEN_FILES;
  OpenRef open = it->second;  // copied first: emplace may rehash and move `it`
  t.live.emplace(h, open);
  ++open->handles;
  *out = h;
  return ERROR_SUCCESS;
}

uint32_t PositionOf(const OpenObject& open) {
  MutexLock lock(Table().mutex);
  return open.position;
}

void SetPosition(OpenObject& open, uint32_t position) {
  MutexLock lock(Table().mutex);
  open.position = position;
}

uint32_t LiveHandleCount() {
  HandleTable& t = Table();
  MutexLock lock(t.mutex);
  return static_cast<uint32_t>(t.live.size());
}

}  // namespace vaultix::win32
