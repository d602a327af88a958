/*
 * Sets up and runs a private PostgreSQL server through its command-line tools, and queries it
 * through libpq. The constructor checks the tools, picks an account, runs initdb, appends
 * settings, starts the server and creates the database; a failing step leaves its reason in why_
 * and running_ false. Server programs go through RunAsServerUser, while SQL goes through PgQuery,
 * which opens a connection for each call.
 */
#include "tests/support/pg_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "tests/support/shell.h"

namespace vaultix::testing {

namespace fs = std::filesystem;

namespace {

// Debian's server binaries; VAULTIX_PG_BIN points elsewhere when set.
std::string ServerBinDir() {
  // A variable that is set but empty counts as unset.
  const char* env = getenv("VAULTIX_PG_BIN");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/usr/lib/postgresql/15/bin");
}

// initdb refuses to run as root: the server then runs as an unprivileged
// account, postgres when the package made one, else nobody.
std::string UnprivilegedUser() {
  for (const char* name : {"postgres", "nobody"}) {
    if (getpwnam(name) != nullptr) return name;
  }
  return "";
}

// Adds no escaping, so the value must not contain a single quote.
std::string Quoted(const std::string& value) { return "'" + value + "'"; }

}  // namespace

PgServer::PgServer(const std::string& database) : dir_("vaultix-pg-"), database_(database) {
  binDir_ = ServerBinDir();
  if (dir_.Path().empty()) {
    why_ = "no temporary folder for the server";
    return;
  }
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    // pg_ctl launches postgres itself, so initdb and pg_ctl alone are not enough.
    if (access((binDir_ + "/" + tool).c_str(), X_OK) != 0) {
      why_ = "PostgreSQL server binaries missing (" + binDir_ + "/" + tool + "); install postgresql";
      return;
    }
  }
  if (geteuid() == 0) {
    runAs_ = UnprivilegedUser();
    if (runAs_.empty()) {
      why_ = "running as root and no unprivileged user (postgres, nobody) to run the server as";
      return;
    }
    struct passwd* pw = getpwnam(runAs_.c_str());
    // mkdtemp makes the folder for its owner alone, here root, so the server's account could not
    // create data/ or the socket in it without this.
    if (chown(dir_.Path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      why_ = "cannot give the server folder to " + runAs_;
      return;
    }
  }
  // A port of the process's own keeps the socket and lock names apart
  // from any other server, though the folder alone would already do.
  port_ = 20000 + static_cast<int>(getpid() % 20000);
  std::string output;
  // Trust authentication lets ConnectionString do without a password, and the superuser named here
  // must match the user it gives.
  int rc =
      RunAsServerUser(binDir_ + "/initdb --no-sync --auth=trust --username=vaultix --encoding=UTF8 --locale=C -D " +
                          ShellQuote(dir_.Path("data")),
                      &output);
  if (rc != 0) {
    why_ = "initdb failed: " + output;
    return;
  }
  // The server listens on the folder's socket only; no TCP at all.
  std::string conf = "\nlisten_addresses = ''\nunix_socket_directories = " + Quoted(dir_.Path()) +
                     "\nport = " + std::to_string(port_) +
                     "\nfsync = off\nmax_connections = 60\nshared_buffers = 16MB\n";
  std::string confPath = dir_.Path("data/postgresql.conf");
  // PostgreSQL takes the last value given for a setting, so appending overrides what initdb wrote.
  // The old text is read before the file is truncated, and rewriting it in place keeps its owner.
  WriteHostFile(confPath, ReadHostFile(confPath) + conf);
  if (!Start()) return;
  // initdb already creates a database called postgres, so that one needs no creating.
  if (database_ != "postgres" && !CreateDatabase(database_)) {
    why_ = "cannot create the database " + database_;
    Stop();
  }
}

// Stop runs before the members are destroyed, so the server is down by the time dir_ removes its
// folder.
PgServer::~PgServer() { Stop(); }

int PgServer::RunAsServerUser(const std::string& commandLine, std::string* output) const {
  // The server user cannot enter the test's working folder; start in ours.
  std::string line = "cd " + ShellQuote(dir_.Path()) + " && ";
  if (!runAs_.empty()) {
    // The shell works out the group id when the line runs. HOME is moved to the server folder
    // because root's own home may be closed to this account. commandLine goes in unquoted, so
    // callers quote their own paths.
    line += "setpriv --reuid=" + runAs_ + " --regid=$(id -g " + runAs_ +
            ") --init-groups env HOME=" + ShellQuote(dir_.Path()) + " " + commandLine;
  } else {
    line += commandLine;
  }
  CommandRun run = RunShell(line);
  *output = run.out + run.err;
  return run.exit;
}

bool PgServer::Start() {
  if (running_) return true;
  std::string output;
  // With -w, pg_ctl returns once the server is ready or 60 seconds have passed, so queries can
  // follow a zero exit at once. The -l file is the one Log() reads.
  int rc = RunAsServerUser(binDir_ + "/pg_ctl start -w -t 60 -D " + ShellQuote(dir_.Path("data")) + " -l " +
                               ShellQuote(dir_.Path("server.log")),
                           &output);
  if (rc != 0) {
    why_ = "pg_ctl start failed: " + output + "\n" + Log();
    return false;
  }
  running_ = true;
  return true;
}

void PgServer::Stop() {
  if (!running_) return;
  std::string output;
  // Fast mode ends open sessions instead of waiting for clients to leave, so a connection a test
  // still holds does not block the stop.
  RunAsServerUser(binDir_ + "/pg_ctl stop -w -t 60 -m fast -D " + ShellQuote(dir_.Path("data")), &output);
  running_ = false;
}

bool PgServer::Restart() {
  // Does nothing when the server is already stopped, so Restart then just starts it.
  Stop();
  return Start();
}

std::string PgServer::ConnectionString(const std::string& database) const {
  // A host beginning with a slash makes libpq use a socket in that folder, and the port only
  // selects the socket's file name. Process 45123, for example, gets port 20000 + 5123 = 25123.
  return "host=" + dir_.Path() + " port=" + std::to_string(port_) + " dbname=" + database + " user=vaultix";
}

bool PgServer::CreateDatabase(const std::string& name) {
  std::string error;
  // Connects to postgres because that database exists from initdb on, even before the server's own
  // one is created.
  Query("CREATE DATABASE \"" + name + "\"", &error, "postgres");
  if (!error.empty()) why_ = "CREATE DATABASE " + name + ": " + error;
  return error.empty();
}

std::string PgServer::Query(const std::string& sql, std::string* error, const std::string& database) const {
  return PgQuery(ConnectionString(database.empty() ? database_ : database), sql, error);
}

std::string PgQuery(const std::string& connectionString, const std::string& sql, std::string* error) {
  // libpq wants PQfinish even after a failed connection, and the error text belongs to the
  // connection, so it is copied out before the deleter runs.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(connectionString.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    if (error != nullptr) *error = PQerrorMessage(conn.get());
    return "";
  }
  // PQexec accepts several statements in one string but returns only the last one's result.
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    if (error != nullptr) *error = PQresultErrorMessage(result.get());
    return "";
  }
  if (error != nullptr) error->clear();
  if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0) {
    // An SQL NULL also comes back as "", so callers cannot tell it from a result without rows.
    return PQgetvalue(result.get(), 0, 0);
  }
  return "";
}

std::string PgServer::Log() const { return ReadHostFile(dir_.Path("server.log")); }

PgServer& SharedPgServer() {
  // Built on first use, stopped by its destructor when the program ends.
  static PgServer server("vaultix");
  return server;
}

std::string FreshPgDatabase(const std::string& stem) {
  static std::atomic<int> counter{0};
  PgServer& server = SharedPgServer();
  if (!server.Running()) return "";
  // In process 4321 the first two calls with stem "shared" give shared_4321_0 and shared_4321_1;
  // the atomic counter keeps names distinct across threads.
  std::string name = stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  if (!server.CreateDatabase(name)) return "";
  return server.ConnectionString(name);
}

}  // namespace vaultix::testing
