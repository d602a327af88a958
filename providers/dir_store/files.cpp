// Open files of the store: open, close, seek, read, write, commit and the
// open entry's record. Each open file keeps its own position.
#include <cstring>

#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store_internal.h"

namespace vaultix::dirstore {
namespace {

bool CreatesMissing(uint32_t action) { return (action & 0xF0) == 0x10; }

// Whether an open with `mode` and `action` could change the store: write
// access, or any action but opening an existing file (creating, replacing).
bool OpenChanges(uint32_t mode, uint32_t action) {
  const uint32_t access = mode & ifs::ACCESS_MODE_MASK;
  return (access != ifs::ACCESS_READONLY && access != ifs::ACCESS_EXECUTE) || action != ifs::ACTION_OPENEXISTING;
}

// Store copies of read-only files must stay writable: when the file system
// refuses an open because the entry is read-only, the bit is lifted for
// the open and put back at once. It stays recorded, not enforced.
uint32_t OpenPastReadOnly(const char* path, uint32_t mode, uint32_t action, uint32_t attributes, uint32_t* ring0,
                          uint32_t* taken) {
  uint32_t e = R0OpenFile(path, mode, action, attributes, ring0, taken);
  if (e != ERROR_ACCESS_DENIED) return e;
  uint32_t current = 0;
  if (R0GetAttributes(path, &current) != ERROR_SUCCESS) return e;
  if ((current & ifs::FILE_ATTRIBUTE_READONLY) == 0 || (current & ifs::FILE_ATTRIBUTE_DIRECTORY) != 0) return e;
  if (R0SetAttributes(path, current & ~ifs::FILE_ATTRIBUTE_READONLY) != ERROR_SUCCESS) return e;
  e = R0OpenFile(path, mode, action, attributes, ring0, taken);
  R0SetAttributes(path, current);
  return e;
}

void SplitTime(uint64_t time, uint32_t* words) {
  words[0] = static_cast<uint32_t>(time);
  words[1] = static_cast<uint32_t>(time >> 32);
}

}  // namespace

bool LiveHostMode(const char* name, uint32_t* bits) {
  // A store copy's name is its live path with the drive's colon dropped;
  // the store's own entries ("$CFG", "DELETED\...") have no live file.
  const uint32_t length = TextLength(name, kPathBuffer);
  const auto letter = static_cast<unsigned char>(name[0]);
  if (length < 3 || length >= kPathBuffer - 1 || name[1] != '\\' ||
      !((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z')) {
    return false;
  }
  char live[kPathBuffer];
  live[0] = name[0];
  live[1] = ':';
  std::memcpy(live + 2, name + 1, length);  // the backslash on, with the terminator
  uint32_t handle = 0, taken = 0;
  if (R0OpenFile(live, ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE, ifs::ACTION_OPENEXISTING, 0, &handle, &taken) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool read = R0GetHostMode(handle, bits) == ERROR_SUCCESS;
  R0CloseFile(handle);
  return read;
}

bool TakeLiveBits(FileRecord* file) {
  uint32_t live = 0, current = 0;
  if (!file->writes || !LiveHostMode(file->name, &live) || R0GetHostMode(file->ring0, &current) != ERROR_SUCCESS) {
    return false;
  }
  R0SetHostMode(file->ring0, (live & kLiveBitsKept) | 0400 | (current & 0200));
  return true;
}

uint32_t OpenFile(uint32_t volume, const char* name, uint32_t accessMode, uint32_t action, uint32_t attributes,
                  uint32_t* file, uint32_t* actionTaken) {
  if (file == nullptr) return ERROR_INVALID_PARAMETER;
  *file = 0;
  if (actionTaken != nullptr) *actionTaken = 0;
  Pinned<VolumeRecord> v(RecordKind::kVolume, volume);
  if (!v) return ERROR_INVALID_HANDLE;
  if (v->inspecting && OpenChanges(accessMode & 0xFF, action & 0xFF)) return ERROR_ACCESS_DENIED;
  char path[kPathBuffer];
  // A missing folder that needs its alias shows here already; it is made
  // below when the action creates.
  const uint32_t located = HostPath(*v, name, path);
  if (located != ERROR_SUCCESS && (located != ERROR_PATH_NOT_FOUND || !CreatesMissing(action & 0xFF))) {
    return located;
  }
  if (located != ERROR_SUCCESS) {
    uint32_t length = 0;
    if (uint32_t e = CheckEntryName(name, &length)) return e;  // an escape, not a missing folder
  }

  // The record first: running out of memory must not leave a new file.
  auto* record = static_cast<FileRecord*>(AllocateRecord(sizeof(FileRecord)));
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  record->header.kind = RecordKind::kFile;
  record->inspecting = v->inspecting;
  std::memcpy(record->name, name, TextLength(name, kPathBuffer) + 1);

  const uint32_t mode = accessMode & 0xFF;
  action &= 0xFF;
  attributes &= 0xFFFF;
  uint32_t taken = 0;
  uint32_t e = located;
  // Reading needs no lifting of the read-only bit, and an inspecting open
  // must not touch the entry's attributes.
  if (e == ERROR_SUCCESS && v->inspecting)
    e = R0OpenFile(path, mode, action, attributes, &record->ring0, &taken);
  else if (e == ERROR_SUCCESS)
    e = OpenPastReadOnly(path, mode, action, attributes, &record->ring0, &taken);
  if (e == ERROR_PATH_NOT_FOUND && CreatesMissing(action)) {
    e = CreateFoldersOf(*v, name);
    // With its folders there, the path may go through their aliases.
    if (e == ERROR_SUCCESS) e = HostPath(*v, name, path);
    if (e == ERROR_SUCCESS) e = R0OpenFile(path, mode, action, attributes, &record->ring0, &taken);
  }
  std::memcpy(record->path, path, sizeof path);
  if (e != ERROR_SUCCESS) {
    FreeRecord(record);
    return e;
  }
  // A copy opened for writing takes its live file's bits as they are now;
  // one the open made (or emptied) whose live file cannot be asked is the
  // owner's alone. Where the host refuses modes the copy is kept all the
  // same.
  record->writes = !record->inspecting && ((mode & 7) == ifs::ACCESS_WRITEONLY || (mode & 7) == ifs::ACCESS_READWRITE);
  if (!TakeLiveBits(record) && (taken == ifs::ACTION_CREATED || taken == ifs::ACTION_REPLACED)) {
    R0ClearHostMode(record->ring0, kCopyFileOthersBits);
  }
  uint32_t handle = 0;
  if (uint32_t added = AddRecord(&record->header, &handle)) {
    R0CloseFile(record->ring0);
    FreeRecord(record);
    return added;
  }
  *file = handle;
  if (actionTaken != nullptr) *actionTaken = taken;
  return ERROR_SUCCESS;
}

uint32_t CloseFile(uint32_t file) {
  Record* record = RemoveRecord(RecordKind::kFile, file);
  if (record == nullptr) return ERROR_INVALID_HANDLE;
  return ReleaseRecord(record);
}

uint32_t EndFile(FileRecord* file) {
  // A live file's bits may have changed since the copy was opened (a new
  // file is made with the host's default and given its own bits after):
  // the copy takes them again as it closes.
  TakeLiveBits(file);
  uint32_t e = R0CloseFile(file->ring0);
  FreeRecord(file);
  return e;
}

uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin) {
  Pinned<FileRecord> f(RecordKind::kFile, file);
  if (!f) return ERROR_INVALID_HANDLE;
  // From the start, from the position or from the end; the position is
  // signed for the last two. The result must stay within 32 bits.
  const auto offset = static_cast<int64_t>(static_cast<int32_t>(position));
  int64_t target;
  switch (origin) {
    case 0:
      target = position;
      break;
    case 1:
      target = int64_t{f->position} + offset;
      break;
    case 2: {
      uint32_t size = 0;
      if (uint32_t e = R0FileSize(f->ring0, &size)) return e;
      target = int64_t{size} + offset;
      break;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
  if (target < 0 || target > int64_t{0xFFFFFFFF}) return ERROR_NEGATIVE_SEEK;
  f->position = static_cast<uint32_t>(target);
  return ERROR_SUCCESS;
}

uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  *count = 0;
  Pinned<FileRecord> f(RecordKind::kFile, file);
  if (!f) return ERROR_INVALID_HANDLE;
  if (length == 0) return ERROR_SUCCESS;
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t done = 0;
  if (uint32_t e = R0ReadFile(f->ring0, buffer, length, f->position, &done)) return e;
  f->position += done;
  *count = done;
  return ERROR_SUCCESS;
}

uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  *count = 0;
  Pinned<FileRecord> f(RecordKind::kFile, file);
  if (!f) return ERROR_INVALID_HANDLE;
  if (f->inspecting) return ERROR_ACCESS_DENIED;
  if (length != 0 && buffer == nullptr) return ERROR_INVALID_PARAMETER;
  // A zero-length write sets the size at the position (the file system's
  // meaning), with or without a buffer.
  uint32_t done = 0;
  if (uint32_t e = R0WriteFile(f->ring0, buffer, length, f->position, &done)) return e;
  f->position += done;
  *count = done;
  return ERROR_SUCCESS;
}

uint32_t QueryOpenEntry(uint32_t file, EntryInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  Pinned<FileRecord> f(RecordKind::kFile, file);
  if (!f) return ERROR_INVALID_HANDLE;
  ifs::FindData data;
  std::memset(&data, 0, sizeof data);
  uint64_t write = 0, creation = 0, access = 0;
  if (uint32_t e = R0FileSize(f->ring0, &data.nFileSizeLow)) return e;
  if (uint32_t e = R0FileTime(f->ring0, ifs::GET_MODIFY_DATETIME, &write)) return e;
  if (uint32_t e = R0FileTime(f->ring0, ifs::GET_CREATION_DATETIME, &creation)) return e;
  if (uint32_t e = R0FileTime(f->ring0, ifs::GET_LAST_ACCESS_DATETIME, &access)) return e;
  SplitTime(write, data.ftLastWriteTime);
  SplitTime(creation, data.ftCreationTime);
  SplitTime(access, data.ftLastAccessTime);
  // Attributes belong to the name: an entry renamed or deleted while open
  // reports none.
  if (R0GetAttributes(f->path, &data.dwFileAttributes) != ERROR_SUCCESS) data.dwFileAttributes = 0;
  FillEntryInfo(data, f->name, TextLength(f->name, kPathBuffer), info);
  return ERROR_SUCCESS;
}

uint32_t SetOpenTimes(uint32_t file, uint32_t low, uint32_t high, uint32_t reserved) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  Pinned<FileRecord> f(RecordKind::kFile, file);
  if (!f) return ERROR_INVALID_HANDLE;
  if (!f->writes) return ERROR_ACCESS_DENIED;
  const uint64_t time = (uint64_t{high} << 32) | low;
  constexpr uint32_t kSets[] = {ifs::SET_CREATION_DATETIME, ifs::SET_MODIFY_DATETIME, ifs::SET_LAST_ACCESS_DATETIME};
  for (uint32_t subfunction : kSets) {
    uint64_t t = time;
    if (uint32_t e = R0FileTime(f->ring0, subfunction, &t)) return e;
  }
  return ERROR_SUCCESS;
}

uint32_t Commit(uint32_t file) {
  Pinned<FileRecord> f(RecordKind::kFile, file);
  if (!f) return ERROR_INVALID_HANDLE;
  return R0CommitFile(f->ring0);
}

}  // namespace vaultix::dirstore
