/*
 * Turns a pg: store path into the volume it names and the connection string libpq takes, and
 * builds the texts that describe either. ParsePgStorePath splits the settings, refuses password
 * keywords, takes out machine and drive, writes the rest anew and has libpq parse that. The split
 * has to come first, because libpq would reject the two keywords that are not its own. Redaction
 * and PgStorePathForMachine go through the same parser, so a path it refuses is replaced by a
 * fixed text in the one and handed back unchanged in the other. No connection to a server is
 * opened.
 */
#include "tools/control/pg_store_path.h"

#include <libpq-fe.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <vector>

namespace vaultix::control {
namespace {

// libpq's parse of a connection string, freed with it.
using ParsedOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// A null result means failure, with the reason in *why unless the caller passed null for it. libpq
// owns the message, so its text is copied before it is freed.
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
  // An empty value must be quoted too, or the next setting would be read as its value. it's
  // becomes 'it\'s'.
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

// One setting with quotes and escapes already removed, so the value has to pass through
// QuotedValue before it goes into a connection string again.
struct Pair {
  std::string keyword;
  std::string value;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits a keyword=value connection string as libpq does (blanks around
// '=', values in single quotes or bare, a backslash escaping the next
// character in either). False with *why when it does not split.
bool SplitPairs(const std::string& text, std::vector<Pair>* pairs, std::string* why) {
  size_t at = 0;
  const size_t end = text.size();
  for (;;) {
    while (at < end && IsBlank(text[at])) ++at;
    // Empty text ends here as well, with success and no pairs, so "pg:" alone is a valid path that
    // leaves every setting to its default.
    if (at == end) return true;
    Pair p;
    while (at < end && text[at] != '=' && !IsBlank(text[at])) p.keyword += text[at++];
    while (at < end && IsBlank(text[at])) ++at;
    if (at == end || text[at] != '=') {
      // The word is not repeated: it may be a password typed without its keyword.
      *why = "the PostgreSQL connection string does not parse: a word is followed by no \"=\" (keyword=value)";
      return false;
    }
    // Blanks after the = are skipped before the value starts, so "host= port=5432" gives host the
    // value "port=5432".
    ++at;
    while (at < end && IsBlank(text[at])) ++at;
    if (at < end && text[at] == '\'') {
      ++at;
      bool closed = false;
      while (at < end) {
        char c = text[at++];
        // The escaped character is taken whatever it is, so \' does not close the value. A
        // backslash at the very end of the text has nothing to escape and is kept.
        if (c == '\\' && at < end) {
          p.value += text[at++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          p.value += c;
        }
      }
      if (!closed) {
        *why = "the PostgreSQL connection string does not parse: a quoted value of \"" + p.keyword + "\" is not closed";
        return false;
      }
    } else {
      while (at < end && !IsBlank(text[at])) {
        char c = text[at++];
        if (c == '\\' && at < end) c = text[at++];
        p.value += c;
      }
    }
    pairs->push_back(std::move(p));
  }
}

// Takes the keyword alone, so the value cannot reach the message.
std::string PasswordRefusal(const std::string& keyword) {
  return "the store path gives a " + keyword +
         ", which would be kept in the command line, the attach record and the log: leave it out and put the "
         "password in the password file (~/.pgpass, or the file $PGPASSFILE names; one line "
         "host:port:database:user:password, mode 0600) or name a service of pg_service.conf "
         "(pg:service=NAME), whose password file libpq reads the same way";
}

std::string LocalHostName() {
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the name is
  // terminated even when it is cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

}  // namespace

bool IsPgStorePath(const std::string& path) { return path.size() >= 3 && strncasecmp(path.c_str(), "pg:", 3) == 0; }

std::optional<PgStorePath> ParsePgStorePath(const std::string& path, std::string* why) {
  if (!IsPgStorePath(path)) {
    *why = "a PostgreSQL store path begins with pg: (pg:host=... dbname=... or pg:service=NAME)";
    return std::nullopt;
  }
  const std::string rest = path.substr(3);
  size_t first = rest.find_first_not_of(" \t");
  // compare stops at the end of the text, so a rest shorter than the prefix simply does not match.
  if (first != std::string::npos &&
      (rest.compare(first, 13, "postgresql://") == 0 || rest.compare(first, 11, "postgres://") == 0)) {
    *why =
        "a PostgreSQL store path takes keyword=value settings, not a URI: pg:host=HOST port=PORT dbname=DB user=USER "
        "(a password goes in ~/.pgpass or a service of pg_service.conf, never in the path)";
    return std::nullopt;
  }
  std::vector<Pair> pairs;
  if (!SplitPairs(rest, &pairs, why)) return std::nullopt;
  // Refused before libpq reads it, in any case, so that the answer says
  // where a password goes (and libpq's message never carries it).
  for (const Pair& pair : pairs) {
    if (strcasecmp(pair.keyword.c_str(), "password") == 0 || strcasecmp(pair.keyword.c_str(), "sslpassword") == 0) {
      *why = PasswordRefusal(pair.keyword);
      return std::nullopt;
    }
  }
  PgStorePath p;
  for (const Pair& pair : pairs) {
    const bool machine = strcasecmp(pair.keyword.c_str(), "machine") == 0;
    const bool drive = strcasecmp(pair.keyword.c_str(), "drive") == 0;
    if (!machine && !drive) {
      // "pg:host=/run/pg machine=m1 dbname=v" leaves the connection "host=/run/pg dbname=v" and
      // the machine m1. Quoting again keeps a value with blanks in one piece when libpq splits the
      // string.
      p.connection += (p.connection.empty() ? "" : " ") + pair.keyword + "=" + QuotedValue(pair.value);
      continue;
    }
    std::string& field = machine ? p.machine : p.drive;
    // A filled field means the keyword came before. This test holds only because empty values are
    // refused here too.
    if (!field.empty() || pair.value.empty()) {
      *why = "the store path gives " + pair.keyword + (pair.value.empty() ? " empty" : " twice") +
             ": it names one volume, of one machine and one drive";
      return std::nullopt;
    }
    field = pair.value;
  }
  // The cast matters because isalpha is undefined for negative char values. The letter keeps the
  // case it was written in.
  if (!p.drive.empty() && !(p.drive.size() == 1 && std::isalpha(static_cast<unsigned char>(p.drive[0])))) {
    *why = "the store path's drive=" + p.drive + " is no drive letter";
    return std::nullopt;
  }
  ParsedOptions options = Parse(p.connection, why);
  if (options == nullptr) return std::nullopt;
  // libpq ends the array with an entry whose keyword is null.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    // PQconninfoParse fills in no defaults, so an option without a value was not in the string and
    // its field stays empty.
    if (o->val == nullptr) continue;
    const std::string keyword = o->keyword;
    // This goes by libpq's own marking, so it also catches secret options that the two names
    // checked above do not cover.
    if (IsSecret(*o)) {
      *why = PasswordRefusal(keyword);
      return std::nullopt;
    }
    // host wins over hostaddr in whichever order libpq lists them: it overwrites, while hostaddr
    // only fills an empty field.
    if (keyword == "host" || (keyword == "hostaddr" && p.host.empty())) p.host = o->val;
    if (keyword == "port") p.port = o->val;
    if (keyword == "dbname") p.database = o->val;
    if (keyword == "user") p.user = o->val;
    if (keyword == "service") p.service = o->val;
  }
  return p;
}

std::string PgStorePathForMachine(const std::string& path, const std::string& machine) {
  std::string why;
  std::optional<PgStorePath> p = ParsePgStorePath(path, &why);
  if (!p || !p->machine.empty()) return path;
  // "pg:host=h" with the machine "m 1" becomes "pg:host=h machine='m 1'".
  return path + " machine=" + QuotedValue(machine);
}

std::string PgVolumeText(const PgStorePath& p) {
  return "machine " + (p.machine.empty() ? LocalHostName() + " (the host name)" : p.machine) + ", drive " +
         (p.drive.empty() ? std::string("C") : p.drive);
}

std::string RedactedPgStorePath(const std::string& path) {
  if (!IsPgStorePath(path)) return path;
  const std::string unparsable = "pg:(a connection string that does not parse)";
  std::vector<Pair> pairs;
  std::string why;
  if (!SplitPairs(path.substr(3), &pairs, &why)) return unparsable;
  std::string out;
  for (const Pair& pair : pairs) {
    const std::string keyword = pair.keyword;
    // Password pairs are dropped before the parse below, which would otherwise refuse the path for
    // having them.
    if (strcasecmp(keyword.c_str(), "password") == 0 || strcasecmp(keyword.c_str(), "sslpassword") == 0) continue;
    out += (out.empty() ? "" : " ") + keyword + "=" + QuotedValue(pair.value);
  }
  // Whatever libpq would not read may be a mistyped secret: not shown.
  std::optional<PgStorePath> parsed = ParsePgStorePath("pg:" + out, &why);
  // The parse serves only as a test. The text shown is built from the pairs, so machine= and
  // drive= stay in it, which p.connection would lack.
  return parsed ? "pg:" + out : unparsable;
}

std::string PgServerText(const PgStorePath& p) {
  std::string where;
  // A host that starts with a slash is a socket directory to libpq, not a name.
  if (!p.host.empty()) where = (p.host[0] == '/' ? "socket " : "host ") + p.host;
  if (!p.port.empty()) where += (where.empty() ? "port " : ", port ") + p.port;
  // A service comes first, with settings given beside it in brackets: "service office (host db,
  // port 5432)".
  if (!p.service.empty()) where = "service " + p.service + (where.empty() ? "" : " (" + where + ")");
  return where.empty() ? "the libpq defaults ($PGHOST, the default socket)" : where;
}

}  // namespace vaultix::control
