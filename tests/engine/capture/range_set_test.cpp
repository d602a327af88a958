/*
 * Exercises a sorted set of inclusive byte ranges kept in one block: adding, removing, taking
 * chunks off the front, growth, and behaviour when the heap refuses memory. Sets are built through
 * AddRange or written straight into the block layout, whose element 0 is the header, so count is
 * one more than the number of ranges. After the operations IsWellFormed checks the layout, while
 * RangesOf compares exact ranges and Coverage compares single positions. Heap faults stay armed
 * until cleared, so tests clear them before they need memory again, and sets are freed before the
 * leak check ends.
 */
#include "engine/capture/range_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/kernel_services.h"
#include "platform/heap.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/heap_check.h"
#include "tests/support/w32_assert.h"

namespace vaultix {

// Kept outside the unnamed namespace together with PrintTo, so that argument-dependent lookup from
// std::vector and gtest can find them. Both ends are inclusive.
bool operator==(const ByteRange& a, const ByteRange& b) { return a.start == b.start && a.end == b.end; }
void PrintTo(const ByteRange& r, std::ostream* os) { *os << "[" << r.start << ", " << r.end << "]"; }

namespace {

using testing::HeapLeakCheck;
using Ranges = std::vector<ByteRange>;
// Covered positions, one byte each (1: covered).
using Positions = std::vector<uint8_t>;

constexpr uint32_t kLast = kRangeLastPosition;  // 0xFFFFFFFF
constexpr uint32_t k2G = 0x80000000;            // the first position a signed word cannot hold

// Indexes here count ranges from 0 and skip the header element. A null set has to count as zero
// ranges, which MakeSet relies on for an empty list.
Ranges RangesOf(const RangeSet* set) {
  Ranges out;
  for (uint32_t n = 0; n < RangeCount(set); ++n) out.push_back(RangeAt(set, n));
  return out;
}

// The layout's promises: header sane, ranges sorted and apart (touching is
// allowed, overlapping is not), every element beyond count zero.
::testing::AssertionResult IsWellFormed(const RangeSet* set) {
  // Null is the valid form of a set that has no block yet.
  if (set == nullptr) return ::testing::AssertionSuccess();
  // The header counts as an element, so an allocated set without ranges has count 1, not 0.
  if (set->count < 1 || set->count > set->capacity) {
    return ::testing::AssertionFailure() << "count " << set->count << " capacity " << set->capacity;
  }
  // Blocks grow in steps of four elements. The one exception is the maximum, 65535: the step after
  // 65532 would be 65536, which a 16-bit capacity cannot hold.
  if (set->capacity < 4 || (set->capacity % 4 != 0 && set->capacity != kRangeSetMaxElements)) {
    return ::testing::AssertionFailure() << "capacity " << set->capacity << " is not a growth step";
  }
  if (set->reserved != 0) return ::testing::AssertionFailure() << "header's reserved word " << set->reserved;
  const ByteRange* el = RangeElements(set);
  for (uint32_t i = 1; i < set->count; ++i) {
    if (el[i].end < el[i].start) {
      return ::testing::AssertionFailure() << "element " << i << " ends before it starts";
    }
    // [0, 9] and [10, 20] pass because 9 is below 10. Sharing a single position, as in [0, 10] and
    // [10, 20], fails.
    if (i + 1 < set->count && el[i].end >= el[i + 1].start) {
      return ::testing::AssertionFailure()
             << "elements " << i << " and " << i + 1 << " overlap or are out of order: [" << el[i].start << ", "
             << el[i].end << "] [" << el[i + 1].start << ", " << el[i + 1].end << "]";
    }
  }
  // Catches a removal that moves the elements down but leaves the old last one behind the new
  // count.
  for (uint32_t i = set->count; i < set->capacity; ++i) {
    if (el[i].start != 0 || el[i].end != 0) {
      return ::testing::AssertionFailure() << "unused element " << i << " is not zero";
    }
  }
  return ::testing::AssertionSuccess();
}

// Builds a set holding `ranges` (sorted, each ending before the next
// starts) through AddRange: added last first, each lands in front.
RangeSet* MakeSet(const Ranges& ranges) {
  RangeSet* set = nullptr;
  // Going front to back would merge touching ranges: adding [10, 20] after [0, 9] continues it to
  // [0, 20]. Added in reverse, [0, 9] ends right before [10, 20] and stays an element of its own.
  // An empty list leaves the pointer null.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    EXPECT_W32(AddRange(&set, it->start, it->end), ERROR_SUCCESS);
  }
  EXPECT_EQ(RangesOf(set), ranges);
  return set;
}

// Builds a set directly in the block layout: `rangeCount` ranges from
// `range(k)` in a block of `capacity` elements.
template <typename F>
RangeSet* BuildSet(uint32_t rangeCount, uint32_t capacity, F range) {
  // An element is eight bytes and the header overlays the first. The zeroed block provides the
  // reserved word and the unused elements, so only count, capacity and the ranges need writing.
  // The caller must keep rangeCount + 1 within capacity, and capacity within 16 bits.
  auto* set = static_cast<RangeSet*>(MemAllocZero(capacity * 8));
  set->count = static_cast<uint16_t>(rangeCount + 1);
  set->capacity = static_cast<uint16_t>(capacity);
  auto* el = reinterpret_cast<ByteRange*>(set);
  for (uint32_t k = 0; k < rangeCount; ++k) el[k + 1] = range(k);
  return set;
}

// Covered positions base .. base + size − 1 of a set whose ranges lie
// inside them, indexed from base.
Positions Coverage(const RangeSet* set, size_t size, uint32_t base = 0) {
  Positions covered(size, 0);
  for (uint32_t i = 1; set != nullptr && i < set->count; ++i) {
    const ByteRange& r = RangeElements(set)[i];
    EXPECT_GE(r.start, base);
    // Measured as a 64-bit distance from base, because base + size can wrap. With base 0xFFFFF830
    // and size 2000 the sum is 0 in 32 bits, while the distance of the last position is 1999 and
    // fits.
    EXPECT_LT(uint64_t{r.end} - base, size);
    // The expectations above report a stray range but do not stop the function, so it is skipped
    // here to keep the memset inside the vector.
    if (r.start < base || uint64_t{r.end} - base >= size) continue;
    std::memset(&covered[r.start - base], 1, static_cast<size_t>(r.end - r.start) + 1);
  }
  return covered;
}

void Mark(Positions& v, uint32_t s, uint32_t e, bool value) {
  // An inverted pair means an empty range. Without this return e - s would wrap and the memset
  // would run far beyond the vector.
  if (s > e) return;
  std::memset(&v[static_cast<size_t>(s)], value ? 1 : 0, static_cast<size_t>(e - s) + 1);
}

// After a widening: everything required is covered, and every extra
// position is joined to s .. e by covered positions (it lies in the gap the
// widened neighbour crossed to reach the range).
::testing::AssertionResult CoversWithWidening(const Positions& actual, const Positions& required, uint32_t s,
                                              uint32_t e) {
  // The caller must already have marked s .. e in `required`, so this pass also proves that the
  // new range itself was recorded.
  for (size_t p = 0; p < required.size(); ++p) {
    if (required[p] && !actual[p]) return ::testing::AssertionFailure() << "position " << p << " was lost";
  }
  for (size_t p = 0; p < actual.size(); ++p) {
    if (!actual[p] || required[p]) continue;
    auto pos = static_cast<uint32_t>(p);
    // Walks the stretch between the extra position and the new range. If [60, 61] was widened to
    // take in 63 .. 64, position 62 is extra and the walk checks 62 .. 62; an extra position above
    // e is walked from e + 1 upwards.
    uint32_t from = pos < s ? pos : e + 1;
    uint32_t to = pos < s ? s - 1 : pos;
    // Reached when the caller left part of s .. e out of `required`.
    if (pos >= s && pos <= e) {
      return ::testing::AssertionFailure() << "position " << p << " of the new range counted as extra";
    }
    for (uint32_t q = from; q <= to; ++q) {
      if (!actual[static_cast<size_t>(q)]) {
        return ::testing::AssertionFailure() << "extra position " << p << " is not joined to the new range";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Adding and removing: the merge rules.

enum class Op { Add, Remove };
struct Step {
  Op op;
  uint32_t s;
  uint32_t e;
};

// One scenario: `initial` is built by MakeSet, the steps run in order on that set, and `expected`
// describes it after the last step.
struct MergeCase {
  const char* name;
  Ranges initial;
  std::vector<Step> steps;
  Ranges expected;  // empty: the set is freed and the pointer null
};

TEST(RangeSetMerge, AddAndRemoveGiveTheExpectedRanges) {
  // The merge rule is lopsided on purpose of these expectations: a range starting right after an
  // element continues it, so [10, 20] plus 21 .. 30 gives [10, 30]. A range ending right before an
  // element stays separate, so [10, 20] plus 0 .. 9 gives two touching elements. Overlap merges in
  // both directions.
  const MergeCase cases[] = {
      // Adding.
      {"add to null", {}, {{Op::Add, 10, 20}}, {{10, 20}}},
      {"add right after merges", {{10, 20}}, {{Op::Add, 21, 30}}, {{10, 30}}},
      {"add right before stays apart", {{10, 20}}, {{Op::Add, 0, 9}}, {{0, 9}, {10, 20}}},
      {"add well before", {{10, 20}}, {{Op::Add, 0, 5}}, {{0, 5}, {10, 20}}},
      {"add inside changes nothing", {{10, 20}}, {{Op::Add, 12, 15}}, {{10, 20}}},
      {"add spanning merges three", {{0, 9}, {10, 20}, {30, 40}}, {{Op::Add, 5, 25}}, {{0, 25}, {30, 40}}},
      {"add bridging two", {{10, 20}, {30, 40}}, {{Op::Add, 15, 35}}, {{10, 40}}},
      {"add filling the gap exactly", {{10, 20}, {30, 40}}, {{Op::Add, 21, 29}}, {{10, 40}}},
      {"add in the gap touching neither", {{10, 20}, {30, 40}}, {{Op::Add, 22, 28}}, {{10, 20}, {22, 28}, {30, 40}}},
      {"add covering all", {{10, 20}, {30, 40}, {50, 60}}, {{Op::Add, 0, 100}}, {{0, 100}}},
      {"add after, then before", {{10, 20}}, {{Op::Add, 50, 60}, {Op::Add, 5, 8}}, {{5, 8}, {10, 20}, {50, 60}}},
      {"add extends the start", {{10, 20}}, {{Op::Add, 5, 12}}, {{5, 20}}},
      // Positions compare unsigned: 2 GiB and above sort after everything below.
      {"right after 2 GiB - 1 merges", {{k2G - 16, k2G - 1}}, {{Op::Add, k2G, k2G + 15}}, {{k2G - 16, k2G + 15}}},
      {"above 2 GiB sorts after", {{0, 5}}, {{Op::Add, k2G, k2G + 0x10000000}}, {{0, 5}, {k2G, k2G + 0x10000000}}},
      {"below 2 GiB sorts before", {{k2G, k2G + 9}}, {{Op::Add, 10, 20}}, {{10, 20}, {k2G, k2G + 9}}},
      {"a range across 2 GiB - 1", {{10, 20}}, {{Op::Add, k2G - 1, k2G}}, {{10, 20}, {k2G - 1, k2G}}},
      {"bridging 2 GiB - 1",
       {{k2G - 10, k2G - 5}, {k2G + 5, k2G + 10}},
       {{Op::Add, k2G - 4, k2G + 4}},
       {{k2G - 10, k2G + 10}}},
      // The last position, 0xFFFFFFFF: end + 1 must not wrap to 0.
      {"up to the last position", {{10, 20}}, {{Op::Add, 21, kLast}, {Op::Add, 100, 200}}, {{10, kLast}}},
      {"the last position right after a range", {{10, kLast - 1}}, {{Op::Add, kLast, kLast}}, {{10, kLast}}},
      {"a range at 0 after one ending at the last", {{k2G, kLast}}, {{Op::Add, 0, 0}}, {{0, 0}, {k2G, kLast}}},
      {"one ending at the last extends downwards", {{3, kLast}}, {{Op::Add, 0, 5}}, {{0, kLast}}},
      {"inside one ending at the last changes nothing", {{3, kLast}}, {{Op::Add, 10, 20}}, {{3, kLast}}},
      {"before one ending at the last stays apart", {{3, kLast}}, {{Op::Add, 0, 1}}, {{0, 1}, {3, kLast}}},
      {"merging into one ending at the last", {{10, 20}, {30, kLast}}, {{Op::Add, 15, 35}}, {{10, kLast}}},
      {"every position", {{10, 20}, {k2G, k2G}}, {{Op::Add, 0, kLast}}, {{0, kLast}}},
      // Removing.
      {"remove from the middle splits", {{10, 20}}, {{Op::Remove, 12, 15}}, {{10, 11}, {16, 20}}},
      {"remove the front", {{10, 20}, {30, 40}}, {{Op::Remove, 5, 12}}, {{13, 20}, {30, 40}}},
      {"remove across a gap", {{10, 20}, {30, 40}}, {{Op::Remove, 15, 35}}, {{10, 14}, {36, 40}}},
      {"remove the back", {{10, 20}}, {{Op::Remove, 15, 20}}, {{10, 14}}},
      {"remove the first byte", {{10, 20}}, {{Op::Remove, 10, 10}}, {{11, 20}}},
      {"remove swallowing the middle one",
       {{10, 20}, {30, 40}, {50, 60}},
       {{Op::Remove, 20, 50}},
       {{10, 19}, {51, 60}}},
      {"remove between two changes nothing", {{10, 20}, {30, 40}}, {{Op::Remove, 21, 29}}, {{10, 20}, {30, 40}}},
      {"remove before all changes nothing", {{10, 20}}, {{Op::Remove, 0, 9}}, {{10, 20}}},
      {"remove after all changes nothing", {{10, 20}}, {{Op::Remove, 21, 100}}, {{10, 20}}},
      {"remove one of several", {{10, 20}, {30, 40}, {50, 60}}, {{Op::Remove, 30, 40}}, {{10, 20}, {50, 60}}},
      {"remove the exact range frees", {{10, 20}}, {{Op::Remove, 10, 20}}, {}},
      {"remove covering all frees", {{10, 20}, {30, 40}}, {{Op::Remove, 0, 100}}, {}},
      {"remove piecewise frees at the last piece",
       {{10, 20}, {30, 40}},
       {{Op::Remove, 30, 40}, {Op::Remove, 10, 15}, {Op::Remove, 16, 20}},
       {}},
      {"removing the front of one ending at the last", {{3, kLast}}, {{Op::Remove, 0, 100}}, {{101, kLast}}},
      {"removing the last position", {{3, kLast}}, {{Op::Remove, kLast, kLast}}, {{3, kLast - 1}}},
      {"removing inside one ending at the last splits",
       {{3, kLast}},
       {{Op::Remove, k2G, k2G}},
       {{3, k2G - 1}, {k2G + 1, kLast}}},
      {"removing across 2 GiB - 1 splits",
       {{k2G - 256, k2G + 255}},
       {{Op::Remove, k2G - 1, k2G}},
       {{k2G - 256, k2G - 2}, {k2G + 1, k2G + 255}}},
      {"removing above 2 GiB leaves below", {{10, 20}, {k2G, k2G + 9}}, {{Op::Remove, k2G, kLast}}, {{10, 20}}},
      {"removing every position frees", {{10, 20}, {k2G, kLast}}, {{Op::Remove, 0, kLast}}, {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeapLeakCheck leaks;
    RangeSet* set = MakeSet(c.initial);
    for (const Step& step : c.steps) {
      uint32_t result = step.op == Op::Add ? AddRange(&set, step.s, step.e) : RemoveRange(&set, step.s, step.e);
      EXPECT_W32(result, ERROR_SUCCESS);
      // The layout has to hold after every step, while the ranges are compared after the last one.
      EXPECT_TRUE(IsWellFormed(set));
    }
    EXPECT_EQ(RangesOf(set), c.expected);
    // RemoveRange gives the block back with the last range. RangeRemoveAt and TakeFirstChunk,
    // tested further down, leave an empty block allocated instead.
    EXPECT_EQ(set == nullptr, c.expected.empty()) << "an emptied set is freed, a non-empty one is kept";
    FreeRangeSet(&set);
  }
}

TEST(RangeSetMerge, FirstAddCreatesAFourElementSet) {
  HeapLeakCheck leaks;
  RangeSet* set = nullptr;
  ASSERT_W32(AddRange(&set, 10, 20), ERROR_SUCCESS);
  ASSERT_NE(set, nullptr);
  // One header and one range.
  EXPECT_EQ(set->count, 2);
  EXPECT_EQ(set->capacity, 4);
  EXPECT_EQ(set->reserved, 0u);
  EXPECT_EQ(RangesOf(set), (Ranges{{10, 20}}));
  EXPECT_TRUE(IsWellFormed(set));
  FreeRangeSet(&set);
  EXPECT_EQ(set, nullptr);
}

TEST(RangeSetMerge, SequentialWritesStayOneRangeWithoutGrowing) {
  HeapLeakCheck leaks;
  RangeSet* set = nullptr;
  // Each write starts one past the end of the one before: 0 .. 511, then 512 .. 1023. All of them
  // extend the same element, up to 511999.
  for (uint32_t k = 0; k < 1000; ++k) ASSERT_W32(AddRange(&set, k * 512, k * 512 + 511), ERROR_SUCCESS);
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 1000 * 512 - 1}}));
  EXPECT_EQ(set->capacity, 4);
  FreeRangeSet(&set);
}

// ---------------------------------------------------------------------------
// Growth and the element operations.

TEST(RangeSetGrowth, GrowsFourElementsAtATimeAndNeverShrinks) {
  HeapLeakCheck leaks;
  RangeSet* set = nullptr;
  // Ranges 10 apart, added front to back: each becomes a new element.
  for (uint32_t k = 0; k < 12; ++k) {
    ASSERT_W32(AddRange(&set, k * 10, k * 10 + 4), ERROR_SUCCESS);
    uint32_t ranges = static_cast<uint32_t>(k) + 1;
    EXPECT_EQ(set->count, ranges + 1);
    // Rounds the element count up to a multiple of four. Three ranges make 4 elements and (3 + 1 +
    // 3) / 4 * 4 = 4; four ranges make 5 elements and give 8; twelve make 13 and give 16.
    EXPECT_EQ(set->capacity, (ranges + 1 + 3) / 4 * 4) << "after " << ranges << " ranges";
    ASSERT_TRUE(IsWellFormed(set));
  }
  // Removing ranges leaves the block as large as it was, zeroed behind.
  for (uint32_t k = 11; k >= 1; --k) {
    ASSERT_W32(RemoveRange(&set, k * 10, k * 10 + 4), ERROR_SUCCESS);
    EXPECT_EQ(set->capacity, 16);
    ASSERT_TRUE(IsWellFormed(set));
  }
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 4}}));
  FreeRangeSet(&set);
}

TEST(RangeSetGrowth, FourthRangeGrowsTheSetToEight) {
  HeapLeakCheck leaks;
  // Three ranges and the header fill the four elements, so the next separate range has to grow the
  // block. It belongs in the middle, so growing must also keep the order.
  RangeSet* set = MakeSet({{0, 1}, {10, 11}, {20, 21}});
  EXPECT_EQ(set->capacity, 4);
  ASSERT_W32(AddRange(&set, 15, 16), ERROR_SUCCESS);
  EXPECT_EQ(set->capacity, 8);
  EXPECT_EQ(set->count, 5);
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 1}, {10, 11}, {15, 16}, {20, 21}}));
  EXPECT_TRUE(IsWellFormed(set));
  FreeRangeSet(&set);
}

TEST(RangeSetElements, InsertAtOpensAZeroElementAndGrowsWhenFull) {
  HeapLeakCheck leaks;
  RangeSet* set = MakeSet({{0, 1}, {10, 11}, {20, 21}});
  // The index counts elements with the header as 0, so 2 opens a gap before [10, 11]. Until the
  // caller fills it, the zero element reads as the range [0, 0] and breaks the order, which is why
  // IsWellFormed waits until both zero elements are gone.
  ASSERT_W32(RangeInsertAt(&set, 2), ERROR_SUCCESS);
  EXPECT_EQ(set->capacity, 8);
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 1}, {0, 0}, {10, 11}, {20, 21}}));
  // An index equal to count is accepted and appends.
  ASSERT_W32(RangeInsertAt(&set, set->count), ERROR_SUCCESS);  // at the end
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 1}, {0, 0}, {10, 11}, {20, 21}, {0, 0}}));

  ASSERT_W32(RangeRemoveAt(&set, 2), ERROR_SUCCESS);
  // The first removal moved the trailing zero element from index 5 to 4.
  ASSERT_W32(RangeRemoveAt(&set, 4), ERROR_SUCCESS);
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 1}, {10, 11}, {20, 21}}));
  EXPECT_TRUE(IsWellFormed(set));
  // Removing the last range leaves an allocated, empty set.
  for (int i = 0; i < 3; ++i) ASSERT_W32(RangeRemoveAt(&set, 1), ERROR_SUCCESS);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->count, 1);
  EXPECT_TRUE(IsWellFormed(set));
  FreeRangeSet(&set);
}

TEST(RangeSetElements, IndexOutsideTheSetIsRejected) {
  HeapLeakCheck leaks;
  RangeSet* set = MakeSet({{0, 1}, {10, 11}});
  // Count is 3 here, so inserting accepts 1 to 3 and removing accepts 1 and 2. Index 0 is the
  // header and must not be touched; 4 and 3 are the first values past each limit.
  EXPECT_W32(RangeInsertAt(&set, 0), ERROR_INVALID_PARAMETER);
  EXPECT_W32(RangeInsertAt(&set, 4), ERROR_INVALID_PARAMETER);
  EXPECT_W32(RangeRemoveAt(&set, 0), ERROR_INVALID_PARAMETER);
  EXPECT_W32(RangeRemoveAt(&set, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 1}, {10, 11}}));
  RangeSet* none = nullptr;
  EXPECT_W32(RangeInsertAt(&none, 1), ERROR_INVALID_PARAMETER);
  EXPECT_W32(RangeRemoveAt(&none, 1), ERROR_INVALID_PARAMETER);
  // A null address of the set pointer is a caller's error. A null set behind a valid address is an
  // empty set, so removing from it succeeds with nothing to do.
  EXPECT_W32(AddRange(nullptr, 1, 2), ERROR_INVALID_PARAMETER);
  EXPECT_W32(RemoveRange(nullptr, 1, 2), ERROR_INVALID_PARAMETER);
  EXPECT_W32(RemoveRange(&none, 1, 2), ERROR_SUCCESS);
  EXPECT_EQ(none, nullptr);
  FreeRangeSet(&set);
}

// ---------------------------------------------------------------------------
// Running out of memory.

class RangeSetNoMemory : public ::testing::Test {
 protected:
  // Also runs when an ASSERT ends a test early, so an armed fault does not reach the tests that
  // follow.
  void TearDown() override { platform::HeapClearFaults(); }
  HeapLeakCheck leaks_;
};

TEST_F(RangeSetNoMemory, FirstAddWithoutMemoryLeavesThePointerNull) {
  RangeSet* set = nullptr;
  platform::HeapFailNth(1);
  EXPECT_W32(AddRange(&set, 10, 20), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(set, nullptr);
  // Armed again for the second call. Widening cannot help here: a null set has no neighbour that
  // could take in the range.
  platform::HeapFailNth(1);
  EXPECT_W32(AddRangeWidening(&set, 10, 20), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(set, nullptr);
}

TEST_F(RangeSetNoMemory, FailedGrowthLeavesTheSetAsItWas) {
  RangeSet* set = MakeSet({{0, 1}, {10, 11}, {20, 21}});
  RangeSet* before = set;
  // From here on allocations keep failing until the faults are cleared, so every success below is
  // one that needed no memory.
  platform::HeapFailFrom(1);
  EXPECT_W32(AddRange(&set, 15, 16), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_W32(RangeInsertAt(&set, 2), ERROR_NOT_ENOUGH_MEMORY);
  // The two trims turn [10, 11] into [11, 11] and [20, 21] into [21, 21]. The number of elements
  // stays at four, so the block is still full.
  EXPECT_W32(RemoveRange(&set, 10, 10), ERROR_SUCCESS) << "trimming needs no element";
  EXPECT_W32(RemoveRange(&set, 20, 20), ERROR_SUCCESS);
  EXPECT_W32(AddRange(&set, 10, 10), ERROR_NOT_ENOUGH_MEMORY) << "ends right before [11, 11]: a new element";
  EXPECT_W32(AddRange(&set, 2, 5), ERROR_SUCCESS) << "continuing a range needs no element";
  // Merges [0, 5], [11, 11] and [21, 21] into one range, which frees two elements for the two adds
  // below.
  EXPECT_W32(AddRange(&set, 0, 40), ERROR_SUCCESS) << "merging needs no element";
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 40}}));
  ASSERT_W32(AddRange(&set, 50, 51), ERROR_SUCCESS);
  ASSERT_W32(AddRange(&set, 60, 61), ERROR_SUCCESS);
  // Those adds filled the block again, and cutting 20 out of [0, 40] would need a fifth element.
  EXPECT_W32(RemoveRange(&set, 20, 20), ERROR_NOT_ENOUGH_MEMORY) << "a split needs an element";
  platform::HeapClearFaults();
  // The same address shows that each operation worked inside the original block.
  EXPECT_EQ(set, before) << "nothing was reallocated";
  EXPECT_EQ(set->capacity, 4);
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 40}, {50, 51}, {60, 61}}));
  EXPECT_TRUE(IsWellFormed(set));
  FreeRangeSet(&set);
}

TEST_F(RangeSetNoMemory, WideningAddLosesNoByte) {
  // Distances are measured from edge to edge. For 63 .. 64 the left neighbour ends 2 before and
  // the right one starts 6 after, so [60, 61] grows to [60, 64]. For 65 .. 66 both distances are 4
  // and the left one wins.
  struct Case {
    const char* name;
    uint32_t s, e;
    Ranges expected;
  } cases[] = {
      {"nearer to the left neighbour", 63, 64, {{40, 41}, {50, 51}, {60, 64}, {70, 71}}},
      {"nearer to the right neighbour", 67, 68, {{40, 41}, {50, 51}, {60, 61}, {67, 71}}},
      {"equally near: the left one", 65, 66, {{40, 41}, {50, 51}, {60, 66}, {70, 71}}},
      {"before the first", 30, 35, {{30, 41}, {50, 51}, {60, 61}, {70, 71}}},
      {"after [70, 71]", 80, 85, {{40, 41}, {50, 51}, {60, 61}, {70, 85}}},
      {"ending right before an element", 68, 69, {{40, 41}, {50, 51}, {60, 61}, {68, 71}}},
      {"merging needs no widening", 61, 69, {{40, 41}, {50, 51}, {60, 71}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSet* set = nullptr;
    for (uint32_t k = 0; k < 4; ++k) ASSERT_W32(AddRange(&set, k * 10 + 40, k * 10 + 41), ERROR_SUCCESS);
    // Seven elements in a block of eight: fill the last one first.
    ASSERT_W32(AddRange(&set, 100, 101), ERROR_SUCCESS);
    ASSERT_W32(AddRange(&set, 200, 201), ERROR_SUCCESS);
    ASSERT_W32(AddRange(&set, 300, 301), ERROR_SUCCESS);
    // The header and seven ranges use all eight elements, so another separate range needs a larger
    // block, which the armed fault refuses.
    ASSERT_EQ(set->count, set->capacity);
    Ranges expected = c.expected;
    // The three filler ranges lie far behind the tested gaps and must come through unchanged.
    expected.insert(expected.end(), {{100, 101}, {200, 201}, {300, 301}});
    platform::HeapFailFrom(1);
    EXPECT_W32(AddRangeWidening(&set, c.s, c.e), ERROR_SUCCESS);
    platform::HeapClearFaults();
    EXPECT_EQ(RangesOf(set), expected);
    EXPECT_EQ(set->capacity, 8);
    EXPECT_TRUE(IsWellFormed(set));
    FreeRangeSet(&set);
  }
}

TEST_F(RangeSetNoMemory, EveryAllocationFaultKeepsTheSetValid) {
  // Reverse order: every range is a new element in front, so the set grows
  // three times and every growth meets the fault in turn.
  const Ranges writes = {{90, 95}, {80, 85}, {70, 75}, {60, 65}, {50, 55}, {40, 45}, {30, 35}, {20, 25}, {10, 15}};
  // The body runs under different fault positions and ignores which one it is, so its expectations
  // have to hold whichever allocation fails. The two sets take the same writes: `plain` may refuse
  // one, `widening` may record too much.
  testing::SweepAllocationFaults([&](uint64_t) {
    RangeSet* plain = nullptr;
    RangeSet* widening = nullptr;
    Positions recorded(100, 0);
    Positions required(100, 0);
    for (const ByteRange& w : writes) {
      Ranges before = RangesOf(plain);
      uint32_t result = AddRange(&plain, w.start, w.end);
      if (result == ERROR_SUCCESS) {
        Mark(recorded, w.start, w.end, true);
      } else {
        EXPECT_W32(result, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(RangesOf(plain), before) << "a failed add changes nothing";
      }
      EXPECT_TRUE(IsWellFormed(plain));

      // Noted before the call, because the call itself may create the set. The first allocation is
      // the one case in which a widening add may fail.
      bool existed = widening != nullptr;
      result = AddRangeWidening(&widening, w.start, w.end);
      if (existed) {
        EXPECT_W32(result, ERROR_SUCCESS) << "an existing set never refuses a range";
      }
      if (result == ERROR_SUCCESS) Mark(required, w.start, w.end, true);
      EXPECT_TRUE(IsWellFormed(widening));
    }
    // AddRange either records exactly the range or nothing, so this comparison is exact. The
    // widening set is checked one way below: extra positions are allowed, lost ones are not.
    EXPECT_EQ(Coverage(plain, 100), recorded);
    Positions actual = Coverage(widening, 100);
    for (size_t p = 0; p < 100; ++p) EXPECT_TRUE(!required[p] || actual[p]) << "position " << p << " lost";
    FreeRangeSet(&plain);
    FreeRangeSet(&widening);
  });
}

// ---------------------------------------------------------------------------
// Taking chunks for the copy job.

TEST(RangeSetChunks, TakeFirstChunkTakesFromTheFrontOfTheFirstRange) {
  // A chunk is at most maxBytes long and stays within the first range: 16 bytes from 100 end at
  // 100 + 16 - 1 = 115. With a large maxBytes that sum can pass 0xFFFFFFFF, and the expected chunk
  // then ends with the range. The whole space has 2^32 positions, one more than maxBytes can
  // express, so one position is left over.
  struct Case {
    const char* name;
    Ranges initial;
    uint32_t maxBytes;
    ByteRange chunk;
    Ranges left;
  } cases[] = {
      {"part of the range", {{100, 199}, {300, 309}}, 16, {100, 115}, {{116, 199}, {300, 309}}},
      {"exactly the range", {{100, 115}, {300, 309}}, 16, {100, 115}, {{300, 309}}},
      {"more than the range", {{100, 109}, {300, 309}}, 16384, {100, 109}, {{300, 309}}},
      {"one byte", {{0, 0}}, 16384, {0, 0}, {}},
      {"one byte of many", {{0, 9}}, 1, {0, 0}, {{1, 9}}},
      {"across 2 GiB - 1",
       {{k2G - 16, k2G + 0xFFFF}},
       16384,
       {k2G - 16, k2G + 16383 - 16},
       {{k2G + 16384 - 16, k2G + 0xFFFF}}},
      {"up to the last position", {{kLast - 3, kLast}}, 16384, {kLast - 3, kLast}, {}},
      {"a chunk that would reach past the last position", {{kLast - 100, kLast}}, 0xFFFFFFFF, {kLast - 100, kLast}, {}},
      {"the largest chunk of every position", {{0, kLast}}, 0xFFFFFFFF, {0, kLast - 1}, {{kLast, kLast}}},
      {"off one ending at the last", {{50, kLast}}, 100, {50, 149}, {{150, kLast}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeapLeakCheck leaks;
    RangeSet* set = MakeSet(c.initial);
    RangeSet* block = set;
    // Non-zero start values, so an output the call failed to write shows up.
    uint32_t start = 7, end = 7;
    ASSERT_W32(TakeFirstChunk(&set, c.maxBytes, &start, &end), ERROR_SUCCESS);
    EXPECT_EQ((ByteRange{start, end}), c.chunk);
    EXPECT_EQ(set, block) << "taking a chunk neither moves nor frees the set";
    EXPECT_EQ(RangesOf(set), c.left);
    EXPECT_TRUE(IsWellFormed(set));
    FreeRangeSet(&set);
  }
}

TEST(RangeSetChunks, NoChunkFromANullOrEmptySet) {
  HeapLeakCheck leaks;
  RangeSet* set = nullptr;
  uint32_t start = 7, end = 7;
  // Finding nothing is reported by its own code, and both outputs are set to 0.
  EXPECT_W32(TakeFirstChunk(&set, 16384, &start, &end), ERROR_NO_MORE_FILES);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0);
  set = MakeSet({{10, 20}});
  ASSERT_W32(TakeFirstChunk(&set, 16384, &start, &end), ERROR_SUCCESS);
  ASSERT_NE(set, nullptr) << "the emptied set stays allocated";
  // The header alone remains. Keeping the block lets the chunk come back later without an
  // allocation.
  EXPECT_EQ(set->count, 1);
  EXPECT_TRUE(IsWellFormed(set));
  start = end = 7;
  EXPECT_W32(TakeFirstChunk(&set, 16384, &start, &end), ERROR_NO_MORE_FILES);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0);
  // A chunk of no bytes has no inclusive end, and both positions need somewhere to go.
  EXPECT_W32(TakeFirstChunk(&set, 0, &start, &end), ERROR_INVALID_PARAMETER);
  EXPECT_W32(TakeFirstChunk(&set, 1, nullptr, &end), ERROR_INVALID_PARAMETER);
  FreeRangeSet(&set);
}

TEST(RangeSetChunks, ChunkGoesBackWithoutMemory) {
  HeapLeakCheck leaks;
  // A full set of four elements whose first range is longer than a chunk:
  // putting the chunk back in front needs a new element the heap won't give.
  RangeSet* set = MakeSet({{0, 99}, {200, 209}, {300, 309}});
  uint32_t start = 0, end = 0;
  platform::HeapFailFrom(1);
  // Leaves [16, 99], so no element becomes free. Putting back 0 .. 15 would add a touching
  // element, for which there is no room; the widening add extends the right neighbour down to 0
  // instead. No gap is crossed, so the original range is restored exactly.
  ASSERT_W32(TakeFirstChunk(&set, 16, &start, &end), ERROR_SUCCESS);
  EXPECT_W32(AddRangeWidening(&set, start, end), ERROR_SUCCESS);
  EXPECT_EQ(RangesOf(set), (Ranges{{0, 99}, {200, 209}, {300, 309}}));
  // A set emptied by taking needs no memory to get its chunk back either.
  RangeSet* single = nullptr;
  platform::HeapClearFaults();
  ASSERT_W32(AddRange(&single, 5, 9), ERROR_SUCCESS);
  platform::HeapFailFrom(1);
  ASSERT_W32(TakeFirstChunk(&single, 16, &start, &end), ERROR_SUCCESS);
  // The emptied block still has its element 1 free, so the range is written back there.
  EXPECT_W32(AddRangeWidening(&single, start, end), ERROR_SUCCESS);
  platform::HeapClearFaults();
  EXPECT_EQ(RangesOf(single), (Ranges{{5, 9}}));
  FreeRangeSet(&set);
  FreeRangeSet(&single);
}

TEST(RangeSetChunks, WriteDuringACopyStaysRecorded) {
  HeapLeakCheck leaks;
  RangeSet* set = MakeSet({{0, 99}});
  uint32_t start = 0, end = 0;
  // The chunk leaves the set before its bytes are copied. A write that arrives during the copy is
  // therefore a new entry and does not vanish when the copy finishes. Removing the range after the
  // copy would lose that write.
  ASSERT_W32(TakeFirstChunk(&set, 64, &start, &end), ERROR_SUCCESS);
  // The copy reads the live file; meanwhile a write changes bytes 10 .. 19.
  ASSERT_W32(AddRange(&set, 10, 19), ERROR_SUCCESS);
  // The copy succeeded: nothing is subtracted, the write is still pending.
  EXPECT_EQ(RangesOf(set), (Ranges{{10, 19}, {64, 99}}));
  // The next copy fails: its chunk goes back.
  ASSERT_W32(TakeFirstChunk(&set, 64, &start, &end), ERROR_SUCCESS);
  EXPECT_EQ((ByteRange{start, end}), (ByteRange{10, 19}));
  ASSERT_W32(AddRangeWidening(&set, start, end), ERROR_SUCCESS);
  EXPECT_EQ(RangesOf(set), (Ranges{{10, 19}, {64, 99}}));
  FreeRangeSet(&set);
}

// ---------------------------------------------------------------------------
// The 16-bit limit: 65 534 ranges.

class RangeSetAtTheLimit : public ::testing::Test {
 protected:
  // Range k is [10k + 10, 10k + 14]: five bytes, gaps of five.
  static ByteRange Base(uint32_t k) {
    // Five free positions between neighbours leave room for cases nearer to the left, nearer to
    // the right and exactly in the middle. The last range, k = 65533, is [655340, 655344].
    auto start = static_cast<uint32_t>(10 * k + 10);
    return {start, start + 4};
  }
  // Reaches past the last range, so ranges added behind it can be checked as well.
  static constexpr size_t kPositions = 10 * kRangeSetMaxRanges + 100;

  // A fresh full set: 65 534 ranges in a block of 65 535 elements, copied
  // from an image built once.
  static RangeSet* NewFullSet() {
    static const std::vector<ByteRange> image = [] {
      std::vector<ByteRange> elements(kRangeSetMaxElements);
      // Count equals capacity at the maximum: no element is free and the block cannot grow. The
      // header is copied over element 0, and the ranges start at element 1.
      RangeSet header{static_cast<uint16_t>(kRangeSetMaxElements), static_cast<uint16_t>(kRangeSetMaxElements), 0};
      std::memcpy(&elements[0], &header, sizeof header);
      for (uint32_t k = 0; k < kRangeSetMaxRanges; ++k) elements[k + 1] = Base(k);
      return elements;
    }();
    // Each test gets its own block from MemAllocZero, because the set is later released through
    // FreeRangeSet; the shared image stays unchanged.
    void* block = MemAllocZero(kRangeSetMaxElements * sizeof(ByteRange));
    std::memcpy(block, image.data(), kRangeSetMaxElements * sizeof(ByteRange));
    return static_cast<RangeSet*>(block);
  }

  void SetUp() override { set_ = NewFullSet(); }
  // The order matters: faults are cleared first, then the set is freed, and the leak check comes
  // last, when nothing should be left.
  void TearDown() override {
    platform::HeapClearFaults();
    FreeRangeSet(&set_);
    leaks_.Check();
  }

  HeapLeakCheck leaks_;
  RangeSet* set_ = nullptr;
};

TEST_F(RangeSetAtTheLimit, GrowthStopsAtSixtyFiveThousandFiveHundredThirtyFiveElements) {
  FreeRangeSet(&set_);
  // 65531 ranges and the header make 65532 elements, a multiple of four with none free. The next
  // add can gain three elements instead of four, and the three adds below use them up.
  set_ = BuildSet(65531, 65532, Base);  // full at the last four-element step
  ASSERT_TRUE(IsWellFormed(set_));
  ASSERT_W32(AddRange(&set_, 700000, 700001), ERROR_SUCCESS);
  EXPECT_EQ(set_->capacity, kRangeSetMaxElements);
  ASSERT_W32(AddRange(&set_, 700010, 700011), ERROR_SUCCESS);
  ASSERT_W32(AddRange(&set_, 700020, 700021), ERROR_SUCCESS);
  EXPECT_EQ(RangeCount(set_), kRangeSetMaxRanges);
  EXPECT_EQ(set_->count, kRangeSetMaxElements);
  EXPECT_TRUE(IsWellFormed(set_));
  // One more new range widens the last element instead.
  ASSERT_W32(AddRange(&set_, 700030, 700031), ERROR_SUCCESS);
  EXPECT_EQ(set_->count, kRangeSetMaxElements);
  EXPECT_EQ(RangeAt(set_, kRangeSetMaxRanges - 1), (ByteRange{700020, 700031}));
  // Inserting a bare element has no range to hand to a neighbour, so at the limit it fails where
  // AddRange widens.
  EXPECT_W32(RangeInsertAt(&set_, 1), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(IsWellFormed(set_));
}

TEST_F(RangeSetAtTheLimit, NewRangeWidensTheNearestNeighbour) {
  struct Case {
    uint32_t s, e;
    uint32_t extraFrom, extraTo;  // the gap bytes recorded as well; none when from > to
  } cases[] = {
      {16, 16, 15, 15},                  // [10, 14] is nearer: it grows to 16
      {18, 18, 19, 19},                  // [20, 24] is nearer: it grows down to 18
      {17, 17, 15, 16},                  // equally near: the left one
      {0, 2, 3, 9},                      // before the first: only a right neighbour
      {655360, 655361, 655345, 655359},  // after the last [655340, 655344]
      {15, 16, 1, 0},                    // continues [10, 14]: an ordinary merge
      {12, 13, 1, 0},                    // inside a range: nothing to do
      {13, 22, 1, 0},                    // bridges two ranges: one element fewer
  };
  const Positions full = Coverage(set_, kPositions);
  // Both functions must give the same result here. After a heap failure AddRange refuses the
  // range, but at the element limit it widens a neighbour just as AddRangeWidening does.
  for (bool widening : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (widening ? "AddRangeWidening " : "AddRange ") << "[" << c.s << ", " << c.e
                                        << "]");
      // A widened or merged set has different gaps, so each case needs a fresh one.
      FreeRangeSet(&set_);
      set_ = NewFullSet();
      Positions expected = full;
      Mark(expected, c.s, c.e, true);
      // The model is the old coverage, the new range and the gap bytes between the range and the
      // neighbour that took it in. For 16 the left neighbour is 2 away and the right one 4, so 15
      // is the extra byte.
      if (c.extraFrom <= c.extraTo) Mark(expected, c.extraFrom, c.extraTo, true);
      uint32_t result = widening ? AddRangeWidening(&set_, c.s, c.e) : AddRange(&set_, c.s, c.e);
      EXPECT_W32(result, ERROR_SUCCESS);
      EXPECT_LE(RangeCount(set_), kRangeSetMaxRanges);
      EXPECT_EQ(set_->capacity, kRangeSetMaxElements);
      ASSERT_TRUE(IsWellFormed(set_));
      EXPECT_TRUE(Coverage(set_, kPositions) == expected) << "coverage differs from old ∪ new ∪ the crossed gap";
    }
  }
}

TEST_F(RangeSetAtTheLimit, RemovalThatWouldSplitKeepsTheBytes) {
  Positions before = Coverage(set_, kPositions);
  // Would leave [10, 11] and [13, 14], one element more than the block can have. The second
  // removal tries the same inside the last range.
  EXPECT_W32(RemoveRange(&set_, 12, 12), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_W32(RemoveRange(&set_, 655341, 655343), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(Coverage(set_, kPositions) == before) << "a refused split forgets nothing";
  // Trimming and removing need no element.
  EXPECT_W32(RemoveRange(&set_, 10, 11), ERROR_SUCCESS);
  EXPECT_EQ(RangeAt(set_, 0), (ByteRange{12, 14}));
  // Takes away a whole range and so frees the element that the split below needs.
  EXPECT_W32(RemoveRange(&set_, 20, 24), ERROR_SUCCESS);
  EXPECT_EQ(RangeCount(set_), kRangeSetMaxRanges - 1);
  // With an element free again, a split works.
  EXPECT_W32(RemoveRange(&set_, 32, 32), ERROR_SUCCESS);
  EXPECT_EQ(RangeAt(set_, 1), (ByteRange{30, 31}));
  EXPECT_EQ(RangeAt(set_, 2), (ByteRange{33, 34}));
  EXPECT_EQ(RangeCount(set_), kRangeSetMaxRanges);
  EXPECT_TRUE(IsWellFormed(set_));
}

// ---------------------------------------------------------------------------
// Seeded random sequences against a model of covered positions.

class RangeSetRandom : public ::testing::Test {
 protected:
  void TearDown() override { platform::HeapClearFaults(); }
};

TEST_F(RangeSetRandom, RandomSequencesMatchAModelOfCoveredPositions) {
  constexpr uint32_t kUniverse = 2000;
  constexpr int kSequences = 100;
  constexpr int kSteps = 250;
  // The same sequences at the bottom, across 2 GiB - 1 and up to the last
  // position: positions in the model are relative to the base.
  for (uint32_t base : {0u, k2G - kUniverse / 2, kLast - (kUniverse - 1)}) {
    for (uint32_t seed = 1; seed <= kSequences; ++seed) {
      SCOPED_TRACE(::testing::Message() << "base 0x" << std::hex << base << std::dec << ", seed " << seed);
      HeapLeakCheck leaks;
      std::mt19937 rng(seed);
      // The generator's output for a given seed is fixed by the C++ standard, so a failing seed
      // can be replayed. An added or removed draw changes everything that follows it in the
      // sequence.
      auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
      RangeSet* set = nullptr;
      Positions model(kUniverse, 0);
      uint32_t lastCapacity = 0;
      bool failed = false;
      for (int step = 0; step < kSteps && !failed; ++step) {
        uint32_t s = below(kUniverse);
        // One range in ten may be up to 400 long, enough to swallow several others; the rest are
        // at most 30. The end is then cut to the last model position.
        uint32_t length = below(10) == 0 ? 1 + below(400) : 1 + below(30);
        uint32_t e = std::min(s + length - 1, kUniverse - 1);
        int op = below(100);
        bool fault = below(8) == 0;
        SCOPED_TRACE(::testing::Message() << "step " << step << ", op " << op << " [" << s << ", " << e << "]"
                                          << (fault ? ", heap fault armed" : ""));
        // The fault hits the first or second allocation of the step. Many steps allocate nothing,
        // so an armed fault need not fire.
        if (fault) platform::HeapFailNth(1 + static_cast<uint64_t>(below(2)));
        uint64_t injectedBefore = platform::HeapInjectedFailures();
        // Without an armed fault this stays empty, so an unexpected refusal by a set that holds
        // ranges fails the comparison below.
        Ranges before = fault ? RangesOf(set) : Ranges{};  // a refused operation must leave this
        bool wasNull = set == nullptr;
        bool expectNull = wasNull;
        std::string what;
        // Coverage before the step. If a neighbour was widened, this plus the new range is the
        // least the set must still hold.
        Positions required = model;
        bool mayWiden = false;

        if (op < 35) {
          what = "AddRange";
          uint32_t result = AddRange(&set, base + s, base + e);
          if (result == ERROR_SUCCESS) {
            Mark(model, s, e, true);
            expectNull = false;
          } else {
            EXPECT_W32(result, ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(RangesOf(set), before);
          }
        } else if (op < 55) {
          what = "AddRangeWidening";
          uint32_t result = AddRangeWidening(&set, base + s, base + e);
          if (result == ERROR_SUCCESS) {
            Mark(model, s, e, true);
            expectNull = false;
            mayWiden = true;
          } else {
            EXPECT_W32(result, ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_TRUE(wasNull) << "an existing set refused a range";
          }
        } else if (op < 82) {
          what = "RemoveRange";
          uint32_t result = RemoveRange(&set, base + s, base + e);
          if (result == ERROR_SUCCESS) {
            Mark(model, s, e, false);
            // An allocated set that TakeFirstChunk had already emptied counts here too: a
            // successful removal that leaves nothing covered is expected to free the block.
            expectNull = std::find(model.begin(), model.end(), 1) == model.end();
          } else {
            EXPECT_W32(result, ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(RangesOf(set), before);
          }
        } else if (op < 98) {
          what = "TakeFirstChunk";
          auto maxBytes = static_cast<uint32_t>(1 + below(300));
          uint32_t start = 0, end = 0;
          uint32_t result = TakeFirstChunk(&set, maxBytes, &start, &end);
          // Results are made relative to the base only when there is a chunk; otherwise both are 0
          // and the subtraction would wrap.
          if (result == ERROR_SUCCESS) {
            start -= base;
            end -= base;
          }
          auto first = std::find(model.begin(), model.end(), 1);
          if (first == model.end()) {
            EXPECT_W32(result, ERROR_NO_MORE_FILES);
          } else {
            EXPECT_W32(result, ERROR_SUCCESS);
            auto a = static_cast<uint32_t>(first - model.begin());
            uint32_t b = a;
            // Finds the furthest end the chunk may have: to the end of the covered run, at most
            // maxBytes long. With a = 5, a long run and maxBytes 3, b stops at 7.
            while (b + 1 < kUniverse && model[static_cast<size_t>(b + 1)] &&
                   static_cast<uint32_t>(b + 1 - a) < maxBytes) {
              ++b;
            }
            // Touching ranges are separate elements: the chunk may stop where
            // one ends, so take what the set says if it lies inside the run.
            EXPECT_EQ(start, a);
            EXPECT_TRUE(end >= a && end <= b)
                << "chunk [" << start << ", " << end << "] outside [" << a << ", " << b << "]";
            if (result == ERROR_SUCCESS) {
              Mark(model, start, end, false);
              // The chunk is no longer in the set, so it must not be required unless it is put
              // back.
              required = model;
              if (below(3) == 0) {  // the copy failed: the chunk goes back
                what += " + put back";
                if (below(2) == 0) platform::HeapFailFrom(1);
                // Has to succeed even with the heap failing, because taking the chunk left the
                // block allocated.
                EXPECT_W32(AddRangeWidening(&set, base + start, base + end), ERROR_SUCCESS);
                Mark(model, start, end, true);
                // The check for widening measures from the range added last, which is now the
                // chunk and not the range drawn for this step.
                s = start;
                e = end;
                mayWiden = true;
              }
            }
          }
        } else {
          what = "FreeRangeSet";
          EXPECT_W32(FreeRangeSet(&set), ERROR_SUCCESS);
          std::fill(model.begin(), model.end(), 0);
          expectNull = true;
        }
        // Cleared before the next step, so a fault that did not fire is not carried over.
        // Comparing the counter with its earlier value tells whether one did; this needs the count
        // to survive the clearing.
        platform::HeapClearFaults();
        bool faulted = platform::HeapInjectedFailures() != injectedBefore;

        SCOPED_TRACE(what);
        EXPECT_TRUE(IsWellFormed(set));
        EXPECT_EQ(set == nullptr, expectNull);
        Positions actual = Coverage(set, kUniverse, base);
        if (mayWiden && faulted) {
          // Only a growth that met the fault may have widened a neighbour.
          Positions need = required;
          Mark(need, s, e, true);
          EXPECT_TRUE(CoversWithWidening(actual, need, s, e));
          // The extra positions are now part of the set, and later removals and chunks will meet
          // them, so the model adopts them.
          model = actual;
        } else {
          EXPECT_TRUE(actual == model) << "covered positions differ from the model";
        }
        if (set != nullptr) {
          // Capacities are compared only when the set existed before the step; a newly created one
          // starts small again.
          if (!wasNull) {
            EXPECT_GE(set->capacity, lastCapacity) << "the block shrank";
          }
          lastCapacity = set->capacity;
        } else {
          lastCapacity = 0;
        }
        // Once the model and the set disagree, further steps would report follow-on errors. The
        // set is still freed before the loops are left, so the leak check has nothing to add.
        failed = ::testing::Test::HasFailure();
      }
      FreeRangeSet(&set);
      if (failed) break;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// ---------------------------------------------------------------------------
// Several threads on one set: growth waits in the heap, and others record
// ranges meanwhile.

TEST(RangeSetThreads, WritersOnSeveralThreadsLoseNothingWhileTheSetGrows) {
  HeapLeakCheck leaks;
  constexpr int kWriters = 4;
  constexpr int kRangesEach = 300;
  constexpr size_t kPositions = 2 * kWriters * kRangesEach;
  RangeSet* set = nullptr;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&set, t] {
      // Held for the thread's whole run. The writers therefore meet at the points where an
      // operation gives up the processor, such as the wait in the heap.
      platform::Ring0Scope ring0;
      std::vector<uint32_t> order(kRangesEach);
      for (int k = 0; k < kRangesEach; ++k) order[static_cast<size_t>(k)] = k;
      // Each writer has its own seed, so insertions land all over the set and at different places
      // in each thread.
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(t) + 1));
      // One-byte ranges two apart: each needs its own element.
      for (uint32_t k : order) {
        // Gives each writer its own even positions: t = 2 and k = 1 give 12, between 10 from t = 1
        // and 14 from t = 3. The odd positions stay free, so no two ranges ever continue each
        // other and 1200 elements are needed in the end.
        uint32_t p = 2 * (kWriters * k + t);
        EXPECT_W32(AddRange(&set, p, p), ERROR_SUCCESS);
      }
    });
  }
  // The copy job's pattern on a fifth thread: take a chunk, put it back.
  threads.emplace_back([&set] {
    platform::Ring0Scope ring0;
    for (int i = 0; i < 500; ++i) {
      uint32_t start = 0, end = 0;
      // Before the first writer has added anything there is no chunk, and the round is skipped.
      // Later a chunk is one whole one-byte range, which goes back right away.
      if (TakeFirstChunk(&set, 1, &start, &end) == ERROR_SUCCESS) {
        EXPECT_W32(AddRangeWidening(&set, start, end), ERROR_SUCCESS);
      }
      // Lasts until the end of the iteration, after the chunk is back, so writers can run between
      // rounds.
      platform::ProcessorReleased letOthersIn;
    }
  });
  // The set is read without ring 0 below, so all threads must have finished.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(IsWellFormed(set));
  Positions expected(kPositions, 0);
  for (size_t p = 0; p < kPositions; p += 2) expected[p] = 1;
  // No fault is armed, so nothing should be widened and the coverage must match exactly: every
  // even position and no odd one.
  EXPECT_TRUE(Coverage(set, kPositions) == expected);
  FreeRangeSet(&set);
}

}  // namespace
}  // namespace vaultix
