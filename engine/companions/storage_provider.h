// The storage provider interface: the table of 24 methods that a companion
// driver hands out for its kind of store, and the two records its methods
// fill. The engine reaches a store only through this table.
//
// Every method answers a Win32 code, 0 for success. Handles (volume, file,
// find) are 32-bit values handed out by the provider and validated by it on
// every use. Names are relative to the store root and never lead outside
// it. Methods do host I/O and can wait.
#pragma once

#include <cstdint>

#include "engine/companions/provider_slots.h"

namespace vaultix {

// The record of one store entry (0x124 bytes): find first/next, query
// entry, query open entry.
struct EntryInfo {
  uint32_t attributes;  // bit 0x80: the update marker the engine sets and clears
  uint32_t stamp[2];    // Win32 file time, low then high (offset 4, unaligned as a u64)
  uint8_t passThrough[16];
  uint32_t size;   // bytes
  char name[260];  // relative to the store root for find results
};
static_assert(sizeof(EntryInfo) == 0x124);

// The record of volume information (0x124 bytes); the caller sets `size`.
struct VolumeInfo {
  uint32_t size;  // 0x124, set by the caller
  uint8_t provider0[12];
  uint32_t parameter;  // offset 16
  uint32_t provider1;
  uint32_t totalKB;  // offset 24
  uint32_t usedKB;   // offset 28
  uint8_t provider2[0x124 - 32];
};
static_assert(sizeof(VolumeInfo) == 0x124);

constexpr uint32_t ENTRY_INFO_SIZE = 0x124;
constexpr uint32_t VOLUME_INFO_SIZE = 0x124;

// Which date set-date/time (SLOT_SET_DATE_TIME) sets.
constexpr uint32_t DATETIME_CREATION = 7;
constexpr uint32_t DATETIME_LAST_WRITE = 3;
constexpr uint32_t DATETIME_LAST_ACCESS = 5;

// The table, in slot order (provider_slots.h). The SLOT_PROVIDER_* slots
// are the provider's own (reachable from ring 3 only); their arguments are
// plain 32-bit values.
struct StorageProvider {
  uint32_t (*openVolume)(const char* storePath, uint32_t volumeArgument, uint32_t* volume);  // 0
  uint32_t (*closeVolume)(uint32_t volume);                                                  // 1
  uint32_t (*openFile)(uint32_t volume, const char* name, uint32_t accessMode, uint32_t action, uint32_t attributes,
                       uint32_t* file, uint32_t* actionTaken);                             // 2
  uint32_t (*closeFile)(uint32_t file);                                                    // 3
  uint32_t (*seek)(uint32_t file, uint32_t position, uint32_t origin);                     // 4
  uint32_t (*slot5)(uint32_t a, uint32_t b);                                               // 5
  uint32_t (*read)(uint32_t file, void* buffer, uint32_t length, uint32_t* count);         // 6
  uint32_t (*write)(uint32_t file, const void* buffer, uint32_t length, uint32_t* count);  // 7
  uint32_t (*rename)(uint32_t volume, const char* oldName, const char* newName);           // 8
  uint32_t (*deleteEntry)(uint32_t volume, const char* name);                              // 9
  uint32_t (*findFirst)(uint32_t volume, const char* pattern, uint32_t attributeMask, EntryInfo* info,
                        uint32_t* find);  // 10
  uint32_t (*findNext)(uint32_t find);    // fills the EntryInfo given to find first                      // 11
  uint32_t (*findClose)(uint32_t find);   // 12
  uint32_t (*queryEntry)(uint32_t volume, const char* name, EntryInfo* info);                            // 13
  uint32_t (*queryOpenEntry)(uint32_t file, EntryInfo* info);                                            // 14
  uint32_t (*attributes)(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes);         // 15
  uint32_t (*setDateTime)(uint32_t volume, const char* name, uint32_t which, const uint32_t* fileTime);  // 16
  uint32_t (*slot17)(uint32_t a, uint32_t b, uint32_t c, uint32_t d);  // 17: set open times (provider_slots.h)
  uint32_t (*slot18)(uint32_t a, uint32_t b);                          // 18
  uint32_t (*commit)(uint32_t file);                                   // 19
  uint32_t (*volumeInformation)(uint32_t volume, VolumeInfo* info);    // 20
  uint32_t (*slot21)(uint32_t a, uint32_t b);                          // 21
  uint32_t (*slot22)(uint32_t a);                                      // 22
  uint32_t (*slot23)(uint32_t a, uint32_t b);                          // 23
};

// Argument bytes of each slot, as ring 3 passes them through the gateway.
constexpr uint8_t PROVIDER_ARGUMENT_BYTES[STORAGE_PROVIDER_SLOTS] = {
    12, 4, 28, 4, 12, 8, 16, 16, 12, 8, 20, 4, 4, 12, 8, 16, 16, 16, 8, 4, 8, 8, 4, 8,
};

// The interface version a provider's service 0 answers.
constexpr uint32_t PROVIDER_INTERFACE_VERSION = 0x100;

}  // namespace vaultix
