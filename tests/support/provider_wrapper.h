// A storage-provider table that stands in front of another one (a real
// store's or a FakeProvider's) for a test: every slot forwards to the
// wrapped table unless the test overrides it, and a test can make any call
// fail before it reaches the store. The table's methods take no context,
// so each wrapper owns one of a fixed set of method tables; up to
// kMaxProviderWrappers wrappers can live at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/companions/storage_provider.h"

namespace vaultix::testing {

constexpr size_t kMaxProviderWrappers = 16;

// std::function<uint32_t(A...)> for a table slot of type uint32_t (*)(A...).
template <typename Slot>
struct SlotFunctionOf;
template <typename... A>
struct SlotFunctionOf<uint32_t (*)(A...)> {
  using type = std::function<uint32_t(A...)>;
};
template <typename Slot>
using SlotFunction = typename SlotFunctionOf<Slot>::type;

class ProviderWrapper {
 public:
  // What runs instead of forwarding, slot by slot; an empty one forwards.
  // An override that passes the call on calls Real().
  struct Overrides {
    SlotFunction<decltype(StorageProvider::openVolume)> openVolume;
    SlotFunction<decltype(StorageProvider::closeVolume)> closeVolume;
    SlotFunction<decltype(StorageProvider::openFile)> openFile;
    SlotFunction<decltype(StorageProvider::closeFile)> closeFile;
    SlotFunction<decltype(StorageProvider::seek)> seek;
    SlotFunction<decltype(StorageProvider::slot5)> slot5;
    SlotFunction<decltype(StorageProvider::read)> read;
    SlotFunction<decltype(StorageProvider::write)> write;
    SlotFunction<decltype(StorageProvider::rename)> rename;
    SlotFunction<decltype(StorageProvider::deleteEntry)> deleteEntry;
    SlotFunction<decltype(StorageProvider::findFirst)> findFirst;
    SlotFunction<decltype(StorageProvider::findNext)> findNext;
    SlotFunction<decltype(StorageProvider::findClose)> findClose;
    SlotFunction<decltype(StorageProvider::queryEntry)> queryEntry;
    SlotFunction<decltype(StorageProvider::queryOpenEntry)> queryOpenEntry;
    SlotFunction<decltype(StorageProvider::attributes)> attributes;
    SlotFunction<decltype(StorageProvider::setDateTime)> setDateTime;
    SlotFunction<decltype(StorageProvider::slot17)> slot17;
    SlotFunction<decltype(StorageProvider::slot18)> slot18;
    SlotFunction<decltype(StorageProvider::commit)> commit;
    SlotFunction<decltype(StorageProvider::volumeInformation)> volumeInformation;
    SlotFunction<decltype(StorageProvider::slot21)> slot21;
    SlotFunction<decltype(StorageProvider::slot22)> slot22;
    SlotFunction<decltype(StorageProvider::slot23)> slot23;
  };

  // Takes a free method table (fails the test if none is left); forwards
  // to `real` once Wrap is called, or at once when given here.
  ProviderWrapper();
  explicit ProviderWrapper(const StorageProvider* real);
  // Gives the method table back. The engine must no longer hold Table().
  ~ProviderWrapper();
  ProviderWrapper(const ProviderWrapper&) = delete;
  ProviderWrapper& operator=(const ProviderWrapper&) = delete;

  // Forwards to `real` from now on, with no override and no failure left
  // from before; answers Table().
  const StorageProvider* Wrap(const StorageProvider* real);
  // The table to hand to the engine in place of the wrapped one.
  const StorageProvider* Table() const { return &table_; }
  // The wrapped table.
  const StorageProvider& Real() const { return *real_; }

  Overrides on;
  // Asked with the slot number before every call, override or not; a
  // non-zero answer is what the call answers, with its outputs cleared as
  // a failing store clears them (handles, counts, records), and the store
  // is not called. A find close is the exception: the search is closed in
  // the store first, so that a failed close leaves no search behind.
  std::function<uint32_t(uint32_t slot)> failure;

 private:
  template <size_t N>
  friend struct ProviderTrampolines;
  uint32_t FailureFor(uint32_t slot) const { return failure ? failure(slot) : 0; }

  size_t index_;
  const StorageProvider* real_ = nullptr;
  StorageProvider table_{};
};

}  // namespace vaultix::testing
