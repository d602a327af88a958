// The PostgreSQL store's StorageProvider table: its 24 slots and the methods in
// them (volumes.cpp, files.cpp, entries.cpp, deleted.cpp, find.cpp).
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

// The slots without a meaning in this store.
uint32_t Unused1(uint32_t) { return ERROR_INVALID_FUNCTION; }
uint32_t Unused2(uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }
uint32_t Unused4(uint32_t, uint32_t, uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }

// Slot 21: a figure for status reports (pg_store.h).
uint32_t Figure(uint32_t what, uint32_t) { return StoreFigure(what); }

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
    .slot17 = Unused4,
    .slot18 = Unused2,
    .commit = Commit,
    .volumeInformation = VolumeInformation,
    .slot21 = Figure,
    .slot22 = Unused1,
    .slot23 = Unused2,
};

}  // namespace

const StorageProvider& ProviderTable() { return kTable; }

}  // namespace vaultix::pgstore
