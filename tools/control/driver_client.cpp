#include "tools/control/driver_client.h"

#include <algorithm>
#include <cstring>

#include "engine/control/control_codes.h"
#include "engine/control/copy_repair.h"
#include "engine/control/engine_stats.h"
#include "engine/volumes/file_services.h"
#include "platform/win32_errors.h"

namespace vaultix::control {
namespace {

// Store files are read with others allowed to read and write: the engine
// keeps "$CFG" and the store copies it works on open for writing.
constexpr uint32_t kReadDenyNone = 0x40;

// Reads the handle field of a VolumeRecord the driver wrote in flat memory.
uint32_t RecordHandle(const win32::FlatBuffer& record) { return DwordAt(record, offsetof(VolumeRecord, handle)); }

}  // namespace

VolumeRecord MakeVolumeRecord(const std::string& storePath, uint32_t type, uint32_t parameter) {
  VolumeRecord r{};
  r.size = VOLUME_RECORD_SIZE;
  r.type = type;
  r.parameter = parameter;
  std::memcpy(r.path, storePath.c_str(), std::min(storePath.size(), sizeof r.path - 1));
  return r;
}

win32::FlatBuffer FlatText(const std::string& text) {
  win32::FlatBuffer buffer(static_cast<uint32_t>(text.size() + 1));
  if (buffer) std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  return buffer;
}

uint32_t DwordAt(const win32::FlatBuffer& b, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(b.data()) + offset, 4);
  return v;
}

void PutDword(win32::FlatBuffer& b, uint32_t offset, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(b.data()) + offset, &v, 4);
}

uint32_t DriverClient::Open() {
  Close();
  handle_ = win32::CreateFile("\\\\.\\VAULTIX", 0, 0, 0);
  return opened() ? 0 : win32::GetLastError();
}

void DriverClient::Close() {
  if (opened()) win32::CloseHandle(handle_);
  handle_ = win32::INVALID_HANDLE_VALUE;
}

uint32_t DriverClient::Signature(uint32_t* version, uint32_t* value) const {
  win32::FlatBuffer out(8);
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t r = Control(CONTROL_SIGNATURE, 0, 0, out.address(), 8);
  *version = DwordAt(out, 0);
  *value = DwordAt(out, 4);
  return r;
}

uint32_t DriverClient::Attach(const std::string& storePath, uint32_t type, uint32_t parameter, uint32_t* handle) const {
  return AttachRecord(MakeVolumeRecord(storePath, type, parameter), handle);
}

uint32_t DriverClient::AttachRecord(const VolumeRecord& record, uint32_t* handle) const {
  *handle = 0;
  win32::FlatBuffer flat(VOLUME_RECORD_SIZE);
  if (!flat) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(flat.data(), &record, sizeof record);
  uint32_t r = Control(CONTROL_ATTACH_VOLUME, flat.address(), VOLUME_RECORD_SIZE, 0, 0);
  *handle = RecordHandle(flat);
  return r;
}

uint32_t DriverClient::Detach(uint32_t handle) const {
  return Control(CONTROL_DETACH_VOLUME, handle, 4, 0, 0);  // the handle itself in place of a buffer
}

uint32_t DriverClient::AddExclusion(const std::string& text) const {
  win32::FlatBuffer flat = FlatText(text);
  if (!flat) return ERROR_NOT_ENOUGH_MEMORY;
  return Control(CONTROL_ADD_EXCLUSION, flat.address(), flat.size(), 0, 0);
}

uint32_t DriverClient::RemoveExclusion(const std::string& text) const {
  win32::FlatBuffer flat = FlatText(text);
  if (!flat) return ERROR_NOT_ENOUGH_MEMORY;
  return Control(CONTROL_REMOVE_EXCLUSION, flat.address(), flat.size(), 0, 0);
}

uint32_t DriverClient::StoredCopies(const std::string& dosPath,
                                    std::vector<std::pair<uint32_t, EntryInfo>>* copies) const {
  copies->clear();
  win32::FlatBuffer text = FlatText(dosPath);
  win32::FlatBuffer in(4);
  if (!text || !in) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, text.address());
  uint32_t room = STORED_COPIES_HEADER + 4 * STORED_COPY_SIZE;
  for (int attempt = 0; attempt < 8; ++attempt) {
    win32::FlatBuffer out(room);
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    PutDword(out, 0, room);
    uint32_t r = Control(CONTROL_QUERY_PATH, in.address(), 4, out.address(), room);
    if (r == ERROR_BUFFER_OVERFLOW) {
      room = DwordAt(out, 0) + 2 * STORED_COPY_SIZE;
      continue;
    }
    if (r == ERROR_FILE_NOT_FOUND) return 0;
    if (r != 0) return r;
    uint32_t count = DwordAt(out, 4);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* at = static_cast<const uint8_t*>(out.data()) + STORED_COPIES_HEADER + i * STORED_COPY_SIZE;
      uint32_t handle;
      EntryInfo e;
      std::memcpy(&handle, at, 4);
      std::memcpy(&e, at + 4, sizeof e);
      copies->push_back({handle, e});
    }
    return 0;
  }
  return ERROR_BUFFER_OVERFLOW;
}

uint32_t DriverClient::CopyOut(uint32_t handle, const std::string& entryName, const std::string& dosDestination) const {
  win32::FlatBuffer in(12);
  win32::FlatBuffer entryText = FlatText(entryName);
  win32::FlatBuffer destinationText = FlatText(dosDestination);
  if (!in || !entryText || !destinationText) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, handle);
  PutDword(in, 4, entryText.address());
  PutDword(in, 8, destinationText.address());
  return Control(CONTROL_COPY_FILE, in.address(), 12, 0, 0);
}

uint32_t DriverClient::Control(uint32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize) const {
  win32::DWORD returned = 0;
  if (win32::DeviceIoControl(handle_, code, in, inSize, out, outSize, &returned)) return 0;
  return win32::GetLastError();
}

uint32_t DriverClient::List(std::vector<VolumeRecord>* volumes) const {
  volumes->clear();
  uint32_t room = 4 + 4 + 4 * VOLUME_RECORD_SIZE;
  for (int attempt = 0; attempt < 8; ++attempt) {
    win32::FlatBuffer out(room);
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t r = Control(CONTROL_LIST_VOLUMES, 0, 0, out.address(), room);
    uint32_t size = DwordAt(out, 0);
    if (r == ERROR_BUFFER_OVERFLOW && size + 4 > room) {
      room = size + 4 + VOLUME_RECORD_SIZE;  // one more, in case a volume is attached meanwhile
      continue;
    }
    if (r != 0) return r;
    uint32_t count = DwordAt(out, 4);
    for (uint32_t i = 0; i < count; ++i) {
      VolumeRecord record;
      std::memcpy(&record, static_cast<uint8_t*>(out.data()) + 8 + i * VOLUME_RECORD_SIZE, sizeof record);
      volumes->push_back(record);
    }
    return 0;
  }
  return ERROR_BUFFER_OVERFLOW;
}

uint32_t DriverClient::Gateway(uint32_t handle, uint32_t slot, std::initializer_list<uint32_t> args) const {
  win32::FlatBuffer request(static_cast<uint32_t>(8 + 4 * args.size()));
  if (!request) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(request, 0, handle);
  PutDword(request, 4, slot);
  uint32_t at = 8;
  for (uint32_t a : args) {
    PutDword(request, at, a);
    at += 4;
  }
  return Control(CONTROL_CALL_PROVIDER, request.address(), request.size(), 0, 0);
}

uint32_t DriverClient::ReadEntry(const VolumeRecord& v, const std::string& name, std::string* content) const {
  content->clear();
  win32::FlatBuffer text = FlatText(name);
  win32::FlatBuffer words(8);
  if (!text || !words) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t r = Gateway(v.handle, SLOT_OPEN_FILE,
                       {v.providerVolume, text.address(), kReadDenyNone, 1, 0, words.address(), words.address() + 4});
  if (r != 0) return r;
  uint32_t file = DwordAt(words, 0);
  win32::FlatBuffer chunk(kEntryChunk);
  win32::FlatBuffer count(4);
  if (!chunk || !count) r = ERROR_NOT_ENOUGH_MEMORY;
  while (r == 0) {
    r = Gateway(v.handle, SLOT_READ, {file, chunk.address(), kEntryChunk, count.address()});
    uint32_t n = DwordAt(count, 0);
    if (r != 0 || n == 0) break;
    if (n > kEntryChunk) {
      r = ERROR_BAD_LENGTH;
      break;
    }
    content->append(static_cast<const char*>(chunk.data()), n);
  }
  Gateway(v.handle, SLOT_CLOSE_FILE, {file});
  return r;
}

uint32_t DriverClient::ForEachEntry(const VolumeRecord& v, const std::string& pattern,
                                    const std::function<void(const EntryInfo&)>& visit) const {
  win32::FlatBuffer text = FlatText(pattern);
  win32::FlatBuffer info(ENTRY_INFO_SIZE);
  win32::FlatBuffer find(4);
  if (!text || !info || !find) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t r =
      Gateway(v.handle, SLOT_FIND_FIRST, {v.providerVolume, text.address(), 0, info.address(), find.address()});
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_NO_MORE_FILES) return 0;
  if (r != 0) return r;
  uint32_t handle = DwordAt(find, 0);
  for (;;) {
    EntryInfo e;
    std::memcpy(&e, info.data(), sizeof e);
    visit(e);
    r = Gateway(v.handle, SLOT_FIND_NEXT, {handle});
    if (r != 0) break;
  }
  Gateway(v.handle, SLOT_FIND_CLOSE, {handle});
  return r == ERROR_NO_MORE_FILES || r == ERROR_FILE_NOT_FOUND ? 0 : r;
}

uint32_t DriverClient::VolumeInformation(const VolumeRecord& v, VolumeInfo* info) const {
  win32::FlatBuffer out(VOLUME_INFO_SIZE);
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(out, 0, VOLUME_INFO_SIZE);
  uint32_t r = Gateway(v.handle, SLOT_VOLUME_INFORMATION, {v.providerVolume, out.address()});
  if (r == 0) std::memcpy(info, out.data(), sizeof *info);
  return r;
}

uint32_t DriverClient::FolderRenameProgress(FolderRenames* now, FolderRenames* totals) const {
  win32::FlatBuffer out(FOLDER_RENAMES_SIZE);
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  if (uint32_t r = Control(CONTROL_FOLDER_RENAMES, 0, 0, out.address(), FOLDER_RENAMES_SIZE)) return r;
  FolderRenames* both[2] = {now, totals};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t at = 24 * i;
    *both[i] = {DwordAt(out, at),      DwordAt(out, at + 4),  DwordAt(out, at + 8),
                DwordAt(out, at + 12), DwordAt(out, at + 16), DwordAt(out, at + 20)};
  }
  return 0;
}

uint32_t DriverClient::Stats(EngineStats* stats) const {
  uint32_t room = ENGINE_STATS_HEADER + 8 * ENGINE_STATS_VOLUME_SIZE;
  for (int attempt = 0; attempt < 8; ++attempt) {
    win32::FlatBuffer out(room);
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t r = Control(CONTROL_ENGINE_STATS, 0, 0, out.address(), room);
    if (r == ERROR_BUFFER_OVERFLOW) {
      room = DwordAt(out, 0) + 4 * ENGINE_STATS_VOLUME_SIZE;
      continue;
    }
    if (r != 0) return r;
    const auto* b = static_cast<const uint8_t*>(out.data());
    stats->trackedFiles = DwordAt(out, 4);
    stats->handleEntries = DwordAt(out, 8);
    stats->ready = DwordAt(out, 12);
    stats->waiting = DwordAt(out, 16);
    stats->idle = DwordAt(out, 20);
    std::memcpy(&stats->nextPurgeDue, b + 32, 8);
    stats->copiesBehind = DwordAt(out, 40);
    stats->lastEvent = DwordAt(out, 44);
    uint32_t written = DwordAt(out, 28);
    stats->volumes.clear();
    for (uint32_t i = 0; i < written; ++i) {
      uint32_t at = ENGINE_STATS_HEADER + i * ENGINE_STATS_VOLUME_SIZE;
      EngineStats::Volume v{};
      v.handle = DwordAt(out, at);
      v.updateCount = DwordAt(out, at + 4);
      std::memcpy(&v.nextPurgeTime, b + at + 8, 8);
      v.copiesBehind = DwordAt(out, at + 16);
      v.lastError = DwordAt(out, at + 20);
      stats->volumes.push_back(v);
    }
    return 0;
  }
  return ERROR_BUFFER_OVERFLOW;
}

uint32_t DriverClient::CopyFailures(uint32_t after, std::vector<CopyFailureEvent>* events, uint32_t* oldest) const {
  events->clear();
  win32::FlatBuffer in(4), out(COPY_FAILURES_HEADER + COPY_EVENT_RING * COPY_EVENT_SIZE);
  if (!in || !out) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, after);
  if (uint32_t r = Control(CONTROL_COPY_FAILURES, in.address(), 4, out.address(), out.size())) return r;
  *oldest = DwordAt(out, 4);
  uint32_t written = DwordAt(out, 8);
  for (uint32_t i = 0; i < written && i < COPY_EVENT_RING; ++i) {
    CopyFailureEvent e{};
    std::memcpy(&e, static_cast<const uint8_t*>(out.data()) + COPY_FAILURES_HEADER + i * COPY_EVENT_SIZE, sizeof e);
    e.path[sizeof e.path - 1] = 0;
    events->push_back(e);
  }
  return 0;
}

uint32_t DriverClient::UnprotectableNames(uint32_t after, std::vector<UnprotectableName>* names, uint32_t* oldest,
                                          uint32_t* count) const {
  names->clear();
  win32::FlatBuffer in(4), out(UNPROTECTABLE_HEADER + UNPROTECTABLE_RING * UNPROTECTABLE_RECORD_SIZE);
  if (!in || !out) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, after);
  if (uint32_t r = Control(CONTROL_UNPROTECTABLE_NAMES, in.address(), 4, out.address(), out.size())) return r;
  *oldest = DwordAt(out, 4);
  *count = DwordAt(out, 12);
  uint32_t written = DwordAt(out, 8);
  for (uint32_t i = 0; i < written && i < UNPROTECTABLE_RING; ++i) {
    UnprotectableName n{};
    std::memcpy(&n, static_cast<const uint8_t*>(out.data()) + UNPROTECTABLE_HEADER + i * UNPROTECTABLE_RECORD_SIZE,
                sizeof n);
    n.name[sizeof n.name - 1] = 0;
    names->push_back(n);
  }
  return 0;
}

uint32_t DriverClient::Enabled(int32_t request, bool* enabled) const {
  win32::FlatBuffer in(4), out(4);
  if (!in || !out) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, static_cast<uint32_t>(request));
  uint32_t r = Control(CONTROL_ENABLE, in.address(), 4, out.address(), 4);
  *enabled = DwordAt(out, 0) != 0;
  return r;
}

uint32_t DriverClient::QueryEntry(const VolumeRecord& v, const std::string& name, EntryInfo* entry) const {
  win32::FlatBuffer text = FlatText(name);
  win32::FlatBuffer info(ENTRY_INFO_SIZE);
  if (!text || !info) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t r = Gateway(v.handle, SLOT_QUERY_ENTRY, {v.providerVolume, text.address(), info.address()});
  if (r == 0) std::memcpy(entry, info.data(), sizeof *entry);
  return r;
}

DriverClient::EntryReader::EntryReader(const DriverClient& d, const VolumeRecord& v, const std::string& name)
    : d_(d), v_(v), chunk_(kEntryChunk), count_(4) {
  win32::FlatBuffer text = FlatText(name);
  win32::FlatBuffer words(8);
  if (!text || !words || !chunk_ || !count_) {
    opened_ = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  opened_ = d_.Gateway(v_.handle, SLOT_OPEN_FILE,
                       {v_.providerVolume, text.address(), kReadDenyNone, 1, 0, words.address(), words.address() + 4});
  if (opened_ == 0) file_ = DwordAt(words, 0);
}

DriverClient::EntryReader::~EntryReader() {
  if (file_ != 0) d_.Gateway(v_.handle, SLOT_CLOSE_FILE, {file_});
}

uint32_t DriverClient::EntryReader::Next(std::string_view* data) {
  *data = {};
  uint32_t r = d_.Gateway(v_.handle, SLOT_READ, {file_, chunk_.address(), kEntryChunk, count_.address()});
  if (r != 0) return r;
  uint32_t n = DwordAt(count_, 0);
  if (n > kEntryChunk) return ERROR_BAD_LENGTH;
  *data = std::string_view(static_cast<const char*>(chunk_.data()), n);
  return 0;
}

uint32_t DriverClient::ResyncPaths(uint32_t handle, const std::vector<std::string>& dosPaths, uint32_t* level,
                                   uint32_t* queued) const {
  *level = *queued = 0;
  if (dosPaths.empty() || dosPaths.size() > RESYNC_MAX_PATHS) return ERROR_BAD_LENGTH;
  std::vector<win32::FlatBuffer> texts;
  for (const std::string& p : dosPaths) {
    texts.push_back(FlatText(p));
    if (!texts.back()) return ERROR_NOT_ENOUGH_MEMORY;
  }
  const auto count = static_cast<uint32_t>(dosPaths.size());
  win32::FlatBuffer in(RESYNC_PATH_HEADER + 4 * count), out(RESYNC_PATH_ANSWER);
  if (!in || !out) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, handle);
  PutDword(in, 4, count);
  for (uint32_t i = 0; i < count; ++i) PutDword(in, RESYNC_PATH_HEADER + 4 * i, texts[i].address());
  uint32_t r = Control(CONTROL_RESYNC_PATH, in.address(), in.size(), out.address(), out.size());
  *level = DwordAt(out, 4);
  *queued = DwordAt(out, 8);
  return r;
}

uint32_t DriverClient::ProtectingVolumes(const std::string& dosPath, std::vector<uint32_t>* handles) const {
  handles->clear();
  win32::FlatBuffer text = FlatText(dosPath);
  win32::FlatBuffer in(4);
  if (!text || !in) return ERROR_NOT_ENOUGH_MEMORY;
  PutDword(in, 0, text.address());
  uint32_t room = PROTECTING_HEADER + 4 * 8;
  for (int attempt = 0; attempt < 4; ++attempt) {
    win32::FlatBuffer out(room);
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t r = Control(CONTROL_PROTECTING_VOLUMES, in.address(), 4, out.address(), room);
    if (r == ERROR_BUFFER_OVERFLOW) {
      room = PROTECTING_HEADER + 4 * (DwordAt(out, 0) + 4);
      continue;
    }
    if (r != 0) return r;
    uint32_t written = DwordAt(out, 4);
    for (uint32_t i = 0; i < written; ++i) handles->push_back(DwordAt(out, PROTECTING_HEADER + 4 * i));
    return 0;
  }
  return ERROR_BUFFER_OVERFLOW;
}

}  // namespace vaultix::control
