// The engine's side of the virus scanner: the start-up step that loads the
// scanner files from the system directory, checks the version, finds the
// data directory in the registry and hands its short form over, then
// prepares, opens a context and sets the option; and the check of one file.
//
// A scripted device 0x3FA1, registered in the test before the scanner files
// are loaded (so that loading them finds it running and keeps it), records
// every call and answers what the test says. The real module files are
// installed only so that the loads find files.
#include "engine/companions/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "engine/capture/held_back_files.h"
#include "engine/control/control_codes.h"
#include "engine/control/win32_control.h"
#include "engine/core/driver_state.h"
#include "platform/flat_memory.h"
#include "platform/heap.h"
#include "platform/processor.h"
#include "platform/registry.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemDir = "C:\\WINDOWS\\SYSTEM";
constexpr const char* kDatKey = "SOFTWARE\\Tarnell\\Probe95";
constexpr const char* kAppPathKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\PROBE32.EXE";
// Any value but 0 would do, since a scannerContext of 0 means that scanning is off.
constexpr uint32_t kContext = 0x4711;

// What the scripted scanner answers, and what it saw.
struct Script {
  // The defaults describe a scanner that set-up accepts from start to end, so a test changes just
  // the answer it is about. Version 0x100 is the lowest one accepted.
  bool versionCarry = false;
  uint32_t version = 0x100;
  uint32_t prepareResult = 0;
  uint32_t openResult = 0;
  uint32_t openStores = kContext;
  uint32_t optionResult = 0;
  uint32_t checkResult = 0;
  uint32_t checkWord = 0;
};
// Texts are copied during the call because their buffers belong to the caller. The pointers are
// kept for comparing addresses and must not be followed later, as the block behind them may be
// gone by then.
struct Seen {
  uint32_t versionCalls = 0;
  uint32_t prepareCalls = 0;
  std::string prepareDirectory;
  const void* prepareParams = nullptr;
  bool paramsZeroAtPrepare = false;
  uint32_t openCalls = 0;
  const void* openTarget = nullptr;
  const void* openParams = nullptr;
  uint32_t optionCalls = 0;
  uint32_t optionContext = 0;
  uint32_t optionValue = 0;
  uint32_t checkCalls = 0;
  uint32_t checkContext = 0;
  std::string checkPath;
  // Starts at a value other than 0, so a check that never happened cannot pass for one that was
  // given a cleared word.
  uint32_t checkWordAtEntry = 0xFFFFFFFF;
  // The control procedure's calls, to show that the loads kept this device.
  uint32_t controlCalls = 0;
};
Script g_script;
Seen g_seen;

void FakeControl(uint32_t, vxd::ControlRegisters* regs) {
  ++g_seen.controlCalls;
  regs->carry = false;
}
void FakeVersion(vxd::ServiceRegisters* regs) {
  ++g_seen.versionCalls;
  regs->carry = g_script.versionCarry;
  regs->eax = g_script.version;
}
// Fills the table slots that have no fake of their own. A call to one of them lands in a real
// function and gets 1, which is not the 0 that stands for success in the scripted services.
void FakeUnused(vxd::ServiceRegisters* regs) { regs->eax = 1; }
void FakePrepare(vxd::ServiceRegisters* regs) {
  ++g_seen.prepareCalls;
  g_seen.prepareDirectory = reinterpret_cast<const char*>(regs->ebx);
  g_seen.prepareParams = reinterpret_cast<const void*>(regs->ecx);
  const auto* bytes = reinterpret_cast<const uint8_t*>(regs->ecx);
  g_seen.paramsZeroAtPrepare = true;
  // This has to run before the block is overwritten below. One byte other than 0 turns the flag
  // false, and `&=` keeps it so for the rest of the loop.
  for (uint32_t i = 0; i < SCANNER_PARAMS_SIZE; ++i) g_seen.paramsZeroAtPrepare &= bytes[i] == 0;
  // The scanner fills the block (all 108 bytes are its own).
  std::memset(reinterpret_cast<void*>(regs->ecx), 0xA5, SCANNER_PARAMS_SIZE);
  regs->eax = g_script.prepareResult;
}
void FakeOpen(vxd::ServiceRegisters* regs) {
  ++g_seen.openCalls;
  g_seen.openTarget = reinterpret_cast<const void*>(regs->ebx);
  g_seen.openParams = reinterpret_cast<const void*>(regs->ecx);
  // Stores even when it fails, as a careless scanner might.
  *reinterpret_cast<uint32_t*>(regs->ebx) = g_script.openStores;
  regs->eax = g_script.openResult;
}
void FakeOption(vxd::ServiceRegisters* regs) {
  ++g_seen.optionCalls;
  g_seen.optionContext = static_cast<uint32_t>(regs->ebx);
  g_seen.optionValue = static_cast<uint32_t>(regs->ecx);
  regs->eax = g_script.optionResult;
}
// The word is read before it is overwritten, so the test can see what the caller put there. It is
// written even when the scripted result is a failure, which lets a test pair a failed check with
// infected bits.
void FakeCheck(vxd::ServiceRegisters* regs) {
  ++g_seen.checkCalls;
  g_seen.checkContext = static_cast<uint32_t>(regs->ebx);
  g_seen.checkPath = reinterpret_cast<const char*>(regs->ecx);
  auto* word = reinterpret_cast<uint32_t*>(regs->edx);
  g_seen.checkWordAtEntry = *word;
  *word = g_script.checkWord;
  regs->eax = g_script.checkResult;
}

// The table is static because the device descriptor keeps a pointer to it for as long as the
// device is registered. Its 0x24 entries must agree with the service count in that descriptor. The
// default goes into every slot first and the five scripted services then replace theirs.
const vxd::ServiceFunction* FakeServices() {
  static vxd::ServiceFunction table[0x24];
  for (vxd::ServiceFunction& f : table) f = FakeUnused;
  table[SCANNER_GET_VERSION] = FakeVersion;
  table[SCANNER_PREPARE] = FakePrepare;
  table[SCANNER_OPEN_CONTEXT] = FakeOpen;
  table[SCANNER_CHECK_FILE] = FakeCheck;
  table[SCANNER_SET_OPTION] = FakeOption;
  return table;
}

const vxd::DeviceDescriptor kFakeScanner = {
    0,       0x0400,  SCANNER_DEVICE_ID, 1,    0, 0, {'F', 'A', 'K', 'E', 'S', 'C', 'A', 'N'}, 0x80000000, FakeControl,
    nullptr, nullptr, FakeServices(),    0x24,
};

class ScannerTest : public ::testing::Test {
 protected:
  // The machine is only configured here, not started, since tests add files and registry values
  // before they call Start(). The two directories must exist because set-up gives up on a data
  // directory that is not there.
  void SetUp() override {
    driverState = DriverState{};
    g_script = Script{};
    g_seen = Seen{};
    machine_.SetExecPath(std::string(kSystemDir) + "\\VMM32.VXD");
    fs::create_directories(machine_.HostPath("C:\\SCAN\\DAT"));
    fs::create_directories(machine_.HostPath("C:\\SCAN\\PATH"));
  }
  void TearDown() override {
    machine_.Stop();
    driverState = DriverState{};
  }

  void InstallScannerFiles(bool core = true, bool engine = true) {
    if (core) machine_.InstallModule("ZPCORE.VXD", std::string(kSystemDir) + "\\ZPCORE.VXD");
    if (engine) machine_.InstallModule("ZPENG32.VXD", std::string(kSystemDir) + "\\ZPENG32.VXD");
  }
  // The fake device goes in after the machine is up and before any set-up, so it has the scanner's
  // device ID when the files are loaded. The key count is taken last, as the level that RunSetup()
  // expects to find again.
  void Start() {
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    ASSERT_W32(platform::RegisterStaticDevice(&kFakeScanner), 0);
    keysBefore_ = platform::OpenRegistryKeyCount();
  }
  // Runs set-up and then checks two rules that hold on success and on early exits alike: the
  // registry keys it opened are closed again, and the fake is still the device under the scanner's
  // ID. The inner block leaves ring 0 before these checks are made.
  void RunSetup() {
    {
      platform::Ring0Scope ring0;
      ScannerSetup();
    }
    EXPECT_EQ(platform::OpenRegistryKeyCount(), keysBefore_) << "set-up left a registry key open";
    EXPECT_EQ(platform::DeviceDescriptorOf(platform::FindDeviceById(SCANNER_DEVICE_ID)), &kFakeScanner)
        << "loading the scanner files replaced the running scanner device";
  }
  // A machine with the scanner files and a DAT value, ready for set-up.
  void StartReadyMachine() {
    InstallScannerFiles();
    machine_.AddRegistryValue(kDatKey, "DAT", "C:\\SCAN\\DAT");
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  static uint32_t Scan(const char* path) {
    platform::Ring0Scope ring0;
    return ScanFile(path);
  }

  testing::TestMachine machine_;
  uint32_t keysBefore_ = 0;
};

TEST_F(ScannerTest, CompleteSetupPreparesOpensAndSetsTheOption) {
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  RunSetup();
  EXPECT_EQ(driverState.scannerContext, kContext);
  EXPECT_EQ(g_seen.versionCalls, 1u);
  ASSERT_EQ(g_seen.prepareCalls, 1u);
  EXPECT_EQ(g_seen.prepareDirectory, "C:\\SCAN\\DAT");
  ASSERT_NE(g_seen.prepareParams, nullptr);
  EXPECT_TRUE(g_seen.paramsZeroAtPrepare) << "the parameter block was not zero-filled";
  ASSERT_EQ(g_seen.openCalls, 1u);
  // FakeOpen writes through the pointer it is given, so this address shows that the scanner itself
  // fills in scannerContext. A failed open can therefore leave a value there that set-up has to
  // clear.
  EXPECT_EQ(g_seen.openTarget, &driverState.scannerContext) << "the context is not stored in the driver's state";
  EXPECT_EQ(g_seen.openParams, g_seen.prepareParams) << "the context was not opened with the prepared block";
  ASSERT_EQ(g_seen.optionCalls, 1u);
  EXPECT_EQ(g_seen.optionContext, kContext);
  EXPECT_EQ(g_seen.optionValue, 0xF1u);
  // The scanner's devices were loaded from the system directory.
  EXPECT_NE(platform::FindDeviceById(0x3FA2), 0u) << "ZPENG32.VXD was not loaded";
}

TEST_F(ScannerTest, MissingScannerFilesEndSetupBeforeAnyServiceCall) {
  struct Case {
    const char* label;
    bool core;
    bool engine;
  } cases[] = {{"no scanner files", false, false}, {"only ZPENG32.VXD", false, true}, {"only ZPCORE.VXD", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Files and registry values are put in place before a start, so each case stops the machine
    // and builds it anew. Without the removal, files from the case before would still be found.
    // The executable path from SetUp() stays in force.
    machine_.Stop();
    driverState = DriverState{};
    g_seen = Seen{};
    fs::remove_all(machine_.HostPath(kSystemDir));
    InstallScannerFiles(c.core, c.engine);
    machine_.Config().registry.clear();
    machine_.AddRegistryValue(kDatKey, "DAT", "C:\\SCAN\\DAT");
    ASSERT_NO_FATAL_FAILURE(Start());
    RunSetup();
    EXPECT_EQ(driverState.scannerContext, 0u);
    // Both files must load before the version is asked for, so having one of the two ends set-up
    // as early as having none.
    EXPECT_EQ(g_seen.versionCalls, 0u) << "set-up went on past a failed load";
    EXPECT_EQ(g_seen.prepareCalls, 0u);
    EXPECT_EQ(Scan("C:\\DOCS\\A.DOC"), SCAN_CLEAN);
    EXPECT_EQ(g_seen.checkCalls, 0u) << "a file was scanned with scanning off";
  }
}

TEST_F(ScannerTest, NoExecutablePathEndsSetup) {
  machine_.SetExecPath("");
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  RunSetup();
  EXPECT_EQ(driverState.scannerContext, 0u);
  EXPECT_EQ(g_seen.versionCalls, 0u);
}

TEST_F(ScannerTest, AScannerThatIsNotRunningOrTooOldEndsSetup) {
  // The first case has a good version and still fails, so the carry flag alone is enough to
  // refuse. 0xFF and 0x100 lie on either side of the lowest accepted version, and 0x400 shows that
  // a newer one is taken as well.
  struct Case {
    bool carry;
    uint32_t version;
    bool accepted;
  } cases[] = {{true, 0x100, false}, {false, 0xFF, false}, {false, 0x100, true}, {false, 0x400, true}};
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "carry " << c.carry << ", version 0x" << std::hex << c.version);
    // One started machine serves all the cases, so set-up runs repeatedly with the scanner files
    // already loaded. Without this reset, the context of an accepted case would still be there
    // when the next one is judged.
    driverState = DriverState{};
    g_seen = Seen{};
    g_script.versionCarry = c.carry;
    g_script.version = c.version;
    RunSetup();
    EXPECT_EQ(g_seen.versionCalls, 1u);
    EXPECT_EQ(g_seen.prepareCalls, c.accepted ? 1u : 0u);
    EXPECT_EQ(driverState.scannerContext, c.accepted ? kContext : 0u);
  }
}

TEST_F(ScannerTest, DataDirectoryComesFromDatBeforeTheApplicationPath) {
  struct Case {
    const char* label;
    const char* dat;       // nullptr: no DAT value
    bool datKeyOnly;       // the DAT key exists without the value
    const char* appPath;   // nullptr: no application path key
    const char* expected;  // nullptr: set-up ends before ScanPrepare
  } cases[] = {
      {"both sources: DAT wins", "C:\\SCAN\\DAT", false, "C:\\SCAN\\PATH", "C:\\SCAN\\DAT"},
      {"only the application path", nullptr, false, "C:\\SCAN\\PATH", "C:\\SCAN\\PATH"},
      {"DAT key without its value", nullptr, true, "C:\\SCAN\\PATH", "C:\\SCAN\\PATH"},
      {"a DAT value over 260 bytes", "C:\\SCAN\\LONG", false, "C:\\SCAN\\PATH", "C:\\SCAN\\PATH"},
      {"neither source", nullptr, false, nullptr, nullptr},
      {"DAT names no directory: no fallback", "C:\\SCAN\\MISSING", false, "C:\\SCAN\\PATH", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    machine_.Stop();
    driverState = DriverState{};
    g_seen = Seen{};
    machine_.Config().registry.clear();
    if (c.dat != nullptr) {
      std::string value = c.dat;
      // The value becomes 12 + 1 + 260 = 273 characters, over the limit of 260. Set-up must then
      // treat DAT as absent and turn to the application path.
      if (value == "C:\\SCAN\\LONG") value += "\\" + std::string(260, 'X');
      machine_.AddRegistryValue(kDatKey, "DAT", value);
    }
    // Another value under the same key makes the key exist while DAT does not. Opening the key
    // works and reading the value fails, a path on which the key still has to be closed before the
    // fallback.
    if (c.datKeyOnly) machine_.AddRegistryValue(kDatKey, "Other", "C:\\SCAN\\DAT");
    if (c.appPath != nullptr) machine_.AddRegistryValue(kAppPathKey, "Path", c.appPath);
    InstallScannerFiles();
    ASSERT_NO_FATAL_FAILURE(Start());
    RunSetup();
    // Two cases end here for different reasons: no source gave a directory, or DAT gave one that
    // does not exist. In the second the application path is valid and still not tried, because the
    // fallback is for a DAT value that cannot be read, not for a wrong one.
    if (c.expected == nullptr) {
      EXPECT_EQ(g_seen.prepareCalls, 0u);
      EXPECT_EQ(driverState.scannerContext, 0u);
    } else {
      ASSERT_EQ(g_seen.prepareCalls, 1u);
      EXPECT_EQ(g_seen.prepareDirectory, c.expected);
      EXPECT_EQ(driverState.scannerContext, kContext);
    }
  }
}

TEST_F(ScannerTest, ALongDataDirectoryIsHandedOverInItsShortForm) {
  fs::create_directories(machine_.HostPath("C:\\Program Files\\Tarnell Probe\\Virus Data"));
  InstallScannerFiles();
  machine_.AddRegistryValue(kDatKey, "DAT", "C:\\Program Files\\Tarnell Probe\\Virus Data");
  ASSERT_NO_FATAL_FAILURE(Start());
  RunSetup();
  ASSERT_EQ(g_seen.prepareCalls, 1u);
  // In the 8.3 form spaces are dropped and a name that does not fit keeps six characters and a
  // number: "Virus Data" gives VIRUSD and then ~1. All three directories on the path are
  // shortened, not just the last.
  EXPECT_EQ(g_seen.prepareDirectory, "C:\\PROGRA~1\\TARNEL~1\\VIRUSD~1");
  EXPECT_EQ(driverState.scannerContext, kContext);
}

TEST_F(ScannerTest, AFailingStepLeavesScanningOff) {
  // In the ScanOpenContext case FakeOpen stores kContext and then reports 8, so the expected 0
  // proves that set-up clears the context after a failed open. If it stayed, ScanFile would use a
  // context that was never opened.
  struct Case {
    const char* label;
    uint32_t prepare;
    uint32_t open;
    uint32_t option;
    uint32_t context;  // expected scannerContext afterwards
    uint32_t optionCalls;
  } cases[] = {
      {"ScanPrepare fails", 2, 0, 0, 0, 0},
      {"ScanOpenContext fails", 0, 8, 0, 0, 0},
      {"ScanSetOption's answer is not looked at", 0, 0, 87, kContext, 1},
  };
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    driverState = DriverState{};
    g_seen = Seen{};
    g_script.prepareResult = c.prepare;
    g_script.openResult = c.open;
    g_script.optionResult = c.option;
    RunSetup();
    EXPECT_EQ(g_seen.openCalls, c.prepare == 0 ? 1u : 0u);
    EXPECT_EQ(g_seen.optionCalls, c.optionCalls);
    EXPECT_EQ(driverState.scannerContext, c.context);
  }
}

TEST_F(ScannerTest, NoMemoryForTheParameterBlockEndsSetup) {
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  // Loads, registry and the DOS call take nothing from the system heap here;
  // the parameter block is the set-up's one allocation.
  platform::HeapFailFrom(1);
  RunSetup();
  // The fault is lifted before the checks, so that neither they nor the machine's shutdown run
  // with a failing heap.
  platform::HeapClearFaults();
  EXPECT_EQ(g_seen.versionCalls, 1u) << "the fault hit before the block was allocated";
  EXPECT_EQ(g_seen.prepareCalls, 0u);
  EXPECT_EQ(driverState.scannerContext, 0u);
}

TEST_F(ScannerTest, ScanFileAnswersInfectedOnlyForASuccessfulCheckWithAnInfectedBit) {
  // The bits that count as infected are 0x1000, 0x2000, 1, 2 and 4, together 0x3007. 0xCFF8 is
  // every other bit of the low 16, and it is clean. The last case sets all the infected bits with
  // a failed result, and there the result decides.
  struct Case {
    uint32_t result;
    uint32_t word;
    uint32_t expected;
  } cases[] = {
      {0, 0x1000, SCAN_INFECTED}, {0, 0x0008, SCAN_CLEAN},      {1, 0x0001, SCAN_CLEAN},    {0, 0x0001, SCAN_INFECTED},
      {0, 0x0002, SCAN_INFECTED}, {0, 0x0004, SCAN_INFECTED},   {0, 0x2000, SCAN_INFECTED}, {0, 0x0000, SCAN_CLEAN},
      {0, 0xCFF8, SCAN_CLEAN},    {0x8002, 0x3007, SCAN_CLEAN},
  };
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  // Set by hand instead of through set-up: with the fake registered, a context other than 0 is all
  // ScanFile needs to make the call.
  driverState.scannerContext = kContext;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "service " << c.result << ", word 0x" << std::hex << c.word);
    g_seen = Seen{};
    g_script.checkResult = c.result;
    g_script.checkWord = c.word;
    EXPECT_EQ(Scan("C:\\DOCS\\Long Name.DOC"), c.expected);
    ASSERT_EQ(g_seen.checkCalls, 1u);
    EXPECT_EQ(g_seen.checkContext, kContext);
    EXPECT_EQ(g_seen.checkPath, "C:\\DOCS\\Long Name.DOC");
    EXPECT_EQ(g_seen.checkWordAtEntry, 0u) << "the result word was not cleared before the call";
  }
}

// A flagged file is recorded as held back once, a failed scan leaves the
// record as it is, and a clean scan of the file releases it.
TEST_F(ScannerTest, ScanFileRecordsTheFilesItHoldsBackAndReleasesThemWhenClean) {
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  {
    platform::Ring0Scope ring0;
    ResetHeldBack();
  }
  driverState.scannerContext = kContext;
  auto held = [] {
    platform::Ring0Scope ring0;
    return HeldBackNow();
  };
  // The count goes 0, then 1 when the file is flagged, and stays 1 when another infected bit flags
  // it again. The failed scan has a word of 0 but proves nothing about the file, so it stays held.
  // The last word, 0x0008, has no infected bit and the result is success, which releases it.
  struct Step {
    uint32_t result, word;
    uint32_t heldAfter;
  } steps[] = {{0, 0x0000, 0}, {0, 0x0001, 1}, {0, 0x1000, 1}, {2, 0x0000, 1}, {0, 0x0008, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "service " << s.result << ", word 0x" << std::hex << s.word);
    g_script.checkResult = s.result;
    g_script.checkWord = s.word;
    Scan("C:\\DOCS\\A.DOC");
    EXPECT_EQ(held(), s.heldAfter);
  }
  platform::Ring0Scope ring0;
  // HeldBackNow() has fallen to 0 by now, while HeldBackCount() still tells how many times a file
  // was newly recorded: once, although two scans flagged it.
  EXPECT_EQ(HeldBackCount(), 1u) << "a file still held back was recorded again";
  ResetHeldBack();
}

TEST_F(ScannerTest, ScanFileCountsAScannerThatIsGoneAsClean) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_W32(vmm::VXDLDR_UnloadDevice(SCANNER_DEVICE_ID, nullptr), 0);
  // The context says scanning is on although the device has been unloaded, as if the scanner had
  // gone away after a good set-up. ScanFile must get past the missing service and let the file
  // through.
  driverState.scannerContext = kContext;
  EXPECT_EQ(Scan("C:\\DOCS\\A.DOC"), SCAN_CLEAN);
}

TEST_F(ScannerTest, AfterControlCode11NoFileIsScanned) {
  ASSERT_NO_FATAL_FAILURE(StartReadyMachine());
  RunSetup();
  ASSERT_EQ(driverState.scannerContext, kContext);
  // The script keeps this infected answer to the end of the test. The clean result after the
  // switch can therefore only come from not asking the scanner.
  g_script.checkWord = 0x0001;
  EXPECT_EQ(Scan("C:\\DOCS\\A.DOC"), SCAN_INFECTED);

  // The control code takes its input as a flat address, so the value has to lie in flat memory and
  // not on the test's stack.
  platform::FlatAddress in = platform::FlatAlloc(4);
  ASSERT_NE(in, 0u);
  auto* value = static_cast<uint32_t*>(platform::FlatPointer(in, 4));
  vxd::DIOCParams params{};
  params.dwIoControlCode = CONTROL_SCANNER_OFF;
  params.lpvInBuffer = in;
  params.cbInBuffer = 4;
  *value = 1;
  EXPECT_W32(CtlScannerOff(&params), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(driverState.scannerContext, kContext) << "a value other than 0 switched scanning off";
  *value = 0;
  EXPECT_W32(CtlScannerOff(&params), 0);
  platform::FlatFree(in);

  // Forgets the check made before scanning was switched off, so that a count of 0 speaks for the
  // last scan alone.
  g_seen = Seen{};
  EXPECT_EQ(Scan("C:\\DOCS\\A.DOC"), SCAN_CLEAN);
  EXPECT_EQ(g_seen.checkCalls, 0u) << "a file was scanned after code 11";
}

}  // namespace
}  // namespace vaultix
