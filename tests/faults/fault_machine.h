// A machine for fault sweeps: the driver module, a directory store C:\VAULT
// and a volume store C:\VAULT.VXV (the stores and rules of
// tests/support/protection_fixture.h), brought up so that a test can
// make one thing fail at a chosen moment:
//
// - the heap: the platform's fail-Nth switch (platform/heap.h);
// - the providers: the driver obtains each provider's method table through
//   a stand-in device with the provider's ID, whose table counts every call
//   of every slot of both providers and can answer the Nth with an error;
// - the file system: a shim in the hook chain below the driver's hook
//   counts the ring-0 requests (ir_pid 0; ring-3 requests carry the
//   caller's process) made on live files (anything outside the two stores)
//   and can answer the Nth with an error. Requests of programs and the
//   providers' own I/O on their store files pass untouched.
//
// Bring-up order: machine start (no driver yet), the real providers loaded
// and their tables taken, the device registry emptied (the providers stay
// mapped) and the stand-ins registered under their IDs, the shim hooked,
// and only then the driver loaded, so that its hook sits above the shim.
// Each start loads a fresh copy of every module, so no state survives from
// one run to the next.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/companions/storage_provider.h"
#include "engine/control/control_codes.h"
#include "engine/volumes/volume.h"
#include "platform/heap.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "tests/support/hook_shim.h"
#include "tests/support/protection_fixture.h"
#include "tests/support/provider_wrapper.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"
#include "tools/control/driver_client.h"

namespace vaultix::faults {

using testing::ProviderWrapper;
using testing::StoreKind;

// ---- where a fault hit ------------------------------------------------------

// The workload step that is running, for the report of each fault.
inline std::atomic<int> g_step{0};

// One injected failure: what failed and during which step.
struct FaultHit {
  bool hit = false;
  std::string what;
  int step = 0;
};

// ---- the providers' stand-in tables --------------------------------------------

// Win32 codes of device errors that the platform's list does not name.
constexpr uint32_t kErrorSeek = 25;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorReadFault = 30;

// The error each slot answers when its call is the one that fails: what a
// store could plausibly say there.
constexpr uint32_t kSlotError[STORAGE_PROVIDER_SLOTS] = {
    ERROR_PATH_NOT_FOUND,     // 0 open volume
    ERROR_ACCESS_DENIED,      // 1 close volume
    ERROR_ACCESS_DENIED,      // 2 open file
    ERROR_ACCESS_DENIED,      // 3 close file
    kErrorSeek,               // 4 seek
    ERROR_INVALID_FUNCTION,   // 5
    kErrorReadFault,          // 6 read
    kErrorWriteFault,         // 7 write
    ERROR_ACCESS_DENIED,      // 8 rename
    ERROR_ACCESS_DENIED,      // 9 delete
    ERROR_NOT_ENOUGH_MEMORY,  // 10 find first
    kErrorReadFault,          // 11 find next
    ERROR_INVALID_HANDLE,     // 12 find close
    ERROR_ACCESS_DENIED,      // 13 query entry
    kErrorReadFault,          // 14 query open entry
    ERROR_ACCESS_DENIED,      // 15 attributes
    ERROR_ACCESS_DENIED,      // 16 set date/time
    ERROR_INVALID_FUNCTION,   // 17
    ERROR_INVALID_FUNCTION,   // 18
    kErrorWriteFault,         // 19 commit
    kErrorReadFault,          // 20 volume information
    ERROR_INVALID_FUNCTION,   // 21
    ERROR_INVALID_FUNCTION,   // 22
    ERROR_INVALID_FUNCTION,   // 23
};

inline const char* SlotName(uint32_t slot) {
  static const char* const names[STORAGE_PROVIDER_SLOTS] = {"open volume", "close volume",  "open file",
                                                            "close file",  "seek",          "slot 5",
                                                            "read",        "write",         "rename",
                                                            "delete",      "find first",    "find next",
                                                            "find close",  "query entry",   "query open entry",
                                                            "attributes",  "set date/time", "slot 17",
                                                            "slot 18",     "commit",        "volume information",
                                                            "slot 21",     "slot 22",       "slot 23"};
  return slot < STORAGE_PROVIDER_SLOTS ? names[slot] : "?";
}

// Counts the calls of every slot of both stand-in tables together; while
// armed, the call numbered `failAt` answers its slot's error (outputs
// zeroed) without reaching the store.
struct ProviderFaults {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<uint64_t> calls{0};
  static inline std::atomic<uint64_t> failAt{0};
  static inline std::mutex mutex;
  static inline FaultHit hit;

  static void Arm(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    calls = 0;
    failAt = n;
    hit = {};
    armed = true;
  }
  static void Disarm() { armed = false; }

  // Every call, armed or not: a test waits for it to stand still.
  static inline std::atomic<uint64_t> total{0};
  // Volume-information calls (SLOT_VOLUME_INFORMATION), armed or not: each attach makes
  // one, and so does each volume's first purge check.
  static inline std::atomic<uint64_t> volumeInfoCalls{0};

  // A second kind of fault, for the reproducers: once armed with a store
  // name, the next close of a handle open on that name in the store of
  // type `closeType` fails. Every open handle's name is kept for it.
  static inline uint32_t closeType = 0;
  static inline std::string closeName;
  static inline std::map<std::pair<uint32_t, uint32_t>, std::string> openNames;  // (type, handle) -> name
  static void FailNextCloseOf(uint32_t type, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    closeType = type;
    closeName = testing::UpperName(name);
    hit = {};
  }
  static void Opened(uint32_t type, const char* name, uint32_t handle) {
    std::lock_guard<std::mutex> lock(mutex);
    openNames[{type, handle}] = testing::UpperName(name);
  }
  static bool FailClose(uint32_t type, uint32_t handle) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = openNames.find({type, handle});
    if (closeType != type || it == openNames.end() || it->second != closeName) {
      if (it != openNames.end()) openNames.erase(it);
      return false;
    }
    closeType = 0;  // once
    hit = {true, "close of " + closeName, g_step.load()};
    return true;
  }

  // A third kind, for a store that keeps refusing writes (full, read-only):
  // while `refuseError` is non-zero every write of data to a store copy
  // (any entry but the "$" files at the root) answers it, and is counted
  // by (type, store name). Writes to "$CFG" pass, as they do on a full
  // disk, where rewriting bytes in place needs no room.
  static inline std::atomic<uint32_t> refuseError{0};
  static inline std::map<std::pair<uint32_t, std::string>, uint64_t> refused;  // under mutex
  static void RefuseCopyWrites(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex);
    refuseError = error;
  }
  static uint64_t Refused(uint32_t type, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = refused.find({type, testing::UpperName(name)});
    return it == refused.end() ? 0 : it->second;
  }
  static uint32_t RefuseWrite(uint32_t type, uint32_t handle, uint32_t length) {
    uint32_t error = refuseError;
    if (error == 0 || length == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = openNames.find({type, handle});
    if (it == openNames.end() || it->second.empty() || it->second[0] == '$') return 0;
    ++refused[{type, it->second}];
    return error;
  }

  static bool Fail(uint32_t type, uint32_t slot) {
    ++total;
    if (slot == SLOT_VOLUME_INFORMATION) ++volumeInfoCalls;
    if (!armed) return false;
    if (++calls != failAt) return false;
    std::lock_guard<std::mutex> lock(mutex);
    hit = {true,
           std::string(type == 1 ? "directory store " : "volume store ") + "slot " + std::to_string(slot) + " (" +
               SlotName(slot) + ")",
           g_step.load()};
    return true;
  }
};

// The stand-in table of one provider: the real table behind a wrapper that
// fails the chosen call (the error a store of this kind answers for that
// slot), fails the chosen close, refuses copy writes while asked to, and
// keeps the name of every handle opened.
template <uint32_t Type>
struct StandInTable {
  static inline ProviderWrapper wrapper;

  static const StorageProvider* Install(const StorageProvider* provider) {
    wrapper.Wrap(provider);
    wrapper.failure = [](uint32_t slot) { return ProviderFaults::Fail(Type, slot) ? kSlotError[slot] : 0u; };
    wrapper.on.openFile = [](uint32_t volume, const char* name, uint32_t access, uint32_t action, uint32_t attributes,
                             uint32_t* file, uint32_t* taken) {
      uint32_t r = wrapper.Real().openFile(volume, name, access, action, attributes, file, taken);
      if (r == 0) ProviderFaults::Opened(Type, name, *file);
      return r;
    };
    wrapper.on.closeFile = [](uint32_t file) {
      if (ProviderFaults::FailClose(Type, file)) return kSlotError[SLOT_CLOSE_FILE];
      return wrapper.Real().closeFile(file);
    };
    wrapper.on.write = [](uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
      if (uint32_t refused = ProviderFaults::RefuseWrite(Type, file, length)) return *count = 0, refused;
      return wrapper.Real().write(file, buffer, length, count);
    };
    return wrapper.Table();
  }
};

// The stand-in device of one provider: its ID and name, its control
// messages forwarded to the real provider, its one service answering the
// stand-in table.
template <uint32_t Type>
struct StandInDevice {
  static inline const vxd::DeviceDescriptor* real = nullptr;
  static inline vxd::DeviceDescriptor descriptor{};

  static void Control(uint32_t message, vxd::ControlRegisters* regs) { real->control(message, regs); }
  static void GetVersion(vxd::ServiceRegisters* regs) {
    real->services[0](regs);
    if (!regs->carry) {
      StandInTable<Type>::Install(reinterpret_cast<const StorageProvider*>(regs->edx));
      regs->edx = reinterpret_cast<uintptr_t>(StandInTable<Type>::wrapper.Table());
    }
  }
  static inline const vxd::ServiceFunction services[] = {GetVersion};

  static const vxd::DeviceDescriptor* Make(const vxd::DeviceDescriptor* provider) {
    real = provider;
    descriptor = *provider;
    descriptor.control = Control;
    descriptor.services = services;
    descriptor.serviceCount = 1;
    return &descriptor;
  }
};

// ---- the shim below the driver's hook --------------------------------------------

// The DOS path of a parsed path on `drive` ("C:\DOCS\A.DOC"), ASCII only.
inline std::string DosPathOf(uint32_t drive, const ifs::ParsedPath* parsed) {
  std::string path;
  path += static_cast<char>('A' + drive - 1);
  path += ':';
  if (parsed == nullptr) return path + "\\";
  const auto* bytes = reinterpret_cast<const uint8_t*>(parsed);
  uint32_t offset = 4;
  if (parsed->pp_totalLength <= 4) return path + "\\";
  while (offset < parsed->pp_totalLength) {
    const auto* element = reinterpret_cast<const ifs::PathElement*>(bytes + offset);
    if (element->pe_length < 2) break;
    path += '\\';
    for (uint32_t i = 0; i < (element->pe_length - 2u) / 2; ++i) {
      uint16_t c = element->pe_unichars[i];
      path += c < 0x80 ? static_cast<char>(c) : '_';
    }
    offset += element->pe_length;
  }
  return path;
}

// A live file: anything outside the two stores (C:\VAULT\ and C:\VAULT.VXV
// with its journal).
inline bool IsStorePath(const std::string& dosPath) {
  std::string upper = testing::UpperName(dosPath);
  return upper.rfind("C:\\VAULT\\", 0) == 0 || upper == "C:\\VAULT" || upper.rfind("C:\\VAULT.VXV", 0) == 0;
}

inline const char* FunctionName(uint32_t function) {
  switch (function) {
    case ifs::IFSFN_READ:
      return "read";
    case ifs::IFSFN_WRITE:
      return "write";
    case ifs::IFSFN_FINDNEXT:
      return "find next";
    case ifs::IFSFN_SEEK:
      return "seek";
    case ifs::IFSFN_CLOSE:
      return "close";
    case ifs::IFSFN_COMMIT:
      return "commit";
    case ifs::IFSFN_FILETIMES:
      return "file times";
    case ifs::IFSFN_FINDCLOSE:
      return "find close";
    case ifs::IFSFN_DELETE:
      return "delete";
    case ifs::IFSFN_DIR:
      return "dir";
    case ifs::IFSFN_FILEATTRIB:
      return "attributes";
    case ifs::IFSFN_GETDISKINFO:
      return "disk info";
    case ifs::IFSFN_OPEN:
      return "open";
    case ifs::IFSFN_RENAME:
      return "rename";
    case ifs::IFSFN_FINDOPEN:
      return "find open";
    default:
      return "other";
  }
}

// The error a file system could plausibly answer for each request.
inline uint32_t FunctionError(uint32_t function) {
  switch (function) {
    case ifs::IFSFN_READ:
      return kErrorReadFault;
    case ifs::IFSFN_WRITE:
    case ifs::IFSFN_COMMIT:
      return kErrorWriteFault;
    case ifs::IFSFN_SEEK:
      return kErrorSeek;
    case ifs::IFSFN_CLOSE:
    case ifs::IFSFN_FINDCLOSE:
      return ERROR_INVALID_HANDLE;
    case ifs::IFSFN_OPEN:
      return ERROR_SHARING_VIOLATION;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// Counts the ring-0 requests on live files; while armed, the request
// numbered `failAt` answers FunctionError. A failing close still closes
// (the handle is gone whatever the close answers, as the ring-0 service
// says), every other failing request leaves the file system untouched.
struct FsdFaults {
  static inline std::mutex mutex;
  static inline testing::HookShim shim;
  static inline std::set<std::pair<uint32_t, uint32_t>> liveHandles;  // (drive, ir_fh) of ring-0 opens of live files
  static inline std::set<std::pair<uint32_t, uint32_t>> liveFinds;
  static inline std::atomic<bool> armed{false};
  static inline uint64_t count = 0;  // under mutex
  static inline uint64_t failAt = 0;
  static inline FaultHit hit;

  static void Arm(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    count = 0;
    failAt = n;
    hit = {};
    armed = true;
  }
  static void Disarm() { armed = false; }
  static uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }

  static uint32_t Hook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                       uint32_t codePage, ifs::ioreq* ir) {
    auto down = [&] { return shim.PassOn(fsd, function, drive, resourceFlags, codePage, ir); };
    if (ir->ir_pid != 0) return down();  // a program's request
    bool live = false;
    std::pair<uint32_t, uint32_t> key{drive, ir->ir_fh};
    {
      std::lock_guard<std::mutex> lock(mutex);
      switch (function) {
        case ifs::IFSFN_OPEN:
        case ifs::IFSFN_DELETE:
        case ifs::IFSFN_DIR:
        case ifs::IFSFN_FILEATTRIB:
        case ifs::IFSFN_FINDOPEN:
          live = !IsStorePath(DosPathOf(drive, ir->ir_ppath));
          break;
        case ifs::IFSFN_RENAME:
          live = !IsStorePath(DosPathOf(drive, ir->ir_ppath)) || !IsStorePath(DosPathOf(drive, ir->ir_aux1));
          break;
        case ifs::IFSFN_FINDNEXT:
        case ifs::IFSFN_FINDCLOSE:
          live = liveFinds.count(key) != 0;
          break;
        case ifs::IFSFN_GETDISKINFO:
          live = false;
          break;
        default:
          live = liveHandles.count(key) != 0;
          break;
      }
    }
    bool fail = false;
    if (live && armed) {
      std::lock_guard<std::mutex> lock(mutex);
      if (++count == failAt) {
        fail = true;
        hit = {true, std::string("ring-0 ") + FunctionName(function), g_step.load()};
      }
    }
    uint32_t r;
    if (fail && function != ifs::IFSFN_CLOSE && function != ifs::IFSFN_FINDCLOSE) {
      r = FunctionError(function);
      ir->ir_error = r;
      if (function == ifs::IFSFN_READ || function == ifs::IFSFN_WRITE) ir->ir_length = 0;
    } else {
      r = down();
      if (fail) {
        r = FunctionError(function);
        ir->ir_error = r;
      }
    }
    if (live) {
      std::lock_guard<std::mutex> lock(mutex);
      if (function == ifs::IFSFN_OPEN && r == 0) liveHandles.insert({drive, ir->ir_fh});
      if (function == ifs::IFSFN_FINDOPEN && r == 0) liveFinds.insert({drive, ir->ir_fh});
      if (function == ifs::IFSFN_CLOSE && ir->ir_flags == ifs::CLOSE_FINAL) liveHandles.erase(key);
      if (function == ifs::IFSFN_FINDCLOSE) liveFinds.erase(key);
    }
    return r;
  }
};

// ---- the machine ---------------------------------------------------------------------

constexpr uint32_t kReadWrite = win32::GENERIC_READ | win32::GENERIC_WRITE;
constexpr uint32_t kShareAll = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE;

class FaultMachine {
 public:
  FaultMachine() {
    machine_.InstallModule("VAULTIX.VXD", "C:\\VAULTIX\\VAULTIX.VXD");
    machine_.InstallModule("VXDir95.VXD", "C:\\VAULTIX\\VXDir95.VXD");
    machine_.InstallModule("VXVol95.VXD", "C:\\VAULTIX\\VXVol95.VXD");
    // The driver is loaded by Start itself, after the shim; it finds its
    // directory under the product key.
    machine_.AddRegistryValue("SOFTWARE\\Orbita Software\\Keepwell", "Path", "C:\\VAULTIX");
    for (const char* dir : {"C:\\VAULT", "C:\\DOCS", "C:\\OTHER"}) {
      std::filesystem::create_directories(machine_.HostPath(dir));
    }
  }
  ~FaultMachine() { Stop(); }
  FaultMachine(const FaultMachine&) = delete;
  FaultMachine& operator=(const FaultMachine&) = delete;

  std::string Host(const std::string& dosPath) const { return machine_.HostPath(dosPath); }

  void Start(uint32_t workDelayMs) {
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    running_ = true;
    for (const StoreKind* kind : testing::BothStores()) {
      ASSERT_NO_FATAL_FAILURE(testing::WriteStoreEntries(*kind, testing::ConfigurationFiles(*kind, workDelayMs)));
    }
    // Only the two providers are loaded now; they stay mapped when the
    // registry forgets them.
    const vxd::DeviceDescriptor* dir = platform::DeviceDescriptorOf(platform::FindDeviceById(0xCAF1));
    const vxd::DeviceDescriptor* vol = platform::DeviceDescriptorOf(platform::FindDeviceById(0xCAF2));
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(platform::LoadedDeviceCount(), 2u);
    platform::ForgetAllDevices();
    ASSERT_W32(platform::RegisterStaticDevice(StandInDevice<1>::Make(dir)), 0);
    ASSERT_W32(platform::RegisterStaticDevice(StandInDevice<2>::Make(vol)), 0);
    {
      platform::Ring0Scope ring0;
      std::lock_guard<std::mutex> lock(FsdFaults::mutex);
      FsdFaults::liveHandles.clear();
      FsdFaults::liveFinds.clear();
      FsdFaults::shim.Install(FsdFaults::Hook);
    }
    ASSERT_TRUE(FsdFaults::shim.Installed());
    ASSERT_W32(vmm::VXDLDR_LoadDevice("C:\\VAULTIX\\VAULTIX.VXD", vmm::VXDLDR_INIT_DEVICE, nullptr), 0)
        << platform::LastLoadErrorText();
    ASSERT_W32(driver_.Open(), 0) << "the driver's device does not open";
  }

  void Stop() {
    if (!running_) return;
    driver_.Close();
    handles_.clear();
    machine_.Stop();
    running_ = false;
  }

  uint32_t Control(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out = 0, uint32_t outSize = 0) {
    return driver_.Control(code, in, inSize, out, outSize);
  }
  // The attached volumes' records (CONTROL_LIST_VOLUMES), in list order;
  // none when the list cannot be read.
  std::vector<VolumeRecord> Volumes() {
    std::vector<VolumeRecord> volumes;
    if (driver_.List(&volumes) != 0) volumes.clear();
    return volumes;
  }
  uint32_t Attach(const StoreKind& kind, uint32_t* handle) { return driver_.Attach(kind.path, kind.type, 0, handle); }
  // Attaches both stores; answers the first failure's code.
  uint32_t AttachBoth() {
    uint32_t first = 0;
    for (const StoreKind* kind : testing::BothStores()) {
      uint32_t handle = 0;
      uint32_t r = Attach(*kind, &handle);
      if (r == 0 && handle != 0) {
        handles_.push_back(handle);
      } else if (first == 0) {
        first = r != 0 ? r : ERROR_INVALID_HANDLE;
      }
    }
    return first;
  }
  // Detaches every attached store (each detach flushes all work first). A
  // detach that fails leaves its volume attached; it is tried once more.
  // Answers the number of detaches that failed the first time.
  uint32_t DetachAll() {
    uint32_t failed = 0;
    for (uint32_t handle : handles_) {
      if (driver_.Detach(handle) != 0) {
        ++failed;
        driver_.Detach(handle);
      }
    }
    handles_.clear();
    return failed;
  }

  // Waits until no provider call has been made for a while: the purge
  // check that an attach makes due runs on the worker at once, and a sweep
  // wants it done before the count of calls starts.
  // `infoCallsBefore` is ProviderFaults::volumeInfoCalls from before the
  // attach of both stores: the check has run once both volumes' checks
  // (two more calls after the attaches' two) have asked for it, however
  // slowly the machine runs; the quiet spell then lets it end.
  static void WaitForQuietProviders(uint64_t infoCallsBefore) {
    for (int rounds = 0; ProviderFaults::volumeInfoCalls < infoCallsBefore + 4 && rounds < 6000; ++rounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    uint64_t last = ProviderFaults::total;
    for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 200; ++rounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      uint64_t now = ProviderFaults::total;
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }

  // Every live file under C:\DOCS\ and C:\OTHER\, by upper-cased DOS path.
  std::map<std::string, testing::ProtectionMachine::LiveFile> LiveFiles() const {
    std::map<std::string, testing::ProtectionMachine::LiveFile> files;
    for (const char* top : {"C:\\DOCS", "C:\\OTHER"}) {
      std::string root = Host(top);
      std::error_code error;
      for (auto it = std::filesystem::directory_iterator(root, error); !error && it != std::filesystem::end(it);
           it.increment(error)) {
        if (!it->is_regular_file()) continue;
        std::string dosPath = std::string(top) + "\\" + it->path().filename().string();
        std::ifstream in(it->path(), std::ios::binary);
        files[testing::UpperName(dosPath)] = {dosPath, std::string(std::istreambuf_iterator<char>(in), {})};
      }
    }
    return files;
  }

 private:
  testing::TestMachine machine_;
  bool running_ = false;
  control::DriverClient driver_;
  std::vector<uint32_t> handles_;
};

}  // namespace vaultix::faults
