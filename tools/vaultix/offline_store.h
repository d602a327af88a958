// A store reached with no daemon: through its own provider in a private
// machine of this process (store_files.h), for the settings the daemon
// enforces and that live beside "$CFG" in entries of their own, and for
// recovery: a file's versions listed and restored from the store alone,
// read with an inspecting open that never writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/control/protocol.h"
#include "tools/vaultix/store_files.h"

namespace vaultix::cli {

// Sets the store's longest age of deleted copies (its "$RETAIN" entry) to
// `seconds`, or with nothing removes the bound. Opens the store holding
// it, so a store an engine holds (attached) is refused with 32.
bool WriteRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                    std::optional<uint64_t> seconds, platform::Failure* error);

// The store's bound, read with an inspecting open; nothing when it has
// none. False with *error when the store does not open.
bool ReadRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                   std::optional<uint64_t>* seconds, platform::Failure* error);

// The live copy and the deleted versions of the file `dosPath` in the
// store, as the daemon's history answers them (versions numbered from 1,
// newest first), each named by its entry and the store's host path.
bool OfflineHistory(const std::string& store, uint32_t type, const std::string& moduleDir, const std::string& dosPath,
                    control::Json* answer, platform::Failure* error);

// Copies the store entry `entry` to the absolute host path `destination`
// as the daemon's host restore writes one (a private temporary, then a
// rename; an existing destination only with `overwrite`); missing folders
// below `createFrom` (when not empty, a folder holding the destination)
// are made. *bytes the size.
bool OfflineRestore(const std::string& store, uint32_t type, const std::string& moduleDir, const std::string& entry,
                    const std::string& destination, const std::string& createFrom, bool overwrite, uint64_t* bytes,
                    platform::Failure* error);

// One copy in a store read with no daemon: its entry, the live DOS path
// it is the copy of, its size and attributes (the update marker among
// them).
struct StoreCopy {
  std::string entry;
  std::string path;
  uint64_t size = 0;
  uint32_t attributes = 0;
};

// The copies in the store whose live file `below` picks (given the live
// DOS path): the live copies, or with `deleted` the latest deleted copy of
// each file (the unnumbered name, as the daemon's "copies" chooses).
bool OfflineCopies(const std::string& store, uint32_t type, const std::string& moduleDir, bool deleted,
                   const std::function<bool(const std::string& dosPath)>& below, std::vector<StoreCopy>* copies,
                   platform::Failure* error);

// One file of a restore of many from a store: its copy and host
// destination, then how it went (code 0 and the bytes written, or the code
// and what failed).
struct OfflineFile {
  StoreCopy copy;
  std::string destination;
  uint32_t code = 0;
  std::string detail;
  uint64_t bytes = 0;
};

// Restores each of `files` as OfflineRestore does one (missing folders
// below `createFrom` made; an existing destination refused unless
// `overwrite`), in one open of the store; a file that cannot be restored
// gets its code and the others go on. `done` is told each file once tried.
// False with *error only when the store does not open.
bool OfflineRestoreFiles(const std::string& store, uint32_t type, const std::string& moduleDir,
                         std::vector<OfflineFile>* files, const std::string& createFrom, bool overwrite,
                         const std::function<void(const OfflineFile&)>& done, platform::Failure* error);

}  // namespace vaultix::cli
