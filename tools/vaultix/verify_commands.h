// The commands that check store copies against their live files: `verify`
// and `resync`; and the baseline's progress, which mount and status show.
#pragma once

#include <string>
#include <vector>

#include "tools/control/protocol.h"

namespace vaultix::cli {

// One baseline of a status answer as a line ("baseline of S:\X: running,
// 3/10 files checked, 2 copies made").
std::string BaselineText(const control::Json& baseline);

// `verify`: first waits up to `waitSeconds` (0: 600) for queued work and
// the baseline when it is not negative; exit 4 when a protected file has
// no equal store copy.
int Verify(const std::string& machine, double waitSeconds);

// `resync`: brings every differing copy of the protected files at or
// below `paths` (all when empty) back to its live file; exit 4 when one
// still differs.
int Resync(const std::string& machine, const std::vector<std::string>& paths);

// After a mount, on a terminal: the baseline's progress until it is done
// (an interrupt leaves it running in the daemon).
void ShowBaselineUntilDone(const std::string& machine);

}  // namespace vaultix::cli
