// Crash safety of the volume store: a method that changes the store is cut
// off at each of its disk changes in turn, as a crash would cut it, and
// every later change fails. Two kinds of cut: the process dies (the
// container and journal are copied as the files hold them at that moment),
// or the power fails (each file as it was at its last sync, which is all
// that a disk must keep). The copy, opened as a store, must show the state
// before the method or after it, never a mixture, and be a sound database.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/providers/vol_store_fixture.h"

namespace vaultix::volstore::testing {
namespace {

constexpr uint64_t kT0 = 133000000000000000ull;
constexpr uint32_t kDiskGone = 21;  // "device not ready": what the disk answers after the crash
constexpr const char* kImagePath = "C:\\CRASH.VXV";

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

enum class Cut { kProcessDies, kPowerFails };
const Cut kCuts[] = {Cut::kProcessDies, Cut::kPowerFails};
const char* Name(Cut cut) { return cut == Cut::kProcessDies ? "the process dies" : "the power fails"; }

// The files of the store and the names their images take.
const std::pair<const char*, const char*> kStoreFiles[] = {{"VAULT.VXV", "CRASH.VXV"},
                                                           {"VAULT.VXV-journal", "CRASH.VXV-journal"}};

bool ReadIfPresent(const fs::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Crashes at the `at`-th change of any file of the store. For a power cut
// it keeps, from the moment it is made, each file's content as of its last
// sync (what the files held when the hook was set counts as synced: the
// setup's commits ended with syncs).
struct CrashPoint {
  uint32_t at = 0;
  uint32_t seen = 0;
  bool crashed = false;
  Cut cut = Cut::kProcessDies;
  std::string folder;                         // the drive's host folder
  std::vector<std::string> changes;           // what was cut off first, for the failure message
  std::map<std::string, std::string> synced;  // host file name -> content at its last sync
  std::map<std::string, bool> syncedPresent;  // whether the file existed then

  void Arm(uint32_t cutAt, Cut kind, const std::string& hostFolder) {
    at = cutAt;
    cut = kind;
    folder = hostFolder;
    for (const auto& [name, image] : kStoreFiles) KeepSynced(name);
  }
  void KeepSynced(const std::string& name) {
    syncedPresent[name] = ReadIfPresent(fs::path(folder) / name, &synced[name]);
  }
};

void CopyIfPresent(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::remove(to, ignored);
  if (fs::exists(from)) fs::copy_file(from, to);
}

// Makes the images of the store's files as the cut leaves them.
void MakeImages(const CrashPoint& crash) {
  const fs::path folder(crash.folder);
  for (const auto& [name, image] : kStoreFiles) {
    if (crash.cut == Cut::kProcessDies) {
      CopyIfPresent(folder / name, folder / image);
      continue;
    }
    std::error_code ignored;
    fs::remove(folder / image, ignored);
    if (!crash.syncedPresent.at(name)) continue;
    std::ofstream out(folder / image, std::ios::binary | std::ios::trunc);
    out << crash.synced.at(name);
  }
}

uint32_t CrashHook(VfsChange change, const char* path, void* context) {
  auto* crash = static_cast<CrashPoint*>(context);
  if (crash->crashed) return kDiskGone;
  if (++crash->seen < crash->at) {
    // The hook is asked before the sync: the file holds what it will keep.
    if (change == VfsChange::kSync) crash->KeepSynced(std::string(path).substr(3));  // after "C:\"
    return 0;
  }
  crash->crashed = true;
  crash->changes.push_back(std::to_string(static_cast<uint32_t>(change)) + " " + path);
  MakeImages(*crash);
  return kDiskGone;
}

class VolStoreCrashTest : public VolStoreTest {
 protected:
  // An update bracket cut at each of its disk changes in turn.
  void CutUpdateBrackets(Cut cut);

  struct Case {
    const char* what;
    std::function<void(uint32_t volume)> setup;       // committed before the crash window
    std::function<uint32_t(uint32_t volume)> action;  // one method that changes the store
  };

  void RemoveStores() {
    std::error_code ignored;
    for (const char* name : {"VAULT.VXV", "VAULT.VXV-journal", "CRASH.VXV", "CRASH.VXV-journal"}) {
      fs::remove(Host(name), ignored);
    }
  }

  // The store's state after the setup alone (`withAction` false) or with the
  // action too, on a fresh store, at a fixed time.
  std::map<std::string, std::string> StateOf(const Case& c, bool withAction) {
    RemoveStores();
    platform::UseManualClock(0, kT0);
    uint32_t v = OpenVolume();
    c.setup(v);
    if (withAction) {
      EXPECT_W32(c.action(v), 0) << c.what;
    }
    auto state = Snapshot(v);
    EXPECT_W32(CloseVolume(v), 0);
    return state;
  }

  void SweepCrashes(const Case& c) {
    for (Cut cut : kCuts) SweepCrashes(c, cut);
  }

  void SweepCrashes(const Case& c, Cut cut) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(Name(cut));
    const auto before = StateOf(c, false);
    const auto after = StateOf(c, true);
    ASSERT_NE(before, after) << "the action must change something";
    uint32_t crashes = 0;
    for (uint32_t at = 1; at < 1000; ++at) {
      RemoveStores();
      platform::UseManualClock(0, kT0);
      uint32_t v = OpenVolume();
      c.setup(v);
      CrashPoint crash;
      crash.Arm(at, cut, drive_.string());
      SetVfsFaultHook(CrashHook, &crash);
      uint32_t result = c.action(v);
      SetVfsFaultHook(nullptr, nullptr);
      CloseVolume(v);  // the crashed connection goes; its files are not looked at again
      if (!crash.crashed) {
        EXPECT_W32(result, 0) << "the action completed with no crash";
        break;
      }
      ++crashes;
      SCOPED_TRACE(::testing::Message() << "crash at change " << at << ": " << crash.changes[0]);
      EXPECT_NE(result, 0u) << "a method cut off by the crash reports failure";
      uint32_t image = OpenVolume(kImagePath);
      const auto state = Snapshot(image);
      EXPECT_TRUE(state == before || state == after) << "a mixture of the two states";
      // A journal left by the crash is rolled back (or, never synced, set
      // aside) and gone once the store has committed again.
      EXPECT_W32(Put(image, "NEXT.DAT", "next"), 0);
      ASSERT_W32(CloseVolume(image), 0);
      EXPECT_FALSE(fs::exists(Host("CRASH.VXV-journal")));
      EXPECT_EQ(HostRows(Host("CRASH.VXV"), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(HostRows(Host("CRASH.VXV"),
                         "SELECT (SELECT bytes FROM usage) = (SELECT total(size) FROM entry),"
                         " (SELECT entries FROM usage) = (SELECT count(*) FROM entry)"),
                std::vector<std::string>{"1|1"})
          << "the usage figures agree with the entries";
    }
    EXPECT_GT(crashes, 2u) << "the action changes the disk several times";
  }
};

TEST_F(VolStoreCrashTest, AWriteAcrossChunksIsAllOrNothing) {
  SweepCrashes({"write across chunks", [&](uint32_t v) { ASSERT_W32(Put(v, "C\\BIG.DAT", Pattern(150000, 1)), 0); },
                [&](uint32_t v) {
                  uint32_t file = 0, taken = 0, count = 0;
                  if (uint32_t e =
                          p.openFile(v, "C\\BIG.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) {
                    return e;
                  }
                  const std::string patch = Pattern(130000, 2);  // across chunks 1 to 3, growing the entry
                  uint32_t e = p.seek(file, 100000, 0);
                  if (e == 0) e = p.write(file, patch.data(), static_cast<uint32_t>(patch.size()), &count);
                  p.closeFile(file);
                  return e;
                }});
}

TEST_F(VolStoreCrashTest, ADeleteThatKeepsAnOlderCopyIsAllOrNothing) {
  SweepCrashes({"delete with an older deleted copy",
                [&](uint32_t v) {
                  ASSERT_W32(Put(v, "C\\F.TXT", "version one"), 0);
                  ASSERT_W32(p.deleteEntry(v, "C\\F.TXT"), 0);
                  ASSERT_W32(Put(v, "C\\F.TXT", "version two"), 0);
                },
                [&](uint32_t v) { return p.deleteEntry(v, "C\\F.TXT"); }});
}

TEST_F(VolStoreCrashTest, ADirectoryRenameIsAllOrNothing) {
  SweepCrashes({"directory rename",
                [&](uint32_t v) {
                  for (const char* name : {"C\\DIR\\A", "C\\DIR\\B", "C\\DIR\\SUB\\C", "C\\DIR\\SUB\\D"}) {
                    ASSERT_W32(Put(v, name, std::string(5000, name[6])), 0);
                  }
                },
                [&](uint32_t v) { return p.rename(v, "C\\DIR", "C\\MOVED"); }});
}

TEST_F(VolStoreCrashTest, AReplacingOpenAndASizeCutAreAllOrNothing) {
  SweepCrashes({"replacing open", [&](uint32_t v) { ASSERT_W32(Put(v, "R.DAT", Pattern(150000, 3)), 0); },
                [&](uint32_t v) {
                  uint32_t file = 0, taken = 0;
                  uint32_t e = p.openFile(v, "R.DAT", kReadWrite, ifs::ACTION_CREATEALWAYS, 0, &file, &taken);
                  if (file != 0) p.closeFile(file);
                  return e;
                }});
  SweepCrashes({"size cut", [&](uint32_t v) { ASSERT_W32(Put(v, "R.DAT", Pattern(150000, 4)), 0); },
                [&](uint32_t v) {
                  uint32_t file = 0, taken = 0, count = 0;
                  if (uint32_t e = p.openFile(v, "R.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) {
                    return e;
                  }
                  uint32_t e = p.seek(file, 70001, 0);
                  if (e == 0) e = p.write(file, nullptr, 0, &count);
                  p.closeFile(file);
                  return e;
                }});
}

// ---- The update bracket ----------------------------------------------------------
//
// The engine sets the update marker on a copy, then writes the live file
// and the copy, then clears the marker. Writes to a marked copy wait for a
// commit point, so a crash anywhere in the bracket may lose them: what it
// may never do is leave the copy unmarked and behind once the marker's set
// has answered (the live file may have changed from then on).

constexpr uint32_t kUpdateMarkerBit = 0x80;
constexpr const char* kBracketed = "C\\DOC.DAT";

uint32_t SetMarker(const StorageProvider& p, uint32_t v, bool set) {
  uint32_t attributes = 0;
  if (uint32_t e = p.attributes(v, kBracketed, 0, &attributes)) return e;
  attributes = set ? attributes | kUpdateMarkerBit : attributes & ~kUpdateMarkerBit;
  return p.attributes(v, kBracketed, 1, &attributes);
}

// Writes `content` at `position` in the worker's 16 KiB pieces through one open.
uint32_t WritePieces(const StorageProvider& p, uint32_t v, uint32_t position, const std::string& content) {
  uint32_t file = 0, taken = 0;
  if (uint32_t e = p.openFile(v, kBracketed, kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken)) return e;
  uint32_t e = 0;
  for (size_t at = 0; e == 0 && at < content.size(); at += 16384) {
    uint32_t count = 0;
    const auto n = static_cast<uint32_t>(std::min<size_t>(16384, content.size() - at));
    e = p.seek(file, position + static_cast<uint32_t>(at), 0);
    if (e == 0) e = p.write(file, content.data() + at, n, &count);
  }
  uint32_t closed = p.closeFile(file);
  return e != 0 ? e : closed;
}

TEST_F(VolStoreCrashTest, ACrashInAnUpdateBracketLeavesTheCopyEqualOrMarked) {
  for (Cut cut : kCuts) {
    SCOPED_TRACE(Name(cut));
    CutUpdateBrackets(cut);
  }
}

void VolStoreCrashTest::CutUpdateBrackets(Cut cut) {
  const std::string before = Pattern(150000, 5), patch = Pattern(130000, 6);
  const std::string after = before.substr(0, 40000) + patch;  // grows the entry past its old end
  uint32_t crashes = 0, markedImages = 0;
  for (uint32_t at = 1; at < 1000; ++at) {
    RemoveStores();
    platform::UseManualClock(0, kT0);
    uint32_t v = OpenVolume();
    ASSERT_W32(Put(v, kBracketed, before), 0);
    CrashPoint crash;
    crash.Arm(at, cut, drive_.string());
    SetVfsFaultHook(CrashHook, &crash);
    const uint32_t set = SetMarker(p, v, true);
    // What the engine does once the set has answered: the live file
    // changes, then the copy follows it.
    const uint32_t wrote = set == 0 ? WritePieces(p, v, 40000, patch) : set;
    const uint32_t cleared = wrote == 0 ? SetMarker(p, v, false) : wrote;
    SetVfsFaultHook(nullptr, nullptr);
    CloseVolume(v);
    if (!crash.crashed) {
      EXPECT_W32(cleared, 0) << "the bracket completed with no crash";
      break;
    }
    ++crashes;
    SCOPED_TRACE(::testing::Message() << "crash at change " << at << ": " << crash.changes[0]);
    EXPECT_NE(cleared, 0u) << "a bracket cut off by the crash reports failure";
    uint32_t image = OpenVolume(kImagePath);
    uint32_t attributes = 0;
    ASSERT_W32(p.attributes(image, kBracketed, 0, &attributes), 0);
    const std::string copy = Get(image, kBracketed);
    EXPECT_TRUE(copy == before || copy == after) << "the copy holds a mixture: " << copy.size() << " bytes";
    if ((attributes & kUpdateMarkerBit) != 0) {
      ++markedImages;
    } else if (set == 0) {
      EXPECT_EQ(copy, after) << "unmarked and behind its live file after the marker's set answered";
    } else {
      EXPECT_EQ(copy, before);
    }
    ASSERT_W32(CloseVolume(image), 0);
    EXPECT_EQ(HostRows(Host("CRASH.VXV"), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  EXPECT_GT(crashes, 2u);
  EXPECT_GT(markedImages, 0u) << "some crash falls inside the bracket";
}

// A commit that fails after writes to a marked copy were answered loses
// them: the copy must not then be declared current by a later clear, also
// once the disk works again, and it is still marked when opened next.
TEST_F(VolStoreCrashTest, AFailedCommitKeepsTheMarkerOfACopyWhoseWritesItLost) {
  RemoveStores();
  const std::string before = Pattern(150000, 7), patch = Pattern(100000, 8);
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, kBracketed, before), 0);
  ASSERT_W32(SetMarker(p, v, true), 0);
  ASSERT_W32(WritePieces(p, v, 0, patch), 0);
  EXPECT_EQ(Get(v, kBracketed), patch + before.substr(patch.size())) << "the holder reads its own writes";
  // The disk refuses the clear's commit once, then works again.
  CrashPoint once;
  once.at = 1;
  once.folder = drive_.string();
  SetVfsFaultHook(
      [](VfsChange, const char*, void* context) -> uint32_t {
        auto* point = static_cast<CrashPoint*>(context);
        if (point->crashed) return 0;
        point->crashed = true;
        return kDiskGone;
      },
      &once);
  EXPECT_NE(SetMarker(p, v, false), 0u);
  SetVfsFaultHook(nullptr, nullptr);
  ASSERT_TRUE(once.crashed);
  EXPECT_NE(SetMarker(p, v, false), 0u) << "a clear after lost writes would declare a stale copy current";
  uint32_t attributes = 0;
  ASSERT_W32(p.attributes(v, kBracketed, 0, &attributes), 0);
  EXPECT_NE(attributes & kUpdateMarkerBit, 0u);
  EXPECT_EQ(Get(v, kBracketed), before) << "the lost writes are not read back as if they were kept";
  // Other entries still take changes and commit.
  EXPECT_W32(Put(v, "OTHER.DAT", "other"), 0);
  ASSERT_W32(CloseVolume(v), 0);
  uint32_t again = OpenVolume();
  ASSERT_W32(p.attributes(again, kBracketed, 0, &attributes), 0);
  EXPECT_NE(attributes & kUpdateMarkerBit, 0u) << "the attach recovery finds the copy marked";
  EXPECT_EQ(Get(again, "OTHER.DAT"), "other");
  ASSERT_W32(CloseVolume(again), 0);
}

// A flush is a commit point: what the disk holds right after it (taken as
// a crash would find it) has the marked copy's writes.
TEST_F(VolStoreCrashTest, AFlushMakesTheWritesToAMarkedCopyDurable) {
  RemoveStores();
  const std::string before = Pattern(100000, 9), patch = Pattern(50000, 10);
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, kBracketed, before), 0);
  ASSERT_W32(SetMarker(p, v, true), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, kBracketed, kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  ASSERT_W32(p.write(file, patch.data(), static_cast<uint32_t>(patch.size()), &count), 0);
  ASSERT_W32(p.commit(file), 0);
  CopyIfPresent(Host("VAULT.VXV"), Host("CRASH.VXV"));
  CopyIfPresent(Host("VAULT.VXV-journal"), Host("CRASH.VXV-journal"));
  ASSERT_W32(p.closeFile(file), 0);
  uint32_t image = OpenVolume(kImagePath);
  EXPECT_EQ(Get(image, kBracketed), patch + before.substr(patch.size()));
  ASSERT_W32(CloseVolume(image), 0);
}

// The handle that wrote inside the bracket stays open past its end: a
// write through it once the marker is cleared is durable before it
// answers (what the disk holds right after it has it), as for any
// unmarked copy.
TEST_F(VolStoreCrashTest, AWriteAfterTheBracketThroughTheSameHandleIsDurableAtOnce) {
  RemoveStores();
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, kBracketed, Pattern(100000, 12)), 0);
  ASSERT_W32(SetMarker(p, v, true), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, kBracketed, kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  const std::string inside = Pattern(20000, 13), after = Pattern(20000, 14);
  ASSERT_W32(p.write(file, inside.data(), static_cast<uint32_t>(inside.size()), &count), 0);
  ASSERT_W32(SetMarker(p, v, false), 0);
  ASSERT_W32(p.write(file, after.data(), static_cast<uint32_t>(after.size()), &count), 0);
  CopyIfPresent(Host("VAULT.VXV"), Host("CRASH.VXV"));
  CopyIfPresent(Host("VAULT.VXV-journal"), Host("CRASH.VXV-journal"));
  ASSERT_W32(p.closeFile(file), 0);
  uint32_t image = OpenVolume(kImagePath);
  EXPECT_EQ(Get(image, kBracketed).substr(0, 40000), inside + after);
  ASSERT_W32(CloseVolume(image), 0);
}

// A long bracket does not keep everything waiting: what the disk holds in
// the middle of it (taken as a crash would find it) has the first MiBs of
// the copy's writes, and the copy marked.
TEST_F(VolStoreCrashTest, ALongBracketCommitsAsItGoes) {
  RemoveStores();
  const std::string content = Pattern(6u << 20, 11);
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, kBracketed, "small"), 0);
  ASSERT_W32(SetMarker(p, v, true), 0);
  ASSERT_W32(WritePieces(p, v, 0, content), 0);
  CopyIfPresent(Host("VAULT.VXV"), Host("CRASH.VXV"));
  CopyIfPresent(Host("VAULT.VXV-journal"), Host("CRASH.VXV-journal"));
  ASSERT_W32(SetMarker(p, v, false), 0);
  ASSERT_W32(CloseVolume(v), 0);
  uint32_t image = OpenVolume(kImagePath);
  uint32_t attributes = 0;
  ASSERT_W32(p.attributes(image, kBracketed, 0, &attributes), 0);
  EXPECT_NE(attributes & kUpdateMarkerBit, 0u);
  const std::string copy = Get(image, kBracketed);
  EXPECT_GE(copy.size(), 4u << 20) << "the first MiBs were committed in the bracket";
  EXPECT_EQ(copy, content.substr(0, copy.size()));
  ASSERT_W32(CloseVolume(image), 0);
}

TEST_F(VolStoreCrashTest, AStoreCreatedByACrashedOpenIsCreatedAgain) {
  // The very first transaction (the schema) cut off at each change.
  for (uint32_t at = 1; at < 100; ++at) {
    RemoveStores();
    CrashPoint crash;
    crash.at = at;
    crash.folder = drive_.string();
    SetVfsFaultHook(CrashHook, &crash);
    uint32_t v = 0;
    uint32_t result = p.openVolume(kStorePath, kOpenVolumeCreate, &v);
    SetVfsFaultHook(nullptr, nullptr);
    if (!crash.crashed) {
      ASSERT_W32(result, 0);
      ASSERT_W32(p.closeVolume(v), 0);
      break;
    }
    SCOPED_TRACE(::testing::Message() << "crash at change " << at << ": " << crash.changes[0]);
    EXPECT_NE(result, 0u);
    EXPECT_EQ(v, 0u);
    uint32_t image = OpenVolume(kImagePath);
    ASSERT_W32(Put(image, "X", "usable"), 0);
    EXPECT_EQ(Get(image, "X"), "usable");
    ASSERT_W32(CloseVolume(image), 0);
  }
}

}  // namespace
}  // namespace vaultix::volstore::testing
