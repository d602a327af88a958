#include "engine/capture/untracked_opens.h"

#include "engine/core/kernel_services.h"
#include "engine/volumes/strings.h"

namespace vaultix {

namespace {

// Self-linked in static data, like the engine's other list heads.
ListLink untrackedOpenList{&untrackedOpenList, &untrackedOpenList};

UntrackedOpen* First() {
  return untrackedOpenList.next == &untrackedOpenList ? nullptr
                                                      : reinterpret_cast<UntrackedOpen*>(untrackedOpenList.next);
}

UntrackedOpen* Next(UntrackedOpen* open) {
  return open->links.next == &untrackedOpenList ? nullptr : reinterpret_cast<UntrackedOpen*>(open->links.next);
}

// Accepts at most 259 characters, because the loop also copies the terminating zero. A longer path
// is refused before the destination is touched.
bool CopyPath(const char* path, char* destination) {
  uint32_t length = StringLength(path);
  if (length >= PATH_BUFFER_SIZE) return false;
  for (uint32_t i = 0; i <= length; ++i) destination[i] = path[i];
  return true;
}

// The record's own address serves as the wait ID, so the remover and the last writer agree on it
// without a stored field.
WaitId DrainId(UntrackedOpen* open) { return reinterpret_cast<WaitId>(open); }

// Incremented before use, so the first record gets 1 and 0 means that none was made yet.
uint32_t lastSerial = 0;

// Records come from a pool in the driver's own data while it has room, so
// that an open of an unprotected file costs no heap call (the heap is a
// waiting service: each call hands the processor on and back); only opens
// beyond the pool's room take heap blocks. Bit i of poolFree set: slot i
// is free.
constexpr uint32_t kPoolSlots = 64;
UntrackedOpen pool[kPoolSlots];
uint64_t poolFree = ~uint64_t{0};

// Takes the lowest free slot: with poolFree at binary 1100, i is 2 and 1000 remains. The test for
// 0 must come first, since counting trailing zeros of 0 is undefined.
UntrackedOpen* TakePoolSlot() {
  if (poolFree == 0) return nullptr;
  uint32_t i = static_cast<uint32_t>(__builtin_ctzll(poolFree));
  poolFree &= poolFree - 1;
  // A reused slot still holds its previous record, so it is cleared to match what MemAllocZero
  // gives.
  auto* bytes = reinterpret_cast<uint8_t*>(&pool[i]);
  for (uint32_t k = 0; k < sizeof(UntrackedOpen); ++k) bytes[k] = 0;
  return &pool[i];
}

// Returns a record's memory to where it came from.
void FreeRecord(UntrackedOpen* open) {
  // The address alone tells pool slots from heap blocks, so a record needs no origin flag.
  if (open >= pool && open < pool + kPoolSlots) {
    poolFree |= uint64_t{1} << (open - pool);
  } else {
    MemFree(open);
  }
}

}  // namespace

UntrackedOpen* AddUntrackedOpen(const char* path, uint32_t resource, uint32_t fileHandle, uint32_t openFlags) {
  // Checked before any memory is taken, so a refused path costs neither a slot nor a heap block.
  if (StringLength(path) >= PATH_BUFFER_SIZE) return nullptr;
  void* block = TakePoolSlot();
  if (block == nullptr) block = MemAllocZero(sizeof(UntrackedOpen));
  if (block == nullptr) return nullptr;
  return AddUntrackedOpenInto(block, path, resource, fileHandle, openFlags);
}

UntrackedOpen* AddUntrackedOpenInto(void* block, const char* path, uint32_t resource, uint32_t fileHandle,
                                    uint32_t openFlags) {
  auto* open = static_cast<UntrackedOpen*>(block);
  ListInit(&open->links);
  open->tag = TAG_UNTRACKED_OPEN;
  open->resource = resource;
  open->fileHandle = fileHandle;
  open->openFlags = openFlags;
  open->serial = ++lastSerial;
  CopyPath(path, open->path);
  ListAppend(&untrackedOpenList, &open->links);
  return open;
}

uint32_t UntrackedOpenSerial() { return lastSerial; }

// The serial limit leaves out records made after the caller read UntrackedOpenSerial, so opens
// added during a wait do not change the count.
uint32_t CountUntrackedOpensOf(const char* path, uint32_t maxSerial) {
  uint32_t count = 0;
  for (UntrackedOpen* open = First(); open != nullptr; open = Next(open)) {
    if (open->serial <= maxSerial && CompareNoCase(open->path, path) == 0) ++count;
  }
  return count;
}

UntrackedOpen* TakeUntrackedOpenOf(const char* path, uint32_t maxSerial) {
  for (UntrackedOpen* open = First(); open != nullptr; open = Next(open)) {
    if (open->serial <= maxSerial && CompareNoCase(open->path, path) == 0) {
      ListRemove(&open->links);
      open->tag = 0;
      return open;
    }
  }
  return nullptr;
}

void FreeTakenUntrackedOpen(UntrackedOpen* open) {
  // Tested again after every wake, and the flag is set anew each time because EndUntrackedWrite
  // clears it.
  while (open->writesInFlight != 0) {
    open->removerWaiting = 1;
    WaitOnId(DrainId(open));
  }
  FreeRecord(open);
}

UntrackedOpen* FindUntrackedOpen(uint32_t fileHandle, uint32_t resource) {
  for (UntrackedOpen* open = First(); open != nullptr; open = Next(open)) {
    if (open->fileHandle == fileHandle && open->resource == resource) return open;
  }
  return nullptr;
}

UntrackedOpen* FindUntrackedOpenOf(const char* path) {
  for (UntrackedOpen* open = First(); open != nullptr; open = Next(open)) {
    if (CompareNoCase(open->path, path) == 0) return open;
  }
  return nullptr;
}

void RemoveUntrackedOpen(UntrackedOpen* open) {
  ListRemove(&open->links);
  open->tag = 0;
  FreeTakenUntrackedOpen(open);
}

// Searches again from the head after each removal, because the removal can wait and the list may
// have changed by then.
void RemoveUntrackedOpensOf(const char* path) {
  while (UntrackedOpen* open = FindUntrackedOpenOf(path)) RemoveUntrackedOpen(open);
}

void RemoveAllUntrackedOpens() {
  while (UntrackedOpen* open = First()) RemoveUntrackedOpen(open);
}

// Paths are changed in place, so each record keeps its serial and its position in the list.
void RenameUntrackedOpens(const char* source, const char* destination) {
  for (UntrackedOpen* open = First(); open != nullptr; open = Next(open)) {
    if (CompareNoCase(open->path, source) == 0) CopyPath(destination, open->path);
  }
}

void RenameUntrackedOpensBeneath(const char* source, const char* destination, uint32_t maxSerial) {
  const uint32_t sourceLength = StringLength(source), destinationLength = StringLength(destination);
  for (;;) {
    UntrackedOpen* tooLong = nullptr;
    for (UntrackedOpen* open = First(); open != nullptr; open = Next(open)) {
      if (open->serial > maxSerial || CompareNoCaseBounded(open->path, source, sourceLength) != 0 ||
          open->path[sourceLength] != '\\') {
        continue;
      }
      if (destinationLength + StringLength(open->path) - sourceLength >= sizeof open->path) {
        tooLong = open;
        break;
      }
      char moved[sizeof open->path];
      StringCopy(moved, destination);
      StringAppend(moved, open->path + sourceLength);
      CopyPath(moved, open->path);
    }
    if (tooLong == nullptr) return;
    RemoveUntrackedOpen(tooLong);
  }
}

// Finding and counting happen without a wait between them, so a remover cannot free the record in
// the gap.
UntrackedOpen* BeginUntrackedWrite(uint32_t fileHandle, uint32_t resource) {
  UntrackedOpen* open = FindUntrackedOpen(fileHandle, resource);
  if (open != nullptr) ++open->writesInFlight;
  return open;
}

void EndUntrackedWrite(UntrackedOpen* open) {
  // With two writes in flight, the first end brings the count to 1 and wakes nobody; the second
  // brings it to 0 and wakes a waiting remover.
  if (--open->writesInFlight == 0 && open->removerWaiting != 0) {
    // Cleared before the wake, since the record belongs to the remover afterwards and may be
    // freed.
    open->removerWaiting = 0;
    WakeId(DrainId(open));
  }
}

uint32_t UntrackedOpenCount() {
  uint32_t count = 0;
  for (UntrackedOpen* open = First(); open != nullptr; open = Next(open)) ++count;
  return count;
}

}  // namespace vaultix
