// The name index on its own: its maps as entries come and go, and the
// cache's bounds.
#include "platform/fsd/name_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/names.h"
#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd {
namespace {

IndexedEntry Member(const std::string& host, bool distinct = false, const std::string& shortForm = "") {
  IndexedEntry e;
  e.host = host;
  e.member = true;
  e.drive = distinct ? DistinctFormOf(DriveNameOf(host)) : DriveNameOf(host);
  e.distinct = distinct;
  e.shortForm = shortForm;
  return e;
}

TEST(NameIndexMaps, FollowEntriesAsTheyComeAndGo) {
  NameIndex index;
  // Both host names fold to A.TXT. The plain entry holds the fold, and the other answers to its
  // distinct form alone, so looking up plain a.txt finds nothing.
  index.Add(Member("A.TXT", false, "A.TXT"));
  index.Add(Member("a.txt", true, "A~1.TXT"));
  EXPECT_EQ(index.FoldHolder(u"A.TXT")->host, "A.TXT");
  EXPECT_EQ(index.ByDrive(DistinctFormOf(u"a.txt"))->host, "a.txt");
  EXPECT_EQ(index.ByDrive(u"a.txt"), nullptr);
  EXPECT_TRUE(index.ShortFormTaken("A~1.TXT"));

  // A new entry of a held fold gets the distinct form, of a free one D0.
  IndexedEntry fresh;
  // NameNewEntry reads the host name and fills in drive and distinct, but does not add the entry.
  // That lets fresh be named twice here without changing the index.
  fresh.host = "a.Txt";
  NameNewEntry(index, &fresh);
  EXPECT_TRUE(fresh.distinct);
  EXPECT_EQ(fresh.drive, DistinctFormOf(u"a.Txt"));
  index.Remove("A.TXT");
  EXPECT_EQ(index.FoldHolder(u"A.TXT"), nullptr) << "the holder's fold is free once it is gone";
  EXPECT_FALSE(index.ShortFormTaken("A.TXT"));
  EXPECT_EQ(index.ByDrive(DistinctFormOf(u"a.txt"))->host, "a.txt") << "the twin keeps its name";
  // With A.TXT gone the fold has no holder, although the distinct twin a.txt is still there. The
  // second call must therefore set distinct back to false and overwrite the old drive name.
  NameNewEntry(index, &fresh);
  EXPECT_FALSE(fresh.distinct);
  EXPECT_EQ(fresh.drive, u"a.Txt");

  // A non-member holds no name.
  IndexedEntry link;
  link.host = "link";
  index.Add(link);
  EXPECT_EQ(index.ByDrive(u"link"), nullptr);
  EXPECT_EQ(index.FoldHolder(u"LINK"), nullptr);
  EXPECT_FALSE(index.ByHost("link")->member);
  // Re-adding an entry replaces it in every map.
  index.Add(Member("a.txt", false, "A.TXT"));
  // The earlier distinct name and the alias A~1.TXT must go with the replaced entry, or lookups
  // would still lead to names it no longer has.
  EXPECT_EQ(index.ByDrive(DistinctFormOf(u"a.txt")), nullptr);
  EXPECT_EQ(index.FoldHolder(u"A.TXT")->host, "a.txt");
  EXPECT_FALSE(index.ShortFormTaken("A~1.TXT"));
  // The two are a.txt, counted once although it was added twice, and link, which counts although
  // it is no member.
  EXPECT_EQ(index.size(), 2u);
}

class NameIndexCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      tempDirs_.push_back(std::make_unique<vaultix::testing::TempDir>("vaultix_fsd_"));
      dirs_.push_back(tempDirs_.back()->Path());
      // The directories get 10, 20 and 30 files, so a test can tell from the sums which of them
      // fit a budget of names.
      for (int k = 0; k < 10 * (i + 1); ++k) {
        close(open((dirs_.back() + "/f" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT, 0644));
      }
      fds_.push_back(open(dirs_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // The volume gets a duplicate of the descriptor, because TearDown closes the ones in fds_
    // itself and one descriptor must not be closed by two owners.
    volume_.root = UniqueFd(fcntl(fds_[0], F_DUPFD_CLOEXEC, 0));
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  std::vector<std::unique_ptr<vaultix::testing::TempDir>> tempDirs_;
  std::vector<std::string> dirs_;
  std::vector<int> fds_;
  Volume volume_;
};

TEST_F(NameIndexCacheTest, KeepsAtMostItsDirectoriesDroppingTheLeastRecent) {
  // The 60 names of all three directories stay far below 1000, so the limit of two directories
  // alone decides what is dropped.
  NameIndexCache cache(2, 1000);
  std::shared_ptr<NameIndex> index;
  ASSERT_W32(cache.Get(volume_, fds_[0], &index), 0);
  EXPECT_EQ(index->size(), 10u);
  ASSERT_W32(cache.Get(volume_, fds_[1], &index), 0);
  ASSERT_W32(cache.Get(volume_, fds_[0], &index), 0);  // 0 is now the most recent
  ASSERT_W32(cache.Get(volume_, fds_[2], &index), 0);
  EXPECT_EQ(cache.builds(), 3u);
  EXPECT_NE(cache.Cached(fds_[0]), nullptr);
  EXPECT_EQ(cache.Cached(fds_[1]), nullptr) << "the least recent went";
  EXPECT_NE(cache.Cached(fds_[2]), nullptr);
  ASSERT_W32(cache.Get(volume_, fds_[0], &index), 0);
  EXPECT_EQ(cache.builds(), 3u) << "a kept index is not built again";
}

TEST_F(NameIndexCacheTest, KeepsAtMostItsNamesButAlwaysTheNewest) {
  // 10 and 20 names fit in 45. The third directory makes 60, and dropping the first still leaves
  // 50, so the second goes too and 30 remain.
  NameIndexCache cache(256, 45);
  std::shared_ptr<NameIndex> index;
  ASSERT_W32(cache.Get(volume_, fds_[0], &index), 0);  // 10 names
  ASSERT_W32(cache.Get(volume_, fds_[1], &index), 0);  // 20
  EXPECT_NE(cache.Cached(fds_[0]), nullptr);
  ASSERT_W32(cache.Get(volume_, fds_[2], &index), 0);  // 30: over the budget with both others
  EXPECT_EQ(cache.Cached(fds_[0]), nullptr);
  EXPECT_EQ(cache.Cached(fds_[1]), nullptr);
  EXPECT_NE(cache.Cached(fds_[2]), nullptr);
  NameIndexCache tiny(256, 5);
  ASSERT_W32(tiny.Get(volume_, fds_[2], &index), 0);
  EXPECT_NE(tiny.Cached(fds_[2]), nullptr) << "the index in use stays, however large";
}

TEST_F(NameIndexCacheTest, AChangeBehindItsBackIsSeenByTheStamp) {
  NameIndexCache cache;
  std::shared_ptr<NameIndex> index;
  ASSERT_W32(cache.Get(volume_, fds_[0], &index), 0);
  // Creating a file changes the directory's times, so the stamp kept with the index no longer fits
  // and Cached answers null.
  close(open((dirs_[0] + "/added").c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_EQ(cache.Cached(fds_[0]), nullptr);
  ASSERT_W32(cache.Get(volume_, fds_[0], &index), 0);
  EXPECT_NE(index->ByHost("added"), nullptr);
  EXPECT_EQ(cache.builds(), 2u);
  // A change the FSD made and noted keeps the index.
  close(open((dirs_[0] + "/own").c_str(), O_WRONLY | O_CREAT, 0644));
  index->Add(Member("own"));
  // The index is the cache's own, shared through the pointer, so the added entry counts for the
  // next Get. Restamp has to come after the host change: a stamp taken before it would be out of
  // date and cause a third build.
  NameIndexCache::Restamp(fds_[0], index.get());
  ASSERT_W32(cache.Get(volume_, fds_[0], &index), 0);
  EXPECT_EQ(cache.builds(), 2u);
}

}  // namespace
}  // namespace vaultix::fsd
