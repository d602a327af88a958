#include "bench/support/capture_writes.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/support/ratio.h"

namespace vaultix::bench {
namespace {

constexpr const char* kUnprotected = "C:\\DOCS\\PLAIN.BIN";
constexpr const char* kProtected = "C:\\DOCS\\DATA.DOC";
constexpr int64_t kWrites = 40000;
constexpr const char* kBaselineBench = "BM_UnprotectedWrite";

}  // namespace

int RunCaptureWriteBench(int argc, char** argv, const CaptureWriteCase& which, bool versions) {
  const RatioSetup setup{which.name, kBaselineBench, which.protectedBench, "<=", which.budget};
  CaptureMachine capture(which.workDelayMs);
  std::string error = capture.error();
  if (error.empty() && versions && !capture.SetVersions(true, 600)) error = "the engine refused to keep versions";
  if (error.empty()) error = PrepareRegion(capture, kUnprotected, false);
  if (error.empty()) error = PrepareRegion(capture, kProtected, true);
  if (!error.empty()) {
    return PrintRatioUnavailable(setup, error);
  }
  const CaptureMachine* machine = &capture;
  benchmark::RegisterBenchmark(kBaselineBench, [machine](benchmark::State& state) {
    TimeRegionWrites(state, *machine, kUnprotected, StoreCopyAfterWrites::kNone);
  })->Iterations(kWrites);
  const StoreCopyAfterWrites expect = which.expect;
  benchmark::RegisterBenchmark(which.protectedBench, [machine, expect](benchmark::State& state) {
    TimeRegionWrites(state, *machine, kProtected, expect);
  })->Iterations(kWrites);
  return RunRatioBenchmark(argc, argv, setup);
}

}  // namespace vaultix::bench
