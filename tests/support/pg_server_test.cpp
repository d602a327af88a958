// The PostgreSQL server fixture: it starts a server of its own that answers
// queries on its socket, survives a restart, and goes with its folder.
#include "tests/support/pg_server.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vaultix::testing {
namespace {

TEST(PgServerTest, StartsAnswersRestartsAndGoesWithItsFolder) {
  std::string folder;
  {
    PgServer server("fixture_db");
    if (!server.Running()) GTEST_SKIP() << "no PostgreSQL server: " << server.Why();
    folder = server.SocketDir();
    std::string error;
    EXPECT_EQ(server.Query("SELECT current_database()", &error), "fixture_db") << error;
    EXPECT_EQ(server.Query("SELECT 6 * 7", &error), "42") << error;
    // Only the Unix socket: the server listens on no TCP address.
    EXPECT_EQ(server.Query("SHOW listen_addresses", &error), "") << error;
    EXPECT_EQ(server.Query("SHOW unix_socket_directories", &error), folder) << error;
    ASSERT_TRUE(server.CreateDatabase("second"));
    EXPECT_EQ(server.Query("SELECT current_database()", &error, "second"), "second") << error;

    // Data written before a restart is there after it.
    server.Query("CREATE TABLE kept(v text); INSERT INTO kept VALUES ('before')", &error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(server.Restart()) << server.Why();
    EXPECT_EQ(server.Query("SELECT v FROM kept", &error), "before") << error;

    // A stopped server answers nothing, and the failure says so.
    server.Stop();
    EXPECT_EQ(server.Query("SELECT 1", &error), "");
    EXPECT_NE(error, "");
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PgServerTest, SharedServerGivesEachCallerADatabaseOfItsOwn) {
  std::string a = FreshPgDatabase("shared");
  if (a.empty()) GTEST_SKIP() << "no PostgreSQL server: " << SharedPgServer().Why();
  std::string b = FreshPgDatabase("shared");
  ASSERT_NE(a, b);
  std::string error;
  PgQuery(a, "CREATE TABLE only_in_a(v int); INSERT INTO only_in_a VALUES (7)", &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(PgQuery(a, "SELECT v FROM only_in_a", &error), "7") << error;
  PgQuery(b, "SELECT v FROM only_in_a", &error);
  EXPECT_NE(error, "") << "a table of one database is seen from another";
}

}  // namespace
}  // namespace vaultix::testing
