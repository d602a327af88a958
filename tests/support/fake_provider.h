// An in-memory storage provider for tests of the volume code: a device
// registered with the platform (ID 0xCAF0 + type) whose service 0 answers
// its table, keeping entries in memory and recording what it was asked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/companions/storage_provider.h"
#include "platform/vxd.h"

namespace vaultix::testing {

class FakeProvider {
 public:
  struct Entry {
    uint32_t attributes = 0x20;
    std::string content;
    uint64_t stamp = 0;
  };

  // Orders names without regard to case (ASCII), as the real stores compare them.
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using EntryMap = std::map<std::string, Entry, NameLess>;

  // Registers the device for `type` (1 or 2); unregisters in the destructor.
  explicit FakeProvider(uint32_t type, uint32_t version = PROVIDER_INTERFACE_VERSION);
  ~FakeProvider();

  // The store: entries by name; a name reaches its entry in any case, and an
  // entry keeps the spelling it was made with.
  EntryMap& Entries() { return entries_; }
  void Put(const std::string& name, const std::string& content, uint32_t attributes = 0x20);

  // What open volume received.
  std::vector<std::string> openedPaths;
  std::vector<uint32_t> volumeArguments;
  // Answers to come.
  uint32_t openVolumeResult = 0;
  uint32_t closeVolumeResult = 0;
  uint32_t volumeInformationResult = 0;
  uint32_t reportedParameter = 0;
  // Counters.
  uint32_t configWrites = 0;  // writes into "$CFG"
  uint32_t openFiles = 0;     // handles currently open
  uint32_t openVolumes = 0;

  const StorageProvider* Table() const { return &table_; }
  static FakeProvider* For(uint32_t type);

 private:
  struct OpenFile {
    std::string name;
    uint32_t position = 0;
  };
  struct Find {
    std::vector<std::string> names;
    size_t next = 0;
    EntryInfo* info = nullptr;
  };
  static FakeProvider* Self(uint32_t type);
  void Fill(const std::string& name, EntryInfo* info);

  // The table's methods, for the two types.
  template <uint32_t T>
  struct Methods;

  uint32_t type_;
  uint32_t version_;
  StorageProvider table_{};
  vxd::DeviceDescriptor descriptor_{};
  vxd::ServiceFunction services_[1] = {};
  EntryMap entries_;
  std::map<uint32_t, OpenFile> files_;
  std::map<uint32_t, Find> finds_;
  uint32_t nextHandle_ = 0x100;
  std::recursive_mutex mutex_;
};

}  // namespace vaultix::testing
