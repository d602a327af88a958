/*
 * Drives the volume registry through attach, lookup and detach against fake providers, and checks
 * both the engine's volume records and what the providers were asked to do. Most tests attach
 * through the fixture, which returns the handle, or 0 on failure, and leaves the error code in
 * last_. The handle then leads to the Volume record, whose fields show what was taken from the
 * store's $CFG header. Later tests make a provider or the heap fail, or hold a volume across a
 * detach, to show when a record is dropped and when it has to stay.
 */
#include "engine/volumes/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/capture/tracked_files.h"
#include "engine/core/kernel_services.h"
#include "platform/heap.h"
#include "platform/win32_errors.h"
#include "tests/support/scheduled_run.h"
#include "tests/support/volume_fixture.h"

namespace vaultix {
namespace {

using testing::ConfigBytes;
using VolumeRegistryTest = testing::VolumeTest;

TEST_F(VolumeRegistryTest, AttachStoresTheUpperCasedPathAndTheHeaderSettings) {
  // After the version come the quota percentage, the work delay, the keep time and the recovery
  // flag; the first three come back below as 25, 500 and 3600.
  directory_.Put("$CFG", ConfigBytes(0x100, 25, 500, 3600, 0));
  uint32_t h = Attach("c:\\Vault\\Store");
  ASSERT_W32(last_, 0);
  Volume* v = FindVolumeByHandle(h);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->path, "C:\\VAULT\\STORE");
  EXPECT_EQ(directory_.openedPaths.back(), "c:\\Vault\\Store") << "the provider gets the path as the caller gave it";
  EXPECT_EQ(v->quotaPercent, 25);
  EXPECT_EQ(v->workDelayMs, 500u);
  EXPECT_EQ(v->keepSeconds, 3600);
  EXPECT_NE(v->configFile, 0u);
  EXPECT_EQ(v->nextPurgeTime, 0u);
}

TEST_F(VolumeRegistryTest, ASecondAttachOfTheSamePathInOtherCaseIsRefused) {
  Attach("C:\\STORE");
  ASSERT_W32(last_, 0);
  EXPECT_EQ(Attach("c:\\store"), 0u);
  EXPECT_W32(last_, ERROR_ACCESS_DENIED);
  EXPECT_EQ(CountVolumes(), 1u);
}

// For type 2 the parameter is shifted left by 8 bits within 32, so its top byte is lost:
// 0x01000003 gives 0x300, the same as 3. Type 1 gets 0 whatever the parameter.
TEST_F(VolumeRegistryTest, OnlyTypeTwoGetsTheShiftedParameter) {
  struct Case {
    uint32_t type;
    uint32_t parameter;
    uint32_t argument;
  } cases[] = {{2, 3, 0x300}, {2, 0x01000003, 0x300}, {2, 0xFFFFFF, 0xFFFFFF00}, {1, 3, 0}, {1, 0xFFFF, 0}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    // Each case needs a path of its own, because a path that is still attached is refused.
    std::string path = "C:\\P" + std::to_string(i++);
    Attach(path.c_str(), c.type, c.parameter);
    ASSERT_W32(last_, 0);
    EXPECT_EQ(Provider(c.type).volumeArguments.back(), c.argument);
  }
}

// The recovery of a marked entry is its resync, which tracks the entry's
// live path with the volume linked; a volume without a configuration has
// nothing resynchronised.
TEST_F(VolumeRegistryTest, ConfigurationVersionsAndTheRecoveryFlag) {
  // The attribute byte 0xA0 includes 0x80, the update marker that makes this entry due for a
  // resync.
  volumeStore_.Put("C\\DOCS\\A.DOC", "a", 0xA0);
  struct Case {
    std::string header;
    bool configured;
    bool resynced;
  } cases[] = {
      {ConfigBytes(0x100, 1, 2, 3, 1), true, true},
      {ConfigBytes(0x200, 1, 2, 3, 1), false, false},  // refused version: no configuration, nothing to resync into
      {ConfigBytes(0x100, 1, 2, 3, 0), true, false},
      {ConfigBytes(0x100, 1, 2, 3, 1).substr(0, 19), false, false},  // short header: nothing of it counts
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    volumeStore_.Put("$CFG", c.header);
    // A refused or short header does not fail the attach: the volume comes up with its settings at
    // zero and no configuration file.
    uint32_t h = Attach(("C:\\V" + std::to_string(i++)).c_str(), 2);
    ASSERT_W32(last_, 0);
    Volume* v = FindVolumeByHandle(h);
    EXPECT_EQ(v->configFile != 0, c.configured);
    EXPECT_EQ(v->workDelayMs, c.configured ? 2u : 0u);
    TrackedFile* file = FindTrackedFile("C:\\DOCS\\A.DOC");
    // Volumes from earlier cases are not detached here, so the file may still be tracked for one
    // of them. Only its link to this case's volume counts.
    EXPECT_EQ(file != nullptr && FindVolumeFile(file, v) != nullptr, c.resynced);
  }
}

TEST_F(VolumeRegistryTest, ListOrderIsAttachOrderAndFindContainingNeedsNoSeparator) {
  uint32_t a = Attach("C:\\STORE");
  uint32_t b = Attach("D:\\OTHER", 2);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // The cast from link to Volume holds only while the links are the first member of the record.
  auto* first = reinterpret_cast<Volume*>(volumeList.link.next);
  EXPECT_EQ(first->handle, a);
  EXPECT_EQ(reinterpret_cast<Volume*>(first->links.next)->handle, b);
  platform::Ring0Scope ring0;
  EXPECT_EQ(FindVolumeContaining("c:\\store\\x.dat"), FindVolumeByHandle(a));
  EXPECT_EQ(FindVolumeContaining("C:\\STOREX\\Y"), FindVolumeByHandle(a));
  // The attached path must be a prefix of the one asked about, so a shorter path finds nothing.
  // IsPathAttached compares whole paths instead, and a trailing backslash is enough to miss.
  EXPECT_EQ(FindVolumeContaining("C:\\STOR"), nullptr);
  EXPECT_TRUE(IsPathAttached("d:\\other"));
  EXPECT_FALSE(IsPathAttached("D:\\OTHER\\"));
}

TEST_F(VolumeRegistryTest, DetachTwiceAnswersInvalidHandleAndAFailingCloseKeepsTheVolume) {
  uint32_t h = Attach("C:\\STORE");
  platform::Ring0Scope ring0;
  // The configuration file is closed before the volume, so a refused volume close leaves a record
  // without one, still found by its handle and ready for a second detach.
  directory_.closeVolumeResult = ERROR_ACCESS_DENIED;
  EXPECT_W32(DetachVolume(h), ERROR_ACCESS_DENIED);
  Volume* v = FindVolumeByHandle(h);
  ASSERT_NE(v, nullptr) << "a volume whose close failed was dropped";
  EXPECT_EQ(v->configFile, 0u) << "its configuration file stays closed";
  EXPECT_EQ(directory_.openFiles, 0u);
  directory_.closeVolumeResult = 0;
  EXPECT_W32(DetachVolume(h), 0);
  EXPECT_W32(DetachVolume(h), ERROR_INVALID_HANDLE);
  EXPECT_W32(DetachVolume(0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(directory_.openVolumes, 0u);
}

TEST_F(VolumeRegistryTest, ProviderFailuresFreeTheVolume) {
  testing::HeapLeakCheck leaks;
  EXPECT_EQ(Attach("C:\\X", 3), 0u);
  EXPECT_W32(last_, ERROR_FILE_NOT_FOUND) << "no device for type 3";
  directory_.openVolumeResult = ERROR_PATH_NOT_FOUND;
  EXPECT_EQ(Attach("C:\\Y"), 0u);
  EXPECT_W32(last_, ERROR_PATH_NOT_FOUND);
  directory_.openVolumeResult = 0;
  // Fails the next allocation. The fault is cleared before the checks that follow, which read the
  // error already kept in last_.
  platform::HeapFailNth(1);
  EXPECT_EQ(Attach("C:\\Z"), 0u);
  platform::HeapClearFaults();
  EXPECT_W32(last_, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CountVolumes(), 0u);
}

TEST(RegistryVersion, AProviderOfAnotherVersionIsNotUsed) {
  testing::FakeProvider wrong(1, 0x101);
  platform::Ring0Scope ring0;
  // Starts nonzero so that the 0 expected below proves the failing attach writes the handle.
  uint32_t h = 1;
  EXPECT_W32(AttachVolume("C:\\S", 1, 0, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(wrong.openedPaths.empty());
}

// The detach runs on a scheduled thread while the test holds the volume:
// the test goes on only once the detach stands still, so the detach has
// begun and must be waiting for the user then, not finished.
TEST_F(VolumeRegistryTest, DetachWaitsForARequestThatUsesTheVolume) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    uint32_t h = Attach("C:\\STORE");
    Volume* user;
    {
      platform::Ring0Scope ring0;
      user = AcquireVolume(h);
      ASSERT_NE(user, nullptr);
    }
    // A value the detach is not expected to return: while it is still there, DetachVolume has not
    // come back.
    uint32_t result = 0xFFFF;
    {
      testing::ScheduledRun run(seed);
      platform::ScheduledThread detacher([&] {
        platform::Ring0Scope ring0;
        result = DetachVolume(h);
      });
      ASSERT_TRUE(run.WaitUntilOthersStandStill());
      {
        platform::Ring0Scope ring0;
        EXPECT_NE(user->detaching, 0u) << "the detach did not begin";
        EXPECT_EQ(result, 0xFFFFu) << "the volume was detached while in use";
        EXPECT_EQ(AcquireVolume(h), nullptr) << "a volume being detached took a new user";
        EXPECT_STREQ(user->path, "C:\\STORE");
        EXPECT_EQ(CountVolumes(), 1u);
        // Lets the waiting detach finish, so it comes after the last use of the record, which may
        // be gone from here on, and before the join, which would otherwise wait for a detach that
        // cannot end.
        ReleaseVolume(user);
      }
      detacher.Join();
    }
    EXPECT_W32(result, 0);
    EXPECT_EQ(CountVolumes(), 0u);
  }
}

}  // namespace
}  // namespace vaultix
