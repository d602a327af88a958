// The host FSD's private declarations, grouped by the file that defines
// them.
//
// Locks, in the order they are taken: the namespace mutex (directory.cpp),
// then the handle tables' mutex (handles.cpp) or a find's own mutex; the
// volume table's mutex (host_fsd.cpp) is never held while taking another.
// None is ever taken while the calling thread holds the processor: every
// request releases it first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fsd/errors.h"
#include "platform/fsd/host_fsd.h"
#include "platform/fsd/name_index.h"
#include "platform/ifs/ioreq.h"
#include "platform/thread_safety.h"

namespace vaultix::fsd {

// A host file descriptor, owned (closed with it) or borrowed from an owner
// that outlives it, as a walk that starts at a volume's root uses the
// root's descriptor without a copy of its own.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  static UniqueFd Borrowed(int fd) {
    UniqueFd out(fd);
    out.owned_ = false;
    return out;
  }
  // A descriptor that `keeper` owns, kept open while this one lives.
  static UniqueFd Shared(std::shared_ptr<const int> keeper) {
    UniqueFd out(*keeper);
    out.owned_ = false;
    out.keep_ = std::move(keeper);
    return out;
  }
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_), owned_(other.owned_), keep_(std::move(other.keep_)) {
    other.fd_ = -1;
  }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor as one of its own, for keeping beyond the request (a
  // borrowed one is duplicated); invalid when that fails.
  UniqueFd Keep() &&;
  // The descriptor as a keeper that others may share (an owned one passes
  // to it); nullptr for a borrowed one, which its owner keeps open.
  std::shared_ptr<const int> Share() &&;

 private:
  int fd_ = -1;
  bool owned_ = true;
  std::shared_ptr<const int> keep_;  // (shared) what keeps it open
};

// ---- host_fsd.cpp: volumes -------------------------------------------------

struct Volume {
  uint32_t id = 0;       // the resource handle (ir_rh) of its requests
  UniqueFd root;         // the drive's host directory, opened once
  bool xattrs = true;    // attributes and aliases in extended attributes
  ifs::FsdVolume fsd{};  // the table handed to the IFS manager
  // The name indexes of its directories; used with the namespace mutex held.
  std::shared_ptr<NameIndexCache> names = std::make_shared<NameIndexCache>();
  // Who hears of the changes the volume makes (SetHostChangeListener).
  Mutex listenerMutex;
  std::atomic<bool> hasListener{false};
  HostChangeListener listener GUARDED_BY(listenerMutex) = nullptr;
  void* listenerContext GUARDED_BY(listenerMutex) = nullptr;
};

// Tells the volume's listener, if any, that the entry `name` of the host
// directory `hostDir` ("" for the root) changed.
void NoteEntryChanged(Volume& v, const std::string& hostDir, const std::string& name);

// The live volume of a resource handle, or nullptr.
std::shared_ptr<Volume> FindVolume(uint32_t resourceHandle);

// The live volume mounted as `drive` (1 to 26), or nullptr.
std::shared_ptr<Volume> FindDriveVolume(uint32_t drive);

// ---- attributes.cpp --------------------------------------------------------

// A host entry: `fd` is the entry itself when `name` is nullptr, else the
// directory that holds `name`. Calls through a name never follow a link.
struct HostRef {
  int fd;
  const char* name;
};

// Everything a request reports about an entry, read in one go.
struct EntryStatus {
  uint32_t mode = 0;
  uint64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t attributes = 0;  // DOS attributes as reported (0x10 for directories)
  uint64_t creationTime = 0;
  uint64_t accessTime = 0;
  uint64_t writeTime = 0;
};

constexpr uint32_t kStoredAttributes = ifs::FILE_ATTRIBUTE_READONLY | ifs::FILE_ATTRIBUTE_HIDDEN |
                                       ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_ARCHIVE |
                                       ifs::FILE_ATTRIBUTE_NORMAL;

// The contents of user.DOSATTRIB.
struct DosAttrib {
  uint32_t bits = 0;
  bool hasCreation = false;
  uint64_t creation = 0;
};
bool ParseDosAttrib(const std::string& value, DosAttrib* out);
std::string FormatDosAttrib(const DosAttrib& a);

// Extended attributes of an entry; each answers 0 or the errno.
int GetXattr(const HostRef& ref, const char* key, std::string* value);
int SetXattr(const HostRef& ref, const char* key, const std::string& value);
int RemoveXattr(const HostRef& ref, const char* key);

// Reads the status, attributes and times of an entry. Answers 0 or the
// host error (2 when it is gone).
uint32_t ReadStatus(const Volume& v, const HostRef& ref, EntryStatus* out);

// The DOS attributes (as ReadStatus reports them) of an entry whose status
// `st` the caller has just read: only user.DOSATTRIB is read. Answers 0 or
// the host error.
uint32_t ReadAttributes(const Volume& v, const HostRef& ref, const struct stat& st, uint32_t* attributes);

// Sets the DOS attributes of a regular file or directory (bits outside
// kStoredAttributes are ignored). Answers 0 or the host error.
uint32_t WriteAttributes(const Volume& v, const HostRef& ref, uint32_t attributes);

// Gives a file that the FSD has just created its attributes.
uint32_t WriteNewFileAttributes(const Volume& v, int fd, uint32_t attributes);

// Records the creation time of an open file.
uint32_t WriteCreationTime(const Volume& v, int fd, uint64_t fileTime);

uint64_t FileTimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromFileTime(uint64_t fileTime);

// ---- directory.cpp: names on the host --------------------------------------

// Serialises every request that looks names up or changes them, so that
// the name indexes, sharing checks and creation see a still directory.
Mutex& NamespaceMutex();

struct DirEntry {
  std::string host;     // the host name, exact
  bool member = false;  // a regular file or directory (part of the drive)
};

// Lists a directory ("." and ".." left out). Answers 0 or the host error.
uint32_t ListDirectory(int dirFd, std::vector<DirEntry>* out);

// What a request name names in a directory.
struct NameLookup {
  std::shared_ptr<NameIndex> index;  // the directory's index
  bool exists = false;
  std::string host;       // (exists) the host name
  bool member = false;    // (exists) part of the drive
  std::u16string drive;   // (exists, member) its drive name
  std::string shortForm;  // (exists, member) its 8.3 form
  std::string alias;      // (exists, member) its alias, empty when the drive name is 8.3
  struct stat st {};      // (exists) its status, links not followed
  std::u16string name;    // the name as a new entry takes it (trailing dots and spaces dropped when plain)
};

// An index that the caller found current moments ago, within the same
// operation, for LookupName to use without reading the directory's stamp
// again; `absentChecked`: the host was asked moments ago whether the name
// the element decodes to exists, and it did not.
struct CurrentIndex {
  std::shared_ptr<NameIndex> index;
  bool absentChecked = false;
};

// Looks the request element `raw` up in a directory: its exact drive name;
// for a plain name also with trailing dots and spaces dropped, without
// regard to case (leading to the holder of D0 only), and among the
// aliases; else a non-member host entry of the decoded name (which the
// callers refuse). An index found out of date is rebuilt and the look-up
// made again; with `current` the directory's stamp is not read first.
// Answers 0 whether or not it exists, 123 for a bad element, or the host
// error. Namespace mutex held.
uint32_t LookupName(const Volume& v, int dirFd, const std::u16string& raw, NameLookup* out,
                    const CurrentIndex* current = nullptr);

// The host entry that a create under drive name `name` makes: the name
// must decode to a new host name, and be its distinct form when that
// name's fold is held (a distinct form for a free fold is kept and
// recorded), else 123.
// `ignoreHost` (may be empty) is an entry about to leave the directory:
// the source of a rename. Fills host, member, drive and distinct.
uint32_t NameForNew(const NameIndex& index, const std::u16string& name, const std::string& ignoreHost,
                    IndexedEntry* entry);

// Bookkeeping after the FSD itself made or removed an entry of `dirFd`:
// the entry gets its 8.3 form and record and joins the index, or leaves
// it, and the index takes the directory's new stamp. `origin` and
// `entryFd`: how the entry came there and its own descriptor if the caller
// has one, see CompleteNewEntry.
void NoteCreated(const Volume& v, int dirFd, NameIndex* index, IndexedEntry entry,
                 NewEntryOrigin origin = NewEntryOrigin::kFound, int entryFd = -1);
void NoteRemoved(int dirFd, NameIndex* index, const std::string& host);

// ---- directory.cpp: one resolution for the whole operation ----------------
//
// The mount names a host path to the drive (DriveNamesOfHostPath) and then
// sends the request for it; both walk the same directories. The walk of the
// drive names is kept for the calling thread, and the request's resolution
// of the same directory elements takes it instead of walking (and reading
// every stamp on the way) again. A kept walk serves only while no entry of
// any directory was removed or renamed by the FSD, or an index rebuilt,
// since it was made (NoteNamesMoved), while the directory's index is the
// one the volume holds, within a second, and at most until the end of the
// thread's next request (ForgetKeptResolutions); the thread keeps two (a
// rename's two paths).

// A walk of the directories of a host path, as the drive names them.
struct KeptResolution {
  uint32_t volumeId = 0;
  uint64_t generation = 0;               // NamesMovedGeneration() when made
  int64_t madeNs = 0;                    // steady clock
  std::vector<std::u16string> dirNames;  // the drive names of the directories on the way
  std::string hostDir;                   // their host path ("" for the root)
  std::shared_ptr<const int> dir;        // the last directory; nullptr for the volume's root
  std::shared_ptr<NameIndex> index;      // its index, current when made
  std::u16string lastName;               // the drive name given for the last component
  bool lastAbsentChecked = false;        // the host had no entry of the last component's name
};

// Tells kept walks that names moved (an entry removed or renamed, an index
// rebuilt): none made before serves any more.
void NoteNamesMoved();
uint64_t NamesMovedGeneration();

// Keeps a walk for the calling thread (the oldest of two goes).
void KeepResolution(KeptResolution kept);

// Which kept walk is wanted: of exactly the directory elements `dirNames`
// and/or of the host directory `hostDir` (nullptr: any), preferably the one
// that gave `lastName` (may be nullptr); `take` takes it out of the
// thread's keeping, else it is copied.
struct KeptResolutionKey {
  const std::vector<std::u16string>* dirNames = nullptr;
  const std::string* hostDir = nullptr;
  const std::u16string* lastName = nullptr;
  bool take = true;
};

// The calling thread's kept walk of `v` that `key` asks for and that still
// serves (one that no longer serves is dropped). False when none.
bool TakeKeptResolution(const Volume& v, const KeptResolutionKey& key, KeptResolution* out);

// Drops the calling thread's kept walks (its request is over).
void ForgetKeptResolutions();

// Opens the member directory `e` of `dirFd`'s current index for further
// resolution, through the descriptor the entry keeps (one is kept for up
// to a bounded number of directories). Answers 0, or the errno of the
// open (ENOTDIR, ELOOP for what took the directory's place, ENOENT).
int OpenIndexedDirectory(int dirFd, const IndexedEntry& e, UniqueFd* out);

// Opens a subdirectory found by LookupName for further resolution.
// Answers 0, 3 when it is not a directory, 5 for a link, or the host error.
uint32_t OpenSubdirectory(int dirFd, const std::string& host, UniqueFd* out);

// The elements of a parsed path, checked for structure. Answers 0, or 87
// for a malformed record. A trailing empty element is taken off and
// reported in *trailingSeparator.
uint32_t ReadElements(const ifs::ParsedPath* path, std::vector<std::u16string>* elements, bool* trailingSeparator);

enum class LastElement { kName, kPattern };

// What a parsed path names.
struct Resolved {
  UniqueFd dir;                    // the directory holding the target (the root for the root)
  std::string hostDir;             // its host path below the volume's directory ("" for the root)
  bool isRoot = false;             // the path names the root directory
  bool trailingSeparator = false;  // the path ended with a backslash
  bool pattern = false;            // (kPattern) the last element holds wildcards: `name` is the pattern
  NameLookup target;               // (not root, not a pattern) the last element looked up
  struct stat st {};               // the status of the target (the root's for the root)
  // Shorthands into target.
  bool exists = false;
  std::string host;
  std::u16string name;  // the name as a new entry takes it, or the pattern
};

// Resolves every directory on the way, confined to the volume, and looks
// the last element up (kPattern: unless it holds wildcards). Answers 0
// (whether or not the target exists), 3 for a directory on the way that is
// missing or not a directory, 3 for a non-directory target named with a
// trailing backslash, 5 for a link on the way, 123 for a bad element, 87
// for a malformed path. `refusesExisting`: the caller's host call refuses
// an existing entry by itself (a rename with RENAME_NOREPLACE), so that a
// last element that the walk kept for this request found missing on the
// host is not asked for again. Namespace mutex held.
uint32_t ResolvePath(const Volume& v, const ifs::ParsedPath* path, LastElement last, Resolved* out,
                     bool refusesExisting = false);

// ---- handles.cpp: file and find handles, sharing ---------------------------

struct OpenFile {
  uint32_t volumeId = 0;
  UniqueFd fd;
  uint32_t access = 0;  // ACCESS_* of the open
  uint32_t share = 0;   // SHARE_* of the open
  uint64_t dev = 0;
  uint64_t ino = 0;
  // The host directory and name it was opened by, for telling of changes
  // made through it.
  std::string hostDir;
  std::string hostName;
};

struct FoundName {
  std::string host;
  std::u16string drive;
  std::string alias;
};

struct FindState {
  uint32_t volumeId = 0;
  UniqueFd dir;
  Mutex mutex;
  std::vector<FoundName> names;  // the matches, in the order reported
  size_t next GUARDED_BY(mutex) = 0;
  uint32_t mask = 0;
};

// Whether two opens of one file may coexist.
bool SharingConflict(uint32_t accessA, uint32_t shareA, uint32_t accessB, uint32_t shareB);

// Registers an open after checking its sharing against every open of the
// same file. Answers 0 and the new handle, or 32 (the file is dropped).
uint32_t RegisterOpen(std::shared_ptr<OpenFile> file, uint32_t* handle);
// The open file of a handle on a volume, or nullptr.
std::shared_ptr<OpenFile> FindOpenFile(uint32_t handle, uint32_t volumeId);
// Releases a file handle; answers 0 or 6. The descriptor closes when the
// last request using it is done.
uint32_t ReleaseOpen(uint32_t handle, uint32_t volumeId);

uint32_t RegisterFind(std::shared_ptr<FindState> find, uint32_t* handle);
std::shared_ptr<FindState> FindFindState(uint32_t handle, uint32_t volumeId);
uint32_t ReleaseFind(uint32_t handle, uint32_t volumeId);

// Releases every handle of a volume.
void ReleaseVolumeHandles(uint32_t volumeId);

// ---- file_requests.cpp, path_requests.cpp, find.cpp: the IFS functions ------

uint32_t DoOpen(Volume& v, ifs::ioreq* ir);
uint32_t DoRead(Volume& v, ifs::ioreq* ir);
uint32_t DoWrite(Volume& v, ifs::ioreq* ir);
uint32_t DoSeek(Volume& v, ifs::ioreq* ir);
uint32_t DoClose(Volume& v, ifs::ioreq* ir);
uint32_t DoCommit(Volume& v, ifs::ioreq* ir);
uint32_t DoFileLocks(Volume& v, ifs::ioreq* ir);
uint32_t DoFileTimes(Volume& v, ifs::ioreq* ir);
uint32_t DoDelete(Volume& v, ifs::ioreq* ir);
uint32_t DoRename(Volume& v, ifs::ioreq* ir);
uint32_t DoDir(Volume& v, ifs::ioreq* ir);
uint32_t DoFileAttrib(Volume& v, ifs::ioreq* ir);
uint32_t DoGetDiskInfo(Volume& v, ifs::ioreq* ir);
uint32_t DoFindOpen(Volume& v, ifs::ioreq* ir);
uint32_t DoFindNext(Volume& v, ifs::ioreq* ir);
uint32_t DoFindClose(Volume& v, ifs::ioreq* ir);

}  // namespace vaultix::fsd
