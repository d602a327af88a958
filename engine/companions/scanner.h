// The virus scanner check made before a live file is opened for copying:
// a file that the scanner flags is never read into a store.
//
// The scanner is an optional driver outside the engine. Until its set-up
// and services are part of the engine, no scan context is ever opened, so
// driverState.scannerContext stays 0 and every file counts as clean.
#pragma once

#include <cstdint>

namespace vaultix {

constexpr uint32_t SCAN_CLEAN = 0;
constexpr uint32_t SCAN_INFECTED = 1;

// Answers SCAN_CLEAN or SCAN_INFECTED for the live file at `path` (the
// engine's long-name path). With scanning off (scannerContext 0) the answer
// is SCAN_CLEAN at once, without a waiting call. A scan that cannot be made
// counts as clean, so a missing or broken scanner never blocks copying.
// Can wait once scanning is on (the scanner's services do).
uint32_t ScanFile(const char* path);

}  // namespace vaultix
