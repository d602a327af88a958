// The method table. Every entry point runs its method as ring-0 code,
// holding the processor (nesting when the caller holds it already, as the
// engine does), so the records' fields change only between waiting calls.
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

// Can wait: while another open or close of the same root is taking or letting go of the lock,
// AcquireHold blocks on that hold and then looks again. Unless `volume` itself is null, it holds 0
// after a refusal.
uint32_t SlotOpenVolume(const char* storePath, uint32_t volumeArgument, uint32_t* volume) {
  // Named so that it lives until the call's result is computed; an unnamed temporary would end at
  // its semicolon, before the method runs. The same goes for the slots below.
  platform::Ring0Scope ring0;
  return OpenVolume(storePath, volumeArgument, volume);
}

// Volumes of one root share a hold unless they inspect: with two open, the first release takes the
// count from 2 to 1 and keeps the lock, and the second closes the lock file.
uint32_t SlotCloseVolume(uint32_t volume) {
  platform::Ring0Scope ring0;
  return CloseVolume(volume);
}

uint32_t SlotOpenFile(uint32_t volume, const char* name, uint32_t accessMode, uint32_t action, uint32_t attributes,
                      uint32_t* file, uint32_t* actionTaken) {
  platform::Ring0Scope ring0;
  return OpenFile(volume, name, accessMode, action, attributes, file, actionTaken);
}

uint32_t SlotCloseFile(uint32_t file) {
  platform::Ring0Scope ring0;
  return CloseFile(file);
}

uint32_t SlotSeek(uint32_t file, uint32_t position, uint32_t origin) {
  platform::Ring0Scope ring0;
  return Seek(file, position, origin);
}

uint32_t SlotRead(uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
  platform::Ring0Scope ring0;
  return Read(file, buffer, length, count);
}

uint32_t SlotWrite(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
  platform::Ring0Scope ring0;
  return Write(file, buffer, length, count);
}

uint32_t SlotRename(uint32_t volume, const char* oldName, const char* newName) {
  platform::Ring0Scope ring0;
  return Rename(volume, oldName, newName);
}

uint32_t SlotDelete(uint32_t volume, const char* name) {
  platform::Ring0Scope ring0;
  return DeleteEntry(volume, name);
}

uint32_t SlotFindFirst(uint32_t volume, const char* pattern, uint32_t attributeMask, EntryInfo* info, uint32_t* find) {
  platform::Ring0Scope ring0;
  return FindFirst(volume, pattern, attributeMask, info, find);
}

// Takes the find handle alone; the EntryInfo is passed only to SlotFindFirst.
uint32_t SlotFindNext(uint32_t find) {
  platform::Ring0Scope ring0;
  return FindNext(find);
}

uint32_t SlotFindClose(uint32_t find) {
  platform::Ring0Scope ring0;
  return FindClose(find);
}

uint32_t SlotQueryEntry(uint32_t volume, const char* name, EntryInfo* info) {
  platform::Ring0Scope ring0;
  return QueryEntry(volume, name, info);
}

uint32_t SlotQueryOpenEntry(uint32_t file, EntryInfo* info) {
  platform::Ring0Scope ring0;
  return QueryOpenEntry(file, info);
}

uint32_t SlotAttributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes) {
  platform::Ring0Scope ring0;
  return Attributes(volume, name, set, attributes);
}

uint32_t SlotSetDateTime(uint32_t volume, const char* name, uint32_t which, const uint32_t* fileTime) {
  platform::Ring0Scope ring0;
  return SetDateTime(volume, name, which, fileTime);
}

uint32_t SlotCommit(uint32_t file) {
  platform::Ring0Scope ring0;
  return Commit(file);
}

// The caller sets info->size to VOLUME_INFO_SIZE beforehand, or gets ERROR_BAD_LENGTH. The method
// walks the store's entries on each call, so its cost grows with them. Sizes round up per entry:
// files of 1 and 1025 bytes give a usedKB of 1 + 2 = 3.
uint32_t SlotVolumeInformation(uint32_t volume, VolumeInfo* info) {
  platform::Ring0Scope ring0;
  return VolumeInformation(volume, info);
}

uint32_t SlotSetOpenTimes(uint32_t file, uint32_t low, uint32_t high, uint32_t reserved) {
  platform::Ring0Scope ring0;
  return SetOpenTimes(file, low, high, reserved);
}

// The slots without a meaning in this store.
uint32_t Unused1(uint32_t) { return ERROR_INVALID_FUNCTION; }
// Separate from Unused1 because a slot's pointer type fixes its parameter count.
uint32_t Unused2(uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }

// Slots without a meaning still get a function, since a member left out here would be a null
// pointer to whoever calls through it. The initializers have to keep the order of
// StorageProvider's members.
const StorageProvider kTable = {
    .openVolume = SlotOpenVolume,
    .closeVolume = SlotCloseVolume,
    .openFile = SlotOpenFile,
    .closeFile = SlotCloseFile,
    .seek = SlotSeek,
    .slot5 = Unused2,
    .read = SlotRead,
    .write = SlotWrite,
    .rename = SlotRename,
    .deleteEntry = SlotDelete,
    .findFirst = SlotFindFirst,
    .findNext = SlotFindNext,
    .findClose = SlotFindClose,
    .queryEntry = SlotQueryEntry,
    .queryOpenEntry = SlotQueryOpenEntry,
    .attributes = SlotAttributes,
    .setDateTime = SlotSetDateTime,
    .slot17 = SlotSetOpenTimes,
    .slot18 = Unused2,
    .commit = SlotCommit,
    .volumeInformation = SlotVolumeInformation,
    .slot21 = Unused2,
    .slot22 = Unused1,
    .slot23 = Unused2,
};

}  // namespace

// The table is constant and static: callers share one address and have nothing to free.
const StorageProvider* DirStoreTable() { return &kTable; }

}  // namespace vaultix::dirstore
