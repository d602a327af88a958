// VXVol95.VXD, the volume store provider (device 0xCAF2, volume type 2).
//
// A volume store is ONE container file on a drive of the machine (the store
// path, "C:\VAULT.VXV") holding every entry of the store in an SQLite
// database. SQLite reaches the container only through the machine's ring-0
// file service (providers/vol_store/vfs.h); its rollback journal lives next
// to the container ("C:\VAULT.VXV-journal") and is gone after every
// transaction.
//
// The store's rules, where the provider interface leaves them open:
//
// - Open volume (slot 0): a missing container answers 2 (3 when its folder
//   is missing) and nothing is created, unless the volume argument carries
//   kOpenVolumeCreate: then a missing container is created with an empty
//   store, and so is the schema of an empty file (`vaultix store init`
//   makes stores this way; the engine never passes the bit, so a mistyped
//   path never attaches). Without the bit an empty file answers 13, as
//   does a file that is not a store. An open container is held: one
//   exclusive region lock on a byte of the container, outside SQLite's lock
//   ranges, for as long as the store is open, so a store that another
//   provider copy holds (another machine's engine, in another process)
//   answers 32, having read nothing. The holder writes who it is into the
//   holder record beside the container (the store path +
//   kHolderRecordSuffix: lines pid=, program=, host=) and removes it before
//   it lets the hold go; the refused side may read it to name the holder.
//   One that another open of the machine holds for writing answers 32 too.
//   Opening a path that this provider has open already (compared without
//   regard to ASCII case) shares the open container; each volume handle
//   keeps its own parameter. The volume argument's upper 24 bits are the
//   parameter (the engine passes the ring-3 parameter shifted left by 8);
//   of the low 8 bits only kOpenVolumeCreate and kOpenVolumeInspect are
//   read.
// - An inspecting open (kOpenVolumeInspect; kOpenVolumeCreate is then
//   ignored) reads the store beside whoever holds it, as `vaultix store
//   show` does: it takes no hold and writes no holder record, opens the
//   container read-only (SQLite read-only, the file read-only deny-none)
//   with a connection of its own (never one shared with a holding open of
//   this provider), and refuses every change: open file with write access
//   or an action other than 0x01, write, rename, delete, setting
//   attributes and set date/time answer 5 and change nothing. Its reads
//   take SQLite's shared lock as any reader does: a read while the holder
//   commits waits for it (up to kBusyWaitMs, then 32), so it sees each
//   entry as it was before or after a change, never half of one; each read
//   sees one committed state. A container whose last transaction was cut
//   short (its journal left behind by a holder that died) cannot be put
//   right without writing: the inspecting open answers 5 for it, and a
//   holding open recovers it.
// - The parameter is the store's capacity in MiB; 0 = no limit of its own.
//   A write that would make the entries' sizes add up to more than the
//   capacity answers 112 and changes nothing. Volume information reports
//   `parameter`, usedKB = the sum of all entry sizes (live and deleted) in
//   KiB, rounded up, and totalKB = usedKB plus the container drive's free
//   space, or the capacity when that is less; both in 64 bits, clamped to
//   0xFFFFFFFF; a size word other than 0x124 answers 24. So the purge's quota is a share of the capacity. Provider
//   bytes of VolumeInfo: offset 4 the volume type (2), offset 8 the number of
//   entries, offset 12 the container's size in KiB, offset 20 totalKB minus
//   usedKB; the others are 0.
// - Crash safety: every method that changes the store commits one SQLite
//   transaction before it answers, except a write to an entry that carries
//   the update marker (0x80) while the drive has room: such writes wait in
//   one open transaction for the next commit point (any other change, a
//   marker's set or clear included; commit, slot 19; the store's close),
//   which commits them with it. A crash leaves each entry as it was before
//   or after a method, never half-changed; it may lose the waiting writes,
//   but their entry is then still marked. A commit that loses answered
//   writes (a failed commit) keeps their entry's marker: clearing it
//   answers that failure for as long as the store stays open, so that the
//   next attach's recovery resyncs the copy. Durability stops short of the
//   directory: the ring-0 service cannot flush a directory, so a power cut
//   right after a commit may bring back the journal and undo that one
//   method.
// - Names are relative to the store root, at most 259 characters, compared
//   without regard to case for a to z only. A name that tries to leave the
//   store (a leading backslash, a drive letter or colon, a component of
//   dots and spaces only, as "." and "..") answers 3; an empty name, an
//   empty component, a component ending in a dot or a space (a host file
//   system would drop them: "T." is "T"), a wildcard, a control character
//   or one of "<>|/ answers 87; a name too long answers 206. Names are
//   kept as first spelled; a rename to another case respells the last
//   component. A folder keeps the spelling it had when its first
//   entry was put there (as a host folder does): an entry created or
//   renamed under it in another case takes that spelling for the folder.
//   A deleted copy keeps the entry's own spelling.
// - Directories are implicit: "C\DOCS" exists while some entry's name starts
//   with "C\DOCS\". They are never reported as entries. Outside the deleted
//   area an entry cannot sit below another entry ("A" and "A\B"): creating
//   or renaming to such a name answers 3, and a name that is a directory
//   answers 5 to open, create, delete and set date/time, and 2 to query
//   and attributes (it has none of its own). An absent entry answers 2 when
//   its directory exists (or it is at the root), else 3. Renaming a
//   directory moves every entry under it.
// - Content is kept in 64 KiB chunks, so entries of any size up to 4 GiB - 1
//   are read and written piecewise; never-written ranges read as zeros.
// - Attributes are the DOS bits read-only, hidden, system and archive and
//   the update marker 0x80 of the word given (0xA7; the others are
//   dropped, as a host file drops them); a created entry gets 0x20
//   plus bits 0x07 of the attributes given to open file, a replaced one keeps
//   its own. The read-only bit is recorded, not enforced: store copies of
//   read-only files must stay writable and the deleted area purgeable. Each
//   write sets the last-write time; reads do not change the last-access
//   time.
// - Open file (slot 2): access 0 read, 1 write, 2 read/write, 3 as read;
//   sharing 0x00-0x40 is checked between this provider's opens of one entry
//   as the host file system does (compatibility = deny-none); conflicts
//   answer 32, a bad mode 12, a bad action 87, an existing entry with action
//   0x10 answers 80. Actions taken: 1 opened, 2 created, 3 replaced.
// - Delete (slot 9) files a live entry under "DELETED\" + its name with the
//   deletion time as its stamp. An older deleted copy of that name is kept
//   as "DELETED\" + name + ";" + N, N one more than the highest number that
//   name has yet (so the highest number is the most recent older copy).
//   Where "DELETED\" + name, or a numbered name, would be longer than 259
//   characters, it is shortened: cut, and ended by "~" and a hash of the
//   whole name (engine/volumes/deleted_names.h), the numbered ones keeping room
//   for any number; no copy is refused or discarded for its name. Deleting a name under "DELETED\" destroys the entry
//   (that is how the purge frees room); an entry that is open cannot be destroyed (32), but a live entry may be filed
//   away while open: its handles follow it.
// - Find first/next walk the whole store in name order (case folded) and
//   report every entry whose whole relative name matches the pattern: '*'
//   matches any run of characters, backslashes included, '?' one character
//   other than a backslash, and a pattern ending in ".*" also matches names
//   without a dot there ("*.*" matches everything). The attribute mask is
//   accepted and ignored: all entries are files, and none is hidden by its
//   attributes. No match answers 2; find next past the end answers 18.
//   Entries added or removed during a walk are seen or not as their names
//   fall before or after the walk's position.
// - EntryInfo: stamp = the deletion time of an entry in the deleted area,
//   else its last-write time; passThrough = creation time (8 bytes) then
//   last-write time (8 bytes); name = the entry's name from the root.
// - Seek origins: 0 from the start, 1 from the position, 2 from the end (the
//   position argument signed for 1 and 2); a result outside 0 to
//   0xFFFFFFFF answers 131. A write ending beyond 0xFFFFFFFF answers 112.
// - Close volume closes the volume's remaining file and find handles.
//   Slot 17 (SLOT_SET_OPEN_TIMES) sets the three times of an entry opened
//   for writing in one transaction (open_times.cpp); slots 5, 18, 21, 22
//   and 23 answer 1.
//
// Threads: every method gives the processor up (platform::ProcessorReleased)
// before it takes any lock of the provider, and each container is used by
// one thread at a time under its own mutex, taken only without the
// processor; the VFS takes the processor back (Ring0Scope) for each ring-0
// call and nothing else. A thread that holds the processor therefore never
// waits for a provider lock, and a thread holding a provider lock waits at
// most for the processor, which its holder gives up whenever it waits: no
// deadlock. SQLite connections are opened SQLITE_OPEN_NOMUTEX (multi-thread
// mode): the container's mutex is what serialises them.
#pragma once

#include <cstdint>

#include "engine/companions/storage_provider.h"
#include "platform/vxd.h"

namespace vaultix::volstore {

constexpr uint16_t kDeviceId = 0xCAF2;
constexpr uint32_t kVolumeType = 2;

// The low bits of open volume's argument: create the store when it is
// missing (the store writer's way of making one; the engine never sets it).
constexpr uint32_t kOpenVolumeCreate = 0x01;
// Open to inspect: read-only, beside whoever holds the store (see above).
constexpr uint32_t kOpenVolumeInspect = 0x02;

// How long a statement waits for another connection's lock on the
// container before it answers 32.
constexpr int kBusyWaitMs = 1000;

// What the store path gets for the name of its holder record.
constexpr char kHolderRecordSuffix[] = "-holder";

// Codes the provider answers beyond platform/win32_errors.h.
constexpr uint32_t ERROR_INVALID_ACCESS = 12;         // a bad access or sharing mode
constexpr uint32_t ERROR_INVALID_DATA = 13;           // the container is no store (or is damaged)
constexpr uint32_t ERROR_GEN_FAILURE = 31;            // a failure with no better code
constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;         // a seek outside 0 to 0xFFFFFFFF
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;  // a name or path too long

// The provider's method table, in slot order. Methods can wait.
const StorageProvider& ProviderTable();

// The device descriptor of VXVol95 ("VXVOL95 "): its control procedure
// answers Sys_Dynamic_Device_Init with success when SQLite is usable and
// refuses Sys_Dynamic_Device_Exit while a volume is open; service 0 answers
// EAX = PROVIDER_INTERFACE_VERSION, EDX = &ProviderTable().
const vxd::DeviceDescriptor& DeviceDescriptor();

// Volume handles open right now (for tests and the exit check). Can wait.
uint32_t OpenVolumeCount();

}  // namespace vaultix::volstore
