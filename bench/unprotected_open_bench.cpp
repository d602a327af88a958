// What a program pays, with the driver watching and a store attached, to
// open a file that no rule protects for writing, write 4 KiB into it and
// close it (CreateFile, WriteFile, CloseHandle through the ring-3 API),
// against the same calls with the driver's watching switched off, when its
// hook passes every request on at its first test. Such a file must cost
// next to nothing: nothing of it is protected.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/capture_machine.h"
#include "bench/support/ratio.h"
#include "platform/win32/win32_api.h"

namespace {

using namespace vaultix;
using vaultix::bench::CaptureMachine;

// Unprotected names beside the protected DOC files of C:\DOCS\, used in
// turn so that the file system does not serve one name only.
constexpr int kFiles = 8;
constexpr uint32_t kBytes = 4096;

CaptureMachine* machine = nullptr;

std::string FileName(int i) { return "C:\\DOCS\\OPEN" + std::to_string(i) + ".BIN"; }

void OpenWriteClose(benchmark::State& state, bool watching) {
  if (!machine->SetWatching(watching)) {
    state.SkipWithError("the driver refused to switch its watching");
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back(FileName(i));
  const std::string bytes(kBytes, 'u');
  int next = 0;
  for (auto _ : state) {
    const std::string& name = names[next];
    next = (next + 1) % kFiles;
    win32::HANDLE h = win32::CreateFile(name.c_str(), win32::GENERIC_WRITE, 0, win32::OPEN_ALWAYS);
    if (h == win32::INVALID_HANDLE_VALUE) {
      state.SkipWithError(("CreateFile " + name + " failed: " + std::to_string(win32::GetLastError())).c_str());
      break;
    }
    win32::DWORD written = 0;
    bool wrote = win32::WriteFile(h, bytes.data(), kBytes, &written) && written == kBytes;
    bool closed = win32::CloseHandle(h);
    if (!wrote || !closed) {
      state.SkipWithError((name + ": the write or the close failed: " + std::to_string(win32::GetLastError())).c_str());
      break;
    }
  }
  machine->SetWatching(true);
  // What was measured must have been unprotected writes: every file holds
  // its 4 KiB and none has a store copy.
  const auto used = static_cast<size_t>(state.iterations() < kFiles ? state.iterations() : kFiles);
  for (size_t i = 0; i < used; ++i) {
    const std::string& name = names[i];
    struct stat s {};
    if (stat(machine->Host(name).c_str(), &s) != 0 || s.st_size != kBytes) {
      state.SkipWithError((name + " does not hold the bytes written").c_str());
      return;
    }
    if (stat(machine->StoreCopy(name).c_str(), &s) == 0) {
      state.SkipWithError((name + " is not meant to be protected, yet has a store copy").c_str());
      return;
    }
  }
}

void BM_OpenWriteCloseNotWatched(benchmark::State& state) { OpenWriteClose(state, false); }
BENCHMARK(BM_OpenWriteCloseNotWatched);

void BM_OpenWriteCloseUnprotected(benchmark::State& state) { OpenWriteClose(state, true); }
BENCHMARK(BM_OpenWriteCloseUnprotected);

}  // namespace

int main(int argc, char** argv) {
  const vaultix::bench::RatioSetup setup{"unprotected-open", "BM_OpenWriteCloseNotWatched",
                                         "BM_OpenWriteCloseUnprotected", "<=", 1.05};
  CaptureMachine capture(0);
  if (!capture.ok()) {
    return vaultix::bench::PrintRatioUnavailable(setup, capture.error());
  }
  machine = &capture;
  return vaultix::bench::RunRatioBenchmark(argc, argv, setup);
}
