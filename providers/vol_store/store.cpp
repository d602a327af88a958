// The container: opening it through the ring-0 VFS, its schema, prepared
// statements, transactions and the one place where SQLite's codes become
// Win32 codes.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vfs.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {
namespace {

// PRAGMA application_id of a volume store ("VXV1") and its format version.
constexpr int64_t kApplicationId = 0x56585631;
constexpr int64_t kFormatVersion = 1;

// The most of its journal that the holder keeps between transactions.
constexpr int64_t kKeptJournalBytes = 8 << 20;
static_assert(kKeptJournalBytes == 8388608);

// The store's schema. Entries are rows of `entry`; their content is rows of
// `chunk`, chunk `seq` holding bytes seq * 64 KiB on, up to 64 KiB of them
// (a missing chunk or the bytes past a short one read as zeros up to the
// entry's size). `usage` keeps the sum of the sizes and the number of
// entries, maintained by triggers in the same transaction as every change,
// so the capacity check and volume information never scan the store.
constexpr char kSchema[] =
    "CREATE TABLE entry("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "  attributes INTEGER NOT NULL,"
    "  created INTEGER NOT NULL,"
    "  written INTEGER NOT NULL,"
    "  accessed INTEGER NOT NULL,"
    "  deleted INTEGER NOT NULL DEFAULT 0,"
    "  size INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE chunk("
    "  entry INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(entry, seq));"
    "CREATE TABLE usage("
    "  id INTEGER PRIMARY KEY CHECK(id = 1),"
    "  bytes INTEGER NOT NULL,"
    "  entries INTEGER NOT NULL);"
    "INSERT INTO usage VALUES(1, 0, 0);"
    "CREATE TRIGGER entry_added AFTER INSERT ON entry BEGIN"
    "  UPDATE usage SET bytes = bytes + new.size, entries = entries + 1;"
    "END;"
    "CREATE TRIGGER entry_resized AFTER UPDATE OF size ON entry BEGIN"
    "  UPDATE usage SET bytes = bytes - old.size + new.size;"
    "END;"
    "CREATE TRIGGER entry_removed AFTER DELETE ON entry BEGIN"
    "  UPDATE usage SET bytes = bytes - old.size, entries = entries - 1;"
    "  DELETE FROM chunk WHERE entry = old.id;"
    "END;"
    "PRAGMA application_id = 1448629809;"  // kApplicationId
    "PRAGMA user_version = 1;";            // kFormatVersion
static_assert(kApplicationId == 1448629809);

#define ENTRY_COLUMNS "id, name, attributes, created, written, accessed, deleted, size"

const char* const kStatementText[kStatementCount] = {
    "SELECT " ENTRY_COLUMNS " FROM entry WHERE name = ?1",
    "SELECT " ENTRY_COLUMNS " FROM entry WHERE id = ?1",
    "SELECT " ENTRY_COLUMNS " FROM entry WHERE name >= ?1 ORDER BY name",
    "SELECT " ENTRY_COLUMNS " FROM entry WHERE name > ?1 ORDER BY name",
    "INSERT INTO entry(name, attributes, created, written, accessed) VALUES(?1, ?2, ?3, ?3, ?3)",
    "UPDATE entry SET name = ?2, deleted = ?3 WHERE id = ?1",
    "UPDATE entry SET attributes = ?2 WHERE id = ?1",
    "UPDATE entry SET created = ?2 WHERE id = ?1",
    "UPDATE entry SET written = ?2 WHERE id = ?1",
    "UPDATE entry SET accessed = ?2 WHERE id = ?1",
    "UPDATE entry SET size = ?2, written = ?3 WHERE id = ?1",
    "DELETE FROM entry WHERE id = ?1",
    "SELECT seq, data FROM chunk WHERE entry = ?1 AND seq BETWEEN ?2 AND ?3 ORDER BY seq",
    "SELECT data FROM chunk WHERE entry = ?1 AND seq = ?2",
    "SELECT rowid, length(data) FROM chunk WHERE entry = ?1 AND seq = ?2",
    "INSERT INTO chunk(entry, seq, data) VALUES(?1, ?2, ?3) ON CONFLICT(entry, seq) DO UPDATE SET data = excluded.data",
    "DELETE FROM chunk WHERE entry = ?1 AND seq >= ?2",
    "UPDATE chunk SET data = substr(data, 1, ?3) WHERE entry = ?1 AND seq = ?2 AND length(data) > ?3",
    "SELECT bytes, entries FROM usage",
    "PRAGMA page_count",
    "PRAGMA page_size",
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT method",
    "RELEASE method",
    "ROLLBACK TO method",
};

sqlite3_stmt* Prepared(Store& store, StatementId id, int* rc) {
  if (store.db == nullptr) {
    *rc = SQLITE_MISUSE;
    return nullptr;
  }
  if (store.statements[id] == nullptr) {
    *rc =
        sqlite3_prepare_v3(store.db, kStatementText[id], -1, SQLITE_PREPARE_PERSISTENT, &store.statements[id], nullptr);
    if (*rc != SQLITE_OK) return nullptr;
  }
  return store.statements[id];
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One integer from a statement of one row.
int ReadInteger(sqlite3* db, const char* sql, int64_t* value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int64(stmt, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

// One ring-0 request holding the processor; answers 0 or the service's code.
uint32_t Ring0Call(ifs::Ring0Registers& regs) {
  {
    platform::Ring0Scope ring0;
    vmm::IFSMgr_Ring0_FileIO(&regs);
  }
  if (!regs.carry) return ERROR_SUCCESS;
  return regs.eax != 0 ? static_cast<uint32_t>(regs.eax) : ERROR_GEN_FAILURE;
}

// Writes who holds the store into its holder record (replacing an older
// one, as left by a holder that died). The record only serves to name the
// holder to whoever is refused: failing to write it fails nothing.
void WriteHolderRecord(const std::string& path) {
  char text[320];
  uint32_t length = ifs::DescribeHostProcess(text, sizeof text);
  ifs::Ring0Registers open{};
  open.eax = ifs::R0_OPENCREATFILE;
  open.ebx = ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE;
  open.edx = ifs::ACTION_CREATEALWAYS;
  open.esi = reinterpret_cast<uintptr_t>(path.c_str());
  if (Ring0Call(open) != 0) return;
  ifs::Ring0Registers owner{};  // who holds the store is the owner's business
  owner.eax = ifs::R0_CLEARHOSTMODE;
  owner.ebx = open.eax;
  owner.ecx = 077;
  Ring0Call(owner);
  ifs::Ring0Registers write{};
  write.eax = ifs::R0_WRITEFILE;
  write.ebx = open.eax;
  write.ecx = length;
  write.esi = reinterpret_cast<uintptr_t>(text);
  Ring0Call(write);
  ifs::Ring0Registers close{};
  close.eax = ifs::R0_CLOSEFILE;
  close.ebx = open.eax;
  Ring0Call(close);
}

void RemoveHolderRecord(const std::string& path) {
  ifs::Ring0Registers del{};
  del.eax = ifs::R0_DELETEFILE;
  del.esi = reinterpret_cast<uintptr_t>(path.c_str());
  Ring0Call(del);
}

// Deletes the journal the holder keeps between transactions, by leaving the
// persistent mode (outside a transaction; nothing is lost when it fails:
// a kept journal's header is zeroed, so it holds no transaction).
void RemoveKeptJournal(sqlite3* db) {
  if (sqlite3_get_autocommit(db)) Exec(db, "PRAGMA journal_mode = DELETE");
}

// Creates the schema in an empty container (when `create`), or checks that
// the container holds a volume store of a format this provider reads (an
// inspecting connection, read-only, only reads).
uint32_t PrepareSchema(sqlite3* db, bool create, bool inspect) {
  // Settings of the connection: a rollback journal synced fully, no
  // temporary files on the disk; a lock that another connection holds for
  // a moment is waited for. The page cache (12 MiB) holds the deferred
  // writes' pages (at most 4 MiB of content, files.cpp) with room to spare.
  // The holder keeps its journal between transactions (a commit zeroes
  // and syncs its header rather than deleting the file, which costs the
  // file system a create and a delete per transaction), cut back to
  // kKeptJournalBytes after a large one; the close removes it (CloseStore).
  // An inspecting connection never writes one.
  if (int rc = Exec(db, inspect ? "PRAGMA journal_mode = DELETE;" : "PRAGMA journal_mode = PERSIST;")) {
    return SqlError(rc);
  }
  if (int rc = Exec(db,
                    "PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY; PRAGMA cell_size_check = ON;"
                    "PRAGMA cache_size = -12288; PRAGMA journal_size_limit = 8388608;")) {  // kKeptJournalBytes
    return SqlError(rc);
  }
  sqlite3_busy_timeout(db, kBusyWaitMs);
  if (int rc = Exec(db, inspect ? "BEGIN" : "BEGIN IMMEDIATE")) return SqlError(rc);
  int64_t tables = 0, application = 0, version = 0;
  int rc = ReadInteger(db, "SELECT count(*) FROM sqlite_schema", &tables);
  if (rc == SQLITE_OK) rc = ReadInteger(db, "PRAGMA application_id", &application);
  if (rc == SQLITE_OK) rc = ReadInteger(db, "PRAGMA user_version", &version);
  uint32_t result = ERROR_SUCCESS;
  if (rc != SQLITE_OK) {
    result = SqlError(rc);
  } else if (tables == 0 && application == 0 && (!create || inspect)) {
    result = ERROR_INVALID_DATA;  // an empty file is no store until one is made in it
  } else if (tables == 0 && application == 0) {
    rc = Exec(db, kSchema);
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) result = SqlError(rc);
  } else if (application != kApplicationId || version < 1 || version > kFormatVersion) {
    result = ERROR_INVALID_DATA;
  } else {
    rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) result = SqlError(rc);
  }
  if (!sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
  return result;
}

}  // namespace

uint32_t SqlError(int rc) {
  uint32_t ring0 = LastRing0Error();
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ring0 != 0 ? ring0 : ERROR_DISK_FULL;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return ring0 != 0 ? ring0 : ERROR_GEN_FAILURE;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return ERROR_INVALID_DATA;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_SHARING_VIOLATION;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CONSTRAINT:
      return ERROR_ALREADY_EXISTS;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

uint32_t OpenStore(const char* path, uint32_t drive, bool create, bool inspect, Ref<Store>* out) {
  out->reset();
  if (inspect) create = false;
  if (uint32_t e = RegisterRing0Vfs()) return e;
  Ref<Store> store = Ref<Store>::Make();
  if (!store) return ERROR_NOT_ENOUGH_MEMORY;
  store->drive = drive;
  store->inspecting = inspect;
  ClearLastRing0Error();
  sqlite3* db = nullptr;
  // Multi-thread mode: the store's mutex serialises the connection. Without
  // `create` a missing container stays missing (2, or 3 for its folder).
  // An inspecting connection is read-only: SQLite itself refuses to write
  // through it, a hot journal's rollback included.
  const int access = inspect ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path, &db, access | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_EXRESCODE,
                           Ring0VfsName());
  uint32_t result = rc == SQLITE_OK ? ERROR_SUCCESS : SqlError(rc);
  if (result == ERROR_SUCCESS && !inspect) {
    // The store's one user: the hold is taken before a byte of the
    // container is read, and another holder (an engine in another process)
    // refuses this open as a file in use.
    uint32_t held = ERROR_GEN_FAILURE;
    sqlite3_file_control(db, "main", kFileControlHoldContainer, &held);
    result = held == ERROR_LOCK_VIOLATION ? ERROR_SHARING_VIOLATION : held;
  }
  const bool held = result == ERROR_SUCCESS && !inspect;
  if (result == ERROR_SUCCESS) {
    // A store's SQL is its own: no schema code runs functions with side
    // effects, and writes to SQLite's own tables are refused.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    result = PrepareSchema(db, create, inspect);
  }
  if (result != ERROR_SUCCESS) {
    // An open that took the hold and then failed leaves no journal of its
    // own behind; one refused the hold touches nothing.
    if (held) RemoveKeptJournal(db);
    sqlite3_close(db);  // null is fine; closing lets the hold go
    return result;
  }
  store->db = db;
  if (!inspect) {
    store->holderRecord = std::string(path) + kHolderRecordSuffix;
    WriteHolderRecord(store->holderRecord);
  }
  *out = std::move(store);
  return ERROR_SUCCESS;
}

void CloseStore(Store& store) {
  CommitDeferred(store);  // the store's last commit point
  CloseChunkBlob(store);
  for (sqlite3_stmt*& stmt : store.statements) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  if (store.db != nullptr) {
    // The record goes while the hold is still ours, so that it never names
    // a holder that has gone and cannot remove another holder's record.
    if (!store.holderRecord.empty()) RemoveHolderRecord(store.holderRecord);
    ClearLastRing0Error();
    // The kept journal goes with the holder.
    if (!store.inspecting) RemoveKeptJournal(store.db);
    sqlite3_close(store.db);
    store.db = nullptr;
  }
}

// ---- Query ---------------------------------------------------------------------

Query::Query(Store& store, StatementId id) : stmt_(Prepared(store, id, &rc_)) {}

Query::~Query() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::Int(int index, int64_t value) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Query& Query::Text(int index, const char* text) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, index, text, -1, SQLITE_STATIC);
  return *this;
}

Query& Query::Blob(int index, const void* data, uint32_t bytes) {
  if (rc_ == SQLITE_OK) {
    // A zero-length blob still needs a non-null pointer to be a blob.
    static const uint8_t kEmpty = 0;
    rc_ = sqlite3_bind_blob64(stmt_, index, bytes != 0 ? data : &kEmpty, bytes, SQLITE_STATIC);
  }
  return *this;
}

Query& Query::Null(int index) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(stmt_, index);
  return *this;
}

int Query::Step() {
  if (rc_ != SQLITE_OK) return rc_;
  ClearLastRing0Error();
  return sqlite3_step(stmt_);
}

uint32_t Query::Run() {
  int rc;
  while ((rc = Step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : SqlError(rc);
}

int64_t Query::ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

const char* Query::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

const void* Query::ColumnBlob(int column) const { return sqlite3_column_blob(stmt_, column); }

uint32_t Query::ColumnBytes(int column) const { return static_cast<uint32_t>(sqlite3_column_bytes(stmt_, column)); }

// ---- ReadSnapshot --------------------------------------------------------------

ReadSnapshot::ReadSnapshot(Store& store) : store_(store) {
  if (!store.inspecting || store.db == nullptr || !sqlite3_get_autocommit(store.db)) return;
  begun_ = Query(store, kBeginRead).Run();
  open_ = begun_ == ERROR_SUCCESS;
}

ReadSnapshot::~ReadSnapshot() {
  // Nothing was written: ending it only lets the shared lock go.
  if (open_ && store_.db != nullptr && !sqlite3_get_autocommit(store_.db)) Query(store_, kCommit).Run();
}

// ---- Transaction ---------------------------------------------------------------

namespace {

bool InTransaction(const Store& store) { return store.db != nullptr && !sqlite3_get_autocommit(store.db); }

// Starts a Transaction: its own, a savepoint in the waiting writes'
// transaction (whose release the chunk handle would block), or nothing.
uint32_t BeginFor(Store& store, bool nested, bool savepoint) {
  if (!nested || savepoint) ++store.changes;
  if (!nested) {
    CloseChunkBlob(store);
    return Query(store, kBegin).Run();
  }
  if (!savepoint) return ERROR_SUCCESS;
  CloseChunkBlob(store);
  return Query(store, kSavepoint).Run();
}

// After a failed step: when SQLite has ended the transaction that held
// deferred writes (a failed commit or statement rolls it back), those
// writes are gone.
void NoteLostWrites(Store& store, uint32_t error) {
  if (!store.deferred || InTransaction(store)) return;
  store.lostEntries.insert(store.lostEntries.end(), store.deferredEntries.begin(), store.deferredEntries.end());
  store.lostError = error != 0 ? error : ERROR_GEN_FAILURE;
  store.deferredEntries.clear();
  store.deferredChunks.clear();
  store.deferred = false;
}

}  // namespace

void CloseChunkBlob(Store& store) {
  if (store.chunkBlob == nullptr) return;
  sqlite3_blob_close(store.chunkBlob);  // its writes are made already: closing only lets the handle go
  store.chunkBlob = nullptr;
}

Transaction::Transaction(Store& store, Undo undo)
    : store_(store),
      nested_(store.deferred && InTransaction(store)),
      savepoint_(nested_ && undo == Undo::kItsOwn),
      begun_(BeginFor(store, nested_, savepoint_)) {
  if (begun_ != ERROR_SUCCESS) NoteLostWrites(store_, begun_);
}

Transaction::~Transaction() {
  if (begun_ != ERROR_SUCCESS || done_ || store_.db == nullptr) return;
  // Joined without a savepoint and refused before it changed anything:
  // the waiting writes' transaction goes on as it was.
  if (nested_ && !savepoint_ && !changing_) return;
  ++store_.changes;  // undone
  CloseChunkBlob(store_);
  // A failed statement may have ended the transaction already.
  if (savepoint_ && InTransaction(store_)) {
    Query(store_, kRollbackToSavepoint).Run();
    Query(store_, kReleaseSavepoint).Run();
  } else if (InTransaction(store_)) {
    Query(store_, kRollback).Run();
  }
  NoteLostWrites(store_, LastRing0Error());
}

uint32_t Transaction::Commit() {
  if (begun_ != ERROR_SUCCESS) return begun_;
  ++store_.changes;  // a failed commit undoes everything
  CloseChunkBlob(store_);
  uint32_t result = savepoint_ ? Query(store_, kReleaseSavepoint).Run() : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) result = Query(store_, kCommit).Run();
  if (result != ERROR_SUCCESS) {
    // Nothing of it may stay: the whole transaction goes, deferred writes
    // with it.
    if (InTransaction(store_)) Query(store_, kRollback).Run();
    done_ = true;
    NoteLostWrites(store_, result);
    return result;
  }
  done_ = true;
  store_.deferred = false;
  store_.deferredChunks.clear();
  store_.deferredEntries.clear();
  return ERROR_SUCCESS;
}

uint32_t Transaction::Defer(int64_t entry) {
  if (begun_ != ERROR_SUCCESS) return begun_;
  if (savepoint_) {
    CloseChunkBlob(store_);
    if (uint32_t e = Query(store_, kReleaseSavepoint).Run()) return e;  // the destructor rolls back
  }
  done_ = true;
  store_.deferred = true;
  auto& entries = store_.deferredEntries;
  if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  return ERROR_SUCCESS;
}

uint32_t CommitDeferred(Store& store) {
  ++store.changes;  // a failed commit undoes everything
  CloseChunkBlob(store);
  if (!store.deferred) return ERROR_SUCCESS;
  uint32_t result = InTransaction(store) ? Query(store, kCommit).Run() : ERROR_SUCCESS;
  if (result != ERROR_SUCCESS && InTransaction(store)) Query(store, kRollback).Run();
  if (result == ERROR_SUCCESS) {
    store.deferred = false;
    store.deferredChunks.clear();
    store.deferredEntries.clear();
  } else {
    NoteLostWrites(store, result);
  }
  return result;
}

bool LostWrites(const Store& store, int64_t entry) {
  return std::find(store.lostEntries.begin(), store.lostEntries.end(), entry) != store.lostEntries.end();
}

// ---- Figures -------------------------------------------------------------------

uint32_t ReadUsage(Store& store, uint64_t* bytes, uint64_t* entries) {
  *bytes = *entries = 0;
  Query q(store, kSelectUsage);
  int rc = q.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_INVALID_DATA : SqlError(rc);
  int64_t b = q.ColumnInt(0), n = q.ColumnInt(1);
  *bytes = b > 0 ? static_cast<uint64_t>(b) : 0;
  *entries = n > 0 ? static_cast<uint64_t>(n) : 0;
  return ERROR_SUCCESS;
}

uint32_t ContainerBytes(Store& store, uint64_t* bytes) {
  *bytes = 0;
  int64_t pages = 0, pageSize = 0;
  {
    Query q(store, kPageCount);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return SqlError(rc);
    pages = q.ColumnInt(0);
  }
  {
    Query q(store, kPageSize);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return SqlError(rc);
    pageSize = q.ColumnInt(0);
  }
  *bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  return ERROR_SUCCESS;
}

}  // namespace vaultix::volstore
