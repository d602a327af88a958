// Recording sequential writes: a program writing a file front to back in
// 4096-byte writes while the volume's work is deferred. Each write continues
// the last, so the set stays one range and nothing is ever moved or grown.
// Baseline: appending the same ranges to a std::vector that starts empty
// each time, as a plain list of writes would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "bench/support/ratio.h"
#include "engine/capture/range_set.h"

namespace {

constexpr int32_t kWrites = 1024;
constexpr int32_t kWriteBytes = 4096;

void BM_VectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::pair<int32_t, int32_t>> writes;
    for (int32_t k = 0; k < kWrites; ++k) writes.push_back({k * kWriteBytes, k * kWriteBytes + kWriteBytes - 1});
    benchmark::DoNotOptimize(writes.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_VectorPushBack);

void BM_AddRangeSequential(benchmark::State& state) {
  for (auto _ : state) {
    vaultix::RangeSet* set = nullptr;
    for (int32_t k = 0; k < kWrites; ++k) {
      uint32_t result = vaultix::AddRange(&set, k * kWriteBytes, k * kWriteBytes + kWriteBytes - 1);
      benchmark::DoNotOptimize(result);
    }
    benchmark::DoNotOptimize(set);
    benchmark::ClobberMemory();
    if (vaultix::RangeCount(set) != 1) state.SkipWithError("sequential writes did not merge into one range");
    vaultix::FreeRangeSet(&set);
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_AddRangeSequential);

}  // namespace

int main(int argc, char** argv) {
  return vaultix::bench::RunRatioBenchmark(argc, argv,
                                           {"range-append", "BM_VectorPushBack", "BM_AddRangeSequential", "<=", 6.0});
}
