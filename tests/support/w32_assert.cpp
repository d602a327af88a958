/*
 * Gives Win32 result codes readable text and builds from it the failure message of the comparison
 * behind EXPECT_W32 and ASSERT_W32.
 */
#include "tests/support/w32_assert.h"

#include <cstdio>

#include "platform/win32_errors.h"

namespace vaultix::testing {

std::string DescribeW32(uint32_t code) {
  // snprintf cuts longer text to 63 characters plus the closing zero, so a long name cannot
  // overrun this.
  char buffer[64];
  if (const char* name = Win32ErrorName(code)) {
    std::snprintf(buffer, sizeof buffer, "%s (%u)", name, code);
  } else {
    std::snprintf(buffer, sizeof buffer, "0x%X", code);
  }
  return buffer;
}

::testing::AssertionResult W32Equal(const char* exprText, const char*, uint32_t actual, uint32_t expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << exprText << " answered " << DescribeW32(actual) << ", expected "
                                       << DescribeW32(expected);
}

}  // namespace vaultix::testing
