// The fixture of the background-processing tests: an in-memory store
// wrapped so that chosen store-copy calls fail or hold, live files on a
// mounted host drive, volumes attached with a chosen work delay, and a
// manual clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>
#include "engine/background/snapshot_jobs.h"
#include "engine/background/work_queues.h"
#include "engine/background/worker.h"
#include "engine/capture/tracked_files.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/registry.h"
#include "platform/clock.h"
#include "platform/fsd/host_fsd.h"
#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/timeouts.h"
#include "platform/win32_errors.h"
#include "tests/support/heap_check.h"
#include "tests/support/host_files.h"
#include "tests/support/provider_wrapper.h"
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace capture_testing {

namespace fs = std::filesystem;
using testing::FakeProvider;
using testing::HeapLeakCheck;

constexpr uint64_t kStartMs = 100000;
uint8_t copyBufferSpace[COPY_CHUNK_SIZE];

// Wraps a provider's table: makes chosen store-copy calls fail or hold
// (the holding thread gives the processor up until the test lets it go on),
// and logs seeks and writes. Calls on `ignored` ("$CFG") pass untouched.
struct ScriptedProvider {
  struct Call {
    char kind;  // 'S' seek, 'W' write, 'C' close, 'O' open
    uint32_t handle;
    uint32_t value;  // position, length or action
    const void* buffer;
  };
  static inline testing::ProviderWrapper wrapper;
  static inline uint32_t ignored = 0;
  static inline std::mutex mutex;
  static inline std::vector<Call> calls;
  static inline int failOpens = 0;  // opens of an existing copy; -1: all
  static inline uint32_t openFailure = ERROR_SHARING_VIOLATION;
  static inline int holdCloses = 0;
  static inline int failWrites = 0;  // -1: all
  static inline uint32_t writeFailure = ERROR_HANDLE_DISK_FULL;
  static inline int holdWrites = 0;  // held before the write reaches the store
  static inline int holdSeeks = 0;   // held after the seek, before the write that follows
  static inline std::counting_semaphore<16> entered{0};
  static inline std::counting_semaphore<16> proceed{0};

  static const StorageProvider* Install(const StorageProvider* provider, uint32_t configFile) {
    ignored = configFile;
    wrapper.Wrap(provider);
    wrapper.on.openFile = OpenFile;
    wrapper.on.closeFile = CloseFile;
    wrapper.on.seek = Seek;
    wrapper.on.write = Write;
    return wrapper.Table();
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    failOpens = 0;
    holdCloses = 0;
    failWrites = 0;
    holdWrites = 0;
    holdSeeks = 0;
  }
  static void Log(char kind, uint32_t handle, uint32_t value, const void* buffer = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({kind, handle, value, buffer});
  }
  static std::vector<Call> Calls(char kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (kind == 0 || c.kind == kind) out.push_back(c);
    }
    return out;
  }
  static uint32_t Count(char kind) {
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t n = 0;
    for (const Call& c : calls) n += c.kind == kind;
    return n;
  }
  static bool Take(int* counter) {
    if (*counter == 0) return false;
    if (*counter > 0) --*counter;
    return true;
  }
  static void Hold() {
    entered.release();
    platform::ProcessorReleased released;
    proceed.acquire();
  }
  static uint32_t OpenFile(uint32_t volume, const char* name, uint32_t access, uint32_t action, uint32_t attributes,
                           uint32_t* file, uint32_t* taken) {
    if (action == 1 && Take(&failOpens)) {
      *file = 0;
      return openFailure;
    }
    uint32_t r = wrapper.Real().openFile(volume, name, access, action, attributes, file, taken);
    Log('O', *file, action);
    return r;
  }
  static uint32_t CloseFile(uint32_t file) {
    if (file != ignored) {
      Log('C', file, 0);
      if (Take(&holdCloses)) Hold();
    }
    return wrapper.Real().closeFile(file);
  }
  static uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin) {
    uint32_t r = wrapper.Real().seek(file, position, origin);
    if (file != ignored) {
      Log('S', file, position);
      if (Take(&holdSeeks)) Hold();
    }
    return r;
  }
  static uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
    if (file != ignored) {
      Log('W', file, length, buffer);
      if (Take(&holdWrites)) Hold();
      if (Take(&failWrites)) {
        *count = 0;
        return writeFailure;
      }
    }
    return wrapper.Real().write(file, buffer, length, count);
  }
};

std::string Image(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

uintptr_t CollectItem(VolumeFile* item, uintptr_t data) {
  reinterpret_cast<std::vector<VolumeFile*>*>(data)->push_back(item);
  return 0;
}

std::vector<VolumeFile*> Queued(QueueHead* queue) {
  std::vector<VolumeFile*> items;
  ForEachQueued(queue, AsListCallback<VolumeFile, CollectItem>, reinterpret_cast<uintptr_t>(&items));
  return items;
}

std::vector<VolumeFile*> Items(TrackedFile* file) {
  std::vector<VolumeFile*> items;
  ForEachVolumeFile(&file->volumeFiles, AsListCallback<VolumeFile, CollectItem>, reinterpret_cast<uintptr_t>(&items));
  return items;
}

uintptr_t CollectFile(TrackedFile* file, uintptr_t data) {
  reinterpret_cast<std::vector<TrackedFile*>*>(data)->push_back(file);
  return 0;
}

std::vector<TrackedFile*> TrackedFiles() {
  std::vector<TrackedFile*> files;
  ForEachTrackedFile(AsListCallback<TrackedFile, CollectFile>, reinterpret_cast<uintptr_t>(&files));
  return files;
}

uint32_t State(const VolumeFile* item) { return item->flags & VF_STATE; }

// Two stores (one per provider type) protecting DOC files under C:\DOCS\,
// drive C: on a temporary host directory for the live files, the copy
// buffer, and a manual clock.
class CaptureTest : public testing::VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    SetRules(directory_);
    SetRules(volumeStore_);
    fs::create_directories(root_ + "/DOCS");
    ASSERT_W32(fsd::MountHostDrive(3, root_.c_str()), 0);
    driverState.handleModeOffset = 0x22;
    driverState.copyBuffer = copyBufferSpace;
    platform::UseManualClock(kStartMs, platform::kFileTimeUnixEpoch + 1000 * platform::kFileTimeSecond);
    SetTimeoutHandOff(nullptr);
    ScriptedProvider::Reset();
  }
  void TearDown() override {
    {
      platform::Ring0Scope ring0;
      EXPECT_TRUE(TrackedFiles().empty()) << "a tracked file was left behind";
      EXPECT_TRUE(Queued(&RDYQ).empty() && Queued(&WAIQ).empty() && Queued(&IDLQ).empty()) << "an item was left";
      // After a failure, clear what was left so that the next test starts clean.
      for (TrackedFile* file : TrackedFiles()) {
        file->refCount = 0x10000;
        RemoveAllHandles(file);
        for (VolumeFile* item : Items(file)) {
          DiscardWork(item);
          item->flags &= ~VF_STATE;
        }
        file->refCount = 1;
        FileRelease(file);
      }
      for (uint32_t handle : volumes_) {
        if (Volume* v = FindVolumeByHandle(handle)) v->provider = Provider(v->type).Table();
      }
      vmm::Cancel_Time_Out(driverState.timeoutHandle);
      driverState.timeoutHandle = 0;
      driverState.timeoutWorkPending = 0;
    }
    VolumeTest::TearDown();
    fsd::UnmountHostDrive(3);
    platform::ClearMachineConfig();
    platform::UseRealClock();
    driverState.copyBuffer = nullptr;
  }
  static void SetRules(FakeProvider& p) {
    std::vector<uint8_t> types, backup;
    ASSERT_TRUE(store_config::BuildTypesImage({"DOC"}, &types).ok());
    ASSERT_TRUE(store_config::BuildBackupImage({{"C:\\DOCS\\", false}}, &backup).ok());
    p.Put("$TYPES", Image(types));
    p.Put("$BACKUP", Image(backup));
  }
  Volume* AttachWithDelay(uint32_t type, uint32_t delayMs) {
    uint32_t handle = Attach(type == 1 ? "C:\\VAULT" : "C:\\STORE.VXV", type);
    // Under the processor: a running worker may be walking the volumes.
    platform::Ring0Scope ring0;
    Volume* v = FindVolumeByHandle(handle);
    EXPECT_NE(v, nullptr);
    if (v != nullptr) {
      v->workDelayMs = delayMs;
      volumes_.push_back(v->handle);
    }
    return v;
  }
  // Routes the volume's store calls through ScriptedProvider.
  static void Script(Volume* v) {
    platform::Ring0Scope ring0;
    v->provider = ScriptedProvider::Install(v->provider, v->configFile);
  }
  void Live(const std::string& name, const std::string& content) {
    std::ofstream(root_ + "/DOCS/" + name, std::ios::binary | std::ios::trunc) << content;
  }
  std::string LiveContent(const std::string& name) {
    std::ifstream in(root_ + "/DOCS/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The store copy's content, or "<absent>". Under the processor, so that a
  // worker's provider call cannot run meanwhile.
  std::string Stored(uint32_t type, const std::string& name) {
    platform::Ring0Scope ring0;
    auto& entries = Provider(type).Entries();
    auto it = entries.find("C\\DOCS\\" + name);
    return it == entries.end() ? "<absent>" : it->second.content;
  }
  // A tracked file held by one recorded open, as after an open for write.
  TrackedFile* Open(const std::string& name) {
    platform::Ring0Scope ring0;
    TrackedFile* file = GetTrackedFile(("C:\\DOCS\\" + name).c_str(), nullptr);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return nullptr;
    EXPECT_NE(AddHandle(file, 1, ++nextHandle_, 0x22), nullptr);
    UnlockFile(file);
    return file;
  }
  static void Close(TrackedFile* file) {
    platform::Ring0Scope ring0;
    RemoveHandle(reinterpret_cast<HandleEntry*>(file->handles.next));
  }
  // A write by a program: the live file changes, then the write action runs.
  void Write(TrackedFile* file, const std::string& name, uint32_t position, const std::string& data) {
    {
      std::fstream out(root_ + "/DOCS/" + name, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(position);
      out << data;
    }
    platform::Ring0Scope ring0;
    OnWrite(file, data.data(), position, static_cast<uint32_t>(data.size()));
  }
  static void Advance(uint64_t ms) {
    platform::AdvanceClock(ms);
    platform::WaitForDueTimeouts();
  }
  // What the worker does with a time-out's hand-off.
  static bool RunTimeoutWork() {
    platform::Ring0Scope ring0;
    return RunPendingTimeoutWork(OnWaitTimeout);
  }

  testing::TempDir tempDir_{"vaultix_capture_"};
  std::string root_ = tempDir_.Path();
  std::vector<uint32_t> volumes_;
  uint32_t nextHandle_ = 0x40;
};

// Lets other threads run until `done` holds (tested holding the processor).
// Answers false if it never does: the bound only keeps a broken build from
// hanging, no result depends on time.
template <typename Condition>
inline bool YieldUntil(Condition done) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    platform::Ring0Scope ring0;
    if (done()) return true;
    platform::YieldProcessor();
  }
  return false;
}

inline std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

}  // namespace capture_testing
}  // namespace vaultix
