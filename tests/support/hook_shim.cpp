/*
 * Connects a hook chain that calls bare function pointers to shim objects that carry state. Entry
 * point N is a function of its own that finds its shim in slot N of g_owners. A shim claims a slot
 * when constructed, gives the matching function to the manager in Install, and empties the slot
 * when destroyed. A slot must therefore stay filled for as long as its entry point can be called.
 */
#include "tests/support/hook_shim.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ifs/ifs_manager.h"
#include "platform/processor.h"

namespace vaultix::testing {
namespace {

// Which shim owns each entry point.
std::atomic<HookShim*> g_owners[kMaxHookShims] = {};

void KeepCell(ifs::FileSystemApiHookFunc* cell) {
  static std::mutex mutex;
  // Never deleted, so the cells stay reachable even while statics are destroyed at exit.
  static auto* cells = new std::vector<ifs::FileSystemApiHookFunc*>;
  std::lock_guard<std::mutex> lock(mutex);
  cells->push_back(cell);
}

}  // namespace

// The entry point of owner N: the shim's handler, or straight on down when
// it has none.
template <size_t N>
struct HookEntry {
  static uint32_t Hook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                       uint32_t codePage, ifs::ioreq* ir) {
    HookShim& shim = *g_owners[N].load(std::memory_order_acquire);
    if (!shim.handler_) return shim.PassOn(fsd, function, drive, resourceFlags, codePage, ir);
    return shim.handler_(fsd, function, drive, resourceFlags, codePage, ir);
  }
};

namespace {

// For N = 0 to 7, element N is HookEntry<N>::Hook, so one index picks both slot and function.
template <size_t... N>
constexpr std::array<ifs::FileSystemApiHookFunc, sizeof...(N)> EntryPoints(std::index_sequence<N...>) {
  return {HookEntry<N>::Hook...};
}
constexpr auto kEntryPoints = EntryPoints(std::make_index_sequence<kMaxHookShims>());

size_t ClaimOwner(HookShim* shim) {
  for (size_t i = 0; i < kMaxHookShims; ++i) {
    // A failed exchange overwrites `free` with the owner it found, so each slot needs a fresh null
    // to compare with.
    HookShim* free = nullptr;
    if (g_owners[i].compare_exchange_strong(free, shim, std::memory_order_acq_rel)) return i;
  }
  ADD_FAILURE() << "more than " << kMaxHookShims << " hook shims at once";
  // One past the last slot stands for no slot; Install and the destructor test for it.
  return kMaxHookShims;
}

}  // namespace

HookShim::HookShim() : index_(ClaimOwner(this)) {}

HookShim::~HookShim() {
  if (index_ < kMaxHookShims) g_owners[index_].store(nullptr, std::memory_order_release);
}

void HookShim::Install(Handler handler) {
  if (index_ >= kMaxHookShims) return;
  platform::Ring0Scope ring0;
  handler_ = std::move(handler);
  cell_ = vmm::IFSMgr_InstallFileSystemApiHook(kEntryPoints[index_]);
  if (cell_ != nullptr) KeepCell(cell_);
}

}  // namespace vaultix::testing
