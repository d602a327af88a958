/*
 * Reads and writes a store's settings records without asking a daemon: it starts a small private
 * machine and lets the store's own provider module do the file work. WithStore is the frame. It
 * starts the machine, opens the volume, runs the caller's function with the provider's method
 * table, closes the volume and turns any error into a platform::Failure. PostgreSQL stores go
 * through a twin of it that needs no store drive. WriteStoreFiles and ReadStoreFiles supply such
 * functions and use store_config to convert between StoreFiles and the bytes of $CFG, $TYPES and
 * $BACKUP.
 */
#include "tools/vaultix/store_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/companions/storage_provider.h"
#include "platform/machine.h"
#include "platform/processor.h"
#include "platform/vxd.h"
#include "platform/vxdldr.h"
#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store.h"
#include "providers/pg_store/pg_store.h"
#include "providers/vol_store/vol_store.h"
#include "tools/control/pg_store_path.h"
#include "tools/control/protocol.h"

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;

// A machine with the store's parent as S: and the modules as V:, running
// for the lifetime of this object, with the provider's table.
class StoreMachine {
 public:
  // The machine is stopped before its folder goes away. This also runs after a failed Start, when
  // folder_ may still be empty; the test keeps remove_all from being called on an empty path. Only
  // the temporary folder is removed: the store and the modules are merely mapped as drives. Errors
  // are dropped, since a destructor has nobody to report them to.
  ~StoreMachine() {
    machine_.Stop();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // `parent`: the host folder for drive S, none for a PostgreSQL store.
  bool Start(const std::string& parent, uint32_t type, const std::string& moduleDir, platform::Failure* error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/vaultix-store-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) {
      *error = {0, "cannot create a temporary folder from " + pattern};
      return false;
    }
    folder_ = buffer.data();
    platform::MachineConfig config;
    // The provider is loaded by a DOS name, which is why the modules need a drive. S: maps the
    // store's parent rather than the store, so that the store itself has a name on that drive.
    config.drives = {{'V', moduleDir}};
    if (!parent.empty()) config.drives.push_back({'S', parent});
    // WithStore builds the DOS path from the bytes of the host name as they stand, so the machine
    // has to read them as UTF-8.
    config.codePage = platform::kCodePageUtf8;
    {
      // The inner block closes the stream, and so flushes the file, before the machine starts from
      // this folder.
      std::ofstream ini(folder_ + "/" + platform::kMachineIniName);
      ini << platform::FormatMachineIni(config);
    }
    platform::Failure machineError;
    if (uint32_t r = machine_.Start(folder_, &machineError)) {
      *error = {r, "the store machine does not start: " + machineError.text};
      return false;
    }
    // The type picks both the module and its device number: type 1 loads VXDir95.VXD and is called
    // as device 0xCAF1, type 2 loads VXVol95.VXD as 0xCAF2. Any other type loads the PostgreSQL
    // module, so the caller must pass kPgStoreType for it, or the device number would not belong
    // to it.
    const char* file = type == 1 ? "V:\\VXDir95.VXD" : type == 2 ? "V:\\VXVol95.VXD" : "V:\\VXPg95.VXD";
    uint16_t device = static_cast<uint16_t>(0xCAF0 + type);
    // Covers the loading and the call below, and ends when Start returns. Code that calls through
    // the table later therefore opens a scope of its own.
    platform::Ring0Scope ring0;
    if (uint32_t r = vmm::VXDLDR_LoadDevice(file, vmm::VXDLDR_INIT_DEVICE, nullptr)) {
      *error = {r, std::string("the store provider ") + (file + 3) + " does not load from " + moduleDir};
      return false;
    }
    vxd::ServiceRegisters regs{};
    // Service 0 hands out the method table. The version in EAX is compared before EDX is used as a
    // pointer, because a table with another layout would send calls to the wrong methods.
    vmm::VxDCall(device, 0, &regs);
    if (regs.carry || regs.eax != PROVIDER_INTERFACE_VERSION) {
      *error = {ERROR_INVALID_FUNCTION, "the store provider answers no method table"};
      return false;
    }
    table_ = reinterpret_cast<const StorageProvider*>(regs.edx);
    return true;
  }

  // Null until Start has returned true, and not to be used once this object is gone, since the
  // provider runs inside its machine.
  const StorageProvider* table() const { return table_; }

 private:
  std::string folder_;
  platform::Machine machine_;
  const StorageProvider* table_ = nullptr;
};

std::string Describe(uint32_t code) { return control::CodeName(code) + ": " + control::CodeMessage(code); }

// Every provider takes the same bit for an inspecting open, and the
// PostgreSQL store the volume store's bit for creating one.
static_assert(dirstore::kOpenVolumeInspect == volstore::kOpenVolumeInspect);
static_assert(pgstore::kOpenVolumeInspect == volstore::kOpenVolumeInspect);
static_assert(pgstore::kOpenVolumeCreate == volstore::kOpenVolumeCreate);
// The tools' number for this type and the provider's own must agree, as Start derives the device
// number from the tools' one.
static_assert(pgstore::kVolumeType == control::kPgStoreType);

// A PostgreSQL store: the path names the server and the volume.
bool WithPgStore(const std::string& store, const std::string& moduleDir, StoreUse use, platform::Failure* error,
                 const std::function<uint32_t(const StorageProvider*, uint32_t, std::string*)>& work) {
  // Used in every message below, while the provider gets the full path.
  const std::string shown = control::RedactedPgStorePath(store);
  std::string why;
  // Parsed only to refuse a malformed path before a machine is started; the result is not kept, as
  // the provider takes the text itself.
  if (!control::ParsePgStorePath(store, &why)) {
    *error = {ERROR_INVALID_PARAMETER, why};
    return false;
  }
  StoreMachine machine;
  if (!machine.Start("", control::kPgStoreType, moduleDir, error)) return false;
  const StorageProvider* p = machine.table();
  platform::Ring0Scope ring0;
  uint32_t volume = 0;
  // A reading open only inspects and does not ask for a volume to be made, so a missing one comes
  // back as ERROR_FILE_NOT_FOUND and gets the hint about store init.
  uint32_t r = p->openVolume(
      store.c_str(), use == StoreUse::kRead ? volstore::kOpenVolumeInspect : volstore::kOpenVolumeCreate, &volume);
  if (r != 0) {
    if (r == ERROR_SHARING_VIOLATION) {
      *error = {r, "the store " + shown +
                       " is in use by another engine: its volume is attached elsewhere (the server holds that "
                       "engine's lock on it until its connection ends)"};
    } else if (r == ERROR_FILE_NOT_FOUND && use == StoreUse::kRead) {
      *error = {r,
                "the store " + shown + " holds no such volume: run `vaultix store init` first (" + Describe(r) + ")"};
    } else {
      *error = {r, "the store " + shown + " does not open (" + Describe(r) + ")"};
    }
    return false;
  }
  std::string what;
  r = work(p, volume, &what);
  uint32_t closed = p->closeVolume(volume);
  // The volume is closed whatever `work` returned, but a failed close counts only when the work
  // succeeded, so the first error keeps its own text.
  if (r == 0 && closed != 0) {
    r = closed;
    what = "closing the store";
  }
  if (r != 0) {
    *error = {r, what + " (" + Describe(r) + ")"};
    return false;
  }
  return true;
}

}  // namespace

// `work` runs at most once, with the volume open. It returns 0 or a Win32 code and names its
// current step in the string, which becomes the start of the message, as in "writing $TYPES
// (...)". It must close the files it opens. Either the type or the form of the path is enough to
// choose PostgreSQL.
bool WithStore(const std::string& store, uint32_t type, const std::string& moduleDir, StoreUse use,
               platform::Failure* error,
               const std::function<uint32_t(const StorageProvider*, uint32_t, std::string*)>& work) {
  if (type == control::kPgStoreType || control::IsPgStorePath(store))
    return WithPgStore(store, moduleDir, use, error, work);
  fs::path path = fs::absolute(store).lexically_normal();
  // A trailing slash leaves the last name empty: /data/store/ is cut back to /data/store here. The
  // parent /data then becomes drive S: and the store is opened as S:\store.
  if (path.filename().empty()) path = path.parent_path();
  StoreMachine machine;
  if (!machine.Start(path.parent_path().string(), type, moduleDir, error)) return false;
  const StorageProvider* p = machine.table();
  std::string dosPath = "S:\\" + path.filename().string();
  platform::Ring0Scope ring0;
  uint32_t volume = 0;
  uint32_t r = 0;
  if (use == StoreUse::kRead) {
    r = p->openVolume(dosPath.c_str(), dirstore::kOpenVolumeInspect, &volume);
    // A volume store whose last change was cut short (its holder died) is
    // put right only by a holding open, which nothing else may have now.
    if (r == ERROR_ACCESS_DENIED && type == volstore::kVolumeType) r = p->openVolume(dosPath.c_str(), 0, &volume);
  } else {
    // Only the volume store is asked to create its container. For a directory store
    // WriteStoreFiles makes the folder beforehand.
    r = p->openVolume(dosPath.c_str(), type == volstore::kVolumeType ? volstore::kOpenVolumeCreate : 0, &volume);
  }
  if (r != 0) {
    if (r == ERROR_SHARING_VIOLATION) {
      // Another engine holds it: its provider's holder record says who.
      std::string record;
      // If the record cannot be opened, `record` stays empty and DescribeStoreHolder is given an
      // empty text.
      std::ifstream in(control::StoreHolderRecordPath(path.string(), type, '/'), std::ios::binary);
      record.assign(std::istreambuf_iterator<char>(in), {});
      *error = {r, "the store " + path.string() + " is in use by " + control::DescribeStoreHolder(record)};
      return false;
    }
    *error = {r, "the store " + path.string() + " does not open (" + Describe(r) + ")"};
    return false;
  }
  std::string what;
  r = work(p, volume, &what);
  uint32_t closed = p->closeVolume(volume);
  if (r == 0 && closed != 0) {
    r = closed;
    what = "closing the store";
  }
  if (r != 0) {
    *error = {r, what + " (" + Describe(r) + ")"};
    return false;
  }
  return true;
}

// All three records are built in memory before the store is touched, so a setting or folder that
// store_config refuses leaves it unopened. They are then written one after another, $CFG first,
// and the first failure ends the loop with the earlier records already written.
bool WriteStoreFiles(const std::string& store, uint32_t type, const std::string& moduleDir, const StoreFiles& files,
                     platform::Failure* error) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> images(3);
  images[0].first = "$CFG";
  images[1].first = "$TYPES";
  images[2].first = "$BACKUP";
  // Each later step runs only while `s` is good, so the message reported is that of the first
  // record that could not be built.
  store_config::Status s = store_config::WriteConfig(files.settings, &images[0].second);
  if (s.ok()) s = store_config::BuildTypesImage(files.types, &images[1].second);
  if (s.ok()) s = store_config::BuildBackupImage(files.directories, &images[2].second);
  if (!s.ok()) {
    *error = {ERROR_INVALID_PARAMETER, s.message};
    return false;
  }
  std::error_code ignored;
  // A directory store's folder made here is its owner's alone, like the
  // copies and folders the store makes in it.
  if (type == 1 && fs::create_directories(store, ignored)) fs::permissions(store, fs::perms::owner_all, ignored);
  return WithStore(
      store, type, moduleDir, StoreUse::kWrite, error,
      [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
        for (const auto& [name, bytes] : images) {
          uint32_t file = 0, taken = 0;
          *what = "writing " + name;
          if (uint32_t r = p->openFile(volume, name.c_str(), 0x42, 0x12, 0, &file, &taken)) return r;
          uint32_t written = 0;
          // An empty image skips the write; `written` stays 0 and equals its size, so it is not
          // mistaken for a short write.
          uint32_t r = bytes.empty() ? 0 : p->write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
          // A write can succeed and still store fewer bytes than asked. That is reported as a full
          // disk, so a cut-off record does not pass for a good one.
          if (r == 0 && written != bytes.size()) r = ERROR_HANDLE_DISK_FULL;
          uint32_t c = p->closeFile(file);
          if (r == 0) r = c;
          if (r != 0) return r;
        }
        return 0;
      });
}

// Keeps two sorts of trouble apart. Errors of the provider end the work through its return value,
// while contents that do not parse are noted in `problem` and reported after the volume is closed.
// *files may be partly filled when the result is false.
bool ReadStoreFiles(const std::string& store, uint32_t type, const std::string& moduleDir, StoreFiles* files,
                    platform::Failure* error) {
  std::string problem;
  bool ok = WithStore(store, type, moduleDir, StoreUse::kRead, error,
                      [&](const StorageProvider* p, uint32_t volume, std::string* what) -> uint32_t {
                        // Reads a whole record in pieces until a read gives 0 bytes: 5000 bytes
                        // arrive as 4096, 904 and 0 when each read fills its chunk. `bytes` is
                        // cleared first because one vector serves all three records.
                        auto read = [&](const char* name, std::vector<uint8_t>* bytes) -> uint32_t {
                          bytes->clear();
                          uint32_t file = 0, taken = 0;
                          if (uint32_t r = p->openFile(volume, name, 0x40, 0x01, 0, &file, &taken)) return r;
                          uint8_t chunk[4096];
                          uint32_t r = 0;
                          for (;;) {
                            uint32_t n = 0;
                            r = p->read(file, chunk, sizeof chunk, &n);
                            if (r != 0 || n == 0) break;
                            bytes->insert(bytes->end(), chunk, chunk + n);
                          }
                          p->closeFile(file);
                          return r;
                        };
                        std::vector<uint8_t> bytes;
                        *what = "reading $CFG";
                        // $CFG is the one record that must be readable. If $TYPES or $BACKUP
                        // cannot be read, its list stays empty and the work goes on.
                        if (uint32_t r = read("$CFG", &bytes)) return r;
                        store_config::Status s = store_config::ReadConfig(bytes, &files->settings);
                        if (!s.ok()) problem = "$CFG: " + s.message;
                        uint32_t r = read("$TYPES", &bytes);
                        files->types.clear();
                        if (r == 0) s = store_config::ReadTypesImage(bytes, &files->types);
                        // `s` is looked at only when the read succeeded, since otherwise it still
                        // holds the outcome of the record before. The first problem found is the
                        // one kept.
                        if (r == 0 && !s.ok() && problem.empty()) problem = "$TYPES: " + s.message;
                        r = read("$BACKUP", &bytes);
                        files->directories.clear();
                        if (r == 0) s = store_config::ReadBackupImage(bytes, &files->directories);
                        if (r == 0 && !s.ok() && problem.empty()) problem = "$BACKUP: " + s.message;
                        return 0;
                      });
  // When `ok` is false WithStore has already filled *error, and that takes precedence over a
  // parsing problem.
  if (ok && !problem.empty()) {
    *error = {ERROR_INVALID_PARAMETER, problem};
    return false;
  }
  return ok;
}

}  // namespace vaultix::cli
