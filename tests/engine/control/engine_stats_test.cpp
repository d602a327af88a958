// The engine's vendor codes: its counts of tracked files, open handles and
// queued work, each attached volume's purge time and copies behind, and its
// copy-failure events, on a machine that protects real files through the
// ring-3 API.
#include "engine/control/engine_stats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/control/control_codes.h"
#include "tests/support/protection_fixture.h"

namespace vaultix::testing {
namespace {

// The first eight fields must stay adjacent and in this order: Decode copies 32 bytes into them in
// one go, starting at needed, so written comes from byte 28 of the answer. The 64-bit nextPurgeDue
// follows at byte 32.
struct Stats {
  uint32_t needed, trackedFiles, handleEntries, ready, waiting, idle, volumes, written;
  uint64_t nextPurgeDue;
  // Takes the first 16 bytes of a volume entry: two dwords, then a 64-bit time. The entry's dwords
  // 4 and 5 lie beyond it and are read raw by NoCopyIsBehindOnAHealthyStore.
  struct Entry {
    uint32_t handle, updateCount;
    uint64_t nextPurgeTime;
  };
  std::vector<Entry> entries;
};

// Needs a buffer with at least the 40 header bytes it copies, since it does not check for that
// itself.
Stats Decode(const win32::FlatBuffer& buffer) {
  const auto* b = static_cast<const uint8_t*>(buffer.data());
  Stats s{};
  std::memcpy(&s.needed, b, 32);
  std::memcpy(&s.nextPurgeDue, b + 32, 8);
  // Both conditions are needed. The count stops at the entries the driver reports, and the size
  // check keeps a wrong count from reading past the buffer, because entry i must end inside it.
  for (uint32_t i = 0; i < s.written && ENGINE_STATS_HEADER + (i + 1) * ENGINE_STATS_VOLUME_SIZE <= buffer.size();
       ++i) {
    Stats::Entry e{};
    // Entries are ENGINE_STATS_VOLUME_SIZE apart, but just sizeof e bytes of each are copied.
    // Stepping by sizeof e instead would misplace the second entry.
    std::memcpy(&e, b + ENGINE_STATS_HEADER + i * ENGINE_STATS_VOLUME_SIZE, sizeof e);
    s.entries.push_back(e);
  }
  return s;
}

class EngineStatsTest : public ::testing::Test {
 protected:
  // A skip here also skips the test body. The ASSERT_NO_FATAL_FAILURE wrappers matter because a
  // fatal failure inside a helper returns from that helper alone, and set-up would otherwise go on
  // with a machine that is not ready.
  void SetUp() override {
    if (!ProtectionModulesBuilt()) GTEST_SKIP() << "the driver and provider modules are not built";
    // A long delay keeps written work waiting on WAIQ while the test looks.
    ASSERT_NO_FATAL_FAILURE(machine_.Start(600000));
    // The two volumes attached here are the ones the tests count on when they expect volumes to be
    // 2 and compute the needed size from two entries.
    ASSERT_NO_FATAL_FAILURE(machine_.AttachBoth());
  }

  // Passes the buffer's full size as the room and returns the Win32 result, so a test picks the
  // case by the size of its buffer.
  uint32_t Query(win32::FlatBuffer* buffer) {
    return machine_.Control(CONTROL_ENGINE_STATS, 0, 0, buffer->address(), buffer->size());
  }

  // Offers room for eight entries where two volumes are attached, so the answer is complete and
  // the result is 0 rather than an overflow.
  Stats Current() {
    win32::FlatBuffer buffer(ENGINE_STATS_HEADER + 8 * ENGINE_STATS_VOLUME_SIZE);
    EXPECT_W32(Query(&buffer), 0);
    return Decode(buffer);
  }

  std::vector<uint32_t> ListedHandles() {
    std::vector<VolumeRecord> volumes;
    EXPECT_W32(machine_.driver().List(&volumes), 0);
    std::vector<uint32_t> handles;
    for (const VolumeRecord& r : volumes) handles.push_back(r.handle);
    return handles;
  }

  // Returns the file still open, so that a test can see its handle counted. The caller has to
  // close it.
  win32::HANDLE OpenAndWrite(const char* path, uint32_t seed) {
    win32::HANDLE h = win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, win32::CREATE_ALWAYS);
    EXPECT_NE(h, win32::INVALID_HANDLE_VALUE) << path << ": " << win32::GetLastError();
    std::string bytes = Pattern(3000, seed);
    win32::DWORD written = 0;
    EXPECT_TRUE(win32::WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
    return h;
  }

  ProtectionMachine machine_;
};

// Follows the counts through three states: nothing open, work waiting with and without open
// handles, and everything detached.
TEST_F(EngineStatsTest, CountsFollowOpensWritesClosesAndTheFlushOfDetach) {
  Stats s = Current();
  EXPECT_EQ(s.trackedFiles, 0u);
  EXPECT_EQ(s.handleEntries, 0u);
  EXPECT_EQ(s.ready + s.waiting + s.idle, 0u);
  EXPECT_EQ(s.volumes, 2u);
  EXPECT_EQ(s.written, 2u);
  EXPECT_EQ(s.needed, ENGINE_STATS_HEADER + 2 * ENGINE_STATS_VOLUME_SIZE);
  std::vector<uint32_t> listed = ListedHandles();
  ASSERT_EQ(listed.size(), 2u);
  // These size checks are fatal because the lines below index both vectors.
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].handle, listed[0]) << "volume entries come in list order";
  EXPECT_EQ(s.entries[1].handle, listed[1]);

  // A DOC file is protected by both stores, a TXT file by the directory
  // store only; with the delay running, their work waits.
  win32::HANDLE doc = OpenAndWrite("C:\\DOCS\\A.DOC", 1);
  win32::HANDLE txt = OpenAndWrite("C:\\DOCS\\B.TXT", 2);
  // The three waiting items come from two files: A.DOC gives one for each of the two stores, B.TXT
  // one for the directory store, so 2 + 1 = 3.
  s = Current();
  EXPECT_EQ(s.trackedFiles, 2u);
  EXPECT_EQ(s.handleEntries, 2u);
  EXPECT_EQ(s.waiting, 3u) << "one waiting item per protecting volume of each file";
  EXPECT_EQ(s.ready, 0u);
  // The sum is tested because either volume may be the one with an update open.
  EXPECT_GE(s.entries[0].updateCount + s.entries[1].updateCount, 1u) << "the changed copies are in their brackets";

  EXPECT_TRUE(win32::CloseHandle(doc));
  EXPECT_TRUE(win32::CloseHandle(txt));
  s = Current();
  EXPECT_EQ(s.handleEntries, 0u) << "the final closes removed the handles";
  EXPECT_EQ(s.trackedFiles, 2u) << "the waiting work keeps its files tracked";
  EXPECT_EQ(s.waiting, 3u);

  // The delay is far from over, so it is the detach that has to flush the three waiting items. The
  // query still answers with no volume left, and the needed size shrinks to the header.
  machine_.DetachAll();
  s = Current();
  EXPECT_EQ(s.trackedFiles, 0u);
  EXPECT_EQ(s.ready + s.waiting + s.idle, 0u);
  EXPECT_EQ(s.volumes, 0u);
  EXPECT_EQ(s.written, 0u);
  EXPECT_EQ(s.needed, ENGINE_STATS_HEADER);
}

// Whatever room is given, needed reports the size for both volumes, so a caller can repeat the
// request with a large enough buffer.
TEST_F(EngineStatsTest, ShortBuffersAreRefusedOrTruncatedToWhatTheyHold) {
  const uint32_t full = ENGINE_STATS_HEADER + 2 * ENGINE_STATS_VOLUME_SIZE;
  struct Case {
    uint32_t room;
    uint32_t result;
    uint32_t written;  // volume entries written
  };
  // An entry is written whole or not at all. One byte less than header plus one entry gives 0
  // entries, exactly that size gives 1, and both answer an overflow because two are attached. Room
  // beyond the full size changes nothing.
  const Case cases[] = {
      {ENGINE_STATS_HEADER, ERROR_BUFFER_OVERFLOW, 0},
      {ENGINE_STATS_HEADER + ENGINE_STATS_VOLUME_SIZE - 1, ERROR_BUFFER_OVERFLOW, 0},
      {ENGINE_STATS_HEADER + ENGINE_STATS_VOLUME_SIZE, ERROR_BUFFER_OVERFLOW, 1},
      {full, 0, 2},
      {full + 100, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room));
    // A new buffer for each case: the check of the tail below expects zeros, so bytes left by an
    // earlier case would spoil it.
    win32::FlatBuffer buffer(c.room);
    EXPECT_W32(Query(&buffer), c.result);
    Stats s = Decode(buffer);
    EXPECT_EQ(s.needed, full);
    EXPECT_EQ(s.volumes, 2u) << "the header is filled whatever the room";
    EXPECT_EQ(s.written, c.written);
    const auto* b = static_cast<const uint8_t*>(buffer.data());
    // Starts right after the last entry written. In the second case that is directly behind the
    // header, so a partly copied entry would show up here.
    for (uint32_t i = ENGINE_STATS_HEADER + c.written * ENGINE_STATS_VOLUME_SIZE; i < c.room; ++i) {
      ASSERT_EQ(b[i], 0) << "byte " << i << " beyond the entries written was touched";
    }
  }

  // The block is exactly one header long. One byte less is refused for its length. The full length
  // from 4 bytes further in runs 4 bytes past the block and is refused for its address, as is
  // address 0.
  win32::FlatBuffer small(ENGINE_STATS_HEADER);
  std::memset(small.data(), 0xCC, small.size());
  EXPECT_W32(machine_.Control(CONTROL_ENGINE_STATS, 0, 0, small.address(), ENGINE_STATS_HEADER - 1), ERROR_BAD_LENGTH);
  EXPECT_EQ(static_cast<const uint8_t*>(small.data())[0], 0xCC) << "a refused request wrote";
  EXPECT_W32(machine_.Control(CONTROL_ENGINE_STATS, 0, 0, small.address() + 4, ENGINE_STATS_HEADER),
             ERROR_INVALID_PARAMETER)
      << "the buffer does not hold the room it claims";
  EXPECT_W32(machine_.Control(CONTROL_ENGINE_STATS, 0, 0, 0, ENGINE_STATS_HEADER), ERROR_INVALID_PARAMETER);
}

// Reads the fields that Decode leaves out: two header dwords at bytes 40 and 44, and dwords 4 and
// 5 of each volume entry.
TEST_F(EngineStatsTest, NoCopyIsBehindOnAHealthyStore) {
  win32::HANDLE doc = OpenAndWrite("C:\\DOCS\\A.DOC", 3);
  EXPECT_TRUE(win32::CloseHandle(doc));
  win32::FlatBuffer buffer(ENGINE_STATS_HEADER + 8 * ENGINE_STATS_VOLUME_SIZE);
  ASSERT_W32(Query(&buffer), 0);
  const auto* b = static_cast<const uint8_t*>(buffer.data());
  // The two header values start at 1, so the zeros expected below can come only from the driver's
  // answer.
  uint32_t behind = 1, lastEvent = 1, entry[6];
  std::memcpy(&behind, b + 40, 4);
  std::memcpy(&lastEvent, b + 44, 4);
  EXPECT_EQ(behind, 0u) << "work waiting for its delay is not behind";
  EXPECT_EQ(lastEvent, 0u);
  for (uint32_t i = 0; i < 2; ++i) {
    std::memcpy(entry, b + ENGINE_STATS_HEADER + i * ENGINE_STATS_VOLUME_SIZE, sizeof entry);
    EXPECT_EQ(entry[4], 0u) << "copies behind of volume " << entry[0];
    EXPECT_EQ(entry[5], 0u) << "last error of volume " << entry[0];
  }
}

// The copy-failure events' code checks its buffers before it writes.
TEST_F(EngineStatsTest, TheCopyFailureCodeChecksItsBuffersFirst) {
  // The output holds the header and exactly one event, which leaves room for an event written by
  // mistake to be noticed.
  win32::FlatBuffer in(4), out(COPY_FAILURES_HEADER + COPY_EVENT_SIZE);
  std::memset(in.data(), 0, 4);
  struct Case {
    const char* what;
    // Lengths are judged before addresses: the first case has address 0 as well as length 0, and
    // its answer is ERROR_BAD_LENGTH. The two address cases therefore use lengths that are large
    // enough.
    uint32_t in, inSize, out, outSize, result;
  } cases[] = {
      {"no input", 0, 0, out.address(), out.size(), ERROR_BAD_LENGTH},
      {"an input under 4 bytes", in.address(), 3, out.address(), out.size(), ERROR_BAD_LENGTH},
      {"an output under the header", in.address(), 4, out.address(), COPY_FAILURES_HEADER - 1, ERROR_BAD_LENGTH},
      {"an input that is not caller memory", 0x10, 4, out.address(), out.size(), ERROR_INVALID_PARAMETER},
      {"an output larger than its block", in.address(), 4, out.address(), out.size() + 4, ERROR_INVALID_PARAMETER},
      {"no event yet", in.address(), 4, out.address(), out.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled again for each case, so a changed byte was written by this request and not by the one
    // before.
    std::memset(out.data(), 0xCC, out.size());
    EXPECT_W32(machine_.Control(CONTROL_COPY_FAILURES, c.in, c.inSize, c.out, c.outSize), c.result);
    const auto* b = static_cast<const uint8_t*>(out.data());
    if (c.result != 0) {
      EXPECT_EQ(b[0], 0xCC) << "a refused request wrote";
    } else {
      // With no event recorded the request still succeeds: the header is filled with a count of 0
      // in its third dword, and the space for the first event keeps its fill.
      uint32_t header[3];
      std::memcpy(header, b, sizeof header);
      EXPECT_EQ(header[0], 0u);
      EXPECT_EQ(header[2], 0u) << "events written";
      EXPECT_EQ(b[COPY_FAILURES_HEADER], 0xCC) << "an event was written where there is none";
    }
  }
}

// The names-not-protectable code checks its buffers before it writes, and
// answers its header (nothing recorded on a machine whose every request
// could be named).
TEST_F(EngineStatsTest, TheNamesNotProtectableCodeChecksItsBuffersFirst) {
  win32::FlatBuffer in(4), out(UNPROTECTABLE_HEADER + UNPROTECTABLE_RECORD_SIZE);
  std::memset(in.data(), 0, 4);
  struct Case {
    const char* what;
    uint32_t in, inSize, out, outSize, result;
  } cases[] = {
      {"no input", 0, 0, out.address(), out.size(), ERROR_BAD_LENGTH},
      {"an input under 4 bytes", in.address(), 3, out.address(), out.size(), ERROR_BAD_LENGTH},
      {"an output under the header", in.address(), 4, out.address(), UNPROTECTABLE_HEADER - 1, ERROR_BAD_LENGTH},
      {"an input that is not caller memory", 0x10, 4, out.address(), out.size(), ERROR_INVALID_PARAMETER},
      {"an output larger than its block", in.address(), 4, out.address(), out.size() + 4, ERROR_INVALID_PARAMETER},
      {"nothing recorded", in.address(), 4, out.address(), out.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(out.data(), 0xCC, out.size());
    EXPECT_W32(machine_.Control(CONTROL_UNPROTECTABLE_NAMES, c.in, c.inSize, c.out, c.outSize), c.result);
    const auto* b = static_cast<const uint8_t*>(out.data());
    if (c.result != 0) {
      EXPECT_EQ(b[0], 0xCC) << "a refused request wrote";
    } else {
      uint32_t header[4];
      std::memcpy(header, b, sizeof header);
      EXPECT_EQ(header[0], 0u) << "newest";
      EXPECT_EQ(header[1], 0u) << "oldest";
      EXPECT_EQ(header[2], 0u) << "names written";
      EXPECT_EQ(header[3], 0u) << "count";
      EXPECT_EQ(b[UNPROTECTABLE_HEADER], 0xCC) << "a name was written where there is none";
    }
  }
}

}  // namespace
}  // namespace vaultix::testing
