// What a program pays per 4 KiB write (WriteFile through the ring-3 API) to
// a protected file while its store has no work delay: each write is written
// through to the store copy on the writer's thread before WriteFile returns
// (the caller's bytes are written at the same place of the open store
// copy).
// Baseline: the same writes to a file of the same folder whose extension no
// rule protects, on the same machine, so both pay the hook and the file
// system alike and the difference is the write-through.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/support/capture_machine.h"
#include "bench/support/ratio.h"

namespace {

using vaultix::bench::CaptureMachine;
using vaultix::bench::StoreCopyAfterWrites;
using vaultix::bench::TimeRegionWrites;

constexpr uint32_t kWorkDelayMs = 0;
constexpr const char* kUnprotected = "C:\\DOCS\\PLAIN.BIN";
constexpr const char* kProtected = "C:\\DOCS\\DATA.DOC";
// Fixed, as in capture-deferred, so that the two compare alike.
constexpr int64_t kWrites = 40000;

CaptureMachine* machine = nullptr;

void BM_UnprotectedWrite(benchmark::State& state) {
  TimeRegionWrites(state, *machine, kUnprotected, StoreCopyAfterWrites::kNone);
}
BENCHMARK(BM_UnprotectedWrite)->Iterations(kWrites);

void BM_ProtectedWriteThrough(benchmark::State& state) {
  TimeRegionWrites(state, *machine, kProtected, StoreCopyAfterWrites::kCurrent);
}
BENCHMARK(BM_ProtectedWriteThrough)->Iterations(kWrites);

}  // namespace

int main(int argc, char** argv) {
  const vaultix::bench::RatioSetup setup{"capture-writethrough", "BM_UnprotectedWrite", "BM_ProtectedWriteThrough", "<=",
                                         2.5};
  CaptureMachine capture(kWorkDelayMs);
  std::string error = capture.error();
  if (error.empty()) error = vaultix::bench::PrepareRegion(capture, kUnprotected, false);
  if (error.empty()) error = vaultix::bench::PrepareRegion(capture, kProtected, true);
  if (!error.empty()) {
    std::printf("%s: ratio unavailable (%s) (budget %s %.2f)\n", setup.name, error.c_str(), setup.op, setup.budget);
    return 1;
  }
  machine = &capture;
  return vaultix::bench::RunRatioBenchmark(argc, argv, setup);
}
