// A PostgreSQL server of the test's own: initdb into a temporary folder,
// pg_ctl start listening only on a Unix socket in that folder, stopped and
// removed when the object goes. Nothing system-wide is used or touched.
//
// The PostgreSQL store takes its store path as
//   pg:<libpq connection string>      e.g. pg:host=/tmp/d port=5432 dbname=vx user=vx
//   pg:service=NAME                   a service from pg_service.conf
// and never a password in it: libpq's password file (~/.pgpass or
// PGPASSFILE) and the service file are the ways to give one.
// ConnectionString() answers the part after "pg:".
#pragma once

#include <string>

#include "tests/support/host_files.h"

namespace vaultix::testing {

class PgServer {
 public:
  // Starts the server (initdb, pg_ctl start, the database `database`
  // created). When it cannot start, Running() is false and Why() says why;
  // tests then skip with that reason.
  explicit PgServer(const std::string& database = "vaultix");
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool Running() const { return running_; }
  const std::string& Why() const { return why_; }

  // The libpq connection string of the server's database: the socket
  // folder, the port, the database and the superuser, no password.
  std::string ConnectionString() const { return ConnectionString(database_); }
  std::string ConnectionString(const std::string& database) const;
  const std::string& SocketDir() const { return dir_.Path(); }
  int Port() const { return port_; }

  // Creates another database on the server; false when it cannot.
  bool CreateDatabase(const std::string& name);

  // Runs `sql` on a fresh connection to `database` (the server's own one
  // when empty); answers the first column of the first row, or "" for a
  // command without rows. *error (when given) gets libpq's message on
  // failure, and the answer is "" then.
  std::string Query(const std::string& sql, std::string* error = nullptr, const std::string& database = "") const;

  // Stops the server (fast shutdown) and starts it again on the same
  // folder and socket; false when either fails.
  bool Restart();
  // Stops the server; Running() is false afterwards.
  void Stop();
  // Starts a stopped server again.
  bool Start();

  // The server's log so far, for failure messages.
  std::string Log() const;

 private:
  // Runs a PostgreSQL program (initdb, pg_ctl) as the user the server runs
  // as; answers the command's exit and keeps its output in *output.
  int RunAsServerUser(const std::string& commandLine, std::string* output) const;

  TempDir dir_;
  std::string database_;
  std::string binDir_;
  std::string runAs_;  // the unprivileged user when the tests run as root
  int port_ = 0;
  bool running_ = false;
  std::string why_;
};

// One server for a whole test program, started on first use and stopped
// at exit: tests that need only a database of their own share it.
PgServer& SharedPgServer();

// Runs `sql` on a fresh connection made with `connectionString`; answers
// the first column of the first row, or "" for a command without rows.
// *error (when given) gets libpq's message on failure ("" on success).
std::string PgQuery(const std::string& connectionString, const std::string& sql, std::string* error = nullptr);

// A fresh database on the shared server, named after `stem` and a counter;
// answers its connection string, or "" when the server is not running.
std::string FreshPgDatabase(const std::string& stem = "vx");

}  // namespace vaultix::testing
