// The SQLite VFS of the volume store: SQLite's files (the container and its
// rollback journal) opened, read, written, sized, flushed and deleted only
// through the machine's ring-0 file service, vmm::IFSMgr_Ring0_FileIO, on
// DOS paths ("C:\VAULT.VXV", "C:\VAULT.VXV-journal").
//
// - Open: R0_OPENCREATFILE. A file SQLite writes (the container, its
//   journal) is opened read/write deny-write, so no other open of the
//   machine can write it meanwhile, and made the owner's alone (its
//   group's and others' host permission bits cleared, R0_CLEARHOSTMODE); one it only reads (a read-only
//   connection's container, a look at a journal) read-only deny-none, so
//   that it never stands in a writer's way. SQLite's temporary files are
//   refused (the store keeps them in memory: PRAGMA temp_store = MEMORY).
// - Read / write: R0_READFILE / R0_WRITEFILE at 32-bit positions; a short
//   read is zero-filled; a write ending beyond 0xFFFFFFFF is SQLITE_FULL, as
//   the disk full the file service would answer. Writes that continue one
//   another are gathered (up to 256 KiB) and reach the file as one before
//   any other call on it needs them; the fault hook sees that one write.
//   A journal whose gathered bytes could not be written fails every later
//   call until it is closed.
// - Truncate: a zero-length R0_WRITEFILE at the new size. Sync:
//   R0_COMMITFILE. Size: R0_GETFILESIZE. Delete: R0_DELETEFILE. Access:
//   R0_FILEATTRIBUTES (get).
// - Locks: SQLite's locking protocol over byte ranges of the file, taken
//   through the file service's region locks, which every other open of the
//   file meets (another connection, in this or another process); a
//   conflict is SQLITE_BUSY.
// - Time comes from the platform's clock, randomness from a generator seeded
//   by it.
//
// Every ring-0 call is made inside a platform::Ring0Scope (the caller must
// not hold the processor across SQLite calls, see vol_store.h). A failed
// ring-0 call leaves its code as the calling thread's last ring-0 error.
#pragma once

#include <cstdint>

namespace vaultix::volstore {

// Registers the VFS with SQLite under a name of its own (one per loaded copy
// of the provider, so two copies in one process never share one). Idempotent
// and thread-safe; answers 0, or 31 when SQLite refuses it or is built
// single-threaded. Does not wait.
uint32_t RegisterRing0Vfs();

// Unregisters it (a module about to be unloaded). No connection may use it.
void UnregisterRing0Vfs();

// The registered name, for sqlite3_open_v2.
const char* Ring0VfsName();

// sqlite3_file_control opcode, on the main database of a connection of this
// VFS: takes an exclusive region lock on a byte of the container outside
// SQLite's ranges, through the connection's own open, and keeps it until the
// connection closes. The argument is a uint32_t that gets 0, 33 when another
// open (another connection, in this or another process) holds it, or the
// file service's code. The volume store holds it for as long as the store
// is open, so that one store has one user.
constexpr int kFileControlHoldContainer = 0x56584C01;

// The calling thread's last ring-0 error code (0 = none since the last
// clear), and its reset. The provider clears it before each SQLite call so
// that an SQLite I/O error can be answered with the file service's code.
uint32_t LastRing0Error();
void ClearLastRing0Error();

// ---- For tests ---------------------------------------------------------------

// The operations of the VFS that change a file.
enum class VfsChange : uint32_t { kWrite = 1, kTruncate = 2, kSync = 3, kDelete = 4 };

// Called before every change with the file's DOS path; a non-zero answer
// fails the change with that ring-0 code without performing it. Tests stop
// the disk with it at a chosen point, as a crash would. nullptr = none.
using VfsFaultHook = uint32_t (*)(VfsChange change, const char* path, void* context);
void SetVfsFaultHook(VfsFaultHook hook, void* context);

}  // namespace vaultix::volstore
