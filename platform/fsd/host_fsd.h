// The host file system driver: the bottom of the IFS hook chain, where
// every file request of a drive is performed on a host directory.
//
// A drive maps to one host directory and every request stays inside it:
// path elements are checked one by one ("." and ".." and separators are
// refused), each component is resolved relative to the directory found for
// the one before (openat, never a whole host path), and symbolic links are
// never followed. A symbolic link, FIFO, socket or device inside the drive
// is not part of the drive: finds do not list it, and any request that
// names it by its host name, or a path through it, answers 5 (access
// denied).
//
// Names. Every host entry has exactly one drive name, and a drive name
// leads to exactly one host entry (platform/fsd/drive_names.h):
// - D0, the host name as UTF-16 with what a drive name cannot hold moved
//   into private-use characters: controls, "*:<>?\| , each character of a
//   trailing run of spaces and dots, bytes that are not UTF-8, and literal
//   private-use characters (escaped). D0 decodes back to the host name.
// - Case twins: of the members of a directory whose D0s are equal without
//   regard to case, one holds D0 and each other has its case-distinct form
//   (every cased character c below U+0600 as U+F100 + c, and a cased
//   extension given again after a dot, so that the twin keeps its type
//   for rules that choose files by extension), recorded in its
//   extended attribute `user.DOSNAME` ("<drive name>/<host name>", UTF-8;
//   a record made for another host name is ignored). Without records the
//   smallest host name in byte order holds D0. A new entry whose fold is
//   held gets the distinct form, so the first comer keeps D0 for good.
// - A request name resolves to the entry whose drive name it is, exactly.
//   Only a plain name (no private-use character) is matched further, as
//   Win32 callers expect: with its trailing dots and spaces dropped
//   ("README." names README), then without regard to case, leading only to
//   the holder of that fold's D0, then among the 8.3 aliases.
// - A create (file, directory, rename destination) under a drive name
//   makes the new host name it decodes to: under D0 while its fold is
//   free, under the distinct form always (kept and recorded also for a
//   free fold, as a store names its copy of a twin before the copy of the
//   D0 holder exists); anything else answers 123.
// - Links, FIFOs, sockets and devices hold no names: a request naming one
//   by its exact host name answers 5, any other spelling finds nothing.
// Every member whose drive name is not a valid 8.3 name has an 8.3 alias
// (LONGFI~1.TXT), assigned when the FSD first sees the entry (at its
// creation through the FSD, or when the directory is first indexed) and
// then kept for the entry's life in its extended attribute `user.DOSALIAS`
// (value: the alias, '/', the host name it was made for, or, where that
// would exceed 32 bytes, '#' and 16 hex digits of the name's 64-bit FNV-1a
// hash, so that the record stays in an ext4 inode beside user.DOSATTRIB;
// both forms are read; an alias stored for another name, as after a
// host-side rename or copy, is made anew).
// New aliases take the tails ~1 to ~4, then a hash of the long name
// (LO5A3C~1.TXT); where the alias cannot be stored (no extended
// attributes), it is always the hashed one, so that it does not change
// when other files come and go. Only characters that the OEM code page
// holds in one byte stand in 8.3 names.
//
// Each directory's names are kept in a name index (platform/fsd/
// name_index.h), built on first use, kept current by the FSD's own changes
// and by NoteHostEntryChanged, and rebuilt when the directory's status
// (times, inode, size, links) shows a change made behind the FSD's back,
// so that a request costs the same whatever the directory's size. A
// directory that a path went through keeps its descriptor in its parent's
// index (closed with the entry, at most 1,024 in all), so the next path
// through it opens nothing; the parent's index being current is what
// keeps that descriptor the directory of that name.
//
// Every host call goes through one table (platform/fsd/host_calls.h),
// which a test replaces to make the host fail where it chooses.
//
// DOS attributes live in the extended attribute `user.DOSATTRIB`: text
// "0x" followed by two hex digits of read-only, hidden, system, archive
// and 0x80 (the same leading text as Samba's), optionally followed by
// " c=" and 16 hex digits of a creation time set through the FSD.
// Directories always add 0x10. A regular file whose owner write bit is
// clear is read-only whatever the attribute says, and setting or clearing
// read-only on a file clears the write bits or restores the owner's, so
// host programs see it too. Without extended attributes only that
// permission bit is kept: the other attributes are accepted and dropped.
//
// Requests carry Win9x meanings; the choices made where Win9x leaves room:
// - Sharing is checked between the FSD's own opens of the same host file
//   (same device and inode, across drives). Compatibility mode behaves as
//   deny-none: compatibility opens coexist, and conflict with the deny
//   modes as those modes say (an open conflicts when either side denies
//   an access that the other has). Conflicts answer 32.
// - Creating a file gives it archive plus read-only, hidden and system from
//   ir_attr (0x80 is not taken at creation); replacing keeps the file's
//   attributes. The creating open gets the access it asked for even when it
//   creates a read-only file.
// - Files are limited to 32-bit sizes: a write that would end beyond
//   0xFFFFFFFF answers 112 (disk full) and writes nothing; the size of a
//   larger host file is reported as 0xFFFFFFFF.
// - Deleting or renaming a file that the FSD has open succeeds (the host's
//   meaning: open handles keep working), because the mount's Linux
//   programs rely on it.
// - A delete with FILE_FLAG_WILDCARDS removes every regular file that
//   matches the last element's pattern, long name or alias, and whose
//   hidden and system bits are in ir_attr's mask; read-only matches are
//   left and make the answer 5; no match answers 2.
// - A rename with wildcards answers 123. A rename to a name that exists
//   (also one that leads to another entry without regard to case, or is
//   its alias) answers 183; renaming an entry to another case of its own
//   name renames it, renaming it to its own alias leaves it as it is.
//   With RENAME_REPLACE_EXISTING in ir_flags an existing destination is
//   replaced by one host rename (file over file, directory over empty
//   directory; the entry keeps the destination's host and drive names, and
//   open handles of the replaced file keep working); a file over a
//   directory or the reverse, or a link, answers 5, a directory over a
//   non-empty one 145.
// - The creation time is the one set through the FSD if any (kept in
//   user.DOSATTRIB), else the host's birth time, else the write time.
// - IFSFN_FILELOCKS takes open-file-description locks on the host
//   (fcntl F_OFD_SETLK, F_OFD_GETLK for TEST_REGION): a lock belongs to the
//   FSD handle, conflicts with every other handle's and with host programs'
//   record locks, and goes with the handle's final close or the process.
//   Locks are advisory (no read or write is refused for them). A conflict
//   answers 33; a shared lock needs read access, an exclusive one write
//   access (else 5); an empty region, one ending beyond 32 bits or an
//   unknown ir_flags/ir_options 87. Unlocking bytes that the handle has not
//   locked is not an error; locking bytes it holds already converts them.
// - IFSFN_GETDISKINFO reports 512-byte sectors and the smallest
//   power-of-two cluster size, at least the host's fragment size, that
//   keeps the cluster counts within 32 bits.
// - DELETE_DIR and CHECK_DIR answer 3 for a directory that is missing or
//   is a file; CREATE_DIR answers 183 for any entry of that name. Deleting
//   a read-only file or directory answers 5. QUERY83_DIR and QUERYLONG_DIR
//   answer 2 for a missing last component and 3 for a missing directory on
//   the way; a trailing backslash is given back. QUERYLONG_DIR and finds
//   give drive names (in the OEM code page), finds with the alias.
// - An access mode above 3 or a sharing mode above deny-none answers 12,
//   an action outside the table of ioreq.h 87, a name holding a wildcard or
//   a character Win32 forbids 123, a malformed parsed path 87, a resource
//   handle (ir_rh) that is no live volume's 6.
// - Host errors become Win32 codes in one place (errors.cpp): ENOENT 2 (3
//   on the way), ENOTDIR 3, EACCES/EPERM/EISDIR/ELOOP 5, EEXIST 183 (80
//   when creating a file), ENOTEMPTY 145, ENOSPC/EDQUOT/EFBIG 112,
//   EMFILE/ENFILE 4, ENAMETOOLONG 206, EROFS 19, EXDEV 17, EBUSY/EAGAIN 32,
//   anything else 31 (general failure).
//
// Every request gives the processor up for its whole host work (one
// platform::ProcessorReleased scope) and can therefore wait. The FSD's
// tables are under mutexes, so any number of threads may be inside at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ifs/ifs_manager.h"
#include "platform/win32_errors.h"

namespace vaultix::fsd {

struct HostVolumeOptions {
  // Keep DOS attributes and aliases in extended attributes. When false,
  // or when the host directory's file system has none, the FSD works as
  // described above for that case.
  bool useExtendedAttributes = true;
};

// Creates the FSD volume of `hostDirectory` (followed if it is itself a
// link) without mounting it: a function for each IFSFN that the FSD
// implements (the others are nullptr) and the resource handle that its
// requests must carry in ir_rh. Success stores the volume in *out, valid
// until DestroyHostVolume; failure stores nullptr and answers 3 (missing
// or not a directory), 5, or another host error. Can wait.
uint32_t CreateHostVolume(const char* hostDirectory, const HostVolumeOptions& options, const ifs::FsdVolume** out);

// Ends a volume made by CreateHostVolume: its file and find handles are
// closed (later use answers 6), requests in progress finish first on their
// own. Answers 0, or 6 for a volume that is not the FSD's. Can wait.
uint32_t DestroyHostVolume(const ifs::FsdVolume* volume);

// Whether the volume keeps attributes and aliases in extended attributes.
bool HostVolumeUsesExtendedAttributes(const ifs::FsdVolume* volume);

// Creates the volume of `hostDirectory` and mounts it as drive `drive`
// (1 to 26) with ifs::MountDrive. Answers 0; 87 for a bad drive; 183 when
// the drive is mounted; CreateHostVolume's errors (nothing is left
// mounted or open on failure). Can wait.
uint32_t MountHostDrive(uint32_t drive, const char* hostDirectory, const HostVolumeOptions& options = {});

// Unmounts a drive mounted by MountHostDrive and destroys its volume.
// Answers 0, or 15 when no host drive is mounted there. Can wait.
uint32_t UnmountHostDrive(uint32_t drive);

// ---- The mount's side ------------------------------------------------------
//
// A mount shows a host drive's directory to Linux programs under its host
// names. These calls let it name host entries to the drive and reach the
// host directory for what the drive has no requests for. They are called
// from ring 3 (without the processor), are thread-safe and can wait.

// The drive's names for the host path `hostRelative` (exact host names
// below the drive's host directory, '/'-separated, "" for the root) on the
// host drive mounted as `drive`: one drive name per component. Every
// component but the last must be an existing directory (3 otherwise; 5 for
// a link or special file on the way); the last may be missing, and then
// gets the name under which the drive creates an entry of exactly that host
// name (D0, or the distinct form while D0's fold is held). A link or
// special file as the last component gets its D0, which it does not hold.
// A drive name leads to exactly its host entry and to no other.
// `lastExists` (may be nullptr) gets whether the last component was there.
// The walk of the directories is kept for the calling thread's next request
// of the same directories, which then walks them no more (one resolution
// for the operation: see "one resolution" in platform/fsd/fsd_internal.h).
// Answers 0, 15 when no host drive is mounted there, or a host error.
uint32_t DriveNamesOfHostPath(uint32_t drive, const std::string& hostRelative, std::vector<std::u16string>* names,
                              bool* lastExists = nullptr);

// Tells the FSD that the mount changed the entry `name` of the directory
// `hostRelativeDir` directly on the host (a symbolic link, hard link or
// special file made or removed), so that its name bookkeeping stays
// current without a rescan of the directory. Call it right after the
// change: the directory's index takes the directory's status as it is
// then.
void NoteHostEntryChanged(uint32_t drive, const std::string& hostRelativeDir, const std::string& name);

// What a mount that keeps entries and attributes in the kernel's caches
// learns of every change the drive makes to its host entries, whoever asked
// for it: `changed` gets the host path (below the drive's host directory)
// of each entry created, removed, renamed (both names), written, truncated,
// or given attributes or times. It is called on the thread that made the
// change, with the FSD's locks held, so it may only take note of the path:
// it must not call into the FSD or wait. One listener per drive (a new one
// replaces the last); nullptr removes the listener of that `context`, and
// no call of it is in progress once that returns.
using HostChangeListener = void (*)(void* context, const std::string& hostRelative);
void SetHostChangeListener(uint32_t drive, HostChangeListener listener, void* context);

// A new descriptor of the host directory of the host drive mounted as
// `drive` (O_PATH is not used: it can be read and searched), or -1 with
// errno ENODEV. The caller closes it.
int DuplicateHostRoot(uint32_t drive);

// The host status of a file open through the drive (its descriptor's,
// also once its name is gone). Answers 0, 6 for a handle that is not live
// on that drive, or the host error.
uint32_t StatOpenFile(uint32_t drive, uint32_t fsdHandle, struct stat* st);

// The host identity (device and inode) of a file open through the drive,
// as it was opened; no host call. Answers 0 or 6.
uint32_t IdentifyOpenFile(uint32_t drive, uint32_t fsdHandle, dev_t* device, ino_t* inode);

// Sets the permission bits (07777) of a file open through the drive.
// Answers 0, 6, or the host error.
uint32_t ChmodOpenFile(uint32_t drive, uint32_t fsdHandle, mode_t mode);

// Sets the owner and group of a file open through the drive ((uid_t)-1 or
// (gid_t)-1 leave one as it is). Answers 0, 6, or the host error.
uint32_t ChownOpenFile(uint32_t drive, uint32_t fsdHandle, uid_t uid, gid_t gid);

}  // namespace vaultix::fsd
