// The cost of entering and leaving ring 0 (taking and giving up the
// processor, uncontended) against locking and unlocking an uncontended
// mutex. Every file request pays it once at the hook. The baton is a
// compare-and-swap each way plus two statistics counters; measured at 1.3
// to 2.1 times the mutex on a loaded machine, hence the budget of 3.
#include <benchmark/benchmark.h>

#include <mutex>

#include "bench/support/ratio.h"
#include "platform/processor.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_Ring0EnterLeave(benchmark::State& state) {
  for (auto _ : state) {
    vaultix::platform::Ring0Scope ring0;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Ring0EnterLeave);

}  // namespace

int main(int argc, char** argv) {
  return vaultix::bench::RunRatioBenchmark(argc, argv,
                                           {"baton", "BM_MutexLockUnlock", "BM_Ring0EnterLeave", "<=", 3.0});
}
