#include "tests/support/fake_fsd.h"

#include <cstring>
#include <utility>

namespace vaultix::testing {
namespace {

FakeFsd* g_current = nullptr;

}  // namespace

FakeFsd::FakeFsd(uint32_t drive) : drive_(drive) {
  [this]<std::size_t... I>(std::index_sequence<I...>) {
    ((volume_.functions[I] = &FakeFsd::Entry<static_cast<uint32_t>(I)>), ...);
  }
  (std::make_index_sequence<ifs::IFSFN_DASDIO + 1>{});
  volume_.resourceHandle = 0x7000 + drive;
  g_current = this;
  ifs::MountDrive(drive, &volume_);
}

FakeFsd::~FakeFsd() {
  // Unmounting comes first because Function uses g_current without a null test.
  ifs::UnmountDrive(drive_);
  g_current = nullptr;
}

FakeFsd* FakeFsd::Current() { return g_current; }

std::vector<FsdCall> FakeFsd::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeFsd::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void FakeFsd::SetResult(uint32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = result;
}

void FakeFsd::SetOpenHandle(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  openHandle_ = handle;
}

uint32_t FakeFsd::Function(ifs::ioreq* ir, uint32_t function) {
  FakeFsd* self = g_current;
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->calls_.push_back({function, ir->ir_flags, ir->ir_options, ir->ir_length, ir->ir_fh});
  // The handle is set even when result_ is a failure.
  if (function == ifs::IFSFN_OPEN) ir->ir_fh = self->openHandle_;
  if (function == ifs::IFSFN_READ && self->result_ == 0 && ir->ir_data != nullptr) {
    std::memset(ir->ir_data, 0xA5, ir->ir_length);
  }
  ir->ir_error = self->result_;
  return self->result_;
}

}  // namespace vaultix::testing
