// The worker's copy rate into a PostgreSQL store, against a plain libpq
// client that stores the same bytes in the same server.
//
// Subject (the divisor of the ratio): a machine with the driver and the
// PostgreSQL store VXPg95.VXD attached, protecting the DOC files of
// C:\DOCS\ with a work delay. Each run, a program rewrites kFiles files of
// kFileBytes through the ring-3 API (untimed; every 4 KiB block carries
// the run's number, so a copy of an earlier run never passes), then the
// time runs from the moment the last write's delay can end (the worker may
// start) until the engine has no work queued and no update bracket open:
// every store copy brought up to date, each inside its update bracket
// (marker set and committed, the chunks written, the marker cleared with
// the commit of the chunks), as the engine does.
//
// Baseline: a libpq client written for this benchmark that, for each file,
// in one transaction, writes the same bytes as chunks of the provider's
// chunk size into a bytea table of the same server (an upsert per chunk of
// the file's rows, as a copy rewritten in place), with prepared
// statements and binary parameters.
//
// The ratio is the worker's rate over the client's: the client's time per
// run divided by the worker's. Budget: at least 0.7.
//
// Every run of the worker checks that no copy was made before its time,
// and afterwards reads each store copy back through the driver and
// compares it with what was written; every run of the client reads its
// rows back as well. The server is the benchmark's own (started in a
// temporary folder, Unix socket only).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/host_files.h"
#include "bench/support/pattern_bytes.h"
#include "bench/support/pg_bench_server.h"
#include "bench/support/ratio.h"
#include "engine/companions/storage_provider.h"
#include "platform/machine.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "providers/pg_store/pg_store.h"
#include "tools/control/driver_client.h"
#include "tools/store_config/store_config.h"

namespace {

using namespace vaultix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 64;
constexpr uint32_t kFileBytes = 256 * 1024;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kChunkBytes = pgstore::kContentChunkBytes;
constexpr uint32_t kWorkDelayMs = 1000;
constexpr uint32_t kSettleMs = 120000;

const char* const kModuleDir = VAULTIX_BENCH_MODULE_DIR;

std::string Live(int file) { return "C:\\DOCS\\F" + std::to_string(file) + ".DOC"; }
std::string Entry(int file) { return "C\\DOCS\\F" + std::to_string(file) + ".DOC"; }

// The bytes of `file` in run `run`: a fixed pattern, every block stamped
// with the run, the file and the block's index.
std::vector<char> FileBytes(uint32_t run, int file) {
  static const std::vector<char> pattern = bench::PatternBytes(kFileBytes, 0x2545F491u);
  std::vector<char> bytes = pattern;
  for (uint32_t block = 0; block < kFileBytes; block += kBlock) {
    uint32_t stamp[3] = {run, static_cast<uint32_t>(file), block / kBlock};
    std::memcpy(bytes.data() + block, stamp, sizeof stamp);
  }
  return bytes;
}

// The machine: drive C: (the live files), V: the built modules; the
// driver starts from V:\VAULTIX.VXD, the PostgreSQL store's provider is
// loaded before the store is attached (the engine does not load it).
class PgStoreMachine {
 public:
  explicit PgStoreMachine(const std::string& storePath) : storePath_(storePath) {
    folder_ = bench::MakeTempFolder("vaultix-bench-pgm", &error_);
    if (folder_.empty()) return;
    std::error_code e;
    fs::create_directories(folder_ + "/c/DOCS", e);
    platform::MachineConfig config;
    config.drives = {{'C', folder_ + "/c"}, {'V', kModuleDir}};
    config.registry.push_back(
        {"System\\CurrentControlSet\\Services\\VxD\\Vaultix", {{"StaticVxD", "V:\\VAULTIX.VXD"}}});
    {
      std::ofstream ini(folder_ + "/" + platform::kMachineIniName);
      ini << platform::FormatMachineIni(config);
    }
    platform::Failure startError;
    if (uint32_t r = machine_.Start(folder_, &startError)) {
      error_ = "the machine does not start (" + std::to_string(r) + "): " + startError.text;
      return;
    }
    if (!machine_.FailedLoads().empty()) {
      error_ = "the driver does not load: " + machine_.FailedLoads()[0].text;
      return;
    }
    if (std::string why = WriteStoreFiles(); !why.empty()) {
      error_ = why;
      return;
    }
    if (uint32_t r = driver_.Open()) {
      error_ = "the driver's device does not open: " + std::to_string(r);
      return;
    }
    if (uint32_t r = driver_.Attach(storePath_, pgstore::kVolumeType, 0, &volume_)) {
      error_ = "the PostgreSQL store does not attach: " + std::to_string(r);
      return;
    }
    std::vector<VolumeRecord> volumes;
    driver_.List(&volumes);
    for (const VolumeRecord& v : volumes) {
      if (v.handle == volume_) record_ = v;
    }
  }
  ~PgStoreMachine() {
    if (volume_ != 0) driver_.Detach(volume_);
    driver_.Close();
    machine_.Stop();
    if (!folder_.empty()) bench::RemoveFolderTree(folder_);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Pending work of the engine: queued items, or an update bracket open.
  int Pending() const {
    control::DriverClient::EngineStats s;
    if (driver_.Stats(&s) != 0) return -1;
    uint32_t brackets = 0;
    for (const auto& v : s.volumes) brackets += v.updateCount;
    return static_cast<int>(s.ready + s.waiting + brackets);
  }

  // The store copy of `file` through the driver; "" or what differs.
  std::string CheckCopy(int file, const std::vector<char>& expected) const {
    std::string content;
    if (uint32_t r = driver_.ReadEntry(record_, Entry(file), &content))
      return Entry(file) + ": read " + std::to_string(r);
    if (content.size() != expected.size() || std::memcmp(content.data(), expected.data(), expected.size()) != 0)
      return Entry(file) + " differs from its live file";
    return "";
  }

 private:
  // "$CFG" (the work delay, no purge), "$TYPES" (DOC) and "$BACKUP"
  // (C:\DOCS\) through the provider, which makes the volume.
  std::string WriteStoreFiles() {
    platform::Ring0Scope ring0;
    if (uint32_t r = vmm::VXDLDR_LoadDevice("V:\\VXPg95.VXD", vmm::VXDLDR_INIT_DEVICE, nullptr))
      return "VXPg95.VXD does not load (" + std::to_string(r) + "): " + platform::LastLoadErrorText();
    vxd::ServiceRegisters regs{};
    vmm::VxDCall(pgstore::kDeviceId, 0, &regs);
    if (regs.carry) return "VXPg95.VXD answers no table";
    const auto* p = reinterpret_cast<const StorageProvider*>(regs.edx);
    store_config::ConfigSettings settings;
    settings.quotaPercent = 100;
    settings.workDelayMs = kWorkDelayMs;
    settings.keepSeconds = 365 * 86400;
    std::vector<std::pair<const char*, std::vector<uint8_t>>> images(3);
    images[0].first = "$CFG";
    images[1].first = "$TYPES";
    images[2].first = "$BACKUP";
    store_config::Status s = store_config::WriteConfig(settings, &images[0].second);
    if (s.ok()) s = store_config::BuildTypesImage({"DOC"}, &images[1].second);
    if (s.ok()) s = store_config::BuildBackupImage({{"C:\\DOCS\\", false}}, &images[2].second);
    if (!s.ok()) return "cannot build the store's configuration: " + s.message;
    uint32_t volume = 0;
    if (uint32_t r = p->openVolume(storePath_.c_str(), pgstore::kOpenVolumeCreate, &volume))
      return "the PostgreSQL store does not open (" + std::to_string(r) + ")";
    uint32_t failed = 0;
    for (const auto& [name, bytes] : images) {
      uint32_t file = 0, taken = 0, written = 0;
      failed = p->openFile(volume, name, 0x42, 0x12, 0, &file, &taken);
      if (failed == 0) failed = p->write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
      if (file != 0 && p->closeFile(file) != 0 && failed == 0) failed = 1;
      if (failed != 0) break;
    }
    uint32_t closed = p->closeVolume(volume);
    if (failed != 0 || closed != 0) return "writing the store's configuration failed";
    return "";
  }

  std::string storePath_;
  std::string folder_;
  std::string error_;
  platform::Machine machine_;
  control::DriverClient driver_;
  uint32_t volume_ = 0;
  VolumeRecord record_{};
};

bench::BenchPgServer* server = nullptr;
PgStoreMachine* machine = nullptr;
uint32_t runNumber = 1;

std::string WriteLiveFile(int file, const std::vector<char>& bytes) {
  win32::HANDLE h = win32::CreateFile(Live(file).c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                                      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, win32::OPEN_ALWAYS);
  if (h == win32::INVALID_HANDLE_VALUE)
    return "CreateFile of " + Live(file) + ": " + std::to_string(win32::GetLastError());
  win32::DWORD written = 0;
  bool ok = win32::WriteFile(h, bytes.data(), kFileBytes, &written) && written == kFileBytes;
  if (!win32::CloseHandle(h)) ok = false;
  return ok ? "" : "writing " + Live(file) + " failed: " + std::to_string(win32::GetLastError());
}

void BM_WorkerCopiesIntoPostgresql(benchmark::State& state) {
  for (auto _ : state) {
    const uint32_t run = ++runNumber;
    std::string error;
    Clock::time_point lastWrite;
    for (int f = 0; f < kFiles && error.empty(); ++f) {
      lastWrite = Clock::now();
      error = WriteLiveFile(f, FileBytes(run, f));
    }
    // The last write's delay started after it was sent; the platform's
    // clock counts whole milliseconds.
    const Clock::time_point start = lastWrite + std::chrono::milliseconds(kWorkDelayMs - 1);
    if (error.empty() && (Clock::now() >= start - std::chrono::milliseconds(5) || machine->Pending() < kFiles))
      error = "the writes took longer than the work delay, or their copies were not deferred";
    if (error.empty()) {
      std::this_thread::sleep_until(start);
      const Clock::time_point deadline = start + std::chrono::milliseconds(kSettleMs);
      int pending = 0;
      // Asking the engine takes the processor from the worker for a
      // moment: once a millisecond is often enough for the time's accuracy.
      while ((pending = machine->Pending()) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (pending != 0) error = "the worker does not finish its copies";
    }
    const Clock::time_point end = Clock::now();
    for (int f = 0; f < kFiles && error.empty(); ++f) error = machine->CheckCopy(f, FileBytes(run, f));
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_WorkerCopiesIntoPostgresql)->UseManualTime()->Iterations(1);

// The plain client: its own connection and table in the same database.
class ChunkClient {
 public:
  explicit ChunkClient(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str()), PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      error_ = PQerrorMessage(conn_.get());
      return;
    }
    Exec(
        "CREATE TABLE IF NOT EXISTS bench_chunks (file integer, chunk integer, data bytea NOT NULL, "
        "PRIMARY KEY (file, chunk))");
    if (!error_.empty()) return;
    std::unique_ptr<PGresult, decltype(&PQclear)> prepared(
        PQprepare(conn_.get(), "put",
                  "INSERT INTO bench_chunks (file, chunk, data) VALUES ($1::integer, $2::integer, $3) "
                  "ON CONFLICT (file, chunk) DO UPDATE SET data = EXCLUDED.data",
                  3, nullptr),
        PQclear);
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) error_ = PQresultErrorMessage(prepared.get());
  }
  const std::string& error() const { return error_; }

  // One file in one transaction, chunk by chunk. "" or what failed.
  std::string PutFile(int file, const std::vector<char>& bytes) {
    Exec("BEGIN");
    const std::string fileText = std::to_string(file);
    for (uint32_t at = 0; at < bytes.size() && error_.empty(); at += kChunkBytes) {
      const std::string chunkText = std::to_string(at / kChunkBytes);
      const char* values[3] = {fileText.c_str(), chunkText.c_str(), bytes.data() + at};
      const int lengths[3] = {0, 0, static_cast<int>(std::min<size_t>(kChunkBytes, bytes.size() - at))};
      const int formats[3] = {0, 0, 1};
      std::unique_ptr<PGresult, decltype(&PQclear)> r(
          PQexecPrepared(conn_.get(), "put", 3, values, lengths, formats, 0), PQclear);
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) error_ = PQresultErrorMessage(r.get());
    }
    if (error_.empty()) Exec("COMMIT");
    return error_;
  }

  // The rows of `file` joined; "" or what differs.
  std::string Check(int file, const std::vector<char>& expected) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexecParams(conn_.get(),
                     ("SELECT data FROM bench_chunks WHERE file = " + std::to_string(file) + " ORDER BY chunk").c_str(),
                     0, nullptr, nullptr, nullptr, nullptr, 1),
        PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return PQresultErrorMessage(r.get());
    std::string joined;
    for (int row = 0; row < PQntuples(r.get()); ++row)
      joined.append(PQgetvalue(r.get(), row, 0), PQgetlength(r.get(), row, 0));
    return joined.size() == expected.size() && std::memcmp(joined.data(), expected.data(), expected.size()) == 0
               ? ""
               : "the client's rows of file " + std::to_string(file) + " differ from its bytes";
  }

 private:
  void Exec(const char* sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql), PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && error_.empty()) error_ = PQresultErrorMessage(r.get());
  }

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
  std::string error_;
};

ChunkClient* client = nullptr;

void BM_LibpqClientChunks(benchmark::State& state) {
  for (auto _ : state) {
    const uint32_t run = ++runNumber;
    std::vector<std::vector<char>> files;
    for (int f = 0; f < kFiles; ++f) files.push_back(FileBytes(run, f));
    std::string error;
    const Clock::time_point start = Clock::now();
    for (int f = 0; f < kFiles && error.empty(); ++f) error = client->PutFile(f, files[f]);
    const Clock::time_point end = Clock::now();
    for (int f = 0; f < kFiles && error.empty(); ++f) error = client->Check(f, files[f]);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_LibpqClientChunks)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const vaultix::bench::RatioSetup setup{"pg-store-copy", "BM_WorkerCopiesIntoPostgresql", "BM_LibpqClientChunks",
                                         ">=", 0.7};
  vaultix::bench::BenchPgServer pg("vaultix_bench");
  if (!pg.ok()) return vaultix::bench::PrintRatioUnavailable(setup, "no PostgreSQL server: " + pg.error());
  server = &pg;
  ChunkClient plain(pg.ConnectionString());
  if (!plain.error().empty()) return vaultix::bench::PrintRatioUnavailable(setup, "the client: " + plain.error());
  client = &plain;
  PgStoreMachine m("pg:" + pg.ConnectionString() + " machine=bench");
  if (!m.ok()) return vaultix::bench::PrintRatioUnavailable(setup, m.error());
  machine = &m;
  // The first copies of every file, so that each run rewrites copies that
  // exist, as the client's upserts rewrite rows that exist.
  for (int f = 0; f < kFiles; ++f) {
    std::vector<char> bytes = FileBytes(1, f);
    if (std::string e = WriteLiveFile(f, bytes); !e.empty()) return vaultix::bench::PrintRatioUnavailable(setup, e);
    if (std::string e = plain.PutFile(f, bytes); !e.empty()) return vaultix::bench::PrintRatioUnavailable(setup, e);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
  while (m.Pending() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (m.Pending() != 0) return vaultix::bench::PrintRatioUnavailable(setup, "the first copies are not made");
  return vaultix::bench::RunRatioBenchmark(argc, argv, setup);
}
