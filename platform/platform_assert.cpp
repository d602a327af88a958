/*
 * Prints a failed assertion's rule and source position, then kills the process.
 */
#include "platform/platform_assert.h"

#include <cstdio>
#include <cstdlib>

namespace vaultix::platform {

void PlatformAssertFailed(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "vaultix platform: rule broken: %s (%s:%d)\n", rule, file, line);
  // Never returns, as the header's noreturn declaration requires.
  std::abort();
}

}  // namespace vaultix::platform
