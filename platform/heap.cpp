#include "platform/heap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/processor.h"
#include "platform/thread_safety.h"

namespace vaultix {
namespace {

constexpr uint64_t kMagic = 0x5658484541504B31ull;  // "VXHEAPK1"

// Header in front of every block; live blocks form a list, oldest first.
struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t sequence;
  BlockHeader* prev;
  BlockHeader* next;
  uint32_t size;
};

struct HeapState {
  Mutex mutex;
  BlockHeader head GUARDED_BY(mutex){0, 0, &head, &head, 0};
  uint64_t sequence GUARDED_BY(mutex) = 0;
  uint64_t liveBlocks GUARDED_BY(mutex) = 0;
  uint64_t liveBytes GUARDED_BY(mutex) = 0;
  uint64_t sinceArm GUARDED_BY(mutex) = 0;
  uint64_t failAt GUARDED_BY(mutex) = 0;      // 0: no fault armed
  bool failOnward GUARDED_BY(mutex) = false;  // fail every allocation from failAt on
  uint64_t injected GUARDED_BY(mutex) = 0;
};

HeapState& State() {
  static HeapState* state = new HeapState;  // never destroyed: threads may outlive statics
  return *state;
}

// Counts one allocation attempt; true when the armed fault makes it fail.
bool CountAndCheckFault(HeapState& s) REQUIRES(s.mutex) {
  ++s.sinceArm;
  bool fail = s.failAt != 0 && (s.sinceArm == s.failAt || (s.failOnward && s.sinceArm > s.failAt));
  if (fail) ++s.injected;
  return fail;
}

void Link(HeapState& s, BlockHeader* h) REQUIRES(s.mutex) {
  h->magic = kMagic;
  h->sequence = ++s.sequence;
  h->prev = s.head.prev;
  h->next = &s.head;
  s.head.prev->next = h;
  s.head.prev = h;
  ++s.liveBlocks;
  s.liveBytes += h->size;
}

void Unlink(HeapState& s, BlockHeader* h) REQUIRES(s.mutex) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
  h->magic = 0;
  --s.liveBlocks;
  s.liveBytes -= h->size;
}

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

// The heap never really waits, but it is a waiting service of the kernel:
// it gives the processor up, except inside a time-out callback.
using HeapCall = platform::ProcessorReleased;
constexpr auto kHeapRule = platform::InTimeoutCallbackThen::KeepProcessor;

}  // namespace

namespace vmm {

void* HeapAllocate(uint32_t size, uint32_t flags) {
  if (size == 0) return nullptr;
  HeapCall call(kHeapRule);
  HeapState& s = State();
  {
    MutexLock lock(s.mutex);
    if (CountAndCheckFault(s)) return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  void* block = h + 1;
  if (flags & HEAPZEROINIT) std::memset(block, 0, size);
  MutexLock lock(s.mutex);
  Link(s, h);
  return block;
}

void* HeapReAllocate(void* block, uint32_t size, uint32_t flags) {
  if (block == nullptr || size == 0) return nullptr;
  HeapCall call(kHeapRule);
  HeapState& s = State();
  BlockHeader* old = HeaderOf(block);
  uint32_t oldSize;
  {
    MutexLock lock(s.mutex);
    if (old->magic != kMagic) return nullptr;
    if (CountAndCheckFault(s)) return nullptr;
    oldSize = old->size;
  }
  // A fresh block and a copy, so that a failure leaves the old one intact
  // and a moved block is always a new address (stale pointers show up).
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  std::memcpy(h + 1, block, oldSize < size ? oldSize : size);
  if ((flags & HEAPZEROINIT) && size > oldSize)
    std::memset(reinterpret_cast<char*>(h + 1) + oldSize, 0, size - oldSize);
  {
    MutexLock lock(s.mutex);
    Unlink(s, old);
    Link(s, h);
  }
  std::free(old);
  return h + 1;
}

uint32_t HeapFree(void* block, uint32_t /*flags*/) {
  if (block == nullptr) return 0;
  HeapCall call(kHeapRule);
  HeapState& s = State();
  BlockHeader* h = HeaderOf(block);
  {
    MutexLock lock(s.mutex);
    if (h->magic != kMagic) return 0;
    Unlink(s, h);
  }
  std::free(h);
  return 1;
}

}  // namespace vmm

namespace platform {

void HeapFailNth(uint64_t n) {
  HeapState& s = State();
  MutexLock lock(s.mutex);
  s.sinceArm = 0;
  s.failAt = n;
  s.failOnward = false;
}

void HeapFailFrom(uint64_t n) {
  HeapState& s = State();
  MutexLock lock(s.mutex);
  s.sinceArm = 0;
  s.failAt = n;
  s.failOnward = n != 0;
}

void HeapClearFaults() { HeapFailNth(0); }

uint64_t HeapAllocationsSinceArm() {
  HeapState& s = State();
  MutexLock lock(s.mutex);
  return s.sinceArm;
}

uint64_t HeapInjectedFailures() {
  HeapState& s = State();
  MutexLock lock(s.mutex);
  return s.injected;
}

HeapUsage GetHeapUsage() {
  HeapState& s = State();
  MutexLock lock(s.mutex);
  return {s.liveBlocks, s.liveBytes};
}

HeapMark HeapMarkNow() {
  HeapState& s = State();
  MutexLock lock(s.mutex);
  return s.sequence;
}

uint64_t HeapBlocksSince(HeapMark mark) {
  uint64_t n = 0;
  HeapForEachSince(
      mark, [](const void*, uint32_t, uint64_t, void* c) { ++*static_cast<uint64_t*>(c); }, &n);
  return n;
}

void HeapForEachSince(HeapMark mark, void (*visit)(const void*, uint32_t, uint64_t, void*), void* context) {
  HeapState& s = State();
  MutexLock lock(s.mutex);
  for (BlockHeader* h = s.head.next; h != &s.head; h = h->next) {
    if (h->sequence > mark) visit(h + 1, h->size, h->sequence, context);
  }
}

}  // namespace platform
}  // namespace vaultix
