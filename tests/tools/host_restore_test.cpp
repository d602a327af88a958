// The host side of a restore on its own: a reader stands in for the copy,
// so sizes past 4 GiB and reads that fail half-way cost nothing to try.
#include "tools/vaultixd/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32_errors.h"
#include "tests/support/host_files.h"

namespace vaultix::daemon {
namespace {

namespace fs = std::filesystem;

// A copy of `size` zero bytes with marks (their offset in decimal) at the
// given offsets, handed out in the chunks the restore asks for.
struct MarkedZeros {
  uint64_t size;
  std::vector<uint64_t> marks;
  uint64_t at = 0;
  uint64_t failAt = UINT64_MAX;  // a read past this offset fails

  uint32_t operator()(char* buffer, size_t room, size_t* got) {
    if (at >= failAt) return ERROR_GEN_FAILURE;
    size_t n = static_cast<size_t>(std::min<uint64_t>(room, size - at));
    std::memset(buffer, 0, n);
    for (uint64_t m : marks) {
      std::string text = std::to_string(m);
      for (size_t i = 0; i < text.size(); ++i) {
        if (m + i >= at && m + i < at + n) buffer[m + i - at] = text[i];
      }
    }
    at += n;
    *got = n;
    return 0;
  }
};

std::string BytesAt(const std::string& path, uint64_t offset, size_t n) {
  int fd = open(path.c_str(), O_RDONLY);
  std::string bytes(n, '\0');
  ssize_t got = pread(fd, bytes.data(), n, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class HostRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.empty()); }
  testing::TempDir tempDir_{"vx-host-restore-"};
  std::string folder_ = tempDir_.Path();
};

// Past 4 GiB every offset holds: the marks across and just above 2 and 4 GiB
// and the last bytes are where the copy had them, and the size is whole.
TEST_F(HostRestoreTest, ACopyLargerThanFourGibLandsWholeWithEveryByteInPlace) {
  const uint64_t gib = uint64_t{1} << 30;
  const uint64_t size = 4 * gib + 3 * kRestoreChunk + 17;
  const std::vector<uint64_t> marks = {0, 2 * gib - 5, 2 * gib + 100, 4 * gib - 7, 4 * gib + 100, size - 10};
  MarkedZeros copy{size, marks};
  const std::string file = folder_ + "/big.img";
  HostDestination destination(file);
  ASSERT_TRUE(destination.ok()) << destination.failure().detail;
  HostRestoreResult r = destination.Write(std::ref(copy), false, 0644);
  ASSERT_EQ(r.code, 0u) << r.detail;
  EXPECT_EQ(r.bytes, size);
  EXPECT_EQ(fs::file_size(file), size);
  for (uint64_t m : marks) {
    std::string text = std::to_string(m);
    EXPECT_EQ(BytesAt(file, m, text.size()), text) << "at " << m;
  }
  EXPECT_EQ(BytesAt(file, 4 * gib + 50, 1), std::string(1, '\0'));
}

// A copy that cannot be read to its end leaves nothing: no temporary, and
// the file that stood at the destination is as it was, overwriting or not.
TEST_F(HostRestoreTest, AReadFailingHalfWayLeavesTheDestinationAsItWas) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "new file");
    const std::string file = folder_ + (overwrite ? "/old.txt" : "/new.txt");
    if (overwrite) std::ofstream(file) << "as it was";
    MarkedZeros copy{10 * kRestoreChunk, {5}};
    copy.failAt = 3 * kRestoreChunk;
    HostDestination destination(file);
    ASSERT_TRUE(destination.ok());
    HostRestoreResult r = destination.Write(std::ref(copy), overwrite, 0644);
    EXPECT_EQ(r.code, ERROR_GEN_FAILURE) << r.detail;
    if (overwrite) {
      std::ifstream in(file);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "as it was");
      EXPECT_EQ(NamesIn(folder_), std::vector<std::string>{"old.txt"});
    } else {
      EXPECT_TRUE(NamesIn(folder_).empty());
    }
  }
}

// Folders are made below the given one only: it must exist, and a path
// that climbs out of it is refused.
TEST_F(HostRestoreTest, MissingFoldersAreMadeOnlyBelowTheGivenFolder) {
  struct Case {
    std::string file, from;
    uint32_t code;  // 0: opens
  };
  const Case cases[] = {
      {folder_ + "/tree/a/b/f.txt", folder_ + "/tree", ERROR_PATH_NOT_FOUND},  // tree itself missing
      {folder_ + "/a/b/f.txt", folder_, 0},
      {folder_ + "/a/../../f.txt", folder_, ERROR_INVALID_PARAMETER},
      {folder_ + "/x/f.txt", "", ERROR_PATH_NOT_FOUND},              // no folder to make from
      {folder_ + "/y/f.txt", folder_ + "/a", ERROR_PATH_NOT_FOUND},  // not below it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " from " + c.from);
    HostDestination destination(c.file, c.from);
    EXPECT_EQ(destination.ok() ? 0u : destination.failure().code, c.code) << destination.failure().detail;
  }
  EXPECT_TRUE(fs::is_directory(folder_ + "/a/b"));
  EXPECT_FALSE(fs::exists(folder_ + "/tree"));
  EXPECT_FALSE(fs::exists(folder_ + "/x"));
  EXPECT_FALSE(fs::exists(folder_ + "/y"));
  // A link among the folders to make is not followed.
  fs::create_directories(folder_ + "/elsewhere");
  fs::create_symlink(folder_ + "/elsewhere", folder_ + "/a/link");
  HostDestination through(folder_ + "/a/link/c/f.txt", folder_);
  EXPECT_FALSE(through.ok());
  EXPECT_TRUE(fs::is_empty(folder_ + "/elsewhere"));
}

}  // namespace
}  // namespace vaultix::daemon
