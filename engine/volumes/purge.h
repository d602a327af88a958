// The deleted-file area of a store and the purge that keeps it within the
// volume's quota. Deleting a store copy through its provider files the copy
// under "DELETED\" followed by its store name; the purge, run by the worker
// thread, deletes entries of that area until the store is back within
// quotaPercent of its size, never taking an entry younger than keepSeconds.
#pragma once

#include <cstdint>

namespace vaultix {

// Writes "DELETED\" followed by `storeName` into the 260-byte `destination`
// and answers 1; answers 0 with nothing written when the result would not
// fit (259 characters and the terminating 0). Does not wait.
uint32_t MakeDeletedName(const char* storeName, char* destination);

}  // namespace vaultix
