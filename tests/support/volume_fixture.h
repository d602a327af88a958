// A fixture for the volume code: fake providers for both store types
// registered with the platform, a store with a valid "$CFG", helpers that
// attach through the registry, and a clean list of volumes afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/volumes/config_files.h"
#include "engine/volumes/registry.h"
#include "platform/processor.h"
#include "tests/support/fake_provider.h"
#include "tests/support/heap_check.h"
#include "tests/support/w32_assert.h"

namespace vaultix::testing {

inline std::string ConfigBytes(uint32_t version, int32_t quota, uint32_t delay, int32_t keep, uint32_t flags) {
  ConfigHeader h{version, quota, delay, keep, flags};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeProvider* p : {&directory_, &volumeStore_}) p->Put("$CFG", ConfigBytes(0x100, 10, 0, 60, 0));
  }
  void TearDown() override {
    platform::Ring0Scope ring0;
    directory_.closeVolumeResult = 0;
    volumeStore_.closeVolumeResult = 0;
    DetachAllVolumes();
    EXPECT_EQ(CountVolumes(), 0u);
  }
  uint32_t Attach(const char* path, uint32_t type = 1, uint32_t parameter = 0) {
    platform::Ring0Scope ring0;
    uint32_t handle = 0;
    last_ = AttachVolume(path, type, parameter, &handle);
    return handle;
  }
  FakeProvider& Provider(uint32_t type) { return type == 1 ? directory_ : volumeStore_; }

  FakeProvider directory_{1};
  FakeProvider volumeStore_{2};
  uint32_t last_ = 0;
};

}  // namespace vaultix::testing
