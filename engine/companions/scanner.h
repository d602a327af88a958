// The virus scanner check made before a live file is opened for copying:
// a file that the scanner flags is never read into a store.
//
// The scanner is an optional driver outside the engine: device 0x3FA1,
// the files ZPCORE.VXD and ZPENG32.VXD in the system directory (the
// directory of the VMM's executable), and a data directory named in the
// registry. The engine relies only on these calls of the device, each with
// its arguments in EBX, ECX, EDX (first argument first) and its result in
// EAX; carry set means the call did not reach the scanner:
//   0     Get_Version: carry clear and EAX >= 0x100 when running.
//   0x16  ScanPrepare (short data directory, ScannerParams): 0 = ready.
//   0x17  ScanOpenContext (&scannerContext, ScannerParams): 0 = opened.
//   0x23  ScanSetOption (scannerContext, 0xF1): the answer is not used.
//   0x1D  ScanCheckFile (scannerContext, path, &result word): 0 = scanned.
// driverState.scannerContext is 0 while scanning is off: at load, after any
// set-up failure, and for good after control code 11.
#pragma once

#include <cstdint>

namespace vaultix {

constexpr uint16_t SCANNER_DEVICE_ID = 0x3FA1;
constexpr uint16_t SCANNER_GET_VERSION = 0;
constexpr uint16_t SCANNER_PREPARE = 0x16;
constexpr uint16_t SCANNER_OPEN_CONTEXT = 0x17;
constexpr uint16_t SCANNER_CHECK_FILE = 0x1D;
constexpr uint16_t SCANNER_SET_OPTION = 0x23;

constexpr uint32_t SCANNER_MIN_VERSION = 0x100;
// The block the scanner fills at prepare and keeps; the engine allocates
// it zero-filled and never reads or frees it.
constexpr uint32_t SCANNER_PARAMS_SIZE = 108;
constexpr uint32_t SCANNER_OPTION_VALUE = 0xF1;
// Any of these bits in the result word of a successful check: infected.
constexpr uint32_t SCAN_INFECTED_MASK = 0x3007;

// While scanning is on, bytes reach a store copy only from the live file,
// after the scanner has checked it (it reads the file whole), never from a
// write's own buffer. On a volume without a work delay, a write to a file
// of up to SCAN_AT_ONCE_SIZE bytes is still copied at once, on the
// writer's thread; the work of a larger file waits until the file has been
// quiet for SCAN_SETTLE_MS, so it is checked once per burst of writes.
constexpr uint32_t SCAN_AT_ONCE_SIZE = 1u << 20;
constexpr uint32_t SCAN_SETTLE_MS = 250;

constexpr uint32_t SCAN_CLEAN = 0;
constexpr uint32_t SCAN_INFECTED = 1;

// Start-up's scanner step: loads ZPCORE.VXD and then ZPENG32.VXD from the
// system directory, checks the scanner's version, finds its data directory
// (registry "SOFTWARE\Tarnell\Probe95" value "DAT", else the "Path" of the
// application path key of PROBE32.EXE), converts it to its short form,
// allocates the ScannerParams, prepares, opens a context and sets the
// option. On success driverState.scannerContext is non-zero; the first
// step that fails ends set-up and leaves it 0 (what was loaded or
// allocated before stays). Every registry key it opens is closed. Never
// fails start-up. Can wait (driver loads, registry, DOS call, heap, the
// scanner's services).
void ScannerSetup();

// Answers SCAN_CLEAN or SCAN_INFECTED for the live file at `path` (the
// engine's long-name path). With scanning off (scannerContext 0) the answer
// is SCAN_CLEAN at once, without a waiting call. A scan that cannot be made
// (the service fails, the scanner is gone) counts as clean, so a broken
// scanner never blocks copying. Takes no lock: several threads may scan at
// once, and code 11 may switch scanning off meanwhile. A flagged file is
// recorded as held back (held_back_files.h), one found clean is released.
// Can wait once scanning is on (the scanner reads the file).
uint32_t ScanFile(const char* path);

}  // namespace vaultix
