// The connection to the server: the store path taken apart, connecting and
// connecting again after a drop, the schema, the volume's row and its
// advisory lock, prepared statements, transactions and the one place where
// the server's failures become Win32 codes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

// Connections made again after a drop, over every store (ReconnectCount).
std::atomic<uint32_t> g_reconnects{0};

// The schema's version, kept in vx_schema.
constexpr int64_t kSchemaVersion = 1;

// How many entry rows a walk in name order fetches at a time.
constexpr int kPageRows = 64;

// The schema, made once per database under a transaction-scoped advisory
// lock so that two engines making it at once do not collide. Volumes are
// rows of vx_volume (named by machine and drive, case folded); entries are
// rows of vx_entry, their names bytes of the machine's code page (bytea)
// with `folded` the name with A to Z folded to a to z, which orders and
// compares names as the other providers do; content is rows of vx_chunk,
// chunk `seq` holding bytes seq * kChunkBytes on, stored uncompressed so
// that reading a range does not inflate a whole chunk. The volume's row
// keeps the sum of its entries' sizes and their number, maintained by a
// trigger in the same transaction as every change.
constexpr char kSchema[] =
    "CREATE TABLE vx_schema(version integer NOT NULL);"
    "CREATE TABLE vx_volume("
    "  id bigserial PRIMARY KEY,"
    "  machine text NOT NULL,"
    "  drive text NOT NULL,"
    "  bytes bigint NOT NULL DEFAULT 0,"
    "  entries bigint NOT NULL DEFAULT 0,"
    "  UNIQUE(machine, drive));"
    "CREATE FUNCTION vx_fold(bytea) RETURNS bytea LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS "
    "  $$SELECT decode(translate(encode($1, 'escape'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', "
    "'abcdefghijklmnopqrstuvwxyz'), 'escape')$$;"
    "CREATE TABLE vx_entry("
    "  id bigserial PRIMARY KEY,"
    "  volume bigint NOT NULL REFERENCES vx_volume(id) ON DELETE CASCADE,"
    "  name bytea NOT NULL,"
    "  folded bytea NOT NULL GENERATED ALWAYS AS (vx_fold(name)) STORED,"
    "  attributes bigint NOT NULL,"
    "  created bigint NOT NULL,"
    "  written bigint NOT NULL,"
    "  accessed bigint NOT NULL,"
    "  deleted bigint NOT NULL DEFAULT 0,"
    "  size bigint NOT NULL DEFAULT 0,"
    "  UNIQUE(volume, folded));"
    "CREATE TABLE vx_chunk("
    "  entry bigint NOT NULL REFERENCES vx_entry(id) ON DELETE CASCADE,"
    "  seq bigint NOT NULL,"
    "  data bytea NOT NULL,"
    "  PRIMARY KEY(entry, seq));"
    "ALTER TABLE vx_chunk ALTER COLUMN data SET STORAGE EXTERNAL;"
    "CREATE FUNCTION vx_entry_usage() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    "  IF TG_OP = 'INSERT' THEN"
    "    UPDATE vx_volume SET bytes = bytes + NEW.size, entries = entries + 1 WHERE id = NEW.volume;"
    "  ELSIF TG_OP = 'UPDATE' THEN"
    "    UPDATE vx_volume SET bytes = bytes - OLD.size + NEW.size WHERE id = NEW.volume;"
    "  ELSE"
    "    UPDATE vx_volume SET bytes = bytes - OLD.size, entries = entries - 1 WHERE id = OLD.volume;"
    "  END IF;"
    "  RETURN NULL;"
    "END $$;"
    "CREATE TRIGGER vx_entry_usage AFTER INSERT OR DELETE OR UPDATE OF size ON vx_entry"
    "  FOR EACH ROW EXECUTE FUNCTION vx_entry_usage();"
    "INSERT INTO vx_schema VALUES(1);";

#define ENTRY_COLUMNS "id, name, attributes, created, written, accessed, deleted, size"

// A statement's text and the types of its parameters, $1 first ('i'
// int8, 'b' bytea); statements without parameters run as plain commands.
struct StatementText {
  const char* sql;
  const char* types;
};

const StatementText kStatements[kStatementCount] = {
    {"SELECT " ENTRY_COLUMNS " FROM vx_entry WHERE volume = $1 AND folded = vx_fold($2)", "ib"},
    {"SELECT " ENTRY_COLUMNS " FROM vx_entry WHERE volume = $1 AND id = $2", "ii"},
    {"SELECT " ENTRY_COLUMNS " FROM vx_entry WHERE volume = $1 AND folded >= vx_fold($2) ORDER BY folded LIMIT 64",
     "ib"},
    {"SELECT " ENTRY_COLUMNS " FROM vx_entry WHERE volume = $1 AND folded > vx_fold($2) ORDER BY folded LIMIT 64",
     "ib"},
    {"INSERT INTO vx_entry(volume, name, attributes, created, written, accessed) VALUES($1, $2, $3, $4, $4, $4) "
     "RETURNING id",
     "ibii"},
    {"UPDATE vx_entry SET name = $3, deleted = $4 WHERE volume = $1 AND id = $2", "iibi"},
    {"UPDATE vx_entry SET attributes = $3 WHERE volume = $1 AND id = $2", "iii"},
    {"UPDATE vx_entry SET created = $3 WHERE volume = $1 AND id = $2", "iii"},
    {"UPDATE vx_entry SET written = $3 WHERE volume = $1 AND id = $2", "iii"},
    {"UPDATE vx_entry SET accessed = $3 WHERE volume = $1 AND id = $2", "iii"},
    {"UPDATE vx_entry SET size = $3, written = $4 WHERE volume = $1 AND id = $2", "iiii"},
    {"DELETE FROM vx_entry WHERE volume = $1 AND id = $2", "ii"},
    {"SELECT seq, data FROM vx_chunk WHERE entry = $2 AND seq BETWEEN $3 AND $4 AND $1 IS NOT NULL ORDER BY seq",
     "iiii"},
    {"SELECT data FROM vx_chunk WHERE entry = $2 AND seq = $3 AND $1 IS NOT NULL", "iii"},
    {"UPDATE vx_chunk SET data = overlay(data PLACING $5 FROM ($4 + 1)::integer) "
     "WHERE entry = $2 AND seq = $3 AND octet_length(data) >= $4 AND $1 IS NOT NULL RETURNING 1",
     "iiiib"},
    {"WITH c AS (UPDATE vx_chunk SET data = overlay(data PLACING $5 FROM ($4 + 1)::integer) "
     "WHERE entry = $2 AND seq = $3 AND octet_length(data) >= $4 AND $1 IS NOT NULL RETURNING 1) "
     "UPDATE vx_entry SET written = $6 WHERE volume = $1 AND id = $2 AND (SELECT count(*) FROM c) = 1 RETURNING 1",
     "iiiibi"},
    {"INSERT INTO vx_chunk(entry, seq, data) SELECT $2, $3, $4 WHERE $1 IS NOT NULL "
     "ON CONFLICT(entry, seq) DO UPDATE SET data = excluded.data",
     "iiib"},
    {"WITH c AS (INSERT INTO vx_chunk(entry, seq, data) VALUES($2, $3, $4) "
     "ON CONFLICT(entry, seq) DO UPDATE SET data = excluded.data RETURNING 1) "
     "UPDATE vx_entry SET size = $5, written = $6 WHERE volume = $1 AND id = $2 AND (SELECT count(*) FROM c) = 1",
     "iiibii"},
    {"DELETE FROM vx_chunk WHERE entry = $2 AND seq >= $3 AND $1 IS NOT NULL", "iii"},
    {"UPDATE vx_chunk SET data = substring(data FROM 1 FOR $4::integer) "
     "WHERE entry = $2 AND seq = $3 AND octet_length(data) > $4 AND $1 IS NOT NULL",
     "iiii"},
    {"SELECT bytes, entries FROM vx_volume WHERE id = $1", "i"},
    {"SELECT pg_database_size(current_database()) WHERE $1 IS NOT NULL", "i"},
    {"BEGIN", ""},
    {"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", ""},
    {"COMMIT", ""},
    {"ROLLBACK", ""},
    {"SAVEPOINT method", ""},
    {"RELEASE method", ""},
    {"ROLLBACK TO method", ""},
};

constexpr uint32_t kOidInt8 = 20;
constexpr uint32_t kOidBytea = 17;

void PutBigEndian(uint8_t* out, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

int64_t GetBigEndian(const uint8_t* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  if (bytes < 8 && bytes > 0 && (in[0] & 0x80) != 0) v |= ~uint64_t{0} << (8 * bytes);  // sign-extend
  return static_cast<int64_t>(v);
}

// A decimal integer the server answered in text; 0 when it is none (no
// exceptions in ring-0 code).
int64_t Integer(const std::string& text) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? static_cast<int64_t>(value) : 0;
}

std::string Upper(std::string s) {
  for (char& c : s) c = FoldCase(c);
  return s;
}

// The keyword/value pairs of a libpq connection string (the keyword=value
// form): values may be single-quoted with backslash escapes. False when
// the string is malformed.
bool SplitConnectionString(const std::string& text, std::vector<std::pair<std::string, std::string>>* out) {
  size_t i = 0;
  const size_t n = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (;;) {
    while (i < n && space(text[i])) ++i;
    if (i == n) return true;
    size_t k = i;
    while (i < n && text[i] != '=' && !space(text[i])) ++i;
    std::string keyword = text.substr(k, i - k);
    while (i < n && space(text[i])) ++i;
    if (keyword.empty() || i == n || text[i] != '=') return false;
    ++i;
    while (i < n && space(text[i])) ++i;
    std::string value;
    if (i < n && text[i] == '\'') {
      ++i;
      for (;;) {
        if (i == n) return false;
        if (text[i] == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == '\'') {
          ++i;
          break;
        } else {
          value += text[i++];
        }
      }
    } else {
      while (i < n && !space(text[i])) {
        if (text[i] == '\\' && i + 1 < n) ++i;
        value += text[i++];
      }
    }
    out->emplace_back(std::move(keyword), std::move(value));
  }
}

std::string QuotedValue(const std::string& value) {
  std::string q = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "LOCALHOST";
  return name;
}

// A line for the daemon's log (its standard error).
void Log(const char* text) { std::fprintf(stderr, "VXPg95: %s\n", text); }

// The code for a connection that could not be made: 3 for a database that
// does not exist, else `otherwise`.
uint32_t ConnectError(PGconn* conn, uint32_t otherwise) {
  const char* message = conn != nullptr ? PQerrorMessage(conn) : "";
  if (std::strstr(message, "database \"") != nullptr && std::strstr(message, "does not exist") != nullptr) {
    return ERROR_PATH_NOT_FOUND;
  }
  return otherwise;
}

// The code for a failed statement's SQLSTATE.
uint32_t StateError(const char* state) {
  if (state == nullptr) return ERROR_UNEXP_NET_ERR;  // no answer from the server at all
  std::string s(state);
  if (s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0) return ERROR_UNEXP_NET_ERR;  // connection, shutdown
  if (s == "57014") return ERROR_SEM_TIMEOUT;                                       // statement timeout
  if (s == "23505") return ERROR_ALREADY_EXISTS;
  if (s == "53100") return ERROR_DISK_FULL;
  if (s == "53200") return ERROR_NOT_ENOUGH_MEMORY;
  if (s == "40001" || s == "40P01" || s == "55P03") return ERROR_SHARING_VIOLATION;  // serialisation, deadlock, lock
  if (s.rfind("42", 0) == 0) return ERROR_INVALID_DATA;  // the schema is not this provider's
  if (s == "25006") return ERROR_ACCESS_DENIED;          // a read-only transaction
  return ERROR_GEN_FAILURE;
}

// Milliseconds of the host's monotonic clock: the back-off is about the
// network, which a test's manual clock does not drive.
uint64_t MonotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The deferred writes committed: nothing to write again.
void ForgetRedo(Store& store) {
  store.redo.clear();
  store.redoBytes = 0;
  store.redoOverflow = false;
}

// After a failure: when the transaction that held deferred writes has
// ended (a failed commit, a dropped connection), those writes are gone.
void NoteLostWrites(Store& store, uint32_t error) {
  if (!store.deferred || InTransaction(store)) return;
  store.knownValid = false;   // the server holds what it held before the transaction
  store.timeEntry = 0;        // it went with the transaction (the writes kept carry their times)
  store.tail.active = false;  // its bytes went with the transaction
  // The writes themselves are kept to be written again, unless too many.
  if (!store.redoOverflow && !store.redo.empty()) {
    store.replay.insert(store.replay.end(), std::make_move_iterator(store.redo.begin()),
                        std::make_move_iterator(store.redo.end()));
  }
  store.redo.clear();
  store.redoBytes = 0;
  store.redoOverflow = false;
  store.lostEntries.insert(store.lostEntries.end(), store.deferredEntries.begin(), store.deferredEntries.end());
  for (int64_t entry : store.deferredEntries) store.rewrittenSinceLoss[entry] = 0;  // what mended it is gone too
  store.lostError = error != 0 ? error : ERROR_GEN_FAILURE;
  store.deferredEntries.clear();
  store.deferredChunks.clear();
  store.deferred = false;
}

// Runs a plain command; 0 or the code of its failure.
uint32_t Command(PGconn* conn, const char* sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn, sql), &PQclear);
  ExecStatusType status = PQresultStatus(r.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return ERROR_SUCCESS;
  return PQstatus(conn) == CONNECTION_BAD ? ERROR_UNEXP_NET_ERR
                                          : StateError(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE));
}

// One value of a one-row statement with text parameters; *null when it is
// NULL or there is no row.
uint32_t Single(PGconn* conn, const char* sql, std::initializer_list<const char*> params, std::string* value,
                bool* null = nullptr) {
  std::vector<const char*> values(params);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0), &PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    return PQstatus(conn) == CONNECTION_BAD ? ERROR_UNEXP_NET_ERR
                                            : StateError(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE));
  }
  bool isNull = PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0);
  if (null != nullptr) *null = isNull;
  *value = isNull ? "" : PQgetvalue(r.get(), 0, 0);
  return ERROR_SUCCESS;
}

// Connects and sets the session up; *conn is the connection (also on
// failure, for its message) or null.
uint32_t Connect(const StorePath& path, bool inspect, PGconn** conn, uint32_t unreachable) {
  *conn = PQconnectdb(path.connection.c_str());
  if (*conn == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (PQstatus(*conn) != CONNECTION_OK) return ConnectError(*conn, unreachable);
  // The server's notices (a backend ended, a warning) are not the
  // daemon's to print: the provider logs what matters itself.
  PQsetNoticeProcessor(
      *conn, [](void*, const char*) {}, nullptr);
  // No statement and no lock wait runs for ever; names travel as bytea, so
  // the client encoding matters to nothing but messages.
  std::string setup = "SET statement_timeout = " + std::to_string(kStatementTimeoutMs) +
                      "; SET lock_timeout = " + std::to_string(kStatementTimeoutMs / 3) +
                      "; SET idle_in_transaction_session_timeout = 0";
  if (inspect) setup += "; SET default_transaction_read_only = on";
  return Command(*conn, setup.c_str());
}

// Makes the schema when asked to (or checks it) and finds the volume's
// row, making it when asked to; stores its id.
uint32_t PrepareVolume(PGconn* conn, const StorePath& path, bool create, bool inspect, int64_t* volumeId) {
  *volumeId = 0;
  std::string value;
  bool null = true;
  if (uint32_t e = Single(conn, "SELECT to_regclass('vx_schema')::text", {}, &value, &null)) return e;
  if (null) {
    if (!create || inspect) return ERROR_FILE_NOT_FOUND;  // no store in this database until one is made
    if (uint32_t e = Command(conn, "BEGIN")) return e;
    uint32_t e = Command(conn, ("SELECT pg_advisory_xact_lock(" + std::to_string(kAdvisoryLockClass) + ", 0)").c_str());
    if (e == 0) e = Single(conn, "SELECT to_regclass('vx_schema')::text", {}, &value, &null);
    if (e == 0 && null) e = Command(conn, kSchema);  // nobody made it meanwhile
    if (e == 0) e = Command(conn, "COMMIT");
    if (e != 0) {
      Command(conn, "ROLLBACK");
      return e;
    }
  }
  if (uint32_t e = Single(conn, "SELECT max(version) FROM vx_schema", {}, &value, &null)) return e;
  const int64_t version = null ? 0 : Integer(value);
  if (version < 1 || version > kSchemaVersion) return ERROR_INVALID_DATA;
  const std::string machine = Upper(path.machine), drive = Upper(path.drive);
  if (uint32_t e = Single(conn, "SELECT id FROM vx_volume WHERE machine = $1 AND drive = $2",
                          {machine.c_str(), drive.c_str()}, &value, &null)) {
    return e;
  }
  if (null) {
    if (!create || inspect) return ERROR_FILE_NOT_FOUND;
    if (uint32_t e = Single(conn,
                            "INSERT INTO vx_volume(machine, drive) VALUES($1, $2) "
                            "ON CONFLICT(machine, drive) DO UPDATE SET machine = excluded.machine RETURNING id",
                            {machine.c_str(), drive.c_str()}, &value, &null)) {
      return e;
    }
    if (null) return ERROR_GEN_FAILURE;
  }
  *volumeId = Integer(value);
  if (*volumeId <= 0) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Takes the volume's advisory lock for this connection: 0, 32 when another
// connection holds it.
uint32_t TakeVolumeLock(PGconn* conn, int64_t volumeId) {
  std::string value;
  const std::string cls = std::to_string(kAdvisoryLockClass), id = std::to_string(static_cast<int32_t>(volumeId));
  if (uint32_t e =
          Single(conn, "SELECT pg_try_advisory_lock($1::integer, $2::integer)", {cls.c_str(), id.c_str()}, &value)) {
    return e;
  }
  return value == "t" ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

// The connection is gone: forget it and what it held (the prepared
// statements, the open transaction and its waiting writes).
void DropConnection(Store& store) {
  if (store.conn != nullptr) PQfinish(store.conn);
  store.conn = nullptr;
  std::fill(std::begin(store.prepared), std::end(store.prepared), false);
  NoteLostWrites(store, ERROR_UNEXP_NET_ERR);
  // The first attempt to connect again may come at once (a caller that
  // tries again right away, as the engine does for a bracket's end, finds
  // the server back after a restart); only failed attempts wait.
  store.retryPauseMs = 0;
  store.retryAtMs = 0;
  Log("the connection to the server dropped; calls fail until it is made again");
}

}  // namespace

bool InTransaction(const Store& store) {
  if (store.conn == nullptr) return false;
  PGTransactionStatusType status = PQtransactionStatus(store.conn);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

uint32_t ParseStorePath(const char* storePath, StorePath* out) {
  *out = StorePath{};
  if (storePath == nullptr || std::strncmp(storePath, kStorePathPrefix, std::strlen(kStorePathPrefix)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!SplitConnectionString(storePath + std::strlen(kStorePathPrefix), &pairs)) return ERROR_INVALID_PARAMETER;
  out->machine = HostName();
  out->drive = "C";
  // What the provider sets unless the caller says otherwise: a connection
  // that is given up after a while and a dead peer that is noticed.
  std::string connection =
      "connect_timeout=10 keepalives=1 keepalives_idle=10 keepalives_interval=5 keepalives_count=3 "
      "tcp_user_timeout=30000 application_name=VXPg95";
  for (const auto& [keyword, value] : pairs) {
    if (keyword == "password") {
      // Its value never reaches a log.
      Log("a password in the store path is refused: give it in the password file or the service file");
      return ERROR_INVALID_PASSWORD;
    }
    if (keyword == "machine" || keyword == "drive") {
      if (value.empty()) return ERROR_INVALID_PARAMETER;
      (keyword == "machine" ? out->machine : out->drive) = value;
      continue;
    }
    connection += " " + keyword + "=" + QuotedValue(value);
  }
  // libpq's own check of the keywords.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
  if (options == nullptr) {
    PQfreemem(error);
    return ERROR_INVALID_PARAMETER;
  }
  PQconninfoFree(options);
  out->connection = std::move(connection);
  return ERROR_SUCCESS;
}

uint32_t ReconnectCount() { return g_reconnects.load(); }

uint32_t SqlError(int rc) { return rc == kRow || rc == kDone ? ERROR_SUCCESS : static_cast<uint32_t>(rc); }

uint32_t OpenStore(const StorePath& path, bool create, bool inspect, Ref<Store>* out) {
  out->reset();
  if (inspect) create = false;
  Ref<Store> store = Ref<Store>::Make();
  if (!store) return ERROR_NOT_ENOUGH_MEMORY;
  store->path = path;
  store->inspecting = inspect;
  PGconn* conn = nullptr;
  uint32_t result = Connect(path, inspect, &conn, ERROR_BAD_NETPATH);
  if (result == ERROR_SUCCESS) result = PrepareVolume(conn, path, create, inspect, &store->volumeId);
  if (result == ERROR_SUCCESS && !inspect) result = TakeVolumeLock(conn, store->volumeId);
  if (result != ERROR_SUCCESS) {
    if (conn != nullptr) PQfinish(conn);  // ending the connection lets any lock go
    return result;
  }
  store->conn = conn;
  *out = std::move(store);
  return ERROR_SUCCESS;
}

void CloseStore(Store& store) {
  CommitDeferred(store);                            // the volume's last commit point
  if (store.conn != nullptr) PQfinish(store.conn);  // the advisory lock goes with the session
  store.conn = nullptr;
  store.closed = true;
}

uint32_t EnsureConnected(Store& store) {
  if (store.closed) return ERROR_INVALID_HANDLE;
  if (store.conn != nullptr) return ERROR_SUCCESS;
  const uint64_t now = MonotonicMs();
  if (now < store.retryAtMs) return ERROR_UNEXP_NET_ERR;  // the back-off: a dead server is not hammered
  PGconn* conn = nullptr;
  uint32_t e = Connect(store.path, store.inspecting, &conn, ERROR_UNEXP_NET_ERR);
  if (e == ERROR_SUCCESS && !store.inspecting) e = TakeVolumeLock(conn, store.volumeId);
  if (e != ERROR_SUCCESS) {
    if (conn != nullptr) PQfinish(conn);
    store.retryPauseMs =
        std::min<uint32_t>(std::max<uint32_t>(store.retryPauseMs * 2, kReconnectFirstMs), kReconnectMaxMs);
    store.retryAtMs = MonotonicMs() + store.retryPauseMs;
    if (e == ERROR_SHARING_VIOLATION) Log("the volume was attached by another connection while this one was away");
    return e;
  }
  store.conn = conn;
  store.retryPauseMs = 0;
  store.retryAtMs = 0;
  ++store.reconnects;
  g_reconnects.fetch_add(1);
  Log("the connection to the server was made again");
  return ERROR_SUCCESS;
}

// ---- Query ---------------------------------------------------------------------

Query::Query(Store& store, StatementId id) : store_(store), id_(id) {
  count_ = static_cast<int>(std::strlen(kStatements[id].types));
  if (count_ > kMaxArguments + 1) rc_ = ERROR_GEN_FAILURE;
  if (count_ > 0) Int(0, store.volumeId);
}

Query::~Query() {
  if (result_ != nullptr) PQclear(result_);
}

Query& Query::Int(int index, int64_t value) {
  if (index < 0 || index >= count_) {
    rc_ = ERROR_GEN_FAILURE;
    return *this;
  }
  PutBigEndian(ints_[index], value);
  values_[index] = reinterpret_cast<const char*>(ints_[index]);
  lengths_[index] = 8;
  return *this;
}

Query& Query::Text(int index, const char* text) { return Blob(index, text, static_cast<uint32_t>(std::strlen(text))); }

Query& Query::Blob(int index, const void* data, uint32_t bytes) {
  if (index < 0 || index >= count_) {
    rc_ = ERROR_GEN_FAILURE;
    return *this;
  }
  values_[index] = bytes != 0 ? static_cast<const char*>(data) : "";  // an empty value is still a value
  lengths_[index] = static_cast<int>(bytes);
  return *this;
}

Query& Query::Null(int index) {
  if (index < 0 || index >= count_) {
    rc_ = ERROR_GEN_FAILURE;
    return *this;
  }
  values_[index] = nullptr;
  lengths_[index] = 0;
  return *this;
}

namespace {

// Prepares statement `id` on the store's connection once.
uint32_t Prepare(Store& store, StatementId id) {
  if (store.prepared[id]) return ERROR_SUCCESS;
  const char* types = kStatements[id].types;
  uint32_t oids[kStatementCount] = {};
  const int n = static_cast<int>(std::strlen(types));
  for (int i = 0; i < n; ++i) oids[i] = types[i] == 'b' ? kOidBytea : kOidInt8;
  const std::string name = "vx" + std::to_string(id);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQprepare(store.conn, name.c_str(), kStatements[id].sql, n, oids),
                                                  &PQclear);
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    return PQstatus(store.conn) == CONNECTION_BAD ? ERROR_UNEXP_NET_ERR
                                                  : StateError(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE));
  }
  store.prepared[id] = true;
  return ERROR_SUCCESS;
}

}  // namespace

int Query::Step() {
  if (rc_ != kOk && rc_ != kRow) return rc_;
  if (result_ != nullptr) {
    if (row_ + 1 < PQntuples(result_)) {
      ++row_;
      return rc_ = kRow;
    }
    // A walk in name order fetches its next page after the last name read.
    const bool paged = id_ == kSelectFromName || id_ == kSelectAfterName;
    if (!paged || PQntuples(result_) < kPageRows) return rc_ = kDone;
    texts_[1].assign(PQgetvalue(result_, row_, 1), static_cast<size_t>(PQgetlength(result_, row_, 1)));
    PQclear(result_);
    result_ = nullptr;
    id_ = kSelectAfterName;
    Blob(1, texts_[1].data(), static_cast<uint32_t>(texts_[1].size()));
  }
  uint32_t e = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (store_.conn == nullptr)
      return rc_ = static_cast<int>(store_.closed ? ERROR_INVALID_HANDLE : ERROR_UNEXP_NET_ERR);
    // Outside a transaction nothing can be lost with the connection: a
    // connection found dead there (the server restarted, or ended it,
    // while the store was idle) is made again at once and the statement
    // sent once more, so an idle drop costs no call a failure.
    const bool idle = PQtransactionStatus(store_.conn) == PQTRANS_IDLE;
    e = count_ > 0 ? Prepare(store_, id_) : ERROR_SUCCESS;
    if (e == ERROR_SUCCESS) {
      if (count_ > 0) {
        int formats[kMaxArguments + 1];
        std::fill(std::begin(formats), std::end(formats), 1);
        const std::string name = "vx" + std::to_string(id_);
        result_ = PQexecPrepared(store_.conn, name.c_str(), count_, values_, lengths_, formats, 1);
      } else {
        result_ = PQexec(store_.conn, kStatements[id_].sql);
      }
      ExecStatusType status = PQresultStatus(result_);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        // COMMIT of a transaction that a failure ended answers ROLLBACK:
        // its changes are gone.
        if (id_ == kCommit && std::strcmp(PQcmdStatus(result_), "COMMIT") != 0) {
          e = ERROR_GEN_FAILURE;
        } else {
          row_ = -1;
          return Step();
        }
      } else {
        e = PQstatus(store_.conn) == CONNECTION_BAD ? ERROR_UNEXP_NET_ERR
                                                    : StateError(PQresultErrorField(result_, PG_DIAG_SQLSTATE));
      }
      PQclear(result_);
      result_ = nullptr;
    }
    if (store_.conn == nullptr || PQstatus(store_.conn) != CONNECTION_BAD) break;
    DropConnection(store_);
    if (!idle || attempt != 0) break;
    store_.retryAtMs = 0;
    if (EnsureConnected(store_) != ERROR_SUCCESS) break;
  }
  return rc_ = static_cast<int>(e);
}

uint32_t Query::Run() {
  int rc;
  while ((rc = Step()) == kRow) {
  }
  return rc == kDone ? ERROR_SUCCESS : SqlError(rc);
}

int64_t Query::ColumnInt(int column) const {
  if (result_ == nullptr || row_ < 0 || PQgetisnull(result_, row_, column)) return 0;
  return GetBigEndian(reinterpret_cast<const uint8_t*>(PQgetvalue(result_, row_, column)),
                      PQgetlength(result_, row_, column));
}

const char* Query::ColumnText(int column) const {
  if (result_ == nullptr || row_ < 0) return "";
  return PQgetvalue(result_, row_, column);  // libpq ends every value with a zero byte
}

const void* Query::ColumnBlob(int column) const { return ColumnText(column); }

uint32_t Query::ColumnBytes(int column) const {
  if (result_ == nullptr || row_ < 0) return 0;
  return static_cast<uint32_t>(PQgetlength(result_, row_, column));
}

// ---- ReadSnapshot --------------------------------------------------------------

ReadSnapshot::ReadSnapshot(Store& store) : store_(store) {
  if (!store.inspecting || InTransaction(store)) return;
  begun_ = Query(store, kBeginRead).Run();
  open_ = begun_ == ERROR_SUCCESS;
}

ReadSnapshot::~ReadSnapshot() {
  if (open_ && InTransaction(store_)) Query(store_, kCommit).Run();
}

// ---- Transaction ---------------------------------------------------------------

Transaction::Transaction(Store& store, bool join)
    : store_(store),
      nested_(store.deferred && InTransaction(store)),
      joined_(join && nested_),
      begun_(joined_ ? ERROR_SUCCESS : Query(store, nested_ ? kSavepoint : kBegin).Run()) {
  if (begun_ != ERROR_SUCCESS) NoteLostWrites(store_, begun_);
}

Transaction::~Transaction() {
  if (begun_ != ERROR_SUCCESS || done_ || store_.conn == nullptr) {
    NoteLostWrites(store_, ERROR_UNEXP_NET_ERR);
    return;
  }
  if (joined_) {
    // No savepoint to go back to: the whole transaction goes, and its
    // deferred writes are written again from what was kept.
    LoseDeferredWrites(store_, ERROR_GEN_FAILURE);
    return;
  }
  if (nested_ && InTransaction(store_)) {
    Query(store_, kRollbackToSavepoint).Run();
    Query(store_, kReleaseSavepoint).Run();
  } else if (InTransaction(store_)) {
    Query(store_, kRollback).Run();
  }
  NoteLostWrites(store_, ERROR_GEN_FAILURE);
}

uint32_t Transaction::Commit() {
  if (begun_ != ERROR_SUCCESS) return begun_;
  uint32_t result = nested_ && !joined_ ? Query(store_, kReleaseSavepoint).Run() : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS && store_.timeEntry != 0) {
    // A deferred write's time waits: it commits with the rest.
    Query q(store_, kSetWritten);
    q.Int(1, store_.timeEntry).Int(2, static_cast<int64_t>(store_.time));
    store_.timeEntry = 0;
    result = q.Run();
  }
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
  ForgetRedo(store_);
  return ERROR_SUCCESS;
}

uint32_t Transaction::Defer(int64_t entry) {
  if (begun_ != ERROR_SUCCESS) return begun_;
  if (nested_ && !joined_) {
    if (uint32_t e = Query(store_, kReleaseSavepoint).Run()) return e;  // the destructor rolls back
  }
  done_ = true;
  store_.deferred = true;
  auto& entries = store_.deferredEntries;
  if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  return ERROR_SUCCESS;
}

uint32_t CommitDeferred(Store& store) {
  if (!store.deferred) return ERROR_SUCCESS;
  uint32_t result = FlushTail(store);
  if (result == ERROR_SUCCESS) result = InTransaction(store) ? Query(store, kCommit).Run() : ERROR_UNEXP_NET_ERR;
  if (result != ERROR_SUCCESS && InTransaction(store)) Query(store, kRollback).Run();
  if (result == ERROR_SUCCESS) {
    store.deferred = false;
    store.deferredChunks.clear();
    store.deferredEntries.clear();
    ForgetRedo(store);
  } else {
    NoteLostWrites(store, result);
  }
  return result;
}

void LoseDeferredWrites(Store& store, uint32_t error) {
  if (InTransaction(store)) Query(store, kRollback).Run();
  if (InTransaction(store)) DropConnection(store);  // a rollback that failed: the session cannot be trusted
  NoteLostWrites(store, error);
}

bool LostWrites(Store& store, int64_t entry, uint64_t size) {
  auto lost = std::find(store.lostEntries.begin(), store.lostEntries.end(), entry);
  if (lost == store.lostEntries.end()) return false;
  auto rewritten = store.rewrittenSinceLoss.find(entry);
  if (rewritten == store.rewrittenSinceLoss.end() || rewritten->second < size) return true;
  // Every byte was written again after the loss: nothing stale is left.
  store.lostEntries.erase(std::remove(store.lostEntries.begin(), store.lostEntries.end(), entry),
                          store.lostEntries.end());
  store.rewrittenSinceLoss.erase(rewritten);
  return false;
}

void NoteRewrite(Store& store, int64_t entry, uint64_t position, uint64_t end) {
  auto rewritten = store.rewrittenSinceLoss.find(entry);
  if (rewritten == store.rewrittenSinceLoss.end()) return;
  if (position <= rewritten->second && end > rewritten->second) rewritten->second = end;
}

// ---- Figures -------------------------------------------------------------------

uint32_t ReadUsage(Store& store, uint64_t* bytes, uint64_t* entries) {
  *bytes = *entries = 0;
  Query q(store, kSelectUsage);
  int rc = q.Step();
  if (rc != kRow) return rc == kDone ? ERROR_INVALID_DATA : SqlError(rc);
  int64_t b = q.ColumnInt(0), n = q.ColumnInt(1);
  *bytes = b > 0 ? static_cast<uint64_t>(b) : 0;
  *entries = n > 0 ? static_cast<uint64_t>(n) : 0;
  return ERROR_SUCCESS;
}

uint32_t DatabaseBytes(Store& store, uint64_t* bytes) {
  *bytes = 0;
  Query q(store, kDatabaseBytes);
  int rc = q.Step();
  if (rc != kRow) return SqlError(rc);
  int64_t b = q.ColumnInt(0);
  *bytes = b > 0 ? static_cast<uint64_t>(b) : 0;
  return ERROR_SUCCESS;
}

uint32_t ReplicationLagMs(Store& store) {
  if (store.conn == nullptr || InTransaction(store)) return kFigureUnknown;
  std::string value;
  bool null = true;
  uint32_t e = Single(store.conn,
                      "SELECT CASE WHEN pg_is_in_recovery() THEN "
                      "(extract(epoch FROM clock_timestamp() - pg_last_xact_replay_timestamp()) * 1000)::bigint "
                      "ELSE (SELECT (max(extract(epoch FROM replay_lag)) * 1000)::bigint FROM pg_stat_replication) END",
                      {}, &value, &null);
  if (e != ERROR_SUCCESS) {
    if (PQstatus(store.conn) == CONNECTION_BAD) DropConnection(store);
    return kFigureUnknown;
  }
  if (null) return kFigureUnknown;
  const int64_t ms = Integer(value);
  return ms < 0 ? 0 : ms >= kFigureUnknown ? kFigureUnknown - 1 : static_cast<uint32_t>(ms);
}

}  // namespace vaultix::pgstore
