// The daemon's client of the driver's device \\.\VAULTIX: every control
// request as a DeviceIoControl call with buffers in the flat region, the
// provider gateway (control code 5) for reading stores, and the ring-3 file
// API for the machine's live files. Used on the agent's thread only.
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
#include "platform/win32/win32_api.h"
#include "tools/control/protocol.h"
#include "tools/store_config/store_config.h"
#include "tools/vaultixd/agent.h"

namespace vaultix::daemon {

// The driver's documented control codes.
constexpr uint32_t kCodeSignature = 1;
constexpr uint32_t kCodeList = 2;
constexpr uint32_t kCodeAttach = 3;
constexpr uint32_t kCodeDetach = 4;
constexpr uint32_t kCodeGateway = 5;
constexpr uint32_t kCodeExcludeAdd = 6;
constexpr uint32_t kCodeExcludeRemove = 7;
constexpr uint32_t kCodeQueryPath = 8;
constexpr uint32_t kCodeCopyOut = 9;
constexpr uint32_t kCodeEnable = 10;

// The most bytes one read of a store entry or a live file moves.
constexpr uint32_t kEntryChunk = 0x10000;

// A file time that never comes (all ones).
constexpr uint64_t kNever = ~uint64_t{0};

// A refusal carried out of a helper: the Win32 code and what failed.
struct Refusal {
  uint32_t code = 0;
  std::string detail;
};

// Unix seconds of a Win32 file time (0 for 0, -1 for never).
int64_t UnixOf(uint64_t fileTime);

// A store entry's stamp (file time), name, and whether the name lies in the
// deleted area ("DELETED\...").
uint64_t StampOf(const EntryInfo& e);
std::string NameOf(const EntryInfo& e);
bool IsDeletedName(const std::string& name);

// Text in flat memory, NUL-terminated (an empty buffer when none is left).
win32::FlatBuffer FlatText(const std::string& text);

// The little-endian dword at `offset` of a flat buffer, read and written.
uint32_t DwordAt(const win32::FlatBuffer& b, uint32_t offset);
void PutDword(win32::FlatBuffer& b, uint32_t offset, uint32_t v);

class Device {
 public:
  explicit Device(const AgentSetup& setup) : setup_(setup) {}

  // Opens \\.\VAULTIX; false with *error (naming the code) when the driver
  // is not loaded. Close is safe without an open handle.
  bool Open(std::string* error);
  void Close();

  // One DeviceIoControl call with flat buffers: 0 or the driver's code.
  uint32_t Control(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize);

  // ---- volumes ----

  // Every attached volume in the driver's order (code 2, the buffer grown
  // until it fits); 0 or the driver's code.
  uint32_t List(std::vector<VolumeRecord>* volumes);

  // The attached volume named by a JSON handle or store path.
  std::optional<VolumeRecord> FindVolume(const control::Json& which, Refusal* refusal);

  // ---- the provider gateway (internal use only) ----

  // One provider method `slot` of volume `handle` with dword arguments;
  // 0 or the provider's code.
  uint32_t Gateway(uint32_t handle, uint32_t slot, std::initializer_list<uint32_t> args);

  // Reads a whole store entry. 0 or the provider's code.
  uint32_t ReadEntry(const VolumeRecord& v, const std::string& name, std::string* content);

  // Calls `visit` for every entry matching `pattern`. 0 when the walk ended
  // (also when nothing matched), else the provider's code.
  uint32_t ForEachEntry(const VolumeRecord& v, const std::string& pattern,
                        const std::function<void(const EntryInfo&)>& visit);

  // The entry `name` of the store as its provider describes it (slot 13).
  // 0, 2 or 3 when it is absent, or the provider's code.
  uint32_t QueryEntry(const VolumeRecord& v, const std::string& name, EntryInfo* entry);

  // A store entry open for reading through the gateway, read in chunks of
  // at most kEntryChunk bytes. opened() is 0 or the provider's code.
  class EntryReader {
   public:
    EntryReader(Device& d, const VolumeRecord& v, const std::string& name);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;
    uint32_t opened() const { return opened_; }
    // The next chunk into *data (empty at the end). 0 or the provider's code.
    uint32_t Next(std::string_view* data);

   private:
    Device& d_;
    const VolumeRecord& v_;
    uint32_t opened_ = 0;
    uint32_t file_ = 0;
    win32::FlatBuffer chunk_;
    win32::FlatBuffer count_;
  };

  // The store's "$CFG" settings, as the engine read them at attach.
  uint32_t ReadSettings(const VolumeRecord& v, store_config::ConfigSettings* settings);

  // The provider's volume information (used and total KB) of `v`.
  uint32_t VolumeInformation(const VolumeRecord& v, VolumeInfo* info);

  // The engine's statistics (its vendor code) into a decoded record.
  struct EngineStats {
    uint32_t trackedFiles = 0, handleEntries = 0, ready = 0, waiting = 0, idle = 0;
    uint64_t nextPurgeDue = kNever;
    uint32_t copiesBehind = 0, lastEvent = 0;
    struct Volume {
      uint32_t handle, updateCount;
      uint64_t nextPurgeTime;
      uint32_t copiesBehind, lastError;
    };
    std::vector<Volume> volumes;
  };
  uint32_t Stats(EngineStats* stats);

  // How far folder renames have got: the ones running now (summed) and the
  // totals since the engine was loaded (running = renames done).
  struct FolderRenames {
    uint32_t running = 0, filesFound = 0, filesSettled = 0, copiesMoved = 0, copiesFiled = 0, copiesBuilt = 0;
  };
  uint32_t FolderRenameProgress(FolderRenames* now, FolderRenames* totals);

  // The engine's copy-failure events after sequence number `after`, oldest
  // first; *oldest is the oldest one the engine still keeps.
  uint32_t CopyFailures(uint32_t after, std::vector<CopyFailureEvent>* events, uint32_t* oldest);

  // The paths the engine could not name, after sequence number `after`,
  // oldest first; *oldest is the oldest one the engine still keeps, *count
  // the names recorded since its load.
  uint32_t UnprotectableNames(uint32_t after, std::vector<UnprotectableName>* names, uint32_t* oldest,
                              uint32_t* count);

  // Code 10: switches protection on (1) or off (0), or asks (-1); *enabled
  // is the state after the call.
  uint32_t Enabled(int32_t request, bool* enabled);

  // ---- bringing copies back to their live files (copy_repair.h) ----

  // CONTROL_RESYNC_PATH: the whole-copy resync of `dosPaths` (at most
  // RESYNC_MAX_PATHS) on volume `handle` (0: every volume protecting each).
  // *level and *queued count the copies made level now and those left as
  // queued work. 0 or the code of the first path that failed.
  uint32_t ResyncPaths(uint32_t handle, const std::vector<std::string>& dosPaths, uint32_t* level, uint32_t* queued);
  uint32_t ResyncPath(uint32_t handle, const std::string& dosPath, uint32_t* level, uint32_t* queued) {
    return ResyncPaths(handle, {dosPath}, level, queued);
  }

  // CONTROL_PROTECTING_VOLUMES: the handles of the volumes whose rules
  // protect `dosPath`. 0 or the code.
  uint32_t ProtectingVolumes(const std::string& dosPath, std::vector<uint32_t>* handles);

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

 private:
  const AgentSetup& setup_;
  win32::HANDLE handle_ = win32::INVALID_HANDLE_VALUE;
  std::map<uint32_t, StoreObject> storeObjects_;
};

}  // namespace vaultix::daemon
