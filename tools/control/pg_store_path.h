// Store paths of the PostgreSQL store: "pg:" followed by a libpq
// connection string in keyword=value form ("pg:host=/run/pg port=5432
// dbname=vaultix user=vx", or "pg:service=NAME" for a service of
// pg_service.conf), in which two keywords of the store's own name the
// volume inside the database and are taken out before libpq reads the
// rest:
//   machine=NAME  the machine the volume belongs to (the host name when
//                 not given);
//   drive=X       the protected drive (C when not given).
// The daemon and the command read the libpq part alike, through libpq's own
// parser, so what libpq would take is what is taken. Connection URIs are
// not store paths.
//
// A password never travels in a store path: it would sit in the command
// line, the machine's attach record and the log. The way to give one is
// libpq's password file (~/.pgpass, or $PGPASSFILE) or the service file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vaultix::control {

// The prefix that names the PostgreSQL store; compared without regard to
// ASCII case.
inline constexpr const char* kPgStorePrefix = "pg:";

// The volume type of the PostgreSQL store (device 0xCAF0 + 3).
inline constexpr uint32_t kPgStoreType = 3;

// Whether `path` names a PostgreSQL store (begins with "pg:").
bool IsPgStorePath(const std::string& path);

// What a PostgreSQL store path says, as written (nothing looked up: a
// service's settings stay in the service file).
struct PgStorePath {
  std::string connection;  // the libpq connection string: after "pg:", less machine= and drive=
  std::string machine;     // "" when not given
  std::string drive;       // "" when not given
  std::string host;        // host name, address or socket folder; "" when not given
  std::string port;        // "" when not given
  std::string database;    // "" when not given
  std::string user;        // "" when not given
  std::string service;     // "" when not given
};

// Reads the store path `path` ("pg:..."). Nothing, with *why, when it is
// not a PostgreSQL store path, is a URI, when libpq cannot parse the
// connection string, names a machine or drive twice, a drive that is no
// letter, or when it carries a password (the keyword `password`, or
// `sslpassword`): *why then points at the password file and the service
// file, and never repeats the password.
std::optional<PgStorePath> ParsePgStorePath(const std::string& path, std::string* why);

// The store path as it may be shown in a log or a status: every keyword's
// value kept except those of passwords, which are left out. A path libpq
// cannot parse is shown as "pg:(a connection string that does not parse)"
// since it may hold anything.
std::string RedactedPgStorePath(const std::string& path);

// `path` naming the machine `machine` when it names none (the machine's
// own store path as a mount or store init passes it on); as it is when it
// names one already or does not parse.
std::string PgStorePathForMachine(const std::string& path, const std::string& machine);

// The volume a parsed path names, in words: "machine NAME, drive C" (the
// host name standing in for a machine not given).
std::string PgVolumeText(const PgStorePath& p);

// Where the server of `p` is, in words: "socket /tmp/d, port 5433",
// "host db.example, port 5432", "service office" or "the libpq defaults".
std::string PgServerText(const PgStorePath& p);

}  // namespace vaultix::control
