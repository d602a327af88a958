// Drive C: on a temporary host folder and the volume store's table, with
// helpers that put and get whole entries, walk finds, and read the container
// on the host with SQLite's own (host) file layer.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/companions/storage_provider.h"
#include "platform/clock.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vfs.h"
#include "providers/vol_store/vol_store.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix::volstore::testing {

namespace fs = std::filesystem;

constexpr uint32_t kDriveC = 3;
constexpr const char* kStorePath = "C:\\VAULT.VXV";
constexpr uint32_t kReadWrite = ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE;
constexpr uint32_t kReadOnly = ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE;

// The stamp of an EntryInfo as one number.
inline uint64_t StampOf(const EntryInfo& info) { return (uint64_t{info.stamp[1]} << 32) | info.stamp[0]; }

// An 8-byte time from an EntryInfo's pass-through bytes.
inline uint64_t PassThroughTime(const EntryInfo& info, size_t offset) {
  uint64_t t;
  std::memcpy(&t, info.passThrough + offset, sizeof t);
  return t;
}

// Rows of a query on a host database, each row's columns joined by '|'.
inline std::vector<std::string> HostRows(const std::string& hostPath, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(hostPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "host SQLite cannot open " << hostPath;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c != 0) row += '|';
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class VolStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    drive_ = root_ / "c";
    fs::create_directory(drive_);
    ASSERT_W32(fsd::MountHostDrive(kDriveC, drive_.c_str()), 0);
    ring0Handles_ = ifs::LiveRing0Handles();
  }

  void TearDown() override {
    SetVfsFaultHook(nullptr, nullptr);
    for (uint32_t v : volumes_) p.closeVolume(v);
    EXPECT_EQ(OpenVolumeCount(), 0u) << "the test left volumes open";
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Handles_) << "ring-0 handles left open";
    platform::UseRealClock();
    fsd::UnmountHostDrive(kDriveC);
  }

  // Opens a volume that the teardown closes (unless the test closes it and
  // calls Forget), creating the store when it is missing as the store
  // writer does (kOpenVolumeCreate on the argument).
  uint32_t OpenVolume(const char* path = kStorePath, uint32_t argument = 0) {
    uint32_t volume = 0;
    uint32_t e = p.openVolume(path, argument | kOpenVolumeCreate, &volume);
    EXPECT_W32(e, 0) << "open volume " << path;
    if (e == 0) volumes_.push_back(volume);
    return volume;
  }
  uint32_t CloseVolume(uint32_t volume) {
    Forget(volume);
    return p.closeVolume(volume);
  }
  void Forget(uint32_t volume) { std::erase(volumes_, volume); }

  // Creates or replaces an entry holding `content`.
  uint32_t Put(uint32_t volume, const char* name, const std::string& content, uint32_t attributes = 0) {
    uint32_t file = 0, taken = 0;
    if (uint32_t e = p.openFile(volume, name, kReadWrite, ifs::ACTION_CREATEALWAYS, attributes, &file, &taken))
      return e;
    uint32_t count = 0;
    uint32_t e = p.write(file, content.data(), static_cast<uint32_t>(content.size()), &count);
    if (e == 0 && count != content.size()) e = ERROR_HANDLE_EOF;
    uint32_t c = p.closeFile(file);
    return e != 0 ? e : c;
  }

  // The whole content of an entry, or "<error N>".
  std::string Get(uint32_t volume, const char* name) {
    uint32_t file = 0, taken = 0;
    if (uint32_t e = p.openFile(volume, name, kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) {
      return "<error " + std::to_string(e) + ">";
    }
    std::string content;
    char buffer[70000];
    for (;;) {
      uint32_t count = 0;
      if (uint32_t e = p.read(file, buffer, sizeof buffer, &count)) {
        content = "<error " + std::to_string(e) + ">";
        break;
      }
      if (count == 0) break;
      content.append(buffer, count);
    }
    EXPECT_W32(p.closeFile(file), 0);
    return content;
  }

  // The names a find walk reports, in order; empty when find first fails.
  std::vector<std::string> Names(uint32_t volume, const char* pattern, uint32_t mask = 0) {
    std::vector<std::string> names;
    EntryInfo info{};
    uint32_t find = 0;
    if (p.findFirst(volume, pattern, mask, &info, &find) != 0) return names;
    do {
      names.push_back(info.name);
    } while (p.findNext(find) == 0);
    EXPECT_W32(p.findNext(find), ERROR_NO_MORE_FILES);
    EXPECT_W32(p.findClose(find), 0);
    return names;
  }

  // Every entry's name with its attributes, stamp and content.
  std::map<std::string, std::string> Snapshot(uint32_t volume) {
    std::map<std::string, std::string> state;
    EntryInfo info{};
    uint32_t find = 0;
    if (p.findFirst(volume, "*", 0, &info, &find) != 0) return state;
    std::vector<EntryInfo> all;
    do {
      all.push_back(info);
    } while (p.findNext(find) == 0);
    p.findClose(find);
    for (const EntryInfo& e : all) {
      state[e.name] = "attributes=" + std::to_string(e.attributes) + " stamp=" + std::to_string(StampOf(e)) +
                      " size=" + std::to_string(e.size) + " content=" + Get(volume, e.name);
    }
    return state;
  }

  std::string Host(const std::string& relative) const { return (drive_ / relative).string(); }

  void HostWrite(const std::string& relative, const std::string& bytes) const {
    std::ofstream out(Host(relative), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The names in the drive's host folder, sorted.
  std::vector<std::string> HostFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(drive_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  const StorageProvider& p = ProviderTable();
  vaultix::testing::TempDir tempDir_{"vaultix-volstore-"};
  fs::path root_ = tempDir_.Path();
  fs::path drive_;
  std::vector<uint32_t> volumes_;
  uint32_t ring0Handles_ = 0;
};

}  // namespace vaultix::volstore::testing
