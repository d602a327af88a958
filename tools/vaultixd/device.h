// The daemon's device: the driver client with the daemon's own operations
// around it (requests' volumes, store settings, the machine's live files).
// Used on the agent's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/background/copy_failures.h"
#include "engine/capture/unprotectable_names.h"
#include "engine/companions/storage_provider.h"
#include "engine/volumes/volume.h"
#include "platform/failure.h"
#include "platform/win32/win32_api.h"
#include "tools/control/driver_client.h"
#include "tools/control/protocol.h"
#include "tools/store_config/store_config.h"
#include "tools/vaultixd/agent.h"
#include "tools/vaultixd/pg_store_status.h"

namespace vaultix::daemon {

// The names of the driver client that the daemon's files use unqualified.
using control::DwordAt;
using control::FlatText;
using control::kEntryChunk;
using control::kNever;
using control::PutDword;

// Unix seconds of a Win32 file time (0 for 0, -1 for never).
int64_t UnixOf(uint64_t fileTime);

// A store entry's stamp (file time), name, and whether the name lies in the
// deleted area ("DELETED\...").
uint64_t StampOf(const EntryInfo& e);
std::string NameOf(const EntryInfo& e);
bool IsDeletedName(const std::string& name);

// The daemon's client of the driver: the driver client (driver_client.h)
// with what the daemon adds to it, the machine's setup, the volume named by
// a request, a store's settings and the ring-3 file API for live files.
class Device : public control::DriverClient {
 public:
  explicit Device(const AgentSetup& setup) : setup_(setup) {}

  // Opens \\.\VAULTIX; false with *error (naming the code) when the driver
  // is not loaded.
  bool Open(std::string* error);

  // The attached volume named by a JSON handle or store path.
  std::optional<VolumeRecord> FindVolume(const control::Json& which, platform::Failure* refusal);

  // The store's "$CFG" settings, as the engine read them at attach.
  uint32_t ReadSettings(const VolumeRecord& v, store_config::ConfigSettings* settings);

  // ---- files of the machine, through the ring-3 file API ----

  // Reads a live file; 0 or the file API's code.
  uint32_t ReadLive(const std::string& dosPath, std::string* content);

  // Whether the machine's file API finds the path.
  bool MachineFileExists(const std::string& dosPath);

  // The machine's setup the device was made with (drives, mount, log).
  const AgentSetup& setup() const { return setup_; }

  // Each attached store's host path and file-system object (device, inode)
  // as the daemon first saw it, by volume handle (store_health.h).
  struct StoreObject {
    std::string hostPath;
    uint64_t device = 0, inode = 0;
  };
  std::map<uint32_t, StoreObject>& storeObjects() { return storeObjects_; }

  // Each attached PostgreSQL store's path as it was attached, by volume
  // handle: the engine keeps paths in upper case, and a connection string
  // is not the same in another case.
  std::map<uint32_t, std::string>& pgStorePaths() { return pgStorePaths_; }
  // How the store `v` is named in answers and the log: its path; for a
  // PostgreSQL store the path as attached (which holds no password: the
  // attach refuses one), or without its password keywords when unknown.
  std::string ShownPath(const VolumeRecord& v);
  // The daemon's own connections to those stores' servers, for status.
  PgStoreProbes& pgProbes() { return pgProbes_; }

 private:
  const AgentSetup& setup_;
  std::map<uint32_t, StoreObject> storeObjects_;
  std::map<uint32_t, std::string> pgStorePaths_;
  PgStoreProbes pgProbes_;
};

}  // namespace vaultix::daemon
