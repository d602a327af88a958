// The record of store copies that fall behind and catch up: a ring of
// sequence-numbered events that a reader walks by the last number it saw,
// and the last error of each volume.
#include "engine/background/copy_failures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/volumes/volume.h"

namespace vaultix {
namespace {

// The record of events belongs to the process, not to a test object, so it is reset before and
// after each test; the tests count on the first event they record having number 1.
class CopyFailuresTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCopyEvents(); }
  void TearDown() override { ResetCopyEvents(); }

  // An item of volume `handle` for the live file `path`.
  VolumeFile* Item(uint32_t handle, const std::string& path) {
    // A new Volume is made on every call, also for a handle used before. Two items with handle 7
    // thus belong to one volume by that number alone, which the last test relies on.
    volumes_.push_back(Volume{});
    volumes_.back().handle = handle;
    files_.push_back(TrackedFile{});
    std::strcpy(files_.back().path, path.c_str());
    items_.push_back(VolumeFile{});
    items_.back().volume = &volumes_.back();
    items_.back().file = &files_.back();
    return &items_.back();
  }
  std::vector<CopyFailureEvent> Read(uint32_t after, uint32_t room, uint32_t* oldest) {
    // The slot beyond the room keeps data() a usable pointer even for a room of 0; the resize then
    // cuts the vector to the count returned.
    std::vector<CopyFailureEvent> events(room + 1);
    uint32_t n = ReadCopyEvents(after, events.data(), room, oldest);
    events.resize(n);
    return events;
  }

  // Stable addresses: reserved up front.
  CopyFailuresTest() {
    // Items point into volumes_ and files_, and tests keep pointers into items_. A 101st item
    // would move the vectors and leave those pointers dangling.
    volumes_.reserve(100);
    files_.reserve(100);
    items_.reserve(100);
  }
  std::vector<Volume> volumes_;
  std::vector<TrackedFile> files_;
  std::vector<VolumeFile> items_;
};

TEST_F(CopyFailuresTest, EventsAreNumberedInOrderAndReadAfterTheLastOneSeen) {
  // Starts at 99 so that the check for 0 proves the reader wrote it.
  uint32_t oldest = 99;
  EXPECT_TRUE(Read(0, 8, &oldest).empty());
  EXPECT_EQ(oldest, 0u) << "no event kept";
  VolumeFile* a = Item(7, "C:\\DOCS\\A.DOC");
  VolumeFile* b = Item(8, "C:\\DOCS\\B.DOC");
  RecordCopyEvent(a, COPY_EVENT_FAILING, 112);
  RecordCopyEvent(b, COPY_EVENT_FAILING, 5);
  RecordCopyEvent(a, COPY_EVENT_CAUGHT_UP, 0);
  EXPECT_EQ(LastCopyEventSequence(), 3u);
  std::vector<CopyFailureEvent> all = Read(0, 8, &oldest);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(oldest, 1u);
  EXPECT_EQ(all[0].sequence, 1u);
  EXPECT_EQ(all[0].kind, COPY_EVENT_FAILING);
  EXPECT_EQ(all[0].volume, 7u);
  EXPECT_EQ(all[0].error, 112u);
  EXPECT_STREQ(all[0].path, "C:\\DOCS\\A.DOC");
  EXPECT_EQ(all[1].volume, 8u);
  EXPECT_EQ(all[2].kind, COPY_EVENT_CAUGHT_UP);
  std::vector<CopyFailureEvent> later = Read(2, 8, &oldest);
  ASSERT_EQ(later.size(), 1u) << "only what came after the last event seen";
  EXPECT_EQ(later[0].sequence, 3u);
  EXPECT_EQ(Read(0, 2, &oldest).size(), 2u) << "no more than the room";
  EXPECT_TRUE(Read(3, 8, &oldest).empty());
  EXPECT_EQ(CopyFailuresStarted(), 2u);
  EXPECT_EQ(CopyFailuresCaughtUp(), 1u);
}

TEST_F(CopyFailuresTest, AFullRingKeepsTheNewestEventsAndShowsTheGap) {
  VolumeFile* a = Item(7, "C:\\DOCS\\A.DOC");
  // Six events more than the ring holds: numbers 1 to 6 are overwritten and 7 is the oldest left.
  // Error and sequence number are equal, so a slot mixing two events would show.
  const uint32_t total = COPY_EVENT_RING + 6;
  for (uint32_t i = 1; i <= total; ++i) RecordCopyEvent(a, COPY_EVENT_FAILING, i);
  uint32_t oldest = 0;
  // The room exceeds the ring, so the ring alone limits what comes back.
  std::vector<CopyFailureEvent> kept = Read(0, COPY_EVENT_RING + 10, &oldest);
  ASSERT_EQ(kept.size(), COPY_EVENT_RING);
  EXPECT_EQ(oldest, 7u) << "a reader that saw nothing learns that six events are gone";
  EXPECT_EQ(kept.front().sequence, 7u);
  EXPECT_EQ(kept.front().error, 7u);
  EXPECT_EQ(kept.back().sequence, total);
  EXPECT_EQ(Read(total - 1, 8, &oldest).size(), 1u);
}

TEST_F(CopyFailuresTest, EachVolumeKeepsItsLastErrorAndTheOldestVolumeMakesRoom) {
  VolumeFile* a = Item(7, "C:\\DOCS\\A.DOC");
  RecordCopyEvent(a, COPY_EVENT_FAILING, 112);
  RecordCopyEvent(Item(7, "C:\\DOCS\\B.DOC"), COPY_EVENT_FAILING, 5);
  RecordCopyEvent(a, COPY_EVENT_CAUGHT_UP, 0);
  EXPECT_EQ(LastCopyError(7), 5u) << "the last failure of the volume, not changed by a catching up";
  EXPECT_EQ(LastCopyError(8), 0u);
  EXPECT_EQ(LastCopyError(0), 0u);
  // More volumes than are kept: the one that failed longest ago goes.
  for (uint32_t h = 100; h < 100 + COPY_ERROR_VOLUMES; ++h)
    RecordCopyEvent(Item(h, "C:\\X.DOC"), COPY_EVENT_FAILING, h);
  // Both items of volume 7 share one entry, and COPY_ERROR_VOLUMES newer volumes take every place.
  // Volume 7 is pushed out, while 100, the first of the newcomers, just stays.
  EXPECT_EQ(LastCopyError(7), 0u);
  EXPECT_EQ(LastCopyError(100), 100u);
  EXPECT_EQ(LastCopyError(100 + COPY_ERROR_VOLUMES - 1), 100 + COPY_ERROR_VOLUMES - 1);
}

}  // namespace
}  // namespace vaultix
