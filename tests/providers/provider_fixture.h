// A storage provider module on a running test machine: the module copied
// into C:\VAULTIX, loaded, and its method table obtained through service 0
// as the engine obtains it. Plus small helpers for calling the table from
// a test and for looking at the host side of drive C.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// Another process that takes something (a store, through its own copy of
// the provider and the drive: a fork of this test) and keeps it until told
// to give it back, or until it is killed. Fork before this process opens
// what the child takes: the child shares the descriptions it inherits.
class ChildHolder {
 public:
  ChildHolder() = default;
  ~ChildHolder() { Kill(); }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  // Forks; the child runs `take` and reports its code, which Start answers
  // (0xFFFFFFFF when the child could not report).
  uint32_t Start(std::function<uint32_t()> take, std::function<uint32_t()> give) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 0xFFFFFFFF;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      uint32_t taken = take();
      if (write(up[1], &taken, sizeof taken) != sizeof taken) _exit(2);
      char go;
      if (read(down[0], &go, 1) != 1) _exit(3);  // the test is gone: just end
      uint32_t given = give();
      if (write(up[1], &given, sizeof given) != sizeof given) _exit(2);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    up_ = up[0];
    down_ = down[1];
    return Report();
  }

  // Has the child give back what it holds; answers `give`'s code and waits
  // for the child to end.
  uint32_t Release() {
    if (pid_ <= 0) return 0xFFFFFFFF;
    char go = 'g';
    if (write(down_, &go, 1) != 1) return 0xFFFFFFFF;
    uint32_t given = Report();
    Reap();
    return given;
  }

  // Ends the child without giving anything back, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }

  pid_t pid() const { return pid_; }

 private:
  uint32_t Report() {
    uint32_t code = 0xFFFFFFFF;
    if (read(up_, &code, sizeof code) != sizeof code) return 0xFFFFFFFF;
    return code;
  }
  void Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(up_);
    close(down_);
  }

  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
};

// A call that would change a store, made through `volume`: it closes what
// it opened and answers the code of the call that would change something
// (0xEEEE when a reading open it needs first fails).
struct ChangingCall {
  std::string what;
  std::function<uint32_t(const StorageProvider& p, uint32_t volume)> call;
};

// Every kind of call that changes a store, on the existing entry `name`,
// the entry `deletedName` of the deleted area and the absent `newName`.
inline std::vector<ChangingCall> ChangingCalls(std::string name, std::string deletedName, std::string newName) {
  std::vector<ChangingCall> calls;
  struct Open {
    const char* what;
    uint32_t mode;
    uint32_t action;
    bool absent;  // on newName
  };
  const Open opens[] = {
      {"open for writing", 0x41, 0x01, false},       {"open for reading and writing", 0x42, 0x01, false},
      {"open replacing", 0x40, 0x02, false},         {"open always (exists)", 0x40, 0x11, false},
      {"create always (exists)", 0x40, 0x12, false}, {"create new", 0x40, 0x10, true},
      {"open always (absent)", 0x40, 0x11, true},    {"create always (absent)", 0x40, 0x12, true},
  };
  for (const Open& o : opens) {
    calls.push_back({o.what, [=](const StorageProvider& p, uint32_t volume) {
                       uint32_t file = 0, taken = 0;
                       uint32_t e =
                           p.openFile(volume, (o.absent ? newName : name).c_str(), o.mode, o.action, 0, &file, &taken);
                       if (e == 0) p.closeFile(file);
                       return e;
                     }});
  }
  for (uint32_t length : {4u, 0u}) {  // a zero-length write sets the size
    calls.push_back({"write of " + std::to_string(length) + " bytes through a reading open",
                     [=](const StorageProvider& p, uint32_t volume) {
                       uint32_t file = 0, taken = 0, count = 0;
                       if (p.openFile(volume, name.c_str(), 0x40, 0x01, 0, &file, &taken) != 0) return 0xEEEEu;
                       uint32_t e = p.write(file, "XXXX", length, &count);
                       p.closeFile(file);
                       return e;
                     }});
  }
  calls.push_back({"rename", [=](const StorageProvider& p, uint32_t volume) {
                     return p.rename(volume, name.c_str(), newName.c_str());
                   }});
  calls.push_back({"delete (filing away)",
                   [=](const StorageProvider& p, uint32_t volume) { return p.deleteEntry(volume, name.c_str()); }});
  calls.push_back({"delete from the deleted area", [=](const StorageProvider& p, uint32_t volume) {
                     return p.deleteEntry(volume, deletedName.c_str());
                   }});
  calls.push_back({"set attributes", [=](const StorageProvider& p, uint32_t volume) {
                     uint32_t attributes = 0x01;
                     return p.attributes(volume, name.c_str(), 1, &attributes);
                   }});
  for (uint32_t which : {DATETIME_CREATION, DATETIME_LAST_WRITE, DATETIME_LAST_ACCESS}) {
    calls.push_back({"set date/time " + std::to_string(which), [=](const StorageProvider& p, uint32_t volume) {
                       const uint32_t time[2] = {0x12345678, 0x01D00000};
                       return p.setDateTime(volume, name.c_str(), which, time);
                     }});
  }
  return calls;
}

}  // namespace vaultix::testing
