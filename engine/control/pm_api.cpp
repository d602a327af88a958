#include "engine/control/pm_api.h"

#include "engine/background/flush.h"
#include "engine/background/work_queues.h"
#include "engine/control/caller_memory.h"
#include "engine/control/win32_control.h"
#include "engine/volumes/registry.h"
#include "engine/volumes/volume.h"
#include "platform/selectors.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The upper 16 bits stay as the caller had them.
void SetAX(vxd::ClientRegisters* c, uint32_t v) { c->eax = (c->eax & 0xFFFF0000u) | (v & 0xFFFF); }
void SetCX(vxd::ClientRegisters* c, uint32_t v) { c->ecx = (c->ecx & 0xFFFF0000u) | (v & 0xFFFF); }
void SetDX(vxd::ClientRegisters* c, uint32_t v) { c->edx = (c->edx & 0xFFFF0000u) | (v & 0xFFFF); }

// ES:BX as caller memory of `size` (at least 1) bytes, or null when it
// cannot be mapped. Every byte must lie within the selector's limit, not
// only the first: a buffer running past the limit reaches memory that the
// caller never gave.
uint8_t* MapBuffer(const vxd::ClientRegisters* c, uint32_t size) {
  const uint32_t offset = c->ebx & 0xFFFF;
  uint32_t flat = vmm::Map_Flat(c->es, offset);
  if (flat == 0xFFFFFFFF) return nullptr;
  uint32_t last = vmm::Map_Flat(c->es, offset + size - 1);
  if (last == 0xFFFFFFFF || last - flat != size - 1) return nullptr;
  return static_cast<uint8_t*>(CallerBytes(flat, size));
}

}  // namespace

void ProtectedModeEntry(vxd::ClientRegisters* c) {
  c->eflags &= ~vxd::CF_MASK;
  uint32_t function = c->eax & 0xFFFF;
  switch (function) {
    case 0:
      SetAX(c, 0x100);
      SetDX(c, 0x5658);
      return;
    case 1: {
      uint32_t room = c->ecx & 0xFFFF;
      uint8_t* buffer = room != 0 ? MapBuffer(c, room) : nullptr;
      uint32_t size = 0;
      // Without a usable buffer the room is 0, so nothing is copied, but CX still gets the size
      // and AX gets 111.
      uint32_t r = BuildVolumeList(buffer, buffer ? room : 0, &size);
      SetCX(c, size);
      SetAX(c, r);
      return;
    }
    case 2: {
      uint8_t* record = MapBuffer(c, VOLUME_RECORD_SIZE);
      SetAX(c, record == nullptr ? ERROR_INVALID_PARAMETER : AttachFromRecord(record));
      return;
    }
    case 3: {
      // CX is the high half: CX = 0x0012 and DX = 0x3456 give handle 0x00123456.
      uint32_t handle = ((c->ecx & 0xFFFF) << 16) | (c->edx & 0xFFFF);
      FlushAll();
      SetAX(c, DetachVolume(handle));
      return;
    }
    default:
      SetAX(c, ERROR_INVALID_FUNCTION);
      c->eflags |= vxd::CF_MASK;
      return;
  }
}

}  // namespace vaultix
