// EXPECT_W32(expr, code): compares a Win32 result code and prints both
// codes by name when they differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vaultix::testing {

// "ERROR_FILE_NOT_FOUND (2)", or "0x8002" for codes without a name.
std::string DescribeW32(uint32_t code);

::testing::AssertionResult W32Equal(const char* exprText, const char* codeText, uint32_t actual, uint32_t expected);

}  // namespace vaultix::testing

#define EXPECT_W32(expr, code) \
  EXPECT_PRED_FORMAT2(::vaultix::testing::W32Equal, static_cast<uint32_t>(expr), static_cast<uint32_t>(code))
#define ASSERT_W32(expr, code) \
  ASSERT_PRED_FORMAT2(::vaultix::testing::W32Equal, static_cast<uint32_t>(expr), static_cast<uint32_t>(code))
