// The driver's life: its device descriptor, the control procedure that
// routes the system's messages, start-up, shutdown and the clean-up when a
// thread dies, and the two path routines start-up and the loaders share.
#pragma once

#include <cstdint>

#include "platform/vxd.h"

namespace vaultix {

constexpr uint16_t VAULTIX_DEVICE_ID = 0xCAFF;

// The exported device descriptor (the module's export by ordinal 1).
extern "C" vxd::DeviceDescriptor Vaultix_DDB;

// Routes one system control message; carry set in `regs` means failure.
void ControlProcedure(uint32_t message, vxd::ControlRegisters* regs);

// Start-up: VMM version, install directory, scanner, copy buffer, hook,
// worker. Answers true on success. A second run (the driver receives both
// Sys_Dynamic_Device_Init and Kernel32_Initialized) keeps what the first
// one set up and only does the steps that have not succeeded yet, so there
// is never a second hook or a second worker. Can wait.
bool Initialize();

// Finds the install directory into a 260-byte buffer: the registry's
// "StaticVxD" value, SYSTEM.INI's "Device" entries while the system is
// initialising, then the product key's "Path". Every key it opens is
// closed. Can wait.
bool FindInstallDir(char* out);

// Copies the directory part of `fullPath` (at most 259 characters, no
// trailing backslash; a bare drive keeps its colon) into `out` and answers
// the file-name part inside fullPath.
const char* SplitDirectory(const char* fullPath, char* out);

// Appends a backslash (unless `directory` is empty or ends with one) and
// `fileName` to the 260-byte `directory`, cut to fit; answers directory.
char* JoinPath(char* directory, const char* fileName);

// Kernel32_Shutdown: flushes all work, stops the worker, detaches every
// volume. The hook stays installed. Can wait.
void Shutdown();

// Terminate_Thread: frees the dying thread's slot and per-file locks.
void OnThreadTerminated(uint32_t thread);

// Starts the worker thread; the driver's `enabled` becomes 1 when it runs.
// A thread that cannot be created leaves the driver hooked but disabled.
void StartWorker();

}  // namespace vaultix
