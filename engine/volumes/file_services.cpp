#include "engine/volumes/file_services.h"

namespace vaultix {}  // namespace vaultix
