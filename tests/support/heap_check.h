// Heap checks for tests: a scope that fails the test when blocks allocated
// inside it are still live at its end, and a fault sweep that runs an
// operation with the 1st, 2nd, … allocation failing until it completes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "platform/heap.h"

namespace vaultix::testing {

// Records a heap mark on construction; Check() (also run by the destructor
// unless already run) adds a test failure listing every block allocated
// since the mark that is still live.
class HeapLeakCheck {
 public:
  HeapLeakCheck();
  ~HeapLeakCheck();
  // Answers the number of leaked blocks (0 when clean).
  uint64_t Check();

 private:
  platform::HeapMark mark_;
  bool checked_ = false;
};

// Runs `attempt(n)` with the nth allocation failing, for n = 1, 2, …, until
// an attempt makes no more than n − 1 allocations (it completed without
// meeting the fault), and at most `limit` times. `attempt` must clean up
// after itself; the sweep checks for leaks after each attempt and prints n
// with every failure. Answers the number of attempts made.
uint64_t SweepAllocationFaults(const std::function<void(uint64_t n)>& attempt, uint64_t limit = 10000);

}  // namespace vaultix::testing
