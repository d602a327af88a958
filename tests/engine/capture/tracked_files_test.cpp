#include "engine/capture/tracked_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/companions/provider_calls.h"
#include "engine/core/driver.h"
#include "engine/core/driver_state.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/rules.h"
#include "platform/fsd/host_fsd.h"
#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/heap_check.h"
#include "tests/support/host_files.h"
#include "tests/support/provider_wrapper.h"
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

using testing::ConfigBytes;
using testing::FakeProvider;
using testing::HeapLeakCheck;

std::string Image(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Serves both the list walk and the queue walk. Returning 0 lets the walk go on to the next entry,
// which the totals expected below rely on.
uintptr_t CountStep(void*, uintptr_t data) {
  ++*reinterpret_cast<uint32_t*>(data);
  return 0;
}

uint32_t CountTracked() {
  uint32_t n = 0;
  ForEachTrackedFile(CountStep, reinterpret_cast<uintptr_t>(&n));
  return n;
}

uint32_t CountQueued(QueueHead* queue) {
  uint32_t n = 0;
  ForEachQueued(queue, CountStep, reinterpret_cast<uintptr_t>(&n));
  return n;
}

uintptr_t CollectItem(VolumeFile* item, uintptr_t data) {
  reinterpret_cast<std::vector<VolumeFile*>*>(data)->push_back(item);
  return 0;
}

// Copies the link pointers in list order, which is the order of creation. The copies hold no
// reference, so they dangle once the link or its file is destroyed.
std::vector<VolumeFile*> Items(TrackedFile* file) {
  std::vector<VolumeFile*> items;
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, CollectItem>, reinterpret_cast<uintptr_t>(&items));
  return items;
}

std::vector<VolumeFile*> Queued(QueueHead* queue) {
  std::vector<VolumeFile*> items;
  ForEachQueued(queue, AsListCallback<VolumeFile, CollectItem>, reinterpret_cast<uintptr_t>(&items));
  return items;
}

// Two stores, one per provider type, each with its own rules: both protect
// DOC files under C:\DOCS\ except in C:\DOCS\TMP\; the directory store also
// protects TXT files in those directories and under C:\NOTES\.
class TrackedFilesTest : public testing::VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    SetRules(directory_, {"DOC", "TXT"}, {{"C:\\DOCS\\", false}, {"C:\\DOCS\\TMP\\", true}, {"C:\\NOTES\\", false}});
    SetRules(volumeStore_, {"DOC"}, {{"C:\\DOCS\\", false}, {"C:\\DOCS\\TMP\\", true}});
  }
  void TearDown() override {
    {
      // The lists and queues are engine state, so both the checks and the cleanup run while
      // holding the processor. The block ends this before the base TearDown runs.
      platform::Ring0Scope ring0;
      EXPECT_EQ(CountTracked(), 0u) << "a tracked file was left behind";
      EXPECT_EQ(CountQueued(&IDLQ) + CountQueued(&RDYQ) + CountQueued(&WAIQ), 0u) << "a volume link was left queued";
      // After a failure, clear what was left so the next test starts clean.
      while (trackedFileList.next != &trackedFileList) {
        // The cast takes the address of the list node as the address of the file, which holds only
        // while the node is the first thing in TrackedFile. The exclusion loop below depends on
        // the same layout.
        auto* file = reinterpret_cast<TrackedFile*>(trackedFileList.next);
        file->refCount = 0x10000;  // whatever was counted: only these releases run
        // Each removed entry gives back one reference. The large count set above keeps the file
        // alive through this, so it can still be used on the next lines.
        RemoveAllHandles(file);
        // A link in the ready or waiting state gives back a file reference when it is destroyed.
        // Taking the state off first leaves the count to the lines below.
        for (VolumeFile* item : Items(file)) item->flags &= ~VF_STATE;
        // With exactly one reference left, the FileRelease below is the final one and destroys the
        // file with its links.
        file->refCount = 1;
        // Destroying a file closes its live file. A zero handle means there is nothing to close,
        // so a handle that a failed test already closed is not closed a second time.
        file->liveHandle = 0;
        FileRelease(file);
      }
      while (exclusionList.next != &exclusionList) {
        // Takes the first entry off by its own text until the list head points to itself again,
        // which is how an empty list looks.
        RemoveExclusion(reinterpret_cast<ExclusionEntry*>(exclusionList.next)->text);
      }
    }
    VolumeTest::TearDown();
  }
  // Putting images again under the same two names replaces the rules, as the wildcard test does
  // before it attaches the store. A failed ASSERT here returns from this helper only, and the
  // calling test goes on.
  static void SetRules(FakeProvider& p, const std::vector<std::string>& types,
                       const std::vector<store_config::DirectoryRule>& directories) {
    std::vector<uint8_t> typesImage, backupImage;
    ASSERT_TRUE(store_config::BuildTypesImage(types, &typesImage).ok());
    ASSERT_TRUE(store_config::BuildBackupImage(directories, &backupImage).ok());
    p.Put("$TYPES", Image(typesImage));
    p.Put("$BACKUP", Image(backupImage));
  }
  // Attach yields a handle, which is turned into the Volume so that tests can compare it with a
  // link's volume. The order in which a test calls these two helpers matters, because links are
  // created in attach order.
  Volume* AttachDirectory() { return FindVolumeByHandle(Attach("C:\\VAULT", 1)); }
  Volume* AttachVolumeStore() { return FindVolumeByHandle(Attach("C:\\STORE.VXV", 2)); }
};

TEST_F(TrackedFilesTest, AnUnprotectedPathGetsNoFileAndAllocatesNothing) {
  ASSERT_NE(AttachDirectory(), nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  const char* paths[] = {
      "C:\\DOCS\\A.XLS",       // extension in no "$TYPES"
      "C:\\OTHER\\A.DOC",      // directory in no "$BACKUP"
      "C:\\DOCS\\TMP\\A.DOC",  // directory excluded by both rule sets
      "C:\\DOCS\\TMP\\SUB\\A.DOC",
      "C:\\NOTES\\README",  // no extension, and no empty "$TYPES" entry
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    platform::HeapClearFaults();
    EXPECT_EQ(GetTrackedFile(path, nullptr), nullptr);
    EXPECT_EQ(CountTracked(), 0u);
    EXPECT_EQ(platform::HeapAllocationsSinceArm(), 0u) << "an unprotected path allocated";
  }
}

TEST_F(TrackedFilesTest, TwoProtectingVolumesGiveOneFileWithLinksInVolumeOrder) {
  // The volume store is attached first, although its type number is the higher one. The order of
  // the links checked below therefore shows attach order and not provider type.
  Volume* first = AttachVolumeStore();
  Volume* second = AttachDirectory();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\A.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->tag, TAG_TRACKED_FILE);
  EXPECT_STREQ(file->path, "C:\\DOCS\\A.DOC");
  // The one reference belongs to the lock level the lookup took. There is no separate reference
  // for the caller, so a single UnlockFile settles a single lookup.
  EXPECT_EQ(file->refCount, 1u);
  EXPECT_EQ(file->lockCount, 1u);
  EXPECT_EQ(file->lockOwner, CurrentThread());
  EXPECT_EQ(file->liveHandle, 0u);
  std::vector<VolumeFile*> items = Items(file);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->volume, first);
  EXPECT_EQ(items[1]->volume, second);
  EXPECT_EQ(Queued(&IDLQ), items) << "both links idle on IDLQ, in creation order";
  for (VolumeFile* item : items) {
    EXPECT_EQ(item->file, file);
    EXPECT_EQ(item->flags, VF_STATE_IDLE);
    EXPECT_EQ(item->storeHandle, 0u);
    EXPECT_EQ(item->ranges, nullptr);
  }
  EXPECT_EQ(FindVolumeFile(file, second), items[1]);
  // A null volume matches no link; it does not mean the first one.
  EXPECT_EQ(FindVolumeFile(file, nullptr), nullptr);

  // Another spelling of the path: the same file, one reference more.
  EXPECT_EQ(GetTrackedFile("c:\\docs\\a.doc", nullptr), file);
  EXPECT_EQ(file->refCount, 2u);
  EXPECT_EQ(file->lockCount, 2u);
  EXPECT_EQ(Items(file).size(), 2u) << "an unforced lookup linked again";
  EXPECT_EQ(CountTracked(), 1u);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\a.Doc"), file);
  // Two lookups need two unlocks. The count goes from 2 to 1 to 0, and the second call destroys
  // the file.
  UnlockFile(file);
  UnlockFile(file);
}

TEST_F(TrackedFilesTest, FinalUnlockOfAFreshFileDestroysItAndItsLinks) {
  ASSERT_NE(AttachDirectory(), nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\B.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(CountQueued(&IDLQ), 2u);
  // Takes the lock depth and the count from 1 to 0, so the file pointer must not be used after
  // this line. The checks that follow look the path up instead.
  UnlockFile(file);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\B.DOC"), nullptr);
  EXPECT_EQ(CountQueued(&IDLQ), 0u);
  // Checked here and not just at the end of the test, which shows that the final unlock itself
  // frees the file and its links.
  EXPECT_EQ(leaks.Check(), 0u);
}

TEST_F(TrackedFilesTest, AVolumeAttachedLaterIsLinkedOnlyWhenTheFileIsTrackedAnew) {
  ASSERT_NE(AttachDirectory(), nullptr);
  TrackedFile* file;
  {
    // The scope ends without an unlock on purpose. The lock level and its reference outlive the
    // scope, so the file is still tracked when the second store is attached.
    platform::Ring0Scope ring0;
    file = GetTrackedFile("C:\\DOCS\\C.DOC", nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Items(file).size(), 1u);
  }
  ASSERT_NE(AttachVolumeStore(), nullptr);
  platform::Ring0Scope ring0;
  EXPECT_EQ(GetTrackedFile("C:\\DOCS\\C.DOC", nullptr), file);
  // The volume store's rules do cover this path, but an unforced lookup that finds a tracked file
  // returns it as it is and does not walk the volumes.
  EXPECT_EQ(Items(file).size(), 1u) << "a tracked file's links were reconsidered";
  UnlockFile(file);
  UnlockFile(file);
  // The two unlocks brought the count to 0 and destroyed the file, so this lookup builds a new one
  // and asks both volumes.
  file = GetTrackedFile("C:\\DOCS\\C.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Items(file).size(), 2u);
  UnlockFile(file);
}

TEST_F(TrackedFilesTest, WildcardStoreAndExcludedPathsNeverGetAFileEvenForced) {
  SetRules(directory_, {"DOC"}, {{"C:\\", false}});  // every DOC file of C: by the rules
  Volume* v = AttachDirectory();
  ASSERT_NE(v, nullptr);
  platform::Ring0Scope ring0;
  ASSERT_W32(AddExclusion("C:\\DOCS\\PRIVATE"), 0);
  HeapLeakCheck leaks;
  TrackedFile* control = GetTrackedFile("C:\\DOCS\\PUBLIC.DOC", nullptr);
  ASSERT_NE(control, nullptr) << "the rules do not protect the paths below";
  UnlockFile(control);
  const char* paths[] = {
      "C:\\DOCS\\*.DOC",           "C:\\DOCS\\A?.DOC",
      "C:\\VAULT\\C\\DOCS\\A.DOC",  // inside the store
      "c:\\vault\\X.DOC",
      "C:\\DOCS\\PRIVATE\\A.DOC",  // under a registered exclusion
      "C:\\DOCS\\PRIVATEER.DOC",   // exclusions match the start of the path
  };
  for (const char* path : paths) {
    for (Volume* forced : {static_cast<Volume*>(nullptr), v}) {
      SCOPED_TRACE(std::string(path) + (forced ? " forced" : ""));
      platform::HeapClearFaults();
      EXPECT_EQ(GetTrackedFile(path, forced), nullptr);
      EXPECT_EQ(platform::HeapAllocationsSinceArm(), 0u);
    }
  }
  EXPECT_EQ(CountTracked(), 0u);
}

TEST_F(TrackedFilesTest, AFileTrackedBeforeItsExclusionIsStillReturnedButNotLinkedAgain) {
  Volume* v = AttachDirectory();
  ASSERT_NE(v, nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\LATE.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_W32(AddExclusion("C:\\DOCS\\LATE"), 0);
  EXPECT_EQ(GetTrackedFile("C:\\DOCS\\LATE.DOC", nullptr), file);
  // Forcing a volume normally adds links to a tracked file. Here the exclusion stops that, yet the
  // lookup still returns the file locked and counted.
  EXPECT_EQ(GetTrackedFile("C:\\DOCS\\LATE.DOC", v), file);
  EXPECT_EQ(Items(file).size(), 1u) << "an excluded path got a forced link";
  // One reference for each of the three lookups, including the one whose forced link was refused,
  // so three unlocks are due.
  EXPECT_EQ(file->refCount, 3u);
  for (int i = 0; i < 3; ++i) UnlockFile(file);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\LATE.DOC"), nullptr);
  // This exclusion was registered after the leak check started, so it is taken off before the
  // check ends and not left for TearDown.
  ASSERT_W32(RemoveExclusion("C:\\DOCS\\LATE"), 0);
}

TEST_F(TrackedFilesTest, AForcedVolumeIsAcceptedWithoutItsRulesButNotWithoutConfiguration) {
  // Too short to be taken as configuration, so the attach succeeds but leaves configFile at 0.
  // Such a volume gets no link, whether it is forced or its rules match.
  volumeStore_.Put("$CFG", "short");  // the volume store runs without configuration
  Volume* configured = AttachDirectory();
  Volume* unconfigured = AttachVolumeStore();
  ASSERT_NE(configured, nullptr);
  ASSERT_NE(unconfigured, nullptr);
  ASSERT_EQ(unconfigured->configFile, 0u);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  // Forced, and nobody else accepts the path.
  EXPECT_EQ(GetTrackedFile("C:\\ELSEWHERE\\E.BIN", unconfigured), nullptr);
  EXPECT_EQ(CountTracked(), 0u);
  // Protected by both rule sets: only the configured volume is linked.
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\E.DOC", unconfigured);
  ASSERT_NE(file, nullptr);
  std::vector<VolumeFile*> items = Items(file);
  ASSERT_EQ(items.size(), 1u);
  // The volume store is both forced and covered by its own DOC rule for C:\DOCS\, and is still
  // left out. The directory store accepts the path by its rules although another volume was
  // forced.
  EXPECT_EQ(items[0]->volume, configured);
  UnlockFile(file);
  // Protected by no rules of the configured volume, but forced.
  file = GetTrackedFile("C:\\ELSEWHERE\\E.BIN", configured);
  ASSERT_NE(file, nullptr);
  items = Items(file);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->volume, configured);
  UnlockFile(file);
}

TEST_F(TrackedFilesTest, ForcingAVolumeLinksATrackedFileOnceMore) {
  Volume* directory = AttachDirectory();
  Volume* store = AttachVolumeStore();
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\NOTES\\F.TXT", nullptr);  // the directory store only
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Items(file).size(), 1u);
  // A forced lookup walks every volume again: the directory store accepts
  // by its rules (a second link), the forced store without them.
  EXPECT_EQ(GetTrackedFile("C:\\NOTES\\F.TXT", store), file);
  // Forcing the directory store: one more link for it, none for the store.
  EXPECT_EQ(GetTrackedFile("C:\\NOTES\\F.TXT", directory), file);
  std::vector<Volume*> linked;
  for (VolumeFile* item : Items(file)) linked.push_back(item->volume);
  // First lookup: the directory store. Second: the directory store by its rules, then the forced
  // volume store. Third: the directory store, while the volume store, not forced now, refuses a
  // TXT file. That makes 1 + 2 + 1 = 4 links.
  EXPECT_EQ(linked, (std::vector<Volume*>{directory, directory, store, directory}));
  // With several links to one volume, the search returns the earliest: index 0 here, although
  // indexes 1 and 3 belong to the directory store too.
  EXPECT_EQ(FindVolumeFile(file, directory), Items(file)[0]);
  EXPECT_EQ(FindVolumeFile(file, store), Items(file)[2]);
  EXPECT_EQ(CountQueued(&IDLQ), 4u);
  for (int i = 0; i < 3; ++i) UnlockFile(file);
}

TEST_F(TrackedFilesTest, TheLockIsRecursiveAndMakesAnotherThreadWait) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  std::atomic<bool> acquired{false};
  std::atomic<uint32_t> seenCount{0}, seenOwnerMatches{0};
  TrackedFile* file;
  // Declared outside the scope because the join must come after the scope has ended. Joining while
  // holding the processor would hang, since the other thread needs the processor to finish.
  std::thread other;
  {
    platform::Ring0Scope ring0;
    file = GetTrackedFile("C:\\DOCS\\LOCK.DOC", nullptr);
    ASSERT_NE(file, nullptr);
    // This is 1, from the lookup. Further on the count is 2 after the nested lock, 3 with the
    // waiter, 2 after the first unlock and 1 after the second.
    uint32_t first = file->refCount;
    EXPECT_W32(LockFile(file), 0);
    EXPECT_EQ(file->lockCount, 2u);
    EXPECT_EQ(file->refCount, first + 1);

    other = std::thread([&] {
      platform::Ring0Scope ring0;
      EXPECT_W32(LockFile(file), 0);
      acquired = true;
      // Read under the lock: the waiter starts at depth 1 and does not inherit the depth of the
      // previous holder.
      seenCount = file->lockCount;
      seenOwnerMatches = file->lockOwner == CurrentThread();
      UnlockFile(file);  // the last reference: destroys the file
    });
    while ((file->lockFlags & LOCK_WAITERS) == 0) platform::YieldProcessor();
    // The waiter takes its reference before it sleeps. Without it, the final unlock by this thread
    // would destroy the file that the waiter is about to lock.
    EXPECT_EQ(file->refCount, first + 2) << "the waiting thread holds a reference";

    UnlockFile(file);
    EXPECT_EQ(file->lockCount, 1u);
    EXPECT_EQ(file->refCount, first + 1);
    EXPECT_NE(file->lockFlags & LOCK_WAITERS, 0) << "a release that is not final woke the waiters";
    // Gives the other thread a chance to run, so that a lock handed over too early would show in
    // the next check.
    platform::YieldProcessor();
    EXPECT_FALSE(acquired) << "the other thread took a lock that was still held";

    UnlockFile(file);
    // These fields can be read after the unlock for two reasons: the waiter's reference keeps the
    // file alive, and the waiter cannot take the lock until this scope gives up the processor.
    EXPECT_EQ(file->lockCount, 0u);
    EXPECT_EQ(file->lockOwner, 0u);
    EXPECT_EQ(file->lockFlags & LOCK_WAITERS, 0);
    EXPECT_EQ(file->refCount, first) << "only the waiter's reference is left";
  }
  other.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(seenCount, 1u);
  EXPECT_EQ(seenOwnerMatches, 1u);
  platform::Ring0Scope ring0;
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\LOCK.DOC"), nullptr);
}

TEST_F(TrackedFilesTest, TheLockRefusesToNestDeeperThan255) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\DEEP.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  // Starts at 2 because the lookup already took level 1. The 254 calls bring both the depth and
  // the count to 255.
  for (int depth = 2; depth <= 255; ++depth) ASSERT_W32(LockFile(file), 0) << depth;
  EXPECT_EQ(file->lockCount, 255u);
  EXPECT_EQ(file->refCount, 255u);
  EXPECT_W32(LockFile(file), ERROR_LOCK_DEPTH_EXCEEDED);
  // A lookup has to lock what it finds, so at full depth it returns null even though the path is
  // tracked. A null result therefore does not prove that a path is untracked.
  EXPECT_EQ(GetTrackedFile("C:\\DOCS\\DEEP.DOC", nullptr), nullptr);
  EXPECT_EQ(file->lockCount, 255u) << "the depth wrapped";
  EXPECT_EQ(file->refCount, 255u) << "a refused lock kept a reference";
  // Undoes the 254 nested levels and leaves the lookup's own level, which the last unlock gives
  // back.
  for (int depth = 255; depth >= 2; --depth) UnlockFile(file);
  EXPECT_EQ(file->lockCount, 1u);
  EXPECT_EQ(file->lockOwner, CurrentThread());
  UnlockFile(file);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\DEEP.DOC"), nullptr);
}

TEST_F(TrackedFilesTest, UnlockingAFreeLockStillGivesBackAReference) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\FREE.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  // The handle entry's reference keeps the file alive once the lock is gone. The count is 3 after
  // FileAddRef: one each for the lookup, the entry and the explicit call.
  HandleEntry* entry = AddHandle(file, 1, 2, 0x02);
  ASSERT_NE(entry, nullptr);
  FileAddRef(file);
  UnlockFile(file);
  EXPECT_EQ(file->refCount, 2u);
  UnlockFile(file);  // lock already free: only the reference goes
  EXPECT_EQ(file->lockCount, 0u);
  EXPECT_EQ(file->refCount, 1u);
  // Gives back the last reference, so the file is destroyed together with its entry.
  RemoveHandle(entry);
}

TEST_F(TrackedFilesTest, HandlesAreFoundByFileHandleAndResourceTogether) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* a = GetTrackedFile("C:\\DOCS\\H1.DOC", nullptr);
  TrackedFile* b = GetTrackedFile("C:\\DOCS\\H2.DOC", nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  HandleEntry* a1 = AddHandle(a, 0x10, 100, 0x42);
  HandleEntry* a2 = AddHandle(a, 0x10, 101, 0x91);
  HandleEntry* b1 = AddHandle(b, 0x20, 100, 0x12);
  HandleEntry* b2 = AddHandle(b, 0x10, 100, 0x01);  // the same key as a1, on a later file
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  EXPECT_EQ(a1->tag, TAG_HANDLE_ENTRY);
  EXPECT_EQ(a1->file, a);
  EXPECT_EQ(a2->openFlags, 0x91u);
  EXPECT_EQ(a->refCount, 3u);
  EXPECT_EQ(b->refCount, 3u);
  struct Case {
    uint32_t fileHandle, resource;
    HandleEntry* expected;
  } cases[] = {
      {100, 0x10, a1},                                              // files in list order: a before b
      {101, 0x10, a2},      {100, 0x20, b1}, {101, 0x20, nullptr},  // known file handle, other resource
      {102, 0x10, nullptr},                                         // known resource, other file handle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileHandle);
    EXPECT_EQ(FindHandle(c.fileHandle, c.resource), c.expected);
  }
  RemoveHandle(a1);
  EXPECT_EQ(FindHandle(100, 0x10), b2);
  UnlockFile(a);
  UnlockFile(b);
  RemoveHandle(a2);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\H1.DOC"), nullptr) << "the last handle's removal kept the file";
  RemoveAllHandles(b);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\H2.DOC"), nullptr);
  EXPECT_EQ(FindHandle(100, 0x20), nullptr);
}

TEST_F(TrackedFilesTest, RemovingAllHandlesUnderTheLockLeavesTheLockHeld) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\DEL.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  for (uint32_t h = 1; h <= 3; ++h) ASSERT_NE(AddHandle(file, 7, h, 0x02), nullptr);
  EXPECT_EQ(file->refCount, 4u);
  // Takes the count from 4 to 1. The lock's reference is what keeps the file alive here, so a
  // caller that wants to use the file afterwards must hold the lock.
  RemoveAllHandles(file);
  EXPECT_EQ(file->refCount, 1u);
  EXPECT_EQ(file->handles.next, &file->handles);
  EXPECT_EQ(FindHandle(2, 7), nullptr);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\DEL.DOC"), file);
  UnlockFile(file);
}

TEST_F(TrackedFilesTest, AnEndingThreadsLocksAreUndoneAtEveryLevelAndNoOneElses) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  TrackedFile* theirs = nullptr;
  ThreadHandle ended = 0;
  std::thread([&] {
    platform::Ring0Scope ring0;
    theirs = GetTrackedFile("C:\\DOCS\\THEIRS.DOC", nullptr);
    if (theirs == nullptr) return;
    EXPECT_W32(LockFile(theirs), 0);
    EXPECT_NE(AddHandle(theirs, 1, 1, 0x02), nullptr);
    // Kept for the main thread, because the locks stay recorded under this thread's handle after
    // the host thread has ended.
    ended = CurrentThread();
  }).join();
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(ended, 0u);
  platform::Ring0Scope ring0;
  TrackedFile* mine = GetTrackedFile("C:\\DOCS\\MINE.DOC", nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(theirs->lockCount, 2u);
  EXPECT_EQ(theirs->refCount, 3u);
  // Gives back both lock levels with their references, 3 - 2 = 1. The reference of the handle
  // entry is not the thread's and stays.
  OnThreadTerminated(ended);
  EXPECT_EQ(theirs->lockCount, 0u);
  EXPECT_EQ(theirs->lockOwner, 0u);
  EXPECT_EQ(theirs->refCount, 1u) << "exactly the two lock levels were given back";
  EXPECT_EQ(mine->lockCount, 1u);
  EXPECT_EQ(mine->lockOwner, CurrentThread());
  EXPECT_W32(ReleaseThreadLocks(ended), 0);  // nothing left to undo
  EXPECT_EQ(theirs->refCount, 1u);
  RemoveHandle(FindHandle(1, 1));
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\THEIRS.DOC"), nullptr);
  // A file whose only references are the ending thread's locks goes with
  // them (this thread plays the ending one).
  EXPECT_W32(LockFile(mine), 0);
  // Two levels and two references go in one call, so the file is destroyed while the list is being
  // walked. The walk must not step through a file it has just released.
  EXPECT_W32(ReleaseThreadLocks(CurrentThread()), 0);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\MINE.DOC"), nullptr);
}

TEST_F(TrackedFilesTest, DestroyingAQueuedLinkGivesBackItsReference) {
  Volume* v = AttachDirectory();
  ASSERT_NE(v, nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  uint32_t baseline = directory_.openFiles;
  directory_.Put("C\\DOCS\\Q.DOC", "copy");
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  struct Case {
    uint32_t state;
    QueueHead* queue;
    uint32_t released;
  } cases[] = {{VF_STATE_IDLE, &IDLQ, 0}, {VF_STATE_READY, &RDYQ, 1}, {VF_STATE_WAITING, &WAIQ, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TrackedFile* file = GetTrackedFile("C:\\DOCS\\Q.DOC", nullptr);
    ASSERT_NE(file, nullptr);
    std::vector<VolumeFile*> items = Items(file);
    ASSERT_EQ(items.size(), 2u);
    VolumeFile* item = items[0];
    // The work queues' part: leaving IDLQ takes a reference.
    item->flags = c.state | VF_COPY_RANGES;
    QueueAppend(c.queue, item);
    if (c.state != VF_STATE_IDLE) FileAddRef(file);
    ASSERT_W32(AddRange(&item->ranges, 0, 9), 0);
    uint32_t taken = 0;
    ASSERT_W32(
        ProviderOpenFile(v->provider, v->providerVolume, "C\\DOCS\\Q.DOC", 0x21, 1, 0, &item->storeHandle, &taken), 0);
    uint32_t before = file->refCount;
    EXPECT_W32(DestroyVolumeFile(item), 0);
    EXPECT_EQ(file->refCount, before - c.released);
    EXPECT_EQ(Items(file), std::vector<VolumeFile*>{items[1]});
    EXPECT_EQ(CountQueued(c.queue), c.queue == &IDLQ ? 1u : 0u);
    EXPECT_EQ(directory_.openFiles, baseline) << "the store copy was left open";
    UnlockFile(file);
    EXPECT_EQ(FindTrackedFile("C:\\DOCS\\Q.DOC"), nullptr);
  }
}

TEST_F(TrackedFilesTest, ALinksLastReferenceDestroysItsFileWithTheOtherLinksOnce) {
  ASSERT_NE(AttachDirectory(), nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\LAST.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  std::vector<VolumeFile*> items = Items(file);
  ASSERT_EQ(items.size(), 2u);
  items[1]->flags = VF_STATE_WAITING;
  QueueAppend(&WAIQ, items[1]);
  FileAddRef(file);
  UnlockFile(file);
  ASSERT_EQ(file->refCount, 1u) << "only the waiting link refers to the file";
  // Giving back the waiting link's reference takes the count from 1 to 0 inside this call, which
  // destroys the file and its other link. The link being destroyed must already be off the file's
  // list by then, or it would be destroyed twice.
  EXPECT_W32(DestroyVolumeFile(items[1]), 0);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\LAST.DOC"), nullptr);
  EXPECT_EQ(CountQueued(&IDLQ), 0u) << "the file's other link survived it";
  EXPECT_EQ(leaks.Check(), 0u);
}

TEST_F(TrackedFilesTest, ReleasingAFileAtCountZeroChangesNothing) {
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = CreateTrackedFile("C:\\DOCS\\ZERO.DOC");
  ASSERT_NE(file, nullptr);
  // Creating a file neither locks nor counts it. GetTrackedFile adds both, so a direct caller has
  // to take a reference before it can release the file.
  EXPECT_EQ(file->refCount, 0u);
  EXPECT_EQ(CreateTrackedFile("c:\\docs\\zero.doc"), nullptr) << "a second file for one path";
  FileRelease(file);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\ZERO.DOC"), file) << "a release at count 0 destroyed the file";
  EXPECT_EQ(file->tag, TAG_TRACKED_FILE);
  // Only the step from 1 to 0 destroys the file. The release at 0 above left the count where it
  // was, so this call brings it to 1.
  FileAddRef(file);
  FileRelease(file);
  EXPECT_EQ(FindTrackedFile("C:\\DOCS\\ZERO.DOC"), nullptr);
}

TEST_F(TrackedFilesTest, AVolumeBeingDetachedGetsNoNewLink) {
  Volume* leaving = AttachDirectory();
  Volume* staying = AttachVolumeStore();
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  leaving->detaching = 1;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\BYE.DOC", leaving);
  // Set by hand for this one lookup and taken back at once, so that the later steps and TearDown
  // meet the volume in its ordinary state.
  leaving->detaching = 0;
  ASSERT_NE(file, nullptr);
  std::vector<VolumeFile*> items = Items(file);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->volume, staying);
  // The walk over the volumes leaves no use counted, neither on the volume it passed over nor on
  // the one it linked.
  EXPECT_EQ(leaving->users, 0u);
  EXPECT_EQ(staying->users, 0u) << "a link left its volume counted as used";
  UnlockFile(file);
}

// Threads that look the same path up at once: every allocation lets the
// others run, yet the path never gets a second file and the lock admits one
// holder at a time.
TEST_F(TrackedFilesTest, ConcurrentLookupsOfOnePathShareOneFile) {
  ASSERT_NE(AttachDirectory(), nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  HeapLeakCheck leaks;
  std::atomic<uint32_t> duplicates{0}, overlaps{0}, misses{0}, wrongLinks{0};
  uint32_t holders = 0;  // changed only while holding the processor
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Entered anew in each round, so the processor is given up between rounds as well as at
        // the yield below.
        platform::Ring0Scope ring0;
        TrackedFile* file = GetTrackedFile("C:\\DOCS\\SHARED.DOC", nullptr);
        if (file == nullptr) {
          ++misses;
          continue;
        }
        if (CountTracked() != 1) ++duplicates;
        if (Items(file).size() != 2) ++wrongLinks;
        if (++holders != 1) ++overlaps;
        // Yields between the increment and the decrement. If the lock let a second thread in, that
        // thread would raise holders to 2 and count an overlap.
        platform::YieldProcessor();
        --holders;
        UnlockFile(file);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(misses, 0u);
  EXPECT_EQ(duplicates, 0u) << "one path was tracked twice";
  EXPECT_EQ(overlaps, 0u) << "two threads held the path's lock at once";
  EXPECT_EQ(wrongLinks, 0u) << "a file did not have exactly one link per protecting volume";
  platform::Ring0Scope ring0;
  EXPECT_EQ(CountTracked(), 0u);
}

// Holds the heap's own lock from a host thread, so that every heap call
// stops inside, after it has given the processor up, until Open().
class HeapGate {
 public:
  // Returns once the holder thread is inside its first visit and so inside the heap's walk. This
  // needs at least one visit; with none, the acquire would wait forever.
  HeapGate() : holder_([this] { platform::HeapForEachSince(0, Visit, this); }) { held_.acquire(); }
  ~HeapGate() {
    // Must come before the join, because the holder thread waits in Visit until the gate is
    // opened.
    Open();
    holder_.join();
  }
  void Open() {
    // Open may be called by a test and again by the destructor. The exchange lets one release
    // through, as a binary semaphore must not be released above 1.
    if (!opened_.exchange(true)) open_.release();
  }

 private:
  static void Visit(const void*, uint32_t, uint64_t, void* context) {
    auto* gate = static_cast<HeapGate*>(context);
    // The first visit does the blocking; later ones return at once, so the walk finishes quickly
    // after Open.
    if (gate->visited_.exchange(true)) return;
    gate->held_.release();
    gate->open_.acquire();
  }
  std::binary_semaphore held_{0}, open_{0};
  std::atomic<bool> visited_{false}, opened_{false};
  // Declared last so that the semaphores and flags exist before the thread starts, since members
  // are built in the order of their declaration.
  std::thread holder_;
};

// Two threads that both miss the path and then both wait in the heap for
// their file's record: whichever lists its file first, the other must find
// it when its allocation returns and take it as if its lookup had found it.
TEST_F(TrackedFilesTest, TwoThreadsMissingOnePathAtOnceEndWithOneFile) {
  ASSERT_NE(AttachDirectory(), nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  HeapLeakCheck leaks;
  struct Seen {
    TrackedFile* file = nullptr;
    size_t links = 0;
    uint32_t tracked = 0;
  } seen[2];
  std::atomic<uint32_t> returned{0};
  auto lookUp = [&](Seen* out) {
    platform::Ring0Scope ring0;
    out->file = GetTrackedFile("C:\\DOCS\\TWICE.DOC", nullptr);
    // Changed while holding the processor, so exactly one of the two threads sees 0 and becomes
    // the one that waits for the other.
    bool first = returned++ == 0;
    if (out->file == nullptr) return;
    out->links = Items(out->file).size();  // as the lock holder finds it
    // The first to get a file keeps it until the other has looked again
    // after its allocation: it then holds a reference on this file (or,
    // wrongly, has listed a file of its own, or has given up).
    while (first && out->file->refCount < 2 && CountTracked() < 2 && returned < 2) platform::YieldProcessor();
    out->tracked = CountTracked();
    UnlockFile(out->file);
  };
  std::thread one, two;
  {
    HeapGate gate;
    // Read before the threads start. The wait below ends when the count has risen by at least 2,
    // one release for each thread stopped in the heap. Leaving the block then destroys the gate
    // and lets both go on.
    uint64_t releases = platform::GetProcessorStats().releases;
    one = std::thread(lookUp, &seen[0]);
    two = std::thread(lookUp, &seen[1]);
    // Both have given the processor up in their first heap call.
    while (platform::GetProcessorStats().releases < releases + 2) std::this_thread::yield();
  }
  one.join();
  two.join();
  ASSERT_NE(seen[0].file, nullptr);
  ASSERT_NE(seen[1].file, nullptr);
  EXPECT_EQ(seen[0].file, seen[1].file) << "the path got two files";
  for (const Seen& s : seen) {
    EXPECT_EQ(s.tracked, 1u);
    EXPECT_EQ(s.links, 2u) << "not one link per protecting volume";
  }
  platform::Ring0Scope ring0;
  EXPECT_EQ(CountTracked(), 0u) << "a reference was left on the file";
}

// A copy of a provider's table whose close-file call blocks, holding no
// processor, until the test lets it go.
struct BlockingClose {
  static inline testing::ProviderWrapper wrapper;
  static inline std::binary_semaphore entered{0};
  static inline std::binary_semaphore proceed{0};
  static uint32_t CloseFile(uint32_t file) {
    {
      platform::ProcessorReleased released;
      entered.release();
      proceed.acquire();
    }
    return wrapper.Real().closeFile(file);
  }
  static const StorageProvider* Install(const StorageProvider* real) {
    wrapper.Wrap(real);
    wrapper.on.closeFile = CloseFile;
    return wrapper.Table();
  }
};

TEST_F(TrackedFilesTest, AFileBeingDestroyedIsNoLongerFoundWhileItsDestructionWaits) {
  Volume* v = AttachDirectory();
  ASSERT_NE(v, nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  directory_.Put("C\\DOCS\\RACE.DOC", "copy");
  uint32_t baseline = directory_.openFiles;
  HeapLeakCheck leaks;
  TrackedFile* dying;
  {
    platform::Ring0Scope ring0;
    dying = GetTrackedFile("C:\\DOCS\\RACE.DOC", nullptr);
    ASSERT_NE(dying, nullptr);
    ASSERT_EQ(Items(dying).size(), 2u);
    VolumeFile* item = Items(dying)[0];  // the first to be destroyed; the other waits behind it
    uint32_t taken = 0;
    ASSERT_W32(
        ProviderOpenFile(v->provider, v->providerVolume, "C\\DOCS\\RACE.DOC", 0x21, 1, 0, &item->storeHandle, &taken),
        0);
    v->provider = BlockingClose::Install(v->provider);
  }
  std::thread releaser([&] {
    platform::Ring0Scope ring0;
    UnlockFile(dying);  // count 0: blocks in the store copy's close
  });
  BlockingClose::entered.acquire();
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(FindTrackedFile("C:\\DOCS\\RACE.DOC"), nullptr) << "a file at count 0 can still be found";
    EXPECT_EQ(CountTracked(), 0u);
    EXPECT_EQ(CountQueued(&IDLQ) + CountQueued(&RDYQ) + CountQueued(&WAIQ), 0u)
        << "a dying file's links can still be reached through a queue";
    // A new lookup tracks the path anew instead of reviving the dying file.
    TrackedFile* fresh = GetTrackedFile("C:\\DOCS\\RACE.DOC", nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, dying);
    EXPECT_EQ(fresh->refCount, 1u);
    EXPECT_EQ(Items(fresh).size(), 2u);
    EXPECT_EQ(ReleaseThreadLocks(CurrentThread()), 0u);  // walks the list: must not meet the dying file
    EXPECT_EQ(FindTrackedFile("C:\\DOCS\\RACE.DOC"), nullptr);
  }
  BlockingClose::proceed.release();
  releaser.join();
  platform::Ring0Scope ring0;
  v->provider = directory_.Table();
  EXPECT_EQ(directory_.openFiles, baseline);
  EXPECT_EQ(CountTracked(), 0u);
}

// Drive C: on a temporary host directory for the live files.
class LiveFileTest : public TrackedFilesTest {
 protected:
  void SetUp() override {
    TrackedFilesTest::SetUp();
    ASSERT_W32(fsd::MountHostDrive(3, root_.c_str()), 0);
    driverState.handleModeOffset = 0x22;
    std::filesystem::create_directories(root_ + "/DOCS");
    std::ofstream(root_ + "/DOCS/LIVE.DOC") << "live content";
  }
  void TearDown() override {
    TrackedFilesTest::TearDown();
    fsd::UnmountHostDrive(3);
    platform::ClearMachineConfig();
  }
  testing::TempDir tempDir_{"vaultix_tracked_"};
  std::string root_ = tempDir_.Path();
};

TEST_F(LiveFileTest, TheLiveFileIsOpenedOnceAndClosedWithTheFile) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  uint32_t baseline = ifs::LiveRing0Handles();
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\LIVE.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_W32(CloseLiveFile(file), 0);  // not open: nothing to do
  ASSERT_W32(OpenLiveFile(file), 0);
  uint32_t handle = file->liveHandle;
  EXPECT_NE(handle, 0u);
  // An unchanged count shows that the second call returned without any work that gives up the
  // processor.
  uint64_t releases = platform::GetProcessorStats().releases;
  EXPECT_W32(OpenLiveFile(file), 0);
  EXPECT_EQ(platform::GetProcessorStats().releases, releases) << "an open file was scanned or opened again";
  EXPECT_EQ(file->liveHandle, handle);
  EXPECT_EQ(ifs::LiveRing0Handles(), baseline + 1) << "the second call opened the file again";
  // The handle reads, and shares with writers (deny-none).
  char buffer[16] = {};
  uint32_t done = 0;
  EXPECT_W32(R0Read(handle, buffer, 0, 4, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "live");
  uint32_t writer = 0;
  ASSERT_W32(R0Open("C:\\DOCS\\LIVE.DOC", R0_MODE_READ_WRITE, R0_ACTION_OPEN_EXISTING, &writer), 0);
  EXPECT_W32(R0Close(writer), 0);
  EXPECT_W32(CloseLiveFile(file), 0);
  EXPECT_EQ(file->liveHandle, 0u);
  EXPECT_EQ(ifs::LiveRing0Handles(), baseline);
  ASSERT_W32(OpenLiveFile(file), 0);
  UnlockFile(file);  // destroying the file closes its live file
  EXPECT_EQ(ifs::LiveRing0Handles(), baseline);
}

TEST_F(LiveFileTest, AMissingLiveFileAnswersTheRing0ErrorAndStaysClosed) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  uint32_t baseline = ifs::LiveRing0Handles();
  // The host directory has no such file, yet the path is tracked: the lookup goes by the rules and
  // does not need the live file to exist.
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\GONE.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_W32(OpenLiveFile(file), 0x8002);
  EXPECT_EQ(file->liveHandle, 0u);
  EXPECT_EQ(ifs::LiveRing0Handles(), baseline);
  UnlockFile(file);
}

TEST_F(LiveFileTest, AFailedCloseKeepsTheHandleRecorded) {
  ASSERT_NE(AttachDirectory(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  TrackedFile* file = GetTrackedFile("C:\\DOCS\\LIVE.DOC", nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_W32(OpenLiveFile(file), 0);
  uint32_t handle = file->liveHandle;
  ASSERT_W32(R0Close(handle), 0);  // closed behind the file's back
  EXPECT_W32(CloseLiveFile(file), 0x8006);
  // The handle is cleared only by a close that succeeds, so after a failure the file still records
  // what it believes to be open.
  EXPECT_EQ(file->liveHandle, handle);
  // The handle is already closed. Clearing it by hand keeps the final unlock from trying the close
  // again.
  file->liveHandle = 0;
  UnlockFile(file);
}

TEST_F(TrackedFilesTest, RunningOutOfMemoryLinksWhatItCanAndLeaksNothing) {
  Volume* first = AttachDirectory();
  Volume* second = AttachVolumeStore();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Allocations in order: the file (for the first volume), the first link,
  // the second link, the handle entry; the fifth attempt meets no fault.
  uint64_t attempts = testing::SweepAllocationFaults([&](uint64_t n) {
    platform::Ring0Scope ring0;
    TrackedFile* file = GetTrackedFile("C:\\DOCS\\OOM.DOC", nullptr);
    ASSERT_NE(file, nullptr) << "the second volume's attempt to create the file failed too";
    std::vector<Volume*> linked;
    for (VolumeFile* item : Items(file)) linked.push_back(item->volume);
    HandleEntry* entry = AddHandle(file, 1, 1, 0x02);
    switch (n) {
      case 1:  // no file for the first volume: the second one creates it
      case 2:  // no link for the first volume
        EXPECT_EQ(linked, std::vector<Volume*>{second});
        break;
      case 3:  // no link for the second volume
        EXPECT_EQ(linked, std::vector<Volume*>{first});
        break;
      default:
        EXPECT_EQ(linked, (std::vector<Volume*>{first, second}));
    }
    // A failed AddHandle returns null and leaves no reference behind: in the fourth run the single
    // unlock below is still enough to destroy the file.
    EXPECT_EQ(entry == nullptr, n == 4);
    if (entry) RemoveHandle(entry);
    UnlockFile(file);
    EXPECT_EQ(CountTracked(), 0u);
    EXPECT_EQ(CountQueued(&IDLQ), 0u);
  });
  // Four runs that each meet a fault, and a fifth that completes without one. A new allocation on
  // this path would change the number and the cases above.
  EXPECT_EQ(attempts, 5u);
}

TEST_F(TrackedFilesTest, WithNoMemoryForTheFileNothingIsTracked) {
  ASSERT_NE(AttachDirectory(), nullptr);
  ASSERT_NE(AttachVolumeStore(), nullptr);
  HeapLeakCheck leaks;
  platform::Ring0Scope ring0;
  // Fails every allocation from the first on, unlike the sweep above, so the second volume's
  // attempt to create the file fails as well.
  platform::HeapFailFrom(1);
  EXPECT_EQ(GetTrackedFile("C:\\DOCS\\NOMEM.DOC", nullptr), nullptr);
  EXPECT_EQ(platform::HeapAllocationsSinceArm(), 2u) << "each accepting volume tries once";
  platform::HeapClearFaults();
  EXPECT_EQ(CountTracked(), 0u);
}

}  // namespace
}  // namespace vaultix
