#include "engine/volumes/purge.h"

#include "engine/volumes/strings.h"

namespace vaultix {

namespace {
constexpr char DELETED_PREFIX[] = "DELETED\\";
constexpr uint32_t DELETED_PREFIX_LENGTH = sizeof DELETED_PREFIX - 1;
}  // namespace

uint32_t MakeDeletedName(const char* storeName, char* destination) {
  uint32_t length = StringLength(storeName);
  if (length + DELETED_PREFIX_LENGTH >= PATH_BUFFER_SIZE) return 0;
  for (uint32_t i = 0; i < DELETED_PREFIX_LENGTH; ++i) destination[i] = DELETED_PREFIX[i];
  for (uint32_t i = 0; i <= length; ++i) destination[DELETED_PREFIX_LENGTH + i] = storeName[i];
  return 1;
}

}  // namespace vaultix
