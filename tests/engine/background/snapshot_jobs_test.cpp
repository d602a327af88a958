#include "engine/background/snapshot_jobs.h"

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

#include "engine/background/lists.h"
#include "engine/background/work_queues.h"
#include "engine/background/worker.h"
#include "engine/capture/tracked_files.h"
#include "engine/core/driver_state.h"
#include "engine/core/kernel_services.h"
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
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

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
  static inline const StorageProvider* real = nullptr;
  static inline StorageProvider table{};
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
    real = provider;
    ignored = configFile;
    table = *provider;
    table.openFile = OpenFile;
    table.closeFile = CloseFile;
    table.seek = Seek;
    table.write = Write;
    return &table;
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
    uint32_t r = real->openFile(volume, name, access, action, attributes, file, taken);
    Log('O', *file, action);
    return r;
  }
  static uint32_t CloseFile(uint32_t file) {
    if (file != ignored) {
      Log('C', file, 0);
      if (Take(&holdCloses)) Hold();
    }
    return real->closeFile(file);
  }
  static uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin) {
    uint32_t r = real->seek(file, position, origin);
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
    return real->write(file, buffer, length, count);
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
class JobTest : public testing::VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    SetRules(directory_);
    SetRules(volumeStore_);
    char pattern[] = "/tmp/vaultix_jobs_XXXXXX";
    root_ = mkdtemp(pattern);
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
    fs::remove_all(root_);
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
    Volume* v = FindVolumeByHandle(Attach(type == 1 ? "C:\\VAULT" : "C:\\STORE.VXV", type));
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

  std::string root_;
  std::vector<uint32_t> volumes_;
  uint32_t nextHandle_ = 0x40;
};

std::vector<std::pair<int32_t, int32_t>> Ranges(const VolumeFile* item) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (uint32_t i = 0; i < RangeCount(item->ranges); ++i) {
    ByteRange r = RangeAt(item->ranges, i);
    out.emplace_back(r.start, r.end);
  }
  return out;
}

// Lets other threads run until `done` holds (tested holding the processor).
// Answers false if it never does: the bound only keeps a broken build from
// hanging, no result depends on time.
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

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

TEST_F(JobTest, RecreateMakesAnEmptyCopyWithTheLiveFilesAttributesAndTime) {
  Volume* v = AttachWithDelay(1, 0);
  directory_.Put("C\\DOCS\\A.DOC", "stale content", 0x21);
  Live("A.DOC", "live");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  FileInfo live{};
  ASSERT_W32(R0GetInfo(file->path, &live), 0);
  // An open store copy is closed first, not left open behind the new handle.
  uint32_t before = directory_.openFiles;
  ASSERT_W32(OpenStoreCopy(item), 0);
  EXPECT_W32(RecreateJob(item), 0);
  EXPECT_EQ(item->storeHandle, 0u);
  EXPECT_EQ(directory_.openFiles, before) << "a store handle was leaked";
  const auto& entry = directory_.Entries().at("C\\DOCS\\A.DOC");
  EXPECT_EQ(entry.content, "");
  EXPECT_EQ(entry.attributes, live.attributes);
  EXPECT_EQ(entry.stamp, ToUint64(live.lastWrite));
  Close(file);
}

TEST_F(JobTest, RecreateOfAMissingLiveFileStampsTheCurrentTime) {
  Volume* v = AttachWithDelay(1, 0);
  HeapLeakCheck leaks;
  TrackedFile* file = Open("NEW.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_W32(RecreateJob(item), 0);
  EXPECT_EQ(directory_.Entries().at("C\\DOCS\\NEW.DOC").stamp, ToUint64(FileTimeNow()));
  Close(file);
}

TEST_F(JobTest, SetSizeShortensOrLengthensTheOpenCopy) {
  Volume* v = AttachWithDelay(1, 0);
  Live("A.DOC", "x");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_W32(SetSizeJob(item, 4), ERROR_INVALID_HANDLE) << "no store copy open";
  struct {
    uint32_t size;
    std::string content;
  } cases[] = {{4, "0123"}, {12, std::string("0123456789") + std::string(2, '\0')}, {0, ""}};
  for (const auto& c : cases) {
    directory_.Put("C\\DOCS\\A.DOC", "0123456789");
    ASSERT_W32(OpenStoreCopy(item), 0);
    EXPECT_W32(SetSizeJob(item, c.size), 0);
    EXPECT_EQ(Stored(1, "A.DOC"), c.content) << c.size;
    CloseStoreCopy(item);
  }
  Close(file);
}

TEST_F(JobTest, TheWholeFileJobGivesTheCopyTheLiveLengthAndRecordsEveryByte) {
  Volume* v = AttachWithDelay(1, 0);
  HeapLeakCheck leaks;
  struct {
    const char* live;
    std::vector<std::pair<int32_t, int32_t>> ranges;
  } cases[] = {{"", {}}, {"abc", {{0, 2}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    Live("A.DOC", c.live);
    directory_.Put("C\\DOCS\\A.DOC", "a longer stale copy");
    TrackedFile* file = Open("A.DOC");
    platform::Ring0Scope ring0;
    VolumeFile* item = FindVolumeFile(file, v);
    EXPECT_W32(WholeFileJob(item), 0);
    EXPECT_EQ(Ranges(item), c.ranges);
    EXPECT_EQ((item->flags & VF_COPY_RANGES) != 0, !c.ranges.empty());
    EXPECT_EQ(Stored(1, "A.DOC").size(), std::string(c.live).size()) << "the stale tail was kept";
    DiscardWork(item);
    Close(file);
  }
}

TEST_F(JobTest, RangesAreCopiedInChunksOfAtMost16384Bytes) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  struct {
    const char* what;
    uint32_t liveSize;
    int32_t first, last;
    std::vector<uint32_t> writes;
  } cases[] = {
      {"a write of 100 bytes at 500", 1000, 500, 599, {100}},
      {"two full chunks and a rest", 2 * 16384 + 100, 0, 2 * 16384 + 99, {16384, 16384, 100}},
      {"exactly one chunk", 16384, 0, 16383, {16384}},
  };
  HeapLeakCheck leaks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content = Pattern(c.liveSize, c.liveSize);
    Live("A.DOC", content);
    std::string old = content;
    for (int32_t i = c.first; i <= c.last; ++i) old[i] = '.';
    directory_.Put("C\\DOCS\\A.DOC", old);
    TrackedFile* file = Open("A.DOC");
    platform::Ring0Scope ring0;
    VolumeFile* item = FindVolumeFile(file, v);
    ASSERT_W32(AddRange(&item->ranges, c.first, c.last), 0);
    ASSERT_W32(OpenStoreCopy(item), 0);
    ScriptedProvider::Reset();
    for (size_t pass = 0; pass < c.writes.size(); ++pass) {
      ASSERT_NE(item->ranges, nullptr) << "the ranges ran out after " << pass << " chunks";
      EXPECT_W32(CopyRangesJob(item), 0);
    }
    EXPECT_EQ(item->ranges, nullptr);
    std::vector<uint32_t> writes;
    for (const auto& call : ScriptedProvider::Calls('W')) writes.push_back(call.value);
    EXPECT_EQ(writes, c.writes);
    EXPECT_TRUE(Stored(1, "A.DOC") == content) << "the copy differs from the live file";
    CloseStoreCopy(item);
    Close(file);
  }
}

TEST_F(JobTest, AnEmptyRangeSetIsNothingToCopy) {
  Volume* v = AttachWithDelay(1, 0);
  Live("A.DOC", "abc");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  ASSERT_W32(AddRange(&item->ranges, 0, 2), 0);
  int32_t s, e;
  ASSERT_W32(TakeFirstChunk(&item->ranges, 100, &s, &e), 0);  // empty but allocated
  uint32_t first = 7, last = 7;
  EXPECT_EQ(NextChunk(item, &first, &last), 1u);
  EXPECT_EQ(item->ranges, nullptr);
  EXPECT_EQ(first, 0u);
  ASSERT_W32(AddRange(&item->ranges, 0, 2), 0);
  ASSERT_W32(TakeFirstChunk(&item->ranges, 100, &s, &e), 0);
  EXPECT_W32(CopyRangesJob(item), 0);
  EXPECT_EQ(item->ranges, nullptr);
  Close(file);
}

TEST_F(JobTest, AFullCopyOfAnEmptyLiveFileLeavesAnEmptyOpenCopy) {
  Volume* v = AttachWithDelay(1, 0);
  Live("A.DOC", "");
  directory_.Put("C\\DOCS\\A.DOC", "stale");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_W32(FullCopy(item), 0);
  EXPECT_EQ(Stored(1, "A.DOC"), "");
  EXPECT_NE(item->storeHandle, 0u);
  EXPECT_NE(file->liveHandle, 0u);
  Close(file);
}

// The worker holds a chunk in its write to the store while a program writes
// into the same bytes: the new write's range must survive the chunk's end.
TEST_F(JobTest, AWriteRecordedWhileItsBytesAreBeingCopiedIsKept) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  std::string content(100, 'a');
  Live("A.DOC", content);
  directory_.Put("C\\DOCS\\A.DOC", std::string(100, '.'));
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
    ASSERT_W32(AddRange(&item->ranges, 0, 99), 0);
    item->flags |= VF_COPY_RANGES;
    Requeue(item);
    ASSERT_EQ(State(item), VF_STATE_READY);
    ScriptedProvider::holdWrites = 1;
  }
  std::thread worker([&] {
    platform::Ring0Scope ring0;
    LockFile(file);
    EXPECT_W32(CopyRangesJob(item), 0);
    UnlockFile(file);
  });
  ScriptedProvider::entered.acquire();  // the chunk's bytes are read, its write held
  std::atomic<bool> written{false};
  std::thread writer([&] {
    Write(file, "A.DOC", 10, "WRITTEN!!!");
    written = true;
  });
  EXPECT_TRUE(YieldUntil([&] { return (item->flags & VF_ITEM_WAITERS) != 0 || written; }));
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<int32_t, int32_t>>{{10, 19}}));
  }
  ScriptedProvider::proceed.release();
  worker.join();
  writer.join();
  platform::Ring0Scope ring0;
  EXPECT_EQ(Ranges(item), (std::vector<std::pair<int32_t, int32_t>>{{10, 19}})) << "the copied chunk took the write";
  EXPECT_NE(item->flags & VF_COPY_RANGES, 0u);
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(Stored(1, "A.DOC"), LiveContent("A.DOC"));
  Close(file);
}

// Two copies on two threads, the first held in its write with its data in
// its buffer: the second must copy through another buffer, also when no
// memory can be had for one (it then waits for the shared buffer).
TEST_F(JobTest, NoTwoCopiesShareABufferWhileOneIsBlocked) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  Live("A.DOC", std::string(100, 'a'));
  Live("B.DOC", std::string(100, 'b'));
  directory_.Put("C\\DOCS\\B.DOC", "");
  HeapLeakCheck leaks;
  TrackedFile* a = Open("A.DOC");
  TrackedFile* b = Open("B.DOC");
  VolumeFile *first, *second;
  {
    platform::Ring0Scope ring0;
    first = FindVolumeFile(a, v);
    second = FindVolumeFile(b, v);
  }
  for (bool noMemory : {false, true}) {
    SCOPED_TRACE(noMemory ? "no memory for a second buffer" : "a second buffer from the heap");
    ScriptedProvider::Reset();
    ScriptedProvider::holdWrites = 1;
    std::thread opener([&] {
      platform::Ring0Scope ring0;
      LockFile(a);
      EXPECT_W32(FullCopy(first), 0);
      UnlockFile(a);
    });
    ScriptedProvider::entered.acquire();
    uint64_t failuresBefore = platform::HeapInjectedFailures();
    std::atomic<bool> copied{false};
    std::thread worker([&] {
      platform::Ring0Scope ring0;
      LockFile(b);
      EXPECT_W32(OpenStoreCopy(second), 0);
      EXPECT_W32(OpenLiveFile(b), 0);
      if (noMemory) platform::HeapFailNth(1);
      EXPECT_W32(CopyRange(second, 0, 99), 0);
      platform::HeapClearFaults();
      copied = true;
      UnlockFile(b);
    });
    if (!noMemory) {
      EXPECT_TRUE(YieldUntil([&] { return copied.load(); })) << "the second copy waited for the first";
    } else {
      // Its buffer allocation fails: it must wait for the shared buffer.
      EXPECT_TRUE(YieldUntil([&] { return platform::HeapInjectedFailures() > failuresBefore || copied; }));
      EXPECT_FALSE(copied) << "copied through the buffer that the held copy is using";
    }
    ScriptedProvider::proceed.release();
    opener.join();
    worker.join();
    std::vector<ScriptedProvider::Call> writes = ScriptedProvider::Calls('W');
    ASSERT_EQ(writes.size(), 2u);
    if (!noMemory) {
      EXPECT_NE(writes[0].buffer, writes[1].buffer) << "both copies used one buffer at once";
    }
    EXPECT_EQ(Stored(1, "A.DOC"), std::string(100, 'a'));
    EXPECT_EQ(Stored(1, "B.DOC"), std::string(100, 'b'));
    platform::Ring0Scope ring0;
    CloseStoreCopy(first);
    CloseStoreCopy(second);
    CloseLiveFile(a);
    CloseLiveFile(b);
  }
  Close(a);
  Close(b);
}

// Two write-throughs of one item on two threads, the first held between its
// seek and its write: the second must neither seek nor write in between.
TEST_F(JobTest, TheSeekAndWriteOfTwoStepsOnOneStoreCopyNeverInterleave) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  directory_.Put("C\\DOCS\\A.DOC", std::string(12, '.'));
  Live("A.DOC", "AAAA....BBBB");  // both writes have reached the live file
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
    ASSERT_W32(OpenStoreCopy(item), 0);
    ScriptedProvider::Reset();
    ScriptedProvider::holdSeeks = 1;
  }
  WriteRecord first{"AAAA", 0, 4}, second{"BBBB", 8, 4};
  std::thread one([&] {
    platform::Ring0Scope ring0;
    EXPECT_W32(WriteThrough(item, &first), 0);
  });
  ScriptedProvider::entered.acquire();
  std::atomic<bool> done{false};
  std::thread two([&] {
    platform::Ring0Scope ring0;
    EXPECT_W32(WriteThrough(item, &second), 0);
    done = true;
  });
  EXPECT_TRUE(YieldUntil([&] { return (item->flags & VF_ITEM_WAITERS) != 0 || done; }));
  ScriptedProvider::proceed.release();
  one.join();
  two.join();
  std::string order;
  for (const auto& call : ScriptedProvider::Calls(0)) order += call.kind + std::to_string(call.value) + " ";
  EXPECT_EQ(order, "S0 W4 S8 W4 ");
  EXPECT_EQ(Stored(1, "A.DOC"), "AAAA....BBBB");
  platform::Ring0Scope ring0;
  CloseStoreCopy(item);
  Close(file);
}

// Two programs write the same bytes: the second write reaches the live file
// last, but its write-through reaches the store first.
TEST_F(JobTest, WriteThroughsThatReachTheStoreOutOfOrderStillLeaveTheLiveBytes) {
  Volume* v = AttachWithDelay(1, 0);
  Live("A.DOC", "0000000000");
  directory_.Put("C\\DOCS\\A.DOC", "0000000000");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  OnOpenForWrite(file);
  VolumeFile* item = FindVolumeFile(file, v);
  ASSERT_NE(item->storeHandle, 0u);
  Live("A.DOC", "0aaaaaa000");  // the first write
  Live("A.DOC", "0aaabbbbb0");  // the second, over part of the first
  WriteRecord first{"aaaaaa", 1, 6}, second{"bbbbb", 4, 5};
  EXPECT_W32(WriteThrough(item, &second), 0);
  EXPECT_W32(WriteThrough(item, &first), 0);
  EXPECT_EQ(Stored(1, "A.DOC"), "0aaabbbbb0");
  Close(file);
}

TEST_F(JobTest, AnOpenForWriteWithoutCopyCopiesAtOnceAndLaterWritesGoThrough) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  std::string content = Pattern(40000, 7);
  Live("A.DOC", content);
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  {
    platform::Ring0Scope ring0;
    EXPECT_W32(OnOpenForWrite(file), 0);
    EXPECT_TRUE(Stored(1, "A.DOC") == content);
    VolumeFile* item = FindVolumeFile(file, v);
    EXPECT_NE(item->storeHandle, 0u) << "kept open for the writes";
    ScriptedProvider::Reset();
  }
  Write(file, "A.DOC", 39990, "0123456789ABCDEF");
  {
    platform::Ring0Scope ring0;
    VolumeFile* item = FindVolumeFile(file, v);
    EXPECT_EQ(State(item), VF_STATE_IDLE);
    EXPECT_EQ(item->ranges, nullptr);
    std::vector<ScriptedProvider::Call> writes = ScriptedProvider::Calls('W');
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, 16u) << "not the caller's bytes in one write";
  }
  EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC"));
  Close(file);
}

TEST_F(JobTest, AFailedWriteThroughIsRecordedAndLaterWritesQueueBehindIt) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  Live("A.DOC", std::string(64, 'a'));
  directory_.Put("C\\DOCS\\A.DOC", std::string(64, 'a'));
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  {
    platform::Ring0Scope ring0;
    OnOpenForWrite(file);
    ScriptedProvider::Reset();
    ScriptedProvider::failWrites = 1;
  }
  Write(file, "A.DOC", 4, "bbbb");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
    EXPECT_EQ(State(item), VF_STATE_READY);
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<int32_t, int32_t>>{{4, 7}}));
  }
  Write(file, "A.DOC", 20, "cc");  // pending work: recorded, not written through
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<int32_t, int32_t>>{{4, 7}, {20, 21}}));
    EXPECT_EQ(ScriptedProvider::Count('W'), 1u);
    LockFile(file);
    FlushFile(file);
    UnlockFile(file);
  }
  EXPECT_EQ(Stored(1, "A.DOC"), LiveContent("A.DOC"));
  Close(file);
}

TEST_F(JobTest, ACreateTypeOpenRebuildsTheCopyAtOnceOrLeavesItToTheWorker) {
  struct {
    uint32_t delay;
    const char* live;  // "" after create-always; kept content after open-always
  } cases[] = {{0, ""}, {0, "kept content"}, {500, ""}, {500, "kept content"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay) + " ms, live \"" + c.live + "\"");
    Volume* v = AttachWithDelay(1, c.delay);
    directory_.Put("C\\DOCS\\A.DOC", "old copy");
    Live("A.DOC", c.live);
    HeapLeakCheck leaks;
    TrackedFile* file = Open("A.DOC");
    {
      platform::Ring0Scope ring0;
      LockFile(file);
      EXPECT_W32(OnCreateOpen(file), 0);
      VolumeFile* item = FindVolumeFile(file, v);
      if (c.delay == 0) {
        EXPECT_EQ(State(item), VF_STATE_IDLE);
      } else {
        EXPECT_EQ(Stored(1, "A.DOC"), "old copy") << "changed before the delay ran out";
        EXPECT_EQ(item->flags & (VF_RECREATE | VF_DELAYED), VF_RECREATE | VF_DELAYED);
        EXPECT_EQ(State(item), VF_STATE_WAITING);
      }
      FlushFile(file);
      UnlockFile(file);
      EXPECT_EQ(Stored(1, "A.DOC"), c.live);
    }
    Close(file);
    platform::Ring0Scope ring0;
    EXPECT_EQ(directory_.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u) << "the bracket was left open";
    DetachVolume(v->handle);
  }
}

TEST_F(JobTest, OnlyTheLastSizeRecordedDuringADelayIsApplied) {
  Volume* v = AttachWithDelay(1, 500);
  directory_.Put("C\\DOCS\\A.DOC", "0123456789");
  Live("A.DOC", "0123456789");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  EXPECT_W32(OnSizeChange(file, 50), 0);
  EXPECT_W32(OnSizeChange(file, 3), 0);
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_EQ(item->pendingSize, 3u);
  EXPECT_EQ(Stored(1, "A.DOC"), "0123456789") << "changed before the delay ran out";
  fs::resize_file(root_ + "/DOCS/A.DOC", 3);
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(Stored(1, "A.DOC"), "012");
  Close(file);
}

// Cut, then grown again while the delay runs: the live file holds zeros
// from the cut on, the old copy still holds its bytes there.
TEST_F(JobTest, ACutAndRegrowDuringADelayLeavesTheLiveZerosInTheCopy) {
  Volume* v = AttachWithDelay(1, 500);
  std::string old = Pattern(3000, 8);
  directory_.Put("C\\DOCS\\A.DOC", old);
  Live("A.DOC", old);
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  fs::resize_file(root_ + "/DOCS/A.DOC", 1000);
  EXPECT_W32(OnSizeChange(file, 1000), 0);
  fs::resize_file(root_ + "/DOCS/A.DOC", 2500);
  EXPECT_W32(OnSizeChange(file, 2500), 0);
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_EQ(item->pendingSize, 2500u);
  EXPECT_EQ(Ranges(item), (std::vector<std::pair<int32_t, int32_t>>{{1000, 2499}}));
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC")) << "the old bytes past the cut were kept";
  Close(file);
}

TEST_F(JobTest, AWriteWhoseRangeFindsNoMemoryRecordsTheWholeFile) {
  Volume* v = AttachWithDelay(1, 500);
  directory_.Put("C\\DOCS\\A.DOC", "0123456789");
  Live("A.DOC", "0123456789");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  {
    platform::Ring0Scope ring0;
    OnSizeChange(file, 10);  // the bracket and the delay are under way
    platform::HeapFailFrom(1);
  }
  Write(file, "A.DOC", 2, "ab");
  platform::HeapClearFaults();
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_EQ(item->ranges, nullptr);
  EXPECT_NE(item->flags & VF_WHOLE_FILE, 0u) << "the write was lost";
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(Stored(1, "A.DOC"), "01ab456789");
  Close(file);
}

TEST_F(JobTest, AResyncRebuildsTheCopyAtOnceOrLaterAndCutsAStaleTail) {
  for (uint32_t delay : {0u, 500u}) {
    SCOPED_TRACE(delay);
    Volume* v = AttachWithDelay(1, delay);
    std::string content = Pattern(20000, 3);
    Live("A.DOC", content);
    directory_.Put("C\\DOCS\\A.DOC", Pattern(30000, 4));
    HeapLeakCheck leaks;
    TrackedFile* file = Open("A.DOC");
    {
      platform::Ring0Scope ring0;
      LockFile(file);
      VolumeFile* item = FindVolumeFile(file, v);
      EXPECT_W32(OnResync(item), 0);
      EXPECT_EQ(State(item), delay == 0 ? VF_STATE_IDLE : VF_STATE_WAITING);
      FlushFile(file);
      UnlockFile(file);
    }
    EXPECT_TRUE(Stored(1, "A.DOC") == content) << "the copy differs from the live file";
    Close(file);
    platform::Ring0Scope ring0;
    DetachVolume(v->handle);
  }
}

TEST_F(JobTest, MarkedEntriesOfAVolumeLeftInUseAreRebuiltAtAttach) {
  volumeStore_.Put("$CFG", testing::ConfigBytes(0x100, 10, 0, 60, CONFIG_IN_USE));
  volumeStore_.Put("C\\DOCS\\M.DOC", "half-written", 0x20 | UPDATE_MARKER);
  Live("M.DOC", "the live content");
  HeapLeakCheck leaks;
  Volume* v = AttachWithDelay(2, 0);
  ASSERT_NE(v, nullptr);
  platform::Ring0Scope ring0;
  EXPECT_EQ(Stored(2, "M.DOC"), "the live content");
  EXPECT_EQ(volumeStore_.Entries().at("C\\DOCS\\M.DOC").attributes & UPDATE_MARKER, 0u);
  EXPECT_TRUE(TrackedFiles().empty());
  EXPECT_EQ(v->updateCount, 0u);
  DetachVolume(v->handle);
}

TEST_F(JobTest, AMissingCopyOfDeferredWorkIsBuiltFromTheWholeLiveFile) {
  Volume* v = AttachWithDelay(1, 500);
  HeapLeakCheck leaks;
  for (bool openedFirst : {true, false}) {
    SCOPED_TRACE(openedFirst ? "open for write, then a write" : "a write alone");
    std::string content = Pattern(30000, openedFirst ? 21 : 22);
    Live("A.DOC", content);
    directory_.Entries().erase("C\\DOCS\\A.DOC");
    TrackedFile* file = Open("A.DOC");
    if (openedFirst) {
      platform::Ring0Scope ring0;
      EXPECT_W32(OnOpenForWrite(file), 0);
      EXPECT_NE(FindVolumeFile(file, v)->flags & VF_WHOLE_FILE, 0u);
    }
    Write(file, "A.DOC", 100, "written");
    {
      platform::Ring0Scope ring0;
      LockFile(file);
      FlushFile(file);
      UnlockFile(file);
    }
    EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC")) << "only the written bytes reached the new copy";
    Close(file);
  }
}

// The failure rule: a job that fails drops the item's work and, within the
// retry limit, rebuilds the copy from the whole live file.
TEST_F(JobTest, AChunkThatFindsItsLiveFileShortenedIsRebuiltFromTheWholeFile) {
  Volume* v = AttachWithDelay(1, 60000);
  Live("A.DOC", Pattern(1000, 1));
  directory_.Put("C\\DOCS\\A.DOC", Pattern(1000, 2));
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  Write(file, "A.DOC", 0, Pattern(1000, 5));
  fs::resize_file(root_ + "/DOCS/A.DOC", 300);
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  LockFile(file);
  item->flags &= ~VF_DELAYED;
  Requeue(item);
  ASSERT_EQ(State(item), VF_STATE_READY);
  EXPECT_W32(RunNextJob(item), ERROR_HANDLE_EOF);
  EXPECT_EQ(item->flags & VF_JOB_BITS, VF_RECREATE | VF_WHOLE_FILE);
  EXPECT_EQ(item->ranges, nullptr);
  EXPECT_EQ(State(item), VF_STATE_WAITING) << "the retry waits for its pause";
  EXPECT_EQ(item->delayExpiry, TickCount() + 60000) << "the volume's delay, longer than the least pause";
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(Stored(1, "A.DOC"), LiveContent("A.DOC"));
  EXPECT_EQ(Stored(1, "A.DOC").size(), 300u);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_EQ(item->flags & VF_RETRY_MASK, 0u) << "the retry count survived the item's return to Idle";
  Close(file);
}

TEST_F(JobTest, AStoreThatKeepsFailingIsRetriedABoundedNumberOfTimesThenDropped) {
  Volume* v = AttachWithDelay(1, 60000);
  Script(v);
  Live("A.DOC", "0123456789");
  directory_.Put("C\\DOCS\\A.DOC", "0123456789");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  Write(file, "A.DOC", 0, "ab");
  platform::Ring0Scope ring0;
  ScriptedProvider::Reset();
  ScriptedProvider::failWrites = -1;
  LockFile(file);
  FlushFile(file);
  UnlockFile(file);
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_EQ(ScriptedProvider::Count('W'), 1 + JOB_RETRY_LIMIT) << "the first attempt and each retry write once";
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_EQ(item->flags & (VF_WORK_BITS | VF_RETRY_MASK), 0u);
  EXPECT_EQ(item->ranges, nullptr);
  EXPECT_EQ(file->refCount, 1u);
  ScriptedProvider::failWrites = 0;
  Close(file);
}

}  // namespace
}  // namespace vaultix
