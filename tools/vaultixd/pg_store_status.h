// What the daemon tells of the server behind an attached PostgreSQL store:
// where it is (host or socket, port, database), whether it answers, and the
// replication lag where the server reports one. The daemon asks the server
// itself, through libpq with the store's own connection string (so the
// same password file and service file apply), on a connection of its own
// that it keeps per store: the provider's connections are the engine's and
// are not shared.
//
// The lag, as PostgreSQL reports it:
// - on a primary, per standby streaming from it (pg_stat_replication):
//   the replay lag in seconds (NULL there, so "not reported", once a
//   standby has caught up and nothing new is written) and how many bytes of
//   WAL it has still to replay;
// - on a standby, the age of the last transaction it replayed
//   (now() - pg_last_xact_replay_timestamp()), not reported before it has
//   replayed one;
// - a primary with no standby reports none.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/control/protocol.h"

namespace vaultix::daemon {

struct PgStandbyLag {
  std::string name;  // application_name, or the client address
  std::string state;
  std::optional<double> replayLagSeconds;
  std::optional<uint64_t> replayLagBytes;
};

struct PgServerReport {
  std::string server;    // "socket /tmp/d, port 5433", "host db.example, port 5432"
  std::string database;  // "" when the server was not reached and the path names none
  bool connected = false;
  std::string connectionError;  // why not, when not connected
  std::string role;             // "primary" or "standby" when connected
  std::string serverVersion;    // "15.18" when connected
  // On a standby: the age of the last replayed transaction.
  std::optional<double> standbyLagSeconds;
  std::vector<PgStandbyLag> standbys;  // on a primary
  std::string lagNotReported;          // why no lag is reported, when none is
};

// The report as JSON: {server, database, connection: {state: "connected" |
// "failed", why?}, role?, serverVersion?, replication: {lagSeconds?,
// standbys: [...], notReported?}}.
control::Json PgServerReportJson(const PgServerReport& r);

// The daemon's connections to the servers of its PostgreSQL stores, one per
// store path, opened at the first probe and opened again at the next probe
// after a failure. A connect that failed only after kSlowConnect or more
// (a host that does not answer: the agent's thread waits for it) is tried
// again at most once per kRetryPause; one refused at once (a server that is
// down on a host that answers) at every probe, so the status shows the
// server back as soon as it is. Used from the agent's thread only.
class PgStoreProbes {
 public:
  PgStoreProbes();
  ~PgStoreProbes();
  PgStoreProbes(const PgStoreProbes&) = delete;
  PgStoreProbes& operator=(const PgStoreProbes&) = delete;

  static constexpr std::chrono::seconds kRetryPause{15};
  static constexpr std::chrono::milliseconds kSlowConnect{1000};
  // connect_timeout given to libpq, and the statement timeout of the probe.
  static constexpr int kConnectTimeoutSeconds = 3;

  // The report for the store path `storePath` ("pg:..."): asks the server
  // now when the connection is up or may be tried again, else answers the
  // last failure.
  PgServerReport Probe(const std::string& storePath);

  // Forgets the connection of a store path (its store was detached).
  void Forget(const std::string& storePath);

 private:
  struct Connection;
  std::map<std::string, std::unique_ptr<Connection>> connections_;
};

}  // namespace vaultix::daemon
