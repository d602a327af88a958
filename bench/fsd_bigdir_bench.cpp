// What one name request costs the host FSD in a directory of 100,000
// entries against one of 1,000: an open of an existing file by a name of
// another case, and the create, close and delete of a new file. Each
// request finds its names through the directory's name index, so the cost
// must not grow with the directory's size; the index is built once, before
// the measurement, and the benchmark fails if a request rebuilt it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ratio.h"
#include "platform/fsd/fsd_internal.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/parsed_path.h"

namespace {

using namespace vaultix;

constexpr int kProbes = 64;  // existing names opened in turn

// A host directory of `entries` files and the FSD volume on it.
class BigDirectory {
 public:
  explicit BigDirectory(int entries) {
    char pattern[] = "/tmp/vaultix_bigdir_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    for (int i = 0; i < entries; ++i) {
      int fd = open((dir_ + "/" + Name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return;
      close(fd);
    }
    if (fsd::CreateHostVolume(dir_.c_str(), {}, &volume_) != 0) return;
    for (int k = 0; k < kProbes; ++k) {
      std::string upper = Name(static_cast<int>((static_cast<uint64_t>(k) * 7919u) % static_cast<uint64_t>(entries)));
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      probes_.push_back(Path("\\" + upper));
    }
    ok_ = true;
  }

  ~BigDirectory() {
    if (volume_) fsd::DestroyHostVolume(volume_);
    if (!dir_.empty()) {
      nftw(
          dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
    }
  }

  bool ok() const { return ok_; }
  const ifs::ParsedPath* Probe(int k) const { return probes_[static_cast<size_t>(k % kProbes)]; }

  const ifs::ParsedPath* Path(const std::string& oem) {
    auto& buf = paths_.emplace_back(ifs::kMaxParsedPathBytes + 8);
    auto* pp = reinterpret_cast<ifs::ParsedPath*>(buf.data());
    ifs::BuildParsedPath(oem.c_str(), pp, static_cast<uint32_t>(buf.size()));
    return pp;
  }

  uint32_t Call(uint32_t fn, ifs::ioreq& ir) const {
    ir.ir_rh = volume_->resourceHandle;
    return volume_->functions[fn](&ir);
  }

  // Opens and closes `path` with the given action; answers the first error.
  uint32_t OpenClose(const ifs::ParsedPath* path, uint32_t action) const {
    ifs::ioreq ir{};
    ir.ir_ppath = const_cast<ifs::ParsedPath*>(path);
    ir.ir_flags = ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE;
    ir.ir_options = action;
    if (uint32_t r = Call(ifs::IFSFN_OPEN, ir)) return r;
    ifs::ioreq close{};
    close.ir_fh = ir.ir_fh;
    close.ir_flags = ifs::CLOSE_FINAL;
    return Call(ifs::IFSFN_CLOSE, close);
  }

  uint32_t Delete(const ifs::ParsedPath* path) const {
    ifs::ioreq ir{};
    ir.ir_ppath = const_cast<ifs::ParsedPath*>(path);
    return Call(ifs::IFSFN_DELETE, ir);
  }

  uint64_t Builds() const { return fsd::FindVolume(volume_->resourceHandle)->names->builds(); }

 private:
  static std::string Name(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Document number %06d.txt", i);
    return buf;
  }

  bool ok_ = false;
  std::string dir_;
  const ifs::FsdVolume* volume_ = nullptr;
  std::deque<std::vector<uint8_t>> paths_;
  std::vector<const ifs::ParsedPath*> probes_;
};

BigDirectory* small = nullptr;
BigDirectory* big = nullptr;

void NameRequests(benchmark::State& state, BigDirectory* d) {
  const ifs::ParsedPath* fresh = d->Path("\\New Report Draft.txt");
  // The index is built by the first request, outside the measurement.
  if (d->OpenClose(d->Probe(0), ifs::ACTION_OPENEXISTING) != 0) {
    state.SkipWithError("the first open failed");
    return;
  }
  const uint64_t built = d->Builds();
  int k = 0;
  for (auto _ : state) {
    uint32_t r = d->OpenClose(d->Probe(k++), ifs::ACTION_OPENEXISTING);
    if (r == 0) r = d->OpenClose(fresh, ifs::ACTION_CREATENEW);
    if (r == 0) r = d->Delete(fresh);
    if (r != 0) {
      state.SkipWithError(("a request failed: " + std::to_string(r)).c_str());
      return;
    }
  }
  if (d->Builds() != built) state.SkipWithError("a request rebuilt the directory's index");
}

void BM_NameRequests1k(benchmark::State& state) { NameRequests(state, small); }
BENCHMARK(BM_NameRequests1k);

void BM_NameRequests100k(benchmark::State& state) { NameRequests(state, big); }
BENCHMARK(BM_NameRequests100k);

}  // namespace

int main(int argc, char** argv) {
  const vaultix::bench::RatioSetup setup{"fsd-bigdir", "BM_NameRequests1k", "BM_NameRequests100k", "<=", 1.5};
  BigDirectory smallDir(1000);
  BigDirectory bigDir(100000);
  if (!smallDir.ok() || !bigDir.ok()) {
    return vaultix::bench::PrintRatioUnavailable(setup, "the directories could not be made");
  }
  small = &smallDir;
  big = &bigDir;
  return vaultix::bench::RunRatioBenchmark(argc, argv, setup);
}
