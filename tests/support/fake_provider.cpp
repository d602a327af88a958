#include "tests/support/fake_provider.h"

#include <fnmatch.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/vxdldr.h"
#include "platform/win32_errors.h"

namespace vaultix::testing {
namespace {

// Indexed by provider type, 1 or 2; slot 0 stays empty. One object per type can be live at a time,
// as a second would take over the slot.
FakeProvider* g_providers[3] = {};

// DOS-style match where '*' spans backslashes, without regard to case.
bool Matches(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*" || pattern == "*") return true;
  std::string p, n;
  for (char c : pattern) p.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  for (char c : name) n.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  if (p.size() >= 3 && p.compare(p.size() - 3, 3, "*.*") == 0) p.resize(p.size() - 2);  // DELETED*.* = DELETED*
  // Backslashes are separators, never escapes.
  return fnmatch(p.c_str(), n.c_str(), FNM_NOESCAPE) == 0;
}

}  // namespace

template <uint32_t T>
struct FakeProvider::Methods {
  static FakeProvider& P() { return *g_providers[T]; }
  static uint32_t OpenVolume(const char* path, uint32_t argument, uint32_t* volume) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    p.openedPaths.push_back(path);
    p.volumeArguments.push_back(argument);
    *volume = p.openVolumeResult == 0 ? 0x7700 + T : 0;
    if (p.openVolumeResult == 0) ++p.openVolumes;
    return p.openVolumeResult;
  }
  static uint32_t CloseVolume(uint32_t) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    if (p.closeVolumeResult == 0) --p.openVolumes;
    return p.closeVolumeResult;
  }
  static uint32_t OpenFile(uint32_t, const char* name, uint32_t, uint32_t action, uint32_t attributes, uint32_t* file,
                           uint32_t* taken) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    *file = 0;
    auto it = p.entries_.find(name);
    if (it == p.entries_.end()) {
      if ((action & 0xF0) == 0) return ERROR_FILE_NOT_FOUND;
      p.entries_[name].attributes = attributes;
    } else if ((action & 0x0F) == 2) {
      it->second.content.clear();
      it->second.attributes = attributes;
    }
    *file = p.nextHandle_++;
    *taken = 1;
    p.files_[*file] = {name, 0};
    ++p.openFiles;
    return 0;
  }
  static uint32_t CloseFile(uint32_t file) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    if (p.files_.erase(file) == 0) return ERROR_INVALID_HANDLE;
    --p.openFiles;
    return 0;
  }
  static uint32_t Seek(uint32_t file, uint32_t position, uint32_t) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.files_.find(file);
    if (it == p.files_.end()) return ERROR_INVALID_HANDLE;
    it->second.position = position;
    return 0;
  }
  static uint32_t Unused2(uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }
  static uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    *count = 0;
    auto it = p.files_.find(file);
    if (it == p.files_.end()) return ERROR_INVALID_HANDLE;
    const std::string& content = p.entries_[it->second.name].content;
    uint32_t pos = it->second.position;
    uint32_t n = pos < content.size() ? std::min<uint32_t>(length, static_cast<uint32_t>(content.size()) - pos) : 0;
    std::memcpy(buffer, content.data() + pos, n);
    it->second.position += n;
    *count = n;
    return 0;
  }
  static uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    *count = 0;
    auto it = p.files_.find(file);
    if (it == p.files_.end()) return ERROR_INVALID_HANDLE;
    std::string& content = p.entries_[it->second.name].content;
    uint32_t pos = it->second.position;
    if (strcasecmp(it->second.name.c_str(), "$CFG") == 0) ++p.configWrites;
    if (length == 0) {
      content.resize(pos);
      return 0;
    }
    if (content.size() < pos + length) content.resize(pos + length);
    std::memcpy(content.data() + pos, buffer, length);
    it->second.position += length;
    *count = length;
    return 0;
  }
  static uint32_t Rename(uint32_t, const char* from, const char* to) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.entries_.find(from);
    if (it == p.entries_.end()) return ERROR_FILE_NOT_FOUND;
    auto target = p.entries_.find(to);
    if (target != p.entries_.end() && target != it) return ERROR_ALREADY_EXISTS;
    // The entry takes the new spelling, also when only the case changes.
    auto node = p.entries_.extract(it);
    node.key() = to;
    p.entries_.insert(std::move(node));
    return 0;
  }
  static uint32_t Delete(uint32_t, const char* name) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.entries_.find(name);
    if (it == p.entries_.end()) return ERROR_FILE_NOT_FOUND;
    p.entries_["DELETED\\" + it->first] = it->second;
    p.entries_.erase(it);
    return 0;
  }
  static uint32_t FindFirst(uint32_t, const char* pattern, uint32_t, EntryInfo* info, uint32_t* find) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    Find f;
    for (auto& [name, entry] : p.entries_) {
      if (Matches(pattern, name)) f.names.push_back(name);
    }
    *find = 0;
    if (f.names.empty()) return ERROR_FILE_NOT_FOUND;
    f.info = info;
    f.next = 1;
    p.Fill(f.names[0], info);
    *find = p.nextHandle_++;
    p.finds_[*find] = f;
    return 0;
  }
  static uint32_t FindNext(uint32_t find) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.finds_.find(find);
    if (it == p.finds_.end()) return ERROR_INVALID_HANDLE;
    if (it->second.next >= it->second.names.size()) return ERROR_NO_MORE_FILES;
    p.Fill(it->second.names[it->second.next++], it->second.info);
    return 0;
  }
  static uint32_t FindClose(uint32_t find) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    return p.finds_.erase(find) ? 0 : ERROR_INVALID_HANDLE;
  }
  static uint32_t QueryEntry(uint32_t, const char* name, EntryInfo* info) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.entries_.find(name);
    if (it == p.entries_.end()) return ERROR_FILE_NOT_FOUND;
    p.Fill(it->first, info);
    return 0;
  }
  static uint32_t QueryOpenEntry(uint32_t file, EntryInfo* info) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.files_.find(file);
    if (it == p.files_.end()) return ERROR_INVALID_HANDLE;
    p.Fill(it->second.name, info);
    return 0;
  }
  static uint32_t Attributes(uint32_t, const char* name, uint32_t set, uint32_t* attributes) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.entries_.find(name);
    if (it == p.entries_.end()) return ERROR_FILE_NOT_FOUND;
    if (set) {
      it->second.attributes = *attributes;
    } else {
      *attributes = it->second.attributes;
    }
    return 0;
  }
  static uint32_t SetDateTime(uint32_t, const char* name, uint32_t, const uint32_t* time) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    auto it = p.entries_.find(name);
    if (it == p.entries_.end()) return ERROR_FILE_NOT_FOUND;
    it->second.stamp = (uint64_t{time[1]} << 32) | time[0];
    return 0;
  }
  static uint32_t Unused4(uint32_t, uint32_t, uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }
  static uint32_t Unused1(uint32_t) { return ERROR_INVALID_FUNCTION; }
  static uint32_t Commit(uint32_t file) {
    auto& p = P();
    std::lock_guard<std::recursive_mutex> lock(p.mutex_);
    return p.files_.count(file) ? 0 : ERROR_INVALID_HANDLE;
  }
  static uint32_t VolumeInformation(uint32_t, VolumeInfo* info) {
    auto& p = P();
    info->parameter = p.reportedParameter;
    info->totalKB = 1000;
    info->usedKB = 10;
    return p.volumeInformationResult;
  }
  static void Service0(vxd::ServiceRegisters* regs) {
    regs->eax = P().version_;
    regs->edx = reinterpret_cast<uintptr_t>(&P().table_);
  }
  static void Control(uint32_t, vxd::ControlRegisters* regs) { regs->carry = false; }
  static constexpr StorageProvider kTable = {
      OpenVolume,     CloseVolume, OpenFile,    CloseFile, Seek,     Unused2,   Read,
      Write,          Rename,      Delete,      FindFirst, FindNext, FindClose, QueryEntry,
      QueryOpenEntry, Attributes,  SetDateTime, Unused4,   Unused2,  Commit,    VolumeInformation,
      Unused2,        Unused1,     Unused2,
  };
};

bool FakeProvider::NameLess::operator()(const std::string& a, const std::string& b) const {
  // Folded to upper case, so that upper-case names keep the order they have
  // byte by byte (the order find first/next hands them out in).
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return toupper(static_cast<unsigned char>(x)) < toupper(static_cast<unsigned char>(y));
  });
}

// The name must be that of an existing entry, since entries_[name] inserts a missing one. The
// callers hold mutex_.
void FakeProvider::Fill(const std::string& name, EntryInfo* info) {
  std::memset(info, 0, sizeof *info);
  const Entry& e = entries_[name];
  info->attributes = e.attributes;
  info->stamp[0] = static_cast<uint32_t>(e.stamp);
  info->stamp[1] = static_cast<uint32_t>(e.stamp >> 32);
  info->size = static_cast<uint32_t>(e.content.size());
  // One byte less than the buffer is copied, so the zeros from memset end the name even when it is
  // cut.
  std::strncpy(info->name, name.c_str(), sizeof info->name - 1);
}

FakeProvider::FakeProvider(uint32_t type, uint32_t version) : type_(type), version_(version) {
  g_providers[type] = this;
  if (type == 1) {
    table_ = Methods<1>::kTable;
    services_[0] = Methods<1>::Service0;
    descriptor_.control = Methods<1>::Control;
  } else {
    table_ = Methods<2>::kTable;
    services_[0] = Methods<2>::Service0;
    descriptor_.control = Methods<2>::Control;
  }
  descriptor_.interfaceLevel = 0x400;
  descriptor_.deviceId = static_cast<uint16_t>(0xCAF0 + type);
  // The device name is exactly 8 characters padded with spaces, copied without a terminator.
  std::memcpy(descriptor_.name, type == 1 ? "FAKEDIR " : "FAKEVOL ", 8);
  descriptor_.services = services_;
  descriptor_.serviceCount = 1;
  // Registration comes last, once the slot, table and descriptor are complete.
  platform::RegisterStaticDevice(&descriptor_);
}

FakeProvider::~FakeProvider() {
  // Unloaded by device id while the descriptor still exists, and before the slot that P() relies
  // on is cleared.
  vmm::VXDLDR_UnloadDevice(descriptor_.deviceId, nullptr);
  g_providers[type_] = nullptr;
}

FakeProvider* FakeProvider::For(uint32_t type) { return g_providers[type]; }

// Replaces a whole entry of that name, including its stamp, which goes back to 0.
void FakeProvider::Put(const std::string& name, const std::string& content, uint32_t attributes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  entries_[name] = {attributes, content, 0};
}

}  // namespace vaultix::testing
