// The virus scanner of a product machine: the machine folder's scanner
// folder (DIR/scanner, the scanner's data directory, drive Z: of the
// machine) holds the signature file SIGNS.DAT that the scanner loads when
// the machine starts. The machine scans when its machine.ini names the
// scanner: an exec path on the driver's drive V: (where ZPCORE.VXD and
// ZPENG32.VXD lie, the engine loads them from the VMM's folder) and the
// data directory in the registry (SOFTWARE\Tarnell\Probe95, DAT = Z:\).
// A machine written without them does not scan; that choice is read back
// from machine.ini, so a restart or a later mount of the machine keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/machine_config.h"

namespace vaultix::cli {

constexpr char kScannerDrive = 'Z';

std::string ScannerFolder(const std::string& machine);
std::string SignatureFile(const std::string& machine);

// Checks signature file bytes with the scanner's own parser: "" when the
// scanner would load them (*count their signatures), else why it would not.
std::string CheckSignatures(const std::string& bytes, uint32_t* count);

// Replaces the machine's signature file with `bytes` in one step: written
// to a temporary file (0600) in the scanner folder, flushed, renamed over
// SIGNS.DAT; the folder is made (0700) when missing. The caller checks the
// bytes first. "" or what failed (the old file then stays).
std::string InstallSignatures(const std::string& machine, const std::string& bytes);

// Puts the signature file that ships beside the modules into a machine
// that has none (an existing one, perhaps the user's update, is kept) and
// makes the folder and the file the owner's alone. "" or what failed.
std::string ProvideSignatures(const std::string& machine, const std::string& modules);

// Adds what makes the machine scan to `config` (see above); `modules` is
// the host folder of drive V:. The scanner's data drive is always added.
void DescribeScanner(platform::MachineConfig* config, const std::string& machine, bool scan);

// Whether `config` makes its machine scan.
bool ScansAtStart(const platform::MachineConfig& config);

// The choice recorded in the machine folder's machine.ini: whether it
// scans; nothing when there is no machine.ini or it was written before
// machines had a scanner (no scanner drive), when the default applies.
std::optional<bool> RecordedScanChoice(const std::string& machine);

}  // namespace vaultix::cli
