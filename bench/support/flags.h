// The benchmarks' own command-line flags, "--name=value", read beside
// Google Benchmark's.
#pragma once

namespace vaultix::bench {

// Whether `arg` is the flag `name` ("--n") with a value ("--n=500"); if so
// `*value` points at the value in `arg`.
bool FlagValue(const char* arg, const char* name, const char** value);

}  // namespace vaultix::bench
