// The handle tables: one per kind of record. A handle is
//   bits 28-31 the kind, bits 12-27 the slot's generation, bits 0-11 the slot,
// so a handle of another kind, of a closed record whose slot was reused, or
// one made up names nothing. The tables are changed under one mutex that
// is never held across a waiting call.
#include <mutex>

#include "platform/heap.h"
#include "platform/thread_safety.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

constexpr uint32_t kSlotBits = 12;
constexpr uint32_t kGenerationBits = 16;
constexpr uint32_t kKindShift = kSlotBits + kGenerationBits;

struct Slot {
  Record* record;
  uint16_t generation;
};

struct Table {
  uint32_t capacity;
  uint32_t next;  // where the search for a free slot starts
  Slot* slots;
};

constexpr uint32_t kVolumeSlots = 64;
constexpr uint32_t kFileSlots = 4096;
constexpr uint32_t kFindSlots = 1024;
static_assert(kFileSlots <= (1u << kSlotBits));

Mutex g_tablesMutex;
uint32_t g_openCount GUARDED_BY(g_tablesMutex) = 0;
Slot g_volumeSlots[kVolumeSlots];
Slot g_fileSlots[kFileSlots];
Slot g_findSlots[kFindSlots];
Table g_tables[3] GUARDED_BY(g_tablesMutex) = {
    {kVolumeSlots, 0, g_volumeSlots}, {kFileSlots, 0, g_fileSlots}, {kFindSlots, 0, g_findSlots}};

Table& TableOf(RecordKind kind) { return g_tables[static_cast<uint32_t>(kind) - 1]; }

uint32_t MakeHandle(RecordKind kind, uint32_t slot, uint16_t generation) {
  return (static_cast<uint32_t>(kind) << kKindShift) | (uint32_t{generation} << kSlotBits) | slot;
}

// The slot an open handle of `kind` names, or nullptr. Mutex held.
Slot* Lookup(RecordKind kind, uint32_t handle) {
  if (handle >> kKindShift != static_cast<uint32_t>(kind)) return nullptr;
  Table& t = TableOf(kind);
  uint32_t index = handle & ((1u << kSlotBits) - 1);
  auto generation = static_cast<uint16_t>(handle >> kSlotBits);
  if (index >= t.capacity) return nullptr;
  Slot& s = t.slots[index];
  if (s.record == nullptr || s.generation != generation) return nullptr;
  return &s;
}

uint32_t EndRecord(Record* record) {
  switch (record->kind) {
    case RecordKind::kVolume:
      return EndVolume(reinterpret_cast<VolumeRecord*>(record));
    case RecordKind::kFile:
      return EndFile(reinterpret_cast<FileRecord*>(record));
    case RecordKind::kFind:
      return EndFind(reinterpret_cast<FindRecord*>(record));
  }
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t AddRecord(Record* record, uint32_t* handle) {
  *handle = 0;
  MutexLock lock(g_tablesMutex);
  Table& t = TableOf(record->kind);
  for (uint32_t n = 0; n < t.capacity; ++n) {
    uint32_t index = (t.next + n) % t.capacity;
    Slot& s = t.slots[index];
    if (s.record != nullptr) continue;
    // Generation 0 is never handed out, so a handle is never 0.
    s.generation = static_cast<uint16_t>(s.generation + 1);
    if (s.generation == 0) s.generation = 1;
    s.record = record;
    record->uses = 1;
    t.next = (index + 1) % t.capacity;
    ++g_openCount;
    *handle = MakeHandle(record->kind, index, s.generation);
    return ERROR_SUCCESS;
  }
  return ERROR_TOO_MANY_OPEN_FILES;
}

Record* PinRecord(RecordKind kind, uint32_t handle) {
  MutexLock lock(g_tablesMutex);
  Slot* s = Lookup(kind, handle);
  if (s == nullptr) return nullptr;
  ++s->record->uses;
  return s->record;
}

Record* RemoveRecord(RecordKind kind, uint32_t handle) {
  MutexLock lock(g_tablesMutex);
  Slot* s = Lookup(kind, handle);
  if (s == nullptr) return nullptr;
  Record* record = s->record;
  s->record = nullptr;
  --g_openCount;
  return record;
}

uint32_t ReleaseRecord(Record* record) {
  bool last;
  {
    MutexLock lock(g_tablesMutex);
    last = --record->uses == 0;
  }
  return last ? EndRecord(record) : ERROR_SUCCESS;
}

uint32_t OpenHandleCount() {
  MutexLock lock(g_tablesMutex);
  return g_openCount;
}

void* AllocateRecord(uint32_t size) { return vmm::HeapAllocate(size, vmm::HEAPZEROINIT); }

void FreeRecord(void* record) { vmm::HeapFree(record, 0); }

}  // namespace vaultix::dirstore
