// One wrapper per provider slot: every call of the engine into a store goes
// through these, never by indexing the table at the call site, so the
// argument conventions live in one place. All can wait.
#pragma once

#include <cstdint>

#include "engine/companions/storage_provider.h"

namespace vaultix {

inline uint32_t ProviderOpenVolume(const StorageProvider* p, const char* storePath, uint32_t argument,
                                   uint32_t* volume) {
  return p->openVolume(storePath, argument, volume);
}
inline uint32_t ProviderCloseVolume(const StorageProvider* p, uint32_t volume) { return p->closeVolume(volume); }
inline uint32_t ProviderOpenFile(const StorageProvider* p, uint32_t volume, const char* name, uint32_t accessMode,
                                 uint32_t action, uint32_t attributes, uint32_t* file, uint32_t* actionTaken) {
  return p->openFile(volume, name, accessMode, action, attributes, file, actionTaken);
}
inline uint32_t ProviderCloseFile(const StorageProvider* p, uint32_t file) { return p->closeFile(file); }
inline uint32_t ProviderSeek(const StorageProvider* p, uint32_t file, uint32_t position) {
  return p->seek(file, position, 0);
}
inline uint32_t ProviderRead(const StorageProvider* p, uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
  return p->read(file, buffer, length, count);
}
inline uint32_t ProviderWrite(const StorageProvider* p, uint32_t file, const void* buffer, uint32_t length,
                              uint32_t* count) {
  return p->write(file, buffer, length, count);
}
inline uint32_t ProviderRename(const StorageProvider* p, uint32_t volume, const char* from, const char* to) {
  return p->rename(volume, from, to);
}
inline uint32_t ProviderDelete(const StorageProvider* p, uint32_t volume, const char* name) {
  return p->deleteEntry(volume, name);
}
inline uint32_t ProviderFindFirst(const StorageProvider* p, uint32_t volume, const char* pattern, uint32_t mask,
                                  EntryInfo* info, uint32_t* find) {
  return p->findFirst(volume, pattern, mask, info, find);
}
inline uint32_t ProviderFindNext(const StorageProvider* p, uint32_t find) { return p->findNext(find); }
inline uint32_t ProviderFindClose(const StorageProvider* p, uint32_t find) { return p->findClose(find); }
inline uint32_t ProviderQueryEntry(const StorageProvider* p, uint32_t volume, const char* name, EntryInfo* info) {
  return p->queryEntry(volume, name, info);
}
inline uint32_t ProviderQueryOpenEntry(const StorageProvider* p, uint32_t file, EntryInfo* info) {
  return p->queryOpenEntry(file, info);
}
inline uint32_t ProviderGetAttributes(const StorageProvider* p, uint32_t volume, const char* name,
                                      uint32_t* attributes) {
  return p->attributes(volume, name, 0, attributes);
}
inline uint32_t ProviderSetAttributes(const StorageProvider* p, uint32_t volume, const char* name,
                                      uint32_t attributes) {
  return p->attributes(volume, name, 1, &attributes);
}
inline uint32_t ProviderSetDateTime(const StorageProvider* p, uint32_t volume, const char* name, uint32_t which,
                                    const uint32_t* fileTime) {
  return p->setDateTime(volume, name, which, fileTime);
}
// The open file's three times set to `fileTime` (low, high) in one call;
// 1 from a provider that does not serve the slot.
inline uint32_t ProviderSetOpenTimes(const StorageProvider* p, uint32_t file, const uint32_t* fileTime) {
  return p->slot17(file, fileTime[0], fileTime[1], 0);
}
inline uint32_t ProviderCommit(const StorageProvider* p, uint32_t file) { return p->commit(file); }
inline uint32_t ProviderVolumeInformation(const StorageProvider* p, uint32_t volume, VolumeInfo* info) {
  return p->volumeInformation(volume, info);
}

}  // namespace vaultix
