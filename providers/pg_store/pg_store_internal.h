// The PostgreSQL store's private declarations, grouped by the file that
// defines them. Every function here that takes a Store expects its mutex
// held by the caller (and the processor given up, see pg_store.h) and
// answers a Win32 code; the server's failures become Win32 codes in
// store.cpp only.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/companions/storage_provider.h"
#include "platform/processor.h"
#include "providers/pg_store/pg_store.h"
#include "providers/row_names/row_names.h"
#include "providers/vol_store/ref.h"

namespace vaultix::pgstore {

using volstore::Counted;
using volstore::Ref;

constexpr uint32_t kChunkBytes = kContentChunkBytes;
using rownames::kDeletedPrefix;
using rownames::kMaxNameChars;
constexpr uint32_t kUpdateMarker = 0x80;  // the attribute the engine brackets a copy's update with

// What Query::Step answers besides a Win32 code of a failure (no Win32
// code the provider answers has these values).
constexpr int kOk = 0;
constexpr int kRow = 100;
constexpr int kDone = 101;

// ---- store.cpp: the connection, the schema and the SQL ---------------------

// The prepared statements of a store, by use. Each takes the store's volume
// id as $1 before the arguments its Query binds (index 1 is $2).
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
  kPatchChunk,         // overlay() of a range starting within a chunk or at its end, in place
  kPatchChunkAndTime,  // the same and the entry's last-write time, in one statement
  kUpsertChunk,
  kStoreTailChunk,  // a chunk and its entry's size and last-write time, in one statement
  kDropChunksFrom,
  kTrimChunk,
  kSelectUsage,
  kDatabaseBytes,
  kBegin,
  kBeginRead,
  kCommit,
  kRollback,
  kSavepoint,
  kReleaseSavepoint,
  kRollbackToSavepoint,
  kStatementCount,
};

struct FileHandle;

// An entry row (records.cpp reads them).
struct Entry {
  int64_t id = 0;
  std::string name;
  uint32_t attributes = 0;
  uint64_t created = 0, written = 0, accessed = 0;
  uint64_t deleted = 0;  // when it was filed in the deleted area; 0 = never
  uint64_t size = 0;
};

// A store path taken apart (pg_store.h gives its form).
struct StorePath {
  std::string connection;  // what libpq gets: the defaults, then the caller's keywords
  std::string machine;
  std::string drive;
};

// One open volume of a database: its own connection, which holds the
// volume's advisory lock. Shared by every volume handle that opened the
// same store path; closed with the last of them.
struct Store : Counted {
  // Serialises every use of `conn`, `openFiles`, `scratch` and the
  // positions of the store's file handles. Taken only with the processor
  // given up; held across calls to the server.
  std::mutex mutex;
  PGconn* conn = nullptr;               // guarded by mutex; null while disconnected or once closed
  bool closed = false;                  // guarded by mutex: CloseStore ran
  bool prepared[kStatementCount] = {};  // guarded by mutex: prepared on this connection
  std::vector<FileHandle*> openFiles;   // guarded by mutex
  uint8_t scratch[kChunkBytes];         // guarded by mutex: one chunk being rewritten

  // Writes to marked entries that wait in an open transaction for the next
  // commit point (Transaction::Defer); guarded by mutex. `deferredEntries`
  // names the entries they changed, `deferredChunks` their chunks;
  // `lostEntries` those whose answered writes a failed commit or a dropped
  // connection rolled back (their marker is kept, see Attributes), with the
  // failure in `lostError`.
  bool deferred = false;
  std::set<std::pair<int64_t, uint64_t>> deferredChunks;  // (entry, chunk) the deferred writes changed
  std::vector<int64_t> deferredEntries;
  std::vector<int64_t> lostEntries;
  // The deferred writes themselves, in order, kept until they commit: a
  // transaction that a dropped connection (or a failed commit) takes away
  // is written again from them at the start of the next call
  // (ReplayLostWrites), so the bracket's writes survive the drop. Past
  // kRedoLimitBytes they are not kept, and such a loss stands.
  struct Redo {
    int64_t entry = 0;
    uint32_t position = 0;
    bool resize = false;  // a zero-length write: the size set to `size`
    uint64_t size = 0;
    uint64_t time = 0;  // the write's last-write time
    std::string bytes;
  };
  std::vector<Redo> redo;  // the open transaction's deferred writes
  uint64_t redoBytes = 0;
  bool redoOverflow = false;
  std::vector<Redo> replay;  // writes a loss took away, waiting to be written again

  // For each entry of lostEntries: how many bytes from its start have been
  // written again since the loss (by writes not lost themselves). Once
  // they cover the whole entry, as the engine's retry of a failed copy
  // covers it, the loss is mended and the marker may be cleared.
  std::map<int64_t, uint64_t> rewrittenSinceLoss;
  uint32_t lostError = 0;

  // The end of an entry being appended to (a marked copy written from its
  // start on, as the engine copies, in pieces smaller than a chunk): the
  // last chunk's bytes wait here and go to the server whole, with the
  // entry's size, inside the deferred writes' transaction. Guarded by
  // mutex; empty at the start of every method but write and seek
  // (FlushTail), so nothing else ever reads past what the server holds.
  struct Tail {
    bool active = false;
    Entry entry;         // the entry as it stands with the waiting bytes (its size included)
    uint64_t seq = 0;    // the chunk being filled
    uint32_t bytes = 0;  // its bytes in `data`, from the chunk's start
    uint8_t data[kChunkBytes];
  } tail;

  // The entry the last write left, as the server (or the open transaction)
  // holds it: the next write to it skips looking it up. Valid only while
  // nothing but writes changed the store since (every method that changes
  // entries, every loss and every failed write forgets it); the volume's
  // connection is its only writer. Guarded by mutex.
  bool knownValid = false;
  Entry known;
  // A deferred write's last-write time not yet sent (its size unchanged):
  // it goes to the server with the next FlushTail, so before any other
  // method and every commit point, in the same transaction. 0: none.
  int64_t timeEntry = 0;
  uint64_t time = 0;

  // Reconnecting after a dropped connection: no attempt before
  // `retryAtMs` (platform clock), the pause doubling up to
  // kReconnectMaxMs; guarded by mutex.
  uint64_t retryAtMs = 0;
  uint32_t retryPauseMs = 0;
  uint32_t reconnects = 0;  // how many times the connection was made again

  StorePath path;
  int64_t volumeId = 0;
  std::string key;          // the registry's key: the store path as given
  bool inspecting = false;  // a read-only connection that holds nothing (kOpenVolumeInspect)
  uint32_t volumeRefs = 0;  // guarded by the registry mutex (handles.cpp)
};

// Takes a store path apart: 0, 86 for a password in it, 87 when it is not
// a store path of this provider (or its connection string is malformed).
uint32_t ParseStorePath(const char* storePath, StorePath* out);

// Connects to the database of `path`, creates the schema and the volume's
// row with `create` (without, a database without the schema or the volume
// answers 2; a database that does not exist 3), and takes the volume's
// advisory lock (32 when another connection holds it). With `inspect` it
// connects read-only and takes no lock. Success stores the open store in
// *out; failure leaves *out empty and nothing open. Can wait.
uint32_t OpenStore(const StorePath& path, bool create, bool inspect, Ref<Store>* out);

// Commits what waits and closes the connection (mutex held), letting the
// lock go; later uses answer 6.
void CloseStore(Store& store);

// Makes sure the store has a connection: after a dropped one, connects
// again (not before the back-off allows: 59 until then) and takes the
// volume's lock again (32 when another engine took it meanwhile). 0 when
// connected.
uint32_t EnsureConnected(Store& store);

// The Win32 code for what Step answered (0 for a row or the end).
uint32_t SqlError(int rc);

// One use of a prepared statement: the arguments are bound, the statement
// runs at the first Step, and its rows are read one Step at a time.
class Query {
 public:
  Query(Store& store, StatementId id);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Int(int index, int64_t value);
  Query& Text(int index, const char* text);  // an entry name (bytes, kept as bytea); must outlive the query
  Query& Blob(int index, const void* data, uint32_t bytes);
  Query& Null(int index);

  // kRow, kDone, or the Win32 code of the failure.
  int Step();
  // Steps to the end; answers 0 or the Win32 code of the failure.
  uint32_t Run();

  int64_t ColumnInt(int column) const;
  const char* ColumnText(int column) const;
  const void* ColumnBlob(int column) const;
  uint32_t ColumnBytes(int column) const;

 private:
  Store& store_;
  StatementId id_;
  static constexpr int kMaxArguments = 5;  // beyond the volume id
  const char* values_[kMaxArguments + 1] = {};
  int lengths_[kMaxArguments + 1] = {};
  uint8_t ints_[kMaxArguments + 1][8] = {};
  std::string texts_[kMaxArguments + 1];
  int count_ = 1;
  PGresult* result_ = nullptr;
  int row_ = -1;
  int rc_ = kOk;
};

// One committed state for the reads of a scope on an inspecting store (a
// read-only repeatable-read transaction); nothing on a holding store, whose
// connection is the only writer of its volume. begun() answers 0 or why
// the state could not be had.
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
// it is a transaction of its own; while deferred writes wait, a savepoint
// inside their transaction. Rolled back (to the savepoint) unless
// committed or deferred.
class Transaction {
 public:
  // `join`: while deferred writes wait, join their transaction without a
  // savepoint (a write: its failure loses the whole transaction, whose
  // deferred writes are kept to be written again, see ReplayLostWrites).
  explicit Transaction(Store& store, bool join = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  uint32_t begun() const { return begun_; }  // 0 when the transaction is open
  // Commits these changes with every deferred one: durable on the server
  // when it answers 0.
  uint32_t Commit();
  // Keeps these changes (writes to `entry`, which carries the update
  // marker, committed already) for the next commit point. A crash or a
  // dropped connection before it loses them, but leaves the entry marked:
  // the engine's attach recovery resyncs it.
  uint32_t Defer(int64_t entry);

 private:
  Store& store_;
  bool nested_;  // inside the deferred writes' transaction
  bool joined_;  // nested without a savepoint of its own
  uint32_t begun_;
  bool done_ = false;
};

// Commits the deferred writes, if any (a commit point: a flush, the store's
// close). 0, or the failure, whose writes are then lost (lostEntries).
uint32_t CommitDeferred(Store& store);

// Whether the connection has a transaction open (in error or not).
bool InTransaction(const Store& store);

// Ends the deferred writes' transaction after a failure in it: rolled
// back, its entries noted as lost (they keep their marker).
void LoseDeferredWrites(Store& store, uint32_t error);

// Whether an answered write to `entry` was lost by a failed commit or a
// dropped connection and not yet written again over the whole entry (of
// `size` bytes); a loss found mended is forgotten.
bool LostWrites(Store& store, int64_t entry, uint64_t size);
// Counts a successful write of [position, end) to `entry` towards mending
// a loss of its writes.
void NoteRewrite(Store& store, int64_t entry, uint64_t position, uint64_t end);

// Sum of the entry sizes and number of entries of the volume, kept by the
// schema's triggers in the same transactions as the entries.
uint32_t ReadUsage(Store& store, uint64_t* bytes, uint64_t* entries);

// The replication lag the server reports, in milliseconds; kFigureUnknown
// when it reports none (or the store is in a transaction, which a failed
// query would end).
uint32_t ReplicationLagMs(Store& store);

// The size of the database on the server, in bytes.
uint32_t DatabaseBytes(Store& store, uint64_t* bytes);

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

// Fills an EntryInfo from an entry (rules in pg_store.h).
void FillEntryInfo(const Entry& entry, EntryInfo* info);

// ---- content.cpp: entry content in chunks ------------------------------------

// Reads up to `length` bytes at `position` of an entry of `size` bytes;
// stores the count (0 at or past the end).
uint32_t ReadContent(Store& store, const Entry& entry, uint32_t position, void* buffer, uint32_t length,
                     uint32_t* count);
// Writes `length` bytes at `position` and sets the size to at least the
// end and the last-write time to `now`. Inside a transaction. With
// `deferTime` a write that leaves the size as it is leaves the time to
// the caller (Store::timeEntry).
uint32_t WriteContent(Store& store, const Entry& entry, uint32_t position, const void* buffer, uint32_t length,
                      uint64_t now, bool deferTime = false);
// Writes `length` bytes at `position` of `entry`, inside one chunk and its
// bytes and not past the entry's end, with the last-write time `now`, in
// one statement (committed on its own outside a transaction). *patched
// false: the chunk does not hold the bytes before the range (nothing was
// changed; the caller writes it the long way).
uint32_t PatchWithinEntry(Store& store, const Entry& entry, uint32_t position, const void* buffer, uint32_t length,
                          uint64_t now, bool* patched);
// Appends `length` bytes at the end of marked `entry` through the store's
// tail (starting one for it): whole chunks go to the server with the
// entry's size, the last one waits. Inside the deferred writes'
// transaction, begun here when none is open. On failure every deferred
// write is lost (their entries keep their marker).
uint32_t AppendThroughTail(Store& store, const Entry& entry, const void* buffer, uint32_t length, uint64_t now);
// Keeps a deferred write (or, `resize`, a size set) for writing again
// should its transaction be lost.
void KeepRedo(Store& store, int64_t entry, uint32_t position, const void* bytes, uint32_t length, bool resize,
              uint64_t size, uint64_t time);
// Writes again, in a new deferred transaction, the writes a loss took
// away (nothing when there are none or a transaction is open); their
// entries' loss is forgotten once they are. 59 when the connection failed
// meanwhile (they wait for the next call); another failure makes the loss
// stand and answers 0, so the call goes on.
uint32_t ReplayLostWrites(Store& store);
// Sends what waits in the tail to the server (the chunk and the entry's
// size) and a deferred write's last-write time (Store::timeEntry);
// nothing when neither waits. On failure every deferred write is lost.
uint32_t FlushTail(Store& store);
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
uint32_t OpenVolumeHandle(const char* storePath, uint32_t parameter, bool create, bool inspect, uint32_t* handle);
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

// Slot 21: a figure over the open stores (kFigure*). Can wait.
uint32_t StoreFigure(uint32_t what);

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
  // `keepTail`: the method appends to or seeks in the waiting tail itself
  // (write, seek); every other method has it sent to the server first.
  explicit FileCall(uint32_t file, bool keepTail = false);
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

// ---- The provider's methods (rules in pg_store.h), by concern ----------------
// Each gives the processor up for its length and works under the store's
// mutex; whatever it changes, it commits in one transaction before it
// answers, or (a write to a marked entry) defers to the next commit point.

// volumes.cpp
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

}  // namespace vaultix::pgstore
