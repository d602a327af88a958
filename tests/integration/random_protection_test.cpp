// Seeded random file work on a protected machine: several threads open,
// write (zero-length writes included), close, rename and delete files from
// one small pool of names, so that they keep meeting on the same files;
// then a flush (detach) and the checks: every live file that a store
// protects has a byte-identical store copy there, nothing else has one, a
// name that a successful delete removed has a copy in the deleted area of
// every store that protects it, and no engine record is left.
//
// Each thread's operations follow from the seed alone; how the threads
// interleave does not (they run freely). Every failure names the seed and
// the work delay. By default a fixed set of seeds runs; VAULTIX_SEED=<n>
// runs that one seed instead (both work delays), e.g.
//   VAULTIX_SEED=3 build/default/tests/random_protection_test
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/win32/win32_api.h"
#include "tests/support/heap_check.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

using namespace vaultix::win32;
using testing::BothStores;
using testing::DeletedCopies;
using testing::Pattern;
using testing::Protects;
using testing::ReadStore;
using testing::StoreContents;
using testing::StoreKind;
using testing::UpperName;

constexpr int kThreads = 4;
constexpr int kOperationsPerThread = 120;
constexpr int kMaxOpenPerThread = 3;
constexpr uint32_t kMaxPosition = 70000;
// A thread that has not finished by then is stuck (a deadlock or a lost
// wake-up): the run is stopped with what each thread was doing.
constexpr auto kRunDeadline = std::chrono::seconds(120);

// The pool: names that both stores protect, one of them, neither, one
// store's excluded directory, and a directory outside protection.
const std::vector<std::string>& Pool() {
  static const std::vector<std::string> names = {
      "C:\\DOCS\\A.DOC",      "C:\\DOCS\\B.DOC",      "C:\\DOCS\\A.TXT",  "C:\\DOCS\\B.TXT",
      "C:\\DOCS\\A.XLS",      "C:\\DOCS\\B.XLS",      "C:\\DOCS\\A.BAK",  "C:\\DOCS\\SUB\\A.DOC",
      "C:\\DOCS\\SUB\\C.TXT", "C:\\DOCS\\TMP\\A.DOC", "C:\\OTHER\\A.DOC",
  };
  return names;
}

std::vector<uint32_t> Seeds() {
  if (const char* text = std::getenv("VAULTIX_SEED"); text != nullptr && text[0] != 0) {
    return {static_cast<uint32_t>(std::strtoul(text, nullptr, 0))};
  }
  return {1, 2, 3, 4};
}

// What one thread did: its log (for failure messages), the names it
// deleted successfully, and anything that went wrong beyond the refusals
// that colliding threads cause.
struct ThreadRecord {
  std::vector<std::string> log;  // each entry starts with "#<step>": where it began among all threads' steps
  std::vector<std::string> deleted;
  std::vector<std::string> unexpected;
  std::atomic<bool> done{false};
  std::mutex mutex;  // guards `current`, read by the watchdog
  std::string current;
};

std::atomic<uint64_t> gStep{0};

// One thread's work, all of it decided by `rng`.
void RunThread(uint32_t seed, int index, ThreadRecord* record) {
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(index));
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  struct Open {
    HANDLE handle;
    std::string path;
    std::string Name() const { return path + " (h" + std::to_string(handle) + ")"; }
  };
  std::vector<Open> open;
  const auto& pool = Pool();
  // Every operation's entry starts with the step it began at and ends with
  // the step it ended at, counted over all threads, so that a failure's
  // log shows which operations overlapped.
  bool pending = false;
  auto finish = [&] {
    if (pending) record->log.back() += " ..#" + std::to_string(gStep++);
    pending = false;
  };
  auto note = [&](const std::string& text) {
    finish();
    {
      std::lock_guard<std::mutex> lock(record->mutex);
      record->current = text;
    }
    record->log.push_back("#" + std::to_string(gStep++) + " t" + std::to_string(index) + " " + text);
    pending = true;
  };
  auto unexpected = [&](const std::string& what, DWORD error) {
    record->unexpected.push_back(what + " answered " + std::to_string(error));
  };

  for (int op = 0; op < kOperationsPerThread; ++op) {
    uint32_t choice = pick(100);
    if (open.empty() && choice >= 20 && choice < 75) choice = pick(20);  // nothing to write or close: open
    if (choice < 20) {
      if (static_cast<int>(open.size()) >= kMaxOpenPerThread) {
        choice = 60;  // close one instead
      } else {
        const std::string& path = pool[pick(static_cast<uint32_t>(pool.size()))];
        static const DWORD dispositions[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING};
        DWORD disposition = dispositions[pick(5)];
        uint32_t a = pick(10);
        DWORD access = a < 6 ? GENERIC_READ | GENERIC_WRITE : a < 9 ? GENERIC_WRITE : GENERIC_READ;
        // Opens for reading are not watched; they only ever open existing
        // files here (one that creates or replaces is a case of its own).
        if (access == GENERIC_READ) disposition = OPEN_EXISTING;
        uint32_t s = pick(10);
        DWORD share = s < 7 ? FILE_SHARE_READ | FILE_SHARE_WRITE : s < 9 ? FILE_SHARE_READ : 0;
        std::ostringstream text;
        text << "open " << path << " disposition " << disposition << " access 0x" << std::hex << access << " share "
             << share;
        note(text.str());
        HANDLE h = CreateFile(path.c_str(), access, share, disposition);
        if (h == INVALID_HANDLE_VALUE) {
          DWORD e = GetLastError();
          record->log.back() += " -> " + std::to_string(e);
          // Missing, existing, or refused by a sharing rule (the engine's 5,
          // the file system's 32).
          if (e != ERROR_FILE_NOT_FOUND && e != ERROR_FILE_EXISTS && e != ERROR_ACCESS_DENIED &&
              e != ERROR_SHARING_VIOLATION) {
            unexpected(text.str(), e);
          }
        } else if (access == GENERIC_READ) {
          CloseHandle(h);  // a read-only open is never tracked; nothing to write through it
        } else {
          open.push_back({h, path});
          record->log.back() += " = " + open.back().Name();
        }
        continue;
      }
    }
    if (choice < 60) {
      Open& o = open[pick(static_cast<uint32_t>(open.size()))];
      uint32_t position = pick(kMaxPosition);
      uint32_t kind = pick(100);
      uint32_t length = kind < 15 ? 0 : kind < 85 ? 1 + pick(4096) : 1 + pick(20000);
      note("write " + o.Name() + " at " + std::to_string(position) + " length " + std::to_string(length));
      if (SetFilePointer(o.handle, static_cast<LONG>(position), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        unexpected("seek on " + o.path, GetLastError());
        continue;
      }
      if (length == 0) {
        if (!SetEndOfFile(o.handle)) unexpected("set end of " + o.path, GetLastError());
      } else {
        std::string bytes = Pattern(length, static_cast<uint32_t>(rng()));
        DWORD written = 0;
        if (!WriteFile(o.handle, bytes.data(), length, &written) || written != length) {
          unexpected("write to " + o.path + " (" + std::to_string(written) + " written)", GetLastError());
        }
      }
      continue;
    }
    if (choice < 75) {
      size_t i = pick(static_cast<uint32_t>(open.size()));
      note("close " + open[i].Name());
      if (!CloseHandle(open[i].handle)) unexpected("close of " + open[i].path, GetLastError());
      open.erase(open.begin() + static_cast<long>(i));
      continue;
    }
    if (choice < 88) {
      const std::string& from = pool[pick(static_cast<uint32_t>(pool.size()))];
      const std::string& to = pool[pick(static_cast<uint32_t>(pool.size()))];
      note("rename " + from + " to " + to);
      if (!MoveFile(from.c_str(), to.c_str())) {
        DWORD e = GetLastError();
        record->log.back() += " -> " + std::to_string(e);
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_ALREADY_EXISTS && e != ERROR_SHARING_VIOLATION) {
          unexpected("rename " + from + " to " + to, e);
        }
      }
      continue;
    }
    const std::string& path = pool[pick(static_cast<uint32_t>(pool.size()))];
    note("delete " + path);
    if (DeleteFile(path.c_str())) {
      record->deleted.push_back(path);
    } else {
      DWORD e = GetLastError();
      record->log.back() += " -> " + std::to_string(e);
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_SHARING_VIOLATION) unexpected("delete " + path, e);
    }
  }
  for (const Open& o : open) {
    note("close " + o.Name());
    if (!CloseHandle(o.handle)) unexpected("close of " + o.path, GetLastError());
  }
  finish();
  note("finished");
  record->done = true;
}

// All threads' logs merged in the order their operations began, written
// to a file (the whole run is too long for a failure message); answers
// the file's name.
std::string WriteMergedLog(const std::vector<ThreadRecord>& records, const std::string& name) {
  std::vector<std::pair<uint64_t, const std::string*>> entries;
  for (const ThreadRecord& r : records) {
    for (const std::string& line : r.log) entries.emplace_back(std::strtoull(line.c_str() + 1, nullptr, 10), &line);
  }
  std::sort(entries.begin(), entries.end());
  std::string path = (std::filesystem::temp_directory_path() / (name + ".log")).string();
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    for (const auto& e : entries) std::fprintf(f, "%s\n", e.second->c_str());
    std::fclose(f);
  }
  return path;
}

std::string LastOperations(const std::vector<ThreadRecord>& records, size_t count) {
  std::ostringstream out;
  for (size_t t = 0; t < records.size(); ++t) {
    const auto& log = records[t].log;
    out << "\n thread " << t << ", last operations:";
    for (size_t i = log.size() > count ? log.size() - count : 0; i < log.size(); ++i) out << "\n   " << log[i];
  }
  return out.str();
}

class RandomProtectionTest : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {
 protected:
  uint32_t Seed() const { return std::get<0>(GetParam()); }
  uint32_t Delay() const { return std::get<1>(GetParam()); }
};

TEST_P(RandomProtectionTest, ThreadsOnSharedFilesEndWithByteIdenticalCopies) {
  if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
  const std::string context = "seed " + std::to_string(Seed()) + ", work delay " + std::to_string(Delay()) +
                              " ms (replay: VAULTIX_SEED=" + std::to_string(Seed()) + ")";
  SCOPED_TRACE(context);
  testing::ProtectionMachine machine;
  ASSERT_NO_FATAL_FAILURE(machine.Start(Delay()));
  uint32_t ring0Baseline = ifs::LiveRing0Handles();
  ASSERT_NO_FATAL_FAILURE(machine.AttachBoth());
  platform::HeapMark mark = platform::HeapMarkNow();
  testing::HeapLeakCheck leaks;

  std::vector<ThreadRecord> records(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(RunThread, Seed(), t, &records[t]);
  auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  for (;;) {
    bool all = true;
    for (const ThreadRecord& r : records) all &= r.done.load();
    if (all) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s: threads stuck after %lld s:\n", context.c_str(),
                   static_cast<long long>(kRunDeadline.count()));
      for (size_t t = 0; t < records.size(); ++t) {
        std::lock_guard<std::mutex> lock(records[t].mutex);
        std::fprintf(stderr, "  thread %zu %s in: %s\n", t, records[t].done ? "finished" : "stuck",
                     records[t].current.c_str());
      }
      std::fflush(stderr);
      std::abort();  // a stuck thread cannot be joined
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : threads) t.join();

  std::set<std::string> deleted;
  for (const ThreadRecord& r : records) {
    for (const std::string& u : r.unexpected) ADD_FAILURE() << "unexpected answer: " << u;
    for (const std::string& d : r.deleted) deleted.insert(d);
  }

  machine.DetachAll();
  std::vector<std::string> left = testing::EngineRecordsOnceSettled(mark);
  EXPECT_TRUE(left.empty()) << "engine records left on the heap after the flush:" << testing::JoinLines(left)
                            << LastOperations(records, 10);
  leaks.Check();
  EXPECT_EQ(ifs::LiveRing0Handles(), ring0Baseline) << "ring-0 file handles left open after the detach";

  auto live = machine.LiveFiles();
  for (const StoreKind* kind : BothStores()) {
    StoreContents store = ReadStore(*kind);
    testing::ExpectStoreMatchesLiveFiles(*kind, store, live, context);
    for (const std::string& path : deleted) {
      if (!Protects(*kind, path)) continue;
      EXPECT_FALSE(DeletedCopies(store, path).empty())
          << kind->label << ": " << path << " was deleted but has no copy in the deleted area";
    }
  }
  if (HasFailure()) {
    std::string log =
        WriteMergedLog(records, "random_protection_seed" + std::to_string(Seed()) + "_delay" + std::to_string(Delay()));
    ADD_FAILURE() << context << LastOperations(records, 12) << "\n the whole run, in order: " << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomProtectionTest,
                         ::testing::Combine(::testing::ValuesIn(Seeds()), ::testing::Values(0u, 20u)),
                         [](const ::testing::TestParamInfo<std::tuple<uint32_t, uint32_t>>& info) {
                           return "Seed" + std::to_string(std::get<0>(info.param)) + "Delay" +
                                  std::to_string(std::get<1>(info.param)) + "ms";
                         });

}  // namespace
}  // namespace vaultix
