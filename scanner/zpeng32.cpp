// The engine device: its database table and its services.
#include "scanner/zpeng32.h"

#include <cstring>

#include "platform/heap.h"
#include "platform/win32_errors.h"
#include "scanner/ring0_calls.h"

namespace vaultix::scanner {
namespace {

// Loaded databases. A handle is (serial << 8) | (slot + 1), so a handle
// never is 0 and a made-up or stale value is refused. Read and changed
// only holding the processor, in sequences without a waiting call.
struct DatabaseSlot {
  Database* database;
  uint32_t handle;
};
DatabaseSlot g_databases[kMaxDatabases];
uint32_t g_serial = 0;

DatabaseSlot* SlotOf(uint32_t handle) {
  uint32_t index = (handle & 0xFF) - 1;
  if (handle == 0 || index >= kMaxDatabases || g_databases[index].handle != handle) return nullptr;
  return &g_databases[index];
}

uint32_t LoadedCount() {
  uint32_t n = 0;
  for (const DatabaseSlot& s : g_databases) n += s.database != nullptr ? 1 : 0;
  return n;
}

// Reads the whole signature file into a heap block of size + 1 bytes.
uint32_t ReadSignatureFile(const char* path, char** text, uint32_t* size) {
  uint32_t handle = 0;
  if (uint32_t e = R0OpenForScan(path, &handle)) return e;
  uint32_t length = 0;
  uint32_t r = R0SizeOf(handle, &length);
  if (r == ERROR_SUCCESS && length > MAX_SIGNATURE_FILE_SIZE) r = ERROR_INVALID_DATA;
  char* buffer = nullptr;
  if (r == ERROR_SUCCESS) {
    buffer = static_cast<char*>(vmm::HeapAllocate(length + 1, 0));
    if (buffer == nullptr) r = ERROR_NOT_ENOUGH_MEMORY;
  }
  uint32_t have = 0;
  while (r == ERROR_SUCCESS && have < length) {
    uint32_t got = 0;
    r = R0ReadAt(handle, buffer + have, length - have, have, &got);
    if (r == ERROR_SUCCESS && got == 0) break;  // the file shrank meanwhile
    have += got;
  }
  R0CloseScanned(handle);
  if (r != ERROR_SUCCESS) {
    if (buffer != nullptr) vmm::HeapFree(buffer, 0);
    return r;
  }
  buffer[have] = 0;
  *text = buffer;
  *size = have;
  return ERROR_SUCCESS;
}

// EBX = directory -> EDX = database handle.
void EngineLoad(vxd::ServiceRegisters* regs) {
  const auto* directory = reinterpret_cast<const char*>(regs->ebx);
  regs->eax = ERROR_INVALID_PARAMETER;
  if (directory == nullptr) return;
  char path[260];
  size_t n = strnlen(directory, sizeof path);
  bool separator = n > 0 && directory[n - 1] != '\\';
  if (n + (separator ? 1 : 0) + std::strlen(SIGNATURE_FILE_NAME) > 259) return;
  std::memcpy(path, directory, n);
  if (separator) path[n++] = '\\';
  std::strcpy(path + n, SIGNATURE_FILE_NAME);

  char* text = nullptr;
  uint32_t size = 0;
  if (uint32_t e = ReadSignatureFile(path, &text, &size)) {
    regs->eax = e;
    return;
  }
  Database* database = nullptr;
  uint32_t r = ParseSignatures(text, size, &database);
  vmm::HeapFree(text, 0);
  if (r != ERROR_SUCCESS) {
    regs->eax = r;
    return;
  }
  // Claimed only now, after every wait: finding the free slot and taking
  // it is one sequence.
  for (uint32_t i = 0; i < kMaxDatabases; ++i) {
    if (g_databases[i].database != nullptr) continue;
    g_serial = (g_serial + 1) & 0xFFFFFF;
    if (g_serial == 0) g_serial = 1;
    g_databases[i] = {database, (g_serial << 8) | (i + 1)};
    regs->edx = g_databases[i].handle;
    regs->eax = ERROR_SUCCESS;
    return;
  }
  FreeDatabase(database);
  regs->eax = ERROR_TOO_MANY_OPEN_FILES;
}

// EBX = database -> ECX = count, EDX = longest.
void EngineInfo(vxd::ServiceRegisters* regs) {
  DatabaseSlot* slot = SlotOf(static_cast<uint32_t>(regs->ebx));
  if (slot == nullptr) {
    regs->eax = ERROR_INVALID_HANDLE;
    return;
  }
  regs->ecx = slot->database->count;
  regs->edx = slot->database->longest;
  regs->eax = ERROR_SUCCESS;
}

// EBX = database, ECX = bytes, EDX = length -> EDX = 1 + index, or 0.
void EngineMatch(vxd::ServiceRegisters* regs) {
  DatabaseSlot* slot = SlotOf(static_cast<uint32_t>(regs->ebx));
  const auto* bytes = reinterpret_cast<const uint8_t*>(regs->ecx);
  auto length = static_cast<uint32_t>(regs->edx);
  if (slot == nullptr) {
    regs->eax = ERROR_INVALID_HANDLE;
    return;
  }
  if (bytes == nullptr && length != 0) {
    regs->eax = ERROR_INVALID_PARAMETER;
    return;
  }
  regs->edx = length == 0 ? 0 : MatchWindow(slot->database, bytes, length);
  regs->eax = ERROR_SUCCESS;
}

// EBX = database, ECX = index, EDX = char[32].
void EngineName(vxd::ServiceRegisters* regs) {
  DatabaseSlot* slot = SlotOf(static_cast<uint32_t>(regs->ebx));
  auto* out = reinterpret_cast<char*>(regs->edx);
  if (slot == nullptr) {
    regs->eax = ERROR_INVALID_HANDLE;
    return;
  }
  const Signature* s = SignatureByOrder(slot->database, static_cast<uint32_t>(regs->ecx));
  if (s == nullptr || out == nullptr) {
    regs->eax = ERROR_INVALID_PARAMETER;
    return;
  }
  std::memcpy(out, s->name, sizeof s->name);
  regs->eax = ERROR_SUCCESS;
}

void GetVersion(vxd::ServiceRegisters* regs) {
  regs->eax = SCANNER_VERSION;
  regs->carry = false;
}

void Control(uint32_t message, vxd::ControlRegisters* regs) {
  regs->carry = message == vxd::Sys_Dynamic_Device_Exit && LoadedCount() != 0;
}

const vxd::ServiceFunction kServices[] = {GetVersion, EngineLoad, EngineInfo, EngineMatch, EngineName};

}  // namespace

const Database* FindDatabase(uint32_t handle) {
  DatabaseSlot* slot = SlotOf(handle);
  return slot == nullptr ? nullptr : slot->database;
}

const vxd::DeviceDescriptor ZPENG32_DDB = {
    0,       // next
    0x0400,  // interface level
    ENGINE_DEVICE_ID,
    1,  // major version
    0,  // minor version
    0,  // flags
    {'Z', 'P', 'E', 'N', 'G', '3', '2', ' '},
    0x80000000,  // no particular initialisation order
    Control,
    nullptr,  // no V86 API
    nullptr,  // no protected-mode API
    kServices,
    sizeof kServices / sizeof kServices[0],
};

}  // namespace vaultix::scanner
