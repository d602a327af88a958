/*
 * Sets up a throwaway PostgreSQL cluster in a temporary folder and tears it down with the object.
 * The constructor runs its steps in a fixed order, from the tool check to creating the database,
 * and ends at the first failure with its text in error_. Server commands go through
 * RunAsServerUser, whose shell starts in the folder, so data and the logs can be named by relative
 * paths. The destructor reads from running_ and folder_ how far the constructor came.
 */
#include "bench/support/pg_bench_server.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bench/support/host_files.h"

namespace vaultix::bench {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// Makes one shell word: it's becomes 'it'\''s', which closes the quotes, adds an escaped one and
// opens them again.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

BenchPgServer::BenchPgServer(const std::string& database) : database_(database) {
  for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
    if (access((std::string(kBinDir) + "/" + tool).c_str(), X_OK) != 0) {
      error_ = std::string("the PostgreSQL server is not installed (") + kBinDir + "/" + tool +
               "; scripts/install-deps installs postgresql)";
      return;
    }
  }
  folder_ = MakeTempFolder("vaultix-bench-pg", &error_);
  if (folder_.empty()) return;
  if (geteuid() == 0) {
    for (const char* name : {"postgres", "nobody"}) {
      if (runAs_.empty() && getpwnam(name) != nullptr) runAs_ = name;
    }
    if (runAs_.empty()) {
      error_ = "running as root and no unprivileged user (postgres, nobody) to run the server as";
      return;
    }
    struct passwd* pw = getpwnam(runAs_.c_str());
    // initdb creates data in this folder as the other user, so that user has to own it first.
    if (chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "cannot give the server folder to " + runAs_;
      return;
    }
  }
  // The range is 40000 to 59999: pid 12345 gives 52345, pid 65000 gives 45000.
  port_ = 40000 + static_cast<int>(getpid() % 20000);
  if (RunAsServerUser(std::string(kBinDir) + "/initdb --no-sync --auth=trust --username=vaultix --encoding=UTF8 " +
                      "--locale=C -D data > initdb.log 2>&1") != 0) {
    error_ = "initdb failed (see " + folder_ + "/initdb.log)";
    return;
  }
  // As the tests' server: the folder's socket only. Durability as a real
  // server keeps it (fsync on), since the commits are what is measured.
  {
    std::ofstream conf(folder_ + "/data/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = ''\nunix_socket_directories = " << Quoted(folder_) << "\nport = " << port_
         << "\nmax_connections = 40\n";
  }
  if (RunAsServerUser(std::string(kBinDir) + "/pg_ctl start -w -t 60 -D data -l server.log > pg_ctl.log 2>&1") != 0) {
    error_ = "pg_ctl start failed (see " + folder_ + "/server.log)";
    return;
  }
  // Set before the database is created, so that a failure there still stops the server.
  running_ = true;
  if (RunAsServerUser(std::string(kBinDir) + "/psql -q -h " + Quoted(folder_) + " -p " + std::to_string(port_) +
                      " -U vaultix -d postgres -c " + Quoted("CREATE DATABASE \"" + database_ + "\"") +
                      " > createdb.log 2>&1") != 0) {
    error_ = "cannot create the database " + database_ + " (see " + folder_ + "/createdb.log)";
  }
}

BenchPgServer::~BenchPgServer() {
  if (running_) RunAsServerUser(std::string(kBinDir) + "/pg_ctl stop -w -t 60 -m fast -D data > /dev/null 2>&1");
  if (!folder_.empty()) RemoveFolderTree(folder_);
}

std::string BenchPgServer::ConnectionString() const {
  return "host=" + folder_ + " port=" + std::to_string(port_) + " dbname=" + database_ + " user=vaultix";
}

int BenchPgServer::RunAsServerUser(const std::string& command) const {
  std::string line = "cd " + Quoted(folder_) + " && ";
  if (!runAs_.empty()) line += "exec setpriv --reuid=" + runAs_ + " --regid=$(id -g " + runAs_ + ") --init-groups ";
  // The command is quoted as a whole, so its redirections are opened by the inner shell, under the
  // server's user.
  line += "sh -c " + Quoted(command);
  return RunProgram({"sh", "-c", line});
}

}  // namespace vaultix::bench
