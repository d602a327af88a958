// The record of files the scanner holds back: each path once while it is
// held, released by a clean scan, the newest HELD_BACK_RING kept, and the
// vendor code that hands them to ring 3 with the scanning flag.
#include "engine/capture/held_back_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/control/engine_stats.h"
#include "engine/core/driver_state.h"
#include "platform/flat_memory.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The record and the driver state are shared by the whole process, so each test starts and ends
// with both reset. The helpers enter ring 0 for one call at a time, which lets the test bodies
// call them from outside it.
class HeldBackFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Ring0Scope ring0;
    ResetHeldBack();
    driverState.scannerContext = 0;
  }
  void TearDown() override { SetUp(); }
  static void Record(const std::string& path) {
    platform::Ring0Scope ring0;
    RecordHeldBack(path.c_str());
  }
  static void Release(const std::string& path) {
    platform::Ring0Scope ring0;
    ReleaseHeldBack(path.c_str());
  }
  // Reads the entries that follow sequence `after` and turns each into "sequence path", so one
  // comparison checks numbering, order and spelling. With `oldest` null the oldest sequence is
  // read into a dummy.
  static std::vector<std::string> Paths(uint32_t after, uint32_t* oldest = nullptr) {
    std::vector<HeldBackFile> files(HELD_BACK_RING);
    uint32_t ignored = 0;
    platform::Ring0Scope ring0;
    // The buffer starts at the full ring size, so the count read can only shrink it and the
    // entries already written stay in place.
    files.resize(ReadHeldBack(after, files.data(), HELD_BACK_RING, oldest != nullptr ? oldest : &ignored));
    std::vector<std::string> paths;
    for (const HeldBackFile& f : files) paths.push_back(std::to_string(f.sequence) + " " + f.path);
    return paths;
  }
};

TEST_F(HeldBackFilesTest, APathIsHeldOnceUntilACleanScanReleasesIt) {
  Record("C:\\DOCS\\A.TXT");
  Record("C:\\docs\\a.txt");  // the same file, however spelt
  Record("C:\\DOCS\\B.TXT");
  EXPECT_EQ(Paths(0), (std::vector<std::string>{"1 C:\\DOCS\\A.TXT", "2 C:\\DOCS\\B.TXT"}));
  Release("C:\\Docs\\A.txt");
  Release("C:\\DOCS\\NEVER.TXT");  // not held: nothing changes
  EXPECT_EQ(Paths(0), (std::vector<std::string>{"2 C:\\DOCS\\B.TXT"}));
  Record("C:\\DOCS\\A.TXT");  // flagged again after its release: a new entry
  EXPECT_EQ(Paths(0), (std::vector<std::string>{"2 C:\\DOCS\\B.TXT", "3 C:\\DOCS\\A.TXT"}));
  EXPECT_EQ(Paths(2), (std::vector<std::string>{"3 C:\\DOCS\\A.TXT"})) << "a reader gets what follows the last it saw";
  platform::Ring0Scope ring0;
  // Three recordings were accepted: A, B, and A again after its release. Two of them are still
  // held, and the repeated spelling of A used up no sequence number.
  EXPECT_EQ(HeldBackCount(), 3u);
  EXPECT_EQ(HeldBackNow(), 2u);
  EXPECT_EQ(LastHeldBackSequence(), 3u);
}

TEST_F(HeldBackFilesTest, TheRingKeepsTheNewestAndALongPathIsCut) {
  // Sequence numbers start at 1, so C:\F0 gets 1 and C:\F39 gets 40. An entry's file number is
  // therefore its sequence minus one.
  for (int i = 0; i < 40; ++i) Record("C:\\F" + std::to_string(i));
  uint32_t oldest = 0;
  std::vector<std::string> paths = Paths(0, &oldest);
  ASSERT_EQ(paths.size(), HELD_BACK_RING);
  EXPECT_EQ(oldest, 40u - HELD_BACK_RING + 1);
  EXPECT_EQ(paths.front(), std::to_string(oldest) + " C:\\F" + std::to_string(oldest - 1));
  EXPECT_EQ(paths.back(), "40 C:\\F39");
  Record("C:\\F0");  // gone from the ring: recorded again
  EXPECT_EQ(Paths(40), (std::vector<std::string>{"41 C:\\F0"}));

  std::string longPath = "C:\\" + std::string(400, 'x');
  Record(longPath);
  std::vector<HeldBackFile> files(1);
  platform::Ring0Scope ring0;
  // The long path is the 42nd recording, so reading after 41 returns it alone. One byte of the
  // path field is kept for the terminating zero.
  ASSERT_EQ(ReadHeldBack(41, files.data(), 1, &oldest), 1u);
  EXPECT_EQ(std::string(files[0].path), longPath.substr(0, HELD_BACK_PATH_BYTES - 1));
  EXPECT_NE(files[0].flagged[0] | files[0].flagged[1], 0u) << "no time of flagging";
}

// The vendor code: its header (with the scanning flag), the entries that
// fit, and a continuation after the last one read.
TEST_F(HeldBackFilesTest, TheVendorCodeHandsOutTheHeldFilesInPieces) {
  // The three get sequences 1, 2 and 3. Releasing B leaves a hole at 2 that the reader has to step
  // over.
  for (const char* p : {"C:\\A", "C:\\B", "C:\\C"}) Record(p);
  Release("C:\\B");
  driverState.scannerContext = 0x51;
  platform::FlatAddress in = platform::FlatAlloc(4);
  // Room for one entry besides the header: two held files need two calls.
  platform::FlatAddress out = platform::FlatAlloc(HELD_BACK_HEADER + HELD_BACK_RECORD_SIZE);
  ASSERT_NE(in, 0u);
  ASSERT_NE(out, 0u);
  auto call = [&](uint32_t after, uint32_t inSize, uint32_t outSize, std::vector<uint32_t>* header,
                  std::vector<std::string>* paths) {
    std::memcpy(platform::FlatPointer(in, 4), &after, 4);
    // The fill makes bytes the call left alone recognisable, both in a refused request and behind
    // a short answer.
    std::memset(platform::FlatPointer(out, 1), 0xCC, HELD_BACK_HEADER + HELD_BACK_RECORD_SIZE);
    vxd::DIOCParams params{};
    params.dwIoControlCode = CONTROL_HELD_BACK_FILES;
    params.lpvInBuffer = in;
    params.cbInBuffer = inSize;
    params.lpvOutBuffer = out;
    params.cbOutBuffer = outSize;
    uint32_t r;
    {
      platform::Ring0Scope ring0;
      r = CtlHeldBackFiles(&params);
    }
    const auto* b = static_cast<const uint8_t*>(platform::FlatPointer(out, 1));
    header->assign(6, 0);
    std::memcpy(header->data(), b, 24);
    paths->clear();
    // On an error the header still holds the fill pattern, so its third word must not be used as
    // an entry count.
    for (uint32_t i = 0; r == 0 && i < (*header)[2]; ++i) {
      HeldBackFile f;
      std::memcpy(&f, b + HELD_BACK_HEADER + i * HELD_BACK_RECORD_SIZE, sizeof f);
      paths->push_back(f.path);
    }
    return r;
  };
  std::vector<uint32_t> header;
  std::vector<std::string> paths;
  // The input must hold the four-byte sequence and the output at least the whole header; each of
  // these two calls is one byte short.
  EXPECT_EQ(call(0, 3, HELD_BACK_HEADER, &header, &paths), ERROR_BAD_LENGTH);
  EXPECT_EQ(call(0, 4, HELD_BACK_HEADER - 1, &header, &paths), ERROR_BAD_LENGTH);
  EXPECT_EQ(header[0], 0xCCCCCCCCu) << "a refused request wrote";
  ASSERT_EQ(call(0, 4, HELD_BACK_HEADER + HELD_BACK_RECORD_SIZE, &header, &paths), 0u);
  // last, oldest, written, held now, count, scanning
  EXPECT_EQ(header, (std::vector<uint32_t>{3, 1, 1, 2, 3, 1}));
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\A"}));
  ASSERT_EQ(call(1, 4, HELD_BACK_HEADER + HELD_BACK_RECORD_SIZE, &header, &paths), 0u);
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\C"})) << "the released file is skipped";
  driverState.scannerContext = 0;
  // Nothing follows sequence 3, so a buffer for the header alone is enough. The totals are still
  // reported, and the last word follows scannerContext back to 0.
  ASSERT_EQ(call(3, 4, HELD_BACK_HEADER, &header, &paths), 0u);
  EXPECT_EQ(header, (std::vector<uint32_t>{3, 1, 0, 2, 3, 0}));
  platform::FlatFree(in);
  platform::FlatFree(out);
}

}  // namespace
}  // namespace vaultix
