// The VMM's registry services (the kernel's _RegOpenKey, _RegQueryValueEx
// and _RegCloseKey; C++ reserves names that begin with an underscore and a
// capital, so the platform drops it). They read the registry of the current
// machine configuration (platform/machine_config.h): keys below
// HKEY_LOCAL_MACHINE with string values.
//
// Key and value names compare without regard to ASCII case; key paths are
// backslash-separated. A key handle is a 32-bit value handed out by
// RegOpenKey and checked on every use; it reads the configuration that was
// current when its chain of opens started at HKEY_LOCAL_MACHINE, even if
// that configuration is replaced while the key is open.
//
// Every call can wait: it gives the processor up for its duration
// (ProcessorReleased) and takes it back before it returns, so it must not be
// called from a time-out callback. Thread-safe.
#pragma once

#include <cstdint>

namespace vaultix::vmm {

// A registry key handle.
using RegKey = uint32_t;

// The predefined root key; always valid, never really opened or closed.
constexpr RegKey HKEY_LOCAL_MACHINE = 0x80000002;

// Value type of string data.
constexpr uint32_t REG_SZ = 1;

// Opens `subKey` (a path relative to `parent`; nullptr or "" opens `parent`
// itself as a new handle). On success stores a new handle in *result, which
// the caller closes with RegCloseKey, and answers 0. Answers
// ERROR_FILE_NOT_FOUND when no such key exists (a path with an empty
// component names no key), ERROR_INVALID_HANDLE when `parent` is neither
// HKEY_LOCAL_MACHINE nor an open key, ERROR_INVALID_PARAMETER when `result`
// is null; on failure *result (when non-null) is 0.
uint32_t RegOpenKey(RegKey parent, const char* subKey, RegKey* result);

// Reads the value `valueName` of `key`. The data of a REG_SZ value is its
// string with the terminating zero, so its size is length + 1.
// - Success (0): *type = REG_SZ (when `type` is non-null), the data is
//   copied to `data` and *dataSize is its size. With `data` null the call
//   only reports the size in *dataSize (when non-null).
// - ERROR_MORE_DATA: *dataSize is less than the size; *type = REG_SZ,
//   *dataSize becomes the size needed, and nothing is written to `data`.
// - ERROR_FILE_NOT_FOUND (no such value; a null or empty name names none),
//   ERROR_INVALID_HANDLE (`key` is not open), ERROR_INVALID_PARAMETER
//   (`data` without `dataSize`): *type and *dataSize (when non-null) are 0,
//   nothing is written to `data`.
// `reserved` is ignored.
uint32_t RegQueryValueEx(RegKey key, const char* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize);

// Closes a handle from RegOpenKey and answers 0; the handle is invalid
// afterwards. Closing HKEY_LOCAL_MACHINE answers 0 and does nothing. Any
// other value answers ERROR_INVALID_HANDLE.
uint32_t RegCloseKey(RegKey key);

}  // namespace vaultix::vmm

namespace vaultix::platform {

// Handles that RegOpenKey handed out and RegCloseKey has not closed yet, so
// that tests can show every opened key is closed on every path. Gives the
// processor up like the services.
uint32_t OpenRegistryKeyCount();

}  // namespace vaultix::platform
