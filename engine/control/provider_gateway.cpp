#include "engine/control/provider_gateway.h"

#include "engine/companions/provider_calls.h"
#include "engine/control/caller_memory.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

constexpr uint32_t kMaxName = PATH_BUFFER_SIZE - 1;

// Find handles opened through the gateway with the caller's EntryInfo, so
// that find next is only passed on while that record is still caller
// memory (the provider writes into it).
struct GatewayFind {
  // 0 while find first is still running; entryInfo, not this field, tells whether the entry is in
  // use.
  uint32_t find;
  uint32_t entryInfo;
  const StorageProvider* provider;
};
constexpr uint32_t kMaxGatewayFinds = 64;
GatewayFind gatewayFinds[kMaxGatewayFinds];

// The provider is compared too, since two providers may hand out the same find number.
GatewayFind* LookupFind(const StorageProvider* p, uint32_t find) {
  for (GatewayFind& f : gatewayFinds) {
    if (f.find == find && f.provider == p && f.entryInfo != 0) return &f;
  }
  return nullptr;
}

// Does not claim the entry: the caller must store a non-zero entryInfo before anything that can
// wait.
GatewayFind* FreeFindSlot() {
  for (GatewayFind& f : gatewayFinds) {
    if (f.entryInfo == 0) return &f;
  }
  return nullptr;
}

// A caller's record that a provider fills through a typed pointer: caller
// memory of `size` bytes at a 4-byte aligned address (the records' fields
// are dwords), else null.
template <typename Record>
Record* CallerRecord(uint32_t address, uint32_t size) {
  if (address % alignof(Record) != 0) return nullptr;
  return static_cast<Record*>(CallerBytes(address, size));
}

// Stores an output dword after a provider call, checking the address
// again: the caller's memory may have gone while the provider worked.
void PutCallerDword(uint32_t address, uint32_t value) {
  if (void* out = CallerBytes(address, 4)) WriteCallerDword(out, value);
}

uint32_t Call(const StorageProvider* p, uint32_t slot, const uint32_t* a) {
  switch (slot) {
    case SLOT_OPEN_VOLUME: {
      const char* path = CallerText(a[0], kMaxName);
      if (!path || !CallerBytes(a[2], 4)) return ERROR_INVALID_PARAMETER;
      uint32_t volume = 0;
      uint32_t r = p->openVolume(path, a[1], &volume);
      PutCallerDword(a[2], volume);
      return r;
    }
    case SLOT_CLOSE_VOLUME:
      return p->closeVolume(a[0]);
    case SLOT_OPEN_FILE: {
      const char* name = CallerText(a[1], kMaxName);
      if (!name || !CallerBytes(a[5], 4) || !CallerBytes(a[6], 4)) return ERROR_INVALID_PARAMETER;
      uint32_t f = 0, t = 0;
      uint32_t r = p->openFile(a[0], name, a[2], a[3], a[4], &f, &t);
      PutCallerDword(a[5], f);
      PutCallerDword(a[6], t);
      return r;
    }
    case SLOT_CLOSE_FILE:
      return p->closeFile(a[0]);
    case SLOT_SEEK:
      return p->seek(a[0], a[1], a[2]);
    case SLOT_PROVIDER_5:
      return p->slot5(a[0], a[1]);
    case SLOT_READ:
    case SLOT_WRITE: {
      bool setSize = slot == SLOT_WRITE && a[1] == 0 && a[2] == 0;  // a null write sets the size
      void* buffer = setSize ? nullptr : CallerBytes(a[1], a[2]);
      if ((!setSize && buffer == nullptr) || !CallerBytes(a[3], 4)) return ERROR_INVALID_PARAMETER;
      uint32_t n = 0;
      uint32_t r = slot == SLOT_READ ? p->read(a[0], buffer, a[2], &n) : p->write(a[0], buffer, a[2], &n);
      PutCallerDword(a[3], n);
      return r;
    }
    case SLOT_RENAME: {
      const char* from = CallerText(a[1], kMaxName);
      const char* to = CallerText(a[2], kMaxName);
      if (!from || !to) return ERROR_INVALID_PARAMETER;
      return p->rename(a[0], from, to);
    }
    case SLOT_DELETE: {
      const char* name = CallerText(a[1], kMaxName);
      if (!name) return ERROR_INVALID_PARAMETER;
      return p->deleteEntry(a[0], name);
    }
    case SLOT_FIND_FIRST: {
      const char* pattern = CallerText(a[1], kMaxName);
      auto* info = CallerRecord<EntryInfo>(a[3], ENTRY_INFO_SIZE);
      if (!pattern || !info || !CallerBytes(a[4], 4)) return ERROR_INVALID_PARAMETER;
      // Claimed before the call: another caller may come in while it waits.
      GatewayFind* claimed = FreeFindSlot();
      if (claimed == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
      *claimed = {0, a[3], p};
      uint32_t find = 0;
      uint32_t r = p->findFirst(a[0], pattern, a[2], info, &find);
      PutCallerDword(a[4], find);
      if (r == 0 && find != 0) {
        claimed->find = find;
      } else {
        *claimed = {};
      }
      return r;
    }
    case SLOT_FIND_NEXT: {
      GatewayFind* f = LookupFind(p, a[0]);
      if (f != nullptr && CallerBytes(f->entryInfo, ENTRY_INFO_SIZE) == nullptr) return ERROR_INVALID_PARAMETER;
      return p->findNext(a[0]);
    }
    case SLOT_FIND_CLOSE: {
      if (GatewayFind* f = LookupFind(p, a[0])) *f = {};
      return p->findClose(a[0]);
    }
    case SLOT_QUERY_ENTRY: {
      const char* name = CallerText(a[1], kMaxName);
      auto* info = CallerRecord<EntryInfo>(a[2], ENTRY_INFO_SIZE);
      if (!name || !info) return ERROR_INVALID_PARAMETER;
      return p->queryEntry(a[0], name, info);
    }
    case SLOT_QUERY_OPEN_ENTRY: {
      auto* info = CallerRecord<EntryInfo>(a[1], ENTRY_INFO_SIZE);
      if (!info) return ERROR_INVALID_PARAMETER;
      return p->queryOpenEntry(a[0], info);
    }
    case SLOT_ATTRIBUTES: {
      const char* name = CallerText(a[1], kMaxName);
      void* attributes = CallerBytes(a[3], 4);
      if (!name || !attributes) return ERROR_INVALID_PARAMETER;
      uint32_t value = ReadCallerDword(attributes);
      uint32_t r = p->attributes(a[0], name, a[2], &value);
      PutCallerDword(a[3], value);
      return r;
    }
    case SLOT_SET_DATE_TIME: {
      const char* name = CallerText(a[1], kMaxName);
      void* time = CallerBytes(a[3], 8);
      if (!name || !time) return ERROR_INVALID_PARAMETER;
      uint32_t words[2];
      __builtin_memcpy(words, time, 8);
      return p->setDateTime(a[0], name, a[2], words);
    }
    case SLOT_PROVIDER_17:
      return p->slot17(a[0], a[1], a[2], a[3]);
    case SLOT_PROVIDER_18:
      return p->slot18(a[0], a[1]);
    case SLOT_COMMIT:
      return p->commit(a[0]);
    case SLOT_VOLUME_INFORMATION: {
      auto* info = CallerRecord<VolumeInfo>(a[1], VOLUME_INFO_SIZE);
      if (!info) return ERROR_INVALID_PARAMETER;
      return p->volumeInformation(a[0], info);
    }
    case SLOT_PROVIDER_21:
      return p->slot21(a[0], a[1]);
    case SLOT_PROVIDER_22:
      return p->slot22(a[0]);
    case SLOT_PROVIDER_23:
      return p->slot23(a[0], a[1]);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

uint32_t CallProviderSlot(const uint8_t* request, uint32_t length) {
  if (length < 4) return ERROR_BAD_LENGTH;
  uint32_t handle = ReadCallerDword(request);
  // Checked before the rest of the length: a 4-byte request answers 6 for an unknown handle and 24
  // for a known one.
  if (FindVolumeByHandle(handle) == nullptr) return ERROR_INVALID_HANDLE;
  if (length < 8) return ERROR_BAD_LENGTH;
  uint32_t slot = ReadCallerDword(request + 4);
  if (slot >= STORAGE_PROVIDER_SLOTS) return ERROR_INVALID_FUNCTION;
  // A slot with 12 argument bytes needs a length of exactly 20 and fills args[0] to args[2]; the
  // rest stay 0.
  if (length - 8 != PROVIDER_ARGUMENT_BYTES[slot]) return ERROR_INVALID_PARAMETER;
  uint32_t args[7] = {};
  for (uint32_t i = 0; i < PROVIDER_ARGUMENT_BYTES[slot] / 4; ++i) args[i] = ReadCallerDword(request + 8 + 4 * i);
  // The volume stays attached while its provider works for the caller.
  Volume* volume = AcquireVolume(handle);
  // AcquireVolume can still answer null after the lookup above. Past this point ReleaseVolume must
  // run whatever the provider answers.
  if (volume == nullptr) return ERROR_INVALID_HANDLE;
  uint32_t r = Call(volume->provider, slot, args);
  ReleaseVolume(volume);
  return r;
}

}  // namespace vaultix
