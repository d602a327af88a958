// The volume method gateway (CONTROL_CALL_PROVIDER): ring 3 calls any slot of an
// attached volume's provider with 32-bit arguments. Each slot's argument
// list is decoded into a typed call: values pass unchanged, addresses are
// checked caller memory of the size the slot reads or writes, texts must
// end inside their block. A bad address answers 87 and the provider is
// not called.
#pragma once

#include <cstdint>

namespace vaultix {

// `request` points at `length` bytes: volume handle, slot, then the slot's
// arguments. Answers the method's result, or 1, 6, 24 or 87. Can wait.
uint32_t CallProviderSlot(const uint8_t* request, uint32_t length);

}  // namespace vaultix
