// The engine over the PostgreSQL store on a test machine: VXPg95.VXD loaded
// through the platform's loader before a type-3 attach, files under
// C:\DOCS\ written through the ring-3 API, and afterwards every store copy
// equal to its live file. The provider's connection is ended by the server
// in the middle of the copies: the engine's retry brings every copy up to
// date in the same session, and nothing a program wrote failed. A copy left marked with the in-use flag set, as a crash
// leaves them, is resynced by the next attach.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/processor.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "providers/pg_store/pg_store.h"
#include "tests/support/pg_server.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using namespace vaultix::win32;
using testing::kReadWrite;
using testing::kShareAll;
using testing::Pattern;

class PgStoreMachineTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt() || !std::filesystem::exists(testing::BuiltModuleDir() + "/VXPg95.VXD")) {
      GTEST_SKIP() << "the driver or provider modules are not built";
    }
    connection_ = testing::FreshPgDatabase("machine");
    if (connection_.empty()) GTEST_SKIP() << "no PostgreSQL server: " << testing::SharedPgServer().Why();
    path_ = "pg:" + connection_ + " machine=TESTMACHINE drive=C";
    kind_ =
        testing::StoreKind{"PostgreSQL store", 3, path_.c_str(), "VXPg95.VXD", {"DOC", "TXT"}, {{"C:\\DOCS\\", false}}};
    machine_.Machine().InstallModule("VXPg95.VXD", "C:\\VAULTIX\\VXPg95.VXD");
    ASSERT_NO_FATAL_FAILURE(machine_.Start(GetParam()));
    // The product's part: the provider is loaded (and its schema and the
    // volume made, as the store writer makes them) before the attach.
    ASSERT_NO_FATAL_FAILURE(testing::WriteStoreEntries(kind_, testing::ConfigurationFiles(kind_, GetParam())));
  }

  uint32_t Attach(uint32_t* handle) { return machine_.Attach(kind_, handle); }

  void MakeFile(const std::string& path, const std::string& content) {
    HANDLE h = CreateFile(path.c_str(), kReadWrite, kShareAll, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    DWORD written = 0;
    // In pieces, as programs write.
    for (size_t at = 0; at < content.size(); at += 30000) {
      DWORD n = static_cast<DWORD>(std::min<size_t>(30000, content.size() - at));
      ASSERT_TRUE(WriteFile(h, content.data() + at, n, &written)) << path << ": " << GetLastError();
      ASSERT_EQ(written, n);
    }
    EXPECT_TRUE(CloseHandle(h));
  }

  void Edit(const std::string& path, uint32_t position, const std::string& bytes) {
    HANDLE h = CreateFile(path.c_str(), kReadWrite, kShareAll, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    ASSERT_NE(SetFilePointer(h, static_cast<LONG>(position), nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
  }

  // Ends the provider's connections to the test's database, as a server
  // restart or a network failure would, once the provider has one (it
  // connects again only when the engine calls next). False when it had none
  // within a few seconds.
  bool TerminateProviderConnections() {
    const std::string database = connection_.substr(connection_.find("dbname=") + 7);
    // A backend ended before may still be listed while it goes: only a
    // connection not ended yet counts.
    const std::string where = " FROM pg_stat_activity WHERE application_name = 'VXPg95' AND datname = '" +
                              database.substr(0, database.find(' ')) + "' AND pid NOT IN (" + ended_ + ")";
    for (int i = 0; i < 200; ++i) {
      std::string error;
      std::string pid = testing::PgQuery(connection_, "SELECT pid" + where + " LIMIT 1", &error);
      EXPECT_EQ(error, "");
      if (!pid.empty()) {
        testing::PgQuery(connection_, "SELECT pg_terminate_backend(" + pid + ")", &error);
        EXPECT_EQ(error, "");
        ended_ += "," + pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void ExpectStoreMatchesLiveFiles(const std::string& context) {
    testing::ExpectStoreMatchesLiveFiles(kind_, testing::ReadStore(kind_), machine_.LiveFiles(), context);
  }

  std::string Context() const { return "work delay " + std::to_string(GetParam()) + " ms"; }

  testing::ProtectionMachine machine_;
  std::string connection_;
  std::string path_;
  testing::StoreKind kind_;
  std::string ended_ = "0";  // the backends ended so far
};

TEST_P(PgStoreMachineTest, CopiesOfEveryFileReachTheDatabaseWhole) {
  uint32_t handle = 0;
  ASSERT_W32(Attach(&handle), 0);
  uint32_t again = 0;
  EXPECT_W32(Attach(&again), ERROR_ACCESS_DENIED) << "the engine attached one store path twice";
  MakeFile("C:\\DOCS\\SMALL.DOC", "a small document");
  MakeFile("C:\\DOCS\\SUB\\BIG.DOC", Pattern(700000, 1));
  MakeFile("C:\\DOCS\\NOTES.TXT", Pattern(65536 * 2, 2));
  MakeFile("C:\\DOCS\\IGNORED.XLS", Pattern(1000, 3));  // not a protected type
  Edit("C:\\DOCS\\SUB\\BIG.DOC", 65536 - 100, Pattern(4096, 4));
  Edit("C:\\DOCS\\NOTES.TXT", 200000, Pattern(5000, 5));  // past the end: a sparse extension
  ASSERT_TRUE(MoveFile("C:\\DOCS\\SMALL.DOC", "C:\\DOCS\\SUB\\MOVED.DOC")) << GetLastError();
  ASSERT_TRUE(DeleteFile("C:\\DOCS\\NOTES.TXT")) << GetLastError();
  ASSERT_W32(machine_.driver().Detach(handle), 0);
  testing::StoreContents store = testing::ReadStore(kind_);
  testing::ExpectStoreMatchesLiveFiles(kind_, store, machine_.LiveFiles(), Context());
  EXPECT_EQ(store.count("DELETED\\C\\DOCS\\NOTES.TXT"), 1u) << "the deleted file's copy is in the deleted area";
}

TEST_P(PgStoreMachineTest, ConnectionsEndedByTheServerInTheMiddleOfTheCopiesLoseNothing) {
  uint32_t handle = 0;
  ASSERT_W32(Attach(&handle), 0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      MakeFile("C:\\DOCS\\F" + std::to_string(i) + ".DOC", Pattern(20000 + 70000 * i + round, 10 * round + i));
    }
    // A file open and half written when the connection ends: every
    // program write still succeeds.
    const std::string path = "C:\\DOCS\\OPEN" + std::to_string(round) + ".DOC";
    const std::string content = Pattern(400000, 50 + round);
    HANDLE h = CreateFile(path.c_str(), kReadWrite, kShareAll, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    for (size_t at = 0; at < content.size(); at += 50000) {
      if (at == 200000) {
        ASSERT_TRUE(TerminateProviderConnections()) << "round " << round;
      }
      ASSERT_TRUE(WriteFile(h, content.data() + at, 50000, &written)) << GetLastError();
      ASSERT_EQ(written, 50000u);
    }
    EXPECT_TRUE(CloseHandle(h));
    Edit("C:\\DOCS\\F1.DOC", 100, Pattern(3000, 99 + round));
  }
  // The retries catch up within the session once the provider has
  // connected again; the detach flushes what is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam() + 1500));
  ASSERT_W32(machine_.driver().Detach(handle), 0);
  const StorageProvider* p = testing::ProviderTable(kind_);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(p->slot21(pgstore::kFigureReconnects, 0), 3u) << "the provider did not meet three ended connections";
  ExpectStoreMatchesLiveFiles(Context() + ", after the connection was ended three times");
}

TEST_P(PgStoreMachineTest, AnAttachResyncsACopyThatACrashLeftMarked) {
  uint32_t handle = 0;
  ASSERT_W32(Attach(&handle), 0);
  MakeFile("C:\\DOCS\\CRASH.DOC", Pattern(150000, 20));
  ASSERT_W32(machine_.driver().Detach(handle), 0);
  // As a crash in the middle of an update leaves the store: the copy
  // marked and behind its live file, the in-use flag set.
  Edit("C:\\DOCS\\CRASH.DOC", 1000, Pattern(70000, 21));  // not attached: no copy follows
  {
    const StorageProvider* p = testing::ProviderTable(kind_);
    ASSERT_NE(p, nullptr);
    platform::Ring0Scope ring0;
    uint32_t volume = 0;
    ASSERT_W32(p->openVolume(path_.c_str(), 0, &volume), 0);
    uint32_t attributes = 0x20 | 0x80;
    ASSERT_W32(p->attributes(volume, "C\\DOCS\\CRASH.DOC", 1, &attributes), 0);
    uint32_t file = 0, taken = 0, count = 0;
    ASSERT_W32(p->openFile(volume, "$CFG", 0x42, 0x01, 0, &file, &taken), 0);
    uint32_t flags = 0;
    ASSERT_W32(p->seek(file, 16, 0), 0);
    ASSERT_W32(p->read(file, &flags, 4, &count), 0);
    flags |= 1;
    ASSERT_W32(p->seek(file, 16, 0), 0);
    ASSERT_W32(p->write(file, &flags, 4, &count), 0);
    ASSERT_W32(p->closeFile(file), 0);
    ASSERT_W32(p->closeVolume(volume), 0);
  }
  testing::StoreContents left = testing::ReadStore(kind_);
  ASSERT_TRUE(testing::InUseFlagSet(left));
  ASSERT_NE(left["C\\DOCS\\CRASH.DOC"].attributes & 0x80, 0u);
  ASSERT_W32(Attach(&handle), 0);
  ASSERT_W32(machine_.driver().Detach(handle), 0);
  ExpectStoreMatchesLiveFiles(Context() + ", after the attach recovery");
}

INSTANTIATE_TEST_SUITE_P(WorkDelays, PgStoreMachineTest, ::testing::Values(0u, 300u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Delay" + std::to_string(info.param) + "ms";
                         });

}  // namespace
}  // namespace vaultix
