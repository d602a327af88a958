// The scanner driver as its two modules on a test machine: the version
// that tells whether both parts run, preparing from a data directory,
// contexts and options, scanning files in chunks (signatures across chunk
// boundaries, the quick scan of the head), errors, several threads on one
// context, and the refusal to unload while in use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"
#include "scanner/scanner.h"
#include "tests/support/concurrent_threads.h"
#include "tests/support/heap_check.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix::scanner {
namespace {

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Counts the bytes of kEicar, where the escaped backslash is one byte. The tests overwrite this
// many filler bytes with kEicar, so a count that differed from the string would change the file's
// size and shift its tail.
constexpr uint32_t kEicarLength = 68;
constexpr const char* kCore = "C:\\WINDOWS\\SYSTEM\\ZPCORE.VXD";
constexpr const char* kEngine = "C:\\WINDOWS\\SYSTEM\\ZPENG32.VXD";
constexpr const char* kData = "C:\\DATA";

// Filler that never contains a signature's first byte 'X'.
std::string Filler(uint32_t size, uint32_t seed) {
  // The same size and seed give the same bytes, so a failing case can be repeated. The + 1 keeps
  // seed 0 from starting at state zero, and the letter comes from the upper half of the state
  // because the low bits of such a generator repeat quickly. The letters are lowercase and kEicar
  // has none, so filler next to a signature cannot continue a match.
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  return bytes;
}

// Each test starts on a fresh machine with both modules and the signature file on disk but neither
// module loaded. The test picks the load state itself, through Load, LoadBoth or ReadyContext. The
// other helpers wrap one scanner service each and return its eax as the error code.
class ScannerDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.InstallModule("ZPCORE.VXD", kCore);
    machine_.InstallModule("ZPENG32.VXD", kEngine);
    machine_.InstallModule("SIGNS.DAT", std::string(kData) + "\\SIGNS.DAT");
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
  }

  static uint32_t Load(const char* path) {
    platform::Ring0Scope ring0;
    return vmm::VXDLDR_LoadDevice(path, vmm::VXDLDR_INIT_DEVICE, nullptr);
  }
  // A fatal assertion leaves just this function, so after a failed load the calling test still
  // runs on and reports follow-up errors.
  static void LoadBoth() {
    ASSERT_W32(Load(kCore), 0);
    ASSERT_W32(Load(kEngine), 0);
  }
  // Arguments travel in ebx, ecx and edx, with pointers cast to integers. The answer comes back in
  // eax and, for the version service, in the carry flag too. Unlike Load, this does not take a
  // Ring0Scope, so services run in whatever state the caller is in.
  static vxd::ServiceRegisters Call(uint16_t service, uintptr_t a, uintptr_t b = 0, uintptr_t c = 0) {
    vxd::ServiceRegisters regs{};
    regs.ebx = a;
    regs.ecx = b;
    regs.edx = c;
    vmm::VxDCall(SCANNER_DEVICE_ID, service, &regs);
    return regs;
  }
  static uint32_t Prepare(const char* directory, ScannerParams* params) {
    return static_cast<uint32_t>(
        Call(SVC_SCAN_PREPARE, reinterpret_cast<uintptr_t>(directory), reinterpret_cast<uintptr_t>(params)).eax);
  }
  static uint32_t OpenContext(uint32_t* context, const ScannerParams* params) {
    return static_cast<uint32_t>(
        Call(SVC_SCAN_OPEN_CONTEXT, reinterpret_cast<uintptr_t>(context), reinterpret_cast<uintptr_t>(params)).eax);
  }
  static uint32_t SetOption(uint32_t context, uint32_t option) {
    return static_cast<uint32_t>(Call(SVC_SCAN_SET_OPTION, context, option).eax);
  }
  static uint32_t Check(uint32_t context, const std::string& path, uint32_t* result) {
    return static_cast<uint32_t>(Call(SVC_SCAN_CHECK_FILE, context, reinterpret_cast<uintptr_t>(path.c_str()),
                                      reinterpret_cast<uintptr_t>(result))
                                     .eax);
  }
  // Both modules loaded, a prepared block and a context with `option`.
  uint32_t ReadyContext(uint32_t option = 0xF1) {
    // The order matters: services need both modules, OpenContext refuses a block that Prepare has
    // not filled, and SetOption needs the handle. The checks here are EXPECT because gtest's fatal
    // assertions cannot be used in a function that returns a value.
    LoadBoth();
    EXPECT_W32(Prepare(kData, &params_), 0);
    uint32_t context = 0;
    EXPECT_W32(OpenContext(&context, &params_), 0);
    EXPECT_W32(SetOption(context, option), 0);
    return context;
  }

  testing::TestMachine machine_;
  ScannerParams params_{};
};

TEST_F(ScannerDeviceTest, RunsOnlyOnceBothModulesAreLoaded) {
  ASSERT_W32(Load(kCore), 0);
  // With the core loaded and the engine absent, the call must come back with carry set. Carry is
  // therefore what a caller tests before trusting eax as a version.
  vxd::ServiceRegisters alone = Call(SVC_GET_VERSION, 0);
  EXPECT_TRUE(alone.carry) << "the scanner answers its version without its engine";
  ASSERT_W32(Load(kEngine), 0);
  vxd::ServiceRegisters both = Call(SVC_GET_VERSION, 0);
  EXPECT_FALSE(both.carry);
  EXPECT_EQ(both.eax, SCANNER_VERSION);
}

TEST_F(ScannerDeviceTest, PrepareFillsTheBlockFromTheDataDirectory) {
  LoadBoth();
  ASSERT_W32(Prepare(kData, &params_), 0);
  EXPECT_EQ(params_.magic, PARAMS_MAGIC);
  EXPECT_EQ(params_.size, 108u);
  // The count and the longest length describe the SIGNS.DAT that SetUp installed: one signature of
  // 68 bytes. Adding a signature to that file means changing these two lines.
  EXPECT_EQ(params_.signatureCount, 1u);
  EXPECT_EQ(params_.longestSignature, kEicarLength);
  EXPECT_NE(params_.database, 0u);
  ScannerParams trailing{};
  EXPECT_W32(Prepare("C:\\DATA\\", &trailing), 0) << "a directory with its trailing backslash";
}

TEST_F(ScannerDeviceTest, PrepareFailuresLeaveTheBlockUnprepared) {
  // The first file has a well-formed line before the broken one, so one bad line must fail the
  // whole load. The second directory exists but lacks SIGNS.DAT, which separates "file not found"
  // from the "path not found" expected for C:\NOWHERE.
  machine_.WriteFile("C:\\BAD\\SIGNS.DAT", "GOOD TEXT abc\nBROKEN HEX 4\n");
  machine_.WriteFile("C:\\EMPTY\\NOTHING.TXT", "");
  LoadBoth();
  struct Case {
    const char* directory;
    uint32_t expected;
  } cases[] = {
      {"C:\\BAD", ERROR_INVALID_DATA},
      {"C:\\EMPTY", ERROR_FILE_NOT_FOUND},
      {"C:\\NOWHERE", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    // A new zeroed block for each case, so nothing from an earlier Prepare could let OpenContext
    // succeed.
    ScannerParams params{};
    EXPECT_W32(Prepare(c.directory, &params), c.expected);
    uint32_t context = 0;
    EXPECT_W32(OpenContext(&context, &params), ERROR_INVALID_PARAMETER) << "a context from an unprepared block";
    EXPECT_EQ(context, 0u);
  }
  // The directory alone is 253 characters, which is under the Windows limit of 260. Adding
  // \SIGNS.DAT brings it to 263.
  std::string tooLong = "C:\\" + std::string(250, 'D');
  EXPECT_W32(Prepare(tooLong.c_str(), &params_), ERROR_INVALID_PARAMETER);
  EXPECT_W32(Prepare(nullptr, &params_), ERROR_INVALID_PARAMETER);
  EXPECT_W32(Prepare(kData, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(ScannerDeviceTest, ContextsAreDistinctAndLimited) {
  LoadBoth();
  ASSERT_W32(Prepare(kData, &params_), 0);
  std::vector<uint32_t> contexts;
  for (uint32_t i = 0; i < kMaxContexts; ++i) {
    uint32_t context = 0;
    ASSERT_W32(OpenContext(&context, &params_), 0) << "context " << i;
    EXPECT_NE(context, 0u);
    for (uint32_t other : contexts) EXPECT_NE(context, other);
    contexts.push_back(context);
  }
  // A recognisable value, so that any write by the refused open shows up, even a write of zero.
  uint32_t extra = 0x1234;
  EXPECT_W32(OpenContext(&extra, &params_), ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_EQ(extra, 0x1234u) << "a refused open stored a handle";
}

TEST_F(ScannerDeviceTest, UnknownContextsAndBadOptionsAreRefused) {
  uint32_t context = ReadyContext();
  uint32_t result = 0x77;
  machine_.WriteFile("C:\\F.TXT", "clean");
  // Adding 0x100, or flipping bits with 0x5500 below, leaves the low byte of the handle as it was.
  // A lookup that compared just that byte would accept these handles.
  EXPECT_W32(Check(context + 0x100, "C:\\F.TXT", &result), ERROR_INVALID_HANDLE);
  EXPECT_W32(Check(0, "C:\\F.TXT", &result), ERROR_INVALID_HANDLE);
  EXPECT_W32(SetOption(context ^ 0x5500, 0xF1), ERROR_INVALID_HANDLE);
  EXPECT_W32(SetOption(context, 0x100), ERROR_INVALID_PARAMETER);
  // Still the starting value, so neither refused Check wrote a result.
  EXPECT_EQ(result, 0x77u);
  EXPECT_W32(static_cast<uint32_t>(Call(0x18, context).eax), ERROR_INVALID_FUNCTION) << "a service it does not offer";
}

TEST_F(ScannerDeviceTest, FindsTheTestSignatureWhereverChunksSplitIt) {
  uint32_t context = ReadyContext();
  const uint32_t chunk = SCAN_CHUNK_SIZE;
  // The offsets move the signature across chunk edges. At chunk - 67, 67 bytes fall in the first
  // chunk and one in the second; at chunk - 1 it is one and 67; at 2 * chunk - 30 it is 30 and 38.
  // The last case starts 17 bytes into the sixth chunk and leaves one byte of filler after the
  // signature.
  struct Case {
    uint32_t offset;  // of the signature in the file
    uint32_t size;    // of the file
  } cases[] = {
      {0, kEicarLength},                  // the file is the signature
      {0, 3 * chunk},                     // at the start
      {chunk - kEicarLength, 3 * chunk},  // ends exactly at the first boundary
      {chunk - kEicarLength + 1, 3 * chunk},
      {chunk - 1, 3 * chunk},                 // one byte before the boundary
      {chunk, 3 * chunk},                     // starts exactly at the boundary
      {2 * chunk - 30, 3 * chunk},            // across the second boundary
      {3 * chunk - kEicarLength, 3 * chunk},  // at the very end
      {5 * chunk + 17, 5 * chunk + 17 + kEicarLength + 1},
  };
  // Both baselines are taken after ReadyContext, so the database and context that stay open are
  // not counted against the scans.
  testing::HeapLeakCheck leaks;
  uint32_t ring0Handles = ifs::LiveRing0Handles();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signature at " << c.offset << " of " << c.size);
    std::string bytes = Filler(c.size, c.offset);
    bytes.replace(c.offset, kEicarLength, kEicar);
    machine_.WriteFile("C:\\DOCS\\INFECTED.DOC", bytes);
    uint32_t result = 0;
    ASSERT_W32(Check(context, "C:\\DOCS\\INFECTED.DOC", &result), 0);
    EXPECT_EQ(result, SCAN_RESULT_SIGNATURE | SCAN_RESULT_SCANNED);

    // The same bytes with the signature's last byte changed are clean.
    bytes[c.offset + kEicarLength - 1] = '#';
    machine_.WriteFile("C:\\DOCS\\INFECTED.DOC", bytes);
    ASSERT_W32(Check(context, "C:\\DOCS\\INFECTED.DOC", &result), 0);
    // The result variable still holds the signature bit from the scan before, so this also shows
    // that Check replaces the old value instead of adding bits to it. The path is the same too, so
    // a verdict remembered by name would fail here.
    EXPECT_EQ(result, SCAN_RESULT_SCANNED);
  }
  EXPECT_EQ(ifs::LiveRing0Handles(), ring0Handles) << "a scan left a file open";
}

TEST_F(ScannerDeviceTest, EmptyAndCleanFilesAreScannedClean) {
  uint32_t context = ReadyContext();
  machine_.WriteFile("C:\\EMPTY.TXT", "");
  machine_.WriteFile("C:\\Long Name Folder\\Clean File.txt", Filler(100000, 3));
  for (const char* path : {"C:\\EMPTY.TXT", "C:\\Long Name Folder\\Clean File.txt"}) {
    uint32_t result = 0;
    ASSERT_W32(Check(context, path, &result), 0) << path;
    // An empty file must still report the scanned bit, though there are no bytes to look at.
    EXPECT_EQ(result, SCAN_RESULT_SCANNED) << path;
  }
}

TEST_F(ScannerDeviceTest, WithoutTheWholeFileOptionOnlyTheHeadIsScanned) {
  std::string bytes = Filler(QUICK_SCAN_LIMIT + 10000, 9);
  // The signature starts 100 bytes past the limit, so no part of it lies in the head. The first
  // scan must miss it and say so with the partial bit.
  bytes.replace(QUICK_SCAN_LIMIT + 100, kEicarLength, kEicar);
  machine_.WriteFile("C:\\BIG.DOC", bytes);
  uint32_t quick = ReadyContext(0x00);
  uint32_t result = 0;
  ASSERT_W32(Check(quick, "C:\\BIG.DOC", &result), 0);
  EXPECT_EQ(result, SCAN_RESULT_SCANNED | SCAN_RESULT_PARTIAL);

  // The option is changed on the open context and must apply to its next scan. The partial bit
  // must then be gone.
  ASSERT_W32(SetOption(quick, 0xF1), 0);
  ASSERT_W32(Check(quick, "C:\\BIG.DOC", &result), 0);
  EXPECT_EQ(result, SCAN_RESULT_SIGNATURE | SCAN_RESULT_SCANNED);
}

TEST_F(ScannerDeviceTest, AFileThatCannotBeReadFailsAndLeavesTheResult) {
  uint32_t context = ReadyContext();
  uint32_t result = 0x55;
  EXPECT_W32(Check(context, "C:\\NO\\SUCH.DOC", &result), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(Check(context, "C:\\SUCH.DOC", &result), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(result, 0x55u);
  machine_.WriteFile("C:\\F.DOC", "x");
  // Goes through Call directly because Check takes a std::string and cannot pass a null path. The
  // file exists, so the null pointer is the one thing wrong in each of these two calls.
  EXPECT_W32(static_cast<uint32_t>(Call(SVC_SCAN_CHECK_FILE, context, 0, reinterpret_cast<uintptr_t>(&result)).eax),
             ERROR_INVALID_PARAMETER);
  std::string path = "C:\\F.DOC";
  EXPECT_W32(
      static_cast<uint32_t>(Call(SVC_SCAN_CHECK_FILE, context, reinterpret_cast<uintptr_t>(path.c_str()), 0).eax),
      ERROR_INVALID_PARAMETER);
}

TEST_F(ScannerDeviceTest, RunningOutOfMemoryFailsTheScanWithoutLeaks) {
  uint32_t context = ReadyContext();
  machine_.WriteFile("C:\\F.DOC", std::string("abc") + kEicar);
  // The context is opened before the sweep, so the callback exercises Check alone. Whichever way a
  // run ends, the outcome must be whole: success with the full verdict, or an error with the
  // result still zero. A success that missed the signature would fail the test.
  testing::SweepAllocationFaults([&](uint64_t) {
    uint32_t result = 0;
    uint32_t r = Check(context, "C:\\F.DOC", &result);
    if (r == 0) {
      EXPECT_EQ(result, SCAN_RESULT_SIGNATURE | SCAN_RESULT_SCANNED);
    } else {
      EXPECT_EQ(result, 0u);
    }
  });
}

TEST_F(ScannerDeviceTest, ManyThreadsScanWithOneContext) {
  uint32_t context = ReadyContext();
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  for (int t = 0; t < kThreads; ++t) {
    std::string bytes = Filler(3 * SCAN_CHUNK_SIZE, t);
    // Even-numbered files are infected, with the signature across the first chunk boundary: file 0
    // has 20 bytes before it, file 4 has 16. Finding it needs state carried from one chunk to the
    // next, which would get mixed up if threads shared it through the context.
    if (t % 2 == 0) bytes.replace(SCAN_CHUNK_SIZE - 20 + t, kEicarLength, kEicar);
    machine_.WriteFile("C:\\DOCS\\F" + std::to_string(t) + ".DOC", bytes);
  }
  std::vector<std::string> failures = testing::RunConcurrently(kThreads, [&](int t, testing::ThreadFailures& failed) {
    for (int round = 0; round < kRounds; ++round) {
      // Each thread scans its neighbours' files too.
      int f = (t + round) % kThreads;
      uint32_t result = 0;
      uint32_t r = Check(context, "C:\\DOCS\\F" + std::to_string(f) + ".DOC", &result);
      uint32_t expected = SCAN_RESULT_SCANNED | (f % 2 == 0 ? SCAN_RESULT_SIGNATURE : 0);
      if (r != 0 || result != expected) {
        failed.Add("scan of F" + std::to_string(f) + " in round " + std::to_string(round));
      }
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>{}) << "scans answered wrongly while others ran";
}

TEST_F(ScannerDeviceTest, RefusesToUnloadWhileInUse) {
  LoadBoth();
  {
    // The inner block ends this scope before the loading and preparing below, which run without an
    // outer Ring0Scope.
    platform::Ring0Scope ring0;
    EXPECT_W32(vmm::VXDLDR_UnloadDevice(SCANNER_DEVICE_ID, nullptr), 0) << "an unused scanner may go";
  }
  // Just the core is loaded again, since the unload above named the scanner device and left the
  // engine in place.
  ASSERT_W32(Load(kCore), 0);
  ASSERT_W32(Prepare(kData, &params_), 0);
  uint32_t context = 0;
  ASSERT_W32(OpenContext(&context, &params_), 0);
  platform::Ring0Scope ring0;
  // Now a prepared database and an open context exist, so the unload that succeeded earlier must
  // be refused. The engine is checked separately because it is a device of its own and could
  // otherwise be removed from under the core.
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(SCANNER_DEVICE_ID, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(ENGINE_DEVICE_ID, nullptr), ERROR_ACCESS_DENIED)
      << "the engine went while a database was loaded";
}

}  // namespace
}  // namespace vaultix::scanner
