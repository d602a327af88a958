// The signature database of the engine device (ZPENG32): parsing the
// signature file and matching byte windows against it. The file format is
// described in scanner/scanner.h.
#pragma once

#include <cstdint>

#include "scanner/scanner.h"

namespace vaultix::scanner {

struct Signature {
  uint32_t offset;  // of its bytes in the database's byte area
  uint32_t length;  // 1 to MAX_SIGNATURE_LENGTH
  uint32_t order;   // its index in file order
  char name[MAX_SIGNATURE_NAME + 1];
};

// One heap block: this header, the signatures sorted by their first byte
// (file order within one first byte), then their bytes. Read-only once
// built, so any number of threads may match against it at once.
struct Database {
  uint32_t count;
  uint32_t longest;
  // Signatures whose first byte is b are bucketStart[b] to
  // bucketStart[b + 1] − 1.
  uint32_t bucketStart[257];
  Signature* signatures;
  const uint8_t* bytes;
};

// Parses the signature file's `size` bytes at `text`. On success stores a
// new database (from the platform heap; free it with FreeDatabase) in
// *database and answers 0. Failure stores nullptr: 13 for a file that
// breaks the format or holds no signature, 8 no memory. Can wait (the
// heap).
uint32_t ParseSignatures(const char* text, uint32_t size, Database** database);

void FreeDatabase(Database* database);

// 1 + the file-order index of the signature that starts at the lowest
// position of the window and lies entirely inside it (the first in file
// order when several start there), or 0. Does not wait.
uint32_t MatchWindow(const Database* database, const uint8_t* bytes, uint32_t length);

// The signature with file-order index `order`, or nullptr.
const Signature* SignatureByOrder(const Database* database, uint32_t order);

}  // namespace vaultix::scanner
