// The five file operation handlers that the hook routes watched requests
// to. Each answers PASS_ON or the result to complete the request with.
#pragma once

#include <cstdint>

#include "engine/core/hook.h"

namespace vaultix {

uint32_t HandleOpen(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
uint32_t HandleClose(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
uint32_t HandleWrite(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
uint32_t HandleDelete(HookArgs* args, ifs::ioreq* ir, uint32_t drive);
uint32_t HandleRename(HookArgs* args, ifs::ioreq* ir, uint32_t drive);

}  // namespace vaultix
