// Fuzzes the modified-range sets against a plain model: sequences of
// AddRange, AddRangeWidening, RemoveRange, TakeFirstChunk and FreeRangeSet,
// some with the next heap allocation made to fail. After every operation
// the set's bytes must equal the model's (a set of disjoint, merged 64-bit
// intervals), except where a widening is allowed to record more: then the
// extra bytes must lie in the gap next to the new range, no byte may be
// lost, and the model takes the set's content from there on.
//
// Input: a sequence of operations, each an op byte then its operands.
//   op & 7: 0,1 AddRange  2 AddRangeWidening  3,4 RemoveRange
//           5 TakeFirstChunk  6 FreeRangeSet  7 AddRange of a run of
//           disjoint ranges (grows the block quickly)
//   op & 8: positions anywhere in 0 .. 0xFFFFFFFF, else small ones
//   op & 32: with op & 8, positions near 2 GiB or near 0xFFFFFFFF
//   op & 16: the operation's first heap allocation fails
// Positions always satisfy start <= end, as the engine's callers do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/capture/range_set.h"
#include "platform/heap.h"
#include "platform/processor.h"

namespace {

using namespace vaultix;

using Intervals = std::vector<std::pair<int64_t, int64_t>>;  // sorted, disjoint, not touching

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "range set: %s\n", what);
  std::abort();
}

Intervals Normalize(Intervals v) {
  std::sort(v.begin(), v.end());
  Intervals out;
  for (auto& r : v) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Intervals Add(const Intervals& m, int64_t s, int64_t e) {
  Intervals v = m;
  v.push_back({s, e});
  return Normalize(v);
}

Intervals Subtract(const Intervals& m, int64_t s, int64_t e) {
  Intervals out;
  for (auto& r : m) {
    if (r.second < s || r.first > e) {
      out.push_back(r);
      continue;
    }
    if (r.first < s) out.push_back({r.first, s - 1});
    if (r.second > e) out.push_back({e + 1, r.second});
  }
  return out;
}

// Whether every byte of `small` is in `big`.
bool Contains(const Intervals& big, const Intervals& small) {
  Intervals rest = small;
  for (auto& r : big) rest = Subtract(rest, r.first, r.second);
  return rest.empty();
}

// The set's content, after checking the layout that every operation keeps.
Intervals Content(const RangeSet* set) {
  if (set == nullptr) return {};
  if (set->count < 1 || set->count > set->capacity) Fail("count outside 1 .. capacity");
  if (set->capacity % 4 != 0 && set->capacity != kRangeSetMaxElements) Fail("capacity not grown by fours");
  if (set->reserved != 0) Fail("header's reserved word not zero");
  const ByteRange* e = RangeElements(set);
  Intervals v;
  for (uint32_t i = 1; i < set->count; ++i) {
    if (e[i].end < e[i].start) Fail("element with end before start");
    if (i > 1 && e[i].start <= e[i - 1].end) Fail("elements overlap or are out of order");
    v.push_back({e[i].start, e[i].end});
  }
  for (uint32_t i = set->count; i < set->capacity; ++i) {
    if (e[i].start != 0 || e[i].end != 0) Fail("element beyond count not zero");
  }
  return Normalize(v);
}

struct Reader {
  const uint8_t* p;
  size_t left;
  uint32_t Byte() { return left ? (--left, *p++) : 0; }
  uint32_t Word() { return Byte() | Byte() << 8; }
  uint32_t Dword() { return Word() | Word() << 16; }
};

constexpr int64_t kLastPosition = 0xFFFFFFFF;

// A position near one of the edges where 32-bit arithmetic goes wrong: 0,
// 2 GiB (the sign bit) and the last position.
int64_t NearEdge(Reader& in) {
  static const int64_t edges[] = {0, 0x80000000, kLastPosition};
  int64_t edge = edges[in.Byte() % 3];
  int64_t at = edge + static_cast<int64_t>(in.Word() % 2048) - 1024;
  return std::clamp<int64_t>(at, 0, kLastPosition);
}

void Range(Reader& in, bool big, bool edges, uint32_t* s, uint32_t* e) {
  int64_t start, length;
  if (big && edges) {
    start = NearEdge(in);
    length = in.Byte() % 2 ? in.Word() % 2048 : int64_t{in.Word()} << (in.Byte() % 17);
  } else if (big) {
    start = in.Dword();
    length = int64_t{in.Word()} << (in.Byte() % 17);
  } else {
    start = in.Word() % 1024;
    length = in.Byte() % 64;
  }
  int64_t end = std::min<int64_t>(start + length, kLastPosition);
  *s = static_cast<uint32_t>(start);
  *e = static_cast<uint32_t>(end);
}

// The gap on either side of [s, e] up to the model's nearest intervals:
// where a widening may record bytes that were never added.
Intervals Gaps(const Intervals& m, int64_t s, int64_t e) {
  int64_t before = -1, after = kLastPosition + 1;
  for (auto& r : m) {
    if (r.second < s) before = std::max(before, r.second);
    if (r.first > e) after = std::min(after, r.first);
  }
  Intervals g;
  if (before + 1 <= s - 1) g.push_back({before + 1, s - 1});
  if (e + 1 <= after - 1) g.push_back({e + 1, after - 1});
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Ring0Scope ring0;
  Reader in{data, size};
  RangeSet* set = nullptr;
  Intervals model;
  platform::HeapMark mark = platform::HeapMarkNow();
  for (uint32_t ops = 0; in.left != 0 && ops < 512; ++ops) {
    uint32_t op = in.Byte();
    bool big = op & 8;
    bool fault = op & 16;
    bool edges = op & 32;
    uint32_t s = 0, e = 0;
    uint32_t r = 0;
    Intervals before = model;
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        Range(in, big, edges, &s, &e);
        bool widening = (op & 7) == 2;
        bool full = RangeCount(set) == kRangeSetMaxRanges;
        bool existed = set != nullptr;
        if (fault) platform::HeapFailNth(1);
        r = widening ? AddRangeWidening(&set, s, e) : AddRange(&set, s, e);
        platform::HeapClearFaults();
        Intervals now = Content(set);
        Intervals wanted = Add(model, s, e);
        if (r == 0) {
          if (set == nullptr) Fail("an addition left no set");
          if (now != wanted) {
            // Only a widening may record more than was added, and only next to the range.
            if (!(widening || full) || !Contains(now, wanted)) Fail("addition lost or changed bytes");
            Intervals extra = now;
            for (auto& w : wanted) extra = Subtract(extra, w.first, w.second);
            if (!Contains(Gaps(model, s, e), extra)) Fail("widening recorded bytes away from the new range");
          }
          model = now;
        } else if (r == 8) {
          if (!fault) Fail("addition answered 8 without a heap fault");
          if (widening && existed) Fail("a widening addition lost its range to the heap");
          if (now != model) Fail("a failed addition changed the set");
        } else {
          Fail("addition answered neither 0 nor 8");
        }
        break;
      }
      case 3:
      case 4: {
        Range(in, big, edges, &s, &e);
        if (fault) platform::HeapFailNth(1);
        r = RemoveRange(&set, s, e);
        platform::HeapClearFaults();
        Intervals now = Content(set);
        if (r == 0) {
          if (now != Subtract(model, s, e)) Fail("removal left the wrong bytes");
          if (set != nullptr && RangeCount(set) == 0) Fail("an emptied set was kept");
          model = now;
        } else if (r == 8) {
          if (!fault && RangeCount(set) != kRangeSetMaxRanges) Fail("removal answered 8 without a heap fault");
          if (now != model) Fail("a failed removal changed the set");
        } else {
          Fail("removal answered neither 0 nor 8");
        }
        break;
      }
      case 5: {
        uint32_t maxBytes = big ? in.Dword() : in.Byte();
        uint32_t cs = 7, ce = 7;
        r = TakeFirstChunk(&set, maxBytes, &cs, &ce);
        Intervals now = Content(set);
        if (maxBytes == 0) {
          if (r != 87) Fail("a chunk of 0 bytes was not refused");
        } else if (model.empty()) {
          if (r != 18 || cs != 0 || ce != 0) Fail("a chunk from an empty set");
        } else {
          if (r != 0) Fail("no chunk from a set with ranges");
          if (cs != model.front().first) Fail("the chunk does not start at the first position");
          if (ce < cs || int64_t{ce} - cs + 1 > maxBytes) Fail("the chunk is larger than asked");
          if (!Contains(model, {{cs, ce}})) Fail("the chunk holds bytes that were not recorded");
          if (set == nullptr) Fail("taking a chunk freed the set");
          model = Subtract(model, cs, ce);
        }
        if (now != model) Fail("taking a chunk left the wrong bytes");
        break;
      }
      case 6:
        if (FreeRangeSet(&set) != 0 || set != nullptr) Fail("freeing left a set");
        model.clear();
        break;
      case 7: {
        // A run of disjoint ranges with gaps, appended or interleaved.
        uint32_t n = in.Byte() % 64 + 1;
        int64_t start = big ? (edges ? NearEdge(in) : in.Dword()) : in.Word();
        uint32_t stride = in.Byte() % 16 + 2;
        start = std::min<int64_t>(start, kLastPosition - int64_t{n} * stride);  // the run stays below the top
        Intervals added = model;
        for (uint32_t i = 0; i < n; ++i) {
          int64_t a = start + int64_t{i} * stride;
          if (AddRange(&set, static_cast<uint32_t>(a), static_cast<uint32_t>(a)) != 0) Fail("a run's addition failed");
          added.push_back({a, a});
        }
        model = Normalize(added);
        if (Content(set) != model) Fail("a run of additions left the wrong bytes");
        break;
      }
    }
  }
  if (FreeRangeSet(&set) != 0 || set != nullptr) Fail("the final free left a set");
  if (platform::HeapBlocksSince(mark) != 0) Fail("heap blocks leaked");
  return 0;
}
