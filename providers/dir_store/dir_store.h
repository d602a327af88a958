// VXDir95, the directory store provider (device 0xCAF1, volume type 1).
//
// A directory store is a folder on one of the machine's drives: the store
// path given to open volume ("C:\VAULT", a DOS path) names it, and every
// entry is a file under its store name inside that folder ("C\DOCS\A.DOC"
// is C:\VAULT\C\DOCS\A.DOC). All file work goes through the machine's
// ring-0 file service on DOS paths, so every request of the provider
// travels the hook chain like any other.
//
// What the table's methods do beyond the slot contract:
// - Open volume needs the folder to exist (3 otherwise; nothing is
//   created for it) and holds the store for as long as the volume is open:
//   it opens the lock file kLockFileName at the store's root (creating it)
//   and takes an exclusive region lock on it through the ring-0 file
//   service, which the lock file's handle keeps until the last volume of
//   this provider on that store (its root spelled alike, without regard to
//   ASCII case) ends: the provider's own opens of one store share the
//   hold. A store that another holds (another engine's provider, in
//   another process, or this one under another spelling) answers 32. The
//   holder writes who it is into the lock file (lines pid=, program=,
//   host=), and empties it before the lock goes; the file stays. It is the
//   provider's own file, not an entry: finds and volume information pass
//   it by.
// - The volume argument is read for kOpenVolumeInspect only (the engine
//   passes its parameter shifted left by 8, which leaves that bit clear).
//   An inspecting open takes no hold and touches no lock file, so it
//   succeeds beside a holder (`vaultix store show` reads the settings of a
//   store that an engine has open); it is read-only: through it, open file
//   with write access or an action other than open-existing, write,
//   rename, delete, setting attributes and set date/time answer 5 and
//   change nothing. Its reads are plain file reads beside the holder's
//   writes: a file the holder rewrites meanwhile may be seen half-written.
// - Names are confined to the store. A name that tries to leave it answers
//   3: a leading backslash, a drive letter or any other colon, a component
//   made of dots and spaces only ("..", "."). A name that is merely
//   malformed answers 87: an empty name, an empty component (doubled or
//   trailing backslash), a component ending in a dot or a space (the file system
//   would drop them: "T." is "T"), a control character, one of
//   * ? < > " | /. A name longer than 259 characters answers 206 (checked
//   last: escapes come first, then malformed names). Where the DOS path
//   root + "\" + name would not fit 259 characters, the entry is reached
//   through the short path of the store folder and the 8.3 aliases of the
//   name's folders, from the first on, so that the rest fits; only a last
//   component that does not fit even so answers 206. Find patterns are not
//   paths: they are only matched (one longer than 259 characters answers
//   206).
// - Entries are the store folder's files; directories are never entries
//   (query, attributes and finds do not report them; delete answers 5).
//   Attributes are the files' DOS attributes, 0x80 included; `stamp` is
//   the last-write time; bytes 12-19 of an EntryInfo hold the creation
//   time and bytes 20-27 the last-access time.
// - Open file with a creating action (high nibble 1) creates the missing
//   directories of the name. The read-only attribute is recorded, not
//   enforced, for the provider's own opens: store copies of read-only files
//   must stay writable, so an open that the file system refuses for it is
//   made with the bit lifted for that moment. Rename creates the new
//   name's directories and answers 183 when the new name exists; renaming
//   a directory moves it with every entry under it (5 into itself).
// - Names compare without regard to ASCII case. A folder keeps the
//   spelling it was created with; a rename to another case respells the
//   entry's last component. Delete moves the entry to "DELETED\" + its
//   name as the store spells it and sets that file's
//   last-write time (its stamp) to the deletion time. An older deleted copy
//   under the same name is first renamed to "<name>;N", N one above the
//   highest number its directory already holds, so every deleted copy stays
//   recoverable and still matches "DELETED*.*"; the unnumbered name is
//   always the latest. Where "DELETED\" + name, or a numbered name, would
//   not fit the store's room for names, it is shortened to fit: cut, and
//   ended by "~" and a hash of the whole name (engine/volumes/deleted_names.h),
//   the numbered ones keeping room for any number; no copy is refused or
//   discarded for its name. Delete of a name under "DELETED\" removes the
//   file for good (read-only too) and then every directory under
//   "DELETED\" that this left empty.
// - Find first/next walk the whole store, depth first, each directory in
//   the file system's order, and report names relative to the root. The
//   pattern is matched against that whole name without regard to ASCII
//   case: '*' spans any characters, backslashes too; '?' is one character
//   other than a backslash; at the end of the name the rest of the pattern
//   may still hold '*'s and one '.' ("*.*" matches README too). The
//   attribute mask selects nothing: every entry is reported whatever its
//   attributes, as a DOS search whose mask holds hidden and system. Find
//   first answers 2 when nothing matches (no handle is made); find next
//   answers 18 at the end, and again on every later call.
// - Volume information: usedKB is the sum over every entry of the store,
//   deleted ones included, of its size rounded up to whole kilobytes;
//   totalKB is usedKB plus the drive's free space in kilobytes, the room
//   the store could fill; both are computed in 64 bits and clamped to
//   0xFFFFFFFF. `parameter` is 0. Bytes 4-7 hold the drive's free
//   kilobytes, 8-11 the number of entries, 12-15 the drive's total
//   kilobytes (each clamped); the other provider bytes are 0. The size
//   word must be 0x124, else 24.
// - Seek origins: 0 from the start, 1 from the position, 2 from the end
//   (the position argument signed for 1 and 2); a result outside 0 to
//   0xFFFFFFFF answers 131, another origin 87. Read and write move the
//   open file's position by the count; every zero-length write sets the
//   size at the position, whatever its buffer.
// - Set date/time (slot 16) takes which = 7 creation, 3 last write, 5 last
//   access; other values answer 87.
// - Slot 17 (SLOT_SET_OPEN_TIMES) sets the three times of a file opened
//   for writing through its own ring-0 handle, whatever its name now (5
//   for a file opened for reading, 87 unless the last argument is 0).
// - Slots 5, 18, 21, 22 and 23 answer 1.
// - Handles are 32-bit values naming a slot of the provider's tables and
//   its use count; a closed, foreign or made-up handle answers 6. A volume
//   may be closed while files or finds opened through it are still open;
//   they stay usable until closed.
//
// Every method can wait (ring-0 file I/O and the heap give the processor
// up) and may be called from any thread, holding the processor or not.
#pragma once

#include <cstdint>

#include "engine/companions/storage_provider.h"
#include "platform/vxd.h"

namespace vaultix::dirstore {

constexpr uint16_t kDeviceId = 0xCAF1;
constexpr uint32_t kVolumeType = 1;

// The lock file at a store's root, and the byte of it that is locked.
constexpr char kLockFileName[] = "$LOCK";
constexpr uint32_t kLockByte = 0;

// The bit of open volume's argument that asks for an inspecting open:
// read-only, beside whoever holds the store (see above).
constexpr uint32_t kOpenVolumeInspect = 0x02;

// The provider's method table, in slot order.
const StorageProvider* DirStoreTable();

// The device descriptor: its control procedure answers
// Sys_Dynamic_Device_Init with carry clear and refuses
// Sys_Dynamic_Device_Exit (carry set) while any handle is open; service 0
// answers carry clear, EAX = PROVIDER_INTERFACE_VERSION, EDX = the address
// of the table.
extern const vxd::DeviceDescriptor VXDir95_DDB;

}  // namespace vaultix::dirstore
