// A store reached with no daemon: through its own provider in a private
// machine of this process (store_files.h), for the settings the daemon
// enforces and that live beside "$CFG" in entries of their own, and for
// recovery: a file's versions listed and restored from the store alone,
// read with an inspecting open that never writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/control/protocol.h"
#include "tools/vaultix/store_files.h"

namespace vaultix::cli {

// Sets the store's longest age of deleted copies (its "$RETAIN" entry) to
// `seconds`, or with nothing removes the bound. Opens the store holding
// it, so a store an engine holds (attached) is refused with 32.
bool WriteRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                    std::optional<uint64_t> seconds, StoreError* error);

// The store's bound, read with an inspecting open; nothing when it has
// none. False with *error when the store does not open.
bool ReadRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                   std::optional<uint64_t>* seconds, StoreError* error);

// The live copy and the deleted versions of the file `dosPath` in the
// store, as the daemon's history answers them (versions numbered from 1,
// newest first), each named by its entry and the store's host path.
bool OfflineHistory(const std::string& store, uint32_t type, const std::string& moduleDir, const std::string& dosPath,
                    control::Json* answer, StoreError* error);

// Copies the store entry `entry` to the absolute host path `destination`
// as the daemon's host restore writes one (a private temporary, then a
// rename; an existing destination only with `overwrite`); missing folders
// below `createFrom` (when not empty, a folder holding the destination)
// are made. *bytes the size.
bool OfflineRestore(const std::string& store, uint32_t type, const std::string& moduleDir, const std::string& entry,
                    const std::string& destination, const std::string& createFrom, bool overwrite, uint64_t* bytes,
                    StoreError* error);

}  // namespace vaultix::cli
