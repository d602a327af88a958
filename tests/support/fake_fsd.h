// A small in-memory file system driver for tests of the hook chain: every
// function records the request it received and answers what the test set.
// Mount it on a drive, send requests with ifs::SendRequest, inspect Calls().
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ifs/ifs_manager.h"

namespace vaultix::testing {

struct FsdCall {
  uint32_t function;
  uint32_t flags;  // ir_flags as the driver received it
  uint32_t options;
  uint32_t length;
  uint32_t fileHandle;
};

class FakeFsd {
 public:
  // Mounts on the 1-based drive; unmounts in the destructor.
  explicit FakeFsd(uint32_t drive);
  ~FakeFsd();

  std::vector<FsdCall> Calls();
  void ClearCalls();
  // The result every function answers from now on (0 by default); an open
  // hands out `openHandle` in ir_fh whatever it answers.
  void SetResult(uint32_t result);
  void SetOpenHandle(uint32_t handle);

  static FakeFsd* Current();

 private:
  static uint32_t Function(ifs::ioreq* ir, uint32_t function);
  template <uint32_t F>
  static uint32_t Entry(ifs::ioreq* ir) {
    return Function(ir, F);
  }

  uint32_t drive_;
  ifs::FsdVolume volume_{};
  std::mutex mutex_;
  std::vector<FsdCall> calls_;
  uint32_t result_ = 0;
  uint32_t openHandle_ = 0x51;
};

}  // namespace vaultix::testing
