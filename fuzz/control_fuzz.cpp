// Fuzzes the Win32 control interface of the loaded driver: sequences of
// DeviceIoControl calls with any code (-1 to 13 mostly, any 32-bit value
// sometimes), any buffer sizes and addresses (inside, across the end of,
// or outside the input's flat blocks, stale ones, 0, volume handles), and
// buffer contents built by the input (volume records, texts, gateway
// requests whose arguments are live handles or addresses).
//
// Checked, beyond what the sanitizers see: no call writes ring-3 memory
// that it was not given (guard blocks stay intact); a refused code never
// changes the volume list; and after every input the driver lets go of it
// completely (fuzz_machine.h: every volume detaches, every exclusion goes,
// no engine heap block stays live).
//
// Input: a sequence of operations, each an op byte (% 8) then operands:
//   0: a call: code byte, then in address, in size, out address, out size
//   1-6: shaping memory (fuzz_machine.h: ShapeMemory)
//   7: a gateway call (CONTROL_CALL_PROVIDER) with a request built in block 0: volume
//      handle, slot, then the slot's arguments, each a Value
#include <strings.h>
#include <cstddef>
#include <cstdint>

#include "engine/companions/storage_provider.h"
#include "engine/control/control_codes.h"
#include "fuzz/fuzz_machine.h"
#include "platform/win32_errors.h"

namespace {

using namespace vaultix;
using namespace vaultix::fuzzing;

// The documented codes and two beyond them (-1 .. 13), two of the
// product's own codes (engine statistics, copy-failure events), or any
// 32-bit value.
uint32_t Code(Reader& in) {
  constexpr uint32_t kDocumentedAndTwoMore = CONTROL_SCANNER_OFF - CONTROL_CLOSE_HANDLE + 3;  // 15 codes
  uint32_t b = in.Byte();
  if (b >= 240) return in.Dword();
  if (b >= 230) return b % 2 == 0 ? CONTROL_ENGINE_STATS : CONTROL_COPY_FAILURES;
  return CONTROL_CLOSE_HANDLE + b % kDocumentedAndTwoMore;  // wraps from -1 to 0 and on to 13
}

// Reads a dword of caller memory, 0 when it is not there.
uint32_t Dword(uint32_t address) {
  const void* p = platform::FlatPointer(address, 4);
  uint32_t v = 0;
  if (p != nullptr) std::memcpy(&v, p, 4);
  return v;
}

// The type of the attached volume with this provider volume, or 0.
uint32_t TypeOfProviderVolume(FuzzMachine& m, uint32_t providerVolume) {
  for (const VolumeRecord& v : m.List()) {
    if (v.providerVolume == providerVolume) return v.type;
  }
  return 0;
}

uint32_t TypeOfHandle(FuzzMachine& m, uint32_t handle) {
  for (const VolumeRecord& v : m.List()) {
    if (v.handle == handle) return v.type;
  }
  return 0;
}

// One DeviceIoControl call, with what the harness must remember about it.
void Call(FuzzMachine& m, FlatBlocks& blocks, uint32_t code, uint32_t in, uint32_t inSize, uint32_t out,
          uint32_t outSize) {
  // A gateway call that would close an attached volume's provider volume
  // leaves a volume that can never be detached (by design); skip it.
  uint32_t handle = 0, slot = 0xFFFFFFFF;
  uint32_t args[7] = {};
  if (code == CONTROL_CALL_PROVIDER && inSize >= 8 && platform::FlatPointer(in, 8) != nullptr) {
    handle = Dword(in);
    slot = Dword(in + 4);
    for (uint32_t k = 0; k < 7 && 8 + 4 * k + 4 <= inSize; ++k) args[k] = Dword(in + 8 + 4 * k);
    if (slot == SLOT_CLOSE_VOLUME && TypeOfProviderVolume(m, args[0]) != 0) return;
  }
  std::string text;
  if (code == CONTROL_ADD_EXCLUSION || code == CONTROL_REMOVE_EXCLUSION) {
    if (const char* t = static_cast<const char*>(platform::FlatPointer(in, 1))) {
      text.assign(t, strnlen(t, platform::FlatRoom(in)));
    }
  }
  size_t volumesBefore = m.List().size();
  uint32_t r = m.Control(code, in, inSize, out, outSize);
  blocks.CheckGuards();
  if (Tracing())
    std::fprintf(stderr, "code %d in 0x%x/%u out 0x%x/%u -> %u\n", static_cast<int32_t>(code), in, inSize, out, outSize,
                 r);
  if (r != 0 && code != CONTROL_ATTACH_VOLUME && code != CONTROL_DETACH_VOLUME && code != CONTROL_CALL_PROVIDER &&
      code != CONTROL_COPY_FILE && m.List().size() != volumesBefore)
    Fail("a refused call changed the volume list", code);
  if (r == 0 && code == CONTROL_ADD_EXCLUSION) m.exclusions.push_back(text);
  if (code == CONTROL_REMOVE_EXCLUSION && (r == 0 || r == ERROR_PATH_NOT_FOUND)) {
    // Removal takes the first listed text equal to it (ASCII case folded).
    auto match = m.exclusions.end();
    for (auto it = m.exclusions.begin(); it != m.exclusions.end(); ++it) {
      if (it->size() == text.size() && strncasecmp(it->c_str(), text.c_str(), text.size()) == 0) {
        match = it;
        break;
      }
    }
    if ((r == 0) != (match != m.exclusions.end())) Fail("removing an exclusion disagrees with what was added", r);
    if (match != m.exclusions.end()) m.exclusions.erase(match);
  }
  if (r == 0 && code == CONTROL_CALL_PROVIDER) {
    // Objects the provider opened for the caller, to close after the input.
    uint32_t type = TypeOfHandle(m, handle);
    if (slot == SLOT_OPEN_VOLUME) m.opened.push_back({type, SLOT_OPEN_VOLUME, Dword(args[2])});
    if (slot == SLOT_OPEN_FILE) m.opened.push_back({type, SLOT_OPEN_FILE, Dword(args[5])});
    if (slot == SLOT_FIND_FIRST) m.opened.push_back({type, SLOT_FIND_FIRST, Dword(args[4])});
    if (slot == SLOT_CLOSE_VOLUME || slot == SLOT_CLOSE_FILE || slot == SLOT_FIND_CLOSE) {
      // The slot that opened what this one closes.
      uint32_t opener = slot == SLOT_CLOSE_VOLUME ? SLOT_OPEN_VOLUME
                        : slot == SLOT_CLOSE_FILE ? SLOT_OPEN_FILE
                                                  : SLOT_FIND_FIRST;
      for (auto it = m.opened.begin(); it != m.opened.end(); ++it) {
        if (it->handle == args[0] && it->slot == opener) {
          m.opened.erase(it);
          break;
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMachine& m = FuzzMachine::Get();
  m.Begin();
  {
    FlatBlocks blocks;
    Reader in{data, size};
    for (uint32_t ops = 0; in.left != 0 && ops < 64; ++ops) {
      uint32_t op = in.Byte() % 8;
      if (ShapeMemory(op, in, m, blocks)) continue;
      if (op == 0) {
        uint32_t code = Code(in);
        uint32_t inAddress = Value(in, m, blocks);
        uint32_t inSize = Size(in, blocks);
        uint32_t outAddress = Value(in, m, blocks);
        uint32_t outSize = Size(in, blocks);
        Call(m, blocks, code, inAddress, inSize, outAddress, outSize);
      } else {
        // A gateway request in block 0: handle, slot, arguments.
        uint32_t request[2 + 7] = {};
        request[0] = Value(in, m, blocks);
        request[1] = in.Byte() % (STORAGE_PROVIDER_SLOTS + 2);  // two slots past the table's end
        uint32_t bytes =
            request[1] < STORAGE_PROVIDER_SLOTS ? PROVIDER_ARGUMENT_BYTES[request[1]] : 4 * (in.Byte() % 8);
        if (in.Byte() % 8 == 0) bytes = (bytes + in.Byte() % 8) & ~0u;  // sometimes a wrong size
        uint32_t n = std::min<uint32_t>(bytes / 4, 7);
        for (uint32_t k = 0; k < n; ++k) request[2 + k] = Value(in, m, blocks);
        blocks.Put(0, 0, request, sizeof request);
        Call(m, blocks, CONTROL_CALL_PROVIDER, blocks.Address(0), 8 + bytes, 0, 0);
      }
    }
  }
  m.End();
  return 0;
}
