// A store reached with no daemon: through its own provider in a private
// machine of this process (store_files.h), for the settings the daemon
// enforces and that live beside "$CFG" in entries of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace vaultix::cli
