// Stores that keep refusing the writes of store copies (a full disk, a
// read-only folder), on the machine of the fault sweeps with its real
// providers: both a directory store and a volume store protect the DOC
// files under C:\DOCS\. While the stores refuse, every program's write
// still succeeds, no copy holds a byte its live file never held, an
// existing copy keeps its old bytes, every copy that is behind carries the
// update marker and its volume the in-use flag, the work is never given up,
// and each failure is reported once. Once the stores take writes again,
// every copy catches up on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/copy_failures.h"
#include "engine/control/engine_stats.h"
#include "platform/win32/win32_api.h"
#include "tests/faults/fault_machine.h"
#include "tests/support/protection_fixture.h"

namespace vaultix::faults {
namespace {

using namespace vaultix::win32;
using testing::BothStores;
using testing::Pattern;
using testing::StoreKind;

const char* const kOld = "C:\\DOCS\\OLD.DOC";  // has a copy before the stores fail; overwritten in place
const char* const kNew = "C:\\DOCS\\NEW.DOC";  // created while they fail

// One store copy read through its provider with the volume the engine has
// open (reading, others allowed to write: the engine keeps copies it works
// on open).
struct Copy {
  bool present = false;
  uint32_t attributes = 0;
  std::string content;
};

Copy ReadCopy(const StoreKind& kind, uint32_t providerVolume, const std::string& name) {
  Copy copy;
  const StorageProvider* p = testing::ProviderTable(kind);
  if (p == nullptr) return copy;
  platform::Ring0Scope ring0;
  EntryInfo info{};
  if (p->queryEntry(providerVolume, name.c_str(), &info) != 0) return copy;
  copy.present = true;
  copy.attributes = info.attributes;
  uint32_t file = 0, taken = 0;
  if (p->openFile(providerVolume, name.c_str(), 0x40, 0x01, 0, &file, &taken) != 0) {
    ADD_FAILURE() << kind.label << ": " << name << " does not open for reading";
    return copy;
  }
  std::vector<char> chunk(65536);
  for (;;) {
    uint32_t got = 0;
    if (p->read(file, chunk.data(), static_cast<uint32_t>(chunk.size()), &got) != 0 || got == 0) break;
    copy.content.append(chunk.data(), got);
  }
  p->closeFile(file);
  return copy;
}

bool InUse(const StoreKind& kind, uint32_t providerVolume) {
  Copy cfg = ReadCopy(kind, providerVolume, "$CFG");
  if (cfg.content.size() < 20) return true;
  return (static_cast<uint8_t>(cfg.content[16]) & 1) != 0;
}

std::string HostFile(FaultMachine& m, const std::string& dosPath) {
  std::ifstream in(m.Host(dosPath), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` into `path` in pieces of 10000 bytes; every write must
// succeed whatever the stores do.
void WriteFile(const char* path, DWORD disposition, const std::string& bytes) {
  HANDLE h = CreateFile(path, kReadWrite, kShareAll, disposition);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
  for (size_t at = 0; at < bytes.size(); at += 10000) {
    size_t n = std::min<size_t>(10000, bytes.size() - at);
    DWORD written = 0;
    ASSERT_TRUE(::vaultix::win32::WriteFile(h, bytes.data() + at, static_cast<DWORD>(n), &written))
        << path << ": a program's write failed: " << GetLastError();
    ASSERT_EQ(written, n);
  }
  ASSERT_TRUE(CloseHandle(h));
}

template <typename Condition>
bool WaitFor(Condition done, int seconds) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct Events {
  uint32_t last = 0;
  std::vector<CopyFailureEvent> list;
};

class FailingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ProtectionModulesBuilt()) GTEST_SKIP() << "the driver or provider modules are not built";
    ASSERT_NO_FATAL_FAILURE(m_.Start(0));
    uint64_t infoCalls = ProviderFaults::volumeInfoCalls;
    ASSERT_W32(m_.AttachBoth(), 0);
    FaultMachine::WaitForQuietProviders(infoCalls);
    volumes_ = m_.Volumes();
    ASSERT_EQ(volumes_.size(), 2u);
  }
  void TearDown() override {
    ProviderFaults::RefuseCopyWrites(0);
    std::lock_guard<std::mutex> lock(ProviderFaults::mutex);
    ProviderFaults::refused.clear();
  }

  // The attached volume of a store kind.
  const VolumeRecord& VolumeOf(const StoreKind& kind) {
    for (const VolumeRecord& v : volumes_) {
      if (v.type == kind.type) return v;
    }
    ADD_FAILURE() << kind.label << " is not attached";
    return volumes_[0];
  }

  Events ReadEvents() {
    Events events;
    FlatBuffer in(4), out(COPY_FAILURES_HEADER + COPY_EVENT_RING * COPY_EVENT_SIZE);
    std::memset(in.data(), 0, 4);
    EXPECT_W32(m_.Control(CONTROL_COPY_FAILURES, in.address(), 4, out.address(), out.size()), 0);
    const auto* b = static_cast<const uint8_t*>(out.data());
    uint32_t written = 0;
    std::memcpy(&events.last, b, 4);
    std::memcpy(&written, b + 8, 4);
    for (uint32_t i = 0; i < written; ++i) {
      CopyFailureEvent e;
      std::memcpy(&e, b + COPY_FAILURES_HEADER + i * COPY_EVENT_SIZE, sizeof e);
      events.list.push_back(e);
    }
    return events;
  }

  // copiesBehind of the statistics, in total and of each volume by handle.
  uint32_t Behind(std::map<uint32_t, std::pair<uint32_t, uint32_t>>* perVolume) {
    FlatBuffer out(ENGINE_STATS_HEADER + 4 * ENGINE_STATS_VOLUME_SIZE);
    EXPECT_W32(m_.Control(CONTROL_ENGINE_STATS, 0, 0, out.address(), out.size()), 0);
    const auto* b = static_cast<const uint8_t*>(out.data());
    uint32_t total = 0, written = 0;
    std::memcpy(&total, b + 40, 4);
    std::memcpy(&written, b + 28, 4);
    for (uint32_t i = 0; i < written; ++i) {
      uint32_t entry[6];
      std::memcpy(entry, b + ENGINE_STATS_HEADER + i * ENGINE_STATS_VOLUME_SIZE, sizeof entry);
      (*perVolume)[entry[0]] = {entry[4], entry[5]};
    }
    return total;
  }

  FaultMachine m_;
  std::vector<VolumeRecord> volumes_;
};

TEST_F(FailingStoreTest, CopiesKeepTheirBytesAndMarkersWhileTheStoresRefuseAndCatchUpOnTheirOwnAfterwards) {
  const std::string before = Pattern(100000, 1);
  ASSERT_NO_FATAL_FAILURE(WriteFile(kOld, CREATE_NEW, before));
  for (const StoreKind* kind : BothStores()) {
    ASSERT_EQ(ReadCopy(*kind, VolumeOf(*kind).providerVolume, "C\\DOCS\\OLD.DOC").content, before) << kind->label;
  }

  ProviderFaults::RefuseCopyWrites(ERROR_DISK_FULL);
  ASSERT_NO_FATAL_FAILURE(WriteFile(kOld, OPEN_EXISTING, Pattern(150000, 2)));
  ASSERT_NO_FATAL_FAILURE(WriteFile(kNew, CREATE_NEW, Pattern(60000, 3)));
  // Failures of one item: the refused write-through, then one per try of
  // the worker. Work given up after three retries would stop at five.
  auto refusedEnough = [] {
    for (const StoreKind* kind : BothStores()) {
      for (const char* name : {"C\\DOCS\\OLD.DOC", "C\\DOCS\\NEW.DOC"}) {
        if (ProviderFaults::Refused(kind->type, name) < 6) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(refusedEnough, 60)) << "the failing work stopped being tried";

  std::string liveOld = HostFile(m_, kOld), liveNew = HostFile(m_, kNew);
  for (const StoreKind* kind : BothStores()) {
    SCOPED_TRACE(kind->label);
    uint32_t volume = VolumeOf(*kind).providerVolume;
    Copy old = ReadCopy(*kind, volume, "C\\DOCS\\OLD.DOC");
    EXPECT_TRUE(old.content == before) << "the copy lost its old bytes: "
                                       << testing::FirstDifference(before, old.content);
    EXPECT_NE(old.attributes & 0x80, 0u) << "a copy behind its live file carries no marker";
    Copy made = ReadCopy(*kind, volume, "C\\DOCS\\NEW.DOC");
    ASSERT_TRUE(made.present);
    EXPECT_LE(made.content.size(), liveNew.size());
    EXPECT_TRUE(made.content == liveNew.substr(0, made.content.size()))
        << "the copy holds bytes the live file never held";
    EXPECT_NE(made.attributes & 0x80, 0u);
    EXPECT_TRUE(InUse(*kind, volume)) << "the in-use flag is clear while copies are behind";
  }
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> perVolume;
  EXPECT_EQ(Behind(&perVolume), 4u);
  for (const VolumeRecord& v : volumes_) {
    EXPECT_EQ(perVolume[v.handle].first, 2u) << v.path;
    EXPECT_EQ(perVolume[v.handle].second, ERROR_DISK_FULL) << v.path;
  }
  Events failing = ReadEvents();
  ASSERT_EQ(failing.list.size(), 4u) << "each failing copy is reported once";
  for (const CopyFailureEvent& e : failing.list) {
    EXPECT_EQ(e.kind, COPY_EVENT_FAILING) << e.path;
    EXPECT_EQ(e.error, ERROR_DISK_FULL) << e.path;
  }

  ProviderFaults::RefuseCopyWrites(0);
  auto level = [&] {
    for (const StoreKind* kind : BothStores()) {
      uint32_t volume = VolumeOf(*kind).providerVolume;
      Copy old = ReadCopy(*kind, volume, "C\\DOCS\\OLD.DOC");
      Copy made = ReadCopy(*kind, volume, "C\\DOCS\\NEW.DOC");
      if (old.content != liveOld || made.content != liveNew || ((old.attributes | made.attributes) & 0x80) != 0 ||
          InUse(*kind, volume)) {
        return false;
      }
    }
    // The engine counts a catch-up just after the copy's last write: the
    // copies may be level a moment before the count and the events say so.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> counts;
    return Behind(&counts) == 0 && ReadEvents().list.size() >= 8;
  };
  EXPECT_TRUE(WaitFor(level, 60)) << "the copies did not catch up once the stores took writes";
  EXPECT_EQ(Behind(&perVolume), 0u);
  Events after = ReadEvents();
  ASSERT_EQ(after.list.size(), 8u);
  std::map<std::pair<uint32_t, std::string>, int> caughtUp;
  for (size_t i = 4; i < after.list.size(); ++i) {
    EXPECT_EQ(after.list[i].kind, COPY_EVENT_CAUGHT_UP);
    ++caughtUp[{after.list[i].volume, after.list[i].path}];
  }
  for (const CopyFailureEvent& e : failing.list) {
    EXPECT_EQ((caughtUp[{e.volume, e.path}]), 1) << e.path << " on volume " << e.volume;
  }
  m_.DetachAll();
  for (const StoreKind* kind : BothStores()) {
    testing::StoreContents store = testing::ReadStore(*kind);
    EXPECT_FALSE(testing::InUseFlagSet(store)) << kind->label;
  }
}

// A detach while a copy's work keeps failing: the flush ends, the copy keeps
// its old bytes and its marker, and its volume keeps the in-use flag on
// disk. At the next attach the volume store's recovery rebuilds it; the
// directory store has no recovery and leaves it marked, so that it is known
// to be behind.
TEST_F(FailingStoreTest, ADetachLeavesACopyThatIsBehindMarkedForTheNextAttach) {
  const std::string before = Pattern(50000, 4);
  ASSERT_NO_FATAL_FAILURE(WriteFile(kOld, CREATE_NEW, before));
  ProviderFaults::RefuseCopyWrites(ERROR_ACCESS_DENIED);
  ASSERT_NO_FATAL_FAILURE(WriteFile(kOld, OPEN_EXISTING, Pattern(50000, 5)));
  std::vector<VolumeRecord> attached = m_.Volumes();
  EXPECT_EQ(m_.DetachAll(), 0u) << "a detach failed";
  Events events = ReadEvents();
  std::map<uint32_t, std::vector<uint32_t>> kinds;  // by volume
  for (const CopyFailureEvent& e : events.list) kinds[e.volume].push_back(e.kind);
  for (const VolumeRecord& v : attached) {
    EXPECT_EQ(kinds[v.handle], (std::vector<uint32_t>{COPY_EVENT_FAILING, COPY_EVENT_LEFT_BEHIND})) << v.path;
  }
  ProviderFaults::RefuseCopyWrites(0);
  std::string live = HostFile(m_, kOld);
  for (const StoreKind* kind : BothStores()) {
    SCOPED_TRACE(kind->label);
    testing::StoreContents store = testing::ReadStore(*kind);
    const testing::StoreEntry& copy = store["C\\DOCS\\OLD.DOC"];
    EXPECT_TRUE(copy.content == before) << "the copy lost its old bytes";
    EXPECT_NE(copy.attributes & 0x80, 0u) << "a copy left behind at detach lost its marker";
    EXPECT_TRUE(testing::InUseFlagSet(store)) << "the in-use flag was cleared with a copy behind";
  }
  ASSERT_W32(m_.AttachBoth(), 0);
  m_.DetachAll();
  testing::StoreContents rebuilt = testing::ReadStore(testing::VolumeStore());
  EXPECT_TRUE(rebuilt["C\\DOCS\\OLD.DOC"].content == live) << "the volume store's recovery did not rebuild the copy";
  EXPECT_EQ(rebuilt["C\\DOCS\\OLD.DOC"].attributes & 0x80, 0u);
  EXPECT_FALSE(testing::InUseFlagSet(rebuilt));
  testing::StoreContents directory = testing::ReadStore(testing::DirectoryStore());
  EXPECT_NE(directory["C\\DOCS\\OLD.DOC"].attributes & 0x80, 0u)
      << "the directory store's copy is behind: it stays marked";
}

}  // namespace
}  // namespace vaultix::faults
