// PostgreSQL store paths as the command and the daemon read them: what is
// taken, what is refused (passwords above all), and what may be shown.
#include "tools/control/pg_store_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vaultix::control {
namespace {

// The prefix counts in either case, but only at the very start and with its colon, so a host path
// that merely contains `pg:` stays a host path.
TEST(PgStorePathTest, OnlyPathsBeginningWithPgAreStorePathsOfPostgresql) {
  EXPECT_TRUE(IsPgStorePath("pg:service=office"));
  EXPECT_TRUE(IsPgStorePath("PG:dbname=x"));
  EXPECT_FALSE(IsPgStorePath("S:\\VAULT"));
  EXPECT_FALSE(IsPgStorePath("/srv/pg:store"));
  EXPECT_FALSE(IsPgStorePath("pg"));
  std::string why;
  EXPECT_FALSE(ParsePgStorePath("/srv/vault", &why));
  EXPECT_NE(why.find("pg:"), std::string::npos) << why;
}

// `machine` and `drive` are vaultix's own keywords, unknown to libpq, so they are taken out
// wherever they stand and `connection` keeps the rest in order. Quotes survive only where needed:
// `'db.example'` loses them, `'a b'` keeps them.
TEST(PgStorePathTest, TheServerDatabaseUserAndVolumeAreReadAsLibpqReadsThem) {
  struct Case {
    const char* path;
    const char* connection;  // what libpq is given
    const char* host;
    const char* port;
    const char* database;
    const char* user;
    const char* service;
    const char* machine;
    const char* drive;
    const char* server;
  };
  const Case cases[] = {
      {"pg:host=/tmp/d port=5433 dbname=vx user=me", "host=/tmp/d port=5433 dbname=vx user=me", "/tmp/d", "5433", "vx",
       "me", "", "", "", "socket /tmp/d, port 5433"},
      {"pg:host = 'db.example' dbname='a b' machine=Laptop", "host=db.example dbname='a b'", "db.example", "", "a b",
       "", "", "Laptop", "", "host db.example"},
      {"pg:machine='front desk' service=office drive=d", "service=office", "", "", "", "", "office", "front desk", "d",
       "service office"},
      {"pg:hostaddr=10.0.0.5 dbname=v MACHINE=pc7", "hostaddr=10.0.0.5 dbname=v", "10.0.0.5", "", "v", "", "", "pc7",
       "", "host 10.0.0.5"},
      {"pg:", "", "", "", "", "", "", "", "", "the libpq defaults ($PGHOST, the default socket)"},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<PgStorePath> p = ParsePgStorePath(c.path, &why);
    // Stops the test here, since the lines below dereference `p`.
    ASSERT_TRUE(p) << c.path << ": " << why;
    EXPECT_EQ(p->connection, c.connection) << c.path;
    EXPECT_EQ(p->host, c.host) << c.path;
    EXPECT_EQ(p->port, c.port) << c.path;
    EXPECT_EQ(p->database, c.database) << c.path;
    EXPECT_EQ(p->user, c.user) << c.path;
    EXPECT_EQ(p->service, c.service) << c.path;
    EXPECT_EQ(p->machine, c.machine) << c.path;
    EXPECT_EQ(p->drive, c.drive) << c.path;
    // A host that is a directory reads as a socket, and a port is named only when the path gives
    // one. Without a host the service is shown, and without either, libpq's defaults.
    EXPECT_EQ(PgServerText(*p), c.server) << c.path;
  }
}

// The two keywords pick the volume, so a repeated or empty machine, or a drive that is not a
// single letter, is an error instead of a silent choice.
TEST(PgStorePathTest, AVolumeIsNamedOnceByMachineAndDriveLetter) {
  const char* refused[] = {"pg:dbname=v machine=a machine=b", "pg:dbname=v drive=CD", "pg:dbname=v machine=''",
                           "pg:dbname=v drive=1"};
  for (const char* path : refused) {
    std::string why;
    EXPECT_FALSE(ParsePgStorePath(path, &why)) << path;
    EXPECT_FALSE(why.empty()) << path;
  }
  // A mount passes its machine's name on, unless the path names one.
  EXPECT_EQ(PgStorePathForMachine("pg:dbname=v", "front desk"), "pg:dbname=v machine='front desk'");
  // A machine already in the path wins, and the path comes back unchanged.
  EXPECT_EQ(PgStorePathForMachine("pg:dbname=v machine=pc7", "other"), "pg:dbname=v machine=pc7");
  std::string why;
  // The name has a space, so parsing the built path again proves that the quotes put around it are
  // read back correctly.
  std::optional<PgStorePath> p = ParsePgStorePath(PgStorePathForMachine("pg:dbname=v", "front desk"), &why);
  ASSERT_TRUE(p) << why;
  EXPECT_EQ(p->machine, "front desk");
  // The path names no drive, and the text shows C for it.
  EXPECT_EQ(PgVolumeText(*p), "machine front desk, drive C");
}

// libpq itself accepts URIs, so this refusal is vaultix's own rule, and the message names the form
// to use instead.
TEST(PgStorePathTest, AUriIsNoStorePath) {
  for (const char* path : {"pg:postgresql://me@db.example:6000/vault", "pg:postgres://db.example/vault"}) {
    std::string why;
    EXPECT_FALSE(ParsePgStorePath(path, &why)) << path;
    EXPECT_NE(why.find("keyword=value"), std::string::npos) << why;
  }
}

// The refusal must hold for every form a password can take here: bare, quoted, inside a URI, in
// mixed case and as `sslpassword`. A URI carrying one gets the password message, not just the one
// about URIs.
TEST(PgStorePathTest, APasswordInAnySpellingIsRefusedWithoutRepeatingIt) {
  const char* secret = "Sw0rdf1sh";
  const std::string paths[] = {
      std::string("pg:host=/tmp/d dbname=vx password=") + secret,
      std::string("pg:password='") + secret + "' dbname=vx",
      std::string("pg:postgresql://me:") + secret + "@db.example/vault",
      std::string("pg:machine=pc7 PassWord=") + secret,
      std::string("pg:dbname=vx sslpassword=") + secret,
  };
  for (const std::string& path : paths) {
    std::string why;
    EXPECT_FALSE(ParsePgStorePath(path, &why)) << path;
    EXPECT_EQ(why.find(secret), std::string::npos) << why;
    // The message has to name both places where libpq can find a password, so the user knows where
    // to move it.
    EXPECT_NE(why.find(".pgpass"), std::string::npos) << why;
    EXPECT_NE(why.find("pg_service.conf"), std::string::npos) << why;
    // Redaction is checked apart from parsing, because a refused path may still be logged.
    EXPECT_EQ(RedactedPgStorePath(path).find(secret), std::string::npos) << RedactedPgStorePath(path);
  }
}

// libpq's own parse errors can quote the offending word, which may be a misplaced password, so
// `why` must not pass them on.
TEST(PgStorePathTest, AConnectionStringLibpqCannotParseIsRefusedAndNeverShown) {
  const std::string paths[] = {"pg:host=/tmp/d nosuchkeyword=Sw0rdf1sh", "pg:dbname='open quote Sw0rdf1sh",
                               "pg:dbname=vx Sw0rdf1sh"};
  for (const std::string& path : paths) {
    std::string why;
    EXPECT_FALSE(ParsePgStorePath(path, &why)) << path;
    EXPECT_NE(why.find("does not parse"), std::string::npos) << why;
    EXPECT_EQ(why.find("Sw0rdf1sh"), std::string::npos) << why;
    // Without a parse nobody can tell which part is secret, so the whole string is replaced.
    EXPECT_EQ(RedactedPgStorePath(path), "pg:(a connection string that does not parse)");
  }
}

TEST(PgStorePathTest, TheRedactedPathConnectsAsTheOriginalDoes) {
  // What a log shows is a connection string of its own that libpq reads to
  // the same settings (quoting kept where a value needs it).
  const std::string original =
      "pg:host=/tmp/d port=5433 dbname='my vault' user=o\\'brien application_name=vx machine='front desk'";
  std::string redacted = RedactedPgStorePath(original);
  std::string why;
  std::optional<PgStorePath> a = ParsePgStorePath(original, &why);
  // The redacted text goes through the same parser, so lost quoting would show up as a failed
  // parse or a changed value.
  std::optional<PgStorePath> b = ParsePgStorePath(redacted, &why);
  ASSERT_TRUE(a && b) << redacted << ": " << why;
  EXPECT_EQ(a->host, b->host);
  EXPECT_EQ(a->machine, b->machine);
  EXPECT_EQ(a->port, b->port);
  EXPECT_EQ(a->database, "my vault");
  EXPECT_EQ(b->database, "my vault");
  // The original escapes the apostrophe with a backslash outside quotes; the name must survive
  // being unescaped and written out again.
  EXPECT_EQ(b->user, "o'brien");
  EXPECT_NE(redacted.find("application_name=vx"), std::string::npos) << redacted;
  // Paths of other stores pass through untouched, so callers need not check the kind first.
  EXPECT_EQ(RedactedPgStorePath("S:\\VAULT"), "S:\\VAULT");
}

}  // namespace
}  // namespace vaultix::control
