#include "tools/control/pg_store_path.h"

#include <libpq-fe.h>
#include <strings.h>

#include <memory>

namespace vaultix::control {
namespace {

// libpq's parse of a connection string, freed with it.
using ParsedOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

ParsedOptions Parse(const std::string& connection, std::string* why) {
  char* error = nullptr;
  ParsedOptions options(PQconninfoParse(connection.c_str(), &error), PQconninfoFree);
  if (options == nullptr && why != nullptr) {
    std::string text = error != nullptr ? error : "libpq has no memory to parse it";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    *why = "the PostgreSQL connection string does not parse: " + text;
  }
  PQfreemem(error);
  return options;
}

// libpq marks the options whose values are secret ("password",
// "sslpassword") with the display character '*'.
bool IsSecret(const PQconninfoOption& o) { return o.dispchar != nullptr && o.dispchar[0] == '*'; }

// `value` quoted as a connection string takes it: in single quotes, with
// quotes and backslashes escaped, when it is empty or holds a space.
std::string QuotedValue(const std::string& value) {
  bool plain = !value.empty();
  for (char c : value) plain = plain && c != ' ' && c != '\'' && c != '\\' && c != '\t' && c != '\n';
  if (plain) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

bool IsPgStorePath(const std::string& path) { return path.size() >= 3 && strncasecmp(path.c_str(), "pg:", 3) == 0; }

std::optional<PgStorePath> ParsePgStorePath(const std::string& path, std::string* why) {
  if (!IsPgStorePath(path)) {
    *why = "a PostgreSQL store path begins with pg: (pg:host=... dbname=... or pg:service=NAME)";
    return std::nullopt;
  }
  PgStorePath p;
  p.connection = path.substr(3);
  ParsedOptions options = Parse(p.connection, why);
  if (options == nullptr) return std::nullopt;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string keyword = o->keyword;
    if (IsSecret(*o)) {
      *why = "the store path gives a " + keyword +
             ", which would be kept in the command line, the attach record and the log: leave it out and put the "
             "password in the password file (~/.pgpass, or the file $PGPASSFILE names; one line "
             "host:port:database:user:password, mode 0600) or name a service of pg_service.conf "
             "(pg:service=NAME), whose password file libpq reads the same way";
      return std::nullopt;
    }
    if (keyword == "host" || (keyword == "hostaddr" && p.host.empty())) p.host = o->val;
    if (keyword == "port") p.port = o->val;
    if (keyword == "dbname") p.database = o->val;
    if (keyword == "user") p.user = o->val;
    if (keyword == "service") p.service = o->val;
  }
  return p;
}

std::string RedactedPgStorePath(const std::string& path) {
  if (!IsPgStorePath(path)) return path;
  ParsedOptions options = Parse(path.substr(3), nullptr);
  if (options == nullptr) return "pg:(a connection string that does not parse)";
  std::string out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || IsSecret(*o)) continue;
    out += (out.empty() ? "" : " ") + std::string(o->keyword) + "=" + QuotedValue(o->val);
  }
  return "pg:" + out;
}

std::string PgServerText(const PgStorePath& p) {
  std::string where;
  if (!p.host.empty()) where = (p.host[0] == '/' ? "socket " : "host ") + p.host;
  if (!p.port.empty()) where += (where.empty() ? "port " : ", port ") + p.port;
  if (!p.service.empty()) where = "service " + p.service + (where.empty() ? "" : " (" + where + ")");
  return where.empty() ? "the libpq defaults ($PGHOST, the default socket)" : where;
}

}  // namespace vaultix::control
