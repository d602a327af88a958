#include "engine/capture/handlers.h"

namespace vaultix {

// Nothing is tracked yet: with no protected files, every watched request
// is passed on to the file system untouched.

uint32_t HandleOpen(HookArgs*, ifs::ioreq*, uint32_t) { return PASS_ON; }
uint32_t HandleClose(HookArgs*, ifs::ioreq*, uint32_t) { return PASS_ON; }
uint32_t HandleWrite(HookArgs*, ifs::ioreq*, uint32_t) { return PASS_ON; }
uint32_t HandleDelete(HookArgs*, ifs::ioreq*, uint32_t) { return PASS_ON; }
uint32_t HandleRename(HookArgs*, ifs::ioreq*, uint32_t) { return PASS_ON; }

}  // namespace vaultix
