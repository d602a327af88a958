// Protection with the virus scanner installed: the driver loads ZPCORE.VXD
// and ZPENG32.VXD from the system directory at start and scans every live
// file before it copies from it. A protected file that holds the EICAR test
// signature never reaches a store (its item waits); a clean one does;
// control code 11 switches scanning off for good; without the scanner files
// the driver starts as usual and copies everything.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/control/control_codes.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using namespace vaultix::win32;
using testing::BothStores;
using testing::Pattern;
using testing::ReadStore;
using testing::StoreContents;
using testing::StoreNameOf;
using testing::UpperName;

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr const char* kSystemDir = "C:\\WINDOWS\\SYSTEM";
// Long names, so that the scanner is handed the short form.
constexpr const char* kDataDir = "C:\\Program Files\\Tarnell\\Probe95 Data";
constexpr const char* kInfected = "C:\\DOCS\\INFECTED.DOC";
constexpr const char* kClean = "C:\\DOCS\\CLEAN.DOC";
constexpr const char* kInfectedLater = "C:\\DOCS\\SUB\\LATER.DOC";

bool ScannerModulesBuilt() {
  for (const char* f : {"ZPCORE.VXD", "ZPENG32.VXD", "SIGNS.DAT"}) {
    if (!fs::exists(testing::BuiltModuleDir() + "/" + f)) return false;
  }
  return testing::ProtectionModulesBuilt();
}

// The protection machine with the scanner's data directory in the registry
// and, unless told otherwise, its two modules in the system directory.
class ScannerMachine {
 public:
  explicit ScannerMachine(bool scannerFiles) {
    testing::TestMachine& m = machine_.Machine();
    m.SetExecPath(std::string(kSystemDir) + "\\VMM32.VXD");
    if (scannerFiles) {
      m.InstallModule("ZPCORE.VXD", std::string(kSystemDir) + "\\ZPCORE.VXD");
      m.InstallModule("ZPENG32.VXD", std::string(kSystemDir) + "\\ZPENG32.VXD");
    }
    m.InstallModule("SIGNS.DAT", std::string(kDataDir) + "\\SIGNS.DAT");
    m.AddRegistryValue("SOFTWARE\\Tarnell\\Probe95", "DAT", kDataDir);
  }
  testing::ProtectionMachine& Protection() { return machine_; }

  // A file whose bytes hold the signature amid other bytes, and a clean
  // one, put on the host before anything watches them.
  void PlaceFiles() {
    std::string infected = Pattern(10000, 1);
    infected.replace(5000, std::strlen(kEicar), kEicar);
    machine_.Machine().WriteFile(kInfected, infected);
    machine_.Machine().WriteFile(kClean, Pattern(10000, 2));
    infected.replace(0, 8, "another ");
    machine_.Machine().WriteFile(kInfectedLater, infected);
  }

  // Opens an existing file for writing, appends a few bytes and closes it:
  // the engine makes (or brings up to date) the store copy from the live
  // file.
  static void Touch(const char* path) {
    HANDLE h = CreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    ASSERT_NE(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "tail", 4, &written)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h)) << GetLastError();
  }

  uint32_t ScannerOff(uint32_t value) {
    FlatBuffer in(4);
    std::memcpy(in.data(), &value, 4);
    return machine_.Control(CONTROL_SCANNER_OFF, in.address(), 4, 0, 0);
  }

  std::string Live(const char* path) {
    auto files = machine_.LiveFiles();
    auto it = files.find(UpperName(path));
    return it == files.end() ? std::string() : it->second.content;
  }

 private:
  testing::ProtectionMachine machine_;
};

// Whether every store holds a copy equal to the live file (true) or none
// holds any of its bytes (false): no copy, or the empty one that an update
// bracket creates to mark an absent copy. Anything else fails.
void ExpectCopied(ScannerMachine& m, const char* path, bool copied,
                  const std::vector<const testing::StoreKind*>& kinds = BothStores()) {
  std::string live = m.Live(path);
  ASSERT_FALSE(live.empty()) << path << " is gone";
  for (const testing::StoreKind* kind : kinds) {
    StoreContents store = ReadStore(*kind);
    auto it = store.find(UpperName(StoreNameOf(path)));
    if (copied) {
      ASSERT_NE(it, store.end()) << kind->label << ": no copy of " << path;
      EXPECT_EQ(testing::FirstDifference(live, it->second.content), "") << kind->label << ": " << path;
    } else if (it != store.end()) {
      EXPECT_EQ(it->second.content.size(), 0u) << kind->label << " holds bytes of " << path;
    }
  }
}

class ScannerProtectionTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (!ScannerModulesBuilt()) GTEST_SKIP() << "the driver, provider or scanner modules are not built";
  }
  // Lets a worker with a work delay do its part; nothing depends on it.
  void LetTheWorkerRun() const {
    if (GetParam() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(4 * GetParam() + 20));
  }
  std::string Context() const { return "work delay " + std::to_string(GetParam()) + " ms"; }
};

TEST_P(ScannerProtectionTest, AnInfectedFileIsNeverCopiedACleanOneIs) {
  SCOPED_TRACE(Context());
  ScannerMachine m(true);
  m.PlaceFiles();
  ASSERT_NO_FATAL_FAILURE(m.Protection().Start(GetParam()));
  EXPECT_NE(platform::FindDeviceById(0x3FA1), 0u) << "the scanner was not loaded at start";
  ASSERT_NO_FATAL_FAILURE(m.Protection().AttachBoth());
  ASSERT_NO_FATAL_FAILURE(ScannerMachine::Touch(kInfected));
  ASSERT_NO_FATAL_FAILURE(ScannerMachine::Touch(kClean));
  LetTheWorkerRun();
  m.Protection().DetachAll();  // flushes: the infected file's item still waits
  ExpectCopied(m, kClean, true);
  ExpectCopied(m, kInfected, false);
}

TEST_P(ScannerProtectionTest, CodeElevenSwitchesScanningOffForGood) {
  SCOPED_TRACE(Context());
  ScannerMachine m(true);
  m.PlaceFiles();
  ASSERT_NO_FATAL_FAILURE(m.Protection().Start(GetParam()));
  EXPECT_W32(m.ScannerOff(1), ERROR_INVALID_FUNCTION) << "only the value 0 switches scanning off";
  ASSERT_NO_FATAL_FAILURE(m.Protection().AttachBoth());
  ASSERT_NO_FATAL_FAILURE(ScannerMachine::Touch(kInfected));
  LetTheWorkerRun();
  m.Protection().DetachAll();
  ExpectCopied(m, kInfected, false);

  EXPECT_W32(m.ScannerOff(0), 0);
  EXPECT_W32(m.ScannerOff(1), ERROR_INVALID_FUNCTION);  // and it does not switch it on again
  // A flagged file that the engine has not met before is preserved now.
  ASSERT_NO_FATAL_FAILURE(m.Protection().AttachBoth());
  ASSERT_NO_FATAL_FAILURE(ScannerMachine::Touch(kInfectedLater));
  LetTheWorkerRun();
  m.Protection().DetachAll();
  ExpectCopied(m, kInfectedLater, true);
  // The file that was flagged before: in the volume store its copy, left
  // behind while it was refused, stayed marked, so the attach rebuilt it,
  // and it follows its live file again. (A directory store keeps no marks
  // that an attach would look for.)
  ExpectCopied(m, kInfected, true, {&testing::VolumeStore()});
  ASSERT_NO_FATAL_FAILURE(m.Protection().AttachBoth());
  ASSERT_NO_FATAL_FAILURE(ScannerMachine::Touch(kInfected));
  LetTheWorkerRun();
  m.Protection().DetachAll();
  ExpectCopied(m, kInfected, true, {&testing::VolumeStore()});
}

TEST_P(ScannerProtectionTest, WithoutTheScannerFilesStartUpIsUnaffectedAndNothingIsScanned) {
  SCOPED_TRACE(Context());
  ScannerMachine m(false);
  m.PlaceFiles();
  ASSERT_NO_FATAL_FAILURE(m.Protection().Start(GetParam()));
  EXPECT_EQ(platform::FindDeviceById(0x3FA1), 0u);
  ASSERT_NO_FATAL_FAILURE(m.Protection().AttachBoth());
  ASSERT_NO_FATAL_FAILURE(ScannerMachine::Touch(kInfected));
  ASSERT_NO_FATAL_FAILURE(ScannerMachine::Touch(kClean));
  LetTheWorkerRun();
  m.Protection().DetachAll();
  ExpectCopied(m, kInfected, true);
  ExpectCopied(m, kClean, true);
}

// No store copy ever holds the signature, whatever the work delay: while
// scanning is on the writer's bytes are not written through to the copy
// but read from the live file after a scan, and bytes written while the
// live file stays open for reading are scanned before they are read.
TEST_P(ScannerProtectionTest, ASignatureWrittenIntoAWatchedFileNeverReachesAStore) {
  SCOPED_TRACE(Context());
  constexpr const char* kNew = "C:\\DOCS\\NEW.DOC";
  ScannerMachine m(true);
  m.PlaceFiles();
  ASSERT_NO_FATAL_FAILURE(m.Protection().Start(GetParam()));
  ASSERT_NO_FATAL_FAILURE(m.Protection().AttachBoth());
  auto write = [](HANDLE h, uint32_t at, const std::string& bytes) {
    ASSERT_NE(SetFilePointer(h, at, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
  };
  // A clean file, copied while it is open, then given the signature.
  HANDLE clean = CreateFile(kClean, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(clean, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(write(clean, 10000, "clean tail"));
  LetTheWorkerRun();
  ASSERT_NO_FATAL_FAILURE(write(clean, 4000, kEicar));
  ASSERT_NO_FATAL_FAILURE(write(clean, 12000, "more"));
  // A new file that holds it from its first write.
  HANDLE fresh = CreateFile(kNew, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NO_FATAL_FAILURE(write(fresh, 0, "head " + std::string(kEicar) + Pattern(3000, 9)));
  LetTheWorkerRun();
  EXPECT_TRUE(CloseHandle(fresh));
  EXPECT_TRUE(CloseHandle(clean));
  m.Protection().DetachAll();
  for (const testing::StoreKind* kind : BothStores()) {
    StoreContents store = ReadStore(*kind);
    for (const char* path : {kClean, kNew}) {
      auto it = store.find(UpperName(StoreNameOf(path)));
      if (it != store.end()) {
        EXPECT_EQ(it->second.content.find("EICAR-STANDARD"), std::string::npos)
            << kind->label << ": the signature reached the store copy of " << path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WorkDelays, ScannerProtectionTest, ::testing::Values(0u, 40u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Delay" + std::to_string(info.param) + "ms";
                         });

// With a work delay, a file written through the ring-3 API reaches its
// store copy only through reads of the live file, and the live file is
// scanned before they are made. The delay here outlasts the test, so the
// one read is the flush's, after the last write.
TEST(ScannerProtection, AFileWrittenWithTheSignatureUnderAWorkDelayIsNotCopied) {
  if (!ScannerModulesBuilt()) GTEST_SKIP() << "the driver, provider or scanner modules are not built";
  ScannerMachine m(true);
  ASSERT_NO_FATAL_FAILURE(m.Protection().Start(600000));
  ASSERT_NO_FATAL_FAILURE(m.Protection().AttachBoth());
  for (const char* path : {kInfected, kClean}) {
    HANDLE h = CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    std::string bytes = Pattern(20000, 7);
    if (path == kInfected) bytes.replace(16380, std::strlen(kEicar), kEicar);  // across a copy chunk's end
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
  }
  m.Protection().DetachAll();
  ExpectCopied(m, kClean, true);
  // The update bracket may have made an empty copy; none holds the bytes.
  for (const testing::StoreKind* kind : BothStores()) {
    StoreContents store = ReadStore(*kind);
    auto it = store.find(UpperName(StoreNameOf(kInfected)));
    if (it != store.end()) {
      EXPECT_EQ(it->second.content.find("EICAR-STANDARD"), std::string::npos)
          << kind->label << ": the signature reached the store copy";
    }
  }
}

}  // namespace
}  // namespace vaultix
