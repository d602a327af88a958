#include "engine/volumes/file_services.h"

#include "engine/companions/provider_calls.h"
#include "engine/core/kernel_services.h"
#include "engine/core/lists.h"
#include "engine/core/ring0_file.h"
#include "engine/volumes/purge.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/strings.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

static_assert(STORED_COPY_SIZE == 4 + sizeof(EntryInfo));

// True when `text` ends within PATH_BUFFER_SIZE - 1 characters.
bool FitsPathBuffer(const char* text) {
  for (uint32_t i = 0; i < PATH_BUFFER_SIZE; ++i) {
    if (text[i] == 0) return true;
  }
  return false;
}

void PutDword(uint8_t* at, uint32_t value) { __builtin_memcpy(at, &value, 4); }

// The state of one stored-copy walk.
struct CopyQuery {
  char storeName[PATH_BUFFER_SIZE];
  char deletedName[PATH_BUFFER_SIZE];
  bool withDeleted;
  platform::FlatAddress output;
  uint32_t outputLength;
  uint32_t capacity;
  uint32_t needed;
  uint32_t count;
  bool outputGone;
};

// Asks the volume for one entry; counts it and writes it when it fits.
void QueryOne(CopyQuery* q, Volume* volume, const char* name) {
  EntryInfo info{};  // zeroed: bytes the provider leaves alone never carry engine memory out
  if (ProviderQueryEntry(volume->provider, volume->providerVolume, name, &info) != 0) return;
  q->needed += STORED_COPY_SIZE;
  if (q->needed > q->capacity || q->outputGone) return;
  // The caller's buffer may have gone while the provider waited.
  auto* out = static_cast<uint8_t*>(platform::FlatPointer(q->output, q->outputLength));
  if (out == nullptr) {
    q->outputGone = true;
    return;
  }
  uint8_t* entry = out + STORED_COPIES_HEADER + q->count * STORED_COPY_SIZE;
  PutDword(entry, volume->handle);
  __builtin_memcpy(entry + 4, &info, sizeof info);
  ++q->count;
}

uintptr_t QueryVolume(Volume* listed, uintptr_t data) {
  auto* q = reinterpret_cast<CopyQuery*>(data);
  // Held as a user across the provider's waits, so that a detach waits;
  // a volume already being detached is passed over.
  Volume* volume = AcquireVolume(listed->handle);
  if (volume == nullptr) return 0;
  QueryOne(q, volume, q->storeName);
  if (q->withDeleted) QueryOne(q, volume, q->deletedName);
  ReleaseVolume(volume);
  return 0;
}

}  // namespace

uint32_t FindStoredCopies(const char* path, platform::FlatAddress output, uint32_t outputLength) {
  // The store name would be cut, and so name another file.
  if (!FitsPathBuffer(path)) return ERROR_FILENAME_EXCED_RANGE;
  if (outputLength < STORED_COPIES_HEADER) return ERROR_INVALID_PARAMETER;
  auto* out = static_cast<uint8_t*>(platform::FlatPointer(output, outputLength));
  if (out == nullptr) return ERROR_INVALID_PARAMETER;

  CopyQuery q;
  q.output = output;
  q.outputLength = outputLength;
  uint32_t capacity;
  __builtin_memcpy(&capacity, out, 4);
  q.capacity = capacity < outputLength ? capacity : outputLength;
  q.needed = STORED_COPIES_HEADER;
  q.count = 0;
  q.outputGone = false;
  PutDword(out, q.needed);
  PutDword(out + 4, 0);
  // The path is caller memory: read it before the first wait.
  MakeStoreName(path, q.storeName);
  q.withDeleted = MakeDeletedName(q.storeName, q.deletedName) != 0;

  ForEachVolume(AsListCallback<Volume, QueryVolume>, reinterpret_cast<uintptr_t>(&q));

  out = static_cast<uint8_t*>(platform::FlatPointer(output, outputLength));
  if (out == nullptr || q.outputGone) return ERROR_INVALID_PARAMETER;
  PutDword(out, q.needed);
  PutDword(out + 4, q.count);
  if (q.needed > q.capacity) return ERROR_BUFFER_OVERFLOW;
  return q.count == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

namespace {

// The copy loop: from position 0 until a read answers 0 bytes or a step
// fails. Each round either ends the loop or moves the position on by at
// least one byte without passing 0xFFFFFFFF, so the loop always ends and
// never wraps to the start of the destination.
uint32_t CopyChunks(const StorageProvider* p, uint32_t file, uint32_t target, uint8_t* buffer) {
  uint32_t position = 0;
  for (;;) {
    if (uint32_t r = ProviderSeek(p, file, position)) return r;
    uint32_t count = 0;
    if (uint32_t r = ProviderRead(p, file, buffer, COPY_OUT_CHUNK, &count)) return r;
    if (count == 0) return ERROR_SUCCESS;
    if (count > COPY_OUT_CHUNK) return ERROR_BAD_LENGTH;                // more than the buffer holds
    if (count > 0xFFFFFFFFu - position) return ERROR_HANDLE_DISK_FULL;  // past the last 32-bit position
    uint32_t written = 0;
    if (uint32_t r = R0Write(target, buffer, position, count, &written)) return r;
    if (written != count) return ERROR_HANDLE_DISK_FULL;
    position += count;
  }
}

}  // namespace

uint32_t CopyOutOfStore(uint32_t volumeHandle, const char* entryName, const char* destination) {
  // Held as a user until the store file is closed: a detach waits for it.
  Volume* volume = AcquireVolume(volumeHandle);
  if (volume == nullptr) return ERROR_INVALID_HANDLE;
  uint32_t result = ERROR_SUCCESS;
  if (!FitsPathBuffer(entryName) || !FitsPathBuffer(destination)) {
    result = ERROR_FILENAME_EXCED_RANGE;
  } else {
    const StorageProvider* p = volume->provider;
    uint32_t file = 0, taken = 0;
    result = ProviderOpenFile(p, volume->providerVolume, entryName, 0, 1, 0, &file, &taken);
    if (result == ERROR_SUCCESS) {
      uint32_t target = 0;
      result = R0Open(destination, R0_MODE_READ_WRITE, R0_ACTION_CREATE_OR_REPLACE, &target);
      if (result == ERROR_SUCCESS) {
        auto* buffer = static_cast<uint8_t*>(MemAllocZero(COPY_OUT_CHUNK));
        if (buffer == nullptr) {
          result = ERROR_NOT_ENOUGH_MEMORY;
        } else {
          result = CopyChunks(p, file, target, buffer);
          MemFree(buffer);
        }
        R0Close(target);
      }
      ProviderCloseFile(p, file);
    }
  }
  ReleaseVolume(volume);
  return result;
}

}  // namespace vaultix
