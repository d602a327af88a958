// The system heap (the kernel's _HeapAllocate family; C++ reserves names
// that begin with an underscore and a capital, so the platform drops it).
//
// Blocks come from the C heap behind a small header that records their size
// and their place in the accounting. Every heap call is a call that can
// wait: it gives the processor up while the C heap works, except inside a
// time-out callback, where it allocates without releasing. Thread-safe.
//
// Fault injection works like a countdown: arm it to fail the Nth allocation
// from now (HeapFailNth) or every one from the Nth on (HeapFailFrom); both
// HeapAllocate and HeapReAllocate count as allocations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultix::vmm {

constexpr uint32_t HEAPZEROINIT = 0x00000001;

// A block of `size` bytes, zero-filled when flags has HEAPZEROINIT; nullptr
// when no memory (or an injected fault). A size of 0 gets nullptr.
void* HeapAllocate(uint32_t size, uint32_t flags);

// Resizes `block` to `size` bytes; the block may move. With HEAPZEROINIT the
// bytes beyond the old size are zero. On failure answers nullptr and the old
// block stays valid and owned by the caller. A null block gets nullptr.
void* HeapReAllocate(void* block, uint32_t size, uint32_t flags);

// Returns `block` to the heap. Answers non-zero on success, 0 for a null or
// foreign block (which is left alone).
uint32_t HeapFree(void* block, uint32_t flags);

}  // namespace vaultix::vmm

namespace vaultix::platform {

// Arms the fault: the nth allocation from now fails (n = 1 is the next one),
// the others succeed. Replaces any armed fault. n = 0 disarms.
void HeapFailNth(uint64_t n);

// Arms the fault: every allocation from the nth from now on fails.
void HeapFailFrom(uint64_t n);

// Disarms any fault.
void HeapClearFaults();

// Allocations attempted since the last Arm/Clear call or since start.
uint64_t HeapAllocationsSinceArm();

// Allocations that failed because of an injected fault, since start.
uint64_t HeapInjectedFailures();

// Accounting of live blocks.
struct HeapUsage {
  uint64_t liveBlocks;
  uint64_t liveBytes;
};
HeapUsage GetHeapUsage();

// A mark in the heap's allocation sequence. HeapBlocksSince(mark) counts the
// blocks that were allocated after the mark and are still live: a leak check
// takes a mark, runs the code and expects 0.
using HeapMark = uint64_t;
HeapMark HeapMarkNow();
uint64_t HeapBlocksSince(HeapMark mark);

// Calls `visit(block, size, sequence, context)` for every live block
// allocated after `mark`, oldest first, so that a failing leak check can
// say what it found. `visit` must not call the heap.
void HeapForEachSince(HeapMark mark, void (*visit)(const void* block, uint32_t size, uint64_t sequence, void* context),
                      void* context);

}  // namespace vaultix::platform
