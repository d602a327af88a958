// What protection costs in memory for each open file: a program holds many
// protected files open, each written once, so that each has a tracked open
// and an item of queued work (the store has a long work delay, so nothing
// is copied while the figure is taken).
// Baseline: the same number of files of the same folder that no rule
// protects, held open and written alike, on the same machine, so that the
// host file system's and the platform's own cost of an open file (its
// descriptor, its handle records) is paid by both and the difference is
// the engine's. The figure is the difference per file in resident memory
// (and, for the record, in bytes the engine holds on the system heap);
// besides, writes and stats of an unprotected file held open must allocate
// nothing at all.
//
// Prints
//   open-files-memory: B bytes per protected open file (budget <= 1024)
// and exits 1 when over budget or when a check fails.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/capture_machine.h"
#include "platform/heap.h"
#include "platform/win32/win32_api.h"

namespace {

namespace win32 = vaultix::win32;
using vaultix::bench::CaptureMachine;

constexpr uint32_t kWorkDelayMs = 600000;
constexpr double kBudgetBytes = 1024;
constexpr uint32_t kReadWrite = 0xC0000000;  // GENERIC_READ | GENERIC_WRITE
constexpr uint32_t kShareAll = 3;

uint32_t FileCount() {
  const char* text = std::getenv("VAULTIX_BENCH_OPEN_FILES");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<uint32_t>(std::atoi(text)) : 10000;
}

// Resident bytes of this process.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Held {
  std::vector<win32::HANDLE> handles;
  std::string error;
};

// Opens `count` files C:\DOCS\<stem>N.<extension> (made anew) and writes
// one byte to each, holding them all open.
Held OpenAndWrite(uint32_t count, const std::string& stem, const std::string& extension) {
  Held held;
  for (uint32_t i = 0; i < count; ++i) {
    std::string path = "C:\\DOCS\\" + stem + std::to_string(i) + "." + extension;
    win32::HANDLE h = win32::CreateFile(path.c_str(), kReadWrite, kShareAll, win32::CREATE_ALWAYS);
    if (h == win32::INVALID_HANDLE_VALUE) {
      held.error = "CreateFile " + path + " failed with " + std::to_string(win32::GetLastError());
      return held;
    }
    held.handles.push_back(h);
    win32::DWORD written = 0;
    if (!win32::WriteFile(h, "x", 1, &written) || written != 1) {
      held.error = "WriteFile " + path + " failed with " + std::to_string(win32::GetLastError());
      return held;
    }
  }
  return held;
}

void CloseAll(Held* held) {
  for (win32::HANDLE h : held->handles) win32::CloseHandle(h);
  held->handles.clear();
}

struct Figure {
  int64_t resident;
  int64_t heap;
};

Figure Now() { return {ResidentBytes(), static_cast<int64_t>(vaultix::platform::GetHeapUsage().liveBytes)}; }

// Allocations of the engine's heap made while a program writes, seeks and
// asks the size of an unprotected file held open: the hook's path for such
// requests takes no memory. The count covers the whole machine, so the
// store's own threads (a purge check, say) may add one now and then; one
// allocation per request would be 30000.
constexpr int kQuietRounds = 10000;
constexpr uint64_t kMostBackgroundAllocations = 16;

std::string CheckUnprotectedRequestsAllocateNothing() {
  win32::HANDLE h = win32::CreateFile("C:\\DOCS\\QUIET.BIN", kReadWrite, kShareAll, win32::CREATE_ALWAYS);
  if (h == win32::INVALID_HANDLE_VALUE) return "CreateFile C:\\DOCS\\QUIET.BIN failed";
  char block[4096] = {};
  win32::DWORD written = 0;
  // A first round settles whatever the first requests of an open set up.
  win32::WriteFile(h, block, sizeof block, &written);
  win32::SetFilePointer(h, 0, nullptr, 0);
  win32::GetFileSize(h, nullptr);
  vaultix::platform::HeapClearFaults();  // starts the count of allocations
  for (int i = 0; i < kQuietRounds; ++i) {
    win32::SetFilePointer(h, 0, nullptr, 0);
    win32::WriteFile(h, block, sizeof block, &written);
    win32::GetFileSize(h, nullptr);
  }
  uint64_t allocations = vaultix::platform::HeapAllocationsSinceArm();
  win32::CloseHandle(h);
  std::printf("%llu heap allocations during %d writes, seeks and size queries of an unprotected file\n",
              static_cast<unsigned long long>(allocations), kQuietRounds);
  if (allocations > kMostBackgroundAllocations) {
    return std::to_string(allocations) + " heap allocations for the requests of an unprotected file";
  }
  return "";
}

}  // namespace

int main() {
  const uint32_t count = FileCount();
  // Both sets are held open one after the other; each protected file holds
  // its live file open once more for its queued work.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  CaptureMachine machine(kWorkDelayMs);
  std::string error = machine.error();
  if (error.empty()) error = CheckUnprotectedRequestsAllocateNothing();

  Figure before{}, unprotected{}, afterUnprotected{}, protectedFiles{};
  if (error.empty()) {
    // A first round warms the allocators and the host caches, so that
    // neither measured round pays for growth the other does not.
    Held warm = OpenAndWrite(count, "W", "BIN");
    error = warm.error;
    CloseAll(&warm);
  }
  if (error.empty()) {
    before = Now();
    Held plain = OpenAndWrite(count, "P", "BIN");
    error = plain.error;
    unprotected = Now();
    CloseAll(&plain);
  }
  if (error.empty()) {
    afterUnprotected = Now();
    Held guarded = OpenAndWrite(count, "D", "DOC");
    error = guarded.error;
    protectedFiles = Now();
    // The figure is of queued work only while none of it has run: the
    // first file's store copy must not hold its byte yet.
    std::ifstream copy(machine.StoreCopy("C:\\DOCS\\D0.DOC"), std::ios::binary);
    if (error.empty() && copy && copy.get() == 'x') error = "the work delay did not hold the copies back";
    CloseAll(&guarded);
  }
  if (!error.empty()) {
    std::printf("open-files-memory: figure unavailable (%s) (budget <= %.0f)\n", error.c_str(), kBudgetBytes);
    return 1;
  }
  double plainPerFile = static_cast<double>(unprotected.resident - before.resident) / count;
  double guardedPerFile = static_cast<double>(protectedFiles.resident - afterUnprotected.resident) / count;
  double heapPerFile = static_cast<double>(protectedFiles.heap - afterUnprotected.heap) / count;
  double extra = guardedPerFile - plainPerFile;
  std::printf(
      "%u files held open: unprotected %.0f resident bytes each, protected with queued work %.0f each; "
      "engine heap %.0f bytes each\n",
      count, plainPerFile, guardedPerFile, heapPerFile);
  bool within = extra <= kBudgetBytes && heapPerFile <= kBudgetBytes;
  std::printf("open-files-memory: %.0f bytes per protected open file (budget <= %.0f)\n",
              extra > heapPerFile ? extra : heapPerFile, kBudgetBytes);
  return within ? 0 : 1;
}
