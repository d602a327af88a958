// The commands on the virus scanner: `scanner update` (install a new
// signature file into machines) and `scanner status`.
#pragma once

#include <string>

namespace vaultix::cli {

// `scanner update FILE`: checks the signature file and installs it into
// the machine named (--machine or $VAULTIX_MACHINE), else every machine
// recorded as mounted and the default one; it takes effect at each
// machine's next mount.
int ScannerUpdate(const std::string& file, const std::string& machineOption);

// `scanner status`: whether scanning is on, the signature file, the files
// held back.
int ScannerStatus(const std::string& machine);

}  // namespace vaultix::cli
