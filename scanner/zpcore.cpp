// The scanner device 0x3FA1: parameter blocks, contexts and file scans.
#include "scanner/zpcore.h"

#include <array>
#include <cstring>

#include "platform/heap.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"
#include "scanner/ring0_calls.h"

namespace vaultix::scanner {
namespace {

// Open contexts. A handle is (serial << 8) | (slot + 1): never 0, and a
// made-up value is refused. Contexts are never closed; the table is read
// and changed only holding the processor, in sequences without a waiting
// call, so several scans may use one context at once.
struct Context {
  uint32_t handle;    // 0: the slot is free
  uint32_t database;  // the engine's database
  uint32_t longest;   // its longest signature
  uint32_t options;   // SCAN_OPTION_* bits
};
Context g_contexts[kMaxContexts];
uint32_t g_serial = 0;

Context* ContextOf(uint32_t handle) {
  uint32_t index = (handle & 0xFF) - 1;
  if (handle == 0 || index >= kMaxContexts || g_contexts[index].handle != handle) return nullptr;
  return &g_contexts[index];
}

uint32_t OpenCount() {
  uint32_t n = 0;
  for (const Context& c : g_contexts) n += c.handle != 0 ? 1 : 0;
  return n;
}

// One engine service; carry set (the engine is not loaded) answers 1.
uint32_t CallEngine(uint16_t service, vxd::ServiceRegisters* regs) {
  vmm::VxDCall(ENGINE_DEVICE_ID, service, regs);
  return regs->carry ? ERROR_INVALID_FUNCTION : static_cast<uint32_t>(regs->eax);
}

// Scans [0, limit) of the open file; *found is set when a signature lies
// in it. The buffer keeps the last longest − 1 bytes of each window in
// front of the next read, so a signature split between two reads is whole
// in the next window.
uint32_t ScanOpenFile(uint32_t file, uint32_t limit, uint32_t database, uint32_t longest, bool* found) {
  *found = false;
  uint32_t keep = longest > 0 ? longest - 1 : 0;
  auto* buffer = static_cast<uint8_t*>(vmm::HeapAllocate(SCAN_CHUNK_SIZE + keep, 0));
  if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t r = ERROR_SUCCESS;
  uint32_t have = 0;
  for (uint32_t position = 0; position < limit;) {
    uint32_t want = limit - position < SCAN_CHUNK_SIZE ? limit - position : SCAN_CHUNK_SIZE;
    uint32_t got = 0;
    r = R0ReadAt(file, buffer + have, want, position, &got);
    if (r != ERROR_SUCCESS || got == 0) break;  // an error, or the file shrank meanwhile
    position += got;
    have += got;
    vxd::ServiceRegisters match{};
    match.ebx = database;
    match.ecx = reinterpret_cast<uintptr_t>(buffer);
    match.edx = have;
    r = CallEngine(SVC_ENGINE_MATCH, &match);
    if (r != ERROR_SUCCESS) break;
    if (match.edx != 0) {
      *found = true;
      break;
    }
    if (have > keep) {
      std::memmove(buffer, buffer + have - keep, keep);
      have = keep;
    }
  }
  vmm::HeapFree(buffer, 0);
  return r;
}

void NotSupported(vxd::ServiceRegisters* regs) { regs->eax = ERROR_INVALID_FUNCTION; }

// Running only when the engine answers too.
void GetVersion(vxd::ServiceRegisters* regs) {
  vxd::ServiceRegisters engine{};
  vmm::VxDCall(ENGINE_DEVICE_ID, SVC_GET_VERSION, &engine);
  if (engine.carry || engine.eax < SCANNER_VERSION) {
    regs->carry = true;
    return;
  }
  regs->eax = SCANNER_VERSION;
  regs->carry = false;
}

// EBX = data directory, ECX = ScannerParams.
void ScanPrepare(vxd::ServiceRegisters* regs) {
  const auto* directory = reinterpret_cast<const char*>(regs->ebx);
  auto* params = reinterpret_cast<ScannerParams*>(regs->ecx);
  if (directory == nullptr || params == nullptr) {
    regs->eax = ERROR_INVALID_PARAMETER;
    return;
  }
  vxd::ServiceRegisters load{};
  load.ebx = reinterpret_cast<uintptr_t>(directory);
  if (uint32_t e = CallEngine(SVC_ENGINE_LOAD, &load)) {
    regs->eax = e;
    return;
  }
  vxd::ServiceRegisters info{};
  info.ebx = load.edx;
  if (uint32_t e = CallEngine(SVC_ENGINE_INFO, &info)) {
    regs->eax = e;
    return;
  }
  std::memset(params, 0, sizeof *params);
  params->size = sizeof *params;
  params->version = SCANNER_VERSION;
  params->database = static_cast<uint32_t>(load.edx);
  params->signatureCount = static_cast<uint32_t>(info.ecx);
  params->longestSignature = static_cast<uint32_t>(info.edx);
  params->chunkSize = SCAN_CHUNK_SIZE;
  params->magic = PARAMS_MAGIC;
  regs->eax = ERROR_SUCCESS;
}

// EBX = uint32_t* context, ECX = ScannerParams.
void ScanOpenContext(vxd::ServiceRegisters* regs) {
  auto* out = reinterpret_cast<uint32_t*>(regs->ebx);
  const auto* params = reinterpret_cast<const ScannerParams*>(regs->ecx);
  if (out == nullptr || params == nullptr || params->magic != PARAMS_MAGIC || params->size != sizeof *params ||
      params->longestSignature == 0 || params->longestSignature > MAX_SIGNATURE_LENGTH) {
    regs->eax = ERROR_INVALID_PARAMETER;
    return;
  }
  for (uint32_t i = 0; i < kMaxContexts; ++i) {
    if (g_contexts[i].handle != 0) continue;
    g_serial = (g_serial + 1) & 0xFFFFFF;
    if (g_serial == 0) g_serial = 1;
    g_contexts[i] = {(g_serial << 8) | (i + 1), params->database, params->longestSignature, 0};
    *out = g_contexts[i].handle;
    regs->eax = ERROR_SUCCESS;
    return;
  }
  regs->eax = ERROR_TOO_MANY_OPEN_FILES;
}

// EBX = context, ECX = option.
void ScanSetOption(vxd::ServiceRegisters* regs) {
  Context* context = ContextOf(static_cast<uint32_t>(regs->ebx));
  if (context == nullptr) {
    regs->eax = ERROR_INVALID_HANDLE;
    return;
  }
  if (regs->ecx > SCAN_OPTION_MASK) {
    regs->eax = ERROR_INVALID_PARAMETER;
    return;
  }
  context->options = static_cast<uint32_t>(regs->ecx);
  regs->eax = ERROR_SUCCESS;
}

// EBX = context, ECX = path, EDX = uint32_t* result.
void ScanCheckFile(vxd::ServiceRegisters* regs) {
  const Context* context = ContextOf(static_cast<uint32_t>(regs->ebx));
  const auto* path = reinterpret_cast<const char*>(regs->ecx);
  auto* result = reinterpret_cast<uint32_t*>(regs->edx);
  if (context == nullptr) {
    regs->eax = ERROR_INVALID_HANDLE;
    return;
  }
  if (path == nullptr || result == nullptr) {
    regs->eax = ERROR_INVALID_PARAMETER;
    return;
  }
  // What the scan needs, taken before its first wait; the context record
  // is not looked at again.
  uint32_t database = context->database;
  uint32_t longest = context->longest;
  bool wholeFile = (context->options & SCAN_OPTION_WHOLE_FILE) != 0;

  uint32_t file = 0;
  if (uint32_t e = R0OpenForScan(path, &file)) {
    regs->eax = e;
    return;
  }
  uint32_t size = 0;
  uint32_t r = R0SizeOf(file, &size);
  bool found = false;
  bool partial = false;
  if (r == ERROR_SUCCESS) {
    uint32_t limit = size;
    if (!wholeFile && limit > QUICK_SCAN_LIMIT) {
      limit = QUICK_SCAN_LIMIT;
      partial = true;
    }
    r = ScanOpenFile(file, limit, database, longest, &found);
  }
  R0CloseScanned(file);
  if (r != ERROR_SUCCESS) {
    regs->eax = r;
    return;
  }
  uint32_t bits = SCAN_RESULT_SCANNED;
  if (found) bits |= SCAN_RESULT_SIGNATURE;
  if (partial && !found) bits |= SCAN_RESULT_PARTIAL;
  *result = bits;
  regs->eax = ERROR_SUCCESS;
}

constexpr std::array<vxd::ServiceFunction, SCANNER_SERVICE_COUNT> kServices = [] {
  std::array<vxd::ServiceFunction, SCANNER_SERVICE_COUNT> table{};
  for (vxd::ServiceFunction& f : table) f = NotSupported;
  table[SVC_GET_VERSION] = GetVersion;
  table[SVC_SCAN_PREPARE] = ScanPrepare;
  table[SVC_SCAN_OPEN_CONTEXT] = ScanOpenContext;
  table[SVC_SCAN_CHECK_FILE] = ScanCheckFile;
  table[SVC_SCAN_SET_OPTION] = ScanSetOption;
  return table;
}();

void Control(uint32_t message, vxd::ControlRegisters* regs) {
  regs->carry = message == vxd::Sys_Dynamic_Device_Exit && OpenCount() != 0;
}

}  // namespace

const vxd::DeviceDescriptor ZPCORE_DDB = {
    0,       // next
    0x0400,  // interface level
    SCANNER_DEVICE_ID,
    1,  // major version
    0,  // minor version
    0,  // flags
    {'Z', 'P', 'C', 'O', 'R', 'E', ' ', ' '},
    0x80000000,  // no particular initialisation order
    Control,
    nullptr,  // no V86 API
    nullptr,  // no protected-mode API
    kServices.data(),
    SCANNER_SERVICE_COUNT,
};

}  // namespace vaultix::scanner
