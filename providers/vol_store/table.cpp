// The volume store's StorageProvider table: its 24 slots and the methods in
// them (volumes.cpp, files.cpp, entries.cpp, deleted.cpp, find.cpp,
// open_times.cpp).
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {

// SLOT_SET_OPEN_TIMES (open_times.cpp).
uint32_t SetOpenTimes(uint32_t file, uint32_t low, uint32_t high, uint32_t reserved);

namespace {

// The slots without a meaning in this store.
uint32_t Unused1(uint32_t) { return ERROR_INVALID_FUNCTION; }
uint32_t Unused2(uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }

const StorageProvider kTable = {
    .openVolume = OpenVolume,
    .closeVolume = CloseVolume,
    .openFile = OpenFile,
    .closeFile = CloseFile,
    .seek = Seek,
    .slot5 = Unused2,
    .read = Read,
    .write = Write,
    .rename = Rename,
    .deleteEntry = Delete,
    .findFirst = FindFirst,
    .findNext = FindNext,
    .findClose = FindClose,
    .queryEntry = QueryEntry,
    .queryOpenEntry = QueryOpenEntry,
    .attributes = Attributes,
    .setDateTime = SetDateTime,
    .slot17 = SetOpenTimes,
    .slot18 = Unused2,
    .commit = Commit,
    .volumeInformation = VolumeInformation,
    .slot21 = Unused2,
    .slot22 = Unused1,
    .slot23 = Unused2,
};

}  // namespace

// The table is a constant with static lifetime, so the reference stays valid for as long as the
// module is loaded.
const StorageProvider& ProviderTable() { return kTable; }

}  // namespace vaultix::volstore
