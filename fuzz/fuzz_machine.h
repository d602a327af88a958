// The machine that the control-interface fuzz targets drive: drive C: on a
// temporary host folder (in /dev/shm where there is one), the driver and
// both store providers loaded from the build's module folder, a directory
// store C:\VAULT (protecting DOC files under C:\DOCS\) and room for a
// volume store C:\VAULT.VXV, a device handle to the driver, and a small
// language in which an input builds ring-3 memory (flat blocks, selectors)
// and the values it hands to the driver.
//
// Between inputs the machine is brought back to where it started, so that
// inputs stay independent: every volume detached, every exclusion the input
// added removed, `enabled` as it was, every provider volume, file and find
// that a gateway call opened closed again, the flat blocks freed, and the
// drive's files rewritten. The clean-up also checks the driver: a volume
// that cannot be detached, an exclusion that cannot be removed or a heap
// block of the engine left behind aborts the input as a finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/companions/storage_provider.h"
#include "engine/control/control_codes.h"
#include "engine/volumes/volume.h"
#include "platform/flat_memory.h"
#include "platform/heap.h"
#include "platform/machine.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/selectors.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "providers/vol_store/vol_store.h"
#include "tools/control/driver_client.h"

namespace vaultix::fuzzing {

namespace fs = std::filesystem;

[[noreturn]] inline void Fail(const char* what, uint32_t value = 0) {
  std::fprintf(stderr, "fuzz machine: %s (0x%x)\n", what, value);
  std::abort();
}

// Whether to print each call and its answer (VAULTIX_FUZZ_TRACE=1), for
// reading what a reproducer does.
inline bool Tracing() {
  static const bool on = std::getenv("VAULTIX_FUZZ_TRACE") != nullptr;
  return on;
}

// Reads the input from the front; past its end every value is 0.
struct Reader {
  const uint8_t* p;
  size_t left;
  uint32_t Byte() { return left ? (--left, *p++) : 0; }
  uint32_t Word() { return Byte() | Byte() << 8; }
  uint32_t Dword() { return Word() | Word() << 16; }
};

// A "$TYPES" or "$BACKUP" image of one entry without subtrees.
inline std::string OneRuleImage(const char* name, uint8_t flags) {
  std::string image(8, '\xFF');
  image.push_back(static_cast<char>(flags));
  image += name;
  image.push_back('\0');
  return image;
}

inline void WriteHostFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Texts an input can place in its memory: store paths, live and store
// names, patterns, and a few that are malformed or too long.
inline const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = {"C:\\VAULT",
                                                 "C:\\VAULT.VXV",
                                                 "C:\\VAULT2.VXV",
                                                 "C:\\DOCS\\A.DOC",
                                                 "C:\\DOCS\\",
                                                 "C\\DOCS\\A.DOC",
                                                 "DELETED\\C\\DOCS\\A.DOC",
                                                 "C:\\DOCS\\OUT.DOC",
                                                 "C:\\OUT\\NEW.DOC",
                                                 "*.*",
                                                 "C*.*",
                                                 "$CFG",
                                                 "$TYPES",
                                                 "C:\\VAULT\\SUB",
                                                 "..\\..\\ESCAPE",
                                                 "C:\\DOCS\\*.DOC",
                                                 "D:\\NODRIVE",
                                                 "c:\\vault",
                                                 "C:\\" + std::string(300, 'A'),
                                                 "C:\\DOCS\\" + std::string(240, 'B') + ".DOC",
                                                 ""};
  return texts;
}

class FuzzMachine {
 public:
  static FuzzMachine& Get() {
    static FuzzMachine* machine = new FuzzMachine();  // lives until the process ends
    return *machine;
  }

  // DeviceIoControl on the driver's handle: 0 or the last error.
  uint32_t Control(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize) {
    return driver_.Control(code, in, inSize, out, outSize);
  }

  // The attached volumes, through CONTROL_LIST_VOLUMES.
  std::vector<VolumeRecord> List() {
    std::vector<VolumeRecord> records;
    if (driver_.List(&records) != 0) Fail("listing the volumes failed");
    return records;
  }

  // What one input did that the clean-up must undo.
  struct Opened {
    uint32_t type;  // provider type
    uint32_t slot;  // the slot that opened it: SLOT_OPEN_VOLUME, SLOT_OPEN_FILE or SLOT_FIND_FIRST
    uint32_t handle;
  };
  std::vector<Opened> opened;
  std::vector<std::string> exclusions;

  // The provider table of a store type (loaded at start).
  const StorageProvider* Table(uint32_t type) {
    platform::Ring0Scope ring0;
    vxd::ServiceRegisters regs{};
    vmm::VxDCall(static_cast<uint16_t>(0xCAF0 + type), 0, &regs);
    if (regs.carry) return nullptr;
    return reinterpret_cast<const StorageProvider*>(regs.edx);
  }

  // Begins an input: remembers the heap and flat-region marks.
  void Begin() {
    heapMark_ = platform::HeapMarkNow();
    opened.clear();
    exclusions.clear();
  }

  // Ends an input: undoes it and checks that the driver let go of it.
  void End() {
    // Provider objects that gateway calls opened, closed at the provider.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      const StorageProvider* table = Table(it->type);
      if (table == nullptr) continue;
      platform::Ring0Scope ring0;
      if (it->slot == SLOT_FIND_FIRST) table->findClose(it->handle);
      if (it->slot == SLOT_OPEN_FILE) table->closeFile(it->handle);
      if (it->slot == SLOT_OPEN_VOLUME) table->closeVolume(it->handle);
    }
    opened.clear();
    for (const VolumeRecord& v : List()) {
      uint32_t r = driver_.Detach(v.handle);
      if (r != 0) Fail("an attached volume could not be detached", r);
    }
    if (!List().empty()) Fail("volumes remain after detaching every listed one");
    for (const std::string& text : exclusions) {
      uint32_t r = driver_.RemoveExclusion(text);
      if (r != 0) Fail("an exclusion the input added could not be removed", r);
    }
    exclusions.clear();
    bool now = false;
    if (driver_.Enabled(enabled_ ? 1 : 0, &now) != 0) Fail("enabled could not be restored");
    uint64_t left = platform::HeapBlocksSince(heapMark_);
    if (left != 0) {
      platform::HeapForEachSince(
          heapMark_,
          [](const void* block, uint32_t size, uint64_t sequence, void*) {
            std::fprintf(stderr, "live heap block %p: %u bytes, allocation %llu\n", block, size,
                         static_cast<unsigned long long>(sequence));
          },
          nullptr);
      Fail("heap blocks of the input are still live", static_cast<uint32_t>(left));
    }
    ResetDrive();
  }

  const std::string& HostC() const { return hostC_; }

 private:
  FuzzMachine() {
    const char* base = std::getenv("TMPDIR");
    std::string parent = fs::is_directory("/dev/shm") ? "/dev/shm" : (base != nullptr ? base : "/tmp");
    std::string pattern = parent + "/vaultix_fuzz_machine_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) Fail("no temporary folder");
    folder_ = buffer.data();
    static std::string removeAtExit;
    removeAtExit = folder_;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(removeAtExit, ignored);
    });
    hostC_ = folder_ + "/c";
    std::string modules = VAULTIX_FUZZ_MODULE_DIR;
    for (const char* m : {"VAULTIX.VXD", "VXDir95.VXD", "VXVol95.VXD"}) {
      fs::create_directories(hostC_ + "/VAULTIX");
      std::error_code error;
      fs::copy_file(modules + "/" + m, hostC_ + "/VAULTIX/" + m, fs::copy_options::overwrite_existing, error);
      if (error) Fail("a module is not built; build the fuzz preset's modules first");
    }
    platform::MachineConfig config;
    config.drives.push_back({'C', hostC_});
    config.registry.push_back(
        {"System\\CurrentControlSet\\Services\\VxD\\Vaultix", {{"StaticVxD", "C:\\VAULTIX\\VAULTIX.VXD"}}});
    std::ofstream(folder_ + "/" + platform::kMachineIniName, std::ios::binary) << platform::FormatMachineIni(config);
    platform::Failure error;
    if (machine_.Start(folder_, &error) != 0) {
      std::fprintf(stderr, "%s\n", error.text.c_str());
      Fail("the machine does not start");
    }
    // The providers are loaded now, so that their own start-up allocations
    // are not counted against the first input.
    for (const char* m : {"C:\\VAULTIX\\VXDir95.VXD", "C:\\VAULTIX\\VXVol95.VXD"}) {
      platform::Ring0Scope ring0;
      if (vmm::VXDLDR_LoadDevice(m, vmm::VXDLDR_INIT_DEVICE, nullptr) != 0) Fail("a provider does not load");
    }
    if (driver_.Open() != 0) Fail("the driver does not open");
    if (driver_.Enabled(-1, &enabled_) != 0) Fail("enabled cannot be read");
    ResetDrive();
    // A first attach and detach of each store kind, so that what the
    // providers set up once (and keep) is not counted against an input.
    Begin();
    for (auto [path, type] : {std::pair{"C:\\VAULT", 1u}, std::pair{"C:\\VAULT.VXV", 2u}}) {
      uint32_t handle = 0;
      if (driver_.Attach(path, type, 0, &handle) != 0) Fail("a store does not attach");
    }
    for (const VolumeRecord& v : List()) driver_.Detach(v.handle);
    ResetDrive();
  }

  // Drive C: as every input finds it: the live file, the directory store
  // with its configuration, one stored and one deleted copy, and an empty
  // volume store C:\VAULT.VXV, made as the store writer makes one (an
  // attach never creates a store; C:\VAULT2.VXV stays missing).
  void ResetDrive() {
    for (const auto& entry : fs::directory_iterator(hostC_)) {
      if (entry.path().filename() == "VAULTIX") continue;
      std::error_code ignored;
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      fs::remove_all(entry.path(), ignored);
    }
    WriteHostFile(hostC_ + "/DOCS/A.DOC", "live content");
    uint32_t config[5] = {0x100, 10, 0, 60, 0};
    WriteHostFile(hostC_ + "/VAULT/$CFG", std::string(reinterpret_cast<const char*>(config), sizeof config));
    WriteHostFile(hostC_ + "/VAULT/$TYPES", OneRuleImage("DOC", 0));
    WriteHostFile(hostC_ + "/VAULT/$BACKUP", OneRuleImage("C:\\DOCS\\", 0));
    WriteHostFile(hostC_ + "/VAULT/C/DOCS/A.DOC", "stored content");
    WriteHostFile(hostC_ + "/VAULT/DELETED/C/DOCS/A.DOC", "deleted content");
    const StorageProvider* volumeStore = Table(2);
    if (volumeStore == nullptr) Fail("the volume store provider is not loaded");
    platform::Ring0Scope ring0;
    uint32_t volume = 0;
    if (uint32_t r = volumeStore->openVolume("C:\\VAULT.VXV", volstore::kOpenVolumeCreate, &volume)) {
      Fail("the volume store cannot be made", r);
    }
    volumeStore->closeVolume(volume);
  }

  std::string folder_;
  std::string hostC_;
  platform::Machine machine_;
  control::DriverClient driver_;
  bool enabled_ = false;  // protection on when the machine started
  platform::HeapMark heapMark_ = 0;
};

// Ring-3 memory of one input: up to four flat blocks (they can be freed
// again, leaving a stale address), and guard blocks between them that no
// call may change.
class FlatBlocks {
 public:
  static constexpr uint32_t kBlocks = 4;
  static constexpr uint32_t kGuardSize = 64;

  FlatBlocks() {
    for (uint32_t i = 0; i < kBlocks; ++i) {
      Allocate(i, 512);
      guards_[i] = platform::FlatAlloc(kGuardSize);
      std::memset(platform::FlatPointer(guards_[i], kGuardSize), 0xA5, kGuardSize);
    }
  }
  ~FlatBlocks() {
    for (uint32_t i = 0; i < kBlocks; ++i) {
      if (live_[i]) platform::FlatFree(address_[i]);
      platform::FlatFree(guards_[i]);
    }
  }
  void Allocate(uint32_t i, uint32_t size) {
    i %= kBlocks;
    if (live_[i]) platform::FlatFree(address_[i]);
    size_[i] = size == 0 ? 1 : size;
    address_[i] = platform::FlatAlloc(size_[i]);
    live_[i] = address_[i] != 0;
  }
  void Free(uint32_t i) {
    i %= kBlocks;
    if (live_[i]) platform::FlatFree(address_[i]);
    live_[i] = false;  // the address stays known: a stale address for later calls
  }
  uint32_t Address(uint32_t i) const { return address_[i % kBlocks]; }
  uint32_t Size(uint32_t i) const { return size_[i % kBlocks]; }
  // Native bytes at offset..offset+n of a live block, or null.
  uint8_t* Bytes(uint32_t i, uint32_t offset, uint32_t n) const {
    i %= kBlocks;
    if (!live_[i] || offset > size_[i] || n > size_[i] - offset) return nullptr;
    return static_cast<uint8_t*>(platform::FlatPointer(address_[i] + offset, n));
  }
  // Whether `address` lies in a guard block: such an address is never
  // handed to the driver, so the guards stay the input's own.
  bool InGuard(uint32_t address) const {
    for (uint32_t g : guards_) {
      if (address >= g && address - g < kGuardSize) return true;
    }
    return false;
  }
  // The largest limit up to `limit` for a selector at `base` that covers
  // no guard block: memory a selector covers is the caller's to give.
  uint32_t LimitBeforeGuards(uint32_t base, uint32_t limit) const {
    for (uint32_t g : guards_) {
      if (g > base && g - base <= limit) limit = g - base - 1;
    }
    return limit;
  }
  void CheckGuards() const {
    for (uint32_t i = 0; i < kBlocks; ++i) {
      auto* g = static_cast<const uint8_t*>(platform::FlatPointer(guards_[i], kGuardSize));
      for (uint32_t k = 0; k < kGuardSize; ++k) {
        if (g == nullptr || g[k] != 0xA5) Fail("a call wrote into ring-3 memory it was not given", i);
      }
    }
  }

  // Writes a dword, bytes, a text or a VolumeRecord into block i at offset,
  // as far as it fits.
  void Put(uint32_t i, uint32_t offset, const void* data, uint32_t n) {
    uint32_t size = Size(i);
    if (offset >= size) return;
    if (n > size - offset) n = size - offset;
    if (uint8_t* p = Bytes(i, offset, n)) std::memcpy(p, data, n);
  }

 private:
  uint32_t address_[kBlocks] = {};
  uint32_t size_[kBlocks] = {};
  bool live_[kBlocks] = {};
  uint32_t guards_[kBlocks] = {};
};

// A 32-bit value an input hands to the driver, by kind: raw, an address in
// (or past) one of its blocks, a live volume handle or provider volume,
// a dword read back from a block (a handle an earlier call wrote), small.
inline uint32_t AnyValue(Reader& in, FuzzMachine& m, FlatBlocks& blocks) {
  uint32_t kind = in.Byte() % 8;
  switch (kind) {
    case 0:
      return in.Dword();
    case 1:
    case 2: {
      uint32_t block = in.Byte();
      uint32_t offset = kind == 1 ? in.Byte() % 8 * 4 : in.Word();
      return blocks.Address(block) + offset;
    }
    case 3:
    case 4: {
      std::vector<VolumeRecord> list = m.List();
      uint32_t i = in.Byte();
      if (list.empty()) return 0x564F0000 + i;  // a value no attach handed out
      const VolumeRecord& v = list[i % list.size()];
      return kind == 3 ? v.handle : v.providerVolume;
    }
    case 5: {
      uint32_t block = in.Byte();
      uint32_t offset = in.Byte() % 8 * 4;
      const uint8_t* p = blocks.Bytes(block, offset, 4);
      uint32_t v = 0;
      if (p != nullptr) std::memcpy(&v, p, 4);
      return v;
    }
    case 6:
      return in.Byte();
    default:
      return 0;
  }
}

inline uint32_t Value(Reader& in, FuzzMachine& m, FlatBlocks& blocks) {
  uint32_t v = AnyValue(in, m, blocks);
  return blocks.InGuard(v) ? 0x10 : v;
}

// A size: small, 16 bits, a block's size, a record's size, or raw.
inline uint32_t Size(Reader& in, FlatBlocks& blocks) {
  switch (in.Byte() % 6) {
    case 0:
      return in.Byte();
    case 1:
      return in.Word();
    case 2:
    case 3:
      return blocks.Size(in.Byte());
    case 4:
      return VOLUME_RECORD_SIZE;
    default:
      return in.Dword();
  }
}

// The operations that shape memory, shared by the targets; answers false
// for an op byte that is not one of them.
inline bool ShapeMemory(uint32_t op, Reader& in, FuzzMachine& m, FlatBlocks& blocks) {
  switch (op) {
    case 1: {  // a dword
      uint32_t block = in.Byte(), offset = in.Word();
      uint32_t v = Value(in, m, blocks);
      blocks.Put(block, offset % blocks.Size(block), &v, 4);
      return true;
    }
    case 2: {  // raw bytes
      uint32_t block = in.Byte(), offset = in.Word(), n = in.Byte() % 64;
      uint8_t bytes[64];
      for (uint32_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(in.Byte());
      blocks.Put(block, offset % blocks.Size(block), bytes, n);
      return true;
    }
    case 3: {  // a VolumeRecord
      uint32_t block = in.Byte(), flags = in.Byte();
      VolumeRecord r{};
      r.size = flags & 1 ? in.Dword() : VOLUME_RECORD_SIZE;
      r.type = flags & 2 ? in.Byte() : 1 + (flags >> 2 & 1);
      r.handle = 0xDEAD;
      r.parameter = flags & 8 ? in.Dword() : 0;
      const std::string& text = Texts()[in.Byte() % Texts().size()];
      std::memcpy(r.path, text.c_str(), std::min<size_t>(text.size(), 259));
      if (flags & 16) std::memset(r.path, 'P', sizeof r.path);  // no terminator
      blocks.Put(block, flags & 32 ? in.Byte() : 0, &r, sizeof r);
      return true;
    }
    case 4: {  // a text with its zero
      uint32_t block = in.Byte(), offset = in.Word();
      const std::string& text = Texts()[in.Byte() % Texts().size()];
      blocks.Put(block, offset % blocks.Size(block), text.c_str(), static_cast<uint32_t>(text.size() + 1));
      return true;
    }
    case 5:
      blocks.Free(in.Byte());
      return true;
    case 6: {
      uint32_t block = in.Byte();
      blocks.Allocate(block, in.Word() % 4096 + 1);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vaultix::fuzzing
