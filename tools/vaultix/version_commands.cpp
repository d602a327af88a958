/*
 * Replaces a store's versions entry with the text of a setting, through the store's own provider
 * while WithStore holds the store open for writing.
 */
#include "tools/vaultix/version_commands.h"

#include "engine/companions/storage_provider.h"
#include "platform/win32_errors.h"

namespace vaultix::cli {

bool WriteVersionSetting(const std::string& store, uint32_t type, const std::string& moduleDir,
                         const daemon::VersionSetting& setting, platform::Failure* error) {
  return WithStore(store, type, moduleDir, StoreUse::kWrite, error,
                   [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
                     *what = std::string("writing ") + daemon::kVersionsEntry;
                     const std::string text = daemon::VersionsEntryText(setting);
                     uint32_t file = 0, taken = 0;
                     // Read-write, created or replaced (as "$CFG" is written).
                     if (uint32_t r = p->openFile(volume, daemon::kVersionsEntry, 0x42, 0x12, 0, &file, &taken))
                       return r;
                     uint32_t written = 0;
                     uint32_t r = p->write(file, text.data(), static_cast<uint32_t>(text.size()), &written);
                     // A write can succeed and still take fewer bytes than given; that is reported
                     // as a full disk, so a cut-off entry does not pass as written.
                     if (r == 0 && written != text.size()) r = ERROR_HANDLE_DISK_FULL;
                     // Once opened, the file is closed even after a failed write. The write's code
                     // wins, and the close's code counts only when the write went well.
                     uint32_t c = p->closeFile(file);
                     return r != 0 ? r : c;
                   });
}

}  // namespace vaultix::cli
