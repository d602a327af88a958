#include "tools/vaultix/offline_store.h"

#include "engine/companions/storage_provider.h"
#include "platform/win32_errors.h"
#include "tools/vaultixd/retention.h"

namespace vaultix::cli {

bool WriteRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                    std::optional<uint64_t> seconds, StoreError* error) {
  return WithStore(store, type, moduleDir, StoreUse::kWrite, error,
                   [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
                     *what = std::string("writing ") + daemon::kRetainEntry;
                     if (!seconds) {
                       uint32_t r = p->deleteEntry(volume, daemon::kRetainEntry);
                       return r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND ? 0 : r;
                     }
                     const std::string text = daemon::RetainEntryText(*seconds);
                     uint32_t file = 0, taken = 0;
                     // Read-write, created or replaced (as "$CFG" is written).
                     if (uint32_t r = p->openFile(volume, daemon::kRetainEntry, 0x42, 0x12, 0, &file, &taken)) return r;
                     uint32_t written = 0;
                     uint32_t r = p->write(file, text.data(), static_cast<uint32_t>(text.size()), &written);
                     if (r == 0 && written != text.size()) r = ERROR_HANDLE_DISK_FULL;
                     uint32_t c = p->closeFile(file);
                     return r != 0 ? r : c;
                   });
}

bool ReadRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                   std::optional<uint64_t>* seconds, StoreError* error) {
  seconds->reset();
  return WithStore(store, type, moduleDir, StoreUse::kRead, error,
                   [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
                     *what = std::string("reading ") + daemon::kRetainEntry;
                     uint32_t file = 0, taken = 0;
                     uint32_t r = p->openFile(volume, daemon::kRetainEntry, 0x40, 0x01, 0, &file, &taken);
                     if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return 0;
                     if (r != 0) return r;
                     std::string text(256, '\0');
                     uint32_t n = 0;
                     r = p->read(file, text.data(), static_cast<uint32_t>(text.size()), &n);
                     p->closeFile(file);
                     if (r != 0) return r;
                     text.resize(n);
                     *seconds = daemon::ParseRetainEntry(text);
                     return 0;
                   });
}

}  // namespace vaultix::cli
