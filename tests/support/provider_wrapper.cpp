#include "tests/support/provider_wrapper.h"

#include "engine/companions/provider_slots.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

namespace vaultix::testing {
namespace {

// Which wrapper owns each method table; the methods find their wrapper here.
std::atomic<ProviderWrapper*> g_owners[kMaxProviderWrappers] = {};

// The override if there is one, else the wrapped table's method.
template <typename Override, typename Member, typename... A>
uint32_t Pass(const ProviderWrapper& w, const Override& override, Member member, A... args) {
  return override ? override(args...) : (w.Real().*member)(args...);
}

}  // namespace

// The method table of owner N.
template <size_t N>
struct ProviderTrampolines {
  static ProviderWrapper& W() { return *g_owners[N].load(std::memory_order_acquire); }

  static uint32_t OpenVolume(const char* path, uint32_t argument, uint32_t* volume) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_OPEN_VOLUME)) return *volume = 0, e;
    return Pass(w, w.on.openVolume, &StorageProvider::openVolume, path, argument, volume);
  }
  static uint32_t CloseVolume(uint32_t volume) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_CLOSE_VOLUME)) return e;
    return Pass(w, w.on.closeVolume, &StorageProvider::closeVolume, volume);
  }
  static uint32_t OpenFile(uint32_t volume, const char* name, uint32_t access, uint32_t action, uint32_t attributes,
                           uint32_t* file, uint32_t* taken) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_OPEN_FILE)) {
      *file = 0;
      if (taken != nullptr) *taken = 0;
      return e;
    }
    return Pass(w, w.on.openFile, &StorageProvider::openFile, volume, name, access, action, attributes, file, taken);
  }
  static uint32_t CloseFile(uint32_t file) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_CLOSE_FILE)) return e;
    return Pass(w, w.on.closeFile, &StorageProvider::closeFile, file);
  }
  static uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_SEEK)) return e;
    return Pass(w, w.on.seek, &StorageProvider::seek, file, position, origin);
  }
  static uint32_t Slot5(uint32_t a, uint32_t b) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_PROVIDER_5)) return e;
    return Pass(w, w.on.slot5, &StorageProvider::slot5, a, b);
  }
  static uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_READ)) return *count = 0, e;
    return Pass(w, w.on.read, &StorageProvider::read, file, buffer, length, count);
  }
  static uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_WRITE)) return *count = 0, e;
    return Pass(w, w.on.write, &StorageProvider::write, file, buffer, length, count);
  }
  static uint32_t Rename(uint32_t volume, const char* from, const char* to) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_RENAME)) return e;
    return Pass(w, w.on.rename, &StorageProvider::rename, volume, from, to);
  }
  static uint32_t Delete(uint32_t volume, const char* name) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_DELETE)) return e;
    return Pass(w, w.on.deleteEntry, &StorageProvider::deleteEntry, volume, name);
  }
  static uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t mask, EntryInfo* info, uint32_t* find) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_FIND_FIRST)) return *find = 0, e;
    return Pass(w, w.on.findFirst, &StorageProvider::findFirst, volume, pattern, mask, info, find);
  }
  static uint32_t FindNext(uint32_t find) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_FIND_NEXT)) return e;
    return Pass(w, w.on.findNext, &StorageProvider::findNext, find);
  }
  static uint32_t FindClose(uint32_t find) {
    ProviderWrapper& w = W();
    uint32_t r = Pass(w, w.on.findClose, &StorageProvider::findClose, find);
    if (uint32_t e = w.FailureFor(SLOT_FIND_CLOSE)) return e;
    return r;
  }
  static uint32_t QueryEntry(uint32_t volume, const char* name, EntryInfo* info) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_QUERY_ENTRY)) return std::memset(info, 0, sizeof *info), e;
    return Pass(w, w.on.queryEntry, &StorageProvider::queryEntry, volume, name, info);
  }
  static uint32_t QueryOpenEntry(uint32_t file, EntryInfo* info) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_QUERY_OPEN_ENTRY)) return std::memset(info, 0, sizeof *info), e;
    return Pass(w, w.on.queryOpenEntry, &StorageProvider::queryOpenEntry, file, info);
  }
  static uint32_t Attributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_ATTRIBUTES)) {
      if (set == 0) *attributes = 0;
      return e;
    }
    return Pass(w, w.on.attributes, &StorageProvider::attributes, volume, name, set, attributes);
  }
  static uint32_t SetDateTime(uint32_t volume, const char* name, uint32_t which, const uint32_t* time) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_SET_DATE_TIME)) return e;
    return Pass(w, w.on.setDateTime, &StorageProvider::setDateTime, volume, name, which, time);
  }
  static uint32_t Slot17(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_PROVIDER_17)) return e;
    return Pass(w, w.on.slot17, &StorageProvider::slot17, a, b, c, d);
  }
  static uint32_t Slot18(uint32_t a, uint32_t b) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_PROVIDER_18)) return e;
    return Pass(w, w.on.slot18, &StorageProvider::slot18, a, b);
  }
  static uint32_t Commit(uint32_t file) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_COMMIT)) return e;
    return Pass(w, w.on.commit, &StorageProvider::commit, file);
  }
  static uint32_t VolumeInformation(uint32_t volume, VolumeInfo* info) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_VOLUME_INFORMATION)) return e;
    return Pass(w, w.on.volumeInformation, &StorageProvider::volumeInformation, volume, info);
  }
  static uint32_t Slot21(uint32_t a, uint32_t b) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_PROVIDER_21)) return e;
    return Pass(w, w.on.slot21, &StorageProvider::slot21, a, b);
  }
  static uint32_t Slot22(uint32_t a) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_PROVIDER_22)) return e;
    return Pass(w, w.on.slot22, &StorageProvider::slot22, a);
  }
  static uint32_t Slot23(uint32_t a, uint32_t b) {
    ProviderWrapper& w = W();
    if (uint32_t e = w.FailureFor(SLOT_PROVIDER_23)) return e;
    return Pass(w, w.on.slot23, &StorageProvider::slot23, a, b);
  }

  static constexpr StorageProvider kTable = {
      OpenVolume,     CloseVolume, OpenFile,    CloseFile, Seek,     Slot5,     Read,
      Write,          Rename,      Delete,      FindFirst, FindNext, FindClose, QueryEntry,
      QueryOpenEntry, Attributes,  SetDateTime, Slot17,    Slot18,   Commit,    VolumeInformation,
      Slot21,         Slot22,      Slot23,
  };
};

namespace {

template <size_t... N>
constexpr std::array<StorageProvider, sizeof...(N)> MethodTables(std::index_sequence<N...>) {
  return {ProviderTrampolines<N>::kTable...};
}
constexpr auto kMethodTables = MethodTables(std::make_index_sequence<kMaxProviderWrappers>());

size_t ClaimOwner(ProviderWrapper* wrapper) {
  for (size_t i = 0; i < kMaxProviderWrappers; ++i) {
    ProviderWrapper* free = nullptr;
    if (g_owners[i].compare_exchange_strong(free, wrapper, std::memory_order_acq_rel)) return i;
  }
  ADD_FAILURE() << "more than " << kMaxProviderWrappers << " provider wrappers at once";
  return kMaxProviderWrappers;
}

}  // namespace

ProviderWrapper::ProviderWrapper() : index_(ClaimOwner(this)) {
  if (index_ < kMaxProviderWrappers) table_ = kMethodTables[index_];
}

ProviderWrapper::ProviderWrapper(const StorageProvider* real) : ProviderWrapper() { Wrap(real); }

ProviderWrapper::~ProviderWrapper() {
  if (index_ < kMaxProviderWrappers) g_owners[index_].store(nullptr, std::memory_order_release);
}

const StorageProvider* ProviderWrapper::Wrap(const StorageProvider* real) {
  real_ = real;
  on = Overrides{};
  failure = nullptr;
  return &table_;
}

}  // namespace vaultix::testing
