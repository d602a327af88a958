// Fuzzes the driver's protected-mode API entry (device 0xCAFF) with any
// client registers: function numbers in AX (0 to 3, unknown ones, any 16
// or 32 bits), ES selectors whose base is one of the input's flat blocks
// and whose limit fits the block, runs past it (never as far as a guard
// block: what a selector covers is the caller's), or is tiny, selectors that
// were freed or never allocated, any BX offset, and CX:DX handles that are
// live, stale or made up. Memory is shaped as in the control target.
//
// Checked, beyond the sanitizers: only an unknown function (AX of 4 or
// more) sets the carry flag, and it answers AX 1; function 0 answers the
// version; BX, SI, DI, ES and DS are left as the
// caller had them apart from the documented outputs; nothing is written
// outside the caller's blocks (guard blocks); a list answer's CX is the
// size of the full list; and after each input every volume detaches and no
// engine heap block stays live (fuzz_machine.h).
//
// Input: a sequence of operations, each an op byte (% 8) then operands:
//   0 or 7: a call: AX word (or a dword), selector kind, BX, CX, DX
//   1-6: shaping memory (fuzz_machine.h: ShapeMemory)
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_machine.h"

namespace {

using namespace vaultix;
using namespace vaultix::fuzzing;

struct Selectors {
  uint16_t live[4] = {};
  uint16_t freed = 0;
  ~Selectors() {
    for (uint16_t s : live) {
      if (s != 0) platform::FreeSelector(s);
    }
  }
};

uint16_t Selector(Reader& in, FlatBlocks& blocks, Selectors& selectors) {
  uint32_t kind = in.Byte() % 6;
  uint32_t block = in.Byte() % FlatBlocks::kBlocks;
  switch (kind) {
    case 0:
    case 1:
    case 2: {
      // A selector over a block: limit exactly its last byte, beyond it, or small.
      uint32_t size = blocks.Size(block);
      uint32_t limit = kind == 0 ? size - 1 : kind == 1 ? size - 1 + in.Word() : in.Byte();
      limit = blocks.LimitBeforeGuards(blocks.Address(block), limit);
      if (selectors.live[block] != 0) platform::FreeSelector(selectors.live[block]);
      selectors.live[block] = platform::AllocateSelector(blocks.Address(block), limit);
      return selectors.live[block];
    }
    case 3:
      if (selectors.live[block] != 0) {
        platform::FreeSelector(selectors.live[block]);
        selectors.freed = selectors.live[block];
        selectors.live[block] = 0;
      }
      return selectors.freed;
    case 4:
      return static_cast<uint16_t>(in.Word());
    default:
      return 0;
  }
}

void Call(FuzzMachine& m, FlatBlocks& blocks, vxd::ClientRegisters c) {
  const vxd::ClientRegisters before = c;
  size_t volumes = m.List().size();
  platform::CallProtectedModeApi(0xCAFF, &c);
  blocks.CheckGuards();
  if (Tracing())
    std::fprintf(stderr, "AX 0x%x ES 0x%x BX 0x%x CX 0x%x DX 0x%x -> AX 0x%x CX 0x%x carry %u\n", before.eax, before.es,
                 before.ebx, before.ecx, before.edx, c.eax, c.ecx, c.eflags & 1);
  uint32_t function = before.eax & 0xFFFF;
  bool carry = c.eflags & vxd::CF_MASK;
  if (carry != (function > 3)) Fail("the carry flag does not say whether the function is known", function);
  if (function > 3 && (c.eax & 0xFFFF) != 1) Fail("an unknown function did not answer 1", function);
  if (c.ebx != before.ebx || c.esi != before.esi || c.edi != before.edi || c.es != before.es || c.ds != before.ds)
    Fail("a register that is no output changed", function);
  if (function == 0 && ((c.eax & 0xFFFF) != 0x100 || (c.edx & 0xFFFF) != 0x5658)) Fail("the version is wrong");
  if (function == 1) {
    uint32_t r = c.eax & 0xFFFF;
    if (r != 0 && r != 111) Fail("listing answered neither 0 nor 111", r);
    if ((c.ecx & 0xFFFF) != ((4 + volumes * VOLUME_RECORD_SIZE) & 0xFFFF)) Fail("CX is not the list's size");
  }
  if ((function == 0 || function == 1 || function > 3) && m.List().size() != volumes)
    Fail("a call that neither attaches nor detaches changed the volume list", function);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMachine& m = FuzzMachine::Get();
  m.Begin();
  {
    FlatBlocks blocks;
    Selectors selectors;
    Reader in{data, size};
    for (uint32_t ops = 0; in.left != 0 && ops < 64; ++ops) {
      uint32_t op = in.Byte() % 8;
      if (ShapeMemory(op, in, m, blocks)) continue;
      vxd::ClientRegisters c{};
      uint32_t ax = in.Byte();
      c.eax = ax < 200 ? ax % 6 : ax < 250 ? in.Word() : in.Dword();
      c.es = Selector(in, blocks, selectors);
      uint32_t bx = in.Byte();
      c.ebx = bx < 128 ? bx % 8 * 4 : in.Dword();
      switch (in.Byte() % 4) {
        case 0:
        case 1: {  // a volume handle in CX:DX, live or not
          uint32_t handle = Value(in, m, blocks);
          c.ecx = handle >> 16;
          c.edx = handle & 0xFFFF;
          break;
        }
        case 2:
          c.ecx = in.Word();
          c.edx = in.Word();
          break;
        default:
          c.ecx = in.Dword();
          c.edx = in.Dword();
          break;
      }
      c.esi = 0x51515151;
      c.edi = 0xD1D1D1D1;
      c.ds = 0x1234;
      c.eflags = in.Byte() & 1 ? vxd::CF_MASK : 0;  // a carry left set by the caller must be cleared
      Call(m, blocks, c);
    }
  }
  m.End();
  return 0;
}
