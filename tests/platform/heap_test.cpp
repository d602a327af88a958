/*
 * Exercises the heap calls through their results, the fault injection and the usage counters.
 * Faults are armed before the calls they should hit and count allocations from that point,
 * reallocations included. The armed state is shared by the tests, so the fixture clears it after
 * each one. HeapLeakCheck compares the live blocks over its scope, so a test that uses it must
 * free what it got, also after a failed call.
 */
#include "platform/heap.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/processor.h"
#include "tests/support/heap_check.h"

namespace vaultix::platform {
namespace {

// Without this a fault left armed, as by a test that ended early on a failed ASSERT, would make
// allocations fail in the next test.
class HeapTest : public ::testing::Test {
 protected:
  void TearDown() override { HeapClearFaults(); }
};

TEST_F(HeapTest, ZeroInitFlagZeroFillsAndReallocZeroesTheGrowth) {
  testing::HeapLeakCheck leaks;
  auto* p = static_cast<uint8_t*>(vmm::HeapAllocate(64, vmm::HEAPZEROINIT));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
  // The non-zero pattern tells kept bytes from cleared ones: zeroing the whole new block would
  // show up in bytes 0 to 63, and leaving the growth alone in those from 64 on.
  std::memset(p, 0xAB, 64);
  auto* q = static_cast<uint8_t*>(vmm::HeapReAllocate(p, 4096, vmm::HEAPZEROINIT));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], 0xAB) << "kept byte " << i;
  for (int i = 64; i < 4096; ++i) ASSERT_EQ(q[i], 0) << "grown byte " << i;
  EXPECT_NE(vmm::HeapFree(q, 0), 0u);
}

TEST_F(HeapTest, FailNthFailsExactlyThatAllocation) {
  testing::HeapLeakCheck leaks;
  // The count starts at one with the next allocation, so the third call, blocks[2], fails and the
  // fault is then spent.
  HeapFailNth(3);
  void* blocks[5];
  for (void*& b : blocks) b = vmm::HeapAllocate(16, 0);
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_NE(blocks[3], nullptr);
  EXPECT_NE(blocks[4], nullptr);
  for (void* b : blocks) vmm::HeapFree(b, 0);
}

TEST_F(HeapTest, FailFromFailsEveryAllocationFromTheNthOn) {
  testing::HeapLeakCheck leaks;
  HeapFailFrom(2);
  void* first = vmm::HeapAllocate(16, 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(vmm::HeapAllocate(16, 0), nullptr);
  EXPECT_EQ(vmm::HeapReAllocate(first, 32, 0), nullptr) << "reallocation is an allocation too";
  EXPECT_EQ(vmm::HeapAllocate(16, 0), nullptr);
  HeapClearFaults();
  void* later = vmm::HeapAllocate(16, 0);
  EXPECT_NE(later, nullptr);
  // The failed reallocation left this block with the caller, so it still has to be freed.
  vmm::HeapFree(first, 0);
  vmm::HeapFree(later, 0);
}

TEST_F(HeapTest, FailedReallocLeavesTheOldBlockIntactAndOwned) {
  testing::HeapLeakCheck leaks;
  auto* p = static_cast<char*>(vmm::HeapAllocate(8, 0));
  ASSERT_NE(p, nullptr);
  // Seven letters and the terminating NUL make eight bytes, so the block can be compared as a
  // string afterwards.
  std::memcpy(p, "VAULTIX", 8);
  // Armed after the first allocation, so that the reallocation is the one that fails.
  HeapFailNth(1);
  EXPECT_EQ(vmm::HeapReAllocate(p, 1 << 20, vmm::HEAPZEROINIT), nullptr);
  EXPECT_STREQ(p, "VAULTIX");
  EXPECT_EQ(GetHeapUsage().liveBlocks >= 1, true);
  EXPECT_NE(vmm::HeapFree(p, 0), 0u) << "the old block was no longer owned by the caller";
}

TEST_F(HeapTest, AccountingSeesEveryLeak) {
  HeapUsage before = GetHeapUsage();
  // Declared outside the checked block so that the leaked pointer outlives the check and can be
  // freed below.
  void* leaked = nullptr;
  EXPECT_NONFATAL_FAILURE(
      {
        testing::HeapLeakCheck leaks;
        leaked = vmm::HeapAllocate(24, 0);
        void* freed = vmm::HeapAllocate(40, 0);
        vmm::HeapFree(freed, 0);
      },
      "1 heap block(s) leaked");
  EXPECT_EQ(GetHeapUsage().liveBlocks, before.liveBlocks + 1);
  // The counter grows by the 24 bytes asked for, without any overhead, and the freed 40 leave no
  // trace.
  EXPECT_EQ(GetHeapUsage().liveBytes, before.liveBytes + 24);
  vmm::HeapFree(leaked, 0);
  EXPECT_EQ(GetHeapUsage().liveBlocks, before.liveBlocks);
}

TEST_F(HeapTest, ForeignAndNullBlocksAreRefused) {
  int onStack[8] = {};
  EXPECT_EQ(vmm::HeapFree(nullptr, 0), 0u);
  EXPECT_EQ(vmm::HeapFree(&onStack[4], 0), 0u);
  // Unlike C's realloc, a null block is refused and not treated as a new allocation.
  EXPECT_EQ(vmm::HeapReAllocate(nullptr, 10, 0), nullptr);
  EXPECT_EQ(vmm::HeapAllocate(0, 0), nullptr);
}

TEST_F(HeapTest, HeapCallsGiveTheProcessorUpButNotInACallback) {
  uint64_t releases = GetProcessorStats().releases;
  {
    Ring0Scope ring0;
    vmm::HeapFree(vmm::HeapAllocate(8, 0), 0);
  }
  // One release for the allocation and one for the free. At least two are asked for, as more do no
  // harm.
  EXPECT_GE(GetProcessorStats().releases, releases + 2);
  {
    Ring0Scope ring0;
    TimeoutCallbackScope callback;  // allocating here must not assert
    void* p = vmm::HeapAllocate(8, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(HoldsProcessor());
    vmm::HeapFree(p, 0);
  }
}

TEST_F(HeapTest, FaultSweepVisitsEveryAllocationOfAnOperation) {
  // An operation of three allocations that cleans up after a failure: the
  // sweep must fail each of them once and then see it complete.
  int completed = 0;
  uint64_t attempts = testing::SweepAllocationFaults([&](uint64_t) {
    void* a = vmm::HeapAllocate(8, 0);
    // Each step runs only if the one before it succeeded, and freeing null is merely refused, so
    // the cleanup fits every outcome.
    void* b = a ? vmm::HeapAllocate(8, 0) : nullptr;
    void* c = b ? vmm::HeapAllocate(8, 0) : nullptr;
    if (c) ++completed;
    vmm::HeapFree(c, 0);
    vmm::HeapFree(b, 0);
    vmm::HeapFree(a, 0);
  });
  // Attempts one to three fail a, b and c in turn, and the fourth meets no fault and completes.
  EXPECT_EQ(attempts, 4u);
  EXPECT_EQ(completed, 1);
}

}  // namespace
}  // namespace vaultix::platform
