// A machine running the driver with a directory store and a volume store
// attached (C:\DOCS\ protected), its drive C: mounted through FUSE at a
// temporary Linux directory, and a scratch directory on the host for the
// programs' sources. Finish() stops the mount, detaches the stores and
// checks that every store copy equals its live host file, that no engine
// record is left (every open got its final close) and that no ring-0
// handle stayed open. Where /dev/fuse is missing or mounting is not
// permitted, the tests are skipped and say why.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "frontends/fuse/fuse_mount.h"
#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "tests/support/heap_check.h"
#include "tests/support/host_files.h"
#include "tests/support/protection_fixture.h"

namespace vaultix::testing {

class FuseMountFixture : public ::testing::Test {
 protected:
  // The stores' work delay in milliseconds.
  virtual uint32_t WorkDelay() const { return 0; }
  // Whether the mount lets other users in (allow_other).
  virtual bool AllowOther() const { return false; }

  void SetUp() override {
    if (!ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    if (access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this host: FUSE mount tests not run";
    ASSERT_NO_FATAL_FAILURE(machine_.Start(WorkDelay()));
    ring0Baseline_ = ifs::LiveRing0Handles();
    ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
    mark_ = platform::HeapMarkNow();
    leaks_.emplace();
    ASSERT_FALSE(mountpoint_.empty());
    ASSERT_FALSE(sources_.empty());
    std::string error;
    mount_ = frontends::FuseMount::Start(
        frontends::FuseMountOptions{.drive = 3, .mountpoint = mountpoint_, .allowOther = AllowOther()}, &error);
    if (!mount_) {
      if (error.rfind("no /dev/fuse", 0) == 0 || error.rfind("mounting is not permitted", 0) == 0) {
        leaks_.reset();
        GTEST_SKIP() << "FUSE mount tests not run: " << error;
      }
      FAIL() << "the mount did not start: " << error;
    }
  }

  void TearDown() override {
    mount_.reset();
    leaks_.reset();
    // The mountpoint goes only when empty: never removed through a mount
    // that is still there.
    std::error_code ignored;
    if (!mountpoint_.empty() && !std::filesystem::remove(mountpoint_, ignored)) mountpointDir_.Keep();
  }

  std::string Context() const { return "work delay " + std::to_string(WorkDelay()) + " ms"; }
  std::string M(const std::string& relative) const { return mountpoint_ + "/" + relative; }
  std::string S(const std::string& relative) const { return sources_ + "/" + relative; }
  std::string Live(const std::string& dosPath) const { return ReadHostFile(machine_.Host(dosPath)); }

  // Runs `script` with /bin/sh in the mount's directory; answers its exit
  // status, with what it wrote to stderr in *errors.
  int Run(const std::string& script, std::string* errors = nullptr) {
    std::string errorFile = S(".stderr");
    std::string command = "cd '" + mountpoint_ + "' && ( " + script + " ) 2>'" + errorFile + "'";
    int status = std::system(command.c_str());
    if (errors != nullptr) *errors = ReadHostFile(errorFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  void ExpectRuns(const std::string& script) {
    std::string errors;
    EXPECT_EQ(Run(script, &errors), 0) << "`" << script << "` failed: " << errors;
  }

  // Ends the mount (a final close for whatever is still open), detaches
  // both stores, and checks that the stores kept up with the live files
  // and that nothing of the engine's was left behind.
  void Finish() {
    mount_->Stop();
    machine_.DetachAll();
    ExpectNoEngineRecordsLeft(*leaks_, mark_, Context());
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Baseline_) << "ring-0 file handles left open";
    ExpectStoresMatchLiveFiles(machine_, Context());
  }

  // The latest deleted copy of `dosPath` in a store, failing when none.
  static std::string LatestDeleted(const StoreContents& store, const std::string& dosPath, const char* label) {
    auto copies = DeletedCopies(store, dosPath);
    if (copies.empty()) {
      ADD_FAILURE() << label << ": no deleted copy of " << dosPath;
      return {};
    }
    return copies.front()->content;
  }

  ProtectionMachine machine_;
  uint32_t ring0Baseline_ = 0;
  platform::HeapMark mark_ = 0;
  std::optional<HeapLeakCheck> leaks_;
  TempDir mountpointDir_{"vaultix-mnt-", std::filesystem::temp_directory_path().string()};
  TempDir sourcesDir_{"vaultix-src-", std::filesystem::temp_directory_path().string()};
  std::string mountpoint_ = mountpointDir_.Path();
  std::string sources_ = sourcesDir_.Path();
  std::unique_ptr<frontends::FuseMount> mount_;
};

}  // namespace vaultix::testing
