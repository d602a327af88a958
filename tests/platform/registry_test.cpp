#include "platform/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/concurrent_threads.h"
#include "tests/support/w32_assert.h"

namespace vaultix::vmm {
namespace {

// Levels such as System and CurrentControlSet have no header of their own; they exist because a
// declared path runs through them. The last key is declared with no values, to tell an empty key
// from a missing one.
constexpr const char* kRegistryIni =
    "[registry HKLM]\n"
    "Root = at the root\n"
    "[registry HKLM\\System\\CurrentControlSet\\Services\\VxD\\Vaultix]\n"
    "StaticVxD = C:\\VAULTIX\\VAULTIX.VXD\n"
    "Empty =\n"
    "[registry HKLM\\SOFTWARE\\Orbita Software\\Keepwell]\n"
    "Path = C:\\KEEPWELL\n"
    "[registry HKLM\\Declared\\Without Values]\n";

constexpr const char* kVaultixKey = "System\\CurrentControlSet\\Services\\VxD\\Vaultix";
constexpr const char* kStaticVxD = "C:\\VAULTIX\\VAULTIX.VXD";  // 22 characters, 23 bytes of data

// The predefined handle of another root on Windows. Only HKEY_LOCAL_MACHINE is served here, so
// this one must be refused like any unknown handle.
constexpr RegKey kCurrentUser = 0x80000001;

// Installs the machine above; at the end every key that the test opened
// must have been closed again.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MachineConfig config;
    platform::MachineConfigFailure error;
    ASSERT_W32(platform::ParseMachineConfig(kRegistryIni, "", "registry.ini", &config, &error), ERROR_SUCCESS)
        << error.text;
    platform::InstallMachineConfig(std::move(config));
    openAtStart_ = platform::OpenRegistryKeyCount();
  }
  void TearDown() override {
    EXPECT_EQ(platform::OpenRegistryKeyCount(), openAtStart_) << "a key opened by the test was left open";
    platform::ClearMachineConfig();
  }

  // Opens `path` below HKLM; fails the test when it does not open.
  RegKey Open(const char* path) {
    // A fatal assertion cannot be used in a function that returns a value, so the test goes on
    // after a failure. The key is then 0, which later calls refuse as an invalid handle.
    RegKey key = 0;
    EXPECT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS) << path;
    return key;
  }

  uint32_t openAtStart_ = 0;
};

TEST_F(RegistryTest, ReadsAStringValueOfANestedKey) {
  RegKey key = Open(kVaultixKey);
  ASSERT_NE(key, 0u);
  EXPECT_NE(key, HKEY_LOCAL_MACHINE);
  uint8_t data[260];
  // The filler makes a stray write visible: the value takes bytes 0 to 22, and byte 23 must still
  // be 0xCC afterwards.
  std::memset(data, 0xCC, sizeof data);
  uint32_t type = 0;
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(key, "StaticVxD", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, std::strlen(kStaticVxD) + 1) << "string data counts its terminating zero";
  EXPECT_EQ(std::memcmp(data, kStaticVxD, size), 0) << "data and its zero are copied";
  EXPECT_EQ(data[size], 0xCC) << "nothing beyond the data is written";
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, OpensStepByStepRelativeToOpenKeys) {
  RegKey system = Open("System");  // only on the way to a declared key
  RegKey services = 0;
  ASSERT_W32(RegOpenKey(system, "CurrentControlSet\\Services", &services), ERROR_SUCCESS);
  RegKey vaultix = 0;
  ASSERT_W32(RegOpenKey(services, "VxD\\Vaultix", &vaultix), ERROR_SUCCESS);
  // Each step of the path holds a handle of its own, so three opens count as three even though
  // they lie on one branch.
  EXPECT_EQ(platform::OpenRegistryKeyCount(), openAtStart_ + 3);

  uint8_t data[64];
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(vaultix, "StaticVxD", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(data), kStaticVxD);
  // The size is read as the room in the buffer and overwritten with the size of the data, so it
  // has to be set again before each read. Without this line the second call would be told 23
  // instead of 64.
  size = sizeof data;
  EXPECT_W32(RegQueryValueEx(services, "StaticVxD", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND)
      << "a value belongs to its own key, not to the keys above it";

  // Closing a parent leaves a key opened through it usable.
  EXPECT_W32(RegCloseKey(system), ERROR_SUCCESS);
  // Both handles on the way down are gone now; the read below must still work through `vaultix`
  // alone.
  EXPECT_W32(RegCloseKey(services), ERROR_SUCCESS);
  size = sizeof data;
  EXPECT_W32(RegQueryValueEx(vaultix, "StaticVxD", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_W32(RegCloseKey(vaultix), ERROR_SUCCESS);
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCase) {
  // The case differs at every level of the path, so a comparison that ignores case only in the
  // last name would fail.
  RegKey key = Open("SYSTEM\\currentcontrolset\\SERVICES\\vxd\\VAULTIX");
  uint8_t data[64];
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(key, "staticvxd", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(data), kStaticVxD);
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);

  key = Open("software\\ORBITA SOFTWARE\\keepwell");
  size = sizeof data;
  EXPECT_W32(RegQueryValueEx(key, "PATH", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "C:\\KEEPWELL");
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, BufferOfExactlyTheSizeFitsAndOneLessAnswersMoreData) {
  const uint32_t needed = static_cast<uint32_t>(std::strlen(kStaticVxD) + 1);
  constexpr uint8_t kCanary = 0xA5;
  struct Case {
    uint32_t bufferSize;
    uint32_t result;
  } cases[] = {{needed + 1, ERROR_SUCCESS},
               {needed, ERROR_SUCCESS},
               {needed - 1, ERROR_MORE_DATA},
               {1, ERROR_MORE_DATA},
               {0, ERROR_MORE_DATA}};
  RegKey key = Open(kVaultixKey);
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(needed + 16, kCanary);
    uint32_t type = 0;
    uint32_t size = c.bufferSize;
    EXPECT_W32(RegQueryValueEx(key, "StaticVxD", nullptr, &type, buffer.data(), &size), c.result) << c.bufferSize;
    EXPECT_EQ(type, REG_SZ) << c.bufferSize;
    EXPECT_EQ(size, needed) << "the size needed, whatever the buffer: " << c.bufferSize;
    size_t written = c.result == ERROR_SUCCESS ? needed : 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
      if (i < written) {
        ASSERT_EQ(buffer[i], static_cast<uint8_t>(kStaticVxD[i] == 0 ? 0 : kStaticVxD[i]));
      } else {
        ASSERT_EQ(buffer[i], kCanary) << "byte " << i << " written with a buffer of " << c.bufferSize;
      }
    }
  }
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NullDataAsksForTheSize) {
  RegKey key = Open(kVaultixKey);
  uint32_t type = 0;
  uint32_t size = 0;
  // With null data the incoming size is not taken as a limit. It is 0 here, yet the call succeeds,
  // while a real buffer of size 0 answers ERROR_MORE_DATA.
  EXPECT_W32(RegQueryValueEx(key, "StaticVxD", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, std::strlen(kStaticVxD) + 1);
  // An empty string is one byte: its zero.
  EXPECT_W32(RegQueryValueEx(key, "Empty", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 1u);
  // With neither data nor size the call only tells whether the value exists.
  EXPECT_W32(RegQueryValueEx(key, "StaticVxD", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  uint8_t data[8];
  // Data without a size is refused, since the call could not know how much room there is.
  EXPECT_W32(RegQueryValueEx(key, "StaticVxD", nullptr, &type, data, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, MissingValueAndMissingKeyAreNotFound) {
  RegKey key = Open(kVaultixKey);
  uint8_t data[16];
  std::memset(data, 0x5A, sizeof data);
  for (const char* name : {"Missing", "", "StaticVx", "StaticVxD2"}) {
    uint32_t type = 77;
    uint32_t size = sizeof data;
    EXPECT_W32(RegQueryValueEx(key, name, nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND) << "'" << name << "'";
    EXPECT_EQ(type, 0u) << name;
    EXPECT_EQ(size, 0u) << name;
  }
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(key, nullptr, nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  for (uint8_t b : data) ASSERT_EQ(b, 0x5A) << "a failed read writes no data";
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);

  // A declared key without values opens; it just has no values.
  key = Open("Declared\\Without Values");
  size = sizeof data;
  EXPECT_W32(RegQueryValueEx(key, "Anything", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);

  const char* missingKeys[] = {
      "SOFTWARE\\Tarnell\\Probe95",  // the scanner's key is absent from this machine
      "Sys",                         // a prefix of a key name is no key
      "System\\CurrentControlSet\\Services\\VxD\\Vaultix\\Deeper",
      "System\\\\CurrentControlSet",  // empty key name
      "System\\",
      "\\System",
  };
  for (const char* path : missingKeys) {
    RegKey result = 0xDEAD;
    EXPECT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, path, &result), ERROR_FILE_NOT_FOUND) << path;
    EXPECT_EQ(result, 0u) << "a failed open stores 0: " << path;
  }
  RegKey system = Open("System");
  RegKey result = 0xDEAD;
  EXPECT_W32(RegOpenKey(system, "Vaultix", &result), ERROR_FILE_NOT_FOUND) << "relative to the open key, not to HKLM";
  EXPECT_EQ(result, 0u);
  EXPECT_W32(RegCloseKey(system), ERROR_SUCCESS);
}

TEST_F(RegistryTest, InvalidHandlesAreRefusedByEveryCall) {
  RegKey closed = Open(kVaultixKey);
  ASSERT_W32(RegCloseKey(closed), ERROR_SUCCESS);
  // Zero, two numbers the test never received from an open, a root that is not served, and a
  // handle that was valid until it was closed above.
  const RegKey handles[] = {0, 0x1234567, 0xFFFFFFFF, kCurrentUser, closed};
  for (RegKey bad : handles) {
    RegKey result = 0xDEAD;
    EXPECT_W32(RegOpenKey(bad, "VxD", &result), ERROR_INVALID_HANDLE) << std::hex << bad;
    // A bad handle clears the outputs just as a missing key or value does.
    EXPECT_EQ(result, 0u);
    uint8_t data[8];
    uint32_t type = 9;
    uint32_t size = sizeof data;
    EXPECT_W32(RegQueryValueEx(bad, "StaticVxD", nullptr, &type, data, &size), ERROR_INVALID_HANDLE) << std::hex << bad;
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_W32(RegCloseKey(bad), ERROR_INVALID_HANDLE) << std::hex << bad;
  }
}

TEST_F(RegistryTest, HandedOutHandlesAreDistinctAndNotReusedAtOnce) {
  std::vector<RegKey> keys;
  // Even rounds open the driver's key and odd ones System, four times each, so the comparison
  // below also covers several handles to the same key.
  for (int i = 0; i < 8; ++i) keys.push_back(Open(i % 2 ? "System" : kVaultixKey));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_NE(keys[i], 0u);
    EXPECT_LT(keys[i], 0x80000000u) << "not in the predefined keys' range";
    for (size_t j = 0; j < i; ++j) EXPECT_NE(keys[i], keys[j]);
  }
  RegKey closed = keys.back();
  // The closed handle leaves the list and `next` takes its place later, so the final loop closes
  // each open key exactly once and the count in TearDown comes out even.
  keys.pop_back();
  EXPECT_W32(RegCloseKey(closed), ERROR_SUCCESS);
  RegKey next = Open("System");
  EXPECT_NE(next, closed) << "a closed handle stays invalid";
  EXPECT_W32(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  keys.push_back(next);
  for (RegKey k : keys) EXPECT_W32(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(RegistryTest, OpenKeysAreCountedUntilClosed) {
  // The count runs from base to base + 2 after the two opens, stays there through the failed open,
  // drops to base + 1, stays through the second close of `a`, and ends at base.
  const uint32_t base = platform::OpenRegistryKeyCount();
  RegKey a = Open("System");
  RegKey b = Open(kVaultixKey);
  EXPECT_EQ(platform::OpenRegistryKeyCount(), base + 2);
  RegKey failed = 0;
  EXPECT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, "Nowhere", &failed), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::OpenRegistryKeyCount(), base + 2) << "a failed open holds nothing";
  EXPECT_W32(RegCloseKey(a), ERROR_SUCCESS);
  EXPECT_EQ(platform::OpenRegistryKeyCount(), base + 1);
  EXPECT_W32(RegCloseKey(a), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::OpenRegistryKeyCount(), base + 1) << "closing twice does not count twice";
  EXPECT_W32(RegCloseKey(b), ERROR_SUCCESS);
  EXPECT_EQ(platform::OpenRegistryKeyCount(), base);
}

TEST_F(RegistryTest, PredefinedRootIsAlwaysOpen) {
  uint8_t data[32];
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(HKEY_LOCAL_MACHINE, "root", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "at the root");
  // Closing the root succeeds without taking it out of use, and it is not part of the count of
  // open keys, so it needs no matching open.
  EXPECT_W32(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_W32(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "closing the root does nothing";
  EXPECT_EQ(platform::OpenRegistryKeyCount(), openAtStart_);

  // An empty or null sub-key opens the parent again as a handle of its own.
  for (const char* sub : {"", static_cast<const char*>(nullptr)}) {
    RegKey again = 0;
    ASSERT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, sub, &again), ERROR_SUCCESS);
    EXPECT_NE(again, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(platform::OpenRegistryKeyCount(), openAtStart_ + 1);
    size = sizeof data;
    EXPECT_W32(RegQueryValueEx(again, "Root", nullptr, nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_W32(RegCloseKey(again), ERROR_SUCCESS);
  }
  // The key exists, so the error comes from the missing place to store the handle.
  EXPECT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, "System", nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, WithoutAMachineOnlyTheRootExists) {
  // Takes away the machine that SetUp installed. The root still accepts calls but has neither
  // sub-keys nor values.
  platform::ClearMachineConfig();
  RegKey key = 0xDEAD;
  EXPECT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, kVaultixKey, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, 0u);
  uint8_t data[32];
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(HKEY_LOCAL_MACHINE, "Root", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  // Opening the root again needs no configuration, and the handle counts like any other, so it
  // must be closed.
  ASSERT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, "", &key), ERROR_SUCCESS);
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, OpenKeyKeepsReadingItsMachineWhenTheConfigurationIsReplaced) {
  RegKey system = Open("System");
  platform::MachineConfig other;
  // Paths in the configuration are relative to HKLM and carry no root name, which is why "other"
  // opens directly below the root further down.
  other.registry = {{"Other", {{"X", "1"}}}};
  platform::InstallMachineConfig(std::move(other));

  RegKey vaultix = 0;
  // `system` was opened before the replacement and goes on reading the old key tree. The new
  // handle inherits that tree through it, so its value can still be read afterwards.
  ASSERT_W32(RegOpenKey(system, "CurrentControlSet\\Services\\VxD\\Vaultix", &vaultix), ERROR_SUCCESS)
      << "keys opened through an old handle come from the old machine";
  uint8_t data[64];
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(vaultix, "StaticVxD", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(data), kStaticVxD);

  RegKey fresh = 0;
  EXPECT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, "System", &fresh), ERROR_FILE_NOT_FOUND) << "new opens see the new machine";
  ASSERT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, "other", &fresh), ERROR_SUCCESS);
  EXPECT_W32(RegCloseKey(fresh), ERROR_SUCCESS);
  EXPECT_W32(RegCloseKey(vaultix), ERROR_SUCCESS);
  EXPECT_W32(RegCloseKey(system), ERROR_SUCCESS);
}

TEST_F(RegistryTest, EveryCallGivesTheProcessorUpAndTakesItBack) {
  // The test has to hold the processor for there to be something to release. The scope ends with
  // the test body, before TearDown runs.
  platform::Ring0Scope ring0;
  // The counter also includes earlier releases, so only the difference counts: one open, one read
  // and one close give 3.
  const uint64_t before = platform::GetProcessorStats().releases;
  RegKey key = 0;
  ASSERT_W32(RegOpenKey(HKEY_LOCAL_MACHINE, kVaultixKey, &key), ERROR_SUCCESS);
  EXPECT_TRUE(platform::HoldsProcessor());
  uint8_t data[64];
  uint32_t size = sizeof data;
  EXPECT_W32(RegQueryValueEx(key, "StaticVxD", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_TRUE(platform::HoldsProcessor());
  EXPECT_W32(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_TRUE(platform::HoldsProcessor());
  EXPECT_EQ(platform::GetProcessorStats().releases - before, 3u) << "one release per registry call";
}

TEST_F(RegistryTest, RingZeroThreadsUseTheRegistryAtOnce) {
  // Each call gives the processor up, so the threads' calls overlap.
  std::vector<std::string> failures = testing::RunConcurrently(4, [](int, testing::ThreadFailures& failed) {
    for (int i = 0; i < 200; ++i) {
      platform::Ring0Scope ring0;
      RegKey key = 0;
      if (RegOpenKey(HKEY_LOCAL_MACHINE, kVaultixKey, &key) != ERROR_SUCCESS) {
        failed.Add("open " + std::to_string(i));
        continue;
      }
      uint8_t data[64];
      uint32_t size = sizeof data;
      if (RegQueryValueEx(key, "StaticVxD", nullptr, nullptr, data, &size) != ERROR_SUCCESS ||
          std::strcmp(reinterpret_cast<char*>(data), kStaticVxD) != 0) {
        failed.Add("query " + std::to_string(i));
      }
      if (RegCloseKey(key) != ERROR_SUCCESS) failed.Add("close " + std::to_string(i));
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(RegistryDeathTest, CallingFromATimeOutCallbackBreaksThePlatformsRules) {
  // This style runs the statement in a freshly started child process instead of a bare fork, which
  // matters where other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The open gives up the processor, which counts as waiting, and the callback scope marks this
  // thread as one that must not wait. The process stops with the message below before the call can
  // answer.
  EXPECT_DEATH(
      {
        platform::Ring0Scope ring0;
        platform::TimeoutCallbackScope callback;
        RegKey key = 0;
        RegOpenKey(HKEY_LOCAL_MACHINE, "System", &key);
      },
      "a time-out callback must not wait");
}

}  // namespace
}  // namespace vaultix::vmm
