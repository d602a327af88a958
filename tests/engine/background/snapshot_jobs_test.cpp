/*
 * Checks how a store copy is brought level with its live file: made anew, resized, or filled from
 * recorded byte ranges or the whole content. A reported open, write or size change is carried out
 * at once with a delay of 0; otherwise the item keeps it as flags, ranges and a pending size,
 * which FlushFile works off without waiting for the delay. Tests run single jobs by hand or go
 * through these events, then compare stored bytes, update marker and item state. ScriptedProvider
 * logs, holds or fails store calls; its settings are static, so tests reset them between steps.
 */
#include "engine/background/snapshot_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/copy_failures.h"
#include "engine/background/flush.h"
#include "engine/background/store_copies.h"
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
#include "tests/support/capture_fixture.h"
#include "tests/support/heap_check.h"
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

using namespace capture_testing;
using JobTest = CaptureTest;

// Both ends of a range are inclusive: a live file of 3 bytes is the one range {0, 2}, and an item
// without ranges gives an empty list.
std::vector<std::pair<uint32_t, uint32_t>> Ranges(const VolumeFile* item) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < RangeCount(item->ranges); ++i) {
    ByteRange r = RangeAt(item->ranges, i);
    out.emplace_back(r.start, r.end);
  }
  return out;
}

TEST_F(JobTest, RecreateMakesAnEmptyCopyWithTheLiveFilesAttributesAndTime) {
  Volume* v = AttachWithDelay(1, 0);
  directory_.Put("C\\DOCS\\A.DOC", "stale content", 0x21);
  Live("A.DOC", "live");
  // Declared after the volume is attached and before the file is opened, so what Open and the jobs
  // allocate has to be freed by the time Close is done, while the volume's own memory does not
  // count.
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
  // There is no live file to take a time from. The comparison is exact, so it needs the clock to
  // give the job and this check the same time.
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
  // The job works on the handle the item already has and does not open the copy itself, so the
  // caller must call OpenStoreCopy first.
  EXPECT_W32(SetSizeJob(item, 4), ERROR_INVALID_HANDLE) << "no store copy open";
  struct {
    uint32_t size;
    std::string content;
  } cases[] = {{4, "0123"}, {12, std::string("0123456789") + std::string(2, '\0')}, {0, ""}};
  for (const auto& c : cases) {
    // Every round starts again from the same ten bytes: size 4 keeps "0123", size 12 adds two zero
    // bytes, and size 0 leaves nothing. The copy is closed while it is replaced.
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
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  } cases[] = {{"", {}}, {"abc", {{0, 2}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    Live("A.DOC", c.live);
    directory_.Put("C\\DOCS\\A.DOC", "a longer stale copy");
    TrackedFile* file = Open("A.DOC");
    platform::Ring0Scope ring0;
    VolumeFile* item = FindVolumeFile(file, v);
    // The job cuts the copy and records what to copy, but moves no content yet. With "abc" the 19
    // stale bytes become 3 and the range {0, 2} is recorded; with an empty live file no range and
    // no VF_COPY_RANGES remain.
    EXPECT_W32(WholeFileJob(item), 0);
    EXPECT_EQ(Ranges(item), c.ranges);
    EXPECT_EQ((item->flags & VF_COPY_RANGES) != 0, !c.ranges.empty());
    EXPECT_EQ(Stored(1, "A.DOC").size(), std::string(c.live).size()) << "the stale tail was kept";
    // The recorded range was not copied, so it is dropped here; the next round then starts without
    // work left over from this one.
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
    uint32_t first, last;
    // Expected lengths of the store writes, one for each pass of the job: 32868 bytes make 16384,
    // 16384 and 100, and a file of exactly 16384 bytes must not cause a further, empty write.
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
    // Outside the range the old copy already equals the live file. The final comparison thus fails
    // both when a byte of the range is missed and when one outside it is damaged.
    for (uint32_t i = c.first; i <= c.last; ++i) old[i] = '.';
    directory_.Put("C\\DOCS\\A.DOC", old);
    TrackedFile* file = Open("A.DOC");
    platform::Ring0Scope ring0;
    VolumeFile* item = FindVolumeFile(file, v);
    ASSERT_W32(AddRange(&item->ranges, c.first, c.last), 0);
    // Only the store copy is opened here; the live file is left to the job to open.
    ASSERT_W32(OpenStoreCopy(item), 0);
    // Clears the log after the open, so that only the writes of the jobs are counted below.
    ScriptedProvider::Reset();
    // One call copies one chunk and takes it out of the set. The set must last until the final
    // pass and be gone, not merely empty, after it.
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
  uint32_t s, e;
  // Asking for up to 100 bytes takes all three, which leaves a set that has memory but no range.
  // Such a set is not the same as a null pointer, and the code has to handle both.
  ASSERT_W32(TakeFirstChunk(&item->ranges, 100, &s, &e), 0);  // empty but allocated
  uint32_t first = 7, last = 7;
  // The answer 1 means that there is nothing to copy and is no failure. The empty set is freed on
  // the way and first is set to 0, which the starting value 7 makes visible.
  EXPECT_EQ(NextChunk(item, &first, &last), 1u);
  EXPECT_EQ(item->ranges, nullptr);
  EXPECT_EQ(first, 0u);
  ASSERT_W32(AddRange(&item->ranges, 0, 2), 0);
  ASSERT_W32(TakeFirstChunk(&item->ranges, 100, &s, &e), 0);
  // Succeeds although no store copy was opened: with no range to copy, the job frees the set and
  // needs no handle.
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
  // Unlike RecreateJob, which leaves no store handle, FullCopy leaves the store copy and the live
  // file open for the caller, even when there were no bytes to copy.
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
    // The work is set up by hand: the range, the flag that names its job, and then Requeue, which
    // derives the item's state from the flags. Without the flag the range alone would not stand
    // for a job.
    ASSERT_W32(AddRange(&item->ranges, 0, 99), 0);
    item->flags |= VF_COPY_RANGES;
    Requeue(item);
    ASSERT_EQ(State(item), VF_STATE_READY);
    // Set last, so that the write held is the chunk's own and not one from the preparation.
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
  // Waits until the writer is either queued behind the busy item or through. Both ends are
  // accepted, so the test does not hang if the writer gets past without waiting.
  EXPECT_TRUE(YieldUntil([&] { return (item->flags & VF_ITEM_WAITERS) != 0 || written; }));
  {
    platform::Ring0Scope ring0;
    // The chunk 0 to 99 left the set before its store write began, so the ten new bytes at 10
    // stand alone as {10, 19}. If the chunk were taken out only after its write, it would take
    // this range with it, and the copy would keep the old 'a' bytes there.
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 19}}));
  }
  ScriptedProvider::proceed.release();
  worker.join();
  writer.join();
  platform::Ring0Scope ring0;
  EXPECT_EQ(Ranges(item), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 19}})) << "the copied chunk took the write";
  EXPECT_NE(item->flags & VF_COPY_RANGES, 0u);
  // The flush copies the range that survived; only then can the copy equal the live file, since
  // the chunk held back above carried the bytes from before the write.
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
    // Clears the log and settings of the round before; the two writes counted below must be of
    // this round only.
    ScriptedProvider::Reset();
    ScriptedProvider::holdWrites = 1;
    std::thread opener([&] {
      platform::Ring0Scope ring0;
      // The two threads lock different files, so the file locks cannot make one wait for the
      // other. Only the copy buffer is left as a reason to wait.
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
      // Armed after both files are open, so that the next allocation, the one for the copy's own
      // buffer, is the one that fails and not one made by the opens.
      if (noMemory) platform::HeapFailNth(1);
      EXPECT_W32(CopyRange(second, 0, 99), 0);
      platform::HeapClearFaults();
      copied = true;
      UnlockFile(b);
    });
    if (!noMemory) {
      // The first copy is still held here, so reaching this proves that the second ran through
      // without the first one's buffer.
      EXPECT_TRUE(YieldUntil([&] { return copied.load(); })) << "the second copy waited for the first";
    } else {
      // Its buffer allocation fails: it must wait for the shared buffer.
      EXPECT_TRUE(YieldUntil([&] { return platform::HeapInjectedFailures() > failuresBefore || copied; }));
      // The failed allocation has been counted and the first copy is still held. A second copy
      // that finished now would have overwritten the 'a' bytes waiting in the shared buffer.
      EXPECT_FALSE(copied) << "copied through the buffer that the held copy is using";
    }
    ScriptedProvider::proceed.release();
    opener.join();
    worker.join();
    std::vector<ScriptedProvider::Call> writes = ScriptedProvider::Calls('W');
    ASSERT_EQ(writes.size(), 2u);
    if (!noMemory) {
      // Checked only when memory was to be had. Without it both copies rightly use the shared
      // buffer, one after the other, and the addresses may be equal.
      EXPECT_NE(writes[0].buffer, writes[1].buffer) << "both copies used one buffer at once";
    }
    EXPECT_EQ(Stored(1, "A.DOC"), std::string(100, 'a'));
    EXPECT_EQ(Stored(1, "B.DOC"), std::string(100, 'b'));
    platform::Ring0Scope ring0;
    // Both handles of both files are closed, so the next round opens them again as the first one
    // did.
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
    // Reset comes after the open and before the hold: seeks made by opening the copy must neither
    // be held nor appear in the order compared below.
    ScriptedProvider::Reset();
    ScriptedProvider::holdSeeks = 1;
  }
  WriteRecord first{"AAAA", 0, 4}, second{"BBBB", 8, 4};
  std::thread one([&] {
    platform::Ring0Scope ring0;
    // Neither thread takes the file's lock, so the item itself has to keep the two steps apart;
    // VF_ITEM_WAITERS shows that the second thread is waiting for it.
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
  // Each seek is followed by its own write. In the order S0 S8 W4 W4 the copy's position would be
  // 8 when the first write runs: "AAAA" would land at 8 and "BBBB" at 12.
  EXPECT_EQ(order, "S0 W4 S8 W4 ");
  EXPECT_EQ(Stored(1, "A.DOC"), "AAAA....BBBB");
  platform::Ring0Scope ring0;
  CloseStoreCopy(item);
  Close(file);
}

// A store copy kept as the bytes written at each position, for copies far
// larger than a test can hold: the item's seeks and writes go here instead
// of the store ("$CFG" still reaches it). A write of 0 bytes sets the size.
struct SparseCopy {
  // One position serves every handle but the ignored one, so the hooks suit tests that work on a
  // single copy at a time.
  static inline uint32_t position = 0;
  static inline uint64_t size = 0;
  static inline std::vector<std::pair<uint32_t, std::string>> writes;  // position, bytes

  // Clears what was recorded and puts the hooks in place. Tests call it again for each case, so
  // that writes of one case are not taken for those of the next.
  static void Install() {
    position = 0;
    size = 0;
    writes.clear();
    ScriptedProvider::wrapper.on.seek = Seek;
    ScriptedProvider::wrapper.on.write = Write;
  }
  static uint32_t Seek(uint32_t file, uint32_t p, uint32_t origin) {
    if (file == ScriptedProvider::ignored) return ScriptedProvider::wrapper.Real().seek(file, p, origin);
    // The origin is not looked at: the position counts from the start of the file.
    position = p;
    return 0;
  }
  static uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
    if (file == ScriptedProvider::ignored) return ScriptedProvider::wrapper.Real().write(file, buffer, length, count);
    if (length == 0) {
      size = position;
    } else {
      // A write does not move the position on, unlike a real file. Two writes without a seek
      // between them would be recorded at the same place.
      writes.emplace_back(position, std::string(static_cast<const char*>(buffer), length));
      // Added in 64 bits: five bytes at 0xFFFFFFFB end at 0x100000000, which would wrap to 0 in 32
      // bits.
      size = std::max<uint64_t>(size, uint64_t{position} + length);
    }
    *count = length;
    return 0;
  }
};

// A sparse live file of `size` bytes holding `bytes` at `position`.
void SparseLive(const std::string& path, uint64_t size, uint32_t position, const std::string& bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Lengthening by ftruncate leaves a hole that reads as zeros, so even a file of nearly 4 GiB
  // needs room for little more than `bytes`. The position must lie within `size`, or pwrite would
  // make the file longer.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), position), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The caller's bytes are what reaches the store copy: the write handler
// holds the file's lock across the write, so they are the live file's.
// Nothing is read back from the live file, which is not even opened.
TEST_F(JobTest, AWriteThroughStoresTheCallersBytesWithoutReadingTheLiveFile) {
  const struct {
    const char* what;
    uint32_t position;
  } cases[] = {{"near the start", 4},
               {"across 2 GiB - 1", 0x7FFFFFFE},
               {"at 2 GiB", 0x80000000},
               {"ending at the last position", 0xFFFFFFFB}};
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  Live("A.DOC", "0000000000");  // other bytes than the caller's: the source shows
  directory_.Put("C\\DOCS\\A.DOC", "0000000000");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  ASSERT_W32(OpenStoreCopy(item), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SparseCopy::Install();
    WriteRecord record{"bbbbb", c.position, 5};
    EXPECT_W32(WriteThrough(item, &record), 0);
    // The five bytes arrive as one write at their own position, also from 0x7FFFFFFE, where they
    // cross 2 GiB. A position treated as a signed number would go wrong from 0x80000000 on.
    EXPECT_EQ(SparseCopy::writes, (std::vector<std::pair<uint32_t, std::string>>{{c.position, "bbbbb"}}));
    EXPECT_EQ(file->liveHandle, 0u) << "the live file was opened to read the bytes back";
  }
  // From 0xFFFFFFFB the last of five bytes lies at 0xFFFFFFFF, the highest position 32 bits can
  // name, and is accepted. One position further it would lie at 0x100000000, so the record is
  // refused before anything is written.
  WriteRecord beyond{"bbbbb", 0xFFFFFFFC, 5};
  SparseCopy::Install();
  EXPECT_W32(WriteThrough(item, &beyond), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(SparseCopy::writes.empty());
  CloseStoreCopy(item);
  Close(file);
}

// Deferred writes at and past 2 GiB are recorded as their own ranges (not
// as the whole file) and copied from the live file chunk by chunk, up to
// the last byte a file can hold.
TEST_F(JobTest, DeferredWritesPastTwoGibibytesAreRecordedAndCopiedAsRanges) {
  const struct {
    const char* what;
    uint32_t position, length;
    // A chunk is 16384 (0x4000) bytes counted from the range's start. From 0x7FFFC000 the first
    // ends exactly at 2 GiB and leaves 0x10 bytes; from 0xFFFFBFF0 the second starts at 0xFFFFFFF0
    // and its 15 bytes end at 0xFFFFFFFE.
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // position, length
  } cases[] = {
      {"across 2 GiB - 1", 0x7FFFFFF0, 0x20, {{0x7FFFFFF0, 0x20}}},
      {"at 2 GiB", 0x80000000, 100, {{0x80000000, 100}}},
      {"across a chunk at 2 GiB", 0x7FFFC000, 0x4010, {{0x7FFFC000, 16384}, {0x80000000, 0x10}}},
      {"up to the last byte a file holds", 0xFFFFBFF0, 0x400F, {{0xFFFFBFF0, 16384}, {0xFFFFFFF0, 15}}},
  };
  Volume* v = AttachWithDelay(1, 500);
  Script(v);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = Pattern(c.length, c.position);
    // The data is in the live file before OnWrite reports it. The deferred copy reads from the
    // live file later and does not use the buffer passed to OnWrite.
    ASSERT_NO_FATAL_FAILURE(SparseLive(root_ + "/DOCS/A.DOC", uint64_t{c.position} + c.length, c.position, data));
    directory_.Put("C\\DOCS\\A.DOC", "");
    HeapLeakCheck leaks;
    TrackedFile* file = Open("A.DOC");
    platform::Ring0Scope ring0;
    SparseCopy::Install();
    OnWrite(file, data.data(), c.position, c.length);
    VolumeFile* item = FindVolumeFile(file, v);
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<uint32_t, uint32_t>>{{c.position, c.position + c.length - 1}}));
    EXPECT_NE(item->flags & VF_COPY_RANGES, 0u);
    EXPECT_EQ(item->flags & VF_WHOLE_FILE, 0u) << "the range was recorded as the whole file";
    ASSERT_W32(OpenStoreCopy(item), 0);
    ASSERT_W32(OpenLiveFile(file), 0);
    // Allows one pass more than expected: a surplus chunk then shows up in the comparison, and a
    // set that never empties ends the loop instead of hanging the test.
    for (size_t pass = 0; pass < c.chunks.size() + 1 && item->ranges != nullptr; ++pass) {
      EXPECT_W32(CopyRangesJob(item), 0);
    }
    EXPECT_EQ(item->ranges, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    std::string copied;
    for (const auto& [at, bytes] : SparseCopy::writes) {
      chunks.emplace_back(at, static_cast<uint32_t>(bytes.size()));
      copied += bytes;
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_TRUE(copied == data) << "the chunks do not hold the live file's bytes";
    LockFile(file);
    FlushFile(file);
    UnlockFile(file);
    Close(file);
  }
}

// A whole-file job covers every size a file can have: the copy gets the
// live length and every byte is recorded, however large the file.
TEST_F(JobTest, AWholeFileJobCoversLiveFilesOfEverySize) {
  Volume* v = AttachWithDelay(1, 0);
  Script(v);
  HeapLeakCheck leaks;
  // The sizes lie at and beyond 2 GiB, where a signed 32-bit length turns negative, up to
  // 0xFFFFFFFF, the largest that 32 bits can hold.
  for (uint64_t size : {uint64_t{0x80000000}, uint64_t{0x80000001}, uint64_t{0xC0000000}, uint64_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(::testing::Message() << "size 0x" << std::hex << size);
    ASSERT_NO_FATAL_FAILURE(SparseLive(root_ + "/DOCS/A.DOC", size, 0, "x"));
    directory_.Put("C\\DOCS\\A.DOC", "");
    TrackedFile* file = Open("A.DOC");
    platform::Ring0Scope ring0;
    VolumeFile* item = FindVolumeFile(file, v);
    SparseCopy::Install();
    EXPECT_W32(WholeFileJob(item), 0);
    // The copy grows with the bytes copied into it, never ahead of them with
    // zeros its live file does not hold.
    EXPECT_EQ(SparseCopy::size, 0u) << "the empty copy was lengthened before its bytes were copied";
    // The last byte is size - 1, so the largest file gives 0 to 0xFFFFFFFE. The size is computed
    // in 64 bits and narrowed only after the subtraction.
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<uint32_t, uint32_t>>{{0, static_cast<uint32_t>(size - 1)}}));
    EXPECT_NE(item->flags & VF_COPY_RANGES, 0u);
    // The work is dropped, not flushed: carrying it out would copy up to 4 GiB for each size.
    DiscardWork(item);
    CloseStoreCopy(item);
    CloseLiveFile(file);
    Close(file);
  }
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
    // No copy exists and the delay is 0, so the open itself copies all 40000 bytes before it
    // returns. The copy must be complete by then, as later writes pass on only their own bytes.
    EXPECT_W32(OnOpenForWrite(file), 0);
    EXPECT_TRUE(Stored(1, "A.DOC") == content);
    VolumeFile* item = FindVolumeFile(file, v);
    EXPECT_NE(item->storeHandle, 0u) << "kept open for the writes";
    ScriptedProvider::Reset();
  }
  // Sixteen bytes at 39990 replace the last ten and add six, making the live file 40006 bytes
  // long. The write through must lengthen the copy as well, without a separate size job.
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
    // One write fails and the following ones succeed; the value -1, used further down, makes
    // writes fail until it is set to 0.
    ScriptedProvider::failWrites = 1;
  }
  Write(file, "A.DOC", 4, "bbbb");
  VolumeFile* item;
  {
    platform::Ring0Scope ring0;
    item = FindVolumeFile(file, v);
    EXPECT_EQ(State(item), VF_STATE_READY);
    // The four bytes at 4 that did not reach the store are kept as {4, 7}. The program's write to
    // the live file has already happened, so the range is enough to fetch them later.
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 7}}));
  }
  Write(file, "A.DOC", 20, "cc");  // pending work: recorded, not written through
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(Ranges(item), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 7}, {20, 21}}));
    // Only the refused attempt is in the log: the second write found work pending and did not go
    // to the store.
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
      // With a delay of 0 the copy is rebuilt inside OnCreateOpen and nothing stays pending, so
      // the flush below finds no work. Otherwise the flush does the rebuild without waiting for
      // the 500 ms.
      if (c.delay == 0) {
        EXPECT_EQ(State(item), VF_STATE_IDLE);
      } else {
        EXPECT_EQ(Stored(1, "A.DOC"), "old copy") << "changed before the delay ran out";
        // VF_RECREATE is recorded whether the live file was emptied or kept its content. What the
        // copy finally holds is settled when the work is done, from the live file as it is then.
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
    // Each round attaches the same store with its own delay, so the volume of this round has to go
    // first.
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
  // The item has a single pending size, so 3 replaces 50 and nothing of the earlier size is left
  // to apply.
  EXPECT_EQ(item->pendingSize, 3u);
  EXPECT_EQ(Stored(1, "A.DOC"), "0123456789") << "changed before the delay ran out";
  // The size changes above were only reported; the live file itself is shortened here, because the
  // flush works against the live file as it stands.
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
  // The live file is changed first and the change reported afterwards, so that the engine sees the
  // new size when OnSizeChange runs.
  fs::resize_file(root_ + "/DOCS/A.DOC", 1000);
  EXPECT_W32(OnSizeChange(file, 1000), 0);
  fs::resize_file(root_ + "/DOCS/A.DOC", 2500);
  EXPECT_W32(OnSizeChange(file, 2500), 0);
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_EQ(item->pendingSize, 2500u);
  // Size 2500 alone would cut the copy from 3000 bytes and keep its old bytes from 1000 to 2499.
  // Growing from the pending 1000 to 2500 therefore also records that stretch, whose zeros are
  // then copied from the live file.
  EXPECT_EQ(Ranges(item), (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 2499}}));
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
    // From here on every allocation fails, so the write cannot get memory for its range.
    platform::HeapFailFrom(1);
  }
  Write(file, "A.DOC", 2, "ab");
  // Memory is given back before the flush; the test is about recording the write, not about
  // copying without memory.
  platform::HeapClearFaults();
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  EXPECT_EQ(item->ranges, nullptr);
  // The fallback is a flag in the item, which needs no memory. It costs a copy of all ten bytes
  // instead of two, but "ab" at position 2 is not forgotten.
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
    // The old copy is 10000 bytes longer than the live file: writing the live bytes over it
    // without cutting it would leave 30000 bytes.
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
  // The in-use flag in "$CFG" tells the attach that the volume was not closed in order, and the
  // marker on the entry below names the copy that was being changed.
  volumeStore_.Put("$CFG", testing::ConfigBytes(0x100, 10, 0, 60, CONFIG_IN_USE));
  volumeStore_.Put("C\\DOCS\\M.DOC", "half-written", 0x20 | UPDATE_MARKER);
  Live("M.DOC", "the live content");
  // Set up before the attach, unlike in most tests here, so that the memory of the volume itself
  // has to be freed by the detach too.
  HeapLeakCheck leaks;
  Volume* v = AttachWithDelay(2, 0);
  ASSERT_NE(v, nullptr);
  platform::Ring0Scope ring0;
  // No flush was called: with a delay of 0 the rebuild is finished when the attach returns, and it
  // leaves neither a tracked file nor an open update behind.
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
    // The copy is taken away for each round, so the second one does not find the copy that the
    // first one built.
    directory_.Entries().erase("C\\DOCS\\A.DOC");
    TrackedFile* file = Open("A.DOC");
    // An open for write notices the missing copy and asks for the whole file. A write alone
    // reports just seven bytes at 100, and the flush still has to build all 30000, or the new copy
    // would lack everything around them.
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

// The failure rule: a job that fails replaces the item's work by a copy of
// the whole live file, made in place after a pause.
TEST_F(JobTest, AChunkThatFindsItsLiveFileShortenedIsRebuiltFromTheWholeFile) {
  Volume* v = AttachWithDelay(1, 60000);
  Live("A.DOC", Pattern(1000, 1));
  directory_.Put("C\\DOCS\\A.DOC", Pattern(1000, 2));
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  Write(file, "A.DOC", 0, Pattern(1000, 5));
  // Shortened without an OnSizeChange, so the item still holds the range 0 to 999 although only
  // 300 bytes are left to read.
  fs::resize_file(root_ + "/DOCS/A.DOC", 300);
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  LockFile(file);
  // Takes the 60-second delay off the item; Requeue then makes it ready, so that the job can be
  // run at once and its state after the failure be looked at.
  item->flags &= ~VF_DELAYED;
  Requeue(item);
  ASSERT_EQ(State(item), VF_STATE_READY);
  // RunNextJob hands back the job's error and has by then replaced the failed range by a
  // whole-file copy. That job reads the live length anew, so it succeeds with 300 bytes where
  // repeating the range would fail again.
  EXPECT_W32(RunNextJob(item), ERROR_HANDLE_EOF);
  EXPECT_EQ(item->flags & VF_JOB_BITS, VF_WHOLE_FILE) << "a retry rebuilds the copy in place, it does not empty it";
  EXPECT_EQ(item->ranges, nullptr);
  EXPECT_EQ(State(item), VF_STATE_WAITING) << "the retry waits for its pause";
  EXPECT_EQ(item->delayExpiry, TickCount() + 60000) << "the volume's delay, longer than the least pause";
  // A flush does not wait for the retry pause: it runs the whole-file job at once, which also cuts
  // the copy from 1000 to 300 bytes.
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(Stored(1, "A.DOC"), LiveContent("A.DOC"));
  EXPECT_EQ(Stored(1, "A.DOC").size(), 300u);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_EQ(item->flags & VF_RETRY_MASK, 0u) << "the retry count survived the item's return to Idle";
  Close(file);
}

// Bit 0 of the flags word of the store's "$CFG" as it is on disk.
bool InUseOnDisk(FakeProvider& store) {
  const std::string& cfg = store.Entries().at("$CFG").content;
  // The flags word takes bytes 16 to 19 and is stored lowest byte first, so bit 0 is in byte 16. A
  // "$CFG" too short to hold the whole word counts as not in use.
  return cfg.size() >= 20 && (static_cast<uint8_t>(cfg[16]) & CONFIG_IN_USE) != 0;
}

// A store that refuses every write, on both store kinds: however often the
// work is flushed, the existing copy keeps its old bytes (it is never
// emptied or cut for a retry), carries the update marker, the volume stays
// marked in use, and the work stays recorded. Once the store takes writes
// the next flush brings the copy level and clears marker and flag.
TEST_F(JobTest, AStoreThatKeepsFailingKeepsTheOldCopyMarkedAndItsWorkUntilItRecovers) {
  for (uint32_t type : {1u, 2u}) {
    SCOPED_TRACE(type == 1 ? "directory store" : "volume store");
    Volume* v = AttachWithDelay(type, 60000);
    Script(v);
    FakeProvider& store = Provider(type);
    const std::string old = Pattern(30000, 7);
    Live("A.DOC", old);
    store.Put("C\\DOCS\\A.DOC", old);
    HeapLeakCheck leaks;
    TrackedFile* file = Open("A.DOC");
    // The live file now differs from the copy in content and length, so a retry that resized the
    // copy before writing to it would also be noticed.
    Write(file, "A.DOC", 0, Pattern(40000, 8));  // deferred: the live file grows to 40000 bytes
    VolumeFile* item;
    {
      platform::Ring0Scope ring0;
      item = FindVolumeFile(file, v);
      ScriptedProvider::Reset();
      ScriptedProvider::failWrites = -1;
    }
    for (int flush = 1; flush <= 10; ++flush) {
      SCOPED_TRACE("flush " + std::to_string(flush));
      platform::Ring0Scope ring0;
      LockFile(file);
      FlushFile(file);  // ends although every write fails
      UnlockFile(file);
      EXPECT_TRUE(Stored(type, "A.DOC") == old) << "the failing work changed the copy's old bytes";
      EXPECT_NE(store.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u) << "a copy behind lost its marker";
      EXPECT_TRUE(InUseOnDisk(store)) << "the volume's in-use flag was cleared while a copy is behind";
      // The volume counts one open update however often the work fails: a retry goes on under the
      // update already begun. Counting it again would keep the in-use flag set after the copy has
      // caught up.
      EXPECT_EQ(v->updateCount, 1u);
      EXPECT_NE(item->flags & VF_JOB_BITS, 0u) << "the work was dropped";
      EXPECT_EQ(State(item), VF_STATE_WAITING);
      EXPECT_NE(item->flags & VF_DELAYED, 0u) << "the work waits for no pause";
    }
    {
      platform::Ring0Scope ring0;
      // The count covers all ten flushes. It shows that they went to the store again and did not
      // just leave the work waiting for its pause.
      EXPECT_GT(ScriptedProvider::Count('W'), 10u) << "the flushes did not try the work";
      ScriptedProvider::failWrites = 0;
      LockFile(file);
      FlushFile(file);
      UnlockFile(file);
      EXPECT_TRUE(Stored(type, "A.DOC") == LiveContent("A.DOC")) << "the copy did not catch up";
      EXPECT_EQ(store.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
      EXPECT_FALSE(InUseOnDisk(store));
      EXPECT_EQ(v->updateCount, 0u);
      EXPECT_EQ(State(item), VF_STATE_IDLE);
      EXPECT_EQ(item->flags & (VF_WORK_BITS | VF_RETRY_MASK | VF_FAILING), 0u);
      // Only the test's own open still refers to the file; a reference left over from the pending
      // work would keep the file tracked after Close.
      EXPECT_EQ(file->refCount, 1u);
    }
    Close(file);
    platform::Ring0Scope ring0;
    DetachVolume(v->handle);
  }
}

// A create-type open that kept the live file's content (open-always), at
// once and deferred, while the store refuses every write: the copy is
// rebuilt in place, so it keeps its old bytes (and its marker) instead of
// being emptied first; once the store takes writes it equals the live file.
TEST_F(JobTest, ACreateTypeOpenThatKeptItsContentNeverEmptiesTheCopyOfAFailingStore) {
  for (uint32_t delay : {0u, 60000u}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    Volume* v = AttachWithDelay(1, delay);
    Script(v);
    const std::string old = Pattern(20000, 31);
    directory_.Put("C\\DOCS\\A.DOC", old);
    Live("A.DOC", Pattern(25000, 32));
    HeapLeakCheck leaks;
    TrackedFile* file = Open("A.DOC");
    platform::Ring0Scope ring0;
    ScriptedProvider::Reset();
    ScriptedProvider::failWrites = -1;
    VolumeFile* item = FindVolumeFile(file, v);
    LockFile(file);
    // Reports success although the store refuses, also with a delay of 0, where the copy is tried
    // at once: the failure stays with the item as work to be retried and does not fail the
    // program's open.
    EXPECT_W32(OnCreateOpen(file), 0);
    FlushFile(file);
    EXPECT_TRUE(Stored(1, "A.DOC") == old) << "the copy was emptied before the live content could be written";
    EXPECT_NE(directory_.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
    EXPECT_NE(item->flags & VF_JOB_BITS, 0u);
    ScriptedProvider::failWrites = 0;
    // The same work is done by a second flush under the same lock, now that writes succeed; no new
    // event from a program is needed to start it.
    FlushFile(file);
    UnlockFile(file);
    EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC"));
    EXPECT_EQ(directory_.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
    EXPECT_EQ(v->updateCount, 0u);
    Close(file);
    DetachVolume(v->handle);
  }
}

// A copy made anew while its item still has work (an empty live file, a
// bracket open on the old copy) carries the update marker like the copy it
// replaced, until that work is done.
TEST_F(JobTest, ACopyMadeAnewWhileWorkIsPendingKeepsTheMarkerUntilTheWorkIsDone) {
  Volume* v = AttachWithDelay(1, 60000);
  directory_.Put("C\\DOCS\\A.DOC", "stale content");
  Live("A.DOC", "");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  platform::Ring0Scope ring0;
  VolumeFile* item = FindVolumeFile(file, v);
  LockFile(file);
  // Opens the update on the old copy: its entry gets the marker and the volume's count rises to 1.
  ASSERT_W32(BeginItemUpdate(item), 0);
  ASSERT_NE(directory_.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
  item->flags |= VF_WHOLE_FILE;  // still to do after the recreate
  // The marker is one of the entry's attributes, and a new copy takes its attributes from the live
  // file, which has no marker. The job must therefore put it on again as long as work is pending.
  EXPECT_W32(RecreateJob(item), 0);
  EXPECT_EQ(Stored(1, "A.DOC"), "");
  EXPECT_NE(directory_.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u)
      << "the new copy carries no marker while its work is pending";
  // The new copy goes on under the update begun for the old one; a second count would never be
  // taken back.
  EXPECT_EQ(v->updateCount, 1u);
  // The flag was set by hand above, so the item's state has to be brought in line with it before
  // the flush can find the work.
  Requeue(item);
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(directory_.Entries().at("C\\DOCS\\A.DOC").attributes & UPDATE_MARKER, 0u);
  EXPECT_EQ(v->updateCount, 0u);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  Close(file);
}

// Failing work is kept only while its live file exists: once the live file
// is gone a flush drops it, and the record says dropped, not caught up.
TEST_F(JobTest, FailingWorkOfALiveFileThatIsGoneIsDroppedAndReportedSo) {
  Volume* v = AttachWithDelay(1, 60000);
  Script(v);
  Live("A.DOC", "0123456789");
  directory_.Put("C\\DOCS\\A.DOC", "0123456789");
  HeapLeakCheck leaks;
  TrackedFile* file = Open("A.DOC");
  Write(file, "A.DOC", 0, "ab");
  platform::Ring0Scope ring0;
  // Clears the record so that the two events read below are the first ones and come from this
  // test's flushes.
  ResetCopyEvents();
  ScriptedProvider::Reset();
  ScriptedProvider::failWrites = -1;
  VolumeFile* item = FindVolumeFile(file, v);
  LockFile(file);
  FlushFile(file);
  ASSERT_NE(item->flags & VF_FAILING, 0u);
  // With the live file gone there is nothing left to copy from, so a retry could never succeed and
  // the work would keep the item and its update open for good.
  fs::remove(root_ + "/DOCS/A.DOC");
  FlushFile(file);
  UnlockFile(file);
  EXPECT_EQ(State(item), VF_STATE_IDLE);
  EXPECT_EQ(item->flags & (VF_WORK_BITS | VF_FAILING), 0u);
  EXPECT_EQ(file->refCount, 1u);
  CopyFailureEvent events[4];
  uint32_t oldest = 0;
  // Exactly two events: the work started to fail, then it was dropped. A reader can tell this end
  // from a copy that became equal to its live file.
  ASSERT_EQ(ReadCopyEvents(0, events, 4, &oldest), 2u);
  EXPECT_EQ(events[0].kind, COPY_EVENT_FAILING);
  EXPECT_EQ(events[1].kind, COPY_EVENT_DROPPED);
  // The setting is static and would outlast this test, so it is taken back before the file is
  // closed.
  ScriptedProvider::failWrites = 0;
  Close(file);
}

}  // namespace
}  // namespace vaultix
