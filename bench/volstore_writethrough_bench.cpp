// What a store pays for the write-through of one 4 KiB write: the seek and
// write the engine makes into the open store copy on the writer's thread
// when the store has no work delay, front to back through a 1 MiB region
// and over again, as a program rewriting a file in place causes. As in the
// engine, the copy carries the update marker while it is written; the last
// timed write ends the bracket (the copy closed, its marker cleared), so
// the time per write includes its share of the commit at the bracket's end.
// Baseline: the same calls into a directory store on the same disk in the
// same run. Subject: a volume store. Budget: the volume store's time per
// write at most twice the directory store's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ratio.h"
#include "bench/support/store_pair.h"

namespace {

using vaultix::bench::StoreKind;
using vaultix::bench::StorePair;

constexpr uint32_t kWriteBytes = 4096;
constexpr uint32_t kRegionBytes = 1u << 20;
constexpr const char* kEntry = "C\\DOCS\\DATA.DOC";

StorePair* stores = nullptr;

void TimeWrites(benchmark::State& state, StoreKind kind) {
  const vaultix::StorageProvider& p = stores->Provider(kind);
  uint32_t file = 0;
  if (uint32_t e = stores->OpenEntry(kind, kEntry, true, &file)) {
    state.SkipWithError(("the store copy does not open: " + std::to_string(e)).c_str());
    return;
  }
  if (uint32_t e = stores->MarkEntry(kind, kEntry, true)) {
    p.closeFile(file);
    state.SkipWithError(("the store copy does not take the update marker: " + std::to_string(e)).c_str());
    return;
  }
  const uint64_t writes = static_cast<uint64_t>(state.max_iterations);
  // What the region must hold afterwards: each write stamps its own count.
  std::vector<char> expected(kRegionBytes, 0);
  std::vector<char> block(kWriteBytes);
  uint32_t position = 0;
  uint64_t written = 0;
  uint32_t failure = 0;
  for (auto _ : state) {
    std::snprintf(block.data(), block.size(), "write %llu", static_cast<unsigned long long>(written));
    uint32_t count = 0;
    uint32_t e = p.seek(file, position, 0);
    if (e == 0) e = p.write(file, block.data(), kWriteBytes, &count);
    if (e != 0 || count != kWriteBytes) {
      failure = e != 0 ? e : 38;
      break;
    }
    std::copy(block.begin(), block.end(), expected.begin() + position);
    position = (position + kWriteBytes) % kRegionBytes;
    if (++written == writes) {
      e = p.closeFile(file);
      file = 0;
      if (e == 0) e = stores->MarkEntry(kind, kEntry, false);
      if (e != 0) {
        failure = e;
        break;
      }
    }
  }
  if (file != 0) p.closeFile(file);
  if (failure != 0) {
    state.SkipWithError(("a write failed: " + std::to_string(failure)).c_str());
    return;
  }
  // A run that did not leave the written bytes in the store measured the
  // wrong thing.
  const size_t held = written < kRegionBytes / kWriteBytes ? written * kWriteBytes : kRegionBytes;
  if (std::string error = stores->CheckEntry(kind, kEntry, expected.data(), held, "the bytes written");
      !error.empty()) {
    state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(written * kWriteBytes));
}

void BM_DirStoreWrite(benchmark::State& state) { TimeWrites(state, StoreKind::kDirectory); }
BENCHMARK(BM_DirStoreWrite)->Iterations(4000);

void BM_VolStoreWrite(benchmark::State& state) { TimeWrites(state, StoreKind::kVolume); }
BENCHMARK(BM_VolStoreWrite)->Iterations(4000);

}  // namespace

int main(int argc, char** argv) {
  return vaultix::bench::RunStorePairRatio(
      argc, argv, {"volstore-writethrough", "BM_DirStoreWrite", "BM_VolStoreWrite", "<=", 2.0}, &stores);
}
