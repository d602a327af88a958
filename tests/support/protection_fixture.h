// A test machine that protects C:\DOCS\ with both kinds of store, driven
// through the ring-3 API, and the checks that say whether the stores kept
// up: every store copy equal to its live file byte for byte, deleted files
// in the deleted area, no update bracket left open and no engine record
// left on the heap.
//
// The two stores protect overlapping sets of files, so that one file can
// have two store copies, one, or none, and a rename can move it between
// them:
//   directory store C:\VAULT (type 1): DOC and TXT under C:\DOCS\, except
//     C:\DOCS\TMP\;
//   volume store C:\VAULT.VXV (type 2): DOC and XLS under C:\DOCS\.
// The stores are read back (and their configuration files written) through
// their providers' own tables, with the store not attached, so the engine
// plays no part in what the checks see.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/range_set.h"
#include "engine/capture/tracked_file.h"
#include "engine/capture/untracked_opens.h"
#include "engine/companions/storage_provider.h"
#include "engine/control/control_codes.h"
#include "engine/core/lists.h"
#include "engine/volumes/volume.h"
#include "platform/heap.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32/win32_api.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store.h"
#include "tests/support/heap_check.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"
#include "tools/control/driver_client.h"
#include "tools/store_config/store_config.h"

namespace vaultix::testing {

namespace fs = std::filesystem;

// The access and sharing of a program that opens a file to read and write
// it and lets others do the same.
constexpr win32::DWORD kReadWrite = win32::GENERIC_READ | win32::GENERIC_WRITE;
constexpr win32::DWORD kShareAll = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE;

// ---- names and bytes ---------------------------------------------------------

// a to z folded to upper case: how the engine and both stores compare names.
inline std::string UpperName(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The store name of a live DOS path: C:\DOCS\A.DOC is held as C\DOCS\A.DOC.
inline std::string StoreNameOf(const std::string& dosPath) {
  if (dosPath.size() >= 2 && dosPath[1] == ':') return dosPath.substr(0, 1) + dosPath.substr(2);
  return dosPath;
}

// "" when the two contents are equal, else where they first differ.
inline std::string FirstDifference(const std::string& live, const std::string& copy) {
  size_t common = std::min(live.size(), copy.size());
  size_t i = 0;
  while (i < common && live[i] == copy[i]) ++i;
  if (i == common && live.size() == copy.size()) return "";
  std::ostringstream out;
  out << "first difference at offset " << i << " (live ";
  if (i < live.size()) {
    out << "0x" << std::hex << (static_cast<unsigned>(live[i]) & 0xFF) << std::dec;
  } else {
    out << "ends";
  }
  out << ", store copy ";
  if (i < copy.size()) {
    out << "0x" << std::hex << (static_cast<unsigned>(copy[i]) & 0xFF) << std::dec;
  } else {
    out << "ends";
  }
  out << "); sizes: live " << live.size() << ", store copy " << copy.size();
  return out.str();
}

// Bytes that differ from position to position and from call to call, so a
// copy taken from the wrong place or at the wrong offset never matches by
// chance.
inline std::string Pattern(uint32_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// ---- the two stores ------------------------------------------------------------

struct StoreKind {
  const char* label;
  uint32_t type;           // 1 directory store, 2 volume store
  const char* path;        // the store path given on attach
  const char* moduleFile;  // the provider module in C:\VAULTIX
  std::vector<std::string> types;
  std::vector<store_config::DirectoryRule> directories;
};

inline const StoreKind& DirectoryStore() {
  static const StoreKind kind{"directory store C:\\VAULT",
                              1,
                              "C:\\VAULT",
                              "VXDir95.VXD",
                              {"DOC", "TXT"},
                              {{"C:\\DOCS\\", false}, {"C:\\DOCS\\TMP\\", true}}};
  return kind;
}

inline const StoreKind& VolumeStore() {
  static const StoreKind kind{"volume store C:\\VAULT.VXV", 2, "C:\\VAULT.VXV", "VXVol95.VXD", {"DOC", "XLS"},
                              {{"C:\\DOCS\\", false}}};
  return kind;
}

inline std::vector<const StoreKind*> BothStores() { return {&DirectoryStore(), &VolumeStore()}; }

// Whether the store's rules protect `dosPath`: its extension is one of the
// types, and the deepest directory rule above it protects.
inline bool Protects(const StoreKind& kind, const std::string& dosPath) {
  std::string path = UpperName(dosPath);
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return false;
  std::string name = path.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  bool typed = false;
  for (const std::string& t : kind.types) typed |= UpperName(t) == extension;
  if (!typed) return false;
  std::string directory = path.substr(0, slash + 1);
  size_t deepest = 0;
  bool excluded = true;
  for (const store_config::DirectoryRule& rule : kind.directories) {
    std::string r = UpperName(rule.path);
    if (directory.compare(0, r.size(), r) == 0 && r.size() > deepest) {
      deepest = r.size();
      excluded = rule.excluded;
    }
  }
  return deepest != 0 && !excluded;
}

// The provider table of a store type, loading the provider from the install
// directory when no one has loaded it yet. Null (with a test failure) when
// it cannot be had.
inline const StorageProvider* ProviderTable(const StoreKind& kind) {
  platform::Ring0Scope ring0;
  uint16_t device = static_cast<uint16_t>(0xCAF0 + kind.type);
  vxd::ServiceRegisters regs{};
  vmm::VxDCall(device, 0, &regs);
  if (regs.carry) {
    std::string file = std::string("C:\\VAULTIX\\") + kind.moduleFile;
    uint32_t r = vmm::VXDLDR_LoadDevice(file.c_str(), vmm::VXDLDR_INIT_DEVICE, nullptr);
    if (r != 0) {
      ADD_FAILURE() << "cannot load " << file << ": " << r;
      return nullptr;
    }
    regs = {};
    vmm::VxDCall(device, 0, &regs);
  }
  if (regs.carry || regs.eax != PROVIDER_INTERFACE_VERSION) {
    ADD_FAILURE() << kind.label << ": the provider answers no table";
    return nullptr;
  }
  return reinterpret_cast<const StorageProvider*>(regs.edx);
}

struct StoreEntry {
  std::string name;  // as the store spells it
  uint32_t attributes = 0;
  std::string content;
};

// The store's entries by upper-cased name, read through its provider while
// the engine does not have the store attached.
using StoreContents = std::map<std::string, StoreEntry>;

inline StoreContents ReadStore(const StoreKind& kind) {
  StoreContents entries;
  const StorageProvider* p = ProviderTable(kind);
  if (p == nullptr) return entries;
  platform::Ring0Scope ring0;
  uint32_t volume = 0;
  uint32_t r = p->openVolume(kind.path, 0, &volume);
  if (r != 0) {
    ADD_FAILURE() << kind.label << ": cannot open the store to read it back: " << r;
    return entries;
  }
  EntryInfo info{};
  uint32_t find = 0;
  std::vector<StoreEntry> found;
  for (r = p->findFirst(volume, "*", 0x16, &info, &find); r == 0; r = p->findNext(find)) {
    found.push_back({info.name, info.attributes, {}});
  }
  if (find != 0) p->findClose(find);
  EXPECT_TRUE(r == ERROR_FILE_NOT_FOUND || r == ERROR_NO_MORE_FILES) << kind.label << ": find answered " << r;
  for (StoreEntry& e : found) {
    uint32_t file = 0, taken = 0;
    r = p->openFile(volume, e.name.c_str(), 0x40, 0x01, 0, &file, &taken);
    if (r != 0) {
      ADD_FAILURE() << kind.label << ": cannot open " << e.name << " to read it: " << r;
      continue;
    }
    std::vector<char> chunk(65536);
    for (;;) {
      uint32_t got = 0;
      r = p->read(file, chunk.data(), static_cast<uint32_t>(chunk.size()), &got);
      if (r != 0) ADD_FAILURE() << kind.label << ": reading " << e.name << " answered " << r;
      if (r != 0 || got == 0) break;
      e.content.append(chunk.data(), got);
    }
    p->closeFile(file);
    entries[UpperName(e.name)] = e;
  }
  p->closeVolume(volume);
  return entries;
}

// Creates or replaces entries of a store through its provider while the
// engine does not have the store attached; a volume store is made when it
// is missing, as the store writer makes it (an attach never does).
inline void WriteStoreEntries(const StoreKind& kind, const std::map<std::string, std::vector<uint8_t>>& files) {
  const StorageProvider* p = ProviderTable(kind);
  ASSERT_NE(p, nullptr);
  platform::Ring0Scope ring0;
  uint32_t volume = 0;
  ASSERT_W32(p->openVolume(kind.path, volstore::kOpenVolumeCreate, &volume), 0) << kind.label;
  for (const auto& [name, bytes] : files) {
    uint32_t file = 0, taken = 0;
    EXPECT_W32(p->openFile(volume, name.c_str(), 0x42, 0x12, 0, &file, &taken), 0) << kind.label << " " << name;
    uint32_t written = 0;
    if (!bytes.empty()) {
      EXPECT_W32(p->write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written), 0);
      EXPECT_EQ(written, bytes.size());
    }
    EXPECT_W32(p->closeFile(file), 0);
  }
  EXPECT_W32(p->closeVolume(volume), 0);
}

// The store's configuration files: the work delay, no purge in sight (the
// deleted area must keep what the tests look for), and the store's rules.
inline std::map<std::string, std::vector<uint8_t>> ConfigurationFiles(const StoreKind& kind, uint32_t workDelayMs) {
  std::map<std::string, std::vector<uint8_t>> files;
  store_config::ConfigSettings settings;
  settings.quotaPercent = 100;
  settings.workDelayMs = workDelayMs;
  settings.keepSeconds = 365 * 86400;
  EXPECT_TRUE(store_config::WriteConfig(settings, &files["$CFG"]).ok());
  EXPECT_TRUE(store_config::BuildTypesImage(kind.types, &files["$TYPES"]).ok());
  EXPECT_TRUE(store_config::BuildBackupImage(kind.directories, &files["$BACKUP"]).ok());
  return files;
}

// ---- engine records on the heap ----------------------------------------------------

// One line per TrackedFile, HandleEntry, VolumeFile and RangeSet block
// allocated since `mark` and still live, saying what it holds. Blocks are
// recognised by size and tag (a RangeSet by its header).
inline std::vector<std::string> EngineRecordsSince(platform::HeapMark mark) {
  // Each block's leading bytes are copied while the heap is held (a block
  // freed meanwhile is then never read) and while the processor is held,
  // so no engine thread is half way through changing a record.
  struct Found {
    const void* block;  // where it lives, to recognise owners by address
    uint32_t size;
    std::vector<uint8_t> copy;
    const void* data() const { return copy.data(); }
  };
  std::vector<Found> blocks;
  {
    platform::Ring0Scope ring0;
    platform::HeapForEachSince(
        mark,
        [](const void* block, uint32_t size, uint64_t, void* c) {
          auto* found = static_cast<std::vector<Found>*>(c);
          const auto* bytes = static_cast<const uint8_t*>(block);
          found->push_back({block, size, std::vector<uint8_t>(bytes, bytes + std::min<uint32_t>(size, 512))});
        },
        &blocks);
  }
  auto tagAt = [](const Found& f, size_t offset) {
    uint32_t tag = 0;
    if (f.size >= offset + 4) std::memcpy(&tag, static_cast<const uint8_t*>(f.data()) + offset, 4);
    return tag;
  };
  auto pathOf = [](const TrackedFile* file) { return std::string(file->path, strnlen(file->path, sizeof file->path)); };
  // A record whose tag is already 0 is being destroyed on some thread.
  auto isDyingFile = [&](const Found& f) {
    if (f.size != sizeof(TrackedFile) || tagAt(f, LISTED_TAG_OFFSET) != 0) return false;
    const auto* file = static_cast<const TrackedFile*>(f.data());
    return file->path[1] == ':' && file->path[2] == '\\';
  };
  std::vector<std::string> lines;
  for (const Found& f : blocks) {
    std::ostringstream line;
    if (f.size == sizeof(TrackedFile) && tagAt(f, LISTED_TAG_OFFSET) == TAG_TRACKED_FILE) {
      const auto* file = static_cast<const TrackedFile*>(f.data());
      line << "TrackedFile " << pathOf(file) << " (refCount " << file->refCount << ", lockCount "
           << unsigned{file->lockCount} << ", liveHandle " << file->liveHandle << ")";
    } else if (isDyingFile(f)) {
      line << "TrackedFile " << pathOf(static_cast<const TrackedFile*>(f.data()))
           << " with its tag cleared: still being destroyed";
    } else if (f.size == sizeof(HandleEntry) && tagAt(f, LISTED_TAG_OFFSET) == TAG_HANDLE_ENTRY) {
      const auto* entry = static_cast<const HandleEntry*>(f.data());
      line << "HandleEntry fileHandle " << entry->fileHandle << " resource " << entry->resource << " openFlags 0x"
           << std::hex << entry->openFlags;
    } else if (f.size == sizeof(UntrackedOpen) && tagAt(f, LISTED_TAG_OFFSET) == TAG_UNTRACKED_OPEN) {
      const auto* open = static_cast<const UntrackedOpen*>(f.data());
      line << "UntrackedOpen " << std::string(open->path, strnlen(open->path, sizeof open->path)) << " fileHandle "
           << open->fileHandle << " resource " << open->resource;
    } else if (f.size == sizeof(VolumeFile) &&
               (tagAt(f, QUEUED_TAG_OFFSET) == TAG_VOLUME_FILE || tagAt(f, QUEUED_TAG_OFFSET) == 0)) {
      const auto* item = static_cast<const VolumeFile*>(f.data());
      bool dying = tagAt(f, QUEUED_TAG_OFFSET) == 0;
      // A cleared tag alone does not say it is a VolumeFile: its file must
      // be one of the records found.
      const Found* owner = nullptr;
      for (const Found& o : blocks) {
        if (o.block == item->file && o.size == sizeof(TrackedFile)) owner = &o;
      }
      if (!dying || owner != nullptr) {
        line << "VolumeFile" << (dying ? " with its tag cleared" : "") << " flags 0x" << std::hex << item->flags
             << std::dec << " storeHandle " << item->storeHandle << " ranges "
             << (item->ranges != nullptr ? "set" : "none");
        if (owner != nullptr) line << " of " << pathOf(static_cast<const TrackedFile*>(owner->data()));
      }
    } else if (f.size >= 16 && f.size % 8 == 0) {
      RangeSet header;
      std::memcpy(&header, f.data(), sizeof header);
      if (header.capacity * 8u == f.size && header.count >= 1 && header.count <= header.capacity &&
          header.reserved == 0) {
        line << "RangeSet with " << (header.count - 1) << " range(s)";
      }
    }
    if (!line.str().empty()) lines.push_back(line.str());
  }
  return lines;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "\n  " + l;
  return text;
}

// ---- the machine -------------------------------------------------------------

inline bool ProtectionModulesBuilt() {
  for (const char* m : {"VAULTIX.VXD", "VXDir95.VXD", "VXVol95.VXD"}) {
    if (!fs::exists(BuiltModuleDir() + "/" + m)) return false;
  }
  return true;
}

class ProtectionMachine {
 public:
  ProtectionMachine() {
    machine_.InstallModule("VAULTIX.VXD", "C:\\VAULTIX\\VAULTIX.VXD");
    machine_.InstallModule("VXDir95.VXD", "C:\\VAULTIX\\VXDir95.VXD");
    machine_.InstallModule("VXVol95.VXD", "C:\\VAULTIX\\VXVol95.VXD");
    machine_.AddRegistryValue("System\\CurrentControlSet\\Services\\VxD\\Vaultix", "StaticVxD",
                              "C:\\VAULTIX\\VAULTIX.VXD");
    for (const char* dir : {"C:\\VAULT", "C:\\DOCS", "C:\\DOCS\\SUB", "C:\\DOCS\\TMP", "C:\\OTHER"}) {
      fs::create_directories(machine_.HostPath(dir));
    }
  }
  ~ProtectionMachine() { CloseDevice(); }
  ProtectionMachine(const ProtectionMachine&) = delete;
  ProtectionMachine& operator=(const ProtectionMachine&) = delete;

  TestMachine& Machine() { return machine_; }
  std::string Host(const std::string& dosPath) const { return machine_.HostPath(dosPath); }

  // Starts the machine and writes both stores' configuration files with
  // the given work delay (the stores are not attached yet).
  void Start(uint32_t workDelayMs) {
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    for (const StoreKind* kind : BothStores()) {
      ASSERT_NO_FATAL_FAILURE(WriteStoreEntries(*kind, ConfigurationFiles(*kind, workDelayMs)));
    }
    OpenDevice();
  }
  // Starts the machine again after Stop (to read the stores back).
  void Restart() {
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    OpenDevice();
  }

  // Attaches both stores (CONTROL_ATTACH_VOLUME).
  void AttachBoth() {
    for (const StoreKind* kind : BothStores()) {
      uint32_t handle = 0;
      ASSERT_W32(Attach(*kind, &handle), 0) << kind->label;
      ASSERT_NE(handle, 0u);
      handles_.push_back(handle);
    }
  }
  // Detaches every store attached here (CONTROL_DETACH_VOLUME), which first
  // flushes all pending work.
  void DetachAll() {
    for (uint32_t handle : handles_) EXPECT_W32(driver_.Detach(handle), 0) << "detach of volume " << handle;
    handles_.clear();
  }
  // Stops the machine: Kernel32_Shutdown flushes all work and detaches
  // every volume.
  void Stop() {
    CloseDevice();
    handles_.clear();
    machine_.Stop();
  }

  uint32_t Attach(const StoreKind& kind, uint32_t* handle) { return driver_.Attach(kind.path, kind.type, 0, handle); }
  uint32_t Control(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize) {
    return driver_.Control(code, in, inSize, out, outSize);
  }
  const control::DriverClient& driver() const { return driver_; }

  // Every live file under C:\DOCS\ and C:\OTHER\, by upper-cased DOS path,
  // with its DOS path as spelled on the host and its content.
  struct LiveFile {
    std::string dosPath;
    std::string content;
  };
  std::map<std::string, LiveFile> LiveFiles() const {
    std::map<std::string, LiveFile> files;
    for (const char* top : {"C:\\DOCS", "C:\\OTHER"}) {
      std::string root = Host(top);
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it); it.increment(error)) {
        if (!it->is_regular_file()) continue;
        std::string relative = fs::relative(it->path(), root).string();
        std::replace(relative.begin(), relative.end(), '/', '\\');
        std::string dosPath = std::string(top) + "\\" + relative;
        std::ifstream in(it->path(), std::ios::binary);
        files[UpperName(dosPath)] = {dosPath, std::string(std::istreambuf_iterator<char>(in), {})};
      }
    }
    return files;
  }

 private:
  void OpenDevice() { ASSERT_W32(driver_.Open(), 0) << "the driver's device does not open"; }
  void CloseDevice() { driver_.Close(); }

  TestMachine machine_;
  control::DriverClient driver_;
  std::vector<uint32_t> handles_;
};

// ---- checks -----------------------------------------------------------------

// The deleted copies of a live path in a store: the latest
// (DELETED\<store name>) first, then the numbered older ones (";N") from
// the highest N down.
inline std::vector<const StoreEntry*> DeletedCopies(const StoreContents& store, const std::string& dosPath) {
  std::string name = UpperName("DELETED\\" + StoreNameOf(dosPath));
  std::vector<const StoreEntry*> copies;
  auto latest = store.find(name);
  if (latest != store.end()) copies.push_back(&latest->second);
  std::vector<std::pair<long, const StoreEntry*>> older;
  for (const auto& [key, entry] : store) {
    if (key.size() > name.size() + 1 && key.compare(0, name.size(), name) == 0 && key[name.size()] == ';') {
      older.push_back({std::strtol(key.c_str() + name.size() + 1, nullptr, 10), &entry});
    }
  }
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& o : older) copies.push_back(o.second);
  return copies;
}

// The store's in-use flag in "$CFG" (bit 0 of the flags word at offset 16).
inline bool InUseFlagSet(const StoreContents& store) {
  auto it = store.find("$CFG");
  if (it == store.end() || it->second.content.size() < 20) return true;
  uint32_t flags = 0;
  std::memcpy(&flags, it->second.content.data() + 16, 4);
  return (flags & 1) != 0;
}

// Checks one store against the live files: a copy equal to every live file
// that the store protects, no copy (outside the deleted area) of anything
// else, no update marker on any copy, and the in-use flag clear. `context`
// goes into every failure (a seed, a scenario).
inline void ExpectStoreMatchesLiveFiles(const StoreKind& kind, const StoreContents& store,
                                        const std::map<std::string, ProtectionMachine::LiveFile>& live,
                                        const std::string& context) {
  SCOPED_TRACE(std::string(kind.label) + (context.empty() ? "" : ", " + context));
  EXPECT_FALSE(InUseFlagSet(store)) << "the in-use flag of \"$CFG\" is still set: an update bracket stayed open";
  for (const auto& [key, file] : live) {
    auto it = store.find(UpperName(StoreNameOf(file.dosPath)));
    if (!Protects(kind, file.dosPath)) continue;
    if (it == store.end()) {
      ADD_FAILURE() << file.dosPath << " (" << file.content.size() << " bytes) has no store copy";
      continue;
    }
    std::string difference = FirstDifference(file.content, it->second.content);
    EXPECT_EQ(difference, "") << file.dosPath << ": the store copy differs from the live file";
    EXPECT_EQ(it->second.attributes & 0x80u, 0u) << file.dosPath << ": the store copy still carries the update marker";
  }
  for (const auto& [key, entry] : store) {
    if (key.rfind("$", 0) == 0 || key.rfind("DELETED\\", 0) == 0) continue;
    std::string dosPath = key.size() > 1 ? key.substr(0, 1) + ":" + key.substr(1) : key;
    auto it = live.find(UpperName(dosPath));
    if (it == live.end()) {
      ADD_FAILURE() << "store copy " << entry.name << " (" << entry.content.size() << " bytes) has no live file";
    } else if (!Protects(kind, dosPath)) {
      ADD_FAILURE() << "store copy " << entry.name << " of a file the store does not protect";
    }
  }
}

inline void ExpectStoresMatchLiveFiles(ProtectionMachine& machine, const std::string& context) {
  std::map<std::string, ProtectionMachine::LiveFile> live = machine.LiveFiles();
  for (const StoreKind* kind : BothStores()) ExpectStoreMatchesLiveFiles(*kind, ReadStore(*kind), live, context);
}

// EngineRecordsSince once no record is half destroyed. A flush returns
// when no work of the detached volume is left, but the last reference to a
// file whose links it retired may be given back a moment later by another
// thread (the worker, which was waiting for the file's lock); that thread
// finishes destroying the file on its own. A record that stays half
// destroyed for seconds is reported like any other.
inline std::vector<std::string> EngineRecordsOnceSettled(platform::HeapMark mark) {
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 500; ++attempt) {
    left = EngineRecordsSince(mark);
    bool dying = false;
    for (const std::string& line : left) dying |= line.find("tag cleared") != std::string::npos;
    if (!dying) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return left;
}

// Fails when engine records allocated since `mark` are still on the heap,
// naming each; then runs the general leak check.
inline void ExpectNoEngineRecordsLeft(HeapLeakCheck& leaks, platform::HeapMark mark, const std::string& context) {
  std::vector<std::string> left = EngineRecordsOnceSettled(mark);
  EXPECT_TRUE(left.empty()) << context << ": engine records left on the heap after the flush:" << JoinLines(left);
  leaks.Check();
}

}  // namespace vaultix::testing
