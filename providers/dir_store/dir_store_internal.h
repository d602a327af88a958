// The directory store's private declarations, grouped by the file that
// defines them. Everything here is called holding the processor (the
// table's entry points take it), so plain record fields are safe between
// waiting calls; the handle tables are under their own mutex as well.
#pragma once

#include <cstdint>

#include "engine/companions/storage_provider.h"
#include "platform/ifs/ioreq.h"

namespace vaultix::dirstore {

// Bytes of a DOS path or entry name buffer: 259 characters and the 0.
constexpr uint32_t kPathBuffer = 260;
constexpr uint32_t kMaxPathLength = kPathBuffer - 1;

// The deleted area's directory, with its separator.
constexpr char kDeletedPrefix[] = "DELETED\\";
constexpr uint32_t kDeletedPrefixLength = sizeof kDeletedPrefix - 1;

// Result codes used here beyond platform/win32_errors.h.
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;

// ---- handles.cpp: the handle tables -----------------------------------------

enum class RecordKind : uint32_t { kVolume = 1, kFile = 2, kFind = 3 };

// The head of every record the tables hold. `uses` counts the table's own
// reference (while the handle is open) and every pin; the record is ended
// by whoever drops the last one.
struct Record {
  RecordKind kind;
  uint32_t uses;
};

// Enters a heap-allocated record into its kind's table with one use (the
// table's) and stores its new handle. Answers 0, or 4 when the table is
// full (*handle = 0; the record stays the caller's).
uint32_t AddRecord(Record* record, uint32_t* handle);

// The record of an open handle of `kind`, pinned (one more use); nullptr
// for a closed, foreign or made-up handle. Does not wait.
Record* PinRecord(RecordKind kind, uint32_t handle);

// Takes an open handle out of its table, so that no later call finds it,
// and hands the table's use to the caller, who releases it; nullptr when
// the handle is not open. Does not wait.
Record* RemoveRecord(RecordKind kind, uint32_t handle);

// Drops one use; the last one ends the record (closes what it holds,
// frees it) and answers what ending it answered, otherwise 0. Can wait.
uint32_t ReleaseRecord(Record* record);

// Number of open handles of every kind.
uint32_t OpenHandleCount();

// A pin for the life of a scope.
template <typename T>
class Pinned {
 public:
  Pinned(RecordKind kind, uint32_t handle) : record_(reinterpret_cast<T*>(PinRecord(kind, handle))) {}
  ~Pinned() {
    if (record_ != nullptr) ReleaseRecord(&record_->header);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  T* operator->() const { return record_; }
  T& operator*() const { return *record_; }
  T* get() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  T* record_;
};

// ---- ring0_calls.cpp: the ring-0 file service -------------------------------
// One function per request; each answers the service's code (0 success)
// and can wait. Outputs hold 0 when it fails (platform/ifs/ring0_calls.h).

uint32_t R0OpenFile(const char* path, uint32_t mode, uint32_t action, uint32_t attributes, uint32_t* handle,
                    uint32_t* actionTaken);
uint32_t R0CloseFile(uint32_t handle);
uint32_t R0ReadFile(uint32_t handle, void* buffer, uint32_t count, uint32_t position, uint32_t* done);
uint32_t R0WriteFile(uint32_t handle, const void* buffer, uint32_t count, uint32_t position, uint32_t* done);
uint32_t R0FileSize(uint32_t handle, uint32_t* size);
uint32_t R0CommitFile(uint32_t handle);
// subfunction: ifs LOCK_REGION / UNLOCK_REGION / TEST_REGION, with
// ifs::R0_LOCK_SHARED for a shared lock; 33 when another open holds it.
uint32_t R0LockRegion(uint32_t handle, uint32_t subfunction, uint32_t position, uint32_t count);
// subfunction: ifs GET_/SET_*_DATETIME; *time is read for a set, written for a get.
uint32_t R0FileTime(uint32_t handle, uint32_t subfunction, uint64_t* time);
uint32_t R0GetAttributes(const char* path, uint32_t* attributes);
uint32_t R0SetAttributes(const char* path, uint32_t attributes);
uint32_t R0Rename(const char* from, const char* to);
uint32_t R0Delete(const char* path);
// `hostMode`: the host permission bits the new folder gets, 0 for the
// host's default.
uint32_t R0CreateDirectory(const char* path, uint32_t hostMode = 0);
// Clears the host permission bits `bits` (07777 mask) of the handle's open
// file.
uint32_t R0ClearHostMode(uint32_t handle, uint32_t bits);
// Reads or sets the host permission bits (07777) of the handle's open file.
uint32_t R0GetHostMode(uint32_t handle, uint32_t* bits);
uint32_t R0SetHostMode(uint32_t handle, uint32_t bits);

// Copies are as private as the files they keep. A store copy opened for
// writing takes its live file's permission bits (less set-id and sticky
// bits; the owner may always read it, and the owner's write bit stays what
// the read-only attribute makes it), so a restore can give them back; a
// copy whose live file cannot be asked (or an entry of the store's own) is
// the owner's alone: 0600, 0400 while read-only. Folders are the owner's
// only, so no other user reaches a copy through the store whatever its bits.
constexpr uint32_t kCopyFileOthersBits = 077;
constexpr uint32_t kFolderMode = 0700;
constexpr uint32_t kLiveBitsKept = 0577;  // all permission bits but the owner's write bit

// The live file's permission bits for the store copy `name` ("C\DIR\F.TXT"
// keeps C:\DIR\F.TXT), read through a ring-0 open for reading; false when
// the name is none of a live file or the file cannot be opened.
bool LiveHostMode(const char* name, uint32_t* bits);
// Gives a store copy opened for writing its live file's bits (above);
// false when it was not opened for writing or the live file cannot be asked.
struct FileRecord;
bool TakeLiveBits(FileRecord* file);
uint32_t R0RemoveDirectory(const char* path);
uint32_t R0FindFirst(const char* pattern, uint32_t mask, ifs::FindData* data, uint32_t* handle);
uint32_t R0FindNext(uint32_t handle, ifs::FindData* data);
uint32_t R0FindClose(uint32_t handle);

struct DiskSpace {
  uint64_t freeBytes;
  uint64_t totalBytes;
};
uint32_t R0DiskSpace(uint32_t drive, DiskSpace* out);  // drive 1-based

// The current date as a Win32 file time (whole seconds).
uint64_t FileTimeNow();

// ---- names.cpp: confinement, the deleted area's names, patterns -------------

// Byte helpers (ASCII case folding only).
uint32_t TextLength(const char* text, uint32_t limit);  // bytes before the 0, at most `limit`
char FoldChar(char c);
bool SameTextNoCase(const char* a, const char* b, uint32_t n);  // the first n bytes

// Checks `name` against the confinement rules (dir_store.h) and stores its
// length. Answers 0, 3, 87 or 206 (more than 259 characters).
uint32_t CheckEntryName(const char* name, uint32_t* length);

// Checks `name` and writes the plain DOS path root + "\" + name into `out`
// (kPathBuffer bytes). Answers 0, 3, 87 or 206 (also when the plain path
// does not fit); `out` is written only on success.
uint32_t EntryPath(const char* root, uint32_t rootLength, const char* name, char* out);

// True when `name` lies in the deleted area ("DELETED\..." in any case).
bool IsDeletedName(const char* name);

// Whether `name` (relative to the store root) matches `pattern` under the
// find rules of dir_store.h.
bool MatchesPattern(const char* pattern, const char* name);

// Whether some name that starts with the `length` bytes of `directory`
// could match `pattern`: false only when the pattern's literal start
// (before its first wildcard) disagrees with the directory's name.
bool SubtreeCanMatch(const char* pattern, const char* directory, uint32_t length);

// ---- volumes.cpp -----------------------------------------------------------

struct VolumeRecord {
  Record header;
  uint32_t drive;       // 1-based
  uint32_t rootLength;  // of root, without a trailing backslash
  void* hold;           // the provider's hold on the store (its lock file's lock), shared by its volumes;
                        // null for an inspecting volume, which holds nothing
  bool inspecting;      // opened with kOpenVolumeInspect: read-only
  char root[kPathBuffer];
};

uint32_t OpenVolume(const char* storePath, uint32_t volumeArgument, uint32_t* volume);
uint32_t CloseVolume(uint32_t volume);
uint32_t VolumeInformation(uint32_t volume, VolumeInfo* info);
uint32_t EndVolume(VolumeRecord* volume);

// ---- host_paths.cpp: the DOS paths of entries -------------------------------

// Checks `name` and writes the DOS path that reaches the entry into `out`
// (kPathBuffer bytes): the plain path where it fits, else one through the
// store folder's short path and the 8.3 aliases of the name's first
// folders. Answers 0, 3, 87, 206 (it cannot be made to fit), or 3 when a
// folder that needs its alias is missing (CreateFoldersOf makes them). Can
// wait.
uint32_t HostPath(const VolumeRecord& v, const char* name, char* out);

// HostPath for the name of `length` bytes under the folder `root`,
// without checking the name (a find's walk gives a pattern's "*").
uint32_t ReachPath(const char* root, uint32_t rootLength, const char* name, uint32_t length, char* out);

// Creates every missing folder of the entry name `name`, each through the
// path of the one before it. Answers 0 or the first failure other than
// "exists". Can wait.
uint32_t CreateFoldersOf(const VolumeRecord& v, const char* name);

// The entry name `name` as the file system spells the entry and its
// folders (names compare without regard to case), into `out` (kPathBuffer
// bytes). Answers 0, or 2 or 3 when it is not there. Can wait.
uint32_t StoredSpelling(const VolumeRecord& v, const char* name, char* out);

// Removes the folders of the entry name `name` that are empty, from its
// own up, while their names are longer than `keep` characters; the first
// one that stays ends it. Can wait.
void RemoveEmptyFoldersOf(const VolumeRecord& v, const char* name, uint32_t keep);

// ---- files.cpp -------------------------------------------------------------

struct FileRecord {
  Record header;
  uint32_t ring0;          // the ring-0 file handle
  uint32_t position;       // of the next read or write
  bool inspecting;         // opened through an inspecting volume: never written
  bool writes;             // opened for writing: takes its live file's bits (kLiveBitsKept)
  char path[kPathBuffer];  // the DOS path it was opened by
  char name[kPathBuffer];  // the entry's name
};

uint32_t OpenFile(uint32_t volume, const char* name, uint32_t accessMode, uint32_t action, uint32_t attributes,
                  uint32_t* file, uint32_t* actionTaken);
uint32_t CloseFile(uint32_t file);
uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin);
uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count);
uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count);
uint32_t QueryOpenEntry(uint32_t file, EntryInfo* info);
uint32_t Commit(uint32_t file);
// SLOT_SET_OPEN_TIMES: the three times of the open file, through its own
// ring-0 handle (no path is resolved).
uint32_t SetOpenTimes(uint32_t file, uint32_t low, uint32_t high, uint32_t reserved);
uint32_t EndFile(FileRecord* file);

// ---- entries.cpp -----------------------------------------------------------

// Fills `info` from a find record, with `name` as its name.
void FillEntryInfo(const ifs::FindData& data, const char* name, uint32_t nameLength, EntryInfo* info);

// Attributes of the entry at `path`: 2 when it is a directory (no entry).
uint32_t EntryAttributes(const char* path, uint32_t* attributes);

// Opens the entry at `path` just long enough to set one of its times.
uint32_t SetEntryTime(const char* path, uint32_t subfunction, uint64_t time);

uint32_t Rename(uint32_t volume, const char* oldName, const char* newName);
uint32_t QueryEntry(uint32_t volume, const char* name, EntryInfo* info);
uint32_t Attributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes);
uint32_t SetDateTime(uint32_t volume, const char* name, uint32_t which, const uint32_t* fileTime);

// ---- deleted.cpp -----------------------------------------------------------

uint32_t DeleteEntry(uint32_t volume, const char* name);

// ---- find.cpp --------------------------------------------------------------

// Depth of directories a walk descends: each level adds at least two
// characters to a name of at most 259.
constexpr uint32_t kMaxWalkDepth = 130;

// A depth-first walk of a store, one open ring-0 find per level.
struct Walk {
  struct Level {
    uint32_t ring0;       // the level's ring-0 find handle
    uint32_t length;      // of `name` up to this level's directory (with its backslash)
    uint32_t hostLength;  // of `host` up to this level's directory (with its backslash)
  };
  uint32_t depth;  // open levels
  bool started;
  bool finished;
  uint32_t rootLength;
  char root[kPathBuffer];
  char pattern[kPathBuffer];
  char name[kPathBuffer];  // the current name relative to the root
  // The DOS path of the current level's directory: the root and each
  // directory's name, or its 8.3 alias where the name does not fit.
  char host[kPathBuffer];
  ifs::FindData data;
  Level levels[kMaxWalkDepth];
};

// Prepares a walk of the store at `root` for `pattern` (at most 259 bytes).
void StartWalk(Walk* walk, const char* root, uint32_t rootLength, const char* pattern);
// The next matching entry into `info`: 0, 18 at the end (the walk is then
// closed), or a ring-0 error (the walk is closed too).
uint32_t WalkNext(Walk* walk, EntryInfo* info);
// Closes every level still open.
void EndWalk(Walk* walk);

struct FindRecord {
  Record header;
  bool busy;        // a find next is walking
  EntryInfo* info;  // the caller's record, given to find first
  Walk walk;
};

uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t attributeMask, EntryInfo* info, uint32_t* find);
uint32_t FindNext(uint32_t find);
uint32_t FindClose(uint32_t find);
uint32_t EndFind(FindRecord* find);

// ---- handles.cpp: the records' memory ----------------------------------------

// Allocations of the provider's records (the system heap, zero-filled).
void* AllocateRecord(uint32_t size);
void FreeRecord(void* record);

}  // namespace vaultix::dirstore
