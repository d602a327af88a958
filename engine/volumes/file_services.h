// Ring-3 file services: finding every stored copy of a path and copying a
// store entry out to an ordinary file.
//
// Both run on the ring-3 caller's thread and keep nothing between
// requests. Each volume they use is held as a user (AcquireVolume) while
// its provider is called, so a detach arriving on another thread waits for
// them; a volume already being detached is passed over.
#pragma once

#include <cstdint>

#include "platform/flat_memory.h"

namespace vaultix {

// Bytes of one entry of the stored-copy answer: the volume handle, then the
// provider's EntryInfo of the copy, copied whole.
constexpr uint32_t STORED_COPY_SIZE = 0x128;
// The answer's header: the capacity (on input) / needed size (on output),
// then the number of entries written.
constexpr uint32_t STORED_COPIES_HEADER = 8;
// The buffer of one copy out of a store.
constexpr uint32_t COPY_OUT_CHUNK = 0x4000;

// Looks up `path` (NUL-terminated) in every attached volume, in list order:
// its store copy, then its deleted copy ("DELETED\" + store name, in the
// shortened form the stores file it under where that would not fit 259
// characters, MakeDeletedName). The answer goes to the
// caller's buffer at flat address `output`, `outputLength` bytes, whose
// first dword holds its capacity on input (never taken as more than
// outputLength): the needed size (8 + 0x128 per copy found), the count,
// then one entry per copy found that fits, in the order found. The buffer
// is caller memory that may go away while a provider is asked, so it is
// looked up again before every write. Answers 0; 2 when no copy exists;
// 111 when the full answer does not fit (the entries that fit are written,
// the first dword holds the needed size); 206 for a path over 259
// characters and 87 for an output buffer that is not caller memory of at
// least 8 bytes, both with nothing written; 87 when the buffer went away
// during the walk (what was written stays). Can wait.
uint32_t FindStoredCopies(const char* path, platform::FlatAddress output, uint32_t outputLength);

// Copies the entry `entryName` (a store name, or "DELETED\" + a store name;
// passed to the provider as given) of the volume named by ring-3 handle
// `volumeHandle` into the file `destination`, which is created or replaced.
// Both texts are NUL-terminated, at most 259 characters. The caller makes
// sure that the hook passes this thread's own file requests on (it holds a
// thread slot), so that the destination's writes are not captured.
// Answers 0; 6 for a handle that is not an attached volume (or one being
// detached); 206 for a text over 259 characters; the provider's error when
// the entry cannot be opened; R0Open's error (with 0x8000) when the
// destination cannot be opened, the entry then closed; 8 when no copy
// buffer can be had, both files closed and the destination left as
// created; the error of a failing seek, read or write, and 39 for a short
// write, the destination holding what was written so far. Positions are
// 32-bit: a read that would carry the copy past the last 32-bit position
// answers 39 (the destination cannot take it) without writing it, and a
// provider that reports more bytes than were asked answers 24; either ends
// the copy, so it always ends. Can wait.
uint32_t CopyOutOfStore(uint32_t volumeHandle, const char* entryName, const char* destination);

}  // namespace vaultix
