// The ring-3 client of the driver's device \\.\VAULTIX: every control code
// of engine/control/control_codes.h as a DeviceIoControl call with buffers
// in the flat region, and the provider gateway (CONTROL_CALL_PROVIDER) for
// reading stores. The daemon, the benchmarks' machines, the test fixtures
// and the fuzz machine all reach the driver through it. One client is used
// from one thread at a time; its calls leave the client as it was (const)
// and every answer is 0 or a Win32 code.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/background/copy_failures.h"
#include "engine/capture/unprotectable_names.h"
#include "engine/companions/storage_provider.h"
#include "engine/volumes/volume.h"
#include "platform/win32/win32_api.h"

namespace vaultix::control {

// The most bytes one read of a store entry moves.
constexpr uint32_t kEntryChunk = 0x10000;

// A file time that never comes (all ones).
constexpr uint64_t kNever = ~uint64_t{0};

// The record that attaches the store at `storePath` (a DOS path of at most
// 259 characters; a longer one is cut) of provider `type` with the store's
// `parameter`: size VOLUME_RECORD_SIZE, handle 0.
VolumeRecord MakeVolumeRecord(const std::string& storePath, uint32_t type, uint32_t parameter = 0);

// Text in flat memory, NUL-terminated (an empty buffer when none is left).
win32::FlatBuffer FlatText(const std::string& text);

// The little-endian dword at `offset` of a flat buffer, read and written.
uint32_t DwordAt(const win32::FlatBuffer& b, uint32_t offset);
void PutDword(win32::FlatBuffer& b, uint32_t offset, uint32_t v);

class DriverClient {
 public:
  DriverClient() = default;
  ~DriverClient() { Close(); }
  DriverClient(const DriverClient&) = delete;
  DriverClient& operator=(const DriverClient&) = delete;

  // Opens \\.\VAULTIX: 0, or the open's Win32 code when the driver is not
  // loaded. Close is safe without an open handle.
  uint32_t Open();
  void Close();
  bool opened() const { return handle_ != win32::INVALID_HANDLE_VALUE; }

  // One DeviceIoControl call with flat buffers: 0 or the driver's code.
  uint32_t Control(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize) const;

  // ---- volumes ----

  // CONTROL_SIGNATURE: the driver's signature record.
  uint32_t Signature(uint32_t* version, uint32_t* value) const;

  // CONTROL_LIST_VOLUMES: every attached volume in the driver's order, the
  // buffer grown until it fits.
  uint32_t List(std::vector<VolumeRecord>* volumes) const;

  // CONTROL_ATTACH_VOLUME with MakeVolumeRecord's record; *handle is the new
  // volume's handle (0 when the attach fails).
  uint32_t Attach(const std::string& storePath, uint32_t type, uint32_t parameter, uint32_t* handle) const;

  // CONTROL_ATTACH_VOLUME with a record as the caller made it; *handle as
  // above, read back from the record the driver wrote.
  uint32_t AttachRecord(const VolumeRecord& record, uint32_t* handle) const;

  // CONTROL_DETACH_VOLUME: the volume's pending work is flushed, then it
  // is detached.
  uint32_t Detach(uint32_t handle) const;

  // ---- protection ----

  // CONTROL_ADD_EXCLUSION / CONTROL_REMOVE_EXCLUSION of `text`.
  uint32_t AddExclusion(const std::string& text) const;
  uint32_t RemoveExclusion(const std::string& text) const;

  // CONTROL_ENABLE: switches protection on (1) or off (0), or asks (-1);
  // *enabled is the state after the call.
  uint32_t Enabled(int32_t request, bool* enabled) const;

  // CONTROL_QUERY_PATH: the stored copies of `dosPath`, each with its
  // volume's handle, the buffer grown until they fit; none (and 0) when the
  // path has no copy.
  uint32_t StoredCopies(const std::string& dosPath, std::vector<std::pair<uint32_t, EntryInfo>>* copies) const;

  // CONTROL_COPY_FILE: copies the entry `entryName` of volume `handle` to
  // the machine file `dosDestination`, unseen by the engine.
  uint32_t CopyOut(uint32_t handle, const std::string& entryName, const std::string& dosDestination) const;

  // ---- the provider gateway (internal use only) ----

  // One provider method `slot` (a ProviderSlot) of volume `handle` with dword
  // arguments; 0 or the provider's code.
  uint32_t Gateway(uint32_t handle, uint32_t slot, std::initializer_list<uint32_t> args) const;

  // Reads a whole store entry. 0 or the provider's code.
  uint32_t ReadEntry(const VolumeRecord& v, const std::string& name, std::string* content) const;

  // Calls `visit` for every entry matching `pattern`. 0 when the walk ended
  // (also when nothing matched), else the provider's code.
  uint32_t ForEachEntry(const VolumeRecord& v, const std::string& pattern,
                        const std::function<void(const EntryInfo&)>& visit) const;

  // The entry `name` of the store as its provider describes it
  // (SLOT_QUERY_ENTRY). 0, 2 or 3 when it is absent, or the provider's code.
  uint32_t QueryEntry(const VolumeRecord& v, const std::string& name, EntryInfo* entry) const;

  // A store entry open for reading through the gateway, read in chunks of
  // at most kEntryChunk bytes. opened() is 0 or the provider's code.
  class EntryReader {
   public:
    EntryReader(const DriverClient& d, const VolumeRecord& v, const std::string& name);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;
    uint32_t opened() const { return opened_; }
    // The next chunk into *data (empty at the end). 0 or the provider's code.
    uint32_t Next(std::string_view* data);

   private:
    const DriverClient& d_;
    const VolumeRecord& v_;
    uint32_t opened_ = 0;
    uint32_t file_ = 0;
    win32::FlatBuffer chunk_;
    win32::FlatBuffer count_;
  };

  // The provider's volume information (used and total KB) of `v`.
  uint32_t VolumeInformation(const VolumeRecord& v, VolumeInfo* info) const;

  // ---- the engine's reports (the product's own codes) ----

  // CONTROL_ENGINE_STATS, decoded.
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
  uint32_t Stats(EngineStats* stats) const;

  // CONTROL_FOLDER_RENAMES: the folder renames running now (summed) and the
  // totals since the engine was loaded (running = renames done).
  struct FolderRenames {
    uint32_t running = 0, filesFound = 0, filesSettled = 0, copiesMoved = 0, copiesFiled = 0, copiesBuilt = 0;
  };
  uint32_t FolderRenameProgress(FolderRenames* now, FolderRenames* totals) const;

  // CONTROL_COPY_FAILURES: the copy-failure events after sequence number
  // `after`, oldest first; *oldest is the oldest one the engine still keeps.
  uint32_t CopyFailures(uint32_t after, std::vector<CopyFailureEvent>* events, uint32_t* oldest) const;

  // CONTROL_UNPROTECTABLE_NAMES: the paths the engine could not name, after
  // sequence number `after`, oldest first; *oldest is the oldest one the
  // engine still keeps, *count the names recorded since its load.
  uint32_t UnprotectableNames(uint32_t after, std::vector<UnprotectableName>* names, uint32_t* oldest,
                              uint32_t* count) const;

  // ---- bringing copies back to their live files (copy_repair.h) ----

  // CONTROL_RESYNC_PATH: the whole-copy resync of `dosPaths` (at most
  // RESYNC_MAX_PATHS) on volume `handle` (0: every volume protecting each).
  // *level and *queued count the copies made level now and those left as
  // queued work. 0 or the code of the first path that failed.
  uint32_t ResyncPaths(uint32_t handle, const std::vector<std::string>& dosPaths, uint32_t* level,
                       uint32_t* queued) const;
  uint32_t ResyncPath(uint32_t handle, const std::string& dosPath, uint32_t* level, uint32_t* queued) const {
    return ResyncPaths(handle, {dosPath}, level, queued);
  }

  // CONTROL_PROTECTING_VOLUMES: the handles of the volumes whose rules
  // protect `dosPath`.
  uint32_t ProtectingVolumes(const std::string& dosPath, std::vector<uint32_t>* handles) const;

 private:
  win32::HANDLE handle_ = win32::INVALID_HANDLE_VALUE;
};

}  // namespace vaultix::control
