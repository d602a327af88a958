// The configuration files of a store, written and read through the
// store's own provider (VXDir95.VXD or VXVol95.VXD) in a private machine
// of this process: drive S is the store's host folder's parent, drive V
// the folder of the built modules. So a volume store's container is
// written exactly as the provider lays it out, and a directory store gets
// its files with the attributes its provider gives them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
struct StorageProvider;
}  // namespace vaultix

namespace vaultix::cli {

struct StoreFiles {
  store_config::ConfigSettings settings;
  std::vector<std::string> types;
  std::vector<store_config::DirectoryRule> directories;
};

// How WithStore opens the store: to write its files (holding it, as an
// engine does; a missing volume store is made, a directory store's folder
// is made by the caller), or to read them (inspecting: read-only, beside
// an engine that holds it).
enum class StoreUse { kWrite, kRead };

// The operations below fail with a platform::Failure whose code is the
// Win32 code of what failed where one applies, and 0 where none does (no
// temporary folder for the private machine): the caller then reports it
// under a code of its own.

// Opens the store volume at host path `store` (type 1 or 2) through its
// provider in a private machine for `use` and runs `work` with the
// provider's table and the volume; work answers 0 or a code with what
// failed. False with *error when the store does not open or work failed.
bool WithStore(const std::string& store, uint32_t type, const std::string& moduleDir, StoreUse use,
               platform::Failure* error,
               const std::function<uint32_t(const StorageProvider*, uint32_t, std::string*)>& work);

// Writes "$CFG", "$TYPES" and "$BACKUP" into the store at host path
// `store` (type 1: a folder, created when missing; type 2: a container
// file, created with an empty store when missing: this is how stores are
// made, as attaching one never creates it). `moduleDir` holds the provider
// modules. A store that another engine holds is refused with 32.
bool WriteStoreFiles(const std::string& store, uint32_t type, const std::string& moduleDir, const StoreFiles& files,
                     platform::Failure* error);

// Reads them back, through an inspecting open of the store: read-only,
// taking no hold, so a store that an engine holds (mounted) is read beside
// it and never written. A volume store left with an interrupted change is
// opened holding it instead, which puts it right (refused with 32 when an
// engine holds it). A missing rule file reads as no rules; a missing or
// unusable "$CFG" is an error, and so is a missing store (2 or 3).
bool ReadStoreFiles(const std::string& store, uint32_t type, const std::string& moduleDir, StoreFiles* files,
                    platform::Failure* error);

}  // namespace vaultix::cli
