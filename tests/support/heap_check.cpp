/*
 * Turns heap blocks still live since a recorded mark into test failures, and repeats that check
 * around every round of an allocation-fault sweep. Each round takes a fresh mark before arming the
 * fault, so a leak is reported against the n that caused it.
 */
#include "tests/support/heap_check.h"

#include <cstdio>
#include <string>

namespace vaultix::testing {

HeapLeakCheck::HeapLeakCheck() : mark_(platform::HeapMarkNow()) {}

HeapLeakCheck::~HeapLeakCheck() {
  if (!checked_) Check();
}

uint64_t HeapLeakCheck::Check() {
  checked_ = true;
  std::string report;
  uint64_t count = 0;
  struct Context {
    std::string* report;
    uint64_t* count;
  } context{&report, &count};
  platform::HeapForEachSince(
      mark_,
      [](const void* block, uint32_t size, uint64_t sequence, void* c) {
        auto* ctx = static_cast<Context*>(c);
        // Counting goes on past 20 while the listing stops, so a large leak keeps its true total.
        if (++*ctx->count <= 20) {
          char line[96];
          std::snprintf(line, sizeof line, "\n  block %p, %u bytes, allocation #%llu", block, size,
                        static_cast<unsigned long long>(sequence));
          *ctx->report += line;
        }
      },
      &context);
  if (count != 0) ADD_FAILURE() << count << " heap block(s) leaked:" << report;
  return count;
}

uint64_t SweepAllocationFaults(const std::function<void(uint64_t n)>& attempt, uint64_t limit) {
  uint64_t n = 1;
  for (; n <= limit; ++n) {
    SCOPED_TRACE("allocation fault at n = " + std::to_string(n));
    HeapLeakCheck leaks;
    platform::HeapFailNth(n);
    attempt(n);
    uint64_t made = platform::HeapAllocationsSinceArm();
    platform::HeapClearFaults();
    leaks.Check();
    // At n = 3, an attempt that made 2 allocations ends the sweep.
    if (made < n) break;  // the fault was never reached: the operation completed
  }
  return n;
}

}  // namespace vaultix::testing
