#include "engine/capture/range_set.h"

#include <cstring>

#include "engine/core/kernel_services.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

constexpr uint32_t kGrowthElements = 4;
constexpr uint32_t kElementBytes = sizeof(ByteRange);

ByteRange* Elements(RangeSet* set) { return reinterpret_cast<ByteRange*>(set); }

// end + 1 without overflow: an element ending at the last position,
// 0xFFFFFFFF, still has a successor position to compare against.
uint64_t After(uint32_t end) { return uint64_t{end} + 1; }

uint32_t Smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t Larger(uint32_t a, uint32_t b) { return a > b ? a : b; }

bool HasRoom(const RangeSet* set) { return set->count < set->capacity; }

// Moves elements index .. count − 1 up by one place and zeroes the opened
// element. The block must have room.
void OpenElement(RangeSet* set, uint32_t index) {
  ByteRange* el = Elements(set);
  std::memmove(&el[index + 1], &el[index], (set->count - index) * kElementBytes);
  set->count = static_cast<uint16_t>(set->count + 1);
  el[index] = {0, 0};
}

// Moves elements index + 1 .. count − 1 down by one place and zeroes the
// element that falls out of use.
void CloseElement(RangeSet* set, uint32_t index) {
  ByteRange* el = Elements(set);
  std::memmove(&el[index], &el[index + 1], (set->count - 1 - index) * kElementBytes);
  el[set->count - 1] = {0, 0};
  set->count = static_cast<uint16_t>(set->count - 1);
}

// Folds into element i every following element that it now overlaps or
// that directly continues it.
void MergeFollowing(RangeSet* set, uint32_t i) {
  ByteRange* el = Elements(set);
  while (i + 1 < set->count && After(el[i].end) >= el[i + 1].start) {
    el[i].end = Larger(el[i].end, el[i + 1].end);
    CloseElement(set, i + 1);
  }
}

// Gives the full block of *setPtr four more elements (the last growth only
// three, up to the 16-bit limit). The new block is allocated, filled from
// the set as it stands when the allocation returns, published through the
// owner's pointer, and only then is the old block freed: no other thread
// can be using a block the heap is working on. Answers 0 when the set was
// grown, or when it changed while the allocation waited so that this
// growth is not wanted (the caller looks at the set again either way); 8
// when there is no memory or the set is at the limit. Can wait.
uint32_t GrowSet(RangeSet** setPtr) {
  uint32_t capacity = (*setPtr)->capacity;
  if (capacity >= kRangeSetMaxElements) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t grown = capacity + kGrowthElements;
  if (grown > kRangeSetMaxElements) grown = kRangeSetMaxElements;
  auto* block = static_cast<RangeSet*>(MemAllocZero(grown * kElementBytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  RangeSet* current = *setPtr;
  if (current == nullptr || HasRoom(current) || current->capacity >= grown) {
    MemFree(block);  // another thread emptied, shrank or grew the set meanwhile
    return ERROR_SUCCESS;
  }
  std::memcpy(block, current, current->count * kElementBytes);
  block->capacity = static_cast<uint16_t>(grown);
  *setPtr = block;
  MemFree(current);
  return ERROR_SUCCESS;
}

// Makes the full set cover s .. e without a new element: the neighbour of
// the insertion point `index` with the smaller gap to the range is widened
// to reach it, then merged with what it touches. Answers 8 when there is no
// neighbour (a set without ranges cannot be full).
uint32_t WidenNeighbour(RangeSet* set, uint32_t index, uint32_t s, uint32_t e) {
  ByteRange* el = Elements(set);
  bool hasLeft = index > 1;
  bool hasRight = index < set->count;
  if (!hasLeft && !hasRight) return ERROR_NOT_ENOUGH_MEMORY;
  int64_t leftGap = hasLeft ? int64_t{s} - el[index - 1].end : INT64_MAX;
  int64_t rightGap = hasRight ? int64_t{el[index].start} - e : INT64_MAX;
  if (leftGap <= rightGap) {
    el[index - 1].end = Larger(el[index - 1].end, e);
    MergeFollowing(set, index - 1);
  } else {
    el[index].start = Smaller(el[index].start, s);
  }
  return ERROR_SUCCESS;
}

// The scan of AddRange over the set as it stands; nothing in it waits.
// Answers true when the range is recorded (merged, absorbed or inserted);
// false when it needs a new element at *index and the block is full.
bool AddInPlace(RangeSet* set, uint32_t s, uint32_t e, uint32_t* index) {
  ByteRange* el = Elements(set);
  for (uint32_t i = 1;; ++i) {
    if (i == set->count || e < el[i].start) {
      if (!HasRoom(set)) {
        *index = i;
        return false;
      }
      OpenElement(set, i);
      el[i] = {s, e};
      return true;
    }
    if (s > After(el[i].end)) continue;
    el[i].start = Smaller(s, el[i].start);
    el[i].end = Larger(e, el[i].end);
    if (i + 1 < set->count) MergeFollowing(set, i);  // appending to the last range: nothing follows
    return true;
  }
}

// Creates an empty set of four elements at *setPtr. Answers 0 when *setPtr
// is non-null afterwards (made here, or by another thread while the
// allocation waited), 8 when it is still null. Can wait.
uint32_t CreateSet(RangeSet** setPtr) {
  auto* block = static_cast<RangeSet*>(MemAllocZero(kGrowthElements * kElementBytes));
  if (*setPtr != nullptr) {
    if (block != nullptr) MemFree(block);
    return ERROR_SUCCESS;
  }
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  block->count = 1;
  block->capacity = kGrowthElements;
  *setPtr = block;
  return ERROR_SUCCESS;
}

uint32_t AddRangeImpl(RangeSet** setPtr, uint32_t s, uint32_t e, bool widenWithoutMemory) {
  if (setPtr == nullptr) return ERROR_INVALID_PARAMETER;
  bool mayGrow = true;
  for (;;) {
    if (*setPtr == nullptr) {
      uint32_t result = CreateSet(setPtr);
      if (result != ERROR_SUCCESS) return result;
      continue;  // look at it afresh: the allocation may have waited
    }
    RangeSet* set = *setPtr;
    uint32_t index = 0;
    if (AddInPlace(set, s, e, &index)) return ERROR_SUCCESS;
    if (set->capacity >= kRangeSetMaxElements) return WidenNeighbour(set, index, s, e);
    if (!mayGrow) return widenWithoutMemory ? WidenNeighbour(set, index, s, e) : ERROR_NOT_ENOUGH_MEMORY;
    // After a failed growth, one more look: another thread may have made
    // room while the allocation waited.
    if (GrowSet(setPtr) != ERROR_SUCCESS) mayGrow = false;
  }
}

enum class RemoveOutcome { Done, NeedsRoom };

// The scan of RemoveRange over the set as it stands; nothing in it waits.
// A split is only ever needed at the first element the range reaches, so
// NeedsRoom means the set has not been changed.
RemoveOutcome RemoveInPlace(RangeSet* set, uint32_t s, uint32_t e) {
  ByteRange* el = Elements(set);
  uint64_t from = s;  // the first position still to forget
  uint32_t i = 1;
  while (i < set->count && e >= el[i].start) {
    if (el[i].end < from) {
      ++i;
      continue;
    }
    if (from <= el[i].start) {
      if (e < el[i].end) {
        el[i].start = e + 1;
        break;
      }
      from = After(el[i].end);  // the element is covered
      CloseElement(set, i);
      continue;
    }
    if (e < el[i].end) {  // inside the element: split it
      if (!HasRoom(set)) return RemoveOutcome::NeedsRoom;
      OpenElement(set, i + 1);
      el[i + 1] = {e + 1, el[i].end};
    }
    uint32_t oldEnd = el[i].end;
    el[i].end = static_cast<uint32_t>(from - 1);  // from > start here, so no wrap
    from = After(oldEnd);
    ++i;
  }
  return RemoveOutcome::Done;
}

}  // namespace

uint32_t AddRange(RangeSet** set, uint32_t s, uint32_t e) { return AddRangeImpl(set, s, e, false); }

uint32_t AddRangeWidening(RangeSet** set, uint32_t s, uint32_t e) { return AddRangeImpl(set, s, e, true); }

uint32_t RemoveRange(RangeSet** setPtr, uint32_t s, uint32_t e) {
  if (setPtr == nullptr) return ERROR_INVALID_PARAMETER;
  bool mayGrow = true;
  for (;;) {
    RangeSet* set = *setPtr;
    if (set == nullptr) return ERROR_SUCCESS;
    if (RemoveInPlace(set, s, e) == RemoveOutcome::Done) break;
    if (!mayGrow) return ERROR_NOT_ENOUGH_MEMORY;
    // Forgetting is idempotent, so after a growth (which may have waited)
    // the scan simply runs again over the set as it then stands.
    if (GrowSet(setPtr) != ERROR_SUCCESS) mayGrow = false;
  }
  RangeSet* set = *setPtr;
  if (set->count == 1) {
    *setPtr = nullptr;  // unhooked before the heap sees it
    MemFree(set);
  }
  return ERROR_SUCCESS;
}

uint32_t RangeInsertAt(RangeSet** setPtr, uint32_t index) {
  if (setPtr == nullptr) return ERROR_INVALID_PARAMETER;
  bool mayGrow = true;
  for (;;) {
    RangeSet* set = *setPtr;
    if (set == nullptr || index < 1 || index > set->count) return ERROR_INVALID_PARAMETER;
    if (HasRoom(set)) {
      OpenElement(set, index);
      return ERROR_SUCCESS;
    }
    if (!mayGrow) return ERROR_NOT_ENOUGH_MEMORY;
    if (GrowSet(setPtr) != ERROR_SUCCESS) mayGrow = false;
  }
}

uint32_t RangeRemoveAt(RangeSet** setPtr, uint32_t index) {
  if (setPtr == nullptr) return ERROR_INVALID_PARAMETER;
  RangeSet* set = *setPtr;
  if (set == nullptr || index < 1 || index >= set->count) return ERROR_INVALID_PARAMETER;
  CloseElement(set, index);
  return ERROR_SUCCESS;
}

uint32_t TakeFirstChunk(RangeSet** setPtr, uint32_t maxBytes, uint32_t* start, uint32_t* end) {
  if (start != nullptr) *start = 0;
  if (end != nullptr) *end = 0;
  if (setPtr == nullptr || start == nullptr || end == nullptr || maxBytes == 0) return ERROR_INVALID_PARAMETER;
  RangeSet* set = *setPtr;
  if (set == nullptr || set->count < 2) return ERROR_NO_MORE_FILES;
  ByteRange& first = Elements(set)[1];
  // In 64 bits: a chunk at the top of the range may reach 0xFFFFFFFF.
  uint64_t chunkEnd = uint64_t{first.start} + maxBytes - 1;
  if (chunkEnd > first.end) chunkEnd = first.end;
  *start = first.start;
  *end = static_cast<uint32_t>(chunkEnd);
  if (chunkEnd == first.end) {
    CloseElement(set, 1);
  } else {
    first.start = static_cast<uint32_t>(chunkEnd + 1);
  }
  return ERROR_SUCCESS;
}

uint32_t FreeRangeSet(RangeSet** setPtr) {
  if (setPtr == nullptr) return ERROR_INVALID_PARAMETER;
  RangeSet* set = *setPtr;
  *setPtr = nullptr;  // unhooked before the heap sees it
  if (set != nullptr) MemFree(set);
  return ERROR_SUCCESS;
}

uint32_t RangeCount(const RangeSet* set) { return set == nullptr || set->count == 0 ? 0 : set->count - 1u; }

ByteRange RangeAt(const RangeSet* set, uint32_t n) {
  if (n >= RangeCount(set)) return {0, 0};
  return RangeElements(set)[n + 1];
}

}  // namespace vaultix
