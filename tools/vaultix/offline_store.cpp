/*
 * Works directly on a store's entries, to list versions, copy entries out to the host and keep the
 * retention setting. Each operation hands WithStore a callback that gets the provider and volume,
 * answers a Win32 code with 0 for success, and in most cases names its current step in *what.
 * Listings share one walker and tell live entries, deleted copies and "$" entries apart by name
 * alone. Restores check the host destination before opening the entry, then let it pull the bytes
 * through a reader. Name decoding, version order and the retention text come from the daemon's own
 * helpers, so both sides read a store alike.
 */
#include "tools/vaultix/offline_store.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
#include "engine/companions/storage_provider.h"
#include "platform/win32_errors.h"

#include "tools/control/pg_store_path.h"
#include "tools/vaultixd/restore.h"
#include "tools/vaultixd/retention.h"
#include "tools/vaultixd/versions.h"

namespace vaultix::cli {
namespace {

using control::Json;

constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

// Turns 100-nanosecond ticks into whole Unix seconds, rounding down: 116444736010000000 gives 1.
// Times before 1970 give 0, because the unsigned subtraction below would otherwise wrap to a huge
// value.
int64_t UnixOf(uint64_t fileTime) {
  if (fileTime == 0) return 0;
  if (fileTime < kUnixEpochFileTime) return 0;
  return static_cast<int64_t>((fileTime - kUnixEpochFileTime) / 10000000ull);
}

// The low half comes first: stamp {1, 2} gives 1 + 2 * 2^32 = 8589934593. Widening before the
// shift keeps the high half.
uint64_t StampOf(const EntryInfo& e) { return uint64_t{e.stamp[0]} | (uint64_t{e.stamp[1]} << 32); }
// The length is bounded by the array, so a name that fills it without a terminating NUL is not
// read past its end.
std::string NameOf(const EntryInfo& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

// Every entry matching `pattern`, as the daemon walks a store. 0 at the end.
uint32_t ForEachEntry(const StorageProvider* p, uint32_t volume, const char* pattern,
                      const std::function<void(const EntryInfo&)>& visit) {
  // findNext takes only the search handle, so each further entry arrives in this same `info`. It
  // must outlive the search, and a visitor must copy whatever it wants to keep.
  EntryInfo info{};
  uint32_t find = 0;
  uint32_t r = p->findFirst(volume, pattern, 0, &info, &find);
  // A search that finds nothing is an empty walk, not a failure. These returns come before there
  // is a search to close.
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_NO_MORE_FILES || r == ERROR_PATH_NOT_FOUND) return 0;
  if (r != 0) return r;
  for (;;) {
    visit(info);
    r = p->findNext(find);
    if (r != 0) break;
  }
  p->findClose(find);
  // Running out of entries is the normal end. Any other code is passed on, though the visitor has
  // by then seen the entries before it.
  return r == ERROR_NO_MORE_FILES || r == ERROR_FILE_NOT_FOUND ? 0 : r;
}

}  // namespace

// With no `seconds` the setting is removed, and removing one that is not there counts as success.
bool WriteRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                    std::optional<uint64_t> seconds, platform::Failure* error) {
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
                     // A write can answer 0 and still take fewer bytes than given; that is
                     // reported as a full disk, not as success.
                     if (r == 0 && written != text.size()) r = ERROR_HANDLE_DISK_FULL;
                     // The file is closed even after a failed write. The write's code wins; a
                     // close that fails by itself still fails the call.
                     uint32_t c = p->closeFile(file);
                     return r != 0 ? r : c;
                   });
}

// True with *seconds empty means the store has no such entry. The reset comes first, so a failed
// call leaves no earlier value behind either.
bool ReadRetention(const std::string& store, uint32_t type, const std::string& moduleDir,
                   std::optional<uint64_t>* seconds, platform::Failure* error) {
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
                     // Cuts the buffer to the bytes read, so the parser does not see the zero
                     // padding.
                     text.resize(n);
                     *seconds = daemon::ParseRetainEntry(text);
                     return 0;
                   });
}

bool OfflineHistory(const std::string& store, uint32_t type, const std::string& moduleDir, const std::string& dosPath,
                    Json* answer, platform::Failure* error) {
  const std::string wanted = control::UpperAscii(dosPath);
  // Only for display in the answer; WithStore is given `store` as it came.
  const std::string where =
      control::IsPgStorePath(store) ? control::RedactedPgStorePath(store) : control::AbsoluteHostPath(store);
  Json live = Json::array();
  std::vector<daemon::DeletedCopy> versions;
  bool ok =
      WithStore(store, type, moduleDir, StoreUse::kRead, error,
                [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
                  *what = "walking the store";
                  if (uint32_t r = ForEachEntry(p, volume, "*.*", [&](const EntryInfo& e) {
                        std::string name = NameOf(e);
                        // The prefix is eight characters with its backslash: "deleted\A.TXT" is
                        // skipped here, while a live "DELETED.TXT" is kept.
                        if (name.empty() || name[0] == '$' || control::UpperAscii(name.substr(0, 8)) == "DELETED\\")
                          return;
                        if (control::UpperAscii(control::StoreNameToDos(name)) != wanted) return;
                        live.push_back({{"store", where},
                                        {"name", name},
                                        {"size", e.size},
                                        {"stamp", StampOf(e)},
                                        {"stampUnix", UnixOf(StampOf(e))}});
                      })) {
                    return r;
                  }
                  *what = "walking the deleted area";
                  return ForEachEntry(p, volume, "DELETED*.*", [&](const EntryInfo& e) {
                    daemon::DeletedCopy c;
                    // The pattern only narrows the walk. A name must also decode as a deleted
                    // copy, and its original path must match regardless of ASCII case.
                    if (!daemon::DescribeDeletedName(NameOf(e), &c) || control::UpperAscii(c.path) != wanted) return;
                    c.size = e.size;
                    c.stamp = StampOf(e);
                    versions.push_back(std::move(c));
                  });
                });
  // A failure in either walk leaves *answer untouched, even if some matches were already
  // collected.
  if (!ok) return false;
  // Sorting must precede the numbering below: a version number is just a position in this order,
  // counted from 1, so it can shift when the store's deleted copies change.
  std::sort(versions.begin(), versions.end(), daemon::NewerVersion);
  Json list = Json::array();
  uint32_t number = 0;
  for (const daemon::DeletedCopy& c : versions) {
    list.push_back({{"version", ++number},
                    {"store", where},
                    {"name", c.name},
                    {"size", c.size},
                    {"deleted", c.stamp},
                    {"deletedUnix", UnixOf(c.stamp)}});
  }
  *answer = control::Success({{"path", dosPath}, {"live", live}, {"versions", list}, {"offline", true}});
  return true;
}

namespace {

// Copies the store entry `entry` into the open destination `host`: 0 with
// *bytes, or the code with *what.
uint32_t CopyEntryOut(const StorageProvider* p, uint32_t volume, const std::string& entry,
                      daemon::HostDestination& host, bool overwrite, uint64_t* bytes, std::string* what) {
  *what = "reading " + entry;
  uint32_t file = 0, taken = 0;
  if (uint32_t r = p->openFile(volume, entry.c_str(), 0x40, 0x01, 0, &file, &taken)) return r;
  // Fills `room` completely unless the entry ends first, so a short count with code 0 means the
  // end. A room of 150000 is asked for as 65536, 65536 and 18928 bytes.
  daemon::RestoreReader read = [&](char* buffer, size_t room, size_t* got) -> uint32_t {
    *got = 0;
    while (*got < room) {
      uint32_t n = 0;
      uint32_t ask = static_cast<uint32_t>(std::min<size_t>(room - *got, 0x10000));
      if (uint32_t r = p->read(file, buffer + *got, ask, &n)) return r;
      // Zero bytes without an error is the end of the entry; without this break the loop would
      // never finish.
      if (n == 0) break;
      *got += n;
    }
    return 0;
  };
  // Write calls `read`, which uses `file`, so the entry must stay open until it returns. *bytes is
  // set on failure too, but not when openFile fails above.
  daemon::HostRestoreResult result = host.Write(read, overwrite, daemon::RestoredFileMode());
  p->closeFile(file);
  if (result.code != 0) *what = result.detail;
  *bytes = result.bytes;
  return result.code;
}

// The destination of a restore opened and checked before any byte is read:
// 0, or the code with *what.
uint32_t CheckDestination(const daemon::HostDestination& host, const std::string& destination, bool overwrite,
                          std::string* what) {
  if (!host.ok()) {
    *what = host.failure().detail;
    return host.failure().code;
  }
  // Refuses a taken destination early; `overwrite` is also passed to Write, which runs later.
  if (host.Taken() && !overwrite) {
    *what = destination + " exists (overwrite was not asked)";
    return ERROR_FILE_EXISTS;
  }
  return 0;
}

}  // namespace

bool OfflineRestore(const std::string& store, uint32_t type, const std::string& moduleDir, const std::string& entry,
                    const std::string& destination, const std::string& createFrom, bool overwrite, uint64_t* bytes,
                    platform::Failure* error) {
  // Opened and checked outside WithStore, so an unusable or taken destination fails before the
  // store is opened.
  daemon::HostDestination host(destination, createFrom);
  std::string why;
  if (uint32_t r = CheckDestination(host, destination, overwrite, &why)) {
    *error = {r, why};
    return false;
  }
  return WithStore(store, type, moduleDir, StoreUse::kRead, error,
                   [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
                     return CopyEntryOut(p, volume, entry, host, overwrite, bytes, what);
                   });
}

// `deleted` chooses which area is listed. On failure *copies may hold the entries found before the
// error.
bool OfflineCopies(const std::string& store, uint32_t type, const std::string& moduleDir, bool deleted,
                   const std::function<bool(const std::string& dosPath)>& below, std::vector<StoreCopy>* copies,
                   platform::Failure* error) {
  copies->clear();
  return WithStore(store, type, moduleDir, StoreUse::kRead, error,
                   [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
                     *what = deleted ? "walking the deleted area" : "walking the store";
                     return ForEachEntry(p, volume, deleted ? "DELETED*.*" : "*.*", [&](const EntryInfo& e) {
                       const std::string name = NameOf(e);
                       if (name.empty() || name[0] == '$') return;
                       std::string path;
                       if (deleted) {
                         daemon::DeletedCopy c;
                         // Older copies moved aside (";N") are versions: history's.
                         if (!daemon::DescribeDeletedName(name, &c) || c.number != 0) return;
                         path = c.path;
                       } else {
                         if (control::UpperAscii(name.substr(0, 8)) == "DELETED\\") return;
                         path = control::StoreNameToDos(name);
                       }
                       // The filter is given the DOS path; the raw store name is kept beside it,
                       // the form openFile takes.
                       if (!below(path)) return;
                       copies->push_back({name, path, e.size, e.attributes});
                     });
                   });
}

// Restores many files in one opening of the store. A file that fails does not stop the rest, so
// true does not mean they were all restored: the caller must look at each file's `code`.
bool OfflineRestoreFiles(const std::string& store, uint32_t type, const std::string& moduleDir,
                         std::vector<OfflineFile>* files, const std::string& createFrom, bool overwrite,
                         const std::function<void(const OfflineFile&)>& done, platform::Failure* error) {
  return WithStore(store, type, moduleDir, StoreUse::kRead, error,
                   [&](const StorageProvider* p, uint32_t volume, std::string*) -> uint32_t {
                     for (OfflineFile& f : *files) {
                       daemon::HostDestination host(f.destination, createFrom);
                       f.code = CheckDestination(host, f.destination, overwrite, &f.detail);
                       if (f.code == 0)
                         f.code = CopyEntryOut(p, volume, f.copy.entry, host, overwrite, &f.bytes, &f.detail);
                       // CopyEntryOut puts its "reading" step in `detail` before it starts, so
                       // that text is still there after a success.
                       if (f.code == 0) f.detail.clear();
                       // Called for failed files too, once `code` and `detail` are final; an empty
                       // function is allowed.
                       if (done) done(f);
                     }
                     return 0;
                   });
}

}  // namespace vaultix::cli
