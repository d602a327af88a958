// An unwatched request (a 4 KiB IFSFN_READ of a real file) through the
// hook chain with the driver's hook installed and enabled, against the same
// chain without it. The driver must cost next to nothing on such requests.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/ratio.h"
#include "engine/core/driver_state.h"
#include "engine/core/hook.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"

namespace {

using namespace vaultix;

constexpr uint32_t kDrive = 3;

// A drive with one 4 KiB file, opened once for reading.
struct ReadFixture {
  // The open request travels through whichever hooks are installed at this moment, so a benchmark
  // must set up the chain before it builds the fixture.
  ReadFixture() {
    char pattern[] = "/tmp/vaultix_bench_XXXXXX";
    root = mkdtemp(pattern);
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // the file before the open below asks for an existing one.
    std::ofstream(root + "/DATA.BIN", std::ios::binary) << std::string(4096, 'v');
    fsd::MountHostDrive(kDrive, root.c_str());
    alignas(4) uint8_t storage[ifs::kMaxParsedPathBytes];
    auto* path = reinterpret_cast<ifs::ParsedPath*>(storage);
    ifs::BuildParsedPath("\\DATA.BIN", path, sizeof storage);
    ifs::ioreq open{};
    open.ir_ppath = path;
    open.ir_flags = ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE;
    open.ir_options = ifs::ACTION_OPENEXISTING;
    ifs::SendRequest(ifs::IFSFN_OPEN, kDrive, &open);
    handle = open.ir_fh;
  }
  ~ReadFixture() {
    ifs::ioreq close{};
    close.ir_fh = handle;
    close.ir_flags = ifs::CLOSE_FINAL;
    ifs::SendRequest(ifs::IFSFN_CLOSE, kDrive, &close);
    fsd::UnmountHostDrive(kDrive);
    std::filesystem::remove_all(root);
  }
  void Read(benchmark::State& state) {
    char buffer[4096];
    for (auto _ : state) {
      // The request is built afresh on each pass because ir_length takes the wanted count in and
      // is checked as the count read afterwards; position 0 keeps each pass on the same block.
      ifs::ioreq ir{};
      ir.ir_fh = handle;
      ir.ir_data = buffer;
      ir.ir_length = sizeof buffer;
      ir.ir_pos = 0;
      if (ifs::SendRequest(ifs::IFSFN_READ, kDrive, &ir) != 0 || ir.ir_length != 4096) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(buffer);
    }
  }
  std::string root;
  uint32_t handle = 0;
};

void BM_ReadWithoutDriver(benchmark::State& state) {
  ifs::RemoveAllHooks();
  ReadFixture fixture;
  fixture.Read(state);
}
BENCHMARK(BM_ReadWithoutDriver);

void BM_ReadThroughDriverHook(benchmark::State& state) {
  ifs::RemoveAllHooks();
  driverState.prevHook = vmm::IFSMgr_InstallFileSystemApiHook(FileSystemHook);
  driverState.enabled = 1;
  ReadFixture fixture;
  fixture.Read(state);
  // The fixture is destroyed at the closing brace, after these three lines, so its open and reads
  // pass the driver's hook while its close meets a chain without it. The hook leaves the chain
  // before prevHook is cleared, so this teardown never leaves it installed with a null
  // predecessor.
  ifs::RemoveAllHooks();
  driverState.enabled = 0;
  driverState.prevHook = nullptr;
}
BENCHMARK(BM_ReadThroughDriverHook);

}  // namespace

int main(int argc, char** argv) {
  return vaultix::bench::RunRatioBenchmark(
      argc, argv, {"hook-unwatched", "BM_ReadWithoutDriver", "BM_ReadThroughDriverHook", "<=", 1.10});
}
