// A storage provider module on a running test machine: the module copied
// into C:\VAULTIX, loaded, and its method table obtained through service 0
// as the engine obtains it. Plus small helpers for calling the table from
// a test and for looking at the host side of drive C.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/companions/storage_provider.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix::testing {

// Where a module's copy goes on the machine.
inline std::string ModuleDosPath(const std::string& module) { return "C:\\VAULTIX\\" + module; }

// True when the build produced `module` (a file name in BuiltModuleDir()).
inline bool ModuleBuilt(const std::string& module) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(BuiltModuleDir() + "/" + module, ignored);
}

// Asks the running device `deviceId` for its table through service 0, as
// the engine does; nullptr (with a test failure) when it does not answer
// carry clear with the interface version.
inline const StorageProvider* ProviderTable(uint16_t deviceId) {
  vxd::ServiceRegisters regs{};
  vmm::VxDCall(deviceId, 0, &regs);
  EXPECT_FALSE(regs.carry) << "service 0 of device 0x" << std::hex << deviceId << " did not answer";
  EXPECT_EQ(regs.eax, PROVIDER_INTERFACE_VERSION);
  if (regs.carry || regs.eax != PROVIDER_INTERFACE_VERSION || regs.edx == 0) return nullptr;
  return reinterpret_cast<const StorageProvider*>(regs.edx);
}

// Every regular file below `hostDir`, by path relative to it, with its bytes.
inline std::map<std::string, std::string> HostFiles(const std::string& hostDir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(hostDir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(it->path(), hostDir).generic_string()] = bytes.str();
  }
  return files;
}

// Reads a host file into *bytes; false when it cannot be read.
inline bool ReadHostFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *bytes = s.str();
  return true;
}

// Creates (or replaces) the entry `name` with `bytes` through the table.
inline uint32_t PutEntry(const StorageProvider& p, uint32_t volume, const char* name, const std::string& bytes) {
  uint32_t file = 0, taken = 0, count = 0;
  if (uint32_t e = p.openFile(volume, name, 0x22, 0x12, 0, &file, &taken)) return e;
  uint32_t e = bytes.empty() ? 0 : p.write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &count);
  if (e == 0 && count != bytes.size()) e = 38;
  uint32_t closed = p.closeFile(file);
  return e != 0 ? e : closed;
}

// Reads the whole entry `name` through the table into *bytes.
inline uint32_t GetEntry(const StorageProvider& p, uint32_t volume, const char* name, std::string* bytes) {
  bytes->clear();
  uint32_t file = 0, taken = 0;
  if (uint32_t e = p.openFile(volume, name, 0x40, 0x01, 0, &file, &taken)) return e;
  char chunk[4096];
  uint32_t count = 0, e = 0;
  while ((e = p.read(file, chunk, sizeof chunk, &count)) == 0 && count != 0) bytes->append(chunk, count);
  uint32_t closed = p.closeFile(file);
  return e != 0 ? e : closed;
}

inline uint64_t StampOf(const EntryInfo& info) { return (uint64_t{info.stamp[1]} << 32) | info.stamp[0]; }

}  // namespace vaultix::testing
