/*
 * Hands out blocks from one 64 MiB mapping and checks addresses against them. Two maps keyed by
 * offset from the base share a mutex: free ranges, and live blocks with the size asked for.
 * Allocation moves a first-fit piece from the first map to the second; freeing moves it back and
 * joins its neighbours. Address lookups search only the live blocks. If the mapping fails, the
 * base stays null and every allocation answers 0.
 */
#include "platform/flat_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/thread_safety.h"
#include "platform/win32_errors.h"

namespace vaultix::platform {
namespace {

constexpr uint64_t kRegionBytes = 64ull << 20;

struct Region {
  Mutex mutex;
  uint8_t* base = nullptr;
  std::map<uint64_t, uint64_t> freeRanges GUARDED_BY(mutex);  // offset -> size, coalesced
  std::map<uint64_t, uint64_t> liveBlocks
      GUARDED_BY(mutex);  // offset -> size asked for (bounds are checked against it)
};

// Maps the region on first use: below 2 GiB where the kernel offers it,
// otherwise at a hint below 4 GiB; an address above 4 GiB is refused.
Region& State() {
  static Region* region = [] {
    auto* r = new Region;
    void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) + kRegionBytes > 0xFFFFFFFFull) {
      if (p != MAP_FAILED) munmap(p, kRegionBytes);
      p = mmap(reinterpret_cast<void*>(0x60000000), kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
               -1, 0);
    }
    // Without MAP_FIXED the address above is only a hint, so the result is checked again. The
    // initializer runs once, so a failure is not retried.
    if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) + kRegionBytes <= 0xFFFFFFFFull) {
      r->base = static_cast<uint8_t*>(p);
      MutexLock lock(r->mutex);  // not shared yet; taken so that every use of the ranges is under it
      // The first 16 bytes stay unused as a guard before the first block.
      r->freeRanges.emplace(16, kRegionBytes - 16);
    }
    return r;
  }();
  return *region;
}

// 1 and 16 give 16, 17 gives 32. Offsets start at 16 and move by these sizes, which keeps blocks
// 16-byte aligned.
uint64_t RoundUp(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

}  // namespace

FlatAddress FlatAlloc(uint32_t size) {
  if (size == 0) return 0;
  Region& r = State();
  MutexLock lock(r.mutex);
  if (r.base == nullptr) return 0;
  uint64_t need = RoundUp(size);
  for (auto it = r.freeRanges.begin(); it != r.freeRanges.end(); ++it) {
    if (it->second < need) continue;
    uint64_t offset = it->first;
    uint64_t rest = it->second - need;
    r.freeRanges.erase(it);
    // On a fresh region, a request for 20 bytes takes 32 at offset 16 and leaves the free range
    // starting at 48.
    if (rest != 0) r.freeRanges.emplace(offset + need, rest);
    r.liveBlocks.emplace(offset, size);
    std::memset(r.base + offset, 0, need);
    return static_cast<FlatAddress>(reinterpret_cast<uintptr_t>(r.base + offset));
  }
  return 0;
}

uint32_t FlatFree(FlatAddress address) {
  Region& r = State();
  MutexLock lock(r.mutex);
  if (r.base == nullptr || address < reinterpret_cast<uintptr_t>(r.base)) return ERROR_INVALID_PARAMETER;
  uint64_t offset = address - reinterpret_cast<uintptr_t>(r.base);
  auto live = r.liveBlocks.find(offset);
  if (live == r.liveBlocks.end()) return ERROR_INVALID_PARAMETER;
  uint64_t size = RoundUp(live->second);
  r.liveBlocks.erase(live);
  // With free ranges 16..47 and 64..79, freeing a 10-byte block at 48 first joins the following
  // range (size 16 + 16), then the preceding one, leaving a single range of 64 bytes at 16.
  auto next = r.freeRanges.lower_bound(offset);
  if (next != r.freeRanges.end() && next->first == offset + size) {  // join the following range
    size += next->second;
    next = r.freeRanges.erase(next);
  }
  if (next != r.freeRanges.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {  // join the preceding range
      prev->second += size;
      return ERROR_SUCCESS;
    }
  }
  r.freeRanges.emplace(offset, size);
  return ERROR_SUCCESS;
}

void* FlatPointer(FlatAddress address, uint32_t size) {
  Region& r = State();
  MutexLock lock(r.mutex);
  if (r.base == nullptr || address < reinterpret_cast<uintptr_t>(r.base)) return nullptr;
  uint64_t offset = address - reinterpret_cast<uintptr_t>(r.base);
  auto it = r.liveBlocks.upper_bound(offset);
  if (it == r.liveBlocks.begin()) return nullptr;
  --it;
  uint64_t end = it->first + it->second;
  // The limit is the size asked for, not the rounded one: in a 20-byte block, 4 bytes at its
  // offset 16 pass and 5 do not. Size 0 counts as 1, so the address just past the end is refused.
  if (offset + (size != 0 ? uint64_t{size} : 1) > end) return nullptr;
  return r.base + offset;
}

uint32_t FlatRoom(FlatAddress address) {
  Region& r = State();
  MutexLock lock(r.mutex);
  if (r.base == nullptr || address < reinterpret_cast<uintptr_t>(r.base)) return 0;
  uint64_t offset = address - reinterpret_cast<uintptr_t>(r.base);
  auto it = r.liveBlocks.upper_bound(offset);
  if (it == r.liveBlocks.begin()) return 0;
  --it;
  uint64_t end = it->first + it->second;
  return offset < end ? static_cast<uint32_t>(end - offset) : 0;
}

FlatAddress FlatAddressOf(const void* pointer) {
  Region& r = State();
  auto p = reinterpret_cast<uintptr_t>(pointer);
  {
    // The full-width pointer is checked before the cast below can drop its high bits. The lock
    // ends here because FlatPointer takes the same mutex.
    MutexLock lock(r.mutex);
    if (r.base == nullptr || p < reinterpret_cast<uintptr_t>(r.base) ||
        p >= reinterpret_cast<uintptr_t>(r.base) + kRegionBytes)
      return 0;
  }
  auto address = static_cast<FlatAddress>(p);
  return FlatPointer(address, 0) != nullptr ? address : 0;
}

uint64_t FlatBytesFree() {
  Region& r = State();
  MutexLock lock(r.mutex);
  uint64_t total = 0;
  // This is a sum over separate ranges, so one allocation of that size can still fail.
  for (auto& [offset, size] : r.freeRanges) total += size;
  return total;
}

}  // namespace vaultix::platform
