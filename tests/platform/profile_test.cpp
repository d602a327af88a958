#include "platform/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine_config.h"
#include "platform/win32_errors.h"
#include "tests/support/w32_assert.h"

namespace vaultix::vmm {
namespace {

// The word before the space in a header names the file, and lookups use only the rest, such as
// "386Enh". The key is spelled in three ways, and [boot] follows directly with a `device` of its
// own, so a walk that ran past its section would show up.
constexpr const char* kSystemIni =
    "[system.ini 386Enh]\n"
    "device = *vmm\n"
    "keyboard = *vkd\n"
    "Device = C:\\OTHER\\OTHER.VXD\n"
    "DEVICE = c:\\vaultix\\vaultix.vxd\n"
    "[system.ini boot]\n"
    "shell = Explorer.exe\n"
    "device = boot-device\n"
    "[system.ini Twins]\n"
    "device = same\n"
    "device = same\n"
    "device = last\n";

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MachineConfig config;
    platform::MachineConfigFailure error;
    ASSERT_W32(platform::ParseMachineConfig(kSystemIni, "", "system.ini", &config, &error), ERROR_SUCCESS)
        << error.text;
    platform::InstallMachineConfig(std::move(config));
  }
  void TearDown() override { platform::ClearMachineConfig(); }

  // Every value of `key` in `section`, by walking as a driver does.
  static std::vector<std::string> Walk(const char* section, const char* key) {
    std::vector<std::string> values;
    for (const char* v = Get_Profile_String(section, key); v != nullptr; v = Get_Next_Profile_String(v, key)) {
      values.emplace_back(v);
      // Stops at 101 values, so a walk that circles fails the comparison in the caller instead of
      // hanging the run.
      if (values.size() > 100) break;  // a walk that never ends
    }
    return values;
  }
};

TEST_F(ProfileTest, WalkFindsEveryDeviceEntryOfTheDefaultSectionInOrder) {
  std::vector<std::string> expected = {"*vmm", "C:\\OTHER\\OTHER.VXD", "c:\\vaultix\\vaultix.vxd"};
  // A null section stands for [386Enh]: the same three values come back when that section is
  // named.
  EXPECT_EQ(Walk(nullptr, "device"), expected) << "other keys in between are skipped; the driver's entry is last";
  EXPECT_EQ(Walk("386Enh", "Device"), expected);
  EXPECT_EQ(Walk("386ENH", "DEVICE"), expected) << "section and key names ignore case";
  EXPECT_EQ(Walk(nullptr, "keyboard"), std::vector<std::string>{"*vkd"});
}

TEST_F(ProfileTest, WalkStaysInItsSection) {
  EXPECT_EQ(Walk("boot", "device"), std::vector<std::string>{"boot-device"});
  EXPECT_STREQ(Get_Profile_String("BOOT", "Shell"), "Explorer.exe");
  const char* last = Get_Profile_String(nullptr, "device");
  // Keeps the last pointer that was not null, because the next check must start from the final
  // entry itself and not from an equal string.
  for (const char* v = last; v != nullptr; v = Get_Next_Profile_String(v, "device")) last = v;
  EXPECT_STREQ(last, "c:\\vaultix\\vaultix.vxd");
  EXPECT_EQ(Get_Next_Profile_String(last, "device"), nullptr) << "does not run on into the next section";
}

TEST_F(ProfileTest, EqualValuesAreDistinctEntries) {
  std::vector<std::string> expected = {"same", "same", "last"};
  // If the position were found by comparing text, the second "same" would lead back to the first
  // and "last" would never be reached.
  EXPECT_EQ(Walk("Twins", "device"), expected) << "the walk follows entries, not their contents";
}

TEST_F(ProfileTest, MissingSectionsKeysAndForeignPointersAnswerNull) {
  EXPECT_EQ(Get_Profile_String("NoSuchSection", "device"), nullptr);
  EXPECT_EQ(Get_Profile_String(nullptr, "shell"), nullptr) << "[boot]'s key is not in [386Enh]";
  // "dev" is only the beginning of "device"; a key has to match over its whole length.
  EXPECT_EQ(Get_Profile_String(nullptr, "dev"), nullptr);
  EXPECT_EQ(Get_Profile_String(nullptr, nullptr), nullptr);
  EXPECT_EQ(Get_Next_Profile_String(nullptr, "device"), nullptr);
  const char* first = Get_Profile_String(nullptr, "device");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Get_Next_Profile_String(first, nullptr), nullptr);
  std::string copy = first;
  EXPECT_EQ(Get_Next_Profile_String(copy.c_str(), "device"), nullptr) << "a copy of a value is not an entry";
}

TEST_F(ProfileTest, ValuesStayPutWhileTheConfigurationIsInstalled) {
  const char* first = Get_Profile_String(nullptr, "device");
  EXPECT_EQ(Get_Profile_String(nullptr, "device"), first);
  const char* second = Get_Next_Profile_String(first, "device");
  ASSERT_NE(second, nullptr);

  platform::MachineConfig other;
  // The new configuration also starts with "*vmm". A search by content would accept the old
  // pointer and answer "NEW.VXD", so the null below shows that the address decides.
  other.systemIni = {{"386Enh", {{"device", "*vmm"}, {"device", "NEW.VXD"}}}};
  platform::InstallMachineConfig(std::move(other));
  EXPECT_STREQ(first, "*vmm") << "a value of a replaced configuration is still readable";
  EXPECT_EQ(Get_Next_Profile_String(first, "device"), nullptr) << "it is no entry of the new configuration";
  EXPECT_EQ(Walk(nullptr, "device"), (std::vector<std::string>{"*vmm", "NEW.VXD"}));
}

TEST_F(ProfileTest, NothingWithoutAConfiguration) {
  const char* first = Get_Profile_String(nullptr, "device");
  // `first` was fetched before the clear, so the second lookup is made with a pointer whose
  // configuration is no longer installed.
  platform::ClearMachineConfig();
  EXPECT_EQ(Get_Profile_String(nullptr, "device"), nullptr);
  EXPECT_EQ(Get_Next_Profile_String(first, "device"), nullptr);
}

}  // namespace
}  // namespace vaultix::vmm
