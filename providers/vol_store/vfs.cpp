// The SQLite VFS over the ring-0 file service (see vfs.h).
#include "providers/vol_store/vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/thread_safety.h"
#include "platform/win32_errors.h"

namespace vaultix::volstore {
namespace {

constexpr uint32_t kGeneralFailure = 31;
constexpr int kMaxPathBytes = 260;               // a DOS path with its terminating zero
constexpr uint32_t kOthersBits = 077;            // host permission bits of the group and others
constexpr uint64_t kLargestEnd = 0xFFFFFFFFull;  // files are limited to 32-bit sizes

thread_local uint32_t t_lastRing0Error = 0;

std::atomic<VfsFaultHook> g_faultHook{nullptr};
std::atomic<void*> g_faultContext{nullptr};

// How many bytes of adjacent writes a file gathers before it passes them
// on as one (see Pending below).
constexpr uint32_t kGatherBytes = 256u << 10;

// One open file of SQLite's: the ring-0 handle, the lock level SQLite
// believes it holds, and the writes gathered and not yet passed on.
//
// SQLite writes a journal record as three writes (page number, page,
// checksum) and a commit's pages in ascending order, one write each; every
// ring-0 write is a request through the file service and a host call. So
// writes that continue one another are gathered (up to kGatherBytes) and
// passed on as one write; the gathered bytes reach the file before
// anything that could look at it or depends on it being there: a read, a
// size, a cut, a sync, a lock let go, the close, or a write elsewhere in
// the file. A crash loses what is gathered as it would lose writes that
// had not been made yet: SQLite syncs a journal before it writes the
// container, and the container before it ends a transaction.
struct Ring0File {
  sqlite3_file base;  // first: SQLite sees a Ring0File as its sqlite3_file
  uint32_t handle;
  int lockLevel;
  bool deleteOnClose;
  uint8_t* gathered;       // kGatherBytes, allocated at the first gathered write; null before
  uint32_t gatheredStart;  // file position of gathered[0]
  uint32_t gatheredBytes;  // 0 = nothing gathered
  bool refusesAfterLoss;   // a journal: once gathered bytes are lost, every later call fails
  int lost;                // SQLite's code for that failure; 0 while none was lost
  char path[kMaxPathBytes];
};

Ring0File* FileOf(sqlite3_file* file) { return reinterpret_cast<Ring0File*>(file); }

// Performs one ring-0 request holding the processor; answers 0 or the
// file service's code, which also becomes the thread's last ring-0 error.
uint32_t Ring0(ifs::Ring0Registers& regs) {
  {
    platform::Ring0Scope ring0;
    vmm::IFSMgr_Ring0_FileIO(&regs);
  }
  if (!regs.carry) return ERROR_SUCCESS;
  uint32_t code = static_cast<uint32_t>(regs.eax);
  t_lastRing0Error = code != 0 ? code : kGeneralFailure;
  return t_lastRing0Error;
}

// The test hook's verdict on a change; non-zero fails it like the disk would.
uint32_t FaultFor(VfsChange change, const char* path) {
  VfsFaultHook hook = g_faultHook.load(std::memory_order_acquire);
  if (hook == nullptr) return ERROR_SUCCESS;
  uint32_t code = hook(change, path, g_faultContext.load(std::memory_order_acquire));
  if (code != 0) t_lastRing0Error = code;
  return code;
}

// ---- File methods --------------------------------------------------------------

// Writes `amount` bytes at `offset` through the file service (one change
// for the fault hook); SQLITE_OK, SQLITE_FULL or SQLITE_IOERR_WRITE.
int WriteThrough(Ring0File* file, const uint8_t* in, uint32_t amount, uint32_t offset) {
  if (FaultFor(VfsChange::kWrite, file->path) != 0) return SQLITE_IOERR_WRITE;
  uint32_t done = 0;
  while (done < amount) {
    ifs::Ring0Registers regs{};
    regs.eax = ifs::R0_WRITEFILE;
    regs.ebx = file->handle;
    regs.ecx = amount - done;
    regs.edx = offset + done;
    regs.esi = reinterpret_cast<uintptr_t>(in + done);
    if (uint32_t e = Ring0(regs)) return e == ERROR_DISK_FULL ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    auto wrote = static_cast<uint32_t>(regs.eax);
    if (wrote == 0) {
      t_lastRing0Error = ERROR_DISK_FULL;
      return SQLITE_FULL;
    }
    done += wrote;
  }
  return SQLITE_OK;
}

// Passes the gathered writes on; SQLITE_OK or the write's failure, which
// SQLite sees as the failure of the call that needed them. The bytes are
// dropped either way (SQLite took those writes as made, so the next call
// must not find them missing without knowing):
// - The container: SQLite treats its content as unknown after a failed
//   write, ends in its error state and puts the container right from the
//   journal, which it synced before it wrote the container.
// - A journal: SQLite reads it back to undo a transaction in its page
//   cache, and would find nothing to undo. So a journal that lost bytes
//   fails every later call until it is closed: the undo fails, SQLite
//   drops its page cache, and the journal's next open is a new one.
int PassOnGathered(Ring0File* file) {
  if (file->gatheredBytes == 0) return SQLITE_OK;
  const uint32_t bytes = file->gatheredBytes;
  file->gatheredBytes = 0;
  int rc = WriteThrough(file, file->gathered, bytes, file->gatheredStart);
  if (rc != SQLITE_OK && file->refusesAfterLoss) file->lost = rc;
  return rc;
}

// The failure every call of a journal that lost gathered bytes answers; 0
// for a sound file.
int Lost(const Ring0File* file) { return file->lost; }

int Close(sqlite3_file* f) {
  Ring0File* file = FileOf(f);
  const int passed = PassOnGathered(file);
  std::free(file->gathered);
  file->gathered = nullptr;
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_CLOSEFILE;
  regs.ebx = file->handle;
  uint32_t closed = Ring0(regs);
  if (file->deleteOnClose) {
    ifs::Ring0Registers del{};
    del.eax = ifs::R0_DELETEFILE;
    del.esi = reinterpret_cast<uintptr_t>(file->path);
    Ring0(del);
  }
  file->handle = 0;
  return closed == 0 && passed == SQLITE_OK ? SQLITE_OK : SQLITE_IOERR_CLOSE;
}

int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  Ring0File* file = FileOf(f);
  if (int rc = Lost(file)) return rc;
  if (int rc = PassOnGathered(file)) return rc;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  const auto want = static_cast<uint64_t>(amount);
  while (done < want) {
    uint64_t position = static_cast<uint64_t>(offset) + done;
    if (position > kLargestEnd) break;  // nothing lies beyond a 32-bit size
    uint64_t count = want - done;
    if (position + count > kLargestEnd + 1) count = kLargestEnd + 1 - position;
    ifs::Ring0Registers regs{};
    regs.eax = ifs::R0_READFILE;
    regs.ebx = file->handle;
    regs.ecx = static_cast<uint32_t>(count);
    regs.edx = static_cast<uint32_t>(position);
    regs.esi = reinterpret_cast<uintptr_t>(out + done);
    if (Ring0(regs) != 0) return SQLITE_IOERR_READ;
    auto got = static_cast<uint32_t>(regs.eax);
    if (got == 0) break;
    done += got;
  }
  if (done < want) {
    std::memset(out + done, 0, want - done);  // SQLite requires the rest zeroed
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  Ring0File* file = FileOf(f);
  if (offset < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount) > kLargestEnd) return SQLITE_FULL;
  const auto* in = static_cast<const uint8_t*>(buffer);
  const auto want = static_cast<uint32_t>(amount);
  const auto position = static_cast<uint32_t>(offset);
  if (int rc = Lost(file)) return rc;
  const bool continues = file->gatheredBytes != 0 && position == file->gatheredStart + file->gatheredBytes;
  if (!continues || file->gatheredBytes + want > kGatherBytes) {
    if (int rc = PassOnGathered(file)) return rc;
  }
  if (want >= kGatherBytes) return WriteThrough(file, in, want, position);
  if (file->gathered == nullptr) {
    file->gathered = static_cast<uint8_t*>(std::malloc(kGatherBytes));
    if (file->gathered == nullptr) return WriteThrough(file, in, want, position);
  }
  if (file->gatheredBytes == 0) file->gatheredStart = position;
  std::memcpy(file->gathered + file->gatheredBytes, in, want);
  file->gatheredBytes += want;
  return SQLITE_OK;
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  Ring0File* file = FileOf(f);
  if (int rc = Lost(file)) return rc;
  if (int rc = PassOnGathered(file)) return rc;
  if (size < 0 || static_cast<uint64_t>(size) > kLargestEnd) return SQLITE_IOERR_TRUNCATE;
  if (FaultFor(VfsChange::kTruncate, file->path) != 0) return SQLITE_IOERR_TRUNCATE;
  ifs::Ring0Registers regs{};  // a zero-length write sets the size
  regs.eax = ifs::R0_WRITEFILE;
  regs.ebx = file->handle;
  regs.ecx = 0;
  regs.edx = static_cast<uint32_t>(size);
  return Ring0(regs) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int Sync(sqlite3_file* f, int /*flags*/) {
  Ring0File* file = FileOf(f);
  if (int rc = Lost(file)) return rc;
  if (int rc = PassOnGathered(file)) return rc;
  if (FaultFor(VfsChange::kSync, file->path) != 0) return SQLITE_IOERR_FSYNC;
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_COMMITFILE;
  regs.ebx = file->handle;
  return Ring0(regs) == 0 ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Lost(FileOf(f))) return rc;
  if (int rc = PassOnGathered(FileOf(f))) return rc;
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_GETFILESIZE;
  regs.ebx = FileOf(f)->handle;
  if (Ring0(regs) != 0) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(static_cast<uint32_t>(regs.eax));
  return SQLITE_OK;
}

// ---- Locks -----------------------------------------------------------------------
//
// SQLite's locking protocol over byte ranges of the file, as its unix VFS
// lays it out, taken through the file service's region locks (R0_LOCKFILE),
// which belong to this open of the file: a second connection, in this
// process or another, meets them.
// - SHARED: a shared lock on the shared range, taken while a shared lock
//   on the pending byte is held for a moment (so that no new reader starts
//   while a writer waits for the readers to go).
// - RESERVED: an exclusive lock on the reserved byte (one writer-to-be).
// - PENDING: an exclusive lock on the pending byte (no new readers).
// - EXCLUSIVE: an exclusive lock on the whole shared range (no reader).
// A conflict is SQLITE_BUSY (the provider answers it as 32); any other
// failure of the file service is SQLITE_IOERR_LOCK / _UNLOCK.
constexpr uint32_t kPendingByte = 0x40000000;
constexpr uint32_t kReservedByte = kPendingByte + 1;
constexpr uint32_t kSharedFirst = kPendingByte + 2;
constexpr uint32_t kSharedSize = 510;

// One region request on the file; answers 0, 33 for a conflict, or the
// file service's code.
uint32_t Region(Ring0File* file, uint32_t subfunction, bool shared, uint32_t position, uint32_t count) {
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_LOCKFILE;
  regs.ebx = file->handle;
  regs.ecx = subfunction | (shared ? ifs::R0_LOCK_SHARED : 0);
  regs.edx = position;
  regs.esi = count;
  uint32_t e = Ring0(regs);
  if (e == ERROR_LOCK_VIOLATION) t_lastRing0Error = 0;  // a busy database is an answer, not a failure
  return e;
}

int BusyOr(uint32_t e, int ioError) { return e == ERROR_LOCK_VIOLATION ? SQLITE_BUSY : ioError; }

int Lock(sqlite3_file* f, int level) {
  Ring0File* file = FileOf(f);
  if (file->lockLevel >= level) return SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    if (uint32_t e = Region(file, ifs::LOCK_REGION, true, kPendingByte, 1)) return BusyOr(e, SQLITE_IOERR_LOCK);
    uint32_t e = Region(file, ifs::LOCK_REGION, true, kSharedFirst, kSharedSize);
    uint32_t released = Region(file, ifs::UNLOCK_REGION, false, kPendingByte, 1);
    if (e != 0) return BusyOr(e, SQLITE_IOERR_LOCK);
    if (released != 0) return SQLITE_IOERR_UNLOCK;
    file->lockLevel = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  // RESERVED, PENDING and EXCLUSIVE are only asked for from SHARED or above.
  if (file->lockLevel < SQLITE_LOCK_SHARED) return SQLITE_MISUSE;
  if (level == SQLITE_LOCK_RESERVED) {
    if (uint32_t e = Region(file, ifs::LOCK_REGION, false, kReservedByte, 1)) return BusyOr(e, SQLITE_IOERR_LOCK);
    file->lockLevel = SQLITE_LOCK_RESERVED;
    return SQLITE_OK;
  }
  if (file->lockLevel < SQLITE_LOCK_PENDING) {
    if (uint32_t e = Region(file, ifs::LOCK_REGION, false, kPendingByte, 1)) return BusyOr(e, SQLITE_IOERR_LOCK);
    file->lockLevel = SQLITE_LOCK_PENDING;
  }
  if (level == SQLITE_LOCK_PENDING) return SQLITE_OK;
  // EXCLUSIVE: the readers must be gone. Failing here keeps PENDING, so
  // that they drain while SQLite retries.
  if (uint32_t e = Region(file, ifs::LOCK_REGION, false, kSharedFirst, kSharedSize))
    return BusyOr(e, SQLITE_IOERR_LOCK);
  file->lockLevel = SQLITE_LOCK_EXCLUSIVE;
  return SQLITE_OK;
}

int Unlock(sqlite3_file* f, int level) {
  Ring0File* file = FileOf(f);
  // Another connection may read what this one wrote once the lock goes.
  if (int rc = PassOnGathered(file)) return rc;
  if (file->lockLevel <= level) return SQLITE_OK;
  uint32_t e = 0;
  if (level == SQLITE_LOCK_SHARED) {
    // Back to a plain reader: the shared range shared again (a conversion,
    // never a moment without a lock), the writer's bytes let go.
    if (file->lockLevel >= SQLITE_LOCK_EXCLUSIVE) e = Region(file, ifs::LOCK_REGION, true, kSharedFirst, kSharedSize);
    if (e == 0) e = Region(file, ifs::UNLOCK_REGION, false, kPendingByte, 2);
  } else {
    e = Region(file, ifs::UNLOCK_REGION, false, kPendingByte, 2 + kSharedSize);
  }
  if (e != 0) return SQLITE_IOERR_UNLOCK;
  file->lockLevel = level;
  return SQLITE_OK;
}

int CheckReservedLock(sqlite3_file* f, int* reserved) {
  Ring0File* file = FileOf(f);
  *reserved = 0;
  if (file->lockLevel >= SQLITE_LOCK_RESERVED) {
    *reserved = 1;
    return SQLITE_OK;
  }
  // Another connection is about to write (or writing) when it holds the
  // reserved byte.
  uint32_t e = Region(file, ifs::TEST_REGION, false, kReservedByte, 1);
  if (e == ERROR_LOCK_VIOLATION) {
    *reserved = 1;
    return SQLITE_OK;
  }
  return e == 0 ? SQLITE_OK : SQLITE_IOERR_CHECKRESERVEDLOCK;
}

// The byte of the whole store's hold, beyond SQLite's ranges.
constexpr uint32_t kHoldByte = kSharedFirst + kSharedSize;

int FileControl(sqlite3_file* f, int op, void* arg) {
  if (op != kFileControlHoldContainer) return SQLITE_NOTFOUND;
  uint32_t e = Region(FileOf(f), ifs::LOCK_REGION, false, kHoldByte, 1);
  if (arg != nullptr) *static_cast<uint32_t*>(arg) = e;
  return e == 0 ? SQLITE_OK : e == ERROR_LOCK_VIOLATION ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
}
int SectorSize(sqlite3_file*) { return 512; }
int DeviceCharacteristics(sqlite3_file*) { return 0; }  // nothing assumed of the disk

const sqlite3_io_methods kMethods = {
    1,  // iVersion: no shared memory, no mapping (rollback journal only)
    Close,       Read,       Write,
    Truncate,    Sync,       FileSize,
    Lock,        Unlock,     CheckReservedLock,
    FileControl, SectorSize, DeviceCharacteristics,
    nullptr,     nullptr,    nullptr,
    nullptr,     nullptr,    nullptr,
};

// ---- VFS methods ---------------------------------------------------------------

// A DOS path with a drive: "X:\...", short enough for the file service.
bool IsDosPath(const char* path) {
  if (path == nullptr) return false;
  size_t length = strnlen(path, kMaxPathBytes);
  if (length < 4 || length >= kMaxPathBytes) return false;
  char letter = static_cast<char>(path[0] & ~0x20);
  return letter >= 'A' && letter <= 'Z' && path[1] == ':' && path[2] == '\\';
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  Ring0File* file = FileOf(f);
  std::memset(file, 0, sizeof *file);            // pMethods null: nothing to close on failure
  if (!IsDosPath(name)) return SQLITE_CANTOPEN;  // temporary files stay in memory
  std::memcpy(file->path, name, std::strlen(name) + 1);
  const bool writes = (flags & SQLITE_OPEN_READWRITE) != 0;
  uint32_t mode = writes ? ifs::ACCESS_READWRITE : ifs::ACCESS_READONLY;
  // The writer's files deny other writers; a reader (an inspecting
  // connection, or SQLite's look at a journal) denies nothing, so that it
  // keeps out of the writer's way in either order of opening.
  if (!writes) {
    mode |= ifs::SHARE_DENYNONE;
  } else {
    mode |= ifs::SHARE_DENYWRITE;
  }
  uint32_t action = ifs::ACTION_OPENEXISTING;
  if ((flags & SQLITE_OPEN_CREATE) != 0) {
    action = (flags & SQLITE_OPEN_EXCLUSIVE) != 0 ? ifs::ACTION_CREATENEW : ifs::ACTION_OPENALWAYS;
  }
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_OPENCREATFILE;
  regs.ebx = mode;
  regs.ecx = 0;
  regs.edx = action;
  regs.esi = reinterpret_cast<uintptr_t>(file->path);
  if (Ring0(regs) != 0) return SQLITE_CANTOPEN;
  file->handle = static_cast<uint32_t>(regs.eax);
  if (writes) {
    // The container and its journal hold copies of private files: the
    // owner's alone, also a container made looser before. Where the host
    // refuses modes the file is used all the same.
    ifs::Ring0Registers owner{};
    owner.eax = ifs::R0_CLEARHOSTMODE;
    owner.ebx = file->handle;
    owner.ecx = kOthersBits;
    Ring0(owner);
  }
  file->deleteOnClose = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
  file->refusesAfterLoss = (flags & SQLITE_OPEN_MAIN_DB) == 0;
  file->base.pMethods = &kMethods;
  if (outFlags != nullptr) *outFlags = flags;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int /*syncDirectory: the file service cannot*/) {
  if (!IsDosPath(name)) return SQLITE_IOERR_DELETE;
  if (FaultFor(VfsChange::kDelete, name) != 0) return SQLITE_IOERR_DELETE;
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_DELETEFILE;
  regs.esi = reinterpret_cast<uintptr_t>(name);
  uint32_t e = Ring0(regs);
  if (e == 0) return SQLITE_OK;
  return e == ERROR_FILE_NOT_FOUND ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
}

int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
  *result = 0;
  if (!IsDosPath(name)) return SQLITE_OK;
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_FILEATTRIBUTES;
  regs.ebx = 0;  // get
  regs.esi = reinterpret_cast<uintptr_t>(name);
  uint32_t e = Ring0(regs);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
    t_lastRing0Error = 0;  // absence is an answer, not a failure
    return SQLITE_OK;
  }
  if (e != 0) return SQLITE_IOERR_ACCESS;
  auto attributes = static_cast<uint32_t>(regs.ecx);
  *result = flags == SQLITE_ACCESS_READWRITE ? (attributes & ifs::FILE_ATTRIBUTE_READONLY) == 0 : 1;
  return SQLITE_OK;
}

int FullPathname(sqlite3_vfs*, const char* name, int outBytes, char* out) {
  if (!IsDosPath(name)) return SQLITE_CANTOPEN;
  size_t bytes = std::strlen(name) + 1;
  if (bytes > static_cast<size_t>(outBytes)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, bytes);
  return SQLITE_OK;
}

// No extensions are loaded through this VFS.
void* DlOpen(sqlite3_vfs*, const char*) { return nullptr; }
void DlError(sqlite3_vfs*, int bytes, char* out) {
  if (bytes > 0) out[0] = 0;
}
void (*DlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void DlClose(sqlite3_vfs*, void*) {}

std::atomic<uint64_t> g_random{0};

int Randomness(sqlite3_vfs*, int bytes, char* out) {
  // splitmix64 over a shared counter seeded by the clock: names of SQLite's
  // own use, not secrets.
  uint64_t seed = platform::ClockFileTime() ^ reinterpret_cast<uintptr_t>(out);
  for (int i = 0; i < bytes; i += 8) {
    uint64_t z = g_random.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    int n = bytes - i < 8 ? bytes - i : 8;
    std::memcpy(out + i, &z, static_cast<size_t>(n));
  }
  return bytes;
}

int Sleep(sqlite3_vfs*, int microseconds) {
  // Only ever reached without the processor (the provider calls SQLite with
  // the processor given up).
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  return microseconds;
}

// Julian day in milliseconds of the file-time epoch (1601-01-01 00:00 UTC).
constexpr sqlite3_int64 kJulianMsOfFileTimeEpoch = 199222286400000ll;

int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  *now = kJulianMsOfFileTimeEpoch + static_cast<sqlite3_int64>(platform::ClockFileTime() / 10000);
  return SQLITE_OK;
}

int CurrentTime(sqlite3_vfs* vfs, double* now) {
  sqlite3_int64 ms = 0;
  CurrentTimeInt64(vfs, &ms);
  *now = static_cast<double>(ms) / 86400000.0;
  return SQLITE_OK;
}

int GetLastError(sqlite3_vfs*, int, char*) { return 0; }

char g_vfsName[40];

sqlite3_vfs g_vfs = {
    2,  // iVersion: xCurrentTimeInt64
    static_cast<int>(sizeof(Ring0File)),
    kMaxPathBytes,
    nullptr,
    g_vfsName,
    nullptr,
    Open,
    Delete,
    Access,
    FullPathname,
    DlOpen,
    DlError,
    DlSym,
    DlClose,
    Randomness,
    Sleep,
    CurrentTime,
    GetLastError,
    CurrentTimeInt64,
    nullptr,
    nullptr,
    nullptr,
};

Mutex g_registration;
bool g_registered GUARDED_BY(g_registration) = false;

}  // namespace

uint32_t RegisterRing0Vfs() {
  MutexLock lock(g_registration);
  if (g_registered) return ERROR_SUCCESS;
  // The address makes the name unique to this copy of the provider.
  std::snprintf(g_vfsName, sizeof g_vfsName, "vxvol95-%p", static_cast<void*>(&g_vfs));
  // Connections are used from several threads (one at a time each), which a
  // single-thread build of SQLite cannot do.
  if (sqlite3_threadsafe() == 0 || sqlite3_initialize() != SQLITE_OK || sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) {
    return kGeneralFailure;
  }
  g_registered = true;
  return ERROR_SUCCESS;
}

void UnregisterRing0Vfs() {
  MutexLock lock(g_registration);
  if (!g_registered) return;
  sqlite3_vfs_unregister(&g_vfs);
  g_registered = false;
}

const char* Ring0VfsName() { return g_vfsName; }

uint32_t LastRing0Error() { return t_lastRing0Error; }
void ClearLastRing0Error() { t_lastRing0Error = 0; }

void SetVfsFaultHook(VfsFaultHook hook, void* context) {
  g_faultContext.store(context, std::memory_order_release);
  g_faultHook.store(hook, std::memory_order_release);
}

}  // namespace vaultix::volstore
