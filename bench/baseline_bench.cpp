// The baseline of a folder that already holds 5,000 small protected files
// when its store is attached, against cp -r of the same folder.
//
// Each run of the subject: a fresh machine folder whose drive C: holds the
// 5,000 files (copied in before, untimed), a directory store initialised
// for them and vaultixd started (untimed); the time runs from the attach
// request until `vaultix status` reports the store's baseline done, polled
// every 20 ms. Then the run checks that the baseline made a copy of every
// file, and stops the daemon (untimed).
// The baseline: cp -r of the same 5,000 files to a new host folder on the
// same disk, from the spawn to the exit.
//
// The ratio is the daemon's baseline time over cp's (lower is better);
// the counter files_per_s is the baseline's rate.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/support/ratio.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kFiles = 5000;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string BinDir() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  buffer[n > 0 ? n : 0] = 0;
  return fs::path(buffer).parent_path().parent_path().string() + "/bin";
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  pclose(p);
  return out;
}

// The folder of small files, made once: C:\DOCS\ in 50 sub-folders.
const std::string& Source() {
  static const std::string source = [] {
    std::string dir = (fs::temp_directory_path() / ("vxbase-src-" + std::to_string(getpid()))).string();
    for (int i = 0; i < kFiles; ++i) {
      std::string folder = dir + "/DOCS/D" + std::to_string(i % 50);
      fs::create_directories(folder);
      std::ofstream(folder + "/F" + std::to_string(i) + (i % 2 ? ".DOC" : ".TXT"))
          << std::string(200 + i % 1800, static_cast<char>('a' + i % 26));
    }
    return dir;
  }();
  return source;
}

void BM_CopyFolder(benchmark::State& state) {
  const std::string to = Source() + "-copy";
  for (auto _ : state) {
    fs::remove_all(to);
    auto start = std::chrono::steady_clock::now();
    int r = std::system(("cp -r " + Quote(Source()) + " " + Quote(to)).c_str());
    auto end = std::chrono::steady_clock::now();
    if (r != 0) state.SkipWithError("cp failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  fs::remove_all(to);
}

void BM_Baseline(benchmark::State& state) {
  const std::string bin = BinDir();
  const std::string modules = fs::path(bin).parent_path().string() + "/modules";
  double seconds = 0;
  for (auto _ : state) {
    std::string machine = (fs::temp_directory_path() / ("vxbase-" + std::to_string(getpid()))).string();
    fs::remove_all(machine);
    for (const char* d : {"c", "s", "staging"}) fs::create_directories(machine + "/" + d);
    fs::copy(Source(), machine + "/c", fs::copy_options::recursive);
    std::ofstream(machine + "/machine.ini") << "[drives]\nC = c\nS = s\nR = staging\nV = " << modules
                                            << "\n[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\n"
                                               "StaticVxD = V:\\VAULTIX.VXD\n";
    const std::string cli = Quote(bin + "/vaultix") + " --machine " + Quote(machine) + " ";
    if (std::system((cli + "store init " + Quote(machine + "/s/vault") +
                     " --types DOC,TXT --protect 'C:\\DOCS\\' --delay-ms 0 >/dev/null")
                        .c_str()) != 0 ||
        std::system((Quote(bin + "/vaultixd") + " --machine " + Quote(machine)).c_str()) != 0) {
      state.SkipWithError("the store or the daemon did not start");
      break;
    }
    std::system("sync");
    auto start = std::chrono::steady_clock::now();
    Json attach = Json::parse(Output(cli + "--json attach 'S:\\vault' --type dir"), nullptr, false);
    Json baseline;
    for (int i = 0; i < 30000; ++i) {
      Json status = Json::parse(Output(cli + "--json status"), nullptr, false);
      if (status.is_object() && status["baseline"].size() == 1 && status["baseline"][0]["state"] != "running" &&
          status["baseline"][0]["state"] != "waiting") {
        baseline = status["baseline"][0];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto end = std::chrono::steady_clock::now();
    double run = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(run);
    seconds += run;
    if (!attach.value("ok", false) || baseline.value("made", 0) != kFiles) {
      state.SkipWithError(("the baseline did not copy every file: " + baseline.dump()).c_str());
    }
    std::system((cli + "unmount >/dev/null").c_str());
    for (int i = 0; i < 600 && fs::exists(machine + "/vaultixd.pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::remove_all(machine);
  }
  if (seconds > 0) {
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations() / seconds);
  }
}

BENCHMARK(BM_CopyFolder)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=3";
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(repetitions);
  int r = vaultix::bench::RunRatioBenchmark(static_cast<int>(args.size()), args.data(),
                                            {"baseline", "BM_CopyFolder", "BM_Baseline", "<=", 400.0});
  std::error_code ignored;
  fs::remove_all(Source(), ignored);
  return r;
}
