// The slot numbers of the storage provider table (storage_provider.h),
// named once for the engine, the providers and every ring-3 caller of the
// provider gateway (CONTROL_CALL_PROVIDER). A slot's number is its place
// in the table; PROVIDER_ARGUMENT_BYTES gives its argument bytes.
#pragma once

#include <cstdint>

namespace vaultix {

enum ProviderSlot : uint32_t {
  SLOT_OPEN_VOLUME = 0,        // store path, volume argument -> volume handle
  SLOT_CLOSE_VOLUME = 1,       // volume handle
  SLOT_OPEN_FILE = 2,          // volume, name, access, action, attributes -> file, action taken
  SLOT_CLOSE_FILE = 3,         // file handle
  SLOT_SEEK = 4,               // file, position, origin
  SLOT_PROVIDER_5 = 5,         // the provider's own: two dwords
  SLOT_READ = 6,               // file, buffer, length -> count
  SLOT_WRITE = 7,              // file, buffer, length -> count (null buffer, 0: sets the size)
  SLOT_RENAME = 8,             // volume, old name, new name
  SLOT_DELETE = 9,             // volume, name
  SLOT_FIND_FIRST = 10,        // volume, pattern, attribute mask, EntryInfo -> find handle
  SLOT_FIND_NEXT = 11,         // find handle; fills the find-first EntryInfo
  SLOT_FIND_CLOSE = 12,        // find handle
  SLOT_QUERY_ENTRY = 13,       // volume, name -> EntryInfo
  SLOT_QUERY_OPEN_ENTRY = 14,  // file -> EntryInfo
  SLOT_ATTRIBUTES = 15,        // volume, name, set -> attributes (read or written)
  SLOT_SET_DATE_TIME = 16,     // volume, name, which date, file time
  // The product's own slot, served by both of its providers: file, time
  // low, time high, 0 -> sets the open file's creation, last-write and
  // last-access times to that Win32 file time in one call (5 for a file not
  // opened for writing, 87 for a last argument other than 0). A provider
  // without it answers 1, and the engine sets the times by name
  // (SLOT_SET_DATE_TIME, three calls) instead.
  SLOT_SET_OPEN_TIMES = 17,
  SLOT_PROVIDER_17 = SLOT_SET_OPEN_TIMES,  // the gateway's name for the slot: ring 3 reaches it too
  SLOT_PROVIDER_18 = 18,                   // the provider's own: two dwords
  SLOT_COMMIT = 19,                        // file handle
  SLOT_VOLUME_INFORMATION = 20,            // volume -> VolumeInfo
  SLOT_PROVIDER_21 = 21,                   // the provider's own: two dwords
  SLOT_PROVIDER_22 = 22,                   // the provider's own: one dword
  SLOT_PROVIDER_23 = 23,                   // the provider's own: two dwords
};

// How many slots the table has.
constexpr uint32_t STORAGE_PROVIDER_SLOTS = SLOT_PROVIDER_23 + 1;

}  // namespace vaultix
