// Why an operation of the platform layer or of a ring-3 tool failed: the
// Win32 error code it answers and a text for people. The one failure type
// of the machine's start, its machine.ini, the stores' files as the
// command reads and writes them, and the daemon's refusals; each says in
// its text what failed and where, so a caller can pass it on unchanged.
// Ring-3 code only (it holds a std::string).
#pragma once

#include <cstdint>
#include <string>

namespace vaultix::platform {

struct Failure {
  uint32_t code = 0;  // a Win32 error code (platform/win32_errors.h); 0 when nothing failed
  std::string text;   // what failed, for people; empty when nothing failed
};

}  // namespace vaultix::platform
