// Modified-range sets: which bytes of a live file its store copy still
// lacks. A VolumeFile owns at most one, through its `ranges` pointer.
//
// A set is one heap block of 8-byte elements. Element 0 is the header
// (RangeSet); elements 1 .. count − 1 are inclusive byte ranges (ByteRange),
// sorted by start, never overlapping. Positions are unsigned 32-bit, every
// one a file can have: 0 .. 0xFFFFFFFF. A range may end at 0xFFFFFFFF; the
// position after it is compared in 64 bits, so it never wraps to 0.
// Elements count .. capacity − 1 are zero. Neighbouring ranges may touch:
// a new range that begins right after an element (s = end + 1) merges into
// it, one that ends right before an element (e = start − 1) is inserted in
// front of it as an element of its own.
//
// Every operation takes the address of the owner's pointer, because growing
// moves the block and emptying frees it (the pointer then becomes null).
//
// Threads. A set has no lock: writes are recorded on the writer's thread
// while the worker takes chunks under the file's lock. Only the heap calls
// inside can wait; every change to the set is made between them, so each
// step runs as a unit. After any heap call an operation reads the owner's
// pointer again and works on the set as it then stands, and a live block is
// never handed to the heap: growth allocates the larger block, copies and
// publishes it, and frees the old block only once nothing can reach it; an
// emptied set is unhooked before it is freed. Callers keep no pointer into
// a set across a call that can wait; they go back through the owner's field.
//
// Limit. count and capacity are 16 bits: a set holds at most 65 535
// elements, 65 534 ranges. Capacity grows 4, 8, … 65 532, then to 65 535.
// When a full set would need another element:
//   - AddRange and AddRangeWidening widen the neighbouring element nearest
//     to the new range (the one before it when both are as near) so that it
//     covers the range too (merging what it then touches) and answer 0. The bytes between the two are recorded as
//     well: copying a few unchanged bytes again is harmless, losing a
//     changed one is not.
//   - RemoveRange that would split an element answers 8 and changes
//     nothing: the bytes stay recorded.
//
// An element ending at 0xFFFFFFFF is an ordinary range: a new range that
// begins before its start extends it downwards like any other, and a
// removal or a chunk take cuts it like any other. Every operation expects
// start ≤ end.
#pragma once

#include <cstdint>

namespace vaultix {

// Element 0 of a set.
struct RangeSet {
  uint16_t count;     // elements in use, the header included (1: no range)
  uint16_t capacity;  // elements the block has room for, the header included
  uint32_t reserved;  // zero
};

// Elements 1 and up: positions start .. end, both included.
struct ByteRange {
  uint32_t start;
  uint32_t end;
};

static_assert(sizeof(RangeSet) == 8 && sizeof(ByteRange) == 8, "a set is an array of 8-byte elements");

constexpr uint32_t kRangeSetMaxElements = 0xFFFF;
constexpr uint32_t kRangeSetMaxRanges = kRangeSetMaxElements - 1;
constexpr uint32_t kRangeLastPosition = 0xFFFFFFFF;  // the highest position a range can hold

// Records positions s .. e. A null *set gets a new block of four elements
// (room for three ranges), so the call that creates a set cannot then fail
// to grow it. Answers 0; 8 when there was no memory for a new set (*set
// stays null) or to grow it (the set keeps its previous content and stays
// valid); 87 for a null `set`. A full set widens a neighbour instead (above).
// Can wait (heap).
uint32_t AddRange(RangeSet** set, uint32_t s, uint32_t e);

// AddRange that never loses a range for lack of memory once a set exists:
// when the block cannot grow, the nearest neighbouring element is widened
// to cover s .. e (bytes in between are recorded too) and the answer is 0.
// Answers 8 only when *set is null and no block could be allocated (it
// stays null). Used to put back a chunk whose copy failed. Can wait (heap).
uint32_t AddRangeWidening(RangeSet** set, uint32_t s, uint32_t e);

// Forgets positions s .. e. When no range is left the block is freed and
// *set becomes null. Answers 0 (also for a null *set: nothing to forget);
// 8 when an element would have to be split and the block could not grow
// (no memory, or the set is full): the set is unchanged and still valid;
// 87 for a null `set`. Can wait (heap).
uint32_t RemoveRange(RangeSet** set, uint32_t s, uint32_t e);

// Opens a zero element at `index` (1 ≤ index ≤ count), moving the elements
// from `index` on up by one; the caller fills it. Grows the block by four
// elements first when it is full. Answers 0; 8 when it could not grow (set
// unchanged and valid); 87 for a null set or an index out of range. Growing
// can wait: a caller sharing the set with other threads checks its contents
// again after a call that grew it.
uint32_t RangeInsertAt(RangeSet** set, uint32_t index);

// Closes the element at `index` (1 ≤ index < count): moves the elements
// after it down, zeroes the freed last element. The block never shrinks and
// is not freed, even when no range is left. Answers 0, or 87 for a null set
// or an index out of range. Does not wait.
uint32_t RangeRemoveAt(RangeSet** set, uint32_t index);

// Takes up to `maxBytes` positions off the front of the first range for the
// copy job: stores the chunk's first and last position in *start and *end
// and shrinks the first range by it, or removes the range when the chunk
// is all of it. Never allocates and never frees: a set emptied here stays
// allocated with count 1, so a chunk whose copy failed can be put back
// (AddRangeWidening) without needing memory for a new set. Taking the chunk
// before reading the live file means a write landing during the copy adds
// its own range again and nothing subtracts it afterwards.
// Answers 0 with the chunk; 18 when *set is null or holds no range; 87 for
// null arguments or a `maxBytes` of 0. On failure *start and *end are 0.
// Does not wait.
uint32_t TakeFirstChunk(RangeSet** set, uint32_t maxBytes, uint32_t* start, uint32_t* end);

// Frees the set, if any, and makes *set null (unhooked first, then freed).
// Answers 0, or 87 for a null `set`. Can wait (heap).
uint32_t FreeRangeSet(RangeSet** set);

// Number of ranges of `set` (count − 1); 0 for a null set. Does not wait.
uint32_t RangeCount(const RangeSet* set);

// The nth range of `set`, counted from 0 (element n + 1); {0, 0} when n is
// not below RangeCount(set). Does not wait.
ByteRange RangeAt(const RangeSet* set, uint32_t n);

// The elements of `set` as an array (index 0 is the header's place, ranges
// from 1, zero elements up to capacity − 1). For code that walks a set
// between two calls that can wait.
inline const ByteRange* RangeElements(const RangeSet* set) { return reinterpret_cast<const ByteRange*>(set); }

}  // namespace vaultix
