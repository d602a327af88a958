// The write loads of the mount benchmarks: one fio job that writes one
// file, with dd or a writer of this process standing in when fio is not
// installed.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vaultix::bench {

// One fio job that writes one file.
struct FioWrite {
  std::string rw;         // "write" or "randwrite"
  std::string blockSize;  // "1M", "4k"
  uint64_t bytes = 0;     // the file's size, all of it written once
  std::string directory;  // where the file is
  std::string fileName;
  uint32_t seed = 0;  // the seed of the written bytes and the offsets (0: fio's own)
  // The file as a host path. When set, the run ends with an fsync of it,
  // timed as part of the run: libfuse's passthrough example answers fsync
  // without doing anything, so the load's own fsync leaves its bytes in the
  // page cache there; this one puts them on the disk whatever the mount did
  // (through the Vaultix mount it finds nothing left to write).
  std::string hostFile;
};

// Whether fio can be run (it is on the PATH).
bool HaveFio();

// Runs the job and stores its run time in seconds: the writes and the
// fsync at their end. With fio (psync, no preallocation, end_fsync, its
// JSON report written to `reportPath`) it is fio's own run time of the
// job. Without fio, a sequential job is dd (conv=notrunc,fsync) and a
// random one a writer of this process (pwrite of every block once in a
// shuffled order, then fsync), each timed from its start to its end.
// Then, with `hostFile`, its fsync (see above) is added. Answers "" or
// what failed (the load's failure, or fewer bytes written than asked).
std::string RunWrites(const FioWrite& job, const std::string& reportPath, double* seconds);

// The loop of a benchmark timed by hand (UseManualTime): each iteration is
// one `run`, which stores its time in seconds and answers "" or what
// failed; a failure fails the benchmark. Each run counts as `bytes`.
void TimeWriteRuns(benchmark::State& state, const std::function<std::string(double* seconds)>& run, uint64_t bytes);

}  // namespace vaultix::bench
