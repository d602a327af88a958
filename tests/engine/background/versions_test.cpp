// Versions of in-place edits on both kinds of store: the engine saves the
// old bytes of a copy before it changes them, and every version rebuilds
// from the copy and the saved ranges to the file as it was when the
// version opened, also after a save or a copy write failed part-way.
#include "engine/background/versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/background/flush.h"
#include "engine/background/store_copies.h"
#include "engine/background/version_format.h"
#include "tests/support/capture_fixture.h"
#include "tools/vaultixd/version_rebuild.h"

namespace vaultix {
namespace {

using namespace capture_testing;
namespace d = vaultix::daemon;

constexpr char kCopy[] = "C\\DOCS\\A.DOC";

// Fails chosen writes by the name of the entry they go to: those into
// version entries, or into the copy (as when the engine stops between
// saving the old bytes and overwriting them).
struct FailingWrites {
  static inline const StorageProvider* real = nullptr;
  static inline StorageProvider table{};
  static inline std::map<uint32_t, std::string> names;
  static inline int skipVersionWrites = 0;  // pass these first
  static inline int failVersionWrites = 0;
  static inline int skipCopyWrites = 0;  // pass these first
  static inline int failCopyWrites = 0;
  static const StorageProvider* Install(const StorageProvider* provider) {
    real = provider;
    table = *provider;
    table.openFile = OpenFile;
    table.write = Write;
    names.clear();
    skipVersionWrites = failVersionWrites = skipCopyWrites = failCopyWrites = 0;
    return &table;
  }
  static uint32_t OpenFile(uint32_t volume, const char* name, uint32_t access, uint32_t action, uint32_t attributes,
                           uint32_t* file, uint32_t* taken) {
    uint32_t r = real->openFile(volume, name, access, action, attributes, file, taken);
    if (r == 0) names[*file] = name;
    return r;
  }
  static uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
    const std::string& name = names[file];
    bool version = name.rfind(kVersionArea, 0) == 0;
    if (version && skipVersionWrites > 0) {
      --skipVersionWrites;
      return real->write(file, buffer, length, count);
    }
    if (name == kCopy && skipCopyWrites > 0) {
      --skipCopyWrites;
      return real->write(file, buffer, length, count);
    }
    int* counter = version ? &failVersionWrites : name == kCopy ? &failCopyWrites : nullptr;
    if (counter != nullptr && *counter != 0) {
      if (*counter > 0) --*counter;
      *count = 0;
      return ERROR_HANDLE_DISK_FULL;
    }
    return real->write(file, buffer, length, count);
  }
};

struct Kind {
  uint32_t type;
  uint32_t delayMs;  // 0: written through on the writer's thread; else copied by the worker's jobs
};

class VersionsTest : public CaptureTest, public ::testing::WithParamInterface<Kind> {
 protected:
  // Reads entries of the store as they lie in it, not through the engine.
  d::EntryReader Reader(uint32_t type) {
    return [this, type](const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
      platform::Ring0Scope ring0;
      out->clear();
      auto& entries = Provider(type).Entries();
      auto it = entries.find(name);
      if (it == entries.end()) return ERROR_FILE_NOT_FOUND;
      const std::string& c = it->second.content;
      if (offset < c.size()) out->assign(c.begin() + offset, c.begin() + std::min<uint64_t>(c.size(), offset + length));
      return 0u;
    };
  }
  std::vector<d::VersionIndex> Versions(uint32_t type) {
    std::vector<std::string> names;
    {
      platform::Ring0Scope ring0;
      for (auto& [name, entry] : Provider(type).Entries()) names.push_back(name);
    }
    std::vector<d::VersionIndex> out;
    for (const std::string& entry : d::VersionEntriesOf(kCopy, names)) {
      d::VersionIndex index;
      EXPECT_W32(d::ReadVersionIndex(Reader(type), entry, &index), 0);
      out.push_back(index);
    }
    return out;
  }
  // Version `k` (oldest first) rebuilt, or "<refused N>".
  std::string Rebuilt(uint32_t type, const std::vector<d::VersionIndex>& versions, size_t k) {
    std::string out;
    uint32_t r =
        d::RebuildVersion(Reader(type), kCopy, versions, k, [&](uint64_t offset, const uint8_t* b, uint32_t n) {
          EXPECT_EQ(offset, out.size()) << "not streamed in order";
          out.append(reinterpret_cast<const char*>(b), n);
          return 0u;
        });
    return r == 0 ? out : "<refused " + std::to_string(r) + ">";
  }
  void VersionsOn(Volume* v, uint32_t quietSeconds = 600) {
    platform::Ring0Scope ring0;
    ASSERT_W32(SetVolumeVersions(v->handle, 1, quietSeconds), 0);
  }
  void OpenForWrite(TrackedFile* file) {
    platform::Ring0Scope ring0;
    ASSERT_W32(OnOpenForWrite(file), 0);
  }
  static void Flush(TrackedFile* file) {
    platform::Ring0Scope ring0;
    LockFile(file);
    FlushFile(file);
    UnlockFile(file);
  }
  // Every byte of live bytes position .. position + length - 1 inverted.
  void Flip(TrackedFile* file, uint32_t position, uint32_t length) {
    std::string live = LiveContent("A.DOC");
    std::string bytes = live.substr(position, length);
    for (char& c : bytes) c = static_cast<char>(~c);
    Write(file, "A.DOC", position, bytes);
  }
  void Cut(TrackedFile* file, uint32_t size) {
    fs::resize_file(root_ + "/DOCS/A.DOC", size);
    platform::Ring0Scope ring0;
    OnSizeChange(file, size);
  }
};

TEST_P(VersionsTest, EditsAfterQuietPeriodsGiveOneVersionEachThatRebuildsTheFileAsItWas) {
  {
    Kind kind = GetParam();
    Volume* v = AttachWithDelay(kind.type, kind.delayMs);
    VersionsOn(v);
    std::string original = Pattern(100000, 3);
    Live("A.DOC", original);
    Provider(kind.type).Put(kCopy, original);
    TrackedFile* file = Open("A.DOC");
    OpenForWrite(file);
    std::vector<std::string> moments;
    // 1: one 4 KiB block, and a write inside it again.
    moments.push_back(LiveContent("A.DOC"));
    Flip(file, 8192, 4096);
    Flip(file, 9000, 100);
    Flush(file);
    Advance(601 * 1000);
    // 2: a block, and an append that rewrites the last 10 bytes.
    moments.push_back(LiveContent("A.DOC"));
    Flip(file, 40000, 4096);
    Write(file, "A.DOC", 99990, std::string(100, 'z'));
    Flush(file);
    Advance(601 * 1000);
    // 3: a cut, then a write beyond the new end with a gap before it.
    moments.push_back(LiveContent("A.DOC"));
    Cut(file, 50000);
    Write(file, "A.DOC", 60000, "tail");
    Flush(file);
    ASSERT_EQ(Stored(kind.type, "A.DOC"), LiveContent("A.DOC"));

    std::vector<d::VersionIndex> versions = Versions(kind.type);
    ASSERT_EQ(versions.size(), 3u);
    // What each saved: the bytes that changed below the size it had, once.
    const uint64_t saved[] = {4096, 4096 + 10, 100090 - 50000};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE("version " + std::to_string(k));
      EXPECT_EQ(versions[k].state, d::VersionState::kComplete) << versions[k].problem;
      EXPECT_EQ(versions[k].sizeThen, moments[k].size());
      EXPECT_EQ(versions[k].bytesSaved, saved[k]);
      EXPECT_TRUE(Rebuilt(kind.type, versions, k) == moments[k]) << "rebuilt wrong";
    }
    EXPECT_LT(versions[0].opened, versions[1].opened);
    Close(file);
  }
}

// A copy write that never happened after its old bytes were saved (the
// engine stopped between the two), a version record then torn by the
// crash, and the engine starting again: every version still rebuilds to
// the file as it was.
TEST_P(VersionsTest, ACrashBetweenSavingAndOverwritingLeavesVersionsThatRebuildRight) {
  Kind kind = GetParam();
  Volume* v = AttachWithDelay(kind.type, kind.delayMs);
  VersionsOn(v);
  std::string original = Pattern(30000, 5);
  Live("A.DOC", original);
  Provider(kind.type).Put(kCopy, original);
  {
    platform::Ring0Scope ring0;
    v->provider = FailingWrites::Install(v->provider);
    FailingWrites::failCopyWrites = -1;
  }
  TrackedFile* file = Open("A.DOC");
  OpenForWrite(file);
  Flip(file, 1000, 4096);
  Flush(file);
  ASSERT_TRUE(Stored(kind.type, "A.DOC") == original) << "the copy was written";
  std::vector<d::VersionIndex> versions = Versions(kind.type);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].state, d::VersionState::kComplete) << versions[0].problem;
  EXPECT_EQ(versions[0].bytesSaved, 4096u);
  EXPECT_TRUE(Rebuilt(kind.type, versions, 0) == original);

  // The crash tore the record: dropped, and the copy still has those bytes.
  {
    platform::Ring0Scope ring0;
    std::string& entry = Provider(kind.type).Entries().at(versions[0].entry).content;
    entry.resize(entry.size() - 100);
    ForgetVolumeVersions(v->handle);  // what the engine knew is gone with it
    FailingWrites::failCopyWrites = 0;
  }
  versions = Versions(kind.type);
  EXPECT_EQ(versions[0].state, d::VersionState::kTornTail);
  EXPECT_TRUE(Rebuilt(kind.type, versions, 0) == original);

  // Started again, the copy catches up in a new version, which saves the
  // range once more.
  Flush(file);
  ASSERT_TRUE(Stored(kind.type, "A.DOC") == LiveContent("A.DOC"));
  versions = Versions(kind.type);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1].state, d::VersionState::kComplete) << versions[1].problem;
  EXPECT_EQ(versions[1].bytesSaved, 4096u);
  EXPECT_TRUE(Rebuilt(kind.type, versions, 0) == original);
  EXPECT_TRUE(Rebuilt(kind.type, versions, 1) == original);
  Close(file);
}

// A save that fails stops the change: the copy keeps its old bytes and the
// usual retry brings it up to date later, into a new version.
TEST_P(VersionsTest, AFailedSaveLeavesTheCopyUnchangedUntilTheRetry) {
  Kind kind = GetParam();
  struct {
    int skip;                // version writes that pass first: 0 fails the new entry's header, 1 the record
    d::VersionState failed;  // what the version of the failed save is found to be
  } cases[] = {{0, d::VersionState::kUnused}, {1, d::VersionState::kComplete}};
  Volume* v = AttachWithDelay(kind.type, kind.delayMs);
  VersionsOn(v);
  for (const auto& c : cases) {
    SCOPED_TRACE("failing version write " + std::to_string(c.skip));
    std::string original = Pattern(20000, 9);
    Live("A.DOC", original);
    Provider(kind.type).Put(kCopy, original);
    TrackedFile* file = Open("A.DOC");
    OpenForWrite(file);
    {
      platform::Ring0Scope ring0;
      v->provider = FailingWrites::Install(v->provider);
      FailingWrites::skipVersionWrites = c.skip;
      FailingWrites::failVersionWrites = 1;
    }
    Flip(file, 500, 3000);
    if (kind.delayMs != 0) {
      // The worker's copy job, once (a flush would retry it at once).
      platform::Ring0Scope ring0;
      LockFile(file);
      VolumeFile* item = FindVolumeFile(file, v);
      EXPECT_W32(OpenStoreCopy(item), 0);
      EXPECT_W32(CopyRangesJob(item), ERROR_HANDLE_DISK_FULL);
      UnlockFile(file);
    }
    EXPECT_TRUE(Stored(kind.type, "A.DOC") == original) << "changed without its old bytes saved";
    Advance(60 * 1000);  // past the retry pause
    Flush(file);
    EXPECT_TRUE(Stored(kind.type, "A.DOC") == LiveContent("A.DOC"));
    std::vector<d::VersionIndex> versions = Versions(kind.type);
    // The failed one is closed: the retry saves into a new version.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].state, c.failed) << versions[0].problem;
    EXPECT_EQ(versions[0].bytesSaved, 0u);
    EXPECT_EQ(versions[1].state, d::VersionState::kComplete) << versions[1].problem;
    EXPECT_EQ(versions[1].bytesSaved, 3000u);
    if (c.failed != d::VersionState::kUnused) {
      EXPECT_TRUE(Rebuilt(kind.type, versions, 0) == original);
    }
    EXPECT_TRUE(Rebuilt(kind.type, versions, 1) == original);
    Close(file);
    {
      platform::Ring0Scope ring0;
      v->provider = Provider(kind.type).Table();
      for (auto it = Provider(kind.type).Entries().begin(); it != Provider(kind.type).Entries().end();) {
        it = it->first.rfind(kVersionArea, 0) == 0 ? Provider(kind.type).Entries().erase(it) : std::next(it);
      }
      ForgetVolumeVersions(v->handle);
    }
  }
}

// A create-type open that empties the file replaces the copy with an empty
// one: its whole content goes into the version first.
TEST_P(VersionsTest, AnEmptiedAndRewrittenFileKeepsItsOldContentAsAVersion) {
  Kind kind = GetParam();
  Volume* v = AttachWithDelay(kind.type, kind.delayMs);
  VersionsOn(v);
  std::string original = Pattern(50000, 11);
  Provider(kind.type).Put(kCopy, original);
  Live("A.DOC", "");
  TrackedFile* file = Open("A.DOC");
  {
    platform::Ring0Scope ring0;
    ASSERT_W32(OnCreateOpen(file), 0);
  }
  Write(file, "A.DOC", 0, "rewritten from the start");
  Flush(file);
  ASSERT_EQ(Stored(kind.type, "A.DOC"), "rewritten from the start");
  std::vector<d::VersionIndex> versions = Versions(kind.type);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].bytesSaved, original.size());
  EXPECT_TRUE(Rebuilt(kind.type, versions, 0) == original);
  Close(file);
}

// A copy that fell behind its live file (its writes failed) over two edits
// at its two ends, the later one at the front, each edit opening a version
// of its own (quiet period 0). The copy catches up front to back, so for a
// moment it holds the later edit without the earlier one: a state the file
// never had. No version may keep that moment: not when the worker catches
// up in the same run, nor when the engine stopped (the copy still marked,
// what the engine knew of its versions gone) before or amid the catch-up
// and, attached again, the copy is resynced as the daemon does or first
// written by the program again.
TEST_P(VersionsTest, ACopyCatchingUpNeverKeepsAMomentTheFileDidNotHave) {
  Kind kind = GetParam();
  constexpr uint32_t kBlock = 4096, kSize = 8 * kBlock;
  struct {
    const char* what;
    bool restart;
    int copiedBeforeStop;  // catch-up writes that reached the copy before the stop (-1: none tried)
    bool writtenFirst;     // after the restart, a program write comes before the resync
  } cases[] = {
      {"caught up by the worker", false, -1, false},
      {"resynced after a restart", true, -1, false},
      {"resynced after a restart amid the catch-up", true, 1, false},
      {"written again after a restart amid the catch-up", true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Volume* v = AttachWithDelay(kind.type, kind.delayMs);
    VersionsOn(v, 0);
    std::vector<std::string> held{Pattern(kSize, 21)};
    Live("A.DOC", held[0]);
    Provider(kind.type).Put(kCopy, held[0]);
    {
      platform::Ring0Scope ring0;
      v->provider = FailingWrites::Install(v->provider);
      FailingWrites::failCopyWrites = -1;
    }
    TrackedFile* file = Open("A.DOC");
    OpenForWrite(file);
    for (uint32_t position : {7 * kBlock, 0u}) {
      Flip(file, position, kBlock);
      held.push_back(LiveContent("A.DOC"));
    }
    Flush(file);
    ASSERT_TRUE(Stored(kind.type, "A.DOC") == held[0]) << "the copy was written";
    if (!c.restart || c.copiedBeforeStop >= 0) {
      {
        platform::Ring0Scope ring0;
        FailingWrites::failCopyWrites = c.restart ? -1 : 0;
        FailingWrites::skipCopyWrites = c.restart ? c.copiedBeforeStop : 0;
      }
      Advance(60 * 1000);  // past the retry pause
      Flush(file);
    }
    Close(file);
    if (c.restart) {
      // The engine stops: the copy stays marked and its work is lost (the
      // store still refuses the copy's writes, so the detach cannot do it).
      uint32_t old = v->handle;
      {
        platform::Ring0Scope ring0;
        ASSERT_W32(DetachVolume(old), 0);
      }
      volumes_.erase(std::find(volumes_.begin(), volumes_.end(), old));
      // Attached again (a volume store resyncs its marked copies then) and
      // the setting sent.
      v = AttachWithDelay(kind.type, kind.delayMs);
      VersionsOn(v, 0);
      if (c.writtenFirst) {
        file = Open("A.DOC");
        OpenForWrite(file);
        Flip(file, 3 * kBlock, kBlock);
        held.push_back(LiveContent("A.DOC"));
        Flush(file);
        Close(file);
      }
      platform::Ring0Scope ring0;
      ASSERT_W32(ResyncPath(v, "C:\\DOCS\\A.DOC"), 0);
    }
    ASSERT_TRUE(Stored(kind.type, "A.DOC") == held.back()) << "the copy did not catch up";
    std::vector<d::VersionIndex> versions = Versions(kind.type);
    ASSERT_FALSE(versions.empty());
    // Oldest first, each rebuilds to a state the file held, in order.
    size_t at = 0;
    for (size_t k = 0; k < versions.size(); ++k) {
      SCOPED_TRACE("version " + std::to_string(k));
      if (versions[k].state == d::VersionState::kUnused) continue;
      std::string rebuilt = Rebuilt(kind.type, versions, k);
      size_t found = at;
      while (found < held.size() && held[found] != rebuilt) ++found;
      EXPECT_LT(found, held.size()) << "rebuilt to bytes the file never held";
      if (found < held.size()) at = found;
    }
    {
      platform::Ring0Scope ring0;
      v->provider = Provider(kind.type).Table();
      for (auto it = Provider(kind.type).Entries().begin(); it != Provider(kind.type).Entries().end();) {
        it = it->first.rfind(kVersionArea, 0) == 0 ? Provider(kind.type).Entries().erase(it) : std::next(it);
      }
      ForgetVolumeVersions(v->handle);
      ASSERT_W32(DetachVolume(v->handle), 0);
    }
    volumes_.pop_back();
  }
}

INSTANTIATE_TEST_SUITE_P(BothStoresBothPaths, VersionsTest,
                         ::testing::Values(Kind{1, 0}, Kind{2, 0}, Kind{1, 500}, Kind{2, 500}),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.type == 1 ? "Directory" : "Volume") +
                                  (info.param.delayMs == 0 ? "WriteThrough" : "Deferred");
                         });

// Versions are kept only where they are on: the other store of the same
// file sees no entry of them, and turning them off stops new ones.
TEST_F(VersionsTest, OnlyAVolumeWithVersionsOnKeepsThem) {
  Volume* on = AttachWithDelay(1, 0);
  Volume* off = AttachWithDelay(2, 0);
  VersionsOn(on);
  std::string original = Pattern(10000, 2);
  Live("A.DOC", original);
  directory_.Put(kCopy, original);
  volumeStore_.Put(kCopy, original);
  TrackedFile* file = Open("A.DOC");
  OpenForWrite(file);
  Flip(file, 100, 200);
  EXPECT_EQ(Versions(1).size(), 1u);
  EXPECT_TRUE(Versions(2).empty());
  EXPECT_TRUE(Stored(2, "A.DOC") == LiveContent("A.DOC"));
  {
    platform::Ring0Scope ring0;
    for (auto& [name, entry] : volumeStore_.Entries()) EXPECT_EQ(name.find("$VERSION"), std::string::npos) << name;
    EXPECT_W32(SetVolumeVersions(on->handle, 0, 0), 0);
    EXPECT_W32(SetVolumeVersions(0x12345, 1, 1), ERROR_INVALID_HANDLE);
    (void)off;
  }
  Advance(601 * 1000);
  Flip(file, 300, 10);
  EXPECT_EQ(Versions(1).size(), 1u) << "a version made while off";
  EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC"));
  Close(file);
}

// The reader's verdict on entries as a crash or damage leaves them: only a
// version that rebuilds right is ever rebuilt.
TEST(VersionIndexTest, DamageIsToldFromACrashCutAndNeverRebuilt) {
  // Two records over the copy "0123456789" opened with size 10.
  auto record = [](uint32_t offset, const std::string& data) {
    std::string r(kVersionRecordSize, '\0');
    EncodeVersionRecord(reinterpret_cast<uint8_t*>(r.data()), offset, static_cast<uint32_t>(data.size()), data.data());
    return r + data;
  };
  std::string header(kVersionHeaderSize, '\0');
  EncodeVersionHeader(reinterpret_cast<uint8_t*>(header.data()), 0x01DB000000000000ull, 10);
  const std::string first = record(2, "ab"), second = record(6, "cd");
  const std::string whole = header + first + second;
  struct Case {
    const char* what;
    std::string entry;
    d::VersionState state;
    const char* rebuilt;  // nullptr: refused
  } cases[] = {
      {"whole", whole, d::VersionState::kComplete, "01ab45cd89"},
      {"cut inside the last record's data", whole.substr(0, whole.size() - 1), d::VersionState::kTornTail,
       "01ab456789"},
      {"cut inside the last record's header", header + first + second.substr(0, 10), d::VersionState::kTornTail,
       "01ab456789"},
      {"zeros after the last record", whole + std::string(40, '\0'), d::VersionState::kTornTail, "01ab45cd89"},
      {"a damaged byte in the last record's data", whole.substr(0, whole.size() - 1) + "X",
       d::VersionState::kIncomplete, nullptr},
      {"a damaged byte in the first record", header + first.substr(0, first.size() - 1) + "X" + second,
       d::VersionState::kIncomplete, nullptr},
      {"a damaged header", "X" + whole.substr(1), d::VersionState::kIncomplete, nullptr},
      {"only part of a header", header.substr(0, 20), d::VersionState::kUnused, nullptr},
      {"a record beyond the size", header + record(9, "xyz"), d::VersionState::kIncomplete, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> store{{kCopy, "0123456789"}, {"$VERSION\\V", c.entry}};
    d::EntryReader read = [&](const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
      out->clear();
      const std::string& bytes = store.at(name);
      if (offset < bytes.size())
        out->assign(bytes.begin() + offset, bytes.begin() + std::min<uint64_t>(bytes.size(), offset + length));
      return 0u;
    };
    d::VersionIndex index;
    ASSERT_W32(d::ReadVersionIndex(read, "$VERSION\\V", &index), 0);
    EXPECT_EQ(index.state, c.state) << index.problem;
    std::string out;
    uint32_t r = d::RebuildVersion(read, kCopy, {index}, 0, [&](uint64_t, const uint8_t* b, uint32_t n) {
      out.append(reinterpret_cast<const char*>(b), n);
      return 0u;
    });
    if (c.rebuilt == nullptr) {
      EXPECT_NE(r, 0u) << "rebuilt as " << out;
    } else {
      EXPECT_W32(r, 0);
      EXPECT_EQ(out, c.rebuilt);
    }
  }
}

}  // namespace
}  // namespace vaultix
