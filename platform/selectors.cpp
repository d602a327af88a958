/*
 * Keeps a fixed table of base and limit pairs behind one mutex and hands out 16-bit selectors that
 * index it. AllocateSelector fills the first free slot, Map_Flat decodes a selector back to its
 * slot and adds the offset, and FreeSelector clears the slot for reuse. A base of 0 marks a slot
 * as free.
 */
#include "platform/selectors.h"
#include "platform/thread_safety.h"

#include <mutex>

namespace vaultix::platform {
namespace {

struct Descriptor {
  FlatAddress base;
  uint32_t limit;
};

constexpr uint32_t kSelectors = 256;

struct SelectorTable {
  Mutex mutex;
  Descriptor entries[kSelectors] GUARDED_BY(mutex) = {};
};

SelectorTable& Table() {
  static SelectorTable* t = new SelectorTable;
  return *t;
}

// Selectors look like the kernel's local-descriptor selectors for ring 3:
// index << 3, table bit and privilege 3.
uint16_t SelectorOf(uint32_t index) { return static_cast<uint16_t>((index << 3) | 7); }

}  // namespace

uint16_t AllocateSelector(FlatAddress base, uint32_t limit) {
  if (base == 0) return 0;
  SelectorTable& t = Table();
  MutexLock lock(t.mutex);
  // Slot 0 is never handed out, so the first selector is (1 << 3) | 7 = 15.
  for (uint32_t i = 1; i < kSelectors; ++i) {
    if (t.entries[i].base == 0) {
      t.entries[i] = {base, limit};
      return SelectorOf(i);
    }
  }
  return 0;
}

void FreeSelector(uint16_t selector) {
  uint32_t index = selector >> 3;
  if ((selector & 7) != 7 || index == 0 || index >= kSelectors) return;
  SelectorTable& t = Table();
  MutexLock lock(t.mutex);
  t.entries[index] = {};
}

}  // namespace vaultix::platform

namespace vaultix::vmm {

uint32_t Map_Flat(uint16_t selector, uint32_t offset) {
  using namespace platform;
  uint32_t index = selector >> 3;
  if ((selector & 7) != 7 || index == 0 || index >= kSelectors) return 0xFFFFFFFF;
  SelectorTable& t = Table();
  MutexLock lock(t.mutex);
  const Descriptor& d = t.entries[index];
  // The limit is inclusive: with limit 0xFFF, offset 0xFFF maps and 0x1000 is refused.
  if (d.base == 0 || offset > d.limit) return 0xFFFFFFFF;
  return d.base + offset;
}

}  // namespace vaultix::vmm
