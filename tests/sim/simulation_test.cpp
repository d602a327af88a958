// Seeded simulation of a protected machine: a few ring-3 threads open,
// write, resize, close, rename and delete files from one small pool while
// the worker and the wake-up time-out do their part, all of it run by the
// seeded scheduler, so that the seed alone decides the interleaving and
// virtual time moves only when every thread waits.
//
// Checked at every few scheduling points of the run (every engine thread
// then stands at a waiting call): each VolumeFile's VF_STATE names the
// queue it is on, and each TrackedFile's reference count covers its
// queued items, handle entries and lock. Checked once the engine has come
// to rest after the work: the counts are exact, nothing is locked, RDYQ is
// empty and no delay has run out unnoticed. Checked after the flush
// (detach): no engine record is left on the heap, every live file that a
// store protects has a byte-identical copy there and nothing else has one,
// and every deleted file has a copy in the deleted area of every store
// that protects it.
//
// Seeds 1..N run by default (N below, smaller under the thread sanitizer);
//   VAULTIX_SIM_SEEDS=500 build/default/tests/simulation_test   more seeds
//   VAULTIX_SIM_SEED=17 build/default/tests/simulation_test     one seed
// A failing seed is named in the failure and replays the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/sim_scheduler.h"
#include "platform/timeouts.h"
#include "tests/sim/engine_invariants.h"
#include "tests/support/file_workload.h"
#include "tests/support/heap_check.h"
#include "tests/support/protection_fixture.h"

#if defined(__SANITIZE_THREAD__)
#define VAULTIX_SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VAULTIX_SIM_TSAN 1
#endif
#endif

namespace vaultix {
namespace {

#ifdef VAULTIX_SIM_TSAN
constexpr uint32_t kDefaultSeedCount = 30;
#else
constexpr uint32_t kDefaultSeedCount = 60;
#endif

// A run that is still going after this much real time is stuck on a host
// wait the scheduler cannot see; it is stopped with its seed.
constexpr auto kRunDeadline = std::chrono::seconds(240);
// 2001-01-01 00:00 UTC, the manual clock's date at the start of each run.
constexpr uint64_t kStartFileTime = platform::kFileTimeUnixEpoch + 978307200ull * platform::kFileTimeSecond;

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == 0) return fallback;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

std::vector<uint32_t> Seeds() {
  if (const char* one = std::getenv("VAULTIX_SIM_SEED"); one != nullptr && one[0] != 0) {
    return {EnvNumber("VAULTIX_SIM_SEED", 1)};
  }
  std::vector<uint32_t> seeds;
  for (uint32_t s = 1; s <= EnvNumber("VAULTIX_SIM_SEEDS", kDefaultSeedCount); ++s) seeds.push_back(s);
  return seeds;
}

std::string Replay(uint32_t seed) {
  return "seed " + std::to_string(seed) + " (replay: VAULTIX_SIM_SEED=" + std::to_string(seed) +
         " tests/simulation_test)";
}

// Stops the process when a run outlives the deadline: a thread stuck on a
// host wait cannot be joined, and the seed is what the reader needs.
class Watchdog {
 public:
  explicit Watchdog(std::string context) : context_(std::move(context)), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, kRunDeadline, [this] { return done_; })) return;
    std::fprintf(stderr, "%s: still running after %lld s of real time\n", context_.c_str(),
                 static_cast<long long>(kRunDeadline.count()));
    std::fflush(stderr);
    std::abort();
  }
  std::string context_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Checks the engine's records at every `every`-th scheduling point; keeps
// the first problems with the decision at which they were seen.
struct PointChecker {
  platform::HeapMark mark = 0;
  uint32_t every = 1;
  uint64_t points = 0;
  uint64_t checks = 0;
  std::vector<std::string> problems;

  static void Observe(void* context) {
    auto* c = static_cast<PointChecker*>(context);
    if (++c->points % c->every != 0 || c->problems.size() >= 8) return;
    ++c->checks;
    std::vector<std::string> found = testing::CheckEngineRecords(c->mark, false);
    if (found.empty()) return;
    platform::SeededScheduleTrace trace = platform::GetSeededScheduleTrace();
    for (const std::string& p : found) {
      c->problems.push_back("at decision " + std::to_string(trace.decisions) + ", virtual " +
                            std::to_string(trace.virtualMs) + " ms, in thread " +
                            std::to_string(platform::ScheduledThreadNumber()) + ": " + p);
    }
  }
};

std::string WriteMergedLog(const std::vector<testing::FileWorkRecord>& records, const std::string& name) {
  std::vector<std::pair<uint64_t, const std::string*>> lines;
  for (const auto& r : records) {
    for (const std::string& l : r.log) lines.emplace_back(std::strtoull(l.c_str() + 1, nullptr, 10), &l);
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string path = (std::filesystem::temp_directory_path() / (name + ".log")).string();
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    for (const auto& l : lines) std::fprintf(f, "%s\n", l.second->c_str());
    std::fclose(f);
  }
  return path;
}

struct RunResult {
  platform::SeededScheduleTrace trace{};
  uint64_t outcome = 0;  // every operation's answer and the final files of both stores
  uint64_t pointChecks = 0;
  bool failed = false;
};

void Mix(RunResult* r, uint64_t value) {
  r->outcome ^= value + 0x9E3779B97F4A7C15ull + (r->outcome << 6) + (r->outcome >> 2);
}

// One seeded run; adds a failure naming the seed for whatever went wrong.
RunResult RunSeed(uint32_t seed) {
  RunResult result;
  const std::string context = Replay(seed);
  SCOPED_TRACE(context);
  // What the seed decides besides the schedule: the work delay, the number
  // of threads, and whether the 32-bit system time wraps during the run.
  std::mt19937 setup(seed);
  static const uint32_t kDelays[] = {0, 20, 150};
  const uint32_t delay = kDelays[setup() % 3];
  const int threads = 2 + static_cast<int>(setup() % 3);
  const uint64_t startMs = setup() % 2 != 0 ? 0xFFFFFFFFull - 500 - setup() % 4000 : 1000;
  SCOPED_TRACE("work delay " + std::to_string(delay) + " ms, " + std::to_string(threads) + " threads");

  Watchdog watchdog(context);
  platform::CancelAllTimeouts();  // an earlier machine's leftovers are not part of this run
  platform::UseManualClock(startMs, kStartFileTime);
  platform::EnableSeededScheduling(seed);
  std::vector<testing::FileWorkRecord> records(threads);
  bool hadFailure = ::testing::Test::HasFailure();
  {
    testing::ProtectionMachine machine;
    machine.Start(delay);
    uint32_t ring0Baseline = ifs::LiveRing0Handles();
    if (!::testing::Test::HasFatalFailure()) machine.AttachBoth();
    if (!::testing::Test::HasFatalFailure()) {
      platform::HeapMark mark = platform::HeapMarkNow();
      testing::HeapLeakCheck leaks;

      PointChecker checker;
      checker.mark = mark;
      checker.every = 5;
      platform::SetScheduledObserver(&PointChecker::Observe, &checker);
      testing::FileWorkOptions options;
      options.operations = 80;
      options.maxPauseMs = 40;
      options.pause = [](uint32_t ms) { platform::ScheduledSleep(ms); };
      options.stamp = [] { return platform::GetSeededScheduleTrace().decisions; };
      {
        std::vector<std::unique_ptr<platform::ScheduledThread>> workers;
        for (int t = 0; t < threads; ++t) {
          workers.push_back(std::make_unique<platform::ScheduledThread>(
              [&, t] { testing::RunFileWork(options, seed, t, &records[t]); }));
        }
        for (auto& w : workers) w->Join();
      }
      platform::SetScheduledObserver(nullptr, nullptr);
      result.pointChecks = checker.checks;
      for (const std::string& p : checker.problems) ADD_FAILURE() << p;

      std::set<std::string> deleted;
      for (const auto& r : records) {
        for (const std::string& u : r.unexpected) ADD_FAILURE() << "unexpected answer: " << u;
        deleted.insert(r.deleted.begin(), r.deleted.end());
        Mix(&result, r.outcomeHash);
      }

      // Let the delays run out and the worker finish, then look at rest.
      for (int i = 0; i < 200 && !platform::OtherScheduledThreadsIdle(); ++i) platform::ScheduledSleep(50);
      platform::ScheduledSleep(5000);
      for (int i = 0; i < 200 && !platform::OtherScheduledThreadsIdle(); ++i) platform::ScheduledSleep(50);
      EXPECT_TRUE(platform::OtherScheduledThreadsIdle()) << "the engine never came to rest after the work";
      for (const std::string& p : testing::CheckEngineRecords(mark, true)) ADD_FAILURE() << "at rest: " << p;

      machine.DetachAll();
      // A record half destroyed by a thread that the flush woke is finished
      // once that thread runs again.
      std::vector<std::string> left;
      for (int i = 0; i < 100; ++i) {
        left = testing::EngineRecordsSince(mark);
        bool dying = false;
        for (const std::string& line : left) dying |= line.find("tag cleared") != std::string::npos;
        if (!dying) break;
        platform::ScheduledSleep(10);
      }
      EXPECT_TRUE(left.empty()) << "engine records left on the heap after the flush:" << testing::JoinLines(left);
      leaks.Check();
      EXPECT_EQ(ifs::LiveRing0Handles(), ring0Baseline) << "ring-0 file handles left open after the detach";

      auto live = machine.LiveFiles();
      for (const auto& [key, file] : live) {
        Mix(&result, testing::HashText(key) ^ testing::HashText(file.content));
      }
      for (const testing::StoreKind* kind : testing::BothStores()) {
        testing::StoreContents store = testing::ReadStore(*kind);
        testing::ExpectStoreMatchesLiveFiles(*kind, store, live, context);
        for (const std::string& path : deleted) {
          if (!testing::Protects(*kind, path)) continue;
          EXPECT_FALSE(testing::DeletedCopies(store, path).empty())
              << kind->label << ": " << path << " was deleted but has no copy in the deleted area";
        }
        for (const auto& [key, entry] : store) {
          Mix(&result, testing::HashText(key) ^ testing::HashText(entry.content));
        }
      }
    }
    machine.Stop();
  }
  result.trace = platform::GetSeededScheduleTrace();
  platform::DisableSeededScheduling();
  platform::CancelAllTimeouts();
  platform::UseRealClock();
  result.failed = ::testing::Test::HasFailure() && !hadFailure;
  if (result.failed) {
    std::string log = WriteMergedLog(records, "simulation_seed" + std::to_string(seed));
    ADD_FAILURE() << context << " failed; its operations in order: " << log;
  }
  return result;
}

TEST(SeededSimulation, RandomFileWorkKeepsQueuesReferencesAndStoresConsistent) {
  if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
  std::vector<uint32_t> failed;
  std::set<uint64_t> schedules;
  std::vector<uint32_t> seeds = Seeds();
  uint64_t checks = 0, decisions = 0;
  for (uint32_t seed : seeds) {
    RunResult r = RunSeed(seed);
    if (r.failed) failed.push_back(seed);
    schedules.insert(r.trace.hash);
    checks += r.pointChecks;
    decisions += r.trace.decisions;
    if (::testing::Test::HasFatalFailure()) break;
  }
  std::string list;
  for (uint32_t s : failed) list += " " + std::to_string(s);
  EXPECT_TRUE(failed.empty()) << "failing seeds:" << list;
  EXPECT_EQ(schedules.size(), seeds.size()) << "different seeds ran the same schedule";
  std::printf("%zu seeds, %llu scheduling decisions, %llu checks at scheduling points\n", seeds.size(),
              static_cast<unsigned long long>(decisions), static_cast<unsigned long long>(checks));
}

TEST(SeededSimulation, OneSeedReplaysTheSameScheduleAndOutcome) {
  if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
  const uint32_t seed = EnvNumber("VAULTIX_SIM_SEED", 7);
  RunResult first = RunSeed(seed);
  RunResult second = RunSeed(seed);
  EXPECT_GT(first.trace.switches, 100u) << "the run hardly interleaved anything";
  EXPECT_EQ(first.trace.decisions, second.trace.decisions);
  EXPECT_EQ(first.trace.switches, second.trace.switches);
  EXPECT_EQ(first.trace.clockAdvances, second.trace.clockAdvances);
  EXPECT_EQ(first.trace.virtualMs, second.trace.virtualMs);
  EXPECT_EQ(first.trace.hash, second.trace.hash);
  EXPECT_EQ(first.outcome, second.outcome) << "same schedule, different answers or files";
}

}  // namespace
}  // namespace vaultix
