// A test's own hook in the file system API chain: Install puts it at the
// top of the chain with a handler of the hook's six arguments, and the
// handler passes a request on to the hook below with PassOn. The chain
// calls a hook by a bare function pointer, so each shim owns one of a
// fixed set of entry points; up to kMaxHookShims shims can live at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/ifs/ioreq.h"

namespace vaultix::testing {

constexpr size_t kMaxHookShims = 8;

class HookShim {
 public:
  using Handler = std::function<uint32_t(ifs::FsdFunction fsd, uint32_t function, uint32_t drive,
                                         uint32_t resourceFlags, uint32_t codePage, ifs::ioreq* ir)>;

  // Takes a free entry point (fails the test if none is left).
  HookShim();
  // Gives the entry point back. The shim must be out of the chain by then
  // (ifs::RemoveAllHooks, a machine's stop).
  ~HookShim();
  HookShim(const HookShim&) = delete;
  HookShim& operator=(const HookShim&) = delete;

  // Puts the shim at the top of the chain, holding the processor to do it;
  // from now on every request reaches `handler`. Installed() says whether
  // the manager took the hook. Installing again while the shim is still in
  // the chain would pass requests back to itself: the chain must have been
  // reset in between.
  void Install(Handler handler);
  bool Installed() const { return cell_ != nullptr; }

  // Passes a request to the hook below the shim, through the cell the
  // manager gave at the last Install. Every cell a shim is given is kept
  // reachable to the end of the process: the manager leaves a removed
  // hook's cell allocated, since the hook may still hold it.
  uint32_t PassOn(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags, uint32_t codePage,
                  ifs::ioreq* ir) const {
    return (*cell_)(fsd, function, drive, resourceFlags, codePage, ir);
  }

 private:
  template <size_t N>
  friend struct HookEntry;

  size_t index_;
  Handler handler_;
  ifs::FileSystemApiHookFunc* cell_ = nullptr;
};

}  // namespace vaultix::testing
