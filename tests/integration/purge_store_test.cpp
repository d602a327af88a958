// The purge on a real store: programs delete a burst of protected files
// through the ring-3 API, the engine files their store copies in the
// volume store's deleted area (VXVol95, with a capacity small enough for
// the quota to matter), and the worker's check brings the store back within
// its quota, keeping every live copy and never touching a deleted copy
// whose keep time has run out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/background/worker.h"
#include "engine/companions/provider_calls.h"
#include "engine/core/driver_state.h"
#include "engine/core/hook.h"
#include "engine/volumes/purge.h"
#include "engine/volumes/registry.h"
#include "platform/clock.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/threads.h"
#include "platform/win32/win32_api.h"
#include "tests/support/protection_fixture.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using testing::StoreKind;

constexpr uint32_t kCapacityMiB = 1;  // totalKB 1024 whatever the host disk holds
constexpr int32_t kQuotaPercent = 10;
constexpr int32_t kKeepSeconds = 3600;
constexpr uint32_t kFileSize = 1024;
constexpr uint64_t kSecond = platform::kFileTimeSecond;
uint8_t copyBuffer[16384];

const StoreKind& Store() {
  static const StoreKind kind{"volume store C:\\VAULT.VXV", 2, "C:\\VAULT.VXV", "VXVol95.VXD", {"DOC"},
                              {{"C:\\DOCS\\", false}}};
  return kind;
}

std::string FileName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "C:\\DOCS\\F%03d.DOC", n);
  return name;
}

std::string DeletedCopy(int n) { return "DELETED\\" + testing::StoreNameOf(FileName(n)); }

void WorkerEntry(uintptr_t) { WorkerMain(CurrentThread()); }

template <typename Condition>
bool YieldUntil(Condition done) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    platform::Ring0Scope ring0;
    if (done()) return true;
    platform::YieldProcessor();
  }
  return false;
}

// The engine of this process on a machine with the real volume store: its
// hook installed in the machine's chain, the store attached with a 1 MiB
// capacity, a manual clock, and the worker started only when the test asks.
class PurgeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::BuiltModuleDir() + "/VXVol95.VXD")) GTEST_SKIP() << "VXVol95.VXD not built";
    machine_.InstallModule("VXVol95.VXD", "C:\\VAULTIX\\VXVol95.VXD");
    fs::create_directories(machine_.HostPath("C:\\DOCS"));
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    platform::UseManualClock(100000, platform::kFileTimeUnixEpoch + 1000 * kSecond);

    std::map<std::string, std::vector<uint8_t>> files;
    store_config::ConfigSettings settings;
    settings.quotaPercent = kQuotaPercent;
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
    driverState.prevHook = vmm::IFSMgr_InstallFileSystemApiHook(FileSystemHook);
    driverState.enabled = 1;
  }
  void TearDown() override {
    if (worker_ != 0) {
      {
        platform::Ring0Scope ring0;
        StopWorker();
      }
      EXPECT_W32(platform::JoinRing0Thread(worker_), 0);
      SetTimeoutHandOff(nullptr);
    }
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

  static void WriteLive(const std::string& path, const std::string& content) {
    win32::HANDLE h =
        win32::CreateFile(path.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0, win32::CREATE_ALWAYS);
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE) << path << ": " << win32::GetLastError();
    win32::DWORD written = 0;
    EXPECT_TRUE(win32::WriteFile(h, content.data(), static_cast<win32::DWORD>(content.size()), &written));
    EXPECT_EQ(written, content.size());
    EXPECT_TRUE(win32::CloseHandle(h));
  }
  static void DeleteLive(const std::string& path) {
    EXPECT_TRUE(win32::DeleteFile(path.c_str())) << path << ": " << win32::GetLastError();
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
  void StartWorkerAndWaitForItsFirstIdlePass() {
    SetTimeoutHandOff(WakeWorker);
    worker_ = platform::CreateRing0Thread(WorkerEntry, 0);
    ASSERT_NE(worker_, 0u);
    ASSERT_TRUE(YieldUntil([] { return workerState.waitCount == 1 && RDYQ.link.next == &RDYQ.label.room; }));
  }

  testing::TestMachine machine_;
  uint32_t handle_ = 0;
  ThreadHandle worker_ = 0;
};

TEST_F(PurgeStoreTest, ABurstOfDeletesPastTheQuotaIsPurgedBackWithinIt) {
  constexpr int kFiles = 160, kLive = 20;
  std::map<int, std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    contents[i] = testing::Pattern(kFileSize, static_cast<uint32_t>(i) + 1);
    ASSERT_NO_FATAL_FAILURE(WriteLive(FileName(i), contents[i]));
  }
  // F000 is deleted long ago: its keep time has run out by the burst.
  DeleteLive(FileName(0));
  platform::AdvanceClock((kKeepSeconds + 100) * 1000ull);
  const uint64_t oldLimit = platform::kFileTimeUnixEpoch + (1000 + kKeepSeconds) * kSecond;
  // The burst, one second apart: F001 to F139.
  for (int i = 1; i < kFiles - kLive; ++i) {
    DeleteLive(FileName(i));
    platform::AdvanceClock(1000);
  }
  VolumeInfo before = Usage();
  ASSERT_EQ(before.totalKB, kCapacityMiB * 1024);
  const uint64_t allowedKB = uint64_t{before.totalKB} * kQuotaPercent / 100;
  ASSERT_GT(before.usedKB, allowedKB + 50) << "the burst must push the store well past its quota";
  testing::StoreContents stored = testing::ReadStore(Store());
  ASSERT_EQ(stored.count(DeletedCopy(0)), 1u);
  ASSERT_EQ(stored.count(DeletedCopy(kFiles - kLive - 1)), 1u);

  // The worker's first idle pass runs the check that is due at load.
  const uint64_t checkTime = ToUint64(FileTimeNow());
  StartWorkerAndWaitForItsFirstIdlePass();

  VolumeInfo after = Usage();
  EXPECT_LE(after.usedKB, allowedKB) << "the store ends within its quota";
  EXPECT_LT(after.usedKB, before.usedKB);
  stored = testing::ReadStore(Store());
  EXPECT_EQ(stored.count(DeletedCopy(0)), 1u) << "a deleted copy past its keep time is never purged";
  EXPECT_EQ(stored.count(DeletedCopy(kFiles - kLive - 1)), 0u) << "the latest deleted copy goes first";
  int purged = 0;
  for (int i = 1; i < kFiles - kLive; ++i) purged += stored.count(DeletedCopy(i)) == 0;
  EXPECT_GT(purged, 0);
  EXPECT_LT(purged, kFiles - kLive - 1) << "the purge stops once the quota is met";
  for (int i = kFiles - kLive; i < kFiles; ++i) {
    auto it = stored.find(testing::StoreNameOf(FileName(i)));
    ASSERT_NE(it, stored.end()) << FileName(i) << ": a live file's copy was purged";
    EXPECT_EQ(it->second.content, contents[i]);
  }
  for (const char* config : {"$CFG", "$TYPES", "$BACKUP"}) EXPECT_EQ(stored.count(config), 1u) << config;

  platform::Ring0Scope ring0;
  Volume* v = FindVolumeByHandle(handle_);
  ASSERT_NE(v, nullptr);
  // The earliest passed limit (F000's) makes the volume due at the next
  // check of all volumes; the shared time is the next interval.
  EXPECT_EQ(v->nextPurgeTime, oldLimit);
  EXPECT_EQ(workerState.nextPurgeDue, checkTime + 60 * kSecond);
}

}  // namespace
}  // namespace vaultix
