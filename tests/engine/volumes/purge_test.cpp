#include "engine/volumes/purge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/worker.h"
#include "engine/volumes/strings.h"
#include "platform/threads.h"
#include "tests/support/capture_fixture.h"
#include "tests/support/provider_wrapper.h"

namespace vaultix {
namespace {

using namespace capture_testing;

constexpr uint64_t kSecond = platform::kFileTimeSecond;
constexpr uint64_t kNone = ~uint64_t{0};

// A store's deleted area as the purge sees it, behind the provider slots the
// purge calls: volume information with chosen figures, finds over entries
// with chosen stamps and sizes (any u32, none of it held in memory), and
// deletions that can be made to fail. The other slots are the fake
// provider's. State is per provider volume handle; writes are logged with
// the information calls so that a test can tell which came first.
struct DeletedArea {
  struct Entry {
    std::string name;
    uint64_t stamp;
    uint32_t size;
  };
  struct Area {
    std::vector<Entry> entries;  // in enumeration order
    uint32_t totalKB = 1000;
    uint32_t usedKB = 10;
    uint32_t infoResult = 0;
    int failDeletion = -1;  // the deletion attempt (0 = first) that fails
    uint32_t deletionFailure = ERROR_ACCESS_DENIED;
    uint32_t deletionAttempts = 0;
    std::vector<std::string> deleted;  // in deletion order
    uint32_t infoCalls = 0;
    uint32_t findFirsts = 0;
    uint32_t openFinds = 0;
    std::string pattern;
    uint32_t mask = 0xFFFFFFFF;
    bool holdInfo = false;  // the next information call waits for Proceed()
  };
  struct Find {
    uint32_t volume;
    size_t next;
    EntryInfo* info;
  };
  static inline std::recursive_mutex mutex;
  static inline std::map<uint32_t, Area> areas;
  static inline std::map<uint32_t, Find> finds;
  static inline uint32_t nextFind = 0x9000;
  static inline std::vector<std::string> events;
  static inline testing::ProviderWrapper wrappers[2];  // by type - 1
  static inline std::counting_semaphore<4> entered{0};
  static inline std::counting_semaphore<4> proceed{0};

  static void Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    areas.clear();
    finds.clear();
    events.clear();
  }
  static const StorageProvider* Install(uint32_t type, const StorageProvider* provider) {
    testing::ProviderWrapper& wrapper = wrappers[type - 1];
    wrapper.Wrap(provider);
    wrapper.on.volumeInformation = VolumeInformation;
    wrapper.on.findFirst = FindFirst;
    wrapper.on.findNext = FindNext;
    wrapper.on.findClose = FindClose;
    wrapper.on.deleteEntry = Delete;
    wrapper.on.write = type == 1 ? Write<1> : Write<2>;
    return wrapper.Table();
  }
  static void Fill(const Entry& e, EntryInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->attributes = 0x20;
    info->stamp[0] = static_cast<uint32_t>(e.stamp);
    info->stamp[1] = static_cast<uint32_t>(e.stamp >> 32);
    info->size = e.size;
    std::strncpy(info->name, e.name.c_str(), sizeof info->name - 1);
  }
  static uint32_t VolumeInformation(uint32_t volume, VolumeInfo* info) {
    bool hold = false;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      Area& a = areas[volume];
      ++a.infoCalls;
      events.push_back("I");
      hold = a.holdInfo;
      a.holdInfo = false;
      info->totalKB = a.totalKB;
      info->usedKB = a.usedKB;
    }
    if (hold) {
      entered.release();
      platform::ProcessorReleased released;
      proceed.acquire();
    }
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return areas[volume].infoResult;
  }
  static uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t mask, EntryInfo* info, uint32_t* find) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Area& a = areas[volume];
    ++a.findFirsts;
    a.pattern = pattern;
    a.mask = mask;
    *find = 0;
    if (a.entries.empty()) return ERROR_FILE_NOT_FOUND;
    Fill(a.entries[0], info);
    *find = nextFind++;
    finds[*find] = {volume, 1, info};
    ++a.openFinds;
    return 0;
  }
  static uint32_t FindNext(uint32_t find) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = finds.find(find);
    if (it == finds.end()) return ERROR_INVALID_HANDLE;
    Area& a = areas[it->second.volume];
    if (it->second.next >= a.entries.size()) return ERROR_NO_MORE_FILES;
    Fill(a.entries[it->second.next++], it->second.info);
    return 0;
  }
  static uint32_t FindClose(uint32_t find) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = finds.find(find);
    if (it == finds.end()) return ERROR_INVALID_HANDLE;
    --areas[it->second.volume].openFinds;
    finds.erase(it);
    return 0;
  }
  static uint32_t Delete(uint32_t volume, const char* name) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Area& a = areas[volume];
    if (static_cast<int>(a.deletionAttempts++) == a.failDeletion) return a.deletionFailure;
    for (auto it = a.entries.begin(); it != a.entries.end(); ++it) {
      if (it->name == name) {
        a.entries.erase(it);
        a.deleted.push_back(name);
        return 0;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }
  template <uint32_t T>
  static uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      events.push_back("W");
    }
    return wrappers[T - 1].Real().write(file, buffer, length, count);
  }
};

// The volume's deleted area, under the processor so that no engine thread
// is inside a provider call meanwhile.
DeletedArea::Area& AreaOf(const Volume* v) {
  std::lock_guard<std::recursive_mutex> lock(DeletedArea::mutex);
  return DeletedArea::areas[v->providerVolume];
}

std::string DeletedName(int n) { return "DELETED\\C\\DOCS\\F" + std::to_string(n) + ".DOC"; }

uint64_t Now() { return ToUint64(FileTimeNow()); }

// A directory store attached with configuration (quota 10 %, keep 60 s) on
// the manual clock, its deleted area scripted, the worker's state fresh.
class PurgeTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    DeletedArea::Reset();
    workerState = WorkerState{};
    v_ = AttachWithDelay(1, 0);
    ASSERT_NE(v_, nullptr);
    platform::Ring0Scope ring0;
    ASSERT_NE(v_->configFile, 0u);
    v_->provider = DeletedArea::Install(1, v_->provider);
    now_ = Now();
  }
  void TearDown() override {
    workerState = WorkerState{};
    CaptureTest::TearDown();
  }
  // `count` entries of `size` bytes each, stamped `stamp`, F0 first.
  void Fill(int count, uint32_t size, uint64_t stamp) {
    for (int i = 0; i < count; ++i) AreaOf(v_).entries.push_back({DeletedName(i), stamp, size});
  }
  uint32_t Purge(uint64_t amount, uint64_t* freed, uint64_t* earliest, int32_t keep = 60) {
    platform::Ring0Scope ring0;
    return PurgeDeleted(v_, keep, amount, freed, earliest);
  }
  void Check() {
    platform::Ring0Scope ring0;
    EXPECT_EQ(PurgeCheck(v_), 0u);
  }

  Volume* v_ = nullptr;
  uint64_t now_ = 0;
};

// ---- the check: usage against quota, and the next check ------------------

TEST_F(PurgeTest, TheExcessOverTheQuotaIsWhatTheCheckFrees) {
  // Every entry is stamped now (keep 60 s: none has passed its limit) with
  // equal limits, so each would be the earliest candidate: the purge takes
  // entries while they stay within the bytes to free, then deletes them.
  struct Case {
    const char* label;
    uint32_t totalKB;
    int32_t quota;
    uint32_t usedKB;
    std::vector<uint32_t> sizes;
    size_t deleted;    // entries deleted
    int32_t interval;  // seconds to the next check
  } cases[] = {
      {"allowed 10 KB, used 15: 5 x 1024 bytes", 100, 10, 15, std::vector<uint32_t>(10, 1024), 5, 60},
      {"used equal to allowed: nothing", 100, 10, 10, std::vector<uint32_t>(10, 1024), 0, 60},
      {"used below allowed: nothing", 100, 10, 3, std::vector<uint32_t>(10, 1024), 0, 60},
      {"allowed truncates: 105 x 10 % = 10", 105, 10, 12, std::vector<uint32_t>(10, 1024), 2, 60},
      {"an entry that would pass the amount is skipped", 100, 10, 11, {1024, 1025}, 1, 60},
      {"20479 KB: next check in 60 s", 20479, 100, 0, {}, 0, 60},
      {"20480 KB: next check in 300 s", 20480, 100, 0, {}, 0, 300},
      // A 250 GB directory store: 262144000 x 10 does not fit 32 bits.
      {"250 GB store, 10 %, 3 KB over", 262144000, 10, 26214403, std::vector<uint32_t>(10, 1024), 3, 300},
      {"250 GB store, 10 %, at the quota", 262144000, 10, 26214400, std::vector<uint32_t>(10, 1024), 0, 300},
      // 2 GiB over: the byte amount 2^31 does not fit 32 signed bits, nor
      // does the 2 GiB entry; the 1 KB one would pass the amount.
      {"250 GB store, 2 GiB over", 262144000, 10, 26214400 + 2097152, {0x80000000u, 1024}, 1, 300},
      // Kilobyte counts past 2^31 are counts, not negative numbers.
      {"4 TiB store, 50 %, used past 2^31 KB", 0xFFFFFFFFu, 50, 0x80000002u, std::vector<uint32_t>(5, 1024), 3, 300},
      {"4 TiB store, 1 %, allowed truncates", 0xFFFFFFFFu, 1, 42949674, std::vector<uint32_t>(5, 1024), 2, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeletedArea::Reset();
    {
      platform::Ring0Scope ring0;
      workerState.nextPurgeDue = kNone;  // as the worker sets it before the checks
      v_->nextPurgeTime = 0;
      v_->quotaPercent = c.quota;
      v_->keepSeconds = 60;
    }
    DeletedArea::Area& a = AreaOf(v_);
    a.totalKB = c.totalKB;
    a.usedKB = c.usedKB;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      a.entries.push_back({DeletedName(static_cast<int>(i)), now_, c.sizes[i]});
    HeapLeakCheck leaks;
    Check();
    EXPECT_EQ(a.deleted.size(), c.deleted);
    for (size_t i = 0; i < a.deleted.size(); ++i) EXPECT_EQ(a.deleted[i], DeletedName(static_cast<int>(i)));
    EXPECT_EQ(a.infoCalls, 1u);
    EXPECT_EQ(a.openFinds, 0u);
    if (c.deleted > 0) {
      EXPECT_EQ(a.pattern, "DELETED*.*");
      EXPECT_EQ(a.mask, 0u);
    } else if (c.usedKB * uint64_t{100} <= uint64_t{c.totalKB} * static_cast<uint64_t>(c.quota)) {
      EXPECT_EQ(a.findFirsts, 0u) << "within the quota the area is not even looked at";
    }
    platform::Ring0Scope ring0;
    EXPECT_EQ(v_->nextPurgeTime, now_ + static_cast<uint64_t>(c.interval) * kSecond);
    EXPECT_EQ(workerState.nextPurgeDue, now_ + static_cast<uint64_t>(c.interval) * kSecond);
  }
}

TEST_F(PurgeTest, AVolumeNotYetDueOnlyMakesTheSharedTimeCoverIt) {
  DeletedArea::Area& a = AreaOf(v_);
  a.usedKB = 1000;
  Fill(3, 1024, now_);
  struct Case {
    const char* label;
    uint64_t nextPurgeTime;
    uint64_t due;  // nextPurgeDue afterwards, starting from all ones
  } cases[] = {
      {"due in 30 s", now_ + 30 * kSecond, now_ + 30 * kSecond},
      {"none (all ones)", kNone, kNone},
      {"high word all ones", 0xFFFFFFFF00000000ull, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Ring0Scope ring0;
    workerState.nextPurgeDue = kNone;
    v_->nextPurgeTime = c.nextPurgeTime;
    EXPECT_EQ(PurgeCheck(v_), 0u);
    EXPECT_EQ(v_->nextPurgeTime, c.nextPurgeTime);
    EXPECT_EQ(workerState.nextPurgeDue, c.due);
  }
  EXPECT_EQ(a.infoCalls, 0u);
  EXPECT_TRUE(a.deleted.empty());
}

TEST_F(PurgeTest, AFailingVolumeInformationLeavesTheVolumeUnscheduled) {
  DeletedArea::Area& a = AreaOf(v_);
  a.infoResult = ERROR_ACCESS_DENIED;
  a.usedKB = 1000;
  Fill(3, 1024, now_);
  {
    platform::Ring0Scope ring0;
    workerState.nextPurgeDue = kNone;
  }
  Check();
  EXPECT_EQ(a.infoCalls, 1u);
  EXPECT_EQ(a.findFirsts, 0u);
  platform::Ring0Scope ring0;
  EXPECT_EQ(v_->nextPurgeTime, kNone);
  EXPECT_EQ(workerState.nextPurgeDue, kNone);
  // And it stays so: later checks of all volumes skip it.
  platform::AdvanceClock(3600 * 1000);
  EXPECT_EQ(PurgeCheck(v_), 0u);
  EXPECT_EQ(a.infoCalls, 1u);
}

TEST_F(PurgeTest, AVolumeWithoutConfigurationIsNeverChecked) {
  platform::Ring0Scope ring0;
  uint32_t configFile = v_->configFile;
  v_->configFile = 0;
  EXPECT_EQ(PurgeCheck(v_), 0u);
  v_->configFile = configFile;
  EXPECT_EQ(AreaOf(v_).infoCalls, 0u);
  EXPECT_EQ(v_->nextPurgeTime, 0u);
  EXPECT_EQ(workerState.nextPurgeDue, 0u);
}

TEST_F(PurgeTest, EntriesPastTheirLimitStayAndTheEarliestLimitIsTheNextCheck) {
  DeletedArea::Area& a = AreaOf(v_);
  a.usedKB = 1000;  // far over: everything that may go, goes
  a.entries = {
      {"DELETED\\OLD1", now_ - 100 * kSecond, 1024},  // limit now - 40 s
      {"DELETED\\NEW", now_ - 10 * kSecond, 1024},    // limit now + 50 s
      {"DELETED\\OLD2", now_ - 200 * kSecond, 1024},  // limit now - 140 s
      {"DELETED\\EDGE", now_ - 60 * kSecond, 1024},   // limit now: not passed
  };
  {
    platform::Ring0Scope ring0;
    workerState.nextPurgeDue = kNone;
  }
  Check();
  EXPECT_EQ(a.deleted, (std::vector<std::string>{"DELETED\\NEW", "DELETED\\EDGE"}));
  platform::Ring0Scope ring0;
  EXPECT_EQ(v_->nextPurgeTime, now_ - 140 * kSecond);
  // The shared time waits for the next interval; the volume is due then.
  EXPECT_EQ(workerState.nextPurgeDue, now_ + 60 * kSecond);
}

TEST_F(PurgeTest, WithNoKeepTimeAndOnlyPastStampsNothingIsDeleted) {
  DeletedArea::Area& a = AreaOf(v_);
  a.entries = {{"DELETED\\A", now_ - 5 * kSecond, 10}, {"DELETED\\B", now_ - 9 * kSecond, 10}};
  uint64_t freed = 1, earliest = 0;
  HeapLeakCheck leaks;
  EXPECT_W32(Purge(100, &freed, &earliest, 0), 0);
  EXPECT_TRUE(a.deleted.empty());
  EXPECT_EQ(a.findFirsts, 1u) << "a pass that deletes nothing is the last";
  EXPECT_EQ(freed, 0u);
  EXPECT_EQ(earliest, now_ - 9 * kSecond);
}

// ---- choosing and deleting candidates -------------------------------------

TEST_F(PurgeTest, CandidatesAreChosenAsTheLatestLimitsAndDeletedLatestFirst) {
  struct Case {
    const char* label;
    uint64_t amount;
    std::vector<DeletedArea::Entry> entries;  // stamps as seconds from now
    std::vector<std::string> deleted;
    uint64_t freed;
    uint32_t result;
    uint32_t passes;
  } cases[] = {
      {"50/80/30 at t1<t2<t3, 100 to free: all, t3 first",
       100,
       {{"T1", 1, 50}, {"T2", 2, 80}, {"T3", 3, 30}},
       {"T3", "T2", "T1"},
       160,
       0,
       1},
      {"a single 500-byte entry for 100 is skipped", 100, {{"BIG", 1, 500}}, {}, 0, 0, 1},
      {"the candidate just before a later one is pruned",
       100,
       {{"T1", 1, 60}, {"T2", 2, 60}, {"T3", 3, 60}},
       {"T3", "T1"},
       120,
       0,
       1},
      // Pass 1 takes T3, then T1 and T0 fit before it (95); T2 would not.
      // Pass 2 has 5 left to free, T2 is too big: no candidate, the end.
      {"enumerated latest first: earlier ones join only within the amount",
       100,
       {{"T3", 3, 60}, {"T2", 2, 60}, {"T1", 1, 30}, {"T0", 0, 5}},
       {"T3", "T1", "T0"},
       95,
       0,
       2},
      {"an equal limit goes before the candidate holding it", 100, {{"A", 5, 70}, {"B", 5, 70}}, {"A"}, 70, 0, 2},
      {"what one pass leaves is freed by the next; an emptied area answers 18",
       100,
       {{"T1", 1, 40}, {"T2", 2, 40}},
       {"T2", "T1"},
       80,
       ERROR_NO_MORE_FILES,
       2},
      // 5 GiB to free from entries past 2 GiB each: sizes and totals in 64 bits.
      {"entries past 2 GiB",
       5ull << 30,
       {{"E1", 1, 2500000000u}, {"E2", 2, 2500000000u}, {"E3", 3, 0xFFFFFFFFu}},
       {"E3", "E1"},
       2500000000ull + 0xFFFFFFFFull,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeletedArea::Reset();
    DeletedArea::Area& a = AreaOf(v_);
    for (const auto& e : c.entries) a.entries.push_back({e.name, now_ + e.stamp * kSecond, e.size});
    uint64_t freed = 0, earliest = 0;
    HeapLeakCheck leaks;
    EXPECT_W32(Purge(c.amount, &freed, &earliest), c.result);
    EXPECT_EQ(a.deleted, c.deleted);
    EXPECT_EQ(freed, c.freed);
    EXPECT_EQ(earliest, kNone);
    EXPECT_EQ(a.findFirsts, c.passes);
    EXPECT_EQ(a.openFinds, 0u);
  }
}

TEST_F(PurgeTest, AFailingDeletionEndsThePurgeAndFreesTheRest) {
  DeletedArea::Area& a = AreaOf(v_);
  a.entries = {{"T1", now_ + kSecond, 10}, {"T2", now_ + 2 * kSecond, 10}, {"T3", now_ + 3 * kSecond, 10}};
  a.failDeletion = 1;
  a.deletionFailure = ERROR_SHARING_VIOLATION;
  uint64_t freed = 0, earliest = 0;
  HeapLeakCheck leaks;
  EXPECT_W32(Purge(1000, &freed, &earliest), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(a.deleted, (std::vector<std::string>{"T3"}));
  EXPECT_EQ(a.deletionAttempts, 2u) << "nothing is deleted after the failure";
  EXPECT_EQ(freed, 10u);
  EXPECT_EQ(a.findFirsts, 1u);
  EXPECT_EQ(a.openFinds, 0u);
}

TEST_F(PurgeTest, HeapExhaustedWhileCollectingDeletesWhatWasGathered) {
  DeletedArea::Area& a = AreaOf(v_);
  a.entries = {{"T1", now_ + kSecond, 10}, {"T2", now_ + 2 * kSecond, 10}, {"T3", now_ + 3 * kSecond, 10}};
  uint64_t freed = 0, earliest = 0;
  HeapLeakCheck leaks;
  uint32_t r;
  {
    platform::Ring0Scope ring0;
    platform::HeapFailFrom(3);  // the third candidate on
    r = PurgeDeleted(v_, 60, 1000, &freed, &earliest);
    platform::HeapClearFaults();
  }
  EXPECT_W32(r, 0);
  // Pass 1 gathered T1 and T2; pass 2 got no candidate at all and ended.
  EXPECT_EQ(a.deleted, (std::vector<std::string>{"T2", "T1"}));
  EXPECT_EQ(freed, 20u);
  EXPECT_EQ(a.openFinds, 0u);
}

TEST_F(PurgeTest, EveryAllocationFailureLeavesNoCandidateBehind) {
  // Whichever candidate cannot be allocated, the pass deletes what it
  // gathered and the next one picks up the rest; only when the very first
  // fails has the pass nothing to delete, and that ends the purge. No
  // block stays behind.
  std::vector<DeletedArea::Entry> entries;
  for (int i = 0; i < 6; ++i) entries.push_back({DeletedName(i), now_ + static_cast<uint64_t>(i) * kSecond, 10});
  testing::SweepAllocationFaults([&](uint64_t n) {
    DeletedArea::Reset();
    AreaOf(v_).entries = entries;
    uint64_t freed = 0, earliest = 0;
    uint32_t r;
    {
      platform::Ring0Scope ring0;
      r = PurgeDeleted(v_, 60, 60, &freed, &earliest);
    }
    EXPECT_W32(r, 0);
    EXPECT_EQ(freed, n == 1 ? 0u : 60u);
    EXPECT_EQ(AreaOf(v_).entries.size(), n == 1 ? 6u : 0u);
  });
}

// ---- the check of all volumes, and a detach meanwhile ---------------------

TEST_F(PurgeTest, ADetachWaitsForTheRunningCheckAndAVolumeBeingDetachedIsSkipped) {
  Volume* w = AttachWithDelay(2, 0);
  ASSERT_NE(w, nullptr);
  uint32_t vHandle = v_->handle, wHandle = w->handle;
  uint32_t vStore = v_->providerVolume, wStore = w->providerVolume;
  {
    platform::Ring0Scope ring0;
    w->provider = DeletedArea::Install(2, w->provider);
  }
  AreaOf(v_).holdInfo = true;
  AreaOf(v_).usedKB = 1000;
  Fill(2, 1024, now_);

  // A request holds the second volume; its detach waits for that request.
  Volume* held;
  {
    platform::Ring0Scope ring0;
    held = AcquireVolume(wHandle);
  }
  ASSERT_EQ(held, w);
  std::atomic<uint32_t> wDetach{0xFFFFFFFF}, vDetach{0xFFFFFFFF};
  std::thread detachW([&] {
    platform::Ring0Scope ring0;
    wDetach = DetachVolume(wHandle);
  });
  ASSERT_TRUE(YieldUntil([&] { return w->detaching != 0; }));

  std::thread checker([] {
    platform::Ring0Scope ring0;
    PurgeCheckAll();
  });
  DeletedArea::entered.acquire();  // the first volume's check is inside volume information
  std::thread detachV([&] {
    platform::Ring0Scope ring0;
    vDetach = DetachVolume(vHandle);
  });
  ASSERT_TRUE(YieldUntil([&] { return v_->detaching != 0; }));
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(FindVolumeByHandle(vHandle), v_) << "detached while its check runs";
    EXPECT_EQ(directory_.openVolumes, 1u);
  }
  DeletedArea::proceed.release();
  checker.join();
  detachV.join();
  EXPECT_W32(vDetach.load(), 0);
  {
    platform::Ring0Scope ring0;
    ReleaseVolume(held);
  }
  detachW.join();
  EXPECT_W32(wDetach.load(), 0);
  platform::Ring0Scope ring0;
  EXPECT_EQ(DeletedArea::areas[vStore].deleted.size(), 2u) << "the held check ran to its end";
  EXPECT_EQ(DeletedArea::areas[wStore].infoCalls, 0u) << "the volume being detached was checked";
  EXPECT_EQ(CountVolumes(), 0u);
  volumes_.clear();
}

// ---- the worker runs the checks --------------------------------------------

void WorkerEntry(uintptr_t) { WorkerMain(CurrentThread()); }

class PurgeWorkerTest : public PurgeTest {
 protected:
  void TearDown() override {
    if (worker_ != 0) {
      {
        platform::Ring0Scope ring0;
        StopWorker();
      }
      EXPECT_W32(platform::JoinRing0Thread(worker_), 0);
    }
    SetTimeoutHandOff(nullptr);
    PurgeTest::TearDown();
  }
  void StartWorker() {
    SetTimeoutHandOff(WakeWorker);
    worker_ = platform::CreateRing0Thread(WorkerEntry, 0);
    ASSERT_NE(worker_, 0u);
  }
  static bool Asleep() { return workerState.waitCount == 1 && RDYQ.link.next == &RDYQ.label.room; }
  ThreadHandle worker_ = 0;
};

TEST_F(PurgeWorkerTest, ThePurgeRunsOnlyOnceReadyWorkIsDone) {
  AreaOf(v_).usedKB = 1000;
  Fill(3, 1024, now_);
  std::string content = Pattern(3 * COPY_CHUNK_SIZE + 100, 4);
  Live("A.DOC", content);
  directory_.Put("C\\DOCS\\A.DOC", "");
  TrackedFile* file = Open("A.DOC");
  ASSERT_NE(file, nullptr);
  {
    platform::Ring0Scope ring0;
    VolumeFile* item = FindVolumeFile(file, v_);
    ASSERT_NE(item, nullptr);
    ASSERT_W32(AddRange(&item->ranges, 0, static_cast<uint32_t>(content.size()) - 1), 0);
    item->flags |= VF_COPY_RANGES;
    Requeue(item);
    ASSERT_NE(RDYQ.link.next, &RDYQ.label.room);
  }
  // nextPurgeDue is 0 at load: the check is due from the start, but the
  // ready item's chunks come first.
  StartWorker();
  ASSERT_TRUE(YieldUntil([] { return Asleep(); }));
  Close(file);
  EXPECT_EQ(Stored(1, "A.DOC"), content);
  std::vector<std::string> events;
  {
    std::lock_guard<std::recursive_mutex> lock(DeletedArea::mutex);
    events = DeletedArea::events;
  }
  size_t writes = 0, lastWrite = 0, info = 0, infos = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "W") {
      ++writes;
      lastWrite = i;
    } else {
      ++infos;
      info = i;
    }
  }
  EXPECT_GE(writes, 4u) << "the copy runs chunk by chunk";
  EXPECT_EQ(infos, 1u);
  EXPECT_GT(info, lastWrite) << "the purge check ran before the ready work was done";
  EXPECT_EQ(AreaOf(v_).deleted.size(), 3u);
  platform::Ring0Scope ring0;
  EXPECT_EQ(workerState.nextPurgeDue, now_ + 60 * kSecond);
}

// The worker sleeps while nothing is ready; the time-out wakes it when the
// next check falls due, with no other work to wake it.
TEST_F(PurgeWorkerTest, ADueCheckWakesTheSleepingWorkerThroughTheTimeout) {
  StartWorker();
  ASSERT_TRUE(YieldUntil([] { return Asleep(); }));
  EXPECT_EQ(AreaOf(v_).infoCalls, 1u);
  platform::AdvanceClock(59 * 1000);
  platform::WaitForDueTimeouts();
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(AreaOf(v_).infoCalls, 1u) << "checked before it was due";
  }
  platform::AdvanceClock(1000);
  platform::WaitForDueTimeouts();
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && AreaOf(v_).infoCalls == 2; }));
  platform::Ring0Scope ring0;
  EXPECT_EQ(workerState.nextPurgeDue, now_ + 120 * kSecond);
}

// A volume attached after the worker has checked every volume and gone to
// sleep is checked at once, not only at the next check of the others.
TEST_F(PurgeWorkerTest, AVolumeAttachedLaterIsCheckedAtOnce) {
  StartWorker();
  ASSERT_TRUE(YieldUntil([] { return Asleep(); }));
  Volume* later = AttachWithDelay(2, 0);
  ASSERT_NE(later, nullptr);
  // Checked: its next check is an interval away (0 before any check).
  auto checked = [&] {
    return later->nextPurgeTime == now_ + 60 * kSecond || later->nextPurgeTime == now_ + 300 * kSecond;
  };
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && checked(); }));
  EXPECT_EQ(AreaOf(v_).infoCalls, 1u) << "the volume checked already was not due";
}

TEST_F(PurgeWorkerTest, ScheduleNextPurgeWakesTheWorkerOnlyForATimeThatHasCome) {
  StartWorker();
  ASSERT_TRUE(YieldUntil([] { return Asleep(); }));
  {
    platform::Ring0Scope ring0;
    ScheduleNextPurge(v_, now_ + 30 * kSecond);  // lowered, not come: no wake
    EXPECT_EQ(workerState.nextPurgeDue, now_ + 30 * kSecond);
    EXPECT_EQ(workerState.waitCount, 1u);
    ScheduleNextPurge(v_, now_);  // come: wakes the worker, which checks
  }
  ASSERT_TRUE(YieldUntil([&] { return Asleep() && AreaOf(v_).infoCalls == 2; }));
}

// ---- names of the deleted area ----------------------------------------------

TEST(MakeDeletedNameTest, PlainUpTo259CharactersThenShortenedAsTheStoresFileIt) {
  enum Form { kPlain, kShortened, kRefused };
  struct Case {
    size_t length;
    Form form;
  } cases[] = {{0, kPlain}, {1, kPlain}, {251, kPlain}, {252, kShortened}, {259, kShortened}, {260, kRefused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string storeName(c.length, 'N');
    char out[PATH_BUFFER_SIZE + 8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(MakeDeletedName(storeName.c_str(), out), c.form == kRefused ? 0u : 1u);
    if (c.form == kPlain) {
      EXPECT_EQ(std::string(out), "DELETED\\" + storeName);
    } else if (c.form == kShortened) {
      // 259 characters: the name cut, then "~" and eight hex digits.
      std::string name(out);
      ASSERT_EQ(name.size(), 259u);
      EXPECT_EQ(name.substr(0, 250), ("DELETED\\" + storeName).substr(0, 250));
      EXPECT_EQ(name[250], '~');
      EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 251), std::string::npos);
      EXPECT_EQ(out[PATH_BUFFER_SIZE], '#') << "written past the buffer";
    } else {
      EXPECT_EQ(out[0], '#') << "nothing is written";
    }
  }
  // Two names that share their first 250 characters stay apart.
  char a[PATH_BUFFER_SIZE], b[PATH_BUFFER_SIZE];
  ASSERT_EQ(MakeDeletedName((std::string(255, 'N') + "A").c_str(), a), 1u);
  ASSERT_EQ(MakeDeletedName((std::string(255, 'N') + "B").c_str(), b), 1u);
  EXPECT_NE(std::string(a), std::string(b));
}

}  // namespace
}  // namespace vaultix
