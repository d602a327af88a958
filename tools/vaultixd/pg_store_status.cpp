/*
 * Asks a PostgreSQL server for its role, version and replication lag, and renders the answer as
 * JSON. Probe finds the connection kept for the store path, reconnects if it is down and the retry
 * pause allows it, then runs one query that tells a primary from a standby and a second that reads
 * the lag for that role. What lasts between probes is the connection itself, the last error and
 * how slowly the last connect failed. An early return leaves its reason in the report, which
 * PgServerReportJson passes on.
 */
#include "tools/vaultixd/pg_store_status.h"

#include <libpq-fe.h>

#include <cstdlib>

#include "tools/control/pg_store_path.h"

namespace vaultix::daemon {
namespace {

using control::Json;
using Clock = std::chrono::steady_clock;

// Null gives an empty string. libpq ends its messages with a newline, which would otherwise end up
// inside the JSON text.
std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One query's rows, freed with it.
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Result Query(PGconn* c, const char* sql) { return Result(PQexec(c, sql), PQclear); }

// PQexec can return null, for example when memory runs out, so that is tested before the status.
bool RowsOk(const Result& r) { return r != nullptr && PQresultStatus(r.get()) == PGRES_TUPLES_OK; }

std::optional<double> NumberAt(const Result& r, int row, int column) {
  // PQgetvalue gives an empty string for an SQL NULL, which strtod would turn into a lag of 0; the
  // null test keeps "not reported" apart from "no lag".
  if (PQgetisnull(r.get(), row, column)) return std::nullopt;
  return std::strtod(PQgetvalue(r.get(), row, column), nullptr);
}

}  // namespace

struct PgStoreProbes::Connection {
  PGconn* conn = nullptr;
  std::string lastError;
  Clock::time_point lastAttempt{};
  bool lastAttemptSlow = false;  // the last failed connect took its time

  ~Connection() {
    if (conn != nullptr) PQfinish(conn);
  }
};

PgStoreProbes::PgStoreProbes() = default;
PgStoreProbes::~PgStoreProbes() = default;

// Erasing the entry runs the Connection destructor, which closes the connection. The slow-failure
// mark goes with it, so a later probe of the same path connects without waiting.
void PgStoreProbes::Forget(const std::string& storePath) { connections_.erase(storePath); }

PgServerReport PgStoreProbes::Probe(const std::string& storePath) {
  PgServerReport r;
  std::string why;
  std::optional<control::PgStorePath> path = control::ParsePgStorePath(storePath, &why);
  if (!path) {
    r.server = "unknown";
    r.connectionError = why;
    r.lagNotReported = "the server is not reached";
    return r;
  }
  r.server = control::PgServerText(*path);
  r.database = path->database;
  std::unique_ptr<Connection>& slot = connections_[storePath];
  if (slot == nullptr) slot = std::make_unique<Connection>();
  Connection& c = *slot;
  const bool up = c.conn != nullptr && PQstatus(c.conn) == CONNECTION_OK;
  if (!up) {
    // The pause runs from the start of the last attempt. A connect that gave up after 3 seconds is
    // answered from lastError until 15 seconds after it began; one refused in a few milliseconds
    // leaves lastAttemptSlow false and is tried again here.
    if (c.lastAttemptSlow && Clock::now() - c.lastAttempt < kRetryPause) {
      r.connectionError = c.lastError;
      r.lagNotReported = "the server is not reached";
      return r;
    }
    // A handle whose connection has gone bad still owns memory and a socket until PQfinish, and
    // conn is about to be overwritten.
    if (c.conn != nullptr) PQfinish(c.conn);
    c.lastAttempt = Clock::now();
    // The store's own settings, with a bounded wait and a name the
    // server's activity view shows; later keywords win in libpq.
    const std::string conninfo = path->connection + " connect_timeout=" + std::to_string(kConnectTimeoutSeconds) +
                                 " application_name=vaultixd-status";
    c.conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(c.conn) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied out before PQfinish frees it.
      c.lastError = Trimmed(PQerrorMessage(c.conn));
      c.lastAttemptSlow = Clock::now() - c.lastAttempt >= kSlowConnect;
      PQfinish(c.conn);
      c.conn = nullptr;
      r.connectionError = c.lastError;
      r.lagNotReported = "the server is not reached";
      return r;
    }
    // The server takes milliseconds: 3 * 1000 = 3000. It is a session setting, so it is sent once
    // per new connection and holds for the later probes on it.
    Query(c.conn, ("SET statement_timeout = " + std::to_string(kConnectTimeoutSeconds * 1000)).c_str());
  }
  // Where the connection really went: a service or the defaults name no
  // host in the path.
  r.server = (PQhost(c.conn) != nullptr && PQhost(c.conn)[0] == '/' ? "socket " : "host ") +
             std::string(PQhost(c.conn) != nullptr ? PQhost(c.conn) : "?") + ", port " +
             (PQport(c.conn) != nullptr ? PQport(c.conn) : "?");
  // The service name leads and the resolved place follows, as in "service main (host db, port
  // 5432)".
  if (!path->service.empty()) r.server = "service " + path->service + " (" + r.server + ")";
  r.database = PQdb(c.conn) != nullptr ? PQdb(c.conn) : "";
  Result recovery = Query(c.conn, "SELECT pg_is_in_recovery(), current_setting('server_version')");
  if (!RowsOk(recovery) || PQntuples(recovery.get()) != 1) {
    // The connection broke between two probes (a restart): say so now and
    // connect again at the next one.
    r.connectionError = Trimmed(PQerrorMessage(c.conn));
    // The message can be empty when the query itself succeeded but did not return exactly one row.
    if (r.connectionError.empty()) r.connectionError = "the server did not answer the probe";
    c.lastError = r.connectionError;
    c.lastAttemptSlow = false;  // the next probe connects again at once
    PQfinish(c.conn);
    // With conn null, the next probe finds the connection down and goes through the connect path.
    c.conn = nullptr;
    r.lagNotReported = "the server is not reached";
    return r;
  }
  r.connected = true;
  r.serverVersion = PQgetvalue(recovery.get(), 0, 1);
  // Results arrive as text, where a boolean is "t" or "f".
  const bool standby = PQgetvalue(recovery.get(), 0, 0)[0] == 't';
  r.role = standby ? "standby" : "primary";
  if (standby) {
    Result lag = Query(c.conn, "SELECT EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp())");
    if (RowsOk(lag) && PQntuples(lag.get()) == 1) r.standbyLagSeconds = NumberAt(lag, 0, 0);
    if (!r.standbyLagSeconds) r.lagNotReported = "not reported: the standby has replayed no transaction yet";
    return r;
  }
  // A standby with an empty application_name is shown by its address; one connected over a Unix
  // socket has no address either and becomes "local".
  Result standbys = Query(c.conn,
                          "SELECT coalesce(nullif(application_name, ''), client_addr::text, 'local'), state, "
                          "EXTRACT(EPOCH FROM replay_lag), pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn) "
                          "FROM pg_stat_replication ORDER BY 1");
  // The server has answered by now, so connected stays true and only the lag is missing.
  if (!RowsOk(standbys)) {
    r.lagNotReported = "not reported: pg_stat_replication cannot be read: " + Trimmed(PQerrorMessage(c.conn));
    return r;
  }
  for (int row = 0; row < PQntuples(standbys.get()); ++row) {
    PgStandbyLag s;
    s.name = PQgetvalue(standbys.get(), row, 0);
    s.state = PQgetvalue(standbys.get(), row, 1);
    s.replayLagSeconds = NumberAt(standbys, row, 2);
    // A negative difference must not reach the cast, since converting a negative double to an
    // unsigned integer is undefined.
    if (std::optional<double> bytes = NumberAt(standbys, row, 3); bytes && *bytes >= 0)
      s.replayLagBytes = static_cast<uint64_t>(*bytes);
    r.standbys.push_back(s);
  }
  if (r.standbys.empty()) r.lagNotReported = "not reported: no standby streams from this server";
  return r;
}

// Values that are not known are left out rather than written as null, so a reader must treat a
// missing key as not reported. The role and version appear only for a connected server.
Json PgServerReportJson(const PgServerReport& r) {
  Json connection{{"state", r.connected ? "connected" : "failed"}};
  if (!r.connected) connection["why"] = r.connectionError;
  Json replication = Json::object();
  if (r.standbyLagSeconds) replication["lagSeconds"] = *r.standbyLagSeconds;
  Json standbys = Json::array();
  for (const PgStandbyLag& s : r.standbys) {
    Json j{{"name", s.name}, {"state", s.state}};
    if (s.replayLagSeconds) j["replayLagSeconds"] = *s.replayLagSeconds;
    if (s.replayLagBytes) j["replayLagBytes"] = *s.replayLagBytes;
    standbys.push_back(j);
  }
  if (!standbys.empty()) replication["standbys"] = standbys;
  if (!r.lagNotReported.empty()) replication["notReported"] = r.lagNotReported;
  Json j{{"server", r.server}, {"database", r.database}, {"connection", connection}, {"replication", replication}};
  if (r.connected) {
    j["role"] = r.role;
    j["serverVersion"] = r.serverVersion;
  }
  return j;
}

}  // namespace vaultix::daemon
