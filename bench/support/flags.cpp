#include "bench/support/flags.h"

#include <cstring>

namespace vaultix::bench {

bool FlagValue(const char* arg, const char* name, const char** value) {
  size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

}  // namespace vaultix::bench
