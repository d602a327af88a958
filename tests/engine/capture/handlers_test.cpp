// The five file operation handlers, in-process: the driver's hook installed
// over a host drive C:, two in-memory stores attached, and requests sent
// down the chain as programs send them. Under the driver's hook sits a
// small shim in front of the file system that records what reaches the
// file system and can change what it answers, so the handlers' reaction to
// each outcome can be seen.
//
// The directory store (type 1) has no work delay, so what it is asked for
// shows at once in its entries; the volume store (type 2) has a work delay
// of an hour, so what it is asked for stays recorded on its link (job bits,
// ranges, size) where the tests read it.
//   directory store: DOC and TXT files in C:\DOCS\ and below;
//   volume store:    DOC and XLS files in C:\DOCS\ and below.
#include "engine/capture/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/flush.h"
#include "engine/background/work_queues.h"
#include "engine/capture/range_set.h"
#include "engine/capture/tracked_files.h"
#include "engine/capture/unprotectable_names.h"
#include "engine/capture/untracked_opens.h"
#include "engine/control/control_codes.h"
#include "engine/control/win32_control.h"
#include "engine/core/driver_state.h"
#include "engine/core/hook.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/config_files.h"
#include "engine/volumes/registry.h"
#include "platform/flat_memory.h"
#include "platform/fsd/host_fsd.h"
#include "platform/heap.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/win32_errors.h"
#include "tests/support/heap_check.h"
#include "tests/support/hook_shim.h"
#include "tests/support/host_files.h"
#include "tests/support/provider_wrapper.h"
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

using testing::ConfigBytes;
using testing::FakeProvider;
using testing::HeapLeakCheck;

constexpr uint32_t kDrive = 3;  // C:
constexpr uint32_t kHourMs = 3600 * 1000;
constexpr uint32_t RW = ifs::ACCESS_READWRITE;
constexpr uint32_t W = ifs::ACCESS_WRITEONLY;
constexpr uint32_t DENYNONE = ifs::SHARE_DENYNONE;

// ---- the shim in front of the file system ---------------------------------------

// Acts only on the one request block it is aimed at (the test's own
// request), never on the file work the driver does on the same thread.
struct Shim {
  std::mutex mutex;
  const ifs::ioreq* target = nullptr;
  std::vector<uint32_t> targetFunctions;  // functions of the target that reached the file system
  std::vector<uint32_t> targetOpenFlags;  // ir_flags of target opens as the file system got them
  // For a target write: the most the file system writes (the rest is not
  // written); or answer without writing (ir_length 0) with skipAnswer; or
  // write, then answer overrideAnswer.
  uint32_t writeCap = UINT32_MAX;
  bool skipWrite = false;
  uint32_t skipAnswer = 0;
  uint32_t overrideAnswer = 0;
  // For a target delete or rename: answer this without performing it.
  uint32_t failPathRequest = 0;
  // For a target rename with RENAME_REPLACE_EXISTING: performed here as one
  // host rename(2) that replaces the destination, below `hostRoot`, as the
  // file system does it (rename answers 0 or 5).
  std::string hostRoot;
  // For a target write: hold it before it reaches the file system, or
  // after, until `writeRelease` (the hold sets `writeHeld`; each is taken
  // by one write).
  bool holdBeforeWrite = false;
  bool holdAfterWrite = false;
  bool writeHeld = false;
  bool writeRelease = false;
  std::condition_variable writeChanged;
  // The next request of function holdBeforeFunction (0: none) held before
  // it reaches the file system, and the next rename after, until its release
  // (each hold is taken by one request; the changes are told on
  // writeChanged).
  uint32_t holdBeforeFunction = 0;
  bool firstHeld = false;
  bool firstRelease = false;
  bool holdAfterRename = false;
  bool renameHeld = false;
  bool renameRelease = false;
  // For a target open: report this file handle instead of the real one.
  uint32_t reportHandle = 0;
  std::map<uint32_t, uint32_t> aliases;  // reported handle -> real handle
  uint32_t longNameQueries = 0;          // long-name lookups of any request block
  testing::HookShim hook;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    target = nullptr;
    targetFunctions.clear();
    targetOpenFlags.clear();
    writeCap = UINT32_MAX;
    skipWrite = false;
    skipAnswer = overrideAnswer = failPathRequest = reportHandle = 0;
    holdBeforeWrite = holdAfterWrite = writeHeld = writeRelease = false;
    holdBeforeFunction = 0;
    firstHeld = firstRelease = holdAfterRename = renameHeld = renameRelease = false;
    aliases.clear();
    longNameQueries = 0;
    hostRoot.clear();
  }
};
Shim g_shim;

// Holds the calling write (the shim's lock held by `lock`) until the test
// releases it, with the processor given up meanwhile. The shim's lock is
// never held while the processor is taken back.
void HoldRequest(std::unique_lock<std::mutex>& lock, bool* held, const bool* release) {
  *held = true;
  g_shim.writeChanged.notify_all();
  lock.unlock();
  {
    platform::ProcessorReleased released;
    std::unique_lock<std::mutex> wait(g_shim.mutex);
    g_shim.writeChanged.wait(wait, [release] { return *release; });
  }
  lock.lock();
}

void HoldWrite(std::unique_lock<std::mutex>& lock) { HoldRequest(lock, &g_shim.writeHeld, &g_shim.writeRelease); }

bool WaitForHeldWrite() {
  std::unique_lock<std::mutex> lock(g_shim.mutex);
  return g_shim.writeChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_shim.writeHeld; });
}

void ReleaseHeldWrite() {
  {
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    g_shim.writeRelease = true;
  }
  g_shim.writeChanged.notify_all();
}

uint32_t ShimHook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags, uint32_t codePage,
                  ifs::ioreq* ir) {
  auto down = [&] { return g_shim.hook.PassOn(fsd, function, drive, resourceFlags, codePage, ir); };
  std::unique_lock<std::mutex> lock(g_shim.mutex);
  // Reported handles are the real ones again on their way down.
  uint32_t reported = 0;
  if (function != ifs::IFSFN_OPEN) {
    auto alias = g_shim.aliases.find(ir->ir_fh);
    if (alias != g_shim.aliases.end()) {
      reported = ir->ir_fh;
      ir->ir_fh = alias->second;
    }
  }
  bool isTarget = ir == g_shim.target;
  if (isTarget) g_shim.targetFunctions.push_back(function);
  if (function == ifs::IFSFN_DIR && ir->ir_flags == ifs::QUERYLONG_DIR) ++g_shim.longNameQueries;
  uint32_t r = 0;
  if (isTarget && function == ifs::IFSFN_OPEN) {
    g_shim.targetOpenFlags.push_back(ir->ir_flags);
    uint32_t report = g_shim.reportHandle;
    lock.unlock();
    r = down();
    lock.lock();
    if (r == 0 && report != 0) {
      g_shim.aliases[report] = ir->ir_fh;
      ir->ir_fh = report;
    }
  } else if (isTarget && function == ifs::IFSFN_WRITE && g_shim.skipWrite) {
    ir->ir_length = 0;
    ir->ir_error = g_shim.skipAnswer;
    r = g_shim.skipAnswer;
  } else if (isTarget && function == ifs::IFSFN_WRITE) {
    uint32_t requested = ir->ir_length;
    if (requested > g_shim.writeCap) ir->ir_length = g_shim.writeCap;
    uint32_t answer = g_shim.overrideAnswer;
    bool holdAfter = g_shim.holdAfterWrite;
    g_shim.holdAfterWrite = false;
    if (g_shim.holdBeforeWrite) {
      g_shim.holdBeforeWrite = false;
      HoldWrite(lock);
    }
    lock.unlock();
    r = down();
    lock.lock();
    if (holdAfter) HoldWrite(lock);
    if (r == 0 && answer != 0) {
      ir->ir_error = answer;
      r = answer;
    }
  } else if (function == g_shim.holdBeforeFunction && function != 0) {
    g_shim.holdBeforeFunction = 0;
    HoldRequest(lock, &g_shim.firstHeld, &g_shim.firstRelease);
    lock.unlock();
    r = down();
    lock.lock();
  } else if (function == ifs::IFSFN_RENAME && g_shim.holdAfterRename) {
    g_shim.holdAfterRename = false;
    lock.unlock();
    r = down();
    lock.lock();
    HoldRequest(lock, &g_shim.renameHeld, &g_shim.renameRelease);
  } else if (isTarget && (function == ifs::IFSFN_DELETE || function == ifs::IFSFN_RENAME) &&
             g_shim.failPathRequest != 0) {
    ir->ir_error = g_shim.failPathRequest;
    r = g_shim.failPathRequest;
  } else if (isTarget && function == ifs::IFSFN_RENAME && (ir->ir_flags & ifs::RENAME_REPLACE_EXISTING) != 0 &&
             !g_shim.hostRoot.empty()) {
    auto host = [](const ifs::ParsedPath* path) {
      std::string p = g_shim.hostRoot;
      for (const ifs::PathElement* e = ifs::FirstElement(path); !ifs::IsEnd(e); e = ifs::NextElement(e)) {
        p += "/" + ifs::ElementToUtf8(e);
      }
      return p;
    };
    r = std::rename(host(ir->ir_ppath).c_str(), host(ir->ir_aux1).c_str()) == 0 ? 0 : ERROR_ACCESS_DENIED;
  } else {
    lock.unlock();
    r = down();
    lock.lock();
  }
  if (reported != 0) ir->ir_fh = reported;
  return r;
}

// ---- provider wrappers: counted store renames and deletes, a gate -----------------

// Holds an attribute call (the update bracket's marker, or the look for a
// missing copy) that a chosen thread makes, the first or a later one, with
// the processor given up, until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id thread;
  uint32_t pass = 0;  // calls of that thread to let through first
  bool armed = false;
  bool reached = false;
  bool open = false;

  // On the test's thread, before the thread to hold starts.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = reached = open = false;
  }
  // On the thread to hold: holds its attribute call number `pass` + 1.
  void Arm(uint32_t letThrough = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    thread = std::this_thread::get_id();
    pass = letThrough;
    armed = true;
  }
  void Pass() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!armed || std::this_thread::get_id() != thread) return;
      if (pass != 0) {
        --pass;
        return;
      }
      armed = false;
      reached = true;
    }
    changed.notify_all();
    platform::ProcessorReleased released;  // others run driver code meanwhile
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return reached; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      armed = false;
    }
    changed.notify_all();
  }
};
Gate g_gate;       // on the attribute slot
Gate g_closeGate;  // on the close-file slot

// Runs `work` on a thread of its own; Started returns once the work has
// finished or has blocked in the engine (waited on an identifier, as the
// engine's locks do), whichever comes first, so a test can go on either
// way without assuming which.
class Concurrently {
 public:
  template <typename F>
  explicit Concurrently(F work) {
    uint64_t blocks = platform::GetProcessorStats().blocks;
    thread_ = std::thread([this, work] {
      work();
      done_ = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_ && platform::GetProcessorStats().blocks == blocks) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the concurrent work neither finished nor waited";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Concurrently() { Join(); }
  bool Finished() const { return done_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Wrapped {
  testing::ProviderWrapper wrapper;
  std::atomic<uint32_t> renames{0};
  std::atomic<uint32_t> deletes{0};
};
Wrapped g_wrapped[3];

template <int T>
struct WrapMethods {
  static uint32_t Rename(uint32_t volume, const char* from, const char* to) {
    ++g_wrapped[T].renames;
    return g_wrapped[T].wrapper.Real().rename(volume, from, to);
  }
  static uint32_t Delete(uint32_t volume, const char* name) {
    ++g_wrapped[T].deletes;
    return g_wrapped[T].wrapper.Real().deleteEntry(volume, name);
  }
  static uint32_t Attributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes) {
    g_gate.Pass();
    return g_wrapped[T].wrapper.Real().attributes(volume, name, set, attributes);
  }
  static uint32_t CloseFile(uint32_t file) {
    g_closeGate.Pass();
    return g_wrapped[T].wrapper.Real().closeFile(file);
  }
  static const StorageProvider* Install(const StorageProvider* inner) {
    Wrapped& w = g_wrapped[T];
    w.wrapper.Wrap(inner);
    w.wrapper.on.rename = Rename;
    w.wrapper.on.deleteEntry = Delete;
    w.wrapper.on.attributes = Attributes;
    w.wrapper.on.closeFile = CloseFile;
    w.renames = 0;
    w.deletes = 0;
    return w.wrapper.Table();
  }
};

// ---- what the engine recorded ------------------------------------------------------

struct ItemView {
  bool found = false;
  uint32_t flags = 0;
  uint32_t pendingSize = 0;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

uintptr_t CountStep(void*, uintptr_t data) {
  ++*reinterpret_cast<uint32_t*>(data);
  return 0;
}

uint32_t CountHandles(TrackedFile* file) {
  uint32_t n = 0;
  ForEachHandleEntry(&file->handles, CountStep, reinterpret_cast<uintptr_t>(&n));
  return n;
}

std::string Image(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class HandlersTest : public testing::VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    volumeStore_.Put("$CFG", ConfigBytes(0x100, 10, kHourMs, 60, 0));
    SetRules(directory_, {"DOC", "TXT"});
    SetRules(volumeStore_, {"DOC", "XLS"});
    std::filesystem::create_directories(root_ + "/DOCS");
    ASSERT_W32(fsd::MountHostDrive(kDrive, root_.c_str()), 0);
    directoryHandle_ = Attach("C:\\VAULT", 1);
    ASSERT_W32(last_, 0);
    volumeHandle_ = Attach("C:\\STORE.VXV", 2);
    ASSERT_W32(last_, 0);
    g_shim.Reset();
    g_gate.Reset();
    g_closeGate.Reset();
    platform::Ring0Scope ring0;
    Volume* d = FindVolumeByHandle(directoryHandle_);
    Volume* v = FindVolumeByHandle(volumeHandle_);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(v, nullptr);
    d->provider = WrapMethods<1>::Install(d->provider);
    v->provider = WrapMethods<2>::Install(v->provider);
    g_shim.hook.Install(ShimHook);
    driverState.prevHook = vmm::IFSMgr_InstallFileSystemApiHook(FileSystemHook);
    driverState.enabled = 1;
    driverState.workerThread = 0;
    driverState.threadSlots = ThreadSlots{};
    ResetUnprotectable();
  }
  void TearDown() override {
    {
      platform::Ring0Scope ring0;
      // Work the delayed store still has recorded is done now; a file that
      // stays tracked after that was kept by a leaked open or reference.
      FlushAll();
      EXPECT_EQ(trackedFileList.next, &trackedFileList) << "a tracked file was left behind";
      // After a failure, clear what was left so the next test starts clean.
      while (trackedFileList.next != &trackedFileList) {
        auto* file = reinterpret_cast<TrackedFile*>(trackedFileList.next);
        file->refCount = 0x10000;
        RemoveAllHandles(file);
        ForEachVolumeFile(
            &file->volumeFiles,
            [](void* node, uintptr_t) -> uintptr_t {
              static_cast<VolumeFile*>(node)->flags &= ~VF_STATE;
              return 0;
            },
            0);
        file->refCount = 1;
        FileRelease(file);
      }
    }
    VolumeTest::TearDown();
    ifs::RemoveAllHooks();
    {
      platform::Ring0Scope ring0;
      driverState.prevHook = nullptr;
      driverState.enabled = 0;
      driverState.threadSlots = ThreadSlots{};
    }
    fsd::UnmountHostDrive(kDrive);
    platform::ClearMachineConfig();
    ifs::SetOemCodePage("CP437");
  }

  static void SetRules(FakeProvider& p, const std::vector<std::string>& types) {
    std::vector<uint8_t> typesImage, backupImage;
    ASSERT_TRUE(store_config::BuildTypesImage(types, &typesImage).ok());
    ASSERT_TRUE(store_config::BuildBackupImage({{"C:\\DOCS\\", false}}, &backupImage).ok());
    p.Put("$TYPES", Image(typesImage));
    p.Put("$BACKUP", Image(backupImage));
  }

  // ---- requests, as programs send them -------------------------------------------

  struct Parsed {
    alignas(4) uint8_t bytes[ifs::kMaxParsedPathBytes];
    ifs::ParsedPath* path() { return reinterpret_cast<ifs::ParsedPath*>(bytes); }
  };
  // The parsed path of "C:\DIR\NAME" (the drive is the request's).
  static void Parse(const std::string& dosPath, Parsed* out) {
    ASSERT_W32(ifs::BuildParsedPath(dosPath.c_str() + 2, out->path(), sizeof out->bytes), 0) << dosPath;
  }
  // Sends one request, aimed at by the shim.
  static uint32_t Send(uint32_t function, ifs::ioreq* ir) {
    {
      std::lock_guard<std::mutex> lock(g_shim.mutex);
      g_shim.target = ir;
      g_shim.targetFunctions.clear();
      g_shim.targetOpenFlags.clear();
    }
    uint32_t r = ifs::SendRequest(function, kDrive, ir);
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    g_shim.target = nullptr;
    return r;
  }
  static uint32_t OpenFile(const std::string& path, uint32_t flags, uint32_t action, uint32_t* fileHandle) {
    Parsed p;
    Parse(path, &p);
    ifs::ioreq ir{};
    ir.ir_ppath = p.path();
    ir.ir_flags = flags;
    ir.ir_options = action;
    uint32_t r = Send(ifs::IFSFN_OPEN, &ir);
    *fileHandle = ir.ir_fh;
    return r;
  }
  // The parsed path of `elements` (the request's own characters, which a
  // program on the mount can send whatever the code page holds).
  static void ParseWide(const std::vector<std::u16string>& elements, Parsed* out) {
    std::memset(out->bytes, 0, sizeof out->bytes);
    uint32_t at = 4, last = 4;
    for (const std::u16string& e : elements) {
      uint16_t length = static_cast<uint16_t>(2 + e.size() * 2);
      std::memcpy(out->bytes + at, &length, 2);
      std::memcpy(out->bytes + at + 2, e.data(), e.size() * 2);
      last = at;
      at += length;
    }
    out->path()->pp_totalLength = static_cast<uint16_t>(at);
    out->path()->pp_prefixLength = static_cast<uint16_t>(last);
  }
  static uint32_t OpenWide(const std::vector<std::u16string>& elements, uint32_t flags, uint32_t action,
                           uint32_t* fileHandle) {
    Parsed p;
    ParseWide(elements, &p);
    ifs::ioreq ir{};
    ir.ir_ppath = p.path();
    ir.ir_flags = flags;
    ir.ir_options = action;
    uint32_t r = Send(ifs::IFSFN_OPEN, &ir);
    *fileHandle = ir.ir_fh;
    return r;
  }
  // The names the engine recorded as not protectable, with their reasons.
  static std::vector<std::pair<std::string, uint32_t>> NotProtectable() {
    platform::Ring0Scope ring0;
    UnprotectableName names[UNPROTECTABLE_RING];
    uint32_t oldest = 0;
    uint32_t n = ReadUnprotectable(0, names, UNPROTECTABLE_RING, &oldest);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(names[i].name, names[i].reason);
    return out;
  }
  // Opens for read/write with deny-none, open existing; fails the test
  // when the open fails.
  static uint32_t OpenRW(const std::string& path, uint32_t action = ifs::ACTION_OPENEXISTING) {
    uint32_t fh = 0;
    EXPECT_W32(OpenFile(path, RW | DENYNONE, action, &fh), 0) << path;
    return fh;
  }
  static uint32_t Write(uint32_t fh, uint32_t position, const std::string& bytes, uint32_t options = 0,
                        uint32_t* written = nullptr) {
    ifs::ioreq ir{};
    ir.ir_fh = fh;
    ir.ir_pos = position;
    ir.ir_length = static_cast<uint32_t>(bytes.size());
    ir.ir_data = const_cast<char*>(bytes.data());
    ir.ir_options = options;
    uint32_t r = Send(ifs::IFSFN_WRITE, &ir);
    if (written != nullptr) *written = ir.ir_length;
    return r;
  }
  static uint32_t Close(uint32_t fh, uint32_t kind = ifs::CLOSE_FINAL) {
    ifs::ioreq ir{};
    ir.ir_fh = fh;
    ir.ir_flags = kind;
    return Send(ifs::IFSFN_CLOSE, &ir);
  }
  static uint32_t Delete(const std::string& path, uint32_t attr = 0x06) {
    Parsed p;
    Parse(path, &p);
    ifs::ioreq ir{};
    ir.ir_ppath = p.path();
    ir.ir_attr = attr;
    return Send(ifs::IFSFN_DELETE, &ir);
  }
  static uint32_t Rename(const std::string& from, const std::string& to, uint32_t attr = 0x16, uint32_t flags = 0) {
    Parsed a, b;
    Parse(from, &a);
    Parse(to, &b);
    ifs::ioreq ir{};
    ir.ir_ppath = a.path();
    ir.ir_aux1 = b.path();
    ir.ir_attr = attr;
    ir.ir_flags = flags;
    return Send(ifs::IFSFN_RENAME, &ir);
  }
  // A rename that replaces an existing destination.
  uint32_t RenameReplacing(const std::string& from, const std::string& to) {
    ShimRule([this](Shim& s) { s.hostRoot = root_; });
    return Rename(from, to, 0x16, ifs::RENAME_REPLACE_EXISTING);
  }
  static std::vector<uint32_t> FunctionsThatReachedTheFileSystem() {
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    return g_shim.targetFunctions;
  }
  static std::vector<uint32_t> OpenFlagsTheFileSystemGot() {
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    return g_shim.targetOpenFlags;
  }

  // ---- files and stores ----------------------------------------------------------

  std::string HostOf(const std::string& dosPath) const {
    std::string p = root_;
    for (char c : dosPath.substr(2)) p.push_back(c == '\\' ? '/' : c);
    return p;
  }
  void PutLive(const std::string& dosPath, const std::string& content) const {
    std::ofstream(HostOf(dosPath), std::ios::binary) << content;
  }
  std::string Live(const std::string& dosPath) const {
    std::ifstream in(HostOf(dosPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool LiveExists(const std::string& dosPath) const { return std::filesystem::exists(HostOf(dosPath)); }
  // A live file with current store copies: the directory store's made by
  // an open through the handler (which copies it whole at once), the
  // volume store's (for its types) put in place.
  void MakeProtected(const std::string& dosPath, const std::string& content) {
    PutLive(dosPath, content);
    std::string upper = dosPath;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.ends_with(".DOC") || upper.ends_with(".XLS")) volumeStore_.Put(StoreName(dosPath), content);
    uint32_t fh = OpenRW(dosPath);
    EXPECT_W32(Close(fh), 0);
  }
  static void SetEnabled(uint32_t enabled) {
    platform::Ring0Scope ring0;
    driverState.enabled = enabled;
  }
  static void ReportNextOpenAs(uint32_t fileHandle) {
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    g_shim.reportHandle = fileHandle;
  }
  template <typename F>
  static void ShimRule(F change) {
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    change(g_shim);
  }
  static std::string StoreName(const std::string& dosPath) { return dosPath.substr(0, 1) + dosPath.substr(2); }
  // The directory store's copy, or "<none>".
  std::string DirectoryCopy(const std::string& dosPath) {
    platform::Ring0Scope ring0;
    auto& entries = directory_.Entries();
    auto it = entries.find(StoreName(dosPath));
    return it == entries.end() ? "<none>" : it->second.content;
  }
  bool StoreHas(FakeProvider& p, const std::string& name) {
    platform::Ring0Scope ring0;
    return p.Entries().count(name) != 0;
  }
  // The volume store's link of the tracked file at `dosPath`.
  static ItemView VolumeItem(const std::string& dosPath, uint32_t volumeHandle) {
    ItemView view;
    platform::Ring0Scope ring0;
    TrackedFile* file = FindTrackedFile(dosPath.c_str());
    Volume* volume = FindVolumeByHandle(volumeHandle);
    if (file == nullptr || volume == nullptr) return view;
    VolumeFile* item = FindVolumeFile(file, volume);
    if (item == nullptr) return view;
    view.found = true;
    view.flags = item->flags;
    view.pendingSize = item->pendingSize;
    if (item->ranges != nullptr) {
      auto* elements = reinterpret_cast<const ByteRange*>(item->ranges);
      for (uint32_t i = 1; i < item->ranges->count; ++i) view.ranges.push_back({elements[i].start, elements[i].end});
    }
    return view;
  }
  ItemView VolumeItem(const std::string& dosPath) const { return VolumeItem(dosPath, volumeHandle_); }
  static bool Tracked(const std::string& dosPath) {
    platform::Ring0Scope ring0;
    return FindTrackedFile(dosPath.c_str()) != nullptr;
  }
  static uint32_t HandleCount(const std::string& dosPath) {
    platform::Ring0Scope ring0;
    TrackedFile* file = FindTrackedFile(dosPath.c_str());
    return file == nullptr ? 0 : CountHandles(file);
  }
  static uint32_t Resource() { return ifs::MountedVolume(kDrive)->resourceHandle; }
  // Drops the volume store's recorded work for the file (so that the file
  // can go once its opens are closed).
  void DropRecordedWork(const std::string& dosPath) {
    platform::Ring0Scope ring0;
    TrackedFile* file = FindTrackedFile(dosPath.c_str());
    if (file == nullptr) return;
    LockFile(file);
    FlushFile(file);
    UnlockFile(file);
  }

  testing::TempDir tempDir_{"vaultix_handlers_"};
  std::string root_ = tempDir_.Path();
  uint32_t directoryHandle_ = 0;
  uint32_t volumeHandle_ = 0;
};

// ---- opens --------------------------------------------------------------------------

TEST_F(HandlersTest, OpensForReadingPassOnUntouchedAndTrackNothing) {
  PutLive("C:\\DOCS\\R.DOC", "content");
  for (uint32_t access : {ifs::ACCESS_READONLY, ifs::ACCESS_EXECUTE}) {
    SCOPED_TRACE(access);
    uint32_t fh = 0;
    uint32_t flags = access | ifs::SHARE_DENYWRITE;
    ASSERT_W32(OpenFile("C:\\DOCS\\R.DOC", flags, ifs::ACTION_OPENEXISTING, &fh), 0);
    EXPECT_EQ(OpenFlagsTheFileSystemGot(), std::vector<uint32_t>{flags}) << "the sharing mode was changed";
    EXPECT_FALSE(Tracked("C:\\DOCS\\R.DOC"));
    EXPECT_W32(Close(fh), 0);
  }
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\R.DOC"), "<none>");
}

TEST_F(HandlersTest, AnOpenForWriteOfAnUnprotectedFileKeepsItsSharingMode) {
  PutLive("C:\\DOCS\\U.BAK", "content");
  uint32_t fh = 0;
  ASSERT_W32(OpenFile("C:\\DOCS\\U.BAK", W | ifs::SHARE_DENYWRITE, ifs::ACTION_OPENEXISTING, &fh), 0);
  EXPECT_EQ(OpenFlagsTheFileSystemGot(), std::vector<uint32_t>{W | ifs::SHARE_DENYWRITE});
  EXPECT_FALSE(Tracked("C:\\DOCS\\U.BAK"));
  EXPECT_W32(Close(fh), 0);
}

uint32_t LongNameQueries() {
  std::lock_guard<std::mutex> lock(g_shim.mutex);
  return g_shim.longNameQueries;
}

// Nothing is allocated for a path that no volume protects, and a path
// spelled in its own long form needs no long-name lookup: the open, its
// writes and its final close cost no heap block, yet the open is
// remembered (for a rename that would give it a protected name) until
// its final close.
TEST_F(HandlersTest, AnUnprotectedOpenTakesNoHeapBlockAndNoLongNameLookup) {
  PutLive("C:\\DOCS\\U.BAK", "0123");
  {
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    g_shim.longNameQueries = 0;
  }
  platform::HeapClearFaults();
  uint32_t fh = OpenRW("C:\\DOCS\\U.BAK");
  EXPECT_W32(Write(fh, 0, "ab"), 0);
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(UntrackedOpenCount(), 1u) << "the open is not remembered";
  }
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(platform::HeapAllocationsSinceArm(), 0u) << "an unprotected open allocated";
  EXPECT_EQ(LongNameQueries(), 0u) << "a path in its own long form was looked up";
  EXPECT_EQ(Live("C:\\DOCS\\U.BAK"), "ab23");
  EXPECT_FALSE(Tracked("C:\\DOCS\\U.BAK"));
  platform::Ring0Scope ring0;
  EXPECT_EQ(UntrackedOpenCount(), 0u);
}

// With no volume that has a configuration, no rename can give a file a
// protected name: an open for writing is passed on and not remembered.
TEST_F(HandlersTest, WithoutAConfiguredVolumeAnOpenForWriteIsNotRemembered) {
  {
    platform::Ring0Scope ring0;
    ASSERT_W32(DetachVolume(directoryHandle_), 0);
    ASSERT_W32(DetachVolume(volumeHandle_), 0);
  }
  directory_.Put("$CFG", "short");
  uint32_t unconfigured = Attach("C:\\VAULT", 1);
  ASSERT_NE(unconfigured, 0u);
  PutLive("C:\\DOCS\\U.BAK", "0123");
  uint32_t fh = 0;
  ASSERT_W32(OpenFile("C:\\DOCS\\U.BAK", RW | ifs::SHARE_DENYWRITE, ifs::ACTION_OPENEXISTING, &fh), 0);
  EXPECT_EQ(OpenFlagsTheFileSystemGot(), std::vector<uint32_t>{RW | ifs::SHARE_DENYWRITE});
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(UntrackedOpenCount(), 0u) << "an open no rename can protect was remembered";
  }
  EXPECT_W32(Write(fh, 0, "ab"), 0);
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(Live("C:\\DOCS\\U.BAK"), "ab23");
}

// A path that may not be its own long form (a short alias on the way, a
// name with a trailing dot) is looked up: the file is tracked under its
// long name and its writes reach that name's store copy.
TEST_F(HandlersTest, AnOpenThroughAShortOrTrimmedNameIsTrackedUnderTheLongName) {
  std::filesystem::create_directories(root_ + "/DOCS/Long Folder");
  PutLive("C:\\DOCS\\Long Folder\\N.DOC", "0123");
  PutLive("C:\\DOCS\\TRAIL.DOC", "0123");
  char alias[260] = {};
  {
    platform::Ring0Scope ring0;
    char longPath[] = "C:\\DOCS\\Long Folder\\N.DOC";
    ifs::DosRegisters regs{
        0x7160, 0, 0x0001, 0, reinterpret_cast<uintptr_t>(longPath), reinterpret_cast<uintptr_t>(alias), false};
    bool carry = true;
    DosCall(&regs, &carry);
    ASSERT_FALSE(carry);
  }
  ASSERT_NE(std::strchr(alias, '~'), nullptr) << alias;
  struct Case {
    std::string given;
    std::string longName;
  } cases[] = {{alias, "C:\\DOCS\\Long Folder\\N.DOC"}, {"C:\\DOCS\\TRAIL.DOC.", "C:\\DOCS\\TRAIL.DOC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    uint32_t before = LongNameQueries();
    uint32_t fh = OpenRW(c.given);
    EXPECT_GT(LongNameQueries(), before);
    {
      platform::Ring0Scope ring0;
      TrackedFile* file = FindTrackedFile(c.longName.c_str());
      ASSERT_NE(file, nullptr) << "not tracked";
      EXPECT_STREQ(file->path, c.longName.c_str());
      EXPECT_EQ(UntrackedOpenCount(), 0u);
    }
    EXPECT_W32(Write(fh, 0, "xy"), 0);
    EXPECT_EQ(DirectoryCopy(c.longName), "xy23");
    EXPECT_W32(Close(fh), 0);
    DropRecordedWork(c.longName);
  }
}

// The records of unprotected opens have room for many opens at once: past
// the first ones, they come from the heap, and every one goes with its
// final close.
TEST_F(HandlersTest, ManyUnprotectedOpensAreAllRememberedAndAllForgotten) {
  HeapLeakCheck leaks;
  constexpr uint32_t kOpens = 100;
  std::vector<uint32_t> handles;
  for (uint32_t i = 0; i < kOpens; ++i) {
    std::string name = "C:\\DOCS\\M" + std::to_string(i) + ".BAK";
    PutLive(name, "");
    handles.push_back(OpenRW(name));
  }
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(UntrackedOpenCount(), kOpens);
  }
  // A rename into protection finds the open of M70 (a heap record) and
  // makes it tracked.
  EXPECT_W32(Rename("C:\\DOCS\\M70.BAK", "C:\\DOCS\\M70.DOC"), 0);
  EXPECT_EQ(HandleCount("C:\\DOCS\\M70.DOC"), 1u);
  EXPECT_W32(Write(handles[70], 0, "seventy"), 0);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\M70.DOC"), "seventy");
  for (uint32_t fh : handles) EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\M70.DOC");
  platform::Ring0Scope ring0;
  EXPECT_EQ(UntrackedOpenCount(), 0u);
}

TEST_F(HandlersTest, AProtectedOpenReachesTheFileSystemInCompatibilityModeAndKeepsTheCallersFlags) {
  PutLive("C:\\DOCS\\P.DOC", "content");
  uint32_t fh = 0;
  uint32_t flags = RW | ifs::SHARE_DENYWRITE | ifs::OPEN_FLAGS_NOINHERIT;
  ASSERT_W32(OpenFile("C:\\DOCS\\P.DOC", flags, ifs::ACTION_OPENEXISTING, &fh), 0);
  EXPECT_EQ(OpenFlagsTheFileSystemGot(), std::vector<uint32_t>{RW | ifs::OPEN_FLAGS_NOINHERIT});
  {
    platform::Ring0Scope ring0;
    HandleEntry* entry = FindHandle(fh, Resource());
    ASSERT_NE(entry, nullptr) << "the open was not recorded";
    EXPECT_EQ(entry->openFlags, flags);
    EXPECT_STREQ(entry->file->path, "C:\\DOCS\\P.DOC");
  }
  EXPECT_W32(Close(fh), 0);
}

TEST_F(HandlersTest, SharingModesOfTrackedOpensAreCheckedBeforeTheFileSystemSeesTheOpen) {
  struct Case {
    uint32_t first, second;
    uint32_t expected;
    const char* why;
  } cases[] = {
      {RW | DENYNONE, W | ifs::SHARE_DENYWRITE, ERROR_ACCESS_DENIED, "the second denies writing, the first writes"},
      {RW | DENYNONE, RW | DENYNONE, 0, "neither denies anything"},
      {W | ifs::SHARE_DENYREAD, W | DENYNONE, 0, "the first denies reading, and neither reads"},
      {W | ifs::SHARE_DENYWRITE, RW | DENYNONE, ERROR_ACCESS_DENIED, "the first denies writing, the second writes"},
      {RW | ifs::SHARE_DENYREADWRITE, W | DENYNONE, ERROR_ACCESS_DENIED, "the first denies everything"},
      {RW | ifs::SHARE_COMPATIBILITY, W | ifs::SHARE_DENYREAD, ERROR_ACCESS_DENIED,
       "the second denies reading, the first reads"},
      {W | ifs::SHARE_COMPATIBILITY, RW | ifs::SHARE_DENYREAD, 0, "the second denies reading, the first only writes"},
      {W | 0x50, RW | 0x70, 0, "sharing modes 5 to 7 deny nothing"},
  };
  MakeProtected("C:\\DOCS\\S.DOC", "shared");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    uint32_t first = 0, second = 0;
    ASSERT_W32(OpenFile("C:\\DOCS\\S.DOC", c.first, ifs::ACTION_OPENEXISTING, &first), 0);
    EXPECT_W32(OpenFile("C:\\DOCS\\S.DOC", c.second, ifs::ACTION_OPENEXISTING, &second), c.expected);
    if (c.expected != 0) {
      EXPECT_TRUE(FunctionsThatReachedTheFileSystem().empty()) << "a refused open reached the file system";
      EXPECT_EQ(HandleCount("C:\\DOCS\\S.DOC"), 1u);
    } else {
      EXPECT_EQ(OpenFlagsTheFileSystemGot(), std::vector<uint32_t>{c.second & ~ifs::SHARE_MODE_MASK});
      EXPECT_EQ(HandleCount("C:\\DOCS\\S.DOC"), 2u);
      EXPECT_W32(Close(second), 0);
    }
    EXPECT_W32(Close(first), 0);
    EXPECT_FALSE(Tracked("C:\\DOCS\\S.DOC"));
  }
}

TEST_F(HandlersTest, AnOpenExistingCopiesAMissingCopyWholeAtOnceOrLater) {
  PutLive("C:\\DOCS\\O.DOC", "the whole live file");
  uint32_t fh = OpenRW("C:\\DOCS\\O.DOC");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\O.DOC"), "the whole live file") << "no full copy at once";
  EXPECT_FALSE(StoreHas(volumeStore_, "C\\DOCS\\O.DOC") &&
               volumeStore_.Entries()["C\\DOCS\\O.DOC"].content == "the whole live file")
      << "the store with a work delay copied on the opener's thread";
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\O.DOC");
  platform::Ring0Scope ring0;
  EXPECT_EQ(volumeStore_.Entries()["C\\DOCS\\O.DOC"].content, "the whole live file")
      << "the store with a work delay never got the missing copy";
}

TEST_F(HandlersTest, AnOpenForWriteOfAFileWithACurrentCopyRecordsNothing) {
  MakeProtected("C:\\DOCS\\CUR.DOC", "current");
  uint32_t fh = OpenRW("C:\\DOCS\\CUR.DOC");
  ItemView item = VolumeItem("C:\\DOCS\\CUR.DOC");
  ASSERT_TRUE(item.found);
  EXPECT_EQ(item.flags & (VF_STATE | VF_JOB_BITS | VF_IN_UPDATE), 0u) << "an open for write recorded work";
  EXPECT_W32(Close(fh), 0);
  EXPECT_FALSE(Tracked("C:\\DOCS\\CUR.DOC"));
}

TEST_F(HandlersTest, ACreateTypeOpenFlushesPendingWorkThenRecreatesTheCopy) {
  MakeProtected("C:\\DOCS\\C.DOC", "old content");
  uint32_t writer = OpenRW("C:\\DOCS\\C.DOC");
  ASSERT_W32(Write(writer, 0, std::string(100, 'w')), 0);
  ItemView before = VolumeItem("C:\\DOCS\\C.DOC");
  ASSERT_NE(before.flags & VF_COPY_RANGES, 0u) << "the delayed store recorded no range";
  uint32_t creator = OpenRW("C:\\DOCS\\C.DOC", ifs::ACTION_CREATEALWAYS);
  ItemView after = VolumeItem("C:\\DOCS\\C.DOC");
  EXPECT_EQ(after.flags & VF_COPY_RANGES, 0u) << "the pending range was not flushed";
  EXPECT_TRUE(after.ranges.empty());
  EXPECT_NE(after.flags & VF_RECREATE, 0u) << "the delayed store was not asked to recreate the copy";
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\C.DOC"), "") << "the immediate store's copy was not recreated empty";
  EXPECT_W32(Close(creator), 0);
  EXPECT_W32(Close(writer), 0);
  DropRecordedWork("C:\\DOCS\\C.DOC");
}

// ---- names the engine cannot spell -------------------------------------------------

// A path longer than the engine's 259 characters: the open, its writes and
// its close reach the file system as usual, nothing is tracked or copied,
// and the path is recorded once however often it is used.
TEST_F(HandlersTest, APathLongerThanTheEngineCanNamePassesOnUnprotectedAndIsRecordedOnce) {
  const std::string dir = "C:\\DOCS\\" + std::string(125, 'D') + "\\" + std::string(125, 'E');
  std::filesystem::create_directories(HostOf(dir));
  const std::string path = dir + "\\LONG.DOC";  // 268 characters
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    uint32_t fh = OpenRW(path, ifs::ACTION_OPENALWAYS);
    EXPECT_EQ(FunctionsThatReachedTheFileSystem(), std::vector<uint32_t>{ifs::IFSFN_OPEN});
    EXPECT_W32(Write(fh, 0, round == 0 ? "first" : "again"), 0);
    EXPECT_W32(Close(fh), 0);
  }
  EXPECT_EQ(Live(path), "again") << "the file operations did not happen";
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(trackedFileList.next, &trackedFileList) << "a file the engine cannot name was tracked";
    for (const auto& [name, entry] : directory_.Entries()) EXPECT_EQ(name.find("LONG.DOC"), std::string::npos) << name;
    for (const auto& [name, entry] : volumeStore_.Entries())
      EXPECT_EQ(name.find("LONG.DOC"), std::string::npos) << name;
  }
  using Recorded = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(NotProtectable(), (Recorded{{path, ERROR_FILENAME_EXCED_RANGE}}));
  EXPECT_W32(Delete(path), 0);
  EXPECT_FALSE(LiveExists(path));
  EXPECT_EQ(NotProtectable(), (Recorded{{path, ERROR_FILENAME_EXCED_RANGE}}));
  platform::Ring0Scope ring0;
  EXPECT_EQ(UnprotectableCount(), 1u);
}

// Under CP437 two names of characters it lacks would both be spelled
// "C:\DOCS\______.DOC" and share one store copy: each is passed on
// unprotected instead and recorded under its own characters (as UTF-8).
// Under UTF-8 each is protected with its own copy.
TEST_F(HandlersTest, NamesOutsideTheCodePageAreRecordedUnder437AndEachProtectedUnderUtf8) {
  const std::u16string names[] = {u"\u041F\u0440\u0438\u0432\u0435\u0442.DOC",
                                  u"\u65E5\u672C\u8A9E\u6587\u66F8\u5F0F.DOC"};
  const std::string utf8[] = {"C:\\DOCS\\\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.DOC",
                              "C:\\DOCS\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87\xE6\x9B\xB8\xE5\xBC\x8F.DOC"};
  auto writeBoth = [&](const char* prefix) {
    for (int i = 0; i < 2; ++i) {
      uint32_t fh = 0;
      ASSERT_W32(OpenWide({u"DOCS", names[i]}, RW | DENYNONE, ifs::ACTION_OPENALWAYS, &fh), 0);
      ASSERT_W32(Write(fh, 0, prefix + std::to_string(i)), 0);
      ASSERT_W32(Close(fh), 0);
    }
  };
  writeBoth("cp437 ");
  EXPECT_EQ(Live(utf8[0]), "cp437 0");
  EXPECT_EQ(Live(utf8[1]), "cp437 1");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\______.DOC"), "<none>") << "the names were spelled with substitutes";
  using Recorded = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(NotProtectable(),
            (Recorded{{utf8[0], ERROR_NO_UNICODE_TRANSLATION}, {utf8[1], ERROR_NO_UNICODE_TRANSLATION}}));
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(directory_.Entries().count(StoreName(utf8[0])), 0u);
  }

  ASSERT_W32(ifs::SetOemCodePage("UTF-8"), 0);
  writeBoth("utf-8 ");
  EXPECT_EQ(DirectoryCopy(utf8[0]), "utf-8 0");
  EXPECT_EQ(DirectoryCopy(utf8[1]), "utf-8 1");
  EXPECT_EQ(NotProtectable().size(), 2u) << "a name UTF-8 can spell was recorded";
  DropRecordedWork(utf8[0]);
  DropRecordedWork(utf8[1]);
}

// A rename between a protected name and one the engine cannot spell: the
// unspellable side takes part as an unprotected name, so the protected
// side's copies still follow the file (filed away when it leaves, rebuilt
// when it arrives), and the unspellable name is recorded.
TEST_F(HandlersTest, ARenameToOrFromANameTheEngineCannotSpellTreatsThatSideAsUnprotected) {
  const std::u16string cyrillic = u"\u0424\u0430\u0439\u043B.DOC";
  const std::string host = "C:\\DOCS\\\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.DOC";
  auto renameWide = [&](bool toCyrillic, const std::string& plain) {
    Parsed a, b;
    Parse(plain, &a);
    ParseWide({u"DOCS", cyrillic}, &b);
    ifs::ioreq ir{};
    ir.ir_ppath = toCyrillic ? a.path() : b.path();
    ir.ir_aux1 = toCyrillic ? b.path() : a.path();
    ir.ir_attr = 0x16;
    return Send(ifs::IFSFN_RENAME, &ir);
  };
  MakeProtected("C:\\DOCS\\AWAY.DOC", "leaving");
  uint32_t fh = OpenRW("C:\\DOCS\\AWAY.DOC");
  EXPECT_W32(renameWide(true, "C:\\DOCS\\AWAY.DOC"), 0);
  EXPECT_EQ(Live(host), "leaving");
  EXPECT_FALSE(StoreHas(directory_, "C\\DOCS\\AWAY.DOC"));
  EXPECT_TRUE(StoreHas(directory_, "DELETED\\C\\DOCS\\AWAY.DOC"));
  EXPECT_EQ(HandleCount("C:\\DOCS\\AWAY.DOC"), 0u) << "the open still writes to the old name's copy";
  EXPECT_W32(Close(fh), 0);
  EXPECT_FALSE(Tracked("C:\\DOCS\\AWAY.DOC"));
  using Recorded = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(NotProtectable(), (Recorded{{host, ERROR_NO_UNICODE_TRANSLATION}}));

  EXPECT_W32(renameWide(false, "C:\\DOCS\\BACK.DOC"), 0);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\BACK.DOC"), "leaving") << "the arriving file got no copy";
  EXPECT_NE(VolumeItem("C:\\DOCS\\BACK.DOC").flags & VF_WHOLE_FILE, 0u) << "the delayed store was not asked to resync";
  EXPECT_EQ(NotProtectable().size(), 1u);
  DropRecordedWork("C:\\DOCS\\BACK.DOC");
}

// ---- closes -------------------------------------------------------------------------

TEST_F(HandlersTest, OnlyTheFinalCloseForgetsTheOpen) {
  MakeProtected("C:\\DOCS\\K.DOC", "k");
  HeapLeakCheck leaks;
  uint32_t fh = OpenRW("C:\\DOCS\\K.DOC");
  for (uint32_t kind : {ifs::CLOSE_HANDLE, ifs::CLOSE_FOR_PROCESS}) {
    SCOPED_TRACE(kind);
    EXPECT_W32(Close(fh, kind), 0);
    EXPECT_EQ(FunctionsThatReachedTheFileSystem(), std::vector<uint32_t>{ifs::IFSFN_CLOSE});
    EXPECT_EQ(HandleCount("C:\\DOCS\\K.DOC"), 1u) << "a close that is not final removed the entry";
  }
  EXPECT_W32(Close(fh, ifs::CLOSE_FINAL), 0);
  EXPECT_FALSE(Tracked("C:\\DOCS\\K.DOC")) << "the final close left the file tracked";
}

TEST_F(HandlersTest, AFinalCloseThatBypassesTheHandlersLeavesItsEntry) {
  PutLive("C:\\DOCS\\B.DOC", "b");
  uint32_t fh = OpenRW("C:\\DOCS\\B.DOC");
  SetEnabled(0);
  EXPECT_W32(Close(fh), 0);
  SetEnabled(1);
  EXPECT_EQ(HandleCount("C:\\DOCS\\B.DOC"), 1u);
  platform::Ring0Scope ring0;
  HandleEntry* entry = FindHandle(fh, Resource());
  ASSERT_NE(entry, nullptr);
  RemoveHandle(entry);  // what no close will do any more
}

TEST_F(HandlersTest, AStaleHandlePairIsDroppedWhenTheFileSystemHandsItOutAgain) {
  MakeProtected("C:\\DOCS\\OLD.DOC", "old file");
  MakeProtected("C:\\DOCS\\NEW.DOC", "new file");
  constexpr uint32_t kReused = 0x7FFF0001;
  ReportNextOpenAs(kReused);
  uint32_t stale = OpenRW("C:\\DOCS\\OLD.DOC");
  ASSERT_EQ(stale, kReused);
  SetEnabled(0);  // its final close goes unseen
  EXPECT_W32(Close(stale), 0);
  SetEnabled(1);
  uint32_t fresh = OpenRW("C:\\DOCS\\NEW.DOC");
  ASSERT_EQ(fresh, kReused) << "the file system did not hand the pair out again";
  ReportNextOpenAs(0);
  EXPECT_EQ(HandleCount("C:\\DOCS\\OLD.DOC"), 0u) << "the stale entry is still recorded";
  ASSERT_W32(Write(fresh, 0, "NEW"), 0);
  EXPECT_EQ(Live("C:\\DOCS\\NEW.DOC"), "NEW file");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\NEW.DOC"), "NEW file");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\OLD.DOC"), "old file") << "the old file's copy took another open's write";
  EXPECT_W32(Close(fresh), 0);
  DropRecordedWork("C:\\DOCS\\NEW.DOC");
  DropRecordedWork("C:\\DOCS\\OLD.DOC");
}

// ---- writes -------------------------------------------------------------------------

TEST_F(HandlersTest, AZeroLengthWriteRequestsASizeChangeToItsPosition) {
  MakeProtected("C:\\DOCS\\Z.DOC", "short");
  uint32_t fh = OpenRW("C:\\DOCS\\Z.DOC");
  ASSERT_W32(Write(fh, 4096, ""), 0);
  EXPECT_EQ(Live("C:\\DOCS\\Z.DOC").size(), 4096u);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\Z.DOC"), Live("C:\\DOCS\\Z.DOC"));
  ItemView item = VolumeItem("C:\\DOCS\\Z.DOC");
  EXPECT_NE(item.flags & VF_SET_SIZE, 0u);
  EXPECT_EQ(item.pendingSize, 4096u);
  EXPECT_TRUE(item.ranges.empty()) << "a size change was recorded as a range";
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\Z.DOC");
}

// The first write with a work delay opens the update bracket, which makes
// an absent store copy (empty); the worker or flush must then still bring
// the whole live file into it, not only the written bytes.
TEST_F(HandlersTest, AFirstDelayedWriteToAFileWithoutACopyEndsInAWholeCopy) {
  PutLive("C:\\DOCS\\NOCOPY.XLS", "existing content before protection");  // the volume store only
  uint32_t fh = OpenRW("C:\\DOCS\\NOCOPY.XLS");
  ASSERT_W32(Write(fh, 0, "EXISTING"), 0);
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\NOCOPY.XLS");
  platform::Ring0Scope ring0;
  auto& entries = volumeStore_.Entries();
  ASSERT_TRUE(entries.count("C\\DOCS\\NOCOPY.XLS"));
  EXPECT_EQ(entries["C\\DOCS\\NOCOPY.XLS"].content, "EXISTING content before protection");
}

TEST_F(HandlersTest, AShortWriteIsRecordedWithTheCountWritten) {
  PutLive("C:\\DOCS\\SH.DOC", "");
  uint32_t fh = OpenRW("C:\\DOCS\\SH.DOC");
  ShimRule([](Shim& s) { s.writeCap = 60; });
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
  uint32_t written = 0;
  ASSERT_W32(Write(fh, 500, data, 0, &written), 0);
  EXPECT_EQ(written, 60u);
  std::string live = Live("C:\\DOCS\\SH.DOC");
  ASSERT_EQ(live.size(), 560u);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\SH.DOC"), live) << "the immediate store got more or less than was written";
  ItemView item = VolumeItem("C:\\DOCS\\SH.DOC");
  EXPECT_EQ(item.ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{500, 559}}));
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\SH.DOC");
}

TEST_F(HandlersTest, WritesThatWriteNothingOrFailRequestNothing) {
  struct Case {
    uint32_t answer;
    const char* what;
  } cases[] = {{0, "succeeds without writing"},
               {ERROR_DISK_FULL, "fails (disk full)"},
               {ERROR_ACCESS_DENIED, "fails (access denied)"}};
  MakeProtected("C:\\DOCS\\N.DOC", "unchanged");
  uint32_t fh = OpenRW("C:\\DOCS\\N.DOC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShimRule([&](Shim& s) {
      s.skipWrite = true;
      s.skipAnswer = c.answer;
    });
    EXPECT_W32(Write(fh, 2, "XXXX"), c.answer);
    EXPECT_EQ(DirectoryCopy("C:\\DOCS\\N.DOC"), "unchanged");
    EXPECT_EQ(VolumeItem("C:\\DOCS\\N.DOC").flags & (VF_STATE | VF_JOB_BITS), 0u) << "work was recorded";
  }
  EXPECT_W32(Close(fh), 0);
}

// A write whose bytes would end beyond position 0xFFFFFFFF can be neither
// held by the file nor recorded for its copies: it is refused before the
// file system sees it, whatever the file system would do with it. One that
// ends at or below that position reaches the file system, and one across
// 2 GiB - 1 is recorded as its own range (the volume store only: XLS).
TEST_F(HandlersTest, AWriteThatWouldEndBeyondTheLastPositionNeverReachesTheFileSystem) {
  const struct {
    const char* what;
    uint32_t position, length;
    bool reaches;
  } cases[] = {
      {"crossing the last position", 0xFFFFFF00, 0x200, false},
      {"starting at the last position", 0xFFFFFFFF, 2, false},
      {"of more than 2 GiB at 2 GiB", 0x80000000, 0x80000001, false},
      {"ending at the last position", 0xFFFFFF00, 0x100, true},
  };
  MakeProtected("C:\\DOCS\\HIGH.XLS", "0123456789");
  uint32_t fh = OpenRW("C:\\DOCS\\HIGH.XLS");
  std::string bytes(0x200, 'h');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ifs::ioreq ir{};
    ir.ir_fh = fh;
    ir.ir_pos = c.position;
    ir.ir_length = c.length;
    ir.ir_data = bytes.data();  // never read beyond 0x200 bytes: refused first
    uint32_t r = Send(ifs::IFSFN_WRITE, &ir);
    EXPECT_W32(r, ERROR_DISK_FULL) << "a file holds no byte past position 0xFFFFFFFF";
    EXPECT_EQ(ir.ir_length, 0u);
    bool reached = false;
    {
      std::lock_guard<std::mutex> lock(g_shim.mutex);
      for (uint32_t f : g_shim.targetFunctions) reached |= f == ifs::IFSFN_WRITE;
    }
    EXPECT_EQ(reached, c.reaches);
    EXPECT_EQ(Live("C:\\DOCS\\HIGH.XLS"), "0123456789");
    EXPECT_EQ(VolumeItem("C:\\DOCS\\HIGH.XLS").flags & (VF_STATE | VF_JOB_BITS), 0u) << "work was recorded";
  }
  ASSERT_W32(Write(fh, 0x7FFFFFF0, std::string(0x20, 'x')), 0);
  ItemView item = VolumeItem("C:\\DOCS\\HIGH.XLS");
  EXPECT_EQ(item.ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{0x7FFFFFF0, 0x8000000F}}));
  EXPECT_EQ(item.flags & VF_WHOLE_FILE, 0u) << "the range was recorded as the whole file";
  EXPECT_W32(Close(fh), 0);
  {
    // Dropped, not copied: the in-memory store would hold 2 GiB.
    platform::Ring0Scope ring0;
    TrackedFile* file = FindTrackedFile("C:\\DOCS\\HIGH.XLS");
    ASSERT_NE(file, nullptr);
    LockFile(file);
    if (VolumeFile* v = FindVolumeFile(file, FindVolumeByHandle(volumeHandle_))) {
      DiscardWork(v);
      FlushItem(v);
    }
    UnlockFile(file);
  }
}

TEST_F(HandlersTest, AWriteAnswered600IsRecordedAndThe600ReachesTheCaller) {
  MakeProtected("C:\\DOCS\\SIX.DOC", "0123456789");
  uint32_t fh = OpenRW("C:\\DOCS\\SIX.DOC");
  ShimRule([](Shim& s) { s.overrideAnswer = 600; });
  EXPECT_W32(Write(fh, 2, "ab"), 600u);
  EXPECT_EQ(Live("C:\\DOCS\\SIX.DOC"), "01ab456789");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\SIX.DOC"), "01ab456789");
  EXPECT_EQ(VolumeItem("C:\\DOCS\\SIX.DOC").ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}}));
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\SIX.DOC");
}

TEST_F(HandlersTest, PagingAndMappedWritesPassOnEvenThroughATrackedOpen) {
  MakeProtected("C:\\DOCS\\PG.DOC", "0123456789");
  uint32_t fh = OpenRW("C:\\DOCS\\PG.DOC");
  std::string expected = "0123456789";
  uint32_t position = 0;
  for (uint32_t option : {ifs::R0_SWAPPER_CALL, ifs::R0_MM_READ_WRITE, ifs::R0_SWAPPER_CALL | ifs::R0_MM_READ_WRITE}) {
    SCOPED_TRACE(option);
    EXPECT_W32(Write(fh, position, "P", option), 0);
    expected[position++] = 'P';
    EXPECT_EQ(Live("C:\\DOCS\\PG.DOC"), expected) << "the write did not reach the file system";
    EXPECT_EQ(DirectoryCopy("C:\\DOCS\\PG.DOC"), "0123456789") << "a paging write reached the store";
    EXPECT_EQ(VolumeItem("C:\\DOCS\\PG.DOC").flags & VF_JOB_BITS, 0u);
  }
  EXPECT_W32(Close(fh), 0);
}

// ---- deletes and renames -----------------------------------------------------------

TEST_F(HandlersTest, DeletesAndRenamesWithWildcardsAreAnsweredInvalidFunction) {
  MakeProtected("C:\\DOCS\\WILD.DOC", "w");
  EXPECT_W32(Delete("C:\\DOCS\\W*.DOC", 0x06 | ifs::FILE_FLAG_WILDCARDS), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(FunctionsThatReachedTheFileSystem().empty());
  EXPECT_W32(Rename("C:\\DOCS\\W*.DOC", "C:\\DOCS\\X*.DOC", 0x16 | ifs::FILE_FLAG_WILDCARDS), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(FunctionsThatReachedTheFileSystem().empty());
  EXPECT_TRUE(LiveExists("C:\\DOCS\\WILD.DOC"));
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\WILD.DOC"), "w");
  EXPECT_EQ(g_wrapped[1].deletes + g_wrapped[1].renames, 0u);
}

TEST_F(HandlersTest, ADeleteRemovesTheOpensAndFilesTheCopiesAway) {
  MakeProtected("C:\\DOCS\\DEL.DOC", "to be deleted");
  uint32_t fh = OpenRW("C:\\DOCS\\DEL.DOC");
  ASSERT_W32(Write(fh, 0, "TO"), 0);  // recorded by the delayed store
  EXPECT_W32(Delete("C:\\DOCS\\DEL.DOC"), 0);
  EXPECT_FALSE(LiveExists("C:\\DOCS\\DEL.DOC"));
  EXPECT_FALSE(Tracked("C:\\DOCS\\DEL.DOC")) << "the delete left the file's opens or work behind";
  EXPECT_EQ(g_wrapped[1].deletes.load(), 1u);
  EXPECT_EQ(g_wrapped[2].deletes.load(), 1u);
  EXPECT_FALSE(StoreHas(directory_, "C\\DOCS\\DEL.DOC"));
  EXPECT_TRUE(StoreHas(directory_, "DELETED\\C\\DOCS\\DEL.DOC"));
  EXPECT_TRUE(StoreHas(volumeStore_, "DELETED\\C\\DOCS\\DEL.DOC"))
      << "the delayed store's copy was not brought up to date and filed away";
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(volumeStore_.Entries()["DELETED\\C\\DOCS\\DEL.DOC"].content, "TO be deleted");
  }
  EXPECT_W32(Close(fh), 0);  // the file system still has the open
}

TEST_F(HandlersTest, ADeleteThatFailsRemovesNoOpenAndDeletesNoCopy) {
  MakeProtected("C:\\DOCS\\KEEP.DOC", "kept");
  uint32_t fh = OpenRW("C:\\DOCS\\KEEP.DOC");
  ShimRule([](Shim& s) { s.failPathRequest = ERROR_SHARING_VIOLATION; });
  EXPECT_W32(Delete("C:\\DOCS\\KEEP.DOC"), ERROR_SHARING_VIOLATION);
  ShimRule([](Shim& s) { s.failPathRequest = 0; });
  EXPECT_EQ(HandleCount("C:\\DOCS\\KEEP.DOC"), 1u);
  EXPECT_EQ(g_wrapped[1].deletes + g_wrapped[2].deletes, 0u);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\KEEP.DOC"), "kept");
  EXPECT_W32(Close(fh), 0);
}

TEST_F(HandlersTest, ARenameThatChangesOnlyLetterCaseIsPassedOn) {
  MakeProtected("C:\\DOCS\\case.doc", "c");
  EXPECT_W32(Rename("C:\\DOCS\\case.doc", "C:\\DOCS\\CASE.DOC"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/DOCS/CASE.DOC"));
  EXPECT_EQ(g_wrapped[1].renames + g_wrapped[1].deletes + g_wrapped[2].renames + g_wrapped[2].deletes, 0u);
  EXPECT_TRUE(StoreHas(directory_, "C\\DOCS\\case.doc")) << "the copy was touched";
  EXPECT_FALSE(Tracked("C:\\DOCS\\CASE.DOC"));
}

TEST_F(HandlersTest, ARenameWithinTheStoresMovesTheCopiesAndCopiesNothing) {
  MakeProtected("C:\\DOCS\\R1.DOC", "live");
  {
    // Copies that differ from the live file show whether they were moved
    // or made anew.
    platform::Ring0Scope ring0;
    directory_.Entries()["C\\DOCS\\R1.DOC"].content = "moved copy";
    volumeStore_.Put("C\\DOCS\\R1.DOC", "moved copy too");
  }
  EXPECT_W32(Rename("C:\\DOCS\\R1.DOC", "C:\\DOCS\\R2.DOC"), 0);
  EXPECT_EQ(g_wrapped[1].renames.load(), 1u);
  EXPECT_EQ(g_wrapped[2].renames.load(), 1u);
  EXPECT_EQ(g_wrapped[1].deletes + g_wrapped[2].deletes, 0u);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\R2.DOC"), "moved copy");
  EXPECT_FALSE(StoreHas(directory_, "C\\DOCS\\R1.DOC"));
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(volumeStore_.Entries()["C\\DOCS\\R2.DOC"].content, "moved copy too");
  }
  EXPECT_FALSE(Tracked("C:\\DOCS\\R2.DOC")) << "a served rename left work behind";
  EXPECT_FALSE(Tracked("C:\\DOCS\\R1.DOC"));
}

TEST_F(HandlersTest, ARenameToAnUnprotectedNameFilesTheCopiesAway) {
  MakeProtected("C:\\DOCS\\GO.DOC", "going");
  EXPECT_W32(Rename("C:\\DOCS\\GO.DOC", "C:\\DOCS\\GO.BAK"), 0);
  EXPECT_EQ(g_wrapped[1].deletes.load(), 1u);
  EXPECT_EQ(g_wrapped[2].deletes.load(), 1u);
  EXPECT_EQ(g_wrapped[1].renames + g_wrapped[2].renames, 0u);
  EXPECT_FALSE(StoreHas(directory_, "C\\DOCS\\GO.DOC"));
  EXPECT_TRUE(StoreHas(directory_, "DELETED\\C\\DOCS\\GO.DOC"));
  EXPECT_FALSE(Tracked("C:\\DOCS\\GO.DOC"));
  EXPECT_FALSE(Tracked("C:\\DOCS\\GO.BAK"));
}

TEST_F(HandlersTest, ARenameFromAnUnprotectedNameResyncsEveryProtectingStore) {
  PutLive("C:\\DOCS\\IN.BAK", "arriving");
  EXPECT_W32(Rename("C:\\DOCS\\IN.BAK", "C:\\DOCS\\IN.DOC"), 0);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\IN.DOC"), "arriving") << "the immediate store made no full copy";
  EXPECT_NE(VolumeItem("C:\\DOCS\\IN.DOC").flags & VF_WHOLE_FILE, 0u) << "the delayed store was not asked to resync";
  EXPECT_EQ(g_wrapped[1].renames + g_wrapped[2].renames + g_wrapped[1].deletes + g_wrapped[2].deletes, 0u);
  DropRecordedWork("C:\\DOCS\\IN.DOC");
}

TEST_F(HandlersTest, ARenameBetweenTheStoresResyncsTheNewOneAndFilesTheOldCopyAway) {
  MakeProtected("C:\\DOCS\\MOVE.TXT", "between");                     // only the directory store protects TXT
  EXPECT_W32(Rename("C:\\DOCS\\MOVE.TXT", "C:\\DOCS\\MOVE.XLS"), 0);  // only the volume store protects XLS
  EXPECT_EQ(g_wrapped[1].deletes.load(), 1u);
  EXPECT_TRUE(StoreHas(directory_, "DELETED\\C\\DOCS\\MOVE.TXT"));
  EXPECT_NE(VolumeItem("C:\\DOCS\\MOVE.XLS").flags & VF_WHOLE_FILE, 0u) << "the new store was not asked to resync";
  EXPECT_EQ(g_wrapped[2].renames.load(), 0u);
  DropRecordedWork("C:\\DOCS\\MOVE.XLS");
}

TEST_F(HandlersTest, AFailedStoreRenameResyncsTheDestinationInstead) {
  MakeProtected("C:\\DOCS\\F1.DOC", "resynced");
  {
    platform::Ring0Scope ring0;
    directory_.Put("C\\DOCS\\F2.DOC", "in the way");  // the store refuses the rename (183)
  }
  EXPECT_W32(Rename("C:\\DOCS\\F1.DOC", "C:\\DOCS\\F2.DOC"), 0);
  EXPECT_EQ(g_wrapped[1].renames.load(), 1u);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\F2.DOC"), "resynced") << "the destination was not rebuilt from the live file";
  DropRecordedWork("C:\\DOCS\\F2.DOC");
}

// A rename over a protected file: the file it replaced is gone like a
// deleted one (its copies filed in the deleted areas, its opens dropped),
// and the source's copies are the destination's now.
TEST_F(HandlersTest, ARenameOverAProtectedFileFilesTheOldCopiesAwayAndMovesTheSources) {
  MakeProtected("C:\\DOCS\\NEW.DOC", "new content");
  MakeProtected("C:\\DOCS\\OLD.DOC", "old content");
  uint32_t oldOpen = OpenRW("C:\\DOCS\\OLD.DOC");
  ASSERT_W32(Write(oldOpen, 0, "OLD"), 0);  // pending in the delayed store
  EXPECT_W32(RenameReplacing("C:\\DOCS\\NEW.DOC", "C:\\DOCS\\OLD.DOC"), 0);
  EXPECT_EQ(Live("C:\\DOCS\\OLD.DOC"), "new content");
  EXPECT_FALSE(LiveExists("C:\\DOCS\\NEW.DOC"));
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\OLD.DOC"), "new content") << "the source's copy is not at the destination";
  EXPECT_FALSE(StoreHas(directory_, "C\\DOCS\\NEW.DOC"));
  {
    platform::Ring0Scope ring0;
    auto& dir = directory_.Entries();
    ASSERT_EQ(dir.count("DELETED\\C\\DOCS\\OLD.DOC"), 1u) << "the replaced file's copy was not filed away";
    EXPECT_EQ(dir["DELETED\\C\\DOCS\\OLD.DOC"].content, "OLD content");
    auto& vol = volumeStore_.Entries();
    ASSERT_EQ(vol.count("DELETED\\C\\DOCS\\OLD.DOC"), 1u);
    EXPECT_EQ(vol["DELETED\\C\\DOCS\\OLD.DOC"].content, "OLD content") << "the pending work was not settled first";
    EXPECT_EQ(vol["C\\DOCS\\OLD.DOC"].content, "new content");
  }
  EXPECT_EQ(HandleCount("C:\\DOCS\\OLD.DOC"), 0u) << "an open of the replaced file still writes to the new copy";
  ASSERT_W32(Write(oldOpen, 0, "xx"), 0);  // reaches the unlinked file only
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\OLD.DOC"), "new content");
  EXPECT_W32(Close(oldOpen), 0);
  EXPECT_FALSE(Tracked("C:\\DOCS\\OLD.DOC"));
}

// A replacing rename that fails leaves the destination and its copies as
// they were (its pending work may be settled, nothing more).
TEST_F(HandlersTest, AFailedReplacingRenameLeavesTheDestinationsCopiesAsTheyWere) {
  MakeProtected("C:\\DOCS\\SRC.DOC", "source");
  MakeProtected("C:\\DOCS\\DST.DOC", "destination");
  uint32_t fh = OpenRW("C:\\DOCS\\DST.DOC");
  ShimRule([](Shim& s) { s.failPathRequest = ERROR_ACCESS_DENIED; });
  EXPECT_W32(RenameReplacing("C:\\DOCS\\SRC.DOC", "C:\\DOCS\\DST.DOC"), ERROR_ACCESS_DENIED);
  ShimRule([](Shim& s) { s.failPathRequest = 0; });
  EXPECT_EQ(g_wrapped[1].deletes + g_wrapped[2].deletes + g_wrapped[1].renames + g_wrapped[2].renames, 0u);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\DST.DOC"), "destination");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\SRC.DOC"), "source");
  EXPECT_FALSE(StoreHas(directory_, "DELETED\\C\\DOCS\\DST.DOC"));
  EXPECT_EQ(HandleCount("C:\\DOCS\\DST.DOC"), 1u) << "the destination's open was dropped";
  ASSERT_W32(Write(fh, 0, "D"), 0);
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\DST.DOC");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\DST.DOC"), "Destination") << "the open no longer reaches the copy";
}

// A replacing rename from an unprotected name over a protected file: the
// old copy goes to the deleted area, the destination's copy is rebuilt from
// the file that now bears the name.
TEST_F(HandlersTest, AReplacingRenameFromAnUnprotectedNameRebuildsTheDestinationsCopy) {
  MakeProtected("C:\\DOCS\\KEPT.DOC", "replaced");
  PutLive("C:\\DOCS\\DRAFT.BAK", "arriving");
  EXPECT_W32(RenameReplacing("C:\\DOCS\\DRAFT.BAK", "C:\\DOCS\\KEPT.DOC"), 0);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\KEPT.DOC"), "arriving");
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(directory_.Entries()["DELETED\\C\\DOCS\\KEPT.DOC"].content, "replaced");
  }
  DropRecordedWork("C:\\DOCS\\KEPT.DOC");
}

// Two renames in opposite directions between the same two protected paths
// take both files' locks; they must never wait for each other.
TEST_F(HandlersTest, OppositeRenamesOfTwoPathsNeverDeadlock) {
  MakeProtected("C:\\DOCS\\PING.DOC", "ball");
  std::atomic<int> finished{0};
  auto bounce = [&](const char* from, const char* to) {
    for (int i = 0; i < 200; ++i) {
      uint32_t r = Rename(from, to);
      EXPECT_TRUE(r == 0 || r == ERROR_FILE_NOT_FOUND || r == ERROR_ALREADY_EXISTS) << r;
    }
    ++finished;
  };
  std::thread a(bounce, "C:\\DOCS\\PING.DOC", "C:\\DOCS\\PONG.DOC");
  std::thread b(bounce, "C:\\DOCS\\PONG.DOC", "C:\\DOCS\\PING.DOC");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < 2) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "opposite renames are stuck: a lock-order deadlock\n");
      std::abort();  // the threads cannot be joined
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  a.join();
  b.join();
  std::string name = LiveExists("C:\\DOCS\\PING.DOC") ? "C:\\DOCS\\PING.DOC" : "C:\\DOCS\\PONG.DOC";
  EXPECT_EQ(DirectoryCopy(name), "ball");
  DropRecordedWork("C:\\DOCS\\PING.DOC");
  DropRecordedWork("C:\\DOCS\\PONG.DOC");
}

// ---- writes that meet other work on the same file -------------------------------------

// Two threads writing one file through two opens: each write opens the
// item's update bracket unless it is open. However the two interleave, the
// volume ends with no bracket open once the writes are done and the file
// is closed.
TEST_F(HandlersTest, TwoWritersOnOneFileLeaveNoBracketOpen) {
  MakeProtected("C:\\DOCS\\TWO.TXT", "0123456789");  // the directory store only
  uint32_t first = OpenRW("C:\\DOCS\\TWO.TXT");
  uint32_t second = OpenRW("C:\\DOCS\\TWO.TXT");
  g_gate.Reset();
  std::thread held([&] {
    g_gate.Arm();  // holds this thread's bracket marker
    EXPECT_W32(Write(first, 0, "AA"), 0);
  });
  ASSERT_TRUE(g_gate.WaitReached());
  // Meanwhile, through the other open (it may wait for the first).
  Concurrently other([&] { EXPECT_W32(Write(second, 5, "BB"), 0); });
  g_gate.Open();
  held.join();
  other.Join();
  EXPECT_W32(Close(first), 0);
  EXPECT_W32(Close(second), 0);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\TWO.TXT"), Live("C:\\DOCS\\TWO.TXT"));
  platform::Ring0Scope ring0;
  Volume* volume = FindVolumeByHandle(directoryHandle_);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->updateCount, 0u) << "an update bracket was counted twice and ended once";
  uint32_t attributes = 0;
  EXPECT_W32(volume->provider->attributes(volume->providerVolume, "C\\DOCS\\TWO.TXT", 0, &attributes), 0);
  EXPECT_EQ(attributes & UPDATE_MARKER, 0u);
}

// Two changes through two opens of one file, the first held after it has
// reached the live file: the store copy must end as the live file does, so
// the second may not reach the file system before the first is recorded.
// A size change then a write: the size's record would cut the copy below
// the written bytes. Two writes of the same bytes: the write-through stores
// the caller's bytes, so the first's would land over the second's. (The
// write-through directory store shows it at once.)
TEST_F(HandlersTest, TwoChangesThroughTwoOpensReachTheCopyInTheirOrder) {
  const struct {
    const char* what;
    const char* path;
    uint32_t firstPosition;
    std::string first;  // "" sets the size at firstPosition
    uint32_t secondPosition;
    std::string second;
    std::string expected;
  } cases[] = {
      {"a size change, then a write", "C:\\DOCS\\ORDER1.TXT", 4, "", 6, "BB", std::string("0123\0\0BB", 8)},
      {"two writes of the same bytes", "C:\\DOCS\\ORDER2.TXT", 1, "aaaaaa", 4, "bbbbb", "0aaabbbbb9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeProtected(c.path, "0123456789");  // the directory store only
    uint32_t first = OpenRW(c.path);
    uint32_t second = OpenRW(c.path);
    {
      std::lock_guard<std::mutex> lock(g_shim.mutex);
      g_shim.holdAfterWrite = true;
      g_shim.writeHeld = g_shim.writeRelease = false;
    }
    std::thread held([&] { EXPECT_W32(Write(first, c.firstPosition, c.first), 0); });
    ASSERT_TRUE(WaitForHeldWrite());  // the live file has changed, the copy not yet
    Concurrently other([&] { EXPECT_W32(Write(second, c.secondPosition, c.second), 0); });
    ReleaseHeldWrite();
    held.join();
    other.Join();
    EXPECT_W32(Close(first), 0);
    EXPECT_W32(Close(second), 0);
    EXPECT_EQ(Live(c.path), c.expected);
    EXPECT_EQ(DirectoryCopy(c.path), c.expected);
  }
}

// An open made under a name no store protects (.BAK) is followed when a
// rename gives its file a protected name: its later writes reach the copy,
// and a write already on its way to the file system when the rename comes
// is in the live file before the new copy is made from it.
TEST_F(HandlersTest, AnOpenUnderAnUnprotectedNameFollowsItsFileIntoProtection) {
  PutLive("C:\\DOCS\\EDGE.BAK", "0123456789");
  uint32_t fh = OpenRW("C:\\DOCS\\EDGE.BAK");
  {
    std::lock_guard<std::mutex> lock(g_shim.mutex);
    g_shim.holdBeforeWrite = true;
  }
  std::thread held([&] { EXPECT_W32(Write(fh, 0, "ab"), 0); });
  ASSERT_TRUE(WaitForHeldWrite());  // counted, not yet in the live file
  Concurrently rename([&] { EXPECT_W32(Rename("C:\\DOCS\\EDGE.BAK", "C:\\DOCS\\EDGE.TXT"), 0); });
  // The rename must wait for the write; given time, one that does not
  // would finish (and make the copy without the write's bytes).
  for (int i = 0; i < 100 && !rename.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(rename.Finished()) << "the rename went on while a write through the open was on its way";
  ReleaseHeldWrite();
  held.join();
  rename.Join();
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\EDGE.TXT"), "ab23456789") << "the write in flight was lost";
  EXPECT_W32(Write(fh, 8, "yz"), 0);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\EDGE.TXT"), "ab234567yz");
  // Out of protection again: the open writes past the store, as any open
  // of an unprotected file does.
  EXPECT_W32(Rename("C:\\DOCS\\EDGE.TXT", "C:\\DOCS\\EDGE.BAK"), 0);
  EXPECT_W32(Write(fh, 0, "AB"), 0);
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(Live("C:\\DOCS\\EDGE.BAK"), "AB234567yz");
  platform::Ring0Scope ring0;
  EXPECT_EQ(UntrackedOpenCount(), 0u) << "the final close left the open recorded";
}

// Switched off, the engine sees no final close: it forgets the opens of
// unprotected files at once rather than keep records that outlive them.
TEST_F(HandlersTest, SwitchingTheEngineOffForgetsTheOpensOfUnprotectedFiles) {
  PutLive("C:\\DOCS\\OFF.BAK", "0123456789");
  uint32_t fh = OpenRW("C:\\DOCS\\OFF.BAK");
  auto enable = [](uint32_t value) {
    platform::FlatAddress in = platform::FlatAlloc(4), out = platform::FlatAlloc(4);
    std::memcpy(platform::FlatPointer(in, 4), &value, 4);
    vxd::DIOCParams p{};
    p.dwIoControlCode = CONTROL_ENABLE;
    p.lpvInBuffer = in;
    p.cbInBuffer = 4;
    p.lpvOutBuffer = out;
    p.cbOutBuffer = 4;
    uint32_t r;
    {
      platform::Ring0Scope ring0;
      r = DispatchControlCode(&p);
    }
    platform::FlatFree(in);
    platform::FlatFree(out);
    return r;
  };
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(UntrackedOpenCount(), 1u);
  }
  EXPECT_W32(enable(0), 0);
  EXPECT_W32(Close(fh), 0);  // unseen
  EXPECT_W32(enable(1), 0);
  platform::Ring0Scope ring0;
  EXPECT_EQ(UntrackedOpenCount(), 0u);
}

// An open of an unprotected file that was deleted writes to that file, not
// to one made later under its name and renamed into protection.
TEST_F(HandlersTest, AnOpenOfADeletedUnprotectedFileIsNotTakenForItsSuccessor) {
  PutLive("C:\\DOCS\\OLD.BAK", "0123456789");
  uint32_t fh = OpenRW("C:\\DOCS\\OLD.BAK");
  EXPECT_W32(Delete("C:\\DOCS\\OLD.BAK"), 0);
  PutLive("C:\\DOCS\\OLD.BAK", "new file");
  EXPECT_W32(Rename("C:\\DOCS\\OLD.BAK", "C:\\DOCS\\NEW.TXT"), 0);
  EXPECT_W32(Write(fh, 0, "XX"), 0);
  EXPECT_W32(Close(fh), 0);
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\NEW.TXT"), "new file");
}

// A create-type open truncates the live file before its store copy is
// recreated; a write through another open that lands in between is in the
// live file and must be in the copy too.
TEST_F(HandlersTest, AWriteBetweenACreateTypeOpenAndItsRecreateReachesTheCopy) {
  MakeProtected("C:\\DOCS\\RACE.TXT", "old content");
  uint32_t writer = OpenRW("C:\\DOCS\\RACE.TXT");
  uint32_t creator = 0;
  g_gate.Reset();
  std::thread opener([&] {
    g_gate.Arm();  // holds the create-type open after the file system truncated the file
    creator = OpenRW("C:\\DOCS\\RACE.TXT", ifs::ACTION_CREATEALWAYS);
  });
  ASSERT_TRUE(g_gate.WaitReached());
  // It may wait for the open to be over.
  Concurrently between([&] { EXPECT_W32(Write(writer, 0, "written in between"), 0); });
  g_gate.Open();
  opener.join();
  between.Join();
  EXPECT_EQ(Live("C:\\DOCS\\RACE.TXT"), "written in between");
  EXPECT_EQ(DirectoryCopy("C:\\DOCS\\RACE.TXT"), Live("C:\\DOCS\\RACE.TXT"))
      << "the recreate emptied the copy after the write had reached it";
  EXPECT_W32(Close(creator), 0);
  EXPECT_W32(Close(writer), 0);
  DropRecordedWork("C:\\DOCS\\RACE.TXT");
}

// A write reaches the live file first and is recorded afterwards, without
// the file's lock. A rename that comes in between moves the store copy and
// the open to the new name; the write's bytes, which are in the renamed
// live file, must still reach the renamed copy.
TEST_F(HandlersTest, AWriteInFlightDuringARenameReachesTheRenamedCopy) {
  MakeProtected("C:\\DOCS\\FLY.XLS", "0123456789");  // the delayed volume store only
  uint32_t fh = OpenRW("C:\\DOCS\\FLY.XLS");
  g_gate.Reset();
  std::thread writer([&] {
    g_gate.Arm();  // held after its write reached the file system, before it is recorded
    EXPECT_W32(Write(fh, 2, "ab"), 0);
  });
  ASSERT_TRUE(g_gate.WaitReached());
  Concurrently rename([&] { EXPECT_W32(Rename("C:\\DOCS\\FLY.XLS", "C:\\DOCS\\LANDED.XLS"), 0); });
  g_gate.Open();
  writer.join();
  rename.Join();
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\LANDED.XLS");
  DropRecordedWork("C:\\DOCS\\FLY.XLS");
  EXPECT_EQ(Live("C:\\DOCS\\LANDED.XLS"), "01ab456789");
  platform::Ring0Scope ring0;
  auto& entries = volumeStore_.Entries();
  EXPECT_EQ(entries["C\\DOCS\\LANDED.XLS"].content, "01ab456789") << "the write in flight was lost";
  EXPECT_EQ(entries.count("C\\DOCS\\FLY.XLS"), 0u) << "a copy was left under the old name";
}

// The same with a delete in between: the write's bracket must not bring
// back a copy under the deleted name.
TEST_F(HandlersTest, AWriteInFlightDuringADeleteLeavesNoCopyUnderTheDeletedName) {
  MakeProtected("C:\\DOCS\\GONE.XLS", "0123456789");  // the delayed volume store only
  uint32_t fh = OpenRW("C:\\DOCS\\GONE.XLS");
  g_gate.Reset();
  std::thread writer([&] {
    g_gate.Arm(1);  // let its look for a missing copy through, hold its bracket's marker
    EXPECT_W32(Write(fh, 2, "ab"), 0);
  });
  ASSERT_TRUE(g_gate.WaitReached());
  Concurrently remove([&] { EXPECT_W32(Delete("C:\\DOCS\\GONE.XLS"), 0); });
  g_gate.Open();
  writer.join();
  remove.Join();
  EXPECT_W32(Close(fh), 0);
  DropRecordedWork("C:\\DOCS\\GONE.XLS");
  EXPECT_FALSE(LiveExists("C:\\DOCS\\GONE.XLS"));
  EXPECT_FALSE(StoreHas(volumeStore_, "C\\DOCS\\GONE.XLS")) << "a copy of a deleted file was made again";
  EXPECT_TRUE(StoreHas(volumeStore_, "DELETED\\C\\DOCS\\GONE.XLS"));
  platform::Ring0Scope ring0;
  Volume* volume = FindVolumeByHandle(volumeHandle_);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->updateCount, 0u) << "the write's bracket stayed open";
}

// The last close of a file destroys its links, and a link whose store copy
// is open (as after an open for writing with no work delay) closes it
// through its volume and ends its update bracket there, waiting. A detach
// of that volume meanwhile must wait for the link, not free the volume
// under it.
TEST_F(HandlersTest, ADetachWaitsForALinkOfItsVolumeThatIsBeingDestroyed) {
  MakeProtected("C:\\DOCS\\LAST.TXT", "last");  // the directory store only
  uint32_t fh = OpenRW("C:\\DOCS\\LAST.TXT");   // leaves the store copy open
  ASSERT_W32(Write(fh, 0, "L"), 0);             // and its update bracket, which the close ends
  g_closeGate.Reset();
  std::thread closer([&] {
    g_closeGate.Arm();  // held while its link closes the store copy
    EXPECT_W32(Close(fh), 0);
  });
  ASSERT_TRUE(g_closeGate.WaitReached());
  Concurrently detach([&] {
    platform::Ring0Scope ring0;
    EXPECT_W32(DetachVolume(directoryHandle_), 0);
  });
  EXPECT_FALSE(detach.Finished()) << "the volume was detached and freed while one of its links was still using it";
  g_closeGate.Open();
  closer.join();
  detach.Join();
  EXPECT_FALSE(Tracked("C:\\DOCS\\LAST.TXT"));
}

// ---- requests that meet a folder rename -------------------------------------------

// A delete or a file rename the engine lets through for names nothing
// protects: a folder rename that brings a protected file under such a name
// runs before the request reaches the file system, or after, never in
// between. In between, the request would take the file the folder rename
// had just brought there (deleted, or renamed to a name nothing protects)
// before the rename's walk of the new folder saw it, and the file's store
// copy would stay under the old folder's name with no live file. Held in
// the file system below the engine, the request must still count as in
// flight, so the folder rename waits for it.
TEST_F(HandlersTest, AFolderRenameNeverRunsBetweenAPassedOnRequestAndTheFileSystem) {
  struct {
    const char* what;
    uint32_t function;
    uint32_t (*request)();
    const char* liveAfter;  // the file's name once both are done
  } cases[] = {
      {"a delete", ifs::IFSFN_DELETE, [] { return Delete("C:\\OTHER\\F\\C.XLS"); }, "C:\\OTHER\\F\\C.XLS"},
      {"a rename", ifs::IFSFN_RENAME, [] { return Rename("C:\\OTHER\\F\\C.XLS", "C:\\OTHER\\F\\R.BAK"); },
       "C:\\OTHER\\F\\C.XLS"},
  };
  std::filesystem::create_directories(HostOf("C:\\OTHER"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(HostOf("C:\\OTHER\\F"));
    {
      platform::Ring0Scope ring0;
      auto& entries = volumeStore_.Entries();
      for (auto it = entries.begin(); it != entries.end();) {
        it = it->first.rfind("DELETED\\", 0) == 0 ? entries.erase(it) : std::next(it);
      }
    }
    std::filesystem::create_directories(HostOf("C:\\DOCS\\F"));
    MakeProtected("C:\\DOCS\\F\\C.XLS", "sheet");  // the volume store only
    ASSERT_TRUE(StoreHas(volumeStore_, "C\\DOCS\\F\\C.XLS"));
    ShimRule([&](Shim& s) {
      s.firstHeld = s.firstRelease = s.renameHeld = s.renameRelease = false;
      s.holdBeforeFunction = c.function;
      s.holdAfterRename = true;
    });
    uint32_t answer = 0, moved = 0;
    std::thread first([&] { answer = c.request(); });
    {
      std::unique_lock<std::mutex> lock(g_shim.mutex);
      ASSERT_TRUE(g_shim.writeChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_shim.firstHeld; }));
    }
    // The folder rename: it reaches the file system (and is held there)
    // only if the request no longer counts; else it waits for it.
    uint64_t blocks = platform::GetProcessorStats().blocks;
    std::thread mover([&] { moved = Rename("C:\\DOCS\\F", "C:\\OTHER\\F"); });
    {
      // Whichever comes first; the bound only keeps a broken build from hanging.
      std::unique_lock<std::mutex> lock(g_shim.mutex);
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!g_shim.renameHeld && platform::GetProcessorStats().blocks == blocks &&
             std::chrono::steady_clock::now() < giveUp) {
        g_shim.writeChanged.wait_for(lock, std::chrono::milliseconds(1));
      }
      g_shim.firstRelease = true;
    }
    g_shim.writeChanged.notify_all();
    first.join();
    {
      std::unique_lock<std::mutex> lock(g_shim.mutex);
      ASSERT_TRUE(g_shim.writeChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_shim.renameHeld; }));
      g_shim.renameRelease = true;
    }
    g_shim.writeChanged.notify_all();
    mover.join();
    EXPECT_W32(moved, 0);
    EXPECT_TRUE(answer == ERROR_PATH_NOT_FOUND || answer == ERROR_FILE_NOT_FOUND)
        << c.what << " answered " << answer << ": it reached the folder's new contents";
    EXPECT_TRUE(LiveExists(c.liveAfter));
    EXPECT_FALSE(StoreHas(volumeStore_, "C\\DOCS\\F\\C.XLS")) << "a copy left behind with no live file";
    EXPECT_TRUE(StoreHas(volumeStore_, "DELETED\\C\\DOCS\\F\\C.XLS"));
  }
}

}  // namespace
}  // namespace vaultix
