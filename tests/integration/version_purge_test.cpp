// The quota purge of a store that keeps versions of in-place edits, on the
// real volume store (its capacity small enough for the quota to matter):
// when the deleted area cannot free the excess, the versions beside live
// copies go, the oldest of the store first; a filed version goes only when
// it is the oldest of its copy. Whatever is left rebuilds to the file as it
// was, and the live copies are never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/background/version_format.h"
#include "engine/background/versions.h"
#include "engine/background/worker.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/driver_state.h"
#include "engine/core/hook.h"
#include "engine/volumes/purge.h"
#include "engine/volumes/registry.h"
#include "platform/clock.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/win32/win32_api.h"
#include "tests/support/protection_fixture.h"
#include "tools/vaultixd/version_rebuild.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
namespace d = vaultix::daemon;
using testing::StoreKind;

constexpr uint32_t kCapacityMiB = 1;  // totalKB 1024 whatever the host disk holds
constexpr int32_t kKeepSeconds = 3600;
constexpr uint32_t kFileSize = 8192;
constexpr uint32_t kEdit = 2048;
constexpr uint64_t kSecond = platform::kFileTimeSecond;
uint8_t copyBuffer[16384];

const StoreKind& Store() {
  static const StoreKind kind{"volume store C:\\VAULT.VXV", 2, "C:\\VAULT.VXV", "VXVol95.VXD", {"DOC"},
                              {{"C:\\DOCS\\", false}}};
  return kind;
}

// A protected file and what it held right before each of its changes.
struct Edited {
  std::string path;
  std::string live;
  std::vector<std::string> moments;  // oldest first
};

// The engine of this process on a machine with the real volume store, its
// hook in the machine's chain, the store attached with a 1 MiB capacity,
// versions on with a quiet period of 0 (every change opens a version) and
// a manual clock. No worker: the test runs the purge check itself.
class VersionPurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::BuiltModuleDir() + "/VXVol95.VXD")) GTEST_SKIP() << "VXVol95.VXD not built";
    machine_.InstallModule("VXVol95.VXD", "C:\\VAULTIX\\VXVol95.VXD");
    fs::create_directories(machine_.HostPath("C:\\DOCS"));
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    platform::UseManualClock(100000, platform::kFileTimeUnixEpoch + 1000 * kSecond);

    std::map<std::string, std::vector<uint8_t>> files;
    store_config::ConfigSettings settings;
    settings.quotaPercent = 100;  // set for each case once the store is filled
    settings.workDelayMs = 0;
    settings.keepSeconds = kKeepSeconds;
    ASSERT_TRUE(store_config::WriteConfig(settings, &files["$CFG"]).ok());
    ASSERT_TRUE(store_config::BuildTypesImage(Store().types, &files["$TYPES"]).ok());
    ASSERT_TRUE(store_config::BuildBackupImage(Store().directories, &files["$BACKUP"]).ok());
    ASSERT_NO_FATAL_FAILURE(testing::WriteStoreEntries(Store(), files));

    platform::Ring0Scope ring0;
    static char installDir[] = "C:\\VAULTIX";
    driverState.installDir = installDir;
    driverState.handleModeOffset = 0x22;
    driverState.copyBuffer = copyBuffer;
    driverState.threadSlots = ThreadSlots{};
    driverState.workerThread = 0;
    workerState = WorkerState{};
    ASSERT_W32(AttachVolume(Store().path, Store().type, kCapacityMiB, &handle_), 0);
    ASSERT_W32(SetVolumeVersions(handle_, 1, 0), 0);
    driverState.prevHook = vmm::IFSMgr_InstallFileSystemApiHook(FileSystemHook);
    driverState.enabled = 1;
  }
  void TearDown() override {
    {
      platform::Ring0Scope ring0;
      DetachAllVolumes();
      driverState.enabled = 0;
    }
    ifs::RemoveAllHooks();
    platform::Ring0Scope ring0;
    driverState.prevHook = nullptr;
    driverState.installDir = nullptr;
    driverState.copyBuffer = nullptr;
    driverState.threadSlots = ThreadSlots{};
    workerState = WorkerState{};
    platform::UseRealClock();
  }

  static void Write(const std::string& path, uint32_t position, const std::string& bytes, win32::DWORD disposition) {
    win32::HANDLE h = win32::CreateFile(path.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0, disposition);
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE) << path << ": " << win32::GetLastError();
    ASSERT_EQ(win32::SetFilePointer(h, static_cast<win32::LONG>(position), nullptr, win32::FILE_BEGIN), position);
    win32::DWORD written = 0;
    EXPECT_TRUE(win32::WriteFile(h, bytes.data(), static_cast<win32::DWORD>(bytes.size()), &written));
    EXPECT_EQ(written, bytes.size());
    EXPECT_TRUE(win32::CloseHandle(h));
  }
  void Make(Edited* f, uint32_t seed) {
    f->live = testing::Pattern(kFileSize, seed);
    ASSERT_NO_FATAL_FAILURE(Write(f->path, 0, f->live, win32::CREATE_ALWAYS));
  }
  // One change of an edit's length at `position`, a second after the last.
  void Edit(Edited* f, uint32_t position, uint32_t seed) {
    platform::AdvanceClock(1000);
    f->moments.push_back(f->live);
    std::string bytes = testing::Pattern(kEdit, seed);
    ASSERT_NO_FATAL_FAILURE(Write(f->path, position, bytes, win32::OPEN_EXISTING));
    f->live.replace(position, bytes.size(), bytes);
  }
  VolumeInfo Usage() {
    platform::Ring0Scope ring0;
    Volume* v = FindVolumeByHandle(handle_);
    VolumeInfo info{};
    info.size = VOLUME_INFO_SIZE;
    if (v == nullptr) return info;
    EXPECT_W32(ProviderVolumeInformation(v->provider, v->providerVolume, &info), 0);
    return info;
  }
  // Sets the quota so that about `excessKB` kilobytes (at least one) are
  // over it, and answers the kilobytes allowed.
  uint64_t QuotaUnder(uint64_t excessKB) {
    VolumeInfo info = Usage();
    EXPECT_GT(info.usedKB, excessKB + 1);
    int32_t percent = static_cast<int32_t>((info.usedKB - excessKB) * 100 / info.totalKB);
    platform::Ring0Scope ring0;
    FindVolumeByHandle(handle_)->quotaPercent = percent;
    return uint64_t{info.totalKB} * percent / 100;
  }
  void Purge() {
    platform::Ring0Scope ring0;
    Volume* v = FindVolumeByHandle(handle_);
    ASSERT_NE(v, nullptr);
    v->nextPurgeTime = 0;  // due now
    PurgeCheck(v);
  }
  // The store's finds answering in reverse order while `reversed`, as a
  // directory store's walk, in the host's order, may: the purge must not
  // depend on finding the oldest versions first.
  struct ReversedFinds {
    struct Find {
      std::vector<EntryInfo> found;
      size_t next = 0;
      EntryInfo* info = nullptr;
    };
    static inline const StorageProvider* real = nullptr;
    static inline StorageProvider table{};
    static inline bool reversed = false;
    static inline std::map<uint32_t, Find> finds;
    static inline uint32_t nextHandle = 0xF0000;
    static uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t mask, EntryInfo* info, uint32_t* find) {
      if (!reversed) return real->findFirst(volume, pattern, mask, info, find);
      Find f;
      uint32_t inner = 0;
      uint32_t r = real->findFirst(volume, pattern, mask, info, &inner);
      if (r != 0) return r;
      do {
        f.found.push_back(*info);
      } while (real->findNext(inner) == 0);
      real->findClose(inner);
      std::reverse(f.found.begin(), f.found.end());
      *info = f.found[0];
      f.next = 1;
      f.info = info;
      *find = nextHandle++;
      finds[*find] = f;
      return 0;
    }
    static uint32_t FindNext(uint32_t find) {
      auto it = finds.find(find);
      if (it == finds.end()) return real->findNext(find);
      if (it->second.next >= it->second.found.size()) return ERROR_NO_MORE_FILES;
      *it->second.info = it->second.found[it->second.next++];
      return 0;
    }
    static uint32_t FindClose(uint32_t find) {
      if (finds.erase(find) != 0) return 0;
      return real->findClose(find);
    }
  };
  void ReverseFinds(bool on) {
    platform::Ring0Scope ring0;
    Volume* v = FindVolumeByHandle(handle_);
    if (ReversedFinds::real == nullptr || v->provider != &ReversedFinds::table) {
      ReversedFinds::real = v->provider;
      ReversedFinds::table = *v->provider;
      ReversedFinds::table.findFirst = ReversedFinds::FindFirst;
      ReversedFinds::table.findNext = ReversedFinds::FindNext;
      ReversedFinds::table.findClose = ReversedFinds::FindClose;
      v->provider = &ReversedFinds::table;
    }
    ReversedFinds::reversed = on;
  }

  // The versions of `copy` (a store name) in `store` whose entries lie
  // under `area` ("" beside live copies, "DELETED\" filed), oldest first,
  // each checked to rebuild from `copyEntry` to the newest moments.
  static size_t ExpectNewestVersionsRebuild(const testing::StoreContents& store, const std::string& copy,
                                            const std::string& copyEntry, const std::string& area,
                                            const std::vector<std::string>& moments) {
    SCOPED_TRACE(copy);
    d::EntryReader read = [&](const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
      out->clear();
      auto it = store.find(testing::UpperName(name == copy ? copyEntry : area + name));
      if (it == store.end()) return 2u;
      const std::string& c = it->second.content;
      if (offset < c.size()) out->assign(c.begin() + offset, c.begin() + std::min<uint64_t>(c.size(), offset + length));
      return 0u;
    };
    std::vector<std::string> names;
    for (const auto& [key, entry] : store) {
      if (key.rfind(testing::UpperName(area), 0) == 0) names.push_back(entry.name.substr(area.size()));
    }
    std::vector<d::VersionIndex> versions;
    for (const std::string& entry : d::VersionEntriesOf(copy, names)) {
      versions.emplace_back();
      EXPECT_W32(d::ReadVersionIndex(read, entry, &versions.back()), 0);
    }
    EXPECT_LE(versions.size(), moments.size());
    // The ones kept are the newest: version k of those kept is moment
    // k + (the number gone).
    const size_t gone = moments.size() - std::min(versions.size(), moments.size());
    for (size_t k = 0; k < versions.size() && k + gone < moments.size(); ++k) {
      SCOPED_TRACE("version " + std::to_string(k + gone));
      EXPECT_EQ(versions[k].state, d::VersionState::kComplete) << versions[k].problem;
      std::string rebuilt;
      uint32_t r = d::RebuildVersion(read, copy, versions, k, [&](uint64_t, const uint8_t* b, uint32_t n) {
        rebuilt.append(reinterpret_cast<const char*>(b), n);
        return 0u;
      });
      EXPECT_W32(r, 0);
      EXPECT_TRUE(rebuilt == moments[k + gone]) << "rebuilt wrong: an older version was kept without a newer one";
    }
    return versions.size();
  }

  static std::vector<uint64_t> OpenedTimes(const testing::StoreContents& store, const std::string& area) {
    std::vector<uint64_t> opened;
    for (const auto& [key, entry] : store) {
      if (key.rfind(testing::UpperName(area + "$VERSION\\"), 0) == 0)
        opened.push_back(std::strtoull(key.substr(key.size() - 16).c_str(), nullptr, 16));
    }
    return opened;
  }

  testing::TestMachine machine_;
  uint32_t handle_ = 0;
};

TEST_F(VersionPurgeTest, PastTheQuotaTheOldestVersionsOfTheStoreGoFirst) {
  std::vector<Edited> files = {{"C:\\DOCS\\A.DOC", {}, {}}, {"C:\\DOCS\\B.DOC", {}, {}}, {"C:\\DOCS\\C.DOC", {}, {}}};
  for (size_t i = 0; i < files.size(); ++i) ASSERT_NO_FATAL_FAILURE(Make(&files[i], 1 + i));
  // Rounds of one edit of each file, so that the oldest versions of the
  // store belong to every file.
  for (uint32_t round = 0; round < 12; ++round) {
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(Edit(&files[i], (round * kEdit + i * 512) % (kFileSize - kEdit), 100 + round * 8 + i));
    }
  }
  testing::StoreContents before = testing::ReadStore(Store());
  std::vector<uint64_t> openedBefore = OpenedTimes(before, "");
  ASSERT_EQ(openedBefore.size(), 36u);
  const uint64_t allowedKB = QuotaUnder(30);
  ASSERT_NO_FATAL_FAILURE(Purge());

  EXPECT_LE(Usage().usedKB, allowedKB) << "the store ends within its quota";
  testing::StoreContents after = testing::ReadStore(Store());
  std::vector<uint64_t> openedAfter = OpenedTimes(after, "");
  EXPECT_LT(openedAfter.size(), openedBefore.size()) << "no version went";
  EXPECT_GT(openedAfter.size(), 0u) << "more went than the quota asked";
  // Those gone are the oldest of the store.
  std::sort(openedBefore.begin(), openedBefore.end());
  std::sort(openedAfter.begin(), openedAfter.end());
  EXPECT_TRUE(std::equal(openedAfter.begin(), openedAfter.end(), openedBefore.end() - openedAfter.size()))
      << "a version went while an older one stayed";
  EXPECT_TRUE(OpenedTimes(after, "DELETED\\").empty()) << "the versions that went were filed, not removed";
  for (const Edited& f : files) {
    const std::string copy = testing::StoreNameOf(f.path);
    ASSERT_TRUE(after.count(testing::UpperName(copy)));
    EXPECT_TRUE(after.at(testing::UpperName(copy)).content == f.live) << "a live copy was touched";
    ExpectNewestVersionsRebuild(after, copy, copy, "", f.moments);
  }
}

// A deleted file's versions are filed with its copy, all in the same
// second: the purge of the deleted area meets them with equal limits, in
// the order the store's find gives (here the newest first). A filed
// version goes only as the oldest of its copy all the same, so the ones
// left still rebuild from the deleted copy.
TEST_F(VersionPurgeTest, AFiledVersionGoesOnlyAsTheOldestOfItsCopy) {
  Edited f{"C:\\DOCS\\D.DOC", {}, {}};
  ASSERT_NO_FATAL_FAILURE(Make(&f, 7));
  for (uint32_t k = 0; k < 20; ++k) ASSERT_NO_FATAL_FAILURE(Edit(&f, (k * kEdit) % (kFileSize - kEdit), 200 + k));
  ASSERT_TRUE(win32::DeleteFile(f.path.c_str())) << win32::GetLastError();
  const std::string copy = testing::StoreNameOf(f.path);
  testing::StoreContents filed = testing::ReadStore(Store());
  ASSERT_EQ(filed.count(testing::UpperName("DELETED\\" + copy)), 1u) << "the copy was not filed";
  std::vector<std::string> names;
  for (const auto& [key, entry] : filed) {
    if (key.rfind("DELETED\\$VERSION\\", 0) == 0) names.push_back(entry.name);
  }
  ASSERT_EQ(names.size(), 20u);

  // Well past the quota, but by less than the filed versions take.
  const uint64_t usedKB = Usage().usedKB;
  const uint64_t allowedKB = QuotaUnder(15);
  SCOPED_TRACE("used " + std::to_string(usedKB) + " KB, allowed " + std::to_string(allowedKB) + " KB");
  ASSERT_NO_FATAL_FAILURE(ReverseFinds(true));
  ASSERT_NO_FATAL_FAILURE(Purge());
  ASSERT_NO_FATAL_FAILURE(ReverseFinds(false));

  // (How much goes is the deleted area's purge as ever: it takes no entry
  // larger than what is left to free, so it may stop short of the quota.)
  testing::StoreContents after = testing::ReadStore(Store());
  ASSERT_EQ(after.count(testing::UpperName("DELETED\\" + copy)), 1u) << "the deleted copy went before its versions";
  const size_t kept = ExpectNewestVersionsRebuild(after, copy, "DELETED\\" + copy, "DELETED\\", f.moments);
  EXPECT_LT(kept, names.size()) << "no filed version went";
  EXPECT_GT(kept, 0u) << "more went than the quota asked";
}

}  // namespace
}  // namespace vaultix
