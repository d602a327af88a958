// What a store pays for the worker's copy of 1 MiB of modified ranges into
// a store copy: within the copy's update bracket (its marker set before,
// cleared after, as the engine does), the job opens the copy, writes the
// bytes in the worker's 16 KiB chunks at their positions (a seek and a
// write each) and closes the copy. Baseline: the same calls into a directory store on the same
// disk in the same run. Subject: a volume store. Budget: the volume
// store's time per job at most twice the directory store's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ratio.h"
#include "bench/support/store_pair.h"

namespace {

using vaultix::bench::StoreKind;
using vaultix::bench::StorePair;

constexpr uint32_t kChunkBytes = 16384;
constexpr uint32_t kJobBytes = 1u << 20;
constexpr const char* kEntry = "C\\DOCS\\DATA.DOC";

StorePair* stores = nullptr;

void TimeJobs(benchmark::State& state, StoreKind kind) {
  const vaultix::StorageProvider& p = stores->Provider(kind);
  std::vector<char> expected(kJobBytes, 0);
  uint64_t jobs = 0;
  uint32_t failure = 0;
  for (auto _ : state) {
    // Each job stamps its own number into every chunk, so the check below
    // sees the last job's bytes, not an earlier one's.
    for (uint32_t at = 0; at < kJobBytes; at += kChunkBytes) {
      std::snprintf(expected.data() + at, kChunkBytes, "job %llu chunk %u", static_cast<unsigned long long>(jobs), at);
    }
    uint32_t file = 0;
    failure = stores->OpenEntry(kind, kEntry, false, &file);
    if (failure == 0) failure = stores->MarkEntry(kind, kEntry, true);
    for (uint32_t at = 0; failure == 0 && at < kJobBytes; at += kChunkBytes) {
      uint32_t count = 0;
      failure = p.seek(file, at, 0);
      if (failure == 0) failure = p.write(file, expected.data() + at, kChunkBytes, &count);
      if (failure == 0 && count != kChunkBytes) failure = 38;
    }
    if (file != 0) {
      uint32_t closed = p.closeFile(file);
      if (failure == 0) failure = closed;
    }
    if (failure == 0) failure = stores->MarkEntry(kind, kEntry, false);
    if (failure != 0) break;
    ++jobs;
  }
  if (failure != 0) {
    state.SkipWithError(("a copy job failed: " + std::to_string(failure)).c_str());
    return;
  }
  if (std::string error = stores->CheckEntry(kind, kEntry, expected.data(), kJobBytes, "the bytes of the last job");
      !error.empty()) {
    state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(jobs * kJobBytes));
}

void BM_DirStoreCopyJob(benchmark::State& state) { TimeJobs(state, StoreKind::kDirectory); }
BENCHMARK(BM_DirStoreCopyJob)->Iterations(40);

void BM_VolStoreCopyJob(benchmark::State& state) { TimeJobs(state, StoreKind::kVolume); }
BENCHMARK(BM_VolStoreCopyJob)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  return vaultix::bench::RunStorePairRatio(
      argc, argv, {"volstore-worker-copy", "BM_DirStoreCopyJob", "BM_VolStoreCopyJob", "<=", 2.0}, &stores);
}
