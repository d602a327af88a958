// The volume store's private declarations, grouped by the file that
// defines them. Every function here that takes a Store expects its mutex
// held by the caller (and the processor given up, see vol_store.h) and
// answers a Win32 code; SQLite's codes become Win32 codes in SqlError only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/companions/storage_provider.h"
#include "platform/processor.h"
#include "providers/row_names/row_names.h"
#include "providers/vol_store/ref.h"
#include "providers/vol_store/vol_store.h"

namespace vaultix::volstore {

constexpr uint32_t kChunkBytes = 0x10000;  // content is kept in chunks of 64 KiB
using rownames::kMaxNameChars;
constexpr size_t kMaxStorePathChars = 251;  // so that the journal's name ("-journal") fits 259
using rownames::kDeletedPrefix;
constexpr uint32_t kUpdateMarker = 0x80;  // the attribute the engine brackets a copy's update with

// ---- store.cpp: the container, its schema and SQLite's use ------------------

// The prepared statements of a store, by use.
enum StatementId : int {
  kSelectByName,
  kSelectById,
  kSelectFromName,   // every entry from a name on, in name order
  kSelectAfterName,  // every entry after a name, in name order
  kInsertEntry,
  kRenameEntry,
  kSetAttributes,
  kSetCreated,
  kSetWritten,
  kSetAccessed,
  kSetSize,
  kDestroyEntry,
  kSelectChunkRange,
  kSelectChunk,
  kSelectChunkRow,  // a chunk's row id and length, to patch it in place
  kUpsertChunk,
  kDropChunksFrom,
  kTrimChunk,
  kSelectUsage,
  kPageCount,
  kPageSize,
  kBegin,
  kBeginRead,
  kCommit,
  kRollback,
  kSavepoint,
  kReleaseSavepoint,
  kRollbackToSavepoint,
  kStatementCount,
};

// An entry's row (records.cpp).
struct Entry {
  int64_t id = 0;
  std::string name;
  uint32_t attributes = 0;
  uint64_t created = 0, written = 0, accessed = 0;
  uint64_t deleted = 0;  // when it was filed in the deleted area; 0 = never
  uint64_t size = 0;
};

struct FileHandle;

// One open container. Shared by every volume handle that opened its path;
// closed with the last of them.
struct Store : Counted {
  // Serialises every use of `db`, its statements, `openFiles`, `scratch`
  // and the positions of the store's file handles. Taken only with the
  // processor given up; held across SQLite calls (and so across ring-0
  // calls, which take the processor back for themselves).
  std::mutex mutex;
  sqlite3* db = nullptr;                           // guarded by mutex; null once closed
  sqlite3_stmt* statements[kStatementCount] = {};  // guarded by mutex
  std::vector<FileHandle*> openFiles;              // guarded by mutex
  uint8_t scratch[kChunkBytes];                    // guarded by mutex: one chunk being patched
  // The handle that patches chunks in place (content.cpp), kept open from
  // one write to the next inside a transaction: moving it to another row
  // costs a seek, opening one compiles a program. Closed before anything
  // ends a transaction or a savepoint (CloseChunkBlob); guarded by mutex.
  sqlite3_blob* chunkBlob = nullptr;

  // What the last write read and left, for the next write to skip its
  // look-ups while nothing else changed the store; guarded by mutex.
  // `changes` counts what could have: every transaction of a method other
  // than a write joining the waiting one, every commit and every undo.
  // A write's own changes keep the entry current (its size and time) and
  // forget the chunk row where they replace or cut chunks.
  uint64_t changes = 1;
  Entry lastWritten;           // the entry as the last write left it
  uint64_t lastWrittenAt = 0;  // `changes` then; 0 = nothing remembered
  struct {
    int64_t entry = 0, row = 0;
    uint64_t seq = 0;
    uint32_t bytes = 0;  // the chunk's length
    uint64_t at = 0;     // `changes` then; 0 = nothing remembered
  } patchedChunk;        // the chunk the last write patched in place

  // Writes to marked entries that wait in an open transaction for the next
  // commit point (Transaction::Defer); guarded by mutex. `deferredEntries`
  // names the entries they changed, `deferredChunks` their chunks; `lostEntries` those whose answered
  // writes a failed commit rolled back (their marker is kept, see
  // Attributes), with the failure in `lostError`.
  bool deferred = false;
  std::set<std::pair<int64_t, uint64_t>> deferredChunks;  // (entry, chunk) the deferred writes changed
  std::vector<int64_t> deferredEntries;
  std::vector<int64_t> lostEntries;
  uint32_t lostError = 0;

  std::string key;           // the store path in upper case (the registry's key)
  std::string holderRecord;  // DOS path of the holder record (the store path + kHolderRecordSuffix); empty when
                             // inspecting
  bool inspecting = false;   // a read-only connection that holds nothing (kOpenVolumeInspect)
  uint32_t drive = 0;        // 1-based drive of the container
  uint32_t volumeRefs = 0;   // guarded by the registry mutex (handles.cpp)
};

// Opens the container at `path` (with `create`, a missing one is created
// and an empty one given its schema; without, they answer 2 or 3, and 13),
// takes the store's hold (32 when another open holds it) and writes the
// holder record, then checks its schema. With `inspect` (and not `create`)
// it opens the container read-only and takes no hold nor writes anything;
// 5 when the container needs a recovery. Success stores the open store in
// *out; failure leaves *out empty and nothing open or created. Can wait.
uint32_t OpenStore(const char* path, uint32_t drive, bool create, bool inspect, Ref<Store>* out);

// Closes the store's connection (mutex held); later uses find db null.
void CloseStore(Store& store);

// The Win32 code for a failed SQLite call: the file service's own code when
// the failure came from a ring-0 call, else a code for SQLite's reason.
uint32_t SqlError(int rc);

// One use of a prepared statement; reset when it goes out of scope.
class Query {
 public:
  Query(Store& store, StatementId id);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Int(int index, int64_t value);
  Query& Text(int index, const char* text);  // the text must outlive the query
  Query& Blob(int index, const void* data, uint32_t bytes);
  Query& Null(int index);

  // SQLITE_ROW, SQLITE_DONE or an error code of SQLite (also that of a failed
  // prepare or bind).
  int Step();
  // Steps to the end; answers 0 or the Win32 code of the failure.
  uint32_t Run();

  int64_t ColumnInt(int column) const;
  const char* ColumnText(int column) const;
  const void* ColumnBlob(int column) const;
  uint32_t ColumnBytes(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// One committed state for the reads of a scope on an inspecting store (a
// deferred transaction: SQLite's shared lock for its length); nothing on a
// holding store, whose connection is the only writer. begun() answers 0
// or why the state could not be had.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Store& store);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  uint32_t begun() const { return begun_; }

 private:
  Store& store_;
  bool open_ = false;
  uint32_t begun_ = 0;
};

// One method's changes, all or nothing. On a store without deferred writes
// it is a write transaction of its own (BEGIN IMMEDIATE); while deferred
// writes wait, it joins their transaction, by default as a savepoint.
// Rolled back (to the savepoint) unless committed or deferred.
//
// What a failure undoes while deferred writes wait: kItsOwn, the method's
// changes alone (the savepoint); kWithTheWaiting, the whole transaction,
// the waiting writes with it (they are then lost, as with a failed commit:
// lostEntries). Writes take the second: a savepoint copies every page a
// write touches once more, and a write's SQL fails only when the store
// cannot read or grow its pages, which leaves the waiting writes little
// chance of their commit anyway.
class Transaction {
 public:
  enum class Undo { kItsOwn, kWithTheWaiting };
  explicit Transaction(Store& store, Undo undo = Undo::kItsOwn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  uint32_t begun() const { return begun_; }  // 0 when the transaction is open
  // Says that the changes start here: a kWithTheWaiting transaction that
  // fails before it (a refusal after reading) undoes nothing.
  void Changing() { changing_ = true; }
  // Commits these changes with every deferred one, synced: durable when it
  // answers 0.
  uint32_t Commit();
  // Keeps these changes (writes to `entry`, which carries the update
  // marker, committed already) for the next commit point. A crash before it
  // loses them, but leaves the entry marked: the engine's attach recovery
  // resyncs it.
  uint32_t Defer(int64_t entry);

 private:
  Store& store_;
  bool nested_;     // inside the deferred writes' transaction
  bool savepoint_;  // nested, as a savepoint
  bool changing_ = false;
  uint32_t begun_;
  bool done_ = false;
};

// Closes the store's chunk patching handle, if open: SQLite ends no
// transaction or savepoint while a write handle is open.
void CloseChunkBlob(Store& store);

// Commits the deferred writes, if any (a commit point: a flush, the store's
// close). 0, or the failure, whose writes are then lost (lostEntries).
uint32_t CommitDeferred(Store& store);

// Whether an answered write to `entry` was lost by a failed commit.
bool LostWrites(const Store& store, int64_t entry);

// Sum of the entry sizes and number of entries, kept by the schema's
// triggers in the same transactions as the entries.
uint32_t ReadUsage(Store& store, uint64_t* bytes, uint64_t* entries);

// The container's size in bytes (pages times page size).
uint32_t ContainerBytes(Store& store, uint64_t* bytes);

// ---- names and patterns: providers/row_names --------------------------------

using rownames::CheckName;
using rownames::CheckPattern;
using rownames::EqualNoCase;
using rownames::FoldCase;
using rownames::IsDeletedName;
using rownames::LiteralPrefix;
using rownames::MatchPattern;
using rownames::StartsWithNoCase;

// ---- records.cpp: entry records ----------------------------------------------

// Reads the entry columns of a query's current row (kSelect* statements).
void ReadEntryRow(const Query& q, Entry* out);

// The entry of `name` (case folded): 0 and *out, 2 when absent, or an error.
uint32_t FindEntry(Store& store, const char* name, Entry* out);
// The entry with row id `id`: 0 and *out, 2 when absent, or an error.
uint32_t LoadEntry(Store& store, int64_t id, Entry* out);

// The entry of `name` for a method that changes it by name: 0 and *out, 5
// for a directory (no entry of its own), or the absent code.
uint32_t FindChangedEntry(Store& store, const char* name, Entry* out);

// Whether some entry's name starts with `name` + "\" (a directory).
uint32_t IsDirectory(Store& store, const char* name, bool* directory);
// The code for an absent `name`: 2 when its directory exists or it is at
// the root, 3 otherwise (or an error).
uint32_t AbsentCode(Store& store, const char* name);
// Whether `name` may be created (or renamed to) outside the deleted area:
// 0, 3 when a directory on its way is an entry, or an error. Names in the
// deleted area always may.
uint32_t CheckPlaceFor(Store& store, const char* name);

// `name` with its folders spelt as the store spells them already: a
// folder keeps the spelling of the first entry put under it, as a host
// folder does; the last component stays as given.
uint32_t FolderSpelling(Store& store, const char* name, std::string* out);

// Adds an empty entry (its folders spelt by FolderSpelling); its times are
// `now`. Stores the row id in *id.
uint32_t InsertEntry(Store& store, const char* name, uint32_t attributes, uint64_t now, int64_t* id);
// Renames an entry (its folders spelt by FolderSpelling); `deleted` 0
// clears its deletion time.
uint32_t RenameEntry(Store& store, int64_t id, const char* name, uint64_t deleted);
uint32_t SetEntryAttributes(Store& store, int64_t id, uint32_t attributes);
// `which` is DATETIME_CREATION, DATETIME_LAST_WRITE or DATETIME_LAST_ACCESS.
uint32_t SetEntryTime(Store& store, int64_t id, uint32_t which, uint64_t time);
// Removes an entry and its content.
uint32_t DestroyEntry(Store& store, int64_t id);

// The deletion time that `entry` has once renamed to `newName`: 0 outside
// the deleted area, its own when it was there already, else `now`.
uint64_t DeletedTimeAfterRename(const Entry& entry, const char* newName, uint64_t now);

// Fills an EntryInfo from an entry (rules in vol_store.h).
void FillEntryInfo(const Entry& entry, EntryInfo* info);

// ---- content.cpp: entry content in chunks ------------------------------------

// Reads up to `length` bytes at `position` of an entry of `size` bytes;
// stores the count (0 at or past the end).
uint32_t ReadContent(Store& store, const Entry& entry, uint32_t position, void* buffer, uint32_t length,
                     uint32_t* count);
// Writes `length` bytes at `position` and sets the size to at least the
// end and the last-write time to `now`. Inside a transaction.
uint32_t WriteContent(Store& store, const Entry& entry, uint32_t position, const void* buffer, uint32_t length,
                      uint64_t now);
// Sets the size (cutting or extending with zeros) and the last-write time.
// Inside a transaction.
uint32_t ResizeContent(Store& store, const Entry& entry, uint64_t size, uint64_t now);

// ---- deleted.cpp: the deleted area --------------------------------------------

// Slot 9 for `entry`: files a live entry away under "DELETED\" (keeping
// an older deleted copy of its name), or destroys an entry of the deleted
// area. Commits its own transaction.
uint32_t DeleteEntry(Store& store, const Entry& entry, uint64_t now);

// ---- handles.cpp: handles and the registry of open stores ---------------------

struct VolumeHandle : Counted {
  Ref<Store> store;
  bool open = true;            // guarded by the store's mutex
  uint32_t parameter = 0;      // the upper 24 bits of the volume argument
  bool inspecting = false;     // opened with kOpenVolumeInspect: read-only
  uint64_t capacityBytes = 0;  // parameter MiB; 0 = no limit of its own
};

struct FileHandle : Counted {
  Ref<Store> store;
  uint32_t volume = 0;         // the volume handle it was opened through
  int64_t entry = 0;           // the entry's row id: it follows renames and deletes
  uint32_t access = 0;         // ACCESS_* of the open
  uint32_t share = 0;          // SHARE_* of the open
  uint64_t capacityBytes = 0;  // the volume's capacity
  uint32_t position = 0;       // guarded by the store's mutex
  bool open = true;            // guarded by the store's mutex
};

struct FindHandle : Counted {
  Ref<Store> store;
  uint32_t volume = 0;
  std::string pattern;
  std::string prefix;         // the pattern's literal start: where the walk begins
  std::string last;           // the name reported last; guarded by the store's mutex
  EntryInfo* info = nullptr;  // the record find first was given
  bool done = false;          // guarded by the store's mutex
};

// Opens the store at `path` or shares the one open already, and hands out a
// volume handle. Can wait.
// An inspecting open (`inspect`) shares only another inspecting open's store.
uint32_t OpenVolumeHandle(const char* path, uint32_t drive, uint32_t parameter, bool create, bool inspect,
                          uint32_t* handle);
// Closes a volume handle with its file and find handles; the store closes
// with its last volume. 6 for a handle that is not open. Can wait.
uint32_t CloseVolumeHandle(uint32_t handle);

Ref<VolumeHandle> LookupVolume(uint32_t handle);
Ref<FileHandle> LookupFile(uint32_t handle);
Ref<FindHandle> LookupFind(uint32_t handle);

// Registers a file handle (store mutex held: it joins store.openFiles).
uint32_t AddFileHandle(const Ref<FileHandle>& file, uint32_t* handle);
// Removes a file handle from the table: the caller then marks it closed
// under the store mutex (ForgetOpenFile). Null when not open.
Ref<FileHandle> TakeFileHandle(uint32_t handle);
// Drops a file handle from its store's open files (store mutex held).
void ForgetOpenFile(Store& store, FileHandle* file);

uint32_t AddFindHandle(const Ref<FindHandle>& find, uint32_t* handle);
Ref<FindHandle> TakeFindHandle(uint32_t handle);

uint32_t CountVolumeHandles();

// Frees the (empty) handle tables and registry: a module about to be
// unloaded. They are made again on next use.
void ReleaseHandleState();

// The start every method on a volume handle shares: the processor given
// up for the call, the handle found, the names checked, the store's mutex
// taken and the handle still open once it is. error() is 0, or what the
// method answers at once: 6 for a handle not (or no longer) open, 5 for a
// change asked of an inspecting volume, or the check's code for a name
// (checked in order, before the mutex is taken).
enum class Intent { kReads, kChanges };
class VolumeCall {
 public:
  using NameCheck = uint32_t (*)(const char*);
  VolumeCall(uint32_t volume, Intent intent, std::initializer_list<const char*> names = {},
             NameCheck check = CheckName);
  VolumeCall(const VolumeCall&) = delete;
  VolumeCall& operator=(const VolumeCall&) = delete;

  uint32_t error() const { return error_; }
  VolumeHandle& volume() const { return *volume_; }  // only when error() is 0
  Store& store() const { return *volume_->store; }   // only when error() is 0
  // Lets the store's mutex go before the call ends (the processor stays given up).
  void Unlock() { lock_.unlock(); }

 private:
  platform::ProcessorReleased released_;
  Ref<VolumeHandle> volume_;
  std::unique_lock<std::mutex> lock_;
  uint32_t error_ = 0;
};

// The same start for a method on a file handle: 6 unless the handle is
// open and its store too.
class FileCall {
 public:
  explicit FileCall(uint32_t file);
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;

  uint32_t error() const { return error_; }
  FileHandle& file() const { return *file_; }     // only when error() is 0
  Store& store() const { return *file_->store; }  // only when error() is 0

 private:
  platform::ProcessorReleased released_;
  Ref<FileHandle> file_;
  std::unique_lock<std::mutex> lock_;
  uint32_t error_ = 0;
};

// Whether an open of an entry with `access`/`share` conflicts with one
// already open (the host file system's rule).
bool SharingConflict(uint32_t accessA, uint32_t shareA, uint32_t accessB, uint32_t shareB);
// Whether the store has the entry open (store mutex held).
bool EntryIsOpen(const Store& store, int64_t entry);

// ---- find.cpp: the walk --------------------------------------------------------

// Advances a find to its next matching entry and fills its EntryInfo: 0, 18
// at the end, or an error.
uint32_t FindNextMatch(Store& store, FindHandle& find);

// ---- The provider's methods (rules in vol_store.h), by concern ----------------
// Each gives the processor up for its length and works under the store's
// mutex; whatever it changes, it commits in one transaction before it
// answers, or (a write to a marked entry) defers to the next commit point.

// volumes.cpp
// The free bytes of a drive (1-based), from the file service.
uint32_t DriveFreeBytes(uint32_t drive, uint64_t* bytes);
uint32_t OpenVolume(const char* storePath, uint32_t volumeArgument, uint32_t* volume);
uint32_t CloseVolume(uint32_t volume);
uint32_t VolumeInformation(uint32_t volume, VolumeInfo* info);

// files.cpp
uint32_t OpenFile(uint32_t volume, const char* name, uint32_t accessMode, uint32_t action, uint32_t attributes,
                  uint32_t* file, uint32_t* actionTaken);
uint32_t CloseFile(uint32_t file);
uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin);
uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count);
uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count);
uint32_t QueryOpenEntry(uint32_t file, EntryInfo* info);
uint32_t Commit(uint32_t file);

// entries.cpp
uint32_t Rename(uint32_t volume, const char* oldName, const char* newName);
uint32_t QueryEntry(uint32_t volume, const char* name, EntryInfo* info);
uint32_t Attributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes);
uint32_t SetDateTime(uint32_t volume, const char* name, uint32_t which, const uint32_t* fileTime);

// deleted.cpp
uint32_t Delete(uint32_t volume, const char* name);

// find.cpp
uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t attributeMask, EntryInfo* info, uint32_t* find);
uint32_t FindNext(uint32_t find);
uint32_t FindClose(uint32_t find);

// The current time as a file time (the platform's clock).
uint64_t Now();

}  // namespace vaultix::volstore
