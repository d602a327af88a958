// A PostgreSQL server of a benchmark's own, as the tests start theirs:
// initdb into a temporary folder, pg_ctl start listening on a Unix socket
// in that folder only (no TCP), one database, stopped and removed with the
// object. Run as an unprivileged user (postgres, else nobody) when the
// benchmark runs as root, since initdb refuses root.
#pragma once

#include <string>

namespace vaultix::bench {

class BenchPgServer {
 public:
  // Starts the server with the database `database`; ok() and error() tell
  // how it went.
  explicit BenchPgServer(const std::string& database);
  // Stops the server and removes its folder.
  ~BenchPgServer();
  BenchPgServer(const BenchPgServer&) = delete;
  BenchPgServer& operator=(const BenchPgServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The libpq connection string of the database (socket folder, port,
  // database, the superuser; no password).
  std::string ConnectionString() const;

 private:
  // Runs `command` with sh in the server folder, as the server's user;
  // its exit status.
  int RunAsServerUser(const std::string& command) const;

  std::string folder_;
  std::string database_;
  std::string runAs_;
  int port_ = 0;
  bool running_ = false;
  std::string error_;
};

}  // namespace vaultix::bench
