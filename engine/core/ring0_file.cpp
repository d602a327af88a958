#include "engine/core/ring0_file.h"

#include "engine/core/driver_state.h"
#include "engine/volumes/strings.h"
#include "platform/ifs/parsed_path.h"
#include "platform/ifs/ring0_calls.h"
#include "platform/win32_errors.h"

namespace vaultix {
namespace {

// The engine's form of a ring-0 answer: 0, or the code with bit 15 set.
uint32_t Flagged(uint32_t error) { return error != 0 ? (error | R0_ERROR_FLAG) : 0; }

}  // namespace

uint32_t R0Open(const char* path, uint32_t mode, uint32_t action, uint32_t* handle) {
  uint32_t r = ifs::Ring0Open(path, mode & 0xFFFF, action & 0xFFFF, 0, handle, nullptr);
  if (r != 0) return Flagged(r);
  // The handle is the flat address of the IFS manager's handle object.
  auto* object = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(*handle));
  uint16_t mode16 = static_cast<uint16_t>(mode);
  __builtin_memcpy(object + driverState.handleModeOffset, &mode16, sizeof mode16);
  return 0;
}

uint32_t R0Close(uint32_t handle) { return Flagged(ifs::Ring0Close(handle)); }

uint32_t R0Read(uint32_t handle, void* buffer, uint32_t position, uint32_t count, uint32_t* done) {
  return Flagged(ifs::Ring0Read(handle, buffer, count, position, done));
}

uint32_t R0Write(uint32_t handle, const void* buffer, uint32_t position, uint32_t count, uint32_t* done) {
  return Flagged(ifs::Ring0Write(handle, buffer, count, position, done));
}

uint32_t R0GetSize(uint32_t handle, uint32_t* size) { return ifs::Ring0FileSize(handle, size); }

uint32_t R0GetInfo(const char* path, FileInfo* info) {
  ifs::FindData found;
  uint32_t find = 0;
  if (uint32_t r = ifs::Ring0FindFirst(path, 7, &found, &find)) return Flagged(r);
  ifs::Ring0FindClose(find);
  info->attributes = found.dwFileAttributes;
  info->lastWrite = {found.ftLastWriteTime[0], found.ftLastWriteTime[1]};
  return 0;
}

uint32_t DosCall(ifs::DosRegisters* regs, bool* carry) {
  vmm::Exec_VxD_Int(0x21, regs);
  *carry = regs->carry;
  return regs->eax & 0xFFFF;
}

// The elements of a parsed path that holds only characters below 0x80,
// which are the same in every OEM code page: "\NAME\NAME" (or "\" for the
// root) into `out`, with the terminating zero, without the character set
// service. Answers false, with `out` undefined, for any other character
// (and for U+0000 or a backslash) or a path that does not fit in `room`
// bytes.
static bool AsciiElements(const ifs::ParsedPath* parsed, char* out, uint32_t room) {
  uint32_t n = 0;
  for (const ifs::PathElement* e = ifs::FirstElement(parsed); !ifs::IsEnd(e); e = ifs::NextElement(e)) {
    uint32_t count = ifs::ElementChars(e);
    if (n + 1 + count >= room) return false;
    out[n++] = '\\';
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t c = e->pe_unichars[i];
      // U+0000 and a backslash inside a name have no spelling in a path:
      // the character set service reports them.
      if (c >= 0x80 || c == 0 || c == '\\') return false;
      out[n++] = static_cast<char>(c);
    }
  }
  if (n == 0) out[n++] = '\\';
  out[n] = 0;
  return true;
}

uint32_t PathAsGiven(uint32_t drive, const ifs::ParsedPath* parsed, char* out) {
  out[0] = static_cast<char>('A' + drive - 1);
  out[1] = ':';
  if (AsciiElements(parsed, out + 2, PATH_BUFFER_SIZE - 2)) return 0;
  uint64_t r = vmm::UniToBCSPath(reinterpret_cast<uint8_t*>(out + 2), ifs::FirstElement(parsed), PATH_BUFFER_SIZE - 3,
                                 ifs::BCS_OEM);
  if (r & vmm::BCS_RESULT_LOSSY) {
    out[2] = 0;
    return ERROR_NO_UNICODE_TRANSLATION;
  }
  if (r & vmm::BCS_RESULT_OVERFLOW) {
    out[2] = 0;
    return ERROR_FILENAME_EXCED_RANGE;
  }
  out[2 + (r & 0xFFFF)] = 0;
  return 0;
}

uint32_t PathFromParsed(uint32_t drive, const ifs::ParsedPath* parsed, char* out) {
  char work[PATH_BUFFER_SIZE];
  if (uint32_t r = PathAsGiven(drive, parsed, work)) {
    out[0] = 0;
    return r;
  }
  return LongPathName(work, out);
}

uint32_t LongPathName(char* path, char* out) {
  uint32_t length = StringLength(path);
  uint32_t cut = length;
  uint32_t tail = 0;
  for (;;) {
    char saved = path[cut];
    path[cut] = 0;
    ifs::DosRegisters regs{0x7160, 0, 0x0002, 0, reinterpret_cast<uintptr_t>(path), reinterpret_cast<uintptr_t>(out),
                           false};
    bool carry = false;
    uint32_t error = DosCall(&regs, &carry);
    path[cut] = saved;
    if (!carry) break;
    // The long form of the existing part does not fit a DOS path.
    if (error == ERROR_BUFFER_OVERFLOW) return ERROR_FILENAME_EXCED_RANGE;
    if (error != 2 && error != 3) return error;
    // Drop the last remaining component and try the directory above it.
    do {
      if (cut == 0) return error;
      --cut;
      ++tail;
    } while (path[cut] != '\\');
  }
  if (tail == 0) return 0;
  uint32_t n = StringLength(out);
  if (n > 0 && out[n - 1] == '\\') out[--n] = 0;
  // The components that do not exist yet follow whole or not at all: a cut
  // path would name another file.
  if (n + tail > PATH_BUFFER_SIZE - 1) {
    out[0] = 0;
    return ERROR_FILENAME_EXCED_RANGE;
  }
  StringCopyBounded(out + n, path + cut, tail);
  return 0;
}

}  // namespace vaultix
