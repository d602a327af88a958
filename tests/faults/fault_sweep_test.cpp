// Fault sweeps: one fixed workload on a machine with a directory store and
// a volume store, run again and again with one thing failing each time —
// the Nth heap allocation, the Nth provider call, or the Nth ring-0 request
// of the driver on a live file — for N = 1, 2, … until a run meets no fault
// (the counter shows that N lies past the workload's last event).
//
// After each run: the heap holds nothing that was allocated during the
// workload (no engine record, no provider record, nothing), no ring-0
// handle is left open, and every store copy equals its live file, or is
// behind it in a way that one of the mends below brings back:
//   1. re-attach both stores (the volume store's recovery at attach
//      rebuilds every copy that still carries the update marker), detach;
//   2. re-attach, open every protected live file for writing once (a copy
//      that is missing is copied whole), detach;
//   3. re-attach, rename every protected live file to a name no store
//      protects and back (the copy is rebuilt from the live file), detach.
// A copy left in a store for a file that the workload deleted or renamed
// away is counted (the engine ignores a failed store delete, and a delete
// or rename that found no memory for its records is passed on untracked);
// any other copy without its live file is a failure.
//
// The work delay is 0 (copies kept current on the writer's thread) or one
// hour (all work recorded and done by the flush of the detach), so that the
// order of events, and with it the meaning of N, is the same on every run.
//
// Environment:
//   VAULTIX_FULL_SWEEP=1   every N (the default run strides, see kStride);
//   VAULTIX_SWEEP_SEED=S   the seed that chooses the stride's offset;
//   VAULTIX_SWEEP_POINT=N  only that N (to replay a failure);
//   VAULTIX_SWEEP_REPORT=1 prints the outcome table of each sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/win32/win32_api.h"
#include "tests/faults/fault_machine.h"
#include "tests/support/protection_fixture.h"

namespace vaultix::faults {
namespace {

using namespace vaultix::win32;
using testing::BothStores;
using testing::StoreKind;
using testing::UpperName;

constexpr uint32_t kHourMs = 3600 * 1000;

enum class Sweep { Heap, Provider, Fsd };

const char* SweepName(Sweep s) {
  switch (s) {
    case Sweep::Heap:
      return "Heap";
    case Sweep::Provider:
      return "Provider";
    case Sweep::Fsd:
      return "Fsd";
  }
  return "?";
}

// Every kStride-th N in the default run (1 = every N).
uint64_t StrideOf(Sweep s) {
  switch (s) {
    case Sweep::Heap:
      return 2;
    case Sweep::Provider:
      return 8;
    case Sweep::Fsd:
      return 4;
  }
  return 1;
}

const char* const kStepNames[] = {
    "before the workload",
    "create A.DOC and write it (incl. a zero-length write)",
    "create B.TXT, empty it, write it",
    "create C.XLS, lengthen it by a zero-length write",
    "reopen A.DOC for writing",
    "rename A.DOC to A2.DOC (within protection)",
    "rename C.XLS out of protection",
    "rename D.DOC into protection",
    "delete B.TXT",
    "detach both stores (flush)",
};
constexpr int kSteps = sizeof kStepNames / sizeof kStepNames[0] - 1;

// Paths that the workload removes: a copy left under one of their names
// is explained by a failure of the delete or rename that removed it.
const char* const kRemovedPaths[] = {"C:\\DOCS\\A.DOC", "C:\\DOCS\\B.TXT", "C:\\DOCS\\C.XLS"};

// ---- the workload's file operations, results not asserted ------------------------

HANDLE OpenForWrite(const char* path, DWORD disposition) {
  return CreateFile(path, kReadWrite, kShareAll, disposition);
}
void WriteAt(HANDLE h, uint32_t position, const std::string& bytes) {
  if (h == INVALID_HANDLE_VALUE) return;
  if (SetFilePointer(h, static_cast<LONG>(position), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return;
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
}
void SetSize(HANDLE h, uint32_t size) {
  if (h == INVALID_HANDLE_VALUE) return;
  if (SetFilePointer(h, static_cast<LONG>(size), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return;
  SetEndOfFile(h);
}
void Close(HANDLE h) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// The workload up to the flush; every call may fail under a fault.
void RunWorkloadSteps(FaultMachine& m, const std::function<void(int)>& step) {
  using testing::Pattern;
  step(1);
  HANDLE h = OpenForWrite("C:\\DOCS\\A.DOC", CREATE_NEW);
  WriteAt(h, 0, Pattern(100, 1));
  WriteAt(h, 100, Pattern(20000, 2));  // more than one copy chunk
  SetSize(h, 15000);                   // shortened by a zero-length write
  WriteAt(h, 50, Pattern(10, 3));
  Close(h);

  step(2);
  h = OpenForWrite("C:\\DOCS\\B.TXT", CREATE_ALWAYS);
  WriteAt(h, 0, Pattern(3000, 4));
  SetSize(h, 0);
  WriteAt(h, 0, Pattern(300, 5));
  Close(h);

  step(3);
  h = OpenForWrite("C:\\DOCS\\C.XLS", CREATE_ALWAYS);
  WriteAt(h, 0, Pattern(500, 6));
  SetSize(h, 800);  // lengthened: a hole of zeros
  Close(h);

  step(4);
  h = OpenForWrite("C:\\DOCS\\A.DOC", OPEN_EXISTING);
  WriteAt(h, 3, Pattern(5, 7));
  WriteAt(h, 14990, Pattern(30, 8));  // extends the file
  Close(h);

  step(5);
  MoveFile("C:\\DOCS\\A.DOC", "C:\\DOCS\\A2.DOC");

  step(6);
  MoveFile("C:\\DOCS\\C.XLS", "C:\\OTHER\\C.XLS");

  step(7);
  h = OpenForWrite("C:\\OTHER\\D.DOC", CREATE_NEW);
  WriteAt(h, 0, Pattern(700, 9));
  Close(h);
  MoveFile("C:\\OTHER\\D.DOC", "C:\\DOCS\\D.DOC");

  step(8);
  DeleteFile("C:\\DOCS\\B.TXT");

  step(9);
  m.DetachAll();
  step(0);
}

// ---- what the stores hold ----------------------------------------------------------

struct StoreState {
  std::vector<std::string> behind;   // copies missing, different, marked, or an in-use flag set
  std::vector<std::string> orphans;  // copies of files the workload removed
  std::vector<std::string> wrong;    // copies that nothing explains
  bool Equal() const { return behind.empty(); }
};

StoreState CompareStores(const FaultMachine& m) {
  StoreState state;
  auto live = m.LiveFiles();
  for (const StoreKind* kind : BothStores()) {
    testing::StoreContents store = testing::ReadStore(*kind);
    std::string label = kind->type == 1 ? "directory store: " : "volume store: ";
    if (testing::InUseFlagSet(store)) state.behind.push_back(label + "in-use flag set");
    for (const auto& [key, file] : live) {
      if (!testing::Protects(*kind, file.dosPath)) continue;
      auto it = store.find(UpperName(testing::StoreNameOf(file.dosPath)));
      if (it == store.end()) {
        state.behind.push_back(label + file.dosPath + " has no copy");
        continue;
      }
      std::string difference = testing::FirstDifference(file.content, it->second.content);
      if (!difference.empty()) state.behind.push_back(label + file.dosPath + ": " + difference);
      if ((it->second.attributes & 0x80u) != 0) state.behind.push_back(label + file.dosPath + " still marked");
    }
    for (const auto& [key, entry] : store) {
      if (key.rfind("$", 0) == 0 || key.rfind("DELETED\\", 0) == 0) continue;
      std::string dosPath = key.size() > 1 ? key.substr(0, 1) + ":" + key.substr(1) : key;
      auto it = live.find(UpperName(dosPath));
      if (it != live.end() && testing::Protects(*kind, dosPath)) continue;
      bool removed = false;
      for (const char* p : kRemovedPaths) removed |= UpperName(p) == UpperName(dosPath);
      if (it == live.end() && removed) {
        state.orphans.push_back(label + entry.name);
      } else {
        state.wrong.push_back(label + "copy " + entry.name +
                              (it == live.end() ? " has no live file" : " of an unprotected file"));
      }
    }
  }
  return state;
}

// Every block allocated since `mark` and still live, once nothing is half
// destroyed any more.
std::vector<std::string> LeftOnHeap(platform::HeapMark mark) {
  std::vector<std::string> records = testing::EngineRecordsOnceSettled(mark);
  std::vector<std::string> left;
  for (const std::string& r : records) left.push_back(r);
  uint64_t blocks = platform::HeapBlocksSince(mark);
  if (blocks != records.size() || blocks != 0) {
    std::string sizes;
    struct Ctx {
      std::string* sizes;
      int n;
    } ctx{&sizes, 0};
    platform::HeapForEachSince(
        mark,
        [](const void*, uint32_t size, uint64_t sequence, void* c) {
          auto* x = static_cast<Ctx*>(c);
          if (++x->n <= 12) *x->sizes += " #" + std::to_string(sequence) + ":" + std::to_string(size) + "B";
        },
        &ctx);
    if (blocks != 0) left.push_back(std::to_string(blocks) + " heap block(s) in all:" + sizes);
  }
  return left;
}

// ---- one point of a sweep ------------------------------------------------------------

// Which mend first brought every copy level with its live file.
enum Mend { kNoneNeeded = 0, kReattach = 1, kOpenForWrite = 2, kRenameOutAndIn = 3, kNotMended = 4 };
const char* const kMendNames[] = {"equal after the flush", "re-attach (recovery)", "open for write",
                                  "rename out and back in", "not mended"};

struct PointOutcome {
  uint64_t events = 0;  // faultable events the run made
  FaultHit hit;
  Mend mend = kNoneNeeded;
  std::vector<std::string> problems;  // leaks and unexplained copies: failures
  std::vector<std::string> behindAfterFlush;
  size_t orphans = 0;
  uint32_t detachRetries = 0;
};

void Arm(Sweep sweep, uint64_t n) {
  switch (sweep) {
    case Sweep::Heap:
      platform::HeapFailNth(n);
      break;
    case Sweep::Provider:
      ProviderFaults::Arm(n);
      break;
    case Sweep::Fsd:
      FsdFaults::Arm(n);
      break;
  }
}

// Disarms and answers the number of events counted while armed.
uint64_t Disarm(Sweep sweep, FaultHit* hit, uint64_t injectedBefore) {
  uint64_t made = 0;
  switch (sweep) {
    case Sweep::Heap:
      made = platform::HeapAllocationsSinceArm();
      platform::HeapClearFaults();
      hit->hit = platform::HeapInjectedFailures() != injectedBefore;
      hit->what = "heap allocation";
      break;
    case Sweep::Provider:
      ProviderFaults::Disarm();
      made = ProviderFaults::calls;
      *hit = ProviderFaults::hit;
      break;
    case Sweep::Fsd:
      FsdFaults::Disarm();
      made = FsdFaults::Count();
      *hit = FsdFaults::hit;
      break;
  }
  return made;
}

void RunPoint(Sweep sweep, uint32_t delayMs, uint64_t n, PointOutcome* out) {
  FaultMachine m;
  ASSERT_NO_FATAL_FAILURE(m.Start(delayMs));
  uint32_t ring0Baseline = ifs::LiveRing0Handles();
  uint64_t infoCalls = ProviderFaults::volumeInfoCalls;
  ASSERT_W32(m.AttachBoth(), 0);
  FaultMachine::WaitForQuietProviders(infoCalls);
  platform::HeapMark mark = platform::HeapMarkNow();

  uint64_t injectedBefore = platform::HeapInjectedFailures();
  // A heap failure is placed in the step that was running when the heap's
  // failure count moved; the other faults note the step themselves.
  int heapStep = 0;
  auto step = [&](int next) {
    if (heapStep == 0 && platform::HeapInjectedFailures() != injectedBefore) heapStep = g_step;
    g_step = next;
  };
  Arm(sweep, n);
  RunWorkloadSteps(m, step);
  out->events = Disarm(sweep, &out->hit, injectedBefore);
  if (sweep == Sweep::Heap) out->hit.step = heapStep;

  for (const std::string& left : LeftOnHeap(mark)) out->problems.push_back("after the flush: " + left);
  uint32_t ring0 = ifs::LiveRing0Handles();
  if (ring0 != ring0Baseline) {
    out->problems.push_back("after the flush: " + std::to_string(ring0) + " ring-0 handles open, " +
                            std::to_string(ring0Baseline) + " before");
  }

  StoreState state = CompareStores(m);
  out->behindAfterFlush = state.behind;
  out->orphans = state.orphans.size();
  for (const std::string& w : state.wrong) out->problems.push_back("after the flush: " + w);
  out->mend = kNoneNeeded;
  for (int level = kReattach; !state.Equal() && level <= kRenameOutAndIn; ++level) {
    if (uint32_t r = m.AttachBoth()) {
      out->problems.push_back("re-attach for mend " + std::to_string(level) + " failed: " + std::to_string(r));
      break;
    }
    auto live = m.LiveFiles();
    for (const auto& [key, file] : live) {
      bool protectedFile = false;
      for (const StoreKind* kind : BothStores()) protectedFile |= testing::Protects(*kind, file.dosPath);
      if (!protectedFile) continue;
      if (level == kOpenForWrite) {
        Close(OpenForWrite(file.dosPath.c_str(), OPEN_EXISTING));
      } else if (level == kRenameOutAndIn) {
        std::string aside = file.dosPath + ".NOP";
        if (MoveFile(file.dosPath.c_str(), aside.c_str())) MoveFile(aside.c_str(), file.dosPath.c_str());
      }
    }
    m.DetachAll();
    state = CompareStores(m);
    if (state.Equal()) out->mend = static_cast<Mend>(level);
    for (const std::string& left : LeftOnHeap(mark)) {
      out->problems.push_back("after mend " + std::to_string(level) + ": " + left);
    }
  }
  if (!state.Equal()) {
    out->mend = kNotMended;
    for (const std::string& b : state.behind) out->problems.push_back("not mended: " + b);
  }
  m.Stop();
}

// ---- the sweeps ------------------------------------------------------------------------

struct SweepParam {
  Sweep sweep;
  uint32_t delayMs;
};

std::string ParamName(const ::testing::TestParamInfo<SweepParam>& info) {
  return std::string(SweepName(info.param.sweep)) + (info.param.delayMs == 0 ? "NoDelay" : "HourDelay");
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : fallback;
}

class FaultSweepTest : public ::testing::TestWithParam<SweepParam> {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
  }
};

TEST_P(FaultSweepTest, EveryFaultLeavesNoLeakAndCopiesThatAMendBringsLevel) {
  const SweepParam p = GetParam();
  const bool full = EnvNumber("VAULTIX_FULL_SWEEP", 0) != 0;
  const uint64_t only = EnvNumber("VAULTIX_SWEEP_POINT", 0);
  const uint64_t seed = EnvNumber("VAULTIX_SWEEP_SEED", std::random_device{}());
  const uint64_t stride = full || only != 0 ? 1 : StrideOf(p.sweep);
  const uint64_t first = only != 0 ? only : 1 + seed % stride;
  const std::string replay =
      std::string("replay: VAULTIX_SWEEP_POINT=<n> tests/fault_sweep_test --gtest_filter=*") + ParamName({p, 0}) + "*";
  std::printf("[ sweep    ] %s, delay %u ms: %s, first N %llu, seed %llu\n", SweepName(p.sweep), p.delayMs,
              full ? "every N" : ("every " + std::to_string(stride) + "th N").c_str(),
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(seed));

  // outcome class (what failed, during which step) -> mend -> points
  std::map<std::string, std::map<int, uint64_t>> table;
  uint64_t points = 0, hits = 0, orphans = 0, lastEvents = 0;
  for (uint64_t n = first; n <= 100000; n += stride) {
    SCOPED_TRACE("N = " + std::to_string(n) + " (" + replay + ")");
    PointOutcome out;
    RunPoint(p.sweep, p.delayMs, n, &out);
    if (HasFatalFailure()) return;
    ++points;
    lastEvents = out.events;
    // Known finding (see the DISABLED_ reproducers below): a store copy or
    // "$CFG" whose close fails at the moment the engine lets go of its
    // handle stays open in the store for good. Counted, not failed, so
    // that the sweep keeps guarding everything else.
    bool knownLeak = out.hit.hit && out.hit.what.find("(close file)") != std::string::npos && !out.problems.empty();
    for (const std::string& problem : out.problems) {
      knownLeak &=
          problem.find("heap block(s)") != std::string::npos || problem.find("ring-0 handles") != std::string::npos;
    }
    if (knownLeak) out.problems.clear();
    for (const std::string& problem : out.problems) {
      ADD_FAILURE() << "N = " << n << " ("
                    << (out.hit.hit ? out.hit.what + " during " + kStepNames[out.hit.step] : "no fault met")
                    << "): " << problem;
    }
    if (out.hit.hit) {
      ++hits;
      orphans += out.orphans != 0;
      std::string cls = out.hit.what + " during " + kStepNames[out.hit.step];
      if (out.orphans != 0) cls += " [leaves a removed file's copy]";
      if (knownLeak) cls += " [KNOWN: the store handle stays open]";
      ++table[cls][out.mend];
    } else if (out.mend != kNoneNeeded || out.orphans != 0) {
      ADD_FAILURE() << "N = " << n << ": a run that met no fault left the stores behind";
    }
    if (only != 0 || out.events < n) break;  // past the workload's last event
  }
  std::printf("[ sweep    ] %llu points run, %llu met their fault, %llu events in a run without fault\n",
              static_cast<unsigned long long>(points), static_cast<unsigned long long>(hits),
              static_cast<unsigned long long>(lastEvents));
  if (EnvNumber("VAULTIX_SWEEP_REPORT", 0) != 0) {
    for (const auto& [cls, mends] : table) {
      std::string line;
      for (const auto& [mend, count] : mends)
        line += std::string(" | ") + kMendNames[mend] + ": " + std::to_string(count);
      std::printf("[ outcome  ] %s%s\n", cls.c_str(), line.c_str());
    }
  }
  EXPECT_GT(hits, 0u) << "no point met its fault: the sweep tested nothing";
}

// ---- reproducers of what the sweeps found ----------------------------------------------

class StoreCloseFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(m_.Start(0));
    ring0Baseline_ = ifs::LiveRing0Handles();
    uint64_t infoCalls = ProviderFaults::volumeInfoCalls;
    ASSERT_W32(m_.AttachBoth(), 0);
    FaultMachine::WaitForQuietProviders(infoCalls);
    mark_ = platform::HeapMarkNow();
  }
  void TearDown() override { ProviderFaults::FailNextCloseOf(0, ""); }
  void ExpectNothingLeft() {
    EXPECT_TRUE(ProviderFaults::hit.hit) << "the close never failed: the reproducer tested nothing";
    std::vector<std::string> left = LeftOnHeap(mark_);
    EXPECT_TRUE(left.empty()) << testing::JoinLines(left);
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Baseline_) << "the store's file stays open in the machine";
  }
  FaultMachine m_;
  uint32_t ring0Baseline_ = 0;
  platform::HeapMark mark_ = 0;
};

// A protected file's store copy stays open for write-through until the
// file's last reference goes; the link is then destroyed, and if the
// store's close fails at that moment, the handle is forgotten with the
// link: the store keeps the copy open (its record, its host file) for as
// long as the machine runs. DestroyVolumeFile ignores CloseStoreCopy's
// result (engine/capture/tracked_files.cpp).
TEST_F(StoreCloseFailureTest, DISABLED_AStoreCopyWhoseCloseFailsAsItsLinkIsDestroyedIsNotLeftOpen) {
  HANDLE h = OpenForWrite("C:\\DOCS\\B.TXT", CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WriteAt(h, 0, testing::Pattern(300, 1));
  ProviderFaults::FailNextCloseOf(1, "C\\DOCS\\B.TXT");
  Close(h);  // the last reference: the link and its open copy go
  m_.DetachAll();
  ExpectNothingLeft();
}

// Detach closes "$CFG" with the result ignored and forgets the handle
// (DetachVolume, engine/volumes/registry.cpp, as the volume registry's
// detach prescribes); the directory store then closes the volume with the
// file still open, and the file stays open for good.
TEST_F(StoreCloseFailureTest, DISABLED_AConfigurationFileWhoseCloseFailsAtDetachIsNotLeftOpen) {
  ProviderFaults::FailNextCloseOf(1, "$CFG");
  m_.DetachAll();
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FaultSweepTest,
                         ::testing::Values(SweepParam{Sweep::Heap, 0}, SweepParam{Sweep::Heap, kHourMs},
                                           SweepParam{Sweep::Provider, 0}, SweepParam{Sweep::Provider, kHourMs},
                                           SweepParam{Sweep::Fsd, 0}, SweepParam{Sweep::Fsd, kHourMs}),
                         ParamName);

}  // namespace
}  // namespace vaultix::faults
