// The PostgreSQL store on a server of the test's own: store paths and the
// password rule, content in chunks (across chunk boundaries, sparse
// extension, set size, a small write changing one chunk row), volumes of
// several machines in one database, the advisory lock that keeps a volume
// to one engine, a connection the server ends (the call fails, the next one
// connects again, nothing is lost), and what a crash of the holder leaves:
// the update marker, the bracket's writes rolled back, the lock free.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ifs/ioreq.h"
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store.h"
#include "tests/providers/provider_fixture.h"
#include "tests/support/pg_server.h"
#include "tests/support/w32_assert.h"

namespace vaultix::pgstore {
namespace {

constexpr uint32_t kReadWrite = ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE;
constexpr uint32_t kReadOnly = ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE;
constexpr uint32_t kMarker = 0x80;
constexpr uint32_t kChunk = kContentChunkBytes;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// A Unix socket listening at `path` that counts the connections made to it
// and ends each at once, as a server that is not there would.
class SocketCounter {
 public:
  explicit SocketCounter(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
      return;
    }
    listening_ = true;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (stop_) {
          close(c);
          return;
        }
        ++accepted_;
        close(c);
      }
    });
  }
  ~SocketCounter() {
    if (listening_) {
      stop_ = true;
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool Listening() const { return listening_; }
  int Accepted() const { return accepted_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) out += std::string{digits[ch >> 4], digits[ch & 15]};
  return out;
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = vaultix::testing::FreshPgDatabase("pgstore");
    if (connection_.empty()) GTEST_SKIP() << "no PostgreSQL server: " << vaultix::testing::SharedPgServer().Why();
    database_ = connection_.substr(connection_.find("dbname=") + 7);
    database_ = database_.substr(0, database_.find(' '));
  }

  void TearDown() override {
    for (uint32_t v : volumes_) p.closeVolume(v);
    EXPECT_EQ(OpenVolumeCount(), 0u) << "the test left volumes open";
  }

  std::string StorePath(const std::string& machine = "M1", const std::string& drive = "C") const {
    return "pg:" + connection_ + " machine=" + machine + " drive=" + drive;
  }

  // Opens a volume that the teardown closes, creating it as the store
  // writer does.
  uint32_t Open(const std::string& path, uint32_t* volume, uint32_t argument = kOpenVolumeCreate) {
    *volume = 0;
    uint32_t e = p.openVolume(path.c_str(), argument, volume);
    if (e == 0) volumes_.push_back(*volume);
    return e;
  }
  uint32_t Open(uint32_t argument = kOpenVolumeCreate) {
    uint32_t v = 0;
    EXPECT_W32(Open(StorePath(), &v, argument), 0);
    return v;
  }
  uint32_t Close(uint32_t volume) {
    std::erase(volumes_, volume);
    return p.closeVolume(volume);
  }

  uint32_t Put(uint32_t volume, const char* name, const std::string& content) {
    uint32_t file = 0, taken = 0, count = 0;
    if (uint32_t e = p.openFile(volume, name, kReadWrite, ifs::ACTION_CREATEALWAYS, 0, &file, &taken)) return e;
    uint32_t e = p.write(file, content.data(), static_cast<uint32_t>(content.size()), &count);
    uint32_t c = p.closeFile(file);
    return e != 0 ? e : c;
  }

  // Writes `bytes` at `position` of an existing entry.
  uint32_t WriteAt(uint32_t volume, const char* name, uint32_t position, const std::string& bytes) {
    uint32_t file = 0, taken = 0, count = 0;
    if (uint32_t e = p.openFile(volume, name, kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) return e;
    uint32_t e = p.seek(file, position, 0);
    if (e == 0) e = p.write(file, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), &count);
    uint32_t c = p.closeFile(file);
    return e != 0 ? e : c;
  }

  std::string Get(uint32_t volume, const char* name) {
    uint32_t file = 0, taken = 0;
    if (uint32_t e = p.openFile(volume, name, kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) {
      return "<error " + std::to_string(e) + ">";
    }
    std::string content;
    std::vector<char> buffer(100000);
    for (;;) {
      uint32_t count = 0;
      if (uint32_t e = p.read(file, buffer.data(), static_cast<uint32_t>(buffer.size()), &count)) {
        content = "<error " + std::to_string(e) + ">";
        break;
      }
      if (count == 0) break;
      content.append(buffer.data(), count);
    }
    p.closeFile(file);
    return content;
  }

  uint32_t SetAttributes(uint32_t volume, const char* name, uint32_t attributes) {
    return p.attributes(volume, name, 1, &attributes);
  }
  uint32_t AttributesOf(uint32_t volume, const char* name) {
    uint32_t attributes = 0xFFFFFFFF;
    EXPECT_W32(p.attributes(volume, name, 0, &attributes), 0) << name;
    return attributes;
  }

  // A statement on a connection of the test's own.
  std::string Sql(const std::string& sql) {
    std::string error;
    std::string value = vaultix::testing::PgQuery(connection_, sql, &error);
    EXPECT_EQ(error, "") << sql;
    return value;
  }

  // Ends every connection of the provider to the test's database, as a
  // server restart or a network failure would.
  void TerminateProviderConnections() {
    Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'VXPg95' AND "
        "datname = '" +
        database_ + "'");
  }

  // Calls `call` until it answers something other than 59 (the connection
  // being made again after its back-off), for at most a few seconds.
  uint32_t UntilReconnected(const std::function<uint32_t()>& call) {
    uint32_t e = ERROR_UNEXP_NET_ERR;
    for (int i = 0; i < 100 && e == ERROR_UNEXP_NET_ERR; ++i) {
      e = call();
      if (e == ERROR_UNEXP_NET_ERR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return e;
  }

  const StorageProvider& p = ProviderTable();
  std::string connection_;
  std::string database_;
  std::vector<uint32_t> volumes_;
};

// ---- Store paths -----------------------------------------------------------------

TEST_F(PgStoreTest, StorePathsThatCannotOpenAnswerTheirCode) {
  struct Case {
    const char* what;
    std::string path;
    uint32_t argument;
    uint32_t expect;
  };
  const std::string server = vaultix::testing::SharedPgServer().ConnectionString("postgres");
  const std::vector<Case> cases = {
      {"no pg: prefix", connection_, kOpenVolumeCreate, ERROR_INVALID_PARAMETER},
      {"a keyword libpq does not know", StorePath() + " colour=blue", kOpenVolumeCreate, ERROR_INVALID_PARAMETER},
      {"an unterminated quote", StorePath() + " options='-c x", kOpenVolumeCreate, ERROR_INVALID_PARAMETER},
      {"an empty machine", "pg:" + connection_ + " machine=''", kOpenVolumeCreate, ERROR_INVALID_PARAMETER},
      {"a database that does not exist", "pg:" + vaultix::testing::SharedPgServer().ConnectionString("nothing_here"),
       kOpenVolumeCreate, ERROR_PATH_NOT_FOUND},
      {"a server that is not there", "pg:host=/nonexistent-socket-folder dbname=x connect_timeout=2", kOpenVolumeCreate,
       ERROR_BAD_NETPATH},
      {"a database without a store, not to be created", "pg:" + server, 0, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    uint32_t volume = 0;
    EXPECT_W32(Open(c.path, &volume, c.argument), c.expect) << c.what;
    EXPECT_EQ(volume, 0u) << c.what;
  }
  // A store made, but not this machine's volume: without the create bit
  // it stays missing.
  uint32_t v = Open();
  uint32_t other = 0;
  EXPECT_W32(Open(StorePath("M2"), &other, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(Close(v), 0);
  // Made once, it opens without the bit.
  EXPECT_W32(Open(StorePath(), &v, 0), 0);
}

TEST_F(PgStoreTest, APasswordInTheStorePathIsRefusedAndNeverLogged) {
  const std::string secret = "s3cr3t-value";
  for (const std::string& path : {StorePath() + " password=" + secret, StorePath() + " password='" + secret + "'",
                                  "pg:password = " + secret + " " + connection_}) {
    ::testing::internal::CaptureStderr();
    uint32_t volume = 0;
    EXPECT_W32(Open(path, &volume), ERROR_INVALID_PASSWORD) << path;
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("password"), std::string::npos) << "the refusal says why";
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log echoes the password: " << log;
  }
}

// ---- Content in chunks --------------------------------------------------------

TEST_F(PgStoreTest, WritesAcrossChunkBoundariesSparseExtensionAndSizeChangesReadBackAsAModel) {
  uint32_t v = Open();
  std::string model = Pattern(3 * kChunk + 100, 1);
  ASSERT_W32(Put(v, "BIG.DAT", model), 0);
  struct Step {
    const char* what;
    uint32_t position;
    uint32_t length;  // 0: set the size to `position`
  };
  const std::vector<Step> steps = {
      {"a write inside one chunk", 100, 4096},
      {"a write ending at a chunk's end", kChunk - 10, 10},
      {"a write starting at a chunk's start", 2 * kChunk, 77},
      {"a write across one boundary", kChunk - 3000, 6000},
      {"a write across two boundaries", kChunk - 1, kChunk + 2},
      {"a write extending the entry past its end", 3 * kChunk + 50, 200},
      {"a sparse write far past the end", 7 * kChunk + 5, 1000},
      {"a cut inside a chunk", 5 * kChunk + 123, 0},
      {"a cut at a chunk boundary", 4 * kChunk, 0},
      {"an extension by setting the size", 6 * kChunk + 9, 0},
      {"a write into the extended zeros", 5 * kChunk - 20, 40},
      {"a cut to nothing", 0, 0},
      {"a write into an empty entry past its start", kChunk + 1, 3},
  };
  uint32_t seed = 10;
  for (const Step& s : steps) {
    if (s.length == 0) {
      model.resize(s.position, '\0');
      ASSERT_W32(WriteAt(v, "BIG.DAT", s.position, ""), 0) << s.what;
    } else {
      std::string bytes = Pattern(s.length, ++seed);
      if (model.size() < s.position + s.length) model.resize(s.position + s.length, '\0');
      model.replace(s.position, s.length, bytes);
      ASSERT_W32(WriteAt(v, "BIG.DAT", s.position, bytes), 0) << s.what;
    }
    std::string got = Get(v, "BIG.DAT");
    ASSERT_EQ(got.size(), model.size()) << s.what;
    EXPECT_TRUE(got == model) << s.what << ": the content differs from the model";
    EntryInfo info{};
    ASSERT_W32(p.queryEntry(v, "BIG.DAT", &info), 0);
    EXPECT_EQ(info.size, model.size()) << s.what;
  }
  // No chunk row is longer than a chunk, none lies past the end.
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_chunk WHERE octet_length(data) > " + std::to_string(kChunk)), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_chunk c JOIN vx_entry e ON e.id = c.entry WHERE c.seq * " +
                std::to_string(kChunk) + " >= e.size"),
            "0");
}

TEST_F(PgStoreTest, ASmallWriteToALargeEntryChangesOneChunkRowInPlace) {
  uint32_t v = Open();
  const std::string content = Pattern(40 * kChunk, 3);
  ASSERT_W32(Put(v, "LARGE.DAT", content), 0);
  // Each row's version (xmin) before and after: only the written chunk's
  // row is new.
  const std::string versions =
      "SELECT string_agg(c.seq || ':' || c.xmin::text, ',' ORDER BY c.seq) FROM vx_chunk c JOIN vx_entry e ON e.id = "
      "c.entry WHERE e.name = 'LARGE.DAT'::bytea";
  std::string before = Sql(versions);
  ASSERT_W32(WriteAt(v, "LARGE.DAT", 17 * kChunk + 500, Pattern(4096, 4)), 0);
  std::string after = Sql(versions);
  std::vector<std::string> a, b;
  auto split = [](const std::string& s, std::vector<std::string>* out) {
    size_t start = 0;
    for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1) {
      out->push_back(s.substr(start, comma - start));
    }
    out->push_back(s.substr(start));
  };
  split(before, &b);
  split(after, &a);
  ASSERT_EQ(a.size(), 40u);
  ASSERT_EQ(b.size(), a.size());
  std::vector<std::string> changed;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) changed.push_back(a[i].substr(0, a[i].find(':')));
  }
  EXPECT_EQ(changed, std::vector<std::string>{"17"});
  std::string expected = content;
  expected.replace(17 * kChunk + 500, 4096, Pattern(4096, 4));
  EXPECT_TRUE(Get(v, "LARGE.DAT") == expected);
}

// ---- Many machines, one database ----------------------------------------------

TEST_F(PgStoreTest, VolumesOfSeveralMachinesAndDrivesLiveApartInOneDatabase) {
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_W32(Open(StorePath("ALPHA", "C"), &a), 0);
  ASSERT_W32(Open(StorePath("BETA", "C"), &b), 0);
  ASSERT_W32(Open(StorePath("ALPHA", "D"), &c), 0);
  ASSERT_W32(Put(a, "$CFG", "alpha config"), 0);
  ASSERT_W32(Put(b, "$CFG", "beta config"), 0);
  ASSERT_W32(Put(a, "DOCS\\A.TXT", "a"), 0);
  EXPECT_EQ(Get(a, "$cfg"), "alpha config") << "names are compared without regard to case";
  EXPECT_EQ(Get(b, "$CFG"), "beta config");
  EXPECT_EQ(Get(c, "$CFG"), "<error 2>");
  EXPECT_EQ(Get(b, "DOCS\\A.TXT"), "<error 3>");
  EXPECT_W32(p.deleteEntry(b, "$CFG"), 0);
  EXPECT_EQ(Get(a, "$CFG"), "alpha config") << "a delete on one volume touched another";
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p.volumeInformation(a, &info), 0);
  uint32_t entries = 0;
  std::memcpy(&entries, reinterpret_cast<uint8_t*>(&info) + 8, 4);
  EXPECT_EQ(entries, 2u);
  // The machine name is compared without regard to case too.
  ASSERT_W32(Close(a), 0);
  uint32_t again = 0;
  ASSERT_W32(Open(StorePath("alpha", "c"), &again, 0), 0);
  EXPECT_EQ(Get(again, "$CFG"), "alpha config");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_volume"), "3");
}

// ---- The advisory lock ------------------------------------------------------------

TEST_F(PgStoreTest, AVolumeHeldByAnotherConnectionIsRefusedAsInUseUntilItIsLetGo) {
  uint32_t held = Open();
  ASSERT_NE(held, 0u);
  // The same volume through another store path (another connection, as
  // another engine would have): refused, having changed nothing.
  const std::string other = "pg:" + connection_ + " application_name=VXPg95 machine=m1 drive=c";
  uint32_t second = 0;
  EXPECT_W32(Open(other, &second), ERROR_SHARING_VIOLATION);
  // Another machine's volume in the same database is free.
  uint32_t beside = 0;
  EXPECT_W32(Open(StorePath("M2"), &beside), 0);
  ASSERT_W32(Close(held), 0);
  EXPECT_W32(Open(other, &second), 0) << "the lock goes with the holder's close";
  // A lock taken outside the provider on the volume's id keeps it out too.
  ASSERT_W32(Close(second), 0);
  const std::string id = Sql("SELECT id FROM vx_volume WHERE machine = 'M1' AND drive = 'C'");
  std::string error;
  PGconn* outsider = PQconnectdb(connection_.c_str());
  ASSERT_EQ(PQstatus(outsider), CONNECTION_OK);
  PGresult* r =
      PQexec(outsider, ("SELECT pg_advisory_lock(" + std::to_string(kAdvisoryLockClass) + ", " + id + ")").c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  PQclear(r);
  EXPECT_W32(Open(StorePath(), &second), ERROR_SHARING_VIOLATION);
  PQfinish(outsider);  // the session's end lets the lock go
  EXPECT_W32(Open(StorePath(), &second), 0);
}

// ---- A dropped connection -------------------------------------------------------

TEST_F(PgStoreTest, AConnectionTheServerEndsWhileIdleIsMadeAgainByTheNextCallWithNothingLost) {
  uint32_t v = Open();
  const std::string content = Pattern(5 * kChunk + 17, 5);
  ASSERT_W32(Put(v, "KEPT.DAT", content), 0);
  const uint32_t reconnects = ReconnectCount();
  // What slot 21 tells a status report.
  EXPECT_EQ(p.slot21(kFigureHeldStores, 0), 1u);
  EXPECT_EQ(p.slot21(kFigureConnectedStores, 0), 1u);
  EXPECT_EQ(p.slot21(kFigureReplicationLagMs, 0), kFigureUnknown) << "a server without standbys reports no lag";
  EXPECT_EQ(p.slot21(77, 0), kFigureUnknown);
  TerminateProviderConnections();
  // Nothing was in flight: the call that meets the dead connection makes
  // it again and succeeds.
  EntryInfo info{};
  EXPECT_W32(p.queryEntry(v, "KEPT.DAT", &info), 0);
  EXPECT_EQ(ReconnectCount(), reconnects + 1);
  EXPECT_EQ(p.slot21(kFigureReconnects, 0), reconnects + 1);
  EXPECT_EQ(p.slot21(kFigureConnectedStores, 0), 1u);
  EXPECT_EQ(info.size, content.size());
  EXPECT_TRUE(Get(v, "KEPT.DAT") == content) << "the content is not whole after the reconnect";
  // The same for a change: its transaction had not begun.
  TerminateProviderConnections();
  ASSERT_W32(Put(v, "AFTER.DAT", "written after"), 0);
  EXPECT_EQ(Get(v, "AFTER.DAT"), "written after");
  EXPECT_EQ(ReconnectCount(), reconnects + 2);
  // The connection made again holds the lock again.
  uint32_t second = 0;
  EXPECT_W32(Open("pg:" + connection_ + " application_name=VXPg95 machine=M1", &second), ERROR_SHARING_VIOLATION);
}

TEST_F(PgStoreTest, AConnectionLostInsideAnUpdateBracketLosesNoneOfTheBracketsWrites) {
  uint32_t v = Open();
  const std::string before = Pattern(3 * kChunk, 6), patch = Pattern(2 * kChunk, 7);
  // A patch, an extension and a cut: the kinds of waiting write.
  const std::string after = (patch + before.substr(patch.size()) + Pattern(100, 8)).substr(0, 3 * kChunk + 60);
  ASSERT_W32(Put(v, "COPY.DAT", before), 0);
  ASSERT_W32(SetAttributes(v, "COPY.DAT", 0x20 | kMarker), 0);
  ASSERT_W32(WriteAt(v, "COPY.DAT", 0, patch), 0);  // waits for the bracket's end
  ASSERT_W32(WriteAt(v, "COPY.DAT", 3 * kChunk, Pattern(100, 8)), 0);
  ASSERT_W32(WriteAt(v, "COPY.DAT", 3 * kChunk + 60, ""), 0);
  EXPECT_TRUE(Get(v, "COPY.DAT") == after) << "the holder reads its own writes";
  // What others see meanwhile: the copy marked, with its content from before.
  EXPECT_EQ(Sql("SELECT attributes & 128 FROM vx_entry WHERE name = 'COPY.DAT'::bytea"), "128");
  TerminateProviderConnections();
  // The call that meets the dead connection fails; the next writes the
  // lost transaction's writes again before anything else.
  EntryInfo info{};
  EXPECT_W32(p.queryEntry(v, "COPY.DAT", &info), ERROR_UNEXP_NET_ERR);
  ASSERT_W32(UntilReconnected([&] { return p.queryEntry(v, "COPY.DAT", &info); }), 0);
  EXPECT_EQ(info.size, after.size());
  EXPECT_TRUE(Get(v, "COPY.DAT") == after) << "the bracket's writes did not survive the drop";
  EXPECT_EQ(Sql("SELECT attributes & 128 FROM vx_entry WHERE name = 'COPY.DAT'::bytea"), "128")
      << "the copy was unmarked before its bracket ended";
  ASSERT_W32(SetAttributes(v, "COPY.DAT", 0x20), 0) << "the clear of a copy whose writes were kept is refused";
  ASSERT_W32(Close(v), 0);
  uint32_t again = Open(0);
  EXPECT_EQ(AttributesOf(again, "COPY.DAT") & kMarker, 0u);
  EXPECT_TRUE(Get(again, "COPY.DAT") == after);
}

// Writes past what the provider keeps for writing again (a bracket that
// rewrites the same range over and over) are lost with their transaction.
uint32_t OverflowTheKeptWrites(const StorageProvider& p, uint32_t volume, const char* name, const std::string& bytes) {
  uint32_t file = 0, taken = 0, count = 0;
  if (uint32_t e = p.openFile(volume, name, kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) return e;
  uint32_t e = 0;
  for (uint64_t kept = 0; e == 0 && kept <= kRedoLimitBytes + bytes.size(); kept += bytes.size()) {
    e = p.seek(file, 0, 0);
    if (e == 0) e = p.write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &count);
  }
  p.closeFile(file);
  return e;
}

TEST_F(PgStoreTest, ABracketWhoseWritesCannotBeKeptKeepsTheCopyMarkedWithItsContentFromBefore) {
  uint32_t v = Open();
  const std::string before = Pattern(3 * kChunk, 6), patch = Pattern(32768, 7);
  ASSERT_W32(Put(v, "COPY.DAT", before), 0);
  ASSERT_W32(SetAttributes(v, "COPY.DAT", 0x20 | kMarker), 0);
  ASSERT_W32(OverflowTheKeptWrites(p, v, "COPY.DAT", patch), 0);
  EXPECT_TRUE(Get(v, "COPY.DAT") == patch + before.substr(patch.size())) << "the holder reads its own writes";
  TerminateProviderConnections();
  EntryInfo info{};
  ASSERT_W32(UntilReconnected([&] { return p.queryEntry(v, "COPY.DAT", &info); }), 0);
  // The clear must not declare the copy current: its writes are gone.
  EXPECT_NE(SetAttributes(v, "COPY.DAT", 0x20), 0u) << "a clear after lost writes would declare a stale copy current";
  EXPECT_NE(AttributesOf(v, "COPY.DAT") & kMarker, 0u);
  EXPECT_TRUE(Get(v, "COPY.DAT") == before) << "lost writes are read back as if they were kept";
  // Other entries still take changes and commit.
  ASSERT_W32(Put(v, "OTHER.DAT", "other"), 0);
  ASSERT_W32(Close(v), 0);
  uint32_t again = Open(0);
  EXPECT_NE(AttributesOf(again, "COPY.DAT") & kMarker, 0u) << "the attach recovery finds the copy marked";
  ASSERT_W32(SetAttributes(again, "COPY.DAT", 0x20), 0) << "a new attach may clear it once resynced";
  EXPECT_EQ(Get(again, "OTHER.DAT"), "other");
}

TEST_F(PgStoreTest, LostWritesAreMendedOnlyByWritingTheWholeCopyAgain) {
  uint32_t v = Open();
  const std::string before = Pattern(3 * kChunk + 999, 40), live = Pattern(3 * kChunk + 999, 41);
  ASSERT_W32(Put(v, "MEND.DAT", before), 0);
  ASSERT_W32(SetAttributes(v, "MEND.DAT", 0x20 | kMarker), 0);
  ASSERT_W32(OverflowTheKeptWrites(p, v, "MEND.DAT", live.substr(0, 32768)), 0);  // waits, then is lost
  TerminateProviderConnections();
  EntryInfo info{};
  ASSERT_W32(UntilReconnected([&] { return p.queryEntry(v, "MEND.DAT", &info); }), 0);
  // The retry writes the copy again, as the engine does, in pieces from
  // its start; until the last byte is written again the clear is refused.
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "MEND.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  for (uint32_t at = 0; at < live.size(); at += 16384) {
    ASSERT_W32(p.seek(file, at, 0), 0);
    ASSERT_W32(p.write(file, live.data() + at, std::min<uint32_t>(16384, live.size() - at), &count), 0);
    if (at == 2 * kChunk) {
      EXPECT_NE(SetAttributes(v, "MEND.DAT", 0x20), 0u) << "a copy written again only in part was declared current";
    }
  }
  ASSERT_W32(p.closeFile(file), 0);
  EXPECT_W32(SetAttributes(v, "MEND.DAT", 0x20), 0) << "a copy written again whole stays refused";
  EXPECT_EQ(AttributesOf(v, "MEND.DAT") & kMarker, 0u);
  EXPECT_TRUE(Get(v, "MEND.DAT") == live);
  EXPECT_EQ(Sql("SELECT attributes & 128 FROM vx_entry WHERE name = 'MEND.DAT'::bytea"), "0");

  // A gap in the rewrite leaves the loss standing.
  ASSERT_W32(SetAttributes(v, "MEND.DAT", 0x20 | kMarker), 0);
  ASSERT_W32(OverflowTheKeptWrites(p, v, "MEND.DAT", before.substr(0, 32768)), 0);
  TerminateProviderConnections();
  ASSERT_W32(UntilReconnected([&] { return p.queryEntry(v, "MEND.DAT", &info); }), 0);
  ASSERT_W32(WriteAt(v, "MEND.DAT", 0, live.substr(0, kChunk)), 0);
  ASSERT_W32(WriteAt(v, "MEND.DAT", kChunk + 1, live.substr(kChunk + 1)), 0);
  EXPECT_NE(SetAttributes(v, "MEND.DAT", 0x20), 0u) << "a rewrite that skipped a byte mended the loss";
}

TEST_F(PgStoreTest, ACommitPointMakesTheBracketsWritesDurableForOthers) {
  uint32_t v = Open();
  const std::string before = Pattern(kChunk + 10, 8), patch = Pattern(5000, 9);
  ASSERT_W32(Put(v, "FLUSH.DAT", before), 0);
  ASSERT_W32(SetAttributes(v, "FLUSH.DAT", 0x20 | kMarker), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "FLUSH.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  ASSERT_W32(p.write(file, patch.data(), static_cast<uint32_t>(patch.size()), &count), 0);
  const std::string firstBytes =
      "SELECT encode(substring(data FROM 1 FOR 8), 'hex') FROM vx_chunk c JOIN vx_entry e "
      "ON e.id = c.entry WHERE e.name = 'FLUSH.DAT'::bytea AND c.seq = 0";
  auto hex = [](const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s.substr(0, 8)) out += std::string{digits[ch >> 4], digits[ch & 15]};
    return out;
  };
  EXPECT_EQ(Sql(firstBytes), hex(before)) << "a deferred write is visible before its commit point";
  ASSERT_W32(p.commit(file), 0);
  EXPECT_EQ(Sql(firstBytes), hex(patch)) << "commit (slot 19) did not make the writes durable";
  ASSERT_W32(p.closeFile(file), 0);
  // After a drop, nothing of the committed writes is lost.
  TerminateProviderConnections();
  EXPECT_NE(UntilReconnected([&] { return SetAttributes(v, "FLUSH.DAT", 0x20); }), ERROR_UNEXP_NET_ERR);
  EXPECT_TRUE(Get(v, "FLUSH.DAT").substr(0, patch.size()) == patch);
}

// Writes through one handle skip looking their entry up while only writes
// changed the store; what other methods change in between (the marker's
// clear, a cut by another handle) must still be seen by the next write,
// and a deferred write's last-write time must be what the entry reports.
TEST_F(PgStoreTest, WritesThroughOneHandleSeeWhatOtherMethodsChangedBetweenThem) {
  uint32_t v = Open();
  const std::string before = Pattern(3 * kChunk, 20);
  ASSERT_W32(Put(v, "KEPT.DAT", before), 0);
  ASSERT_W32(SetAttributes(v, "KEPT.DAT", 0x20 | kMarker), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "KEPT.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  const std::string first = Pattern(4000, 21);
  ASSERT_W32(p.seek(file, 100, 0), 0);
  ASSERT_W32(p.write(file, first.data(), static_cast<uint32_t>(first.size()), &count), 0);
  ASSERT_W32(p.seek(file, 200, 0), 0);
  ASSERT_W32(p.write(file, first.data(), static_cast<uint32_t>(first.size()), &count), 0);
  const std::string bytesAt5000 =
      "SELECT encode(substring(data FROM 5001 FOR 8), 'hex') FROM vx_chunk c JOIN vx_entry e "
      "ON e.id = c.entry WHERE e.name = 'KEPT.DAT'::bytea AND c.seq = 0";
  const std::string written = "SELECT written FROM vx_entry WHERE name = 'KEPT.DAT'::bytea";
  const std::string writtenBefore = Sql(written);
  EntryInfo info{};
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  EXPECT_EQ(Sql(written), writtenBefore) << "another connection sees a deferred write's time before its commit";
  // The clear commits the bracket, its last-write time with it.
  ASSERT_W32(SetAttributes(v, "KEPT.DAT", 0x20), 0);
  EXPECT_NE(Sql(written), writtenBefore) << "the deferred writes' last-write time was never sent";
  EntryInfo after{};
  ASSERT_W32(p.queryOpenEntry(file, &after), 0);
  EXPECT_EQ(after.stamp[0], info.stamp[0]) << "the time reported before the clear is not the one it committed";
  EXPECT_EQ(after.stamp[1], info.stamp[1]);
  // Unmarked now: the next write through the same handle is durable before
  // it answers.
  const std::string second = Pattern(8, 22);
  ASSERT_W32(p.seek(file, 5000, 0), 0);
  ASSERT_W32(p.write(file, second.data(), static_cast<uint32_t>(second.size()), &count), 0);
  std::string hex;
  for (unsigned char ch : second) hex += std::string{"0123456789abcdef"[ch >> 4], "0123456789abcdef"[ch & 15]};
  EXPECT_EQ(Sql(bytesAt5000), hex) << "a write after the marker's clear waited as if the copy were still marked";
  // A cut through another handle: the next write extends from the new end.
  ASSERT_W32(WriteAt(v, "KEPT.DAT", 1000, ""), 0);
  ASSERT_W32(p.seek(file, 2000, 0), 0);
  ASSERT_W32(p.write(file, second.data(), static_cast<uint32_t>(second.size()), &count), 0);
  ASSERT_W32(p.closeFile(file), 0);
  std::string expected = before;
  expected.replace(100, first.size(), first);
  expected.replace(200, first.size(), first);
  expected.replace(5000, second.size(), second);
  expected.resize(1000);
  expected.resize(2000, '\0');
  expected += second;
  EXPECT_TRUE(Get(v, "KEPT.DAT") == expected) << "the entry read back differs";
}

TEST_F(PgStoreTest, AServerRestartAndAServerDownAreStoreFailuresThatEndWhenTheServerIsBack) {
  // A server of this test's own, to stop and start.
  vaultix::testing::PgServer server("restarted");
  if (!server.Running()) GTEST_SKIP() << "no PostgreSQL server: " << server.Why();
  const std::string path = "pg:" + server.ConnectionString() + " machine=RESTART";
  uint32_t v = 0;
  ASSERT_W32(Open(path, &v), 0);
  const std::string content = Pattern(2 * kChunk + 3, 12);
  ASSERT_W32(Put(v, "BEFORE.DAT", content), 0);
  ASSERT_TRUE(server.Restart()) << server.Why();
  EntryInfo info{};
  EXPECT_W32(UntilReconnected([&] { return p.queryEntry(v, "BEFORE.DAT", &info); }), 0);
  EXPECT_TRUE(Get(v, "BEFORE.DAT") == content);
  // While the server is down every call fails at once as a store failure,
  // and the provider tries to connect at most once per back-off pause: a
  // listener in the server's place counts the attempts (and ends each).
  server.Stop();
  {
    SocketCounter counter(server.SocketDir() + "/.s.PGSQL." + std::to_string(server.Port()));
    ASSERT_TRUE(counter.Listening());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_W32(Put(v, "DOWN.DAT", "x"), ERROR_UNEXP_NET_ERR) << "call " << i;
    const auto burst = std::chrono::steady_clock::now() - start;
    EXPECT_LT(burst, std::chrono::seconds(20)) << "calls hang on a dead server";
    if (burst < std::chrono::milliseconds(kReconnectFirstMs)) {
      EXPECT_LE(counter.Accepted(), 1) << "20 calls within one pause tried to connect " << counter.Accepted()
                                       << " times";
    }
    const int before = counter.Accepted();
    std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectMaxMs + 200));
    EXPECT_W32(Put(v, "DOWN.DAT", "x"), ERROR_UNEXP_NET_ERR);
    EXPECT_EQ(counter.Accepted(), before + 1) << "after the pause the provider tries again, once";
  }
  ASSERT_TRUE(server.Start()) << server.Why();
  EXPECT_W32(UntilReconnected([&] { return Put(v, "DOWN.DAT", "written once the server is back"); }), 0);
  EXPECT_EQ(Get(v, "DOWN.DAT"), "written once the server is back");
  EXPECT_TRUE(Get(v, "BEFORE.DAT") == content);
  ASSERT_W32(Close(v), 0);
}

TEST_F(PgStoreTest, AnInspectingOpenReadsBesideTheHolderAndChangesNothing) {
  uint32_t held = Open();
  ASSERT_W32(Put(held, "SEEN.DAT", "committed"), 0);
  uint32_t inspect = 0;
  ASSERT_W32(Open(StorePath(), &inspect, kOpenVolumeInspect), 0) << "the holder's lock does not keep readers out";
  EXPECT_EQ(Get(inspect, "SEEN.DAT"), "committed");
  uint32_t file = 0, taken = 0;
  EXPECT_W32(p.openFile(inspect, "SEEN.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken),
             ERROR_ACCESS_DENIED);
  EXPECT_W32(p.deleteEntry(inspect, "SEEN.DAT"), ERROR_ACCESS_DENIED);
  EXPECT_W32(p.rename(inspect, "SEEN.DAT", "MOVED.DAT"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get(held, "SEEN.DAT"), "committed");
  // An inspecting open never makes a volume.
  uint32_t none = 0;
  EXPECT_W32(Open(StorePath("NOBODY"), &none, kOpenVolumeInspect | kOpenVolumeCreate), ERROR_FILE_NOT_FOUND);
}

TEST_F(PgStoreTest, NamesKeepTheirCodePageBytesAndFoldOnlyAToZ) {
  uint32_t v = Open();
  // 0xC9 and 0xE9 are É and é in code page 1252: different names, as the
  // other providers treat them; a to z fold.
  ASSERT_W32(Put(v, "CAF\xC9.TXT", "upper"), 0);
  ASSERT_W32(Put(v, "caf\xE9.txt", "lower"), 0);
  EXPECT_EQ(Get(v, "caf\xC9.txt"), "upper");
  EXPECT_EQ(Get(v, "CAF\xE9.TXT"), "lower");
  EntryInfo info{};
  ASSERT_W32(p.queryEntry(v, "Caf\xC9.Txt", &info), 0);
  EXPECT_STREQ(info.name, "CAF\xC9.TXT") << "the name is kept as first spelled";
  // A walk in name order across more entries than one fetch brings.
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "MANY\\F%03d.DAT", i);
    ASSERT_W32(Put(v, i % 2 == 0 ? name : std::string(name).replace(5, 1, "f").c_str(), "x"), 0);
    expected.push_back(name);
  }
  std::vector<std::string> found;
  uint32_t find = 0;
  ASSERT_W32(p.findFirst(v, "MANY\\*", 0, &info, &find), 0);
  do {
    std::string name = info.name;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    found.push_back(name);
  } while (p.findNext(find) == 0);
  EXPECT_W32(p.findClose(find), 0);
  EXPECT_EQ(found, expected);
}

// ---- A marked copy written on at its end -------------------------------------

TEST_F(PgStoreTest, AMarkedCopyWrittenOnAtItsEndReadsAsAModelAndReachesTheServerWhole) {
  struct Case {
    const char* what;
    uint32_t initial;    // the copy's size before the bracket
    uint32_t piece;      // the engine's copy piece
    uint32_t total;      // bytes appended
    uint32_t lookEvery;  // every this many pieces, read the copy through another handle (0: never)
  };
  const std::vector<Case> cases = {
      {"from empty in 16 KiB pieces", 0, 16384, 10 * kChunk + 5000, 0},
      {"on from a size inside a chunk", 10000, 16384, 3 * kChunk, 0},
      {"in pieces that do not divide a chunk", kChunk - 7, 10007, 2 * kChunk + 3, 0},
      {"read meanwhile by another handle", 3000, 16384, 4 * kChunk, 3},
  };
  uint32_t v = Open();
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "APPEND" + std::to_string(seed) + ".DAT";
    std::string model = Pattern(c.initial, ++seed);
    ASSERT_W32(Put(v, name.c_str(), model), 0);
    ASSERT_W32(SetAttributes(v, name.c_str(), 0x20 | kMarker), 0);
    uint32_t file = 0, taken = 0, count = 0;
    ASSERT_W32(p.openFile(v, name.c_str(), kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
    const std::string bytes = Pattern(c.total, ++seed);
    uint32_t pieces = 0;
    for (uint32_t at = 0; at < c.total; at += c.piece) {
      const uint32_t n = std::min(c.piece, c.total - at);
      ASSERT_W32(p.seek(file, c.initial + at, 0), 0);  // as the engine does before each piece
      ASSERT_W32(p.write(file, bytes.data() + at, n, &count), 0);
      ASSERT_EQ(count, n);
      model += bytes.substr(at, n);
      if (c.lookEvery != 0 && ++pieces % c.lookEvery == 0) {
        ASSERT_TRUE(Get(v, name.c_str()) == model) << "after " << model.size() << " bytes";
        EntryInfo info{};
        ASSERT_W32(p.queryOpenEntry(file, &info), 0);
        EXPECT_EQ(info.size, model.size());
      }
    }
    ASSERT_W32(p.seek(file, 0, 2), 0);  // the end as the holder sees it
    EntryInfo info{};
    ASSERT_W32(p.queryEntry(v, name.c_str(), &info), 0);
    EXPECT_EQ(info.size, model.size());
    ASSERT_W32(p.closeFile(file), 0);
    EXPECT_TRUE(Get(v, name.c_str()) == model);
    ASSERT_W32(SetAttributes(v, name.c_str(), 0x20), 0);
    // What the server holds once the bracket ends: all of it.
    EXPECT_EQ(Sql("SELECT size FROM vx_entry WHERE name = '" + name + "'::bytea"), std::to_string(model.size()));
    EXPECT_EQ(Sql("SELECT md5(string_agg(data, ''::bytea ORDER BY seq)) FROM vx_chunk c JOIN vx_entry e ON e.id = "
                  "c.entry WHERE e.name = '" +
                  name + "'::bytea"),
              Sql("SELECT md5(decode('" + Hex(model) + "', 'hex'))"));
  }
}

TEST_F(PgStoreTest, AConnectionLostWhileACopyIsWrittenOnAtItsEndLosesNothingOfIt) {
  uint32_t v = Open();
  const std::string before = Pattern(5000, 30);
  ASSERT_W32(Put(v, "TAIL.DAT", before), 0);
  ASSERT_W32(SetAttributes(v, "TAIL.DAT", 0x20 | kMarker), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "TAIL.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  const std::string more = Pattern(3 * kChunk + 100, 31);
  for (uint32_t at = 0; at < more.size(); at += 16384) {
    ASSERT_W32(p.seek(file, static_cast<uint32_t>(before.size()) + at, 0), 0);
    ASSERT_W32(p.write(file, more.data() + at, std::min<uint32_t>(16384, more.size() - at), &count), 0);
  }
  TerminateProviderConnections();
  EntryInfo info{};
  EXPECT_NE(p.queryOpenEntry(file, &info), 0u) << "the waiting bytes cannot reach a dead connection";
  ASSERT_W32(UntilReconnected([&] { return p.queryOpenEntry(file, &info); }), 0);
  EXPECT_EQ(info.size, before.size() + more.size()) << "appended bytes were lost with the connection";
  ASSERT_W32(p.closeFile(file), 0);
  EXPECT_TRUE(Get(v, "TAIL.DAT") == before + more);
  ASSERT_W32(SetAttributes(v, "TAIL.DAT", 0x20), 0);
  EXPECT_EQ(Sql("SELECT size FROM vx_entry WHERE name = 'TAIL.DAT'::bytea"),
            std::to_string(before.size() + more.size()));
}

TEST_F(PgStoreTest, ALongCopyWrittenOnAtItsEndCommitsAsItGoesStillMarked) {
  uint32_t v = Open();
  ASSERT_W32(Put(v, "LONG.DAT", ""), 0);
  ASSERT_W32(SetAttributes(v, "LONG.DAT", 0x20 | kMarker), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "LONG.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  const std::string piece = Pattern(16384, 32);
  for (uint32_t at = 0; at < (6u << 20); at += 16384) {
    ASSERT_W32(p.write(file, piece.data(), 16384, &count), 0);
  }
  // Others see part of it committed, and the copy still marked.
  const int64_t seen = std::stoll(Sql("SELECT size FROM vx_entry WHERE name = 'LONG.DAT'::bytea"));
  EXPECT_GE(seen, 4 << 20);
  EXPECT_LT(seen, 6 << 20);
  EXPECT_EQ(Sql("SELECT attributes & 128 FROM vx_entry WHERE name = 'LONG.DAT'::bytea"), "128");
  ASSERT_W32(p.closeFile(file), 0);
}

// ---- A crash of the holder ------------------------------------------------------

TEST_F(PgStoreTest, AHolderKilledInsideABracketLeavesTheMarkerTheOldContentAndTheLockFree) {
  const std::string before = Pattern(2 * kChunk + 5, 10), patch = Pattern(kChunk, 11);
  {
    uint32_t v = Open();
    ASSERT_W32(Put(v, "$CFG", "in-use flag clear"), 0);
    ASSERT_W32(Put(v, "LIVE.DAT", before), 0);
    ASSERT_W32(Close(v), 0);
  }
  // Another process attaches, opens a bracket (the in-use flag written,
  // the copy marked, part of the copy written) and dies inside it.
  vaultix::testing::ChildHolder child;
  const std::string path = StorePath();
  uint32_t taken = child.Start(
      [&]() -> uint32_t {
        uint32_t v = 0;
        if (uint32_t e = p.openVolume(path.c_str(), 0, &v)) return e;
        if (uint32_t e = Put(v, "$CFG", "in-use flag set")) return e;
        if (uint32_t e = SetAttributes(v, "LIVE.DAT", 0x20 | kMarker)) return e;
        return WriteAt(v, "LIVE.DAT", 0, patch);
      },
      [] { return 0u; });
  ASSERT_W32(taken, 0);
  uint32_t refused = 0;
  EXPECT_W32(Open(path, &refused, 0), ERROR_SHARING_VIOLATION) << "the living holder keeps the volume";
  child.Kill();
  // The server notices the ended session and lets its lock go.
  uint32_t v = 0;
  uint32_t e = ERROR_SHARING_VIOLATION;
  for (int i = 0; i < 100 && e == ERROR_SHARING_VIOLATION; ++i) {
    e = Open(path, &v, 0);
    if (e != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_W32(e, 0);
  EXPECT_EQ(Get(v, "$CFG"), "in-use flag set") << "the in-use flag written before the crash is kept";
  EXPECT_NE(AttributesOf(v, "LIVE.DAT") & kMarker, 0u) << "the copy is marked for the attach recovery";
  EXPECT_TRUE(Get(v, "LIVE.DAT") == before) << "half a bracket's writes survived the crash";
}

}  // namespace
}  // namespace vaultix::pgstore
