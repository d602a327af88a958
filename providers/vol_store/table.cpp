// The 24 methods of the volume store and its StorageProvider table.
//
// Each method checks its arguments, gives the processor up, finds its
// handle, and then works on the store under the store's mutex; whatever it
// changes, it commits in one transaction before it answers.
#include <cstring>

#include "platform/clock.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/vol_store/vol_store.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {
namespace {

using Lock = std::lock_guard<std::mutex>;

// The DOS attributes and the update marker: what a host file keeps.
constexpr uint32_t kKeptAttributes = ifs::FILE_ATTRIBUTE_READONLY | ifs::FILE_ATTRIBUTE_HIDDEN |
                                     ifs::FILE_ATTRIBUTE_SYSTEM | ifs::FILE_ATTRIBUTE_ARCHIVE | 0x80;
// What a caller may choose for a new entry. OpenFile masks with this and adds the archive bit
// itself, so other bits passed at creation are dropped without an error.
constexpr uint32_t kCreationAttributes =
    ifs::FILE_ATTRIBUTE_READONLY | ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM;
// The highest position a handle can hold, since it keeps 32 bits. From position 0xFFFFFFF0 a write
// of 0x0F bytes ends exactly here and passes; one of 0x10 bytes is refused.
constexpr uint64_t kLargestEnd = 0xFFFFFFFFull;

uint64_t Now() { return platform::ClockFileTime(); }

// The access field is a number, not a set of bits, so it is compared by value. Execute access is
// not listed and therefore counts as reading.
bool Writes(uint32_t access) { return access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE; }

// Saturates instead of cutting off the high half: 0x100000001 becomes 0xFFFFFFFF, where a plain
// cast would report 1.
uint32_t Clamp32(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// A container path "X:\...\NAME": stores the 1-based drive.
uint32_t CheckStorePath(const char* path, uint32_t* drive) {
  *drive = 0;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  // Reading one character past the limit is enough to tell a path that just fits from one that is
  // too long, without running on through an unbounded text.
  size_t length = strnlen(path, kMaxStorePathChars + 1);
  if (length > kMaxStorePathChars) return ERROR_FILENAME_EXCED_RANGE;
  char letter = FoldCase(path[0]);
  // The length test comes first so that path[2] and path[length - 1] lie inside the text. "C:\"
  // has three characters and fails; "c:\A" is the shortest form accepted and yields drive 3.
  if (length < 4 || letter < 'A' || letter > 'Z' || path[1] != ':' || path[2] != '\\' || path[length - 1] == '\\' ||
      std::strpbrk(path, "*?") != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *drive = static_cast<uint32_t>(letter - 'A' + 1);
  return ERROR_SUCCESS;
}

// The free bytes of a drive, from the file service.
uint32_t DriveFreeBytes(uint32_t drive, uint64_t* bytes) {
  *bytes = 0;
  ifs::Ring0Registers regs{};
  regs.eax = ifs::R0_GETDISKFREESPACE;
  regs.edx = drive;
  {
    // The scope covers the request alone; the registers are a local copy and can be read after it
    // ends.
    platform::Ring0Scope ring0;
    vmm::IFSMgr_Ring0_FileIO(&regs);
  }
  // Carry marks a failure, and a failure with a zero code must not pass for success. Otherwise the
  // three registers' product is the free space, with the first factor widened beforehand:
  // 1,000,000 * 64 * 512 is 32,768,000,000, which 32 bits cannot hold.
  if (regs.carry) return regs.eax != 0 ? static_cast<uint32_t>(regs.eax) : ERROR_GEN_FAILURE;
  *bytes =
      uint64_t{static_cast<uint32_t>(regs.ebx)} * static_cast<uint32_t>(regs.eax) * static_cast<uint32_t>(regs.ecx);
  return ERROR_SUCCESS;
}

// ---- Slots ---------------------------------------------------------------------

uint32_t OpenVolume(const char* storePath, uint32_t volumeArgument, uint32_t* volume) {
  if (volume == nullptr) return ERROR_INVALID_PARAMETER;
  *volume = 0;
  uint32_t drive = 0;
  if (uint32_t e = CheckStorePath(storePath, &drive)) return e;
  platform::ProcessorReleased released;
  // Inspecting wins over creating: with both flags set, the create argument below becomes false.
  // The bits from 8 up travel separately as a number, so 0x1400 hands on 0x14.
  const bool inspect = (volumeArgument & kOpenVolumeInspect) != 0;
  return OpenVolumeHandle(storePath, drive, volumeArgument >> 8, !inspect && (volumeArgument & kOpenVolumeCreate) != 0,
                          inspect, volume);
}

uint32_t CloseVolume(uint32_t volume) {
  platform::ProcessorReleased released;
  return CloseVolumeHandle(volume);
}

uint32_t OpenFile(uint32_t volume, const char* name, uint32_t accessMode, uint32_t action, uint32_t attributes,
                  uint32_t* file, uint32_t* actionTaken) {
  // The outputs are cleared before any check, so every refusal below leaves them at 0. The file
  // number is required, while the action report is optional.
  if (file != nullptr) *file = 0;
  if (actionTaken != nullptr) *actionTaken = 0;
  if (file == nullptr) return ERROR_INVALID_PARAMETER;
  const uint32_t access = accessMode & ifs::ACCESS_MODE_MASK;
  const uint32_t share = accessMode & ifs::SHARE_MODE_MASK;
  if (access > ifs::ACCESS_EXECUTE || share > ifs::SHARE_DENYNONE) return ERROR_INVALID_ACCESS;
  if (action != ifs::ACTION_OPENEXISTING && action != ifs::ACTION_REPLACEEXISTING && action != ifs::ACTION_CREATENEW &&
      action != ifs::ACTION_OPENALWAYS && action != ifs::ACTION_CREATEALWAYS) {
    return ERROR_INVALID_PARAMETER;
  }
  // The low four bits say what to do with an existing entry, the high ones with an absent one.
  // 0x12 gives 2 and 1: empty it, or create it. 0x10 gives 0 and 1: an existing entry is refused.
  const uint32_t ifExists = action & 0x0F, ifAbsent = action >> 4;
  platform::ProcessorReleased released;
  // The Ref keeps the record alive even if another thread closes the volume meanwhile. It is
  // declared before the lock, so the mutex is unlocked before this reference, possibly the last
  // one, is dropped.
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  // An inspecting volume opens existing entries for reading only.
  if (vol->inspecting && (Writes(access) || action != ifs::ACTION_OPENEXISTING)) return ERROR_ACCESS_DENIED;
  if (uint32_t e = CheckName(name)) return e;
  Store& store = *vol->store;
  Lock lock(store.mutex);
  // The lookup ran without the store's mutex, so the volume may have been closed while this thread
  // waited for it. Only a check made under the lock holds for the rest of the method.
  if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Entry entry;
  uint32_t taken = ifs::ACTION_OPENED;
  uint32_t found = FindEntry(store, name, &entry);
  if (found == ERROR_SUCCESS) {
    if (ifExists == 0) return ERROR_FILE_EXISTS;
    // Sharing is settled before the replace step, so an entry that another handle protects is not
    // emptied by an open that ends up refused. The list belongs to the store, so handles of other
    // volumes on it count too.
    for (const FileHandle* other : store.openFiles) {
      if (other->entry == entry.id && SharingConflict(other->access, other->share, access, share)) {
        return ERROR_SHARING_VIOLATION;
      }
    }
    if (ifExists == 2) {  // replace: empty it, keep its attributes
      Transaction t(store);
      if (uint32_t e = t.begun()) return e;
      // An early return leaves the transaction uncommitted, and its destructor rolls it back. The
      // entry then keeps its old content.
      if (uint32_t e = ResizeContent(store, entry, 0, Now())) return e;
      if (uint32_t e = t.Commit()) return e;
      taken = ifs::ACTION_REPLACED;
    }
  } else if (found == ERROR_FILE_NOT_FOUND) {
    // A name without a row of its own can still be a directory, which exists through the entries
    // below it. It cannot be opened, nor may an entry of that name be created over it.
    bool directory = false;
    if (uint32_t e = IsDirectory(store, name, &directory)) return e;
    if (directory) return ERROR_ACCESS_DENIED;
    if (ifAbsent == 0) return AbsentCode(store, name);
    if (uint32_t e = CheckPlaceFor(store, name)) return e;
    Transaction t(store);
    if (uint32_t e = t.begun()) return e;
    uint32_t created = ifs::FILE_ATTRIBUTE_ARCHIVE | (attributes & kCreationAttributes);
    // FindEntry found no row, so the new id is stored into entry here. Both branches thus meet
    // with a valid entry.id for the handle.
    if (uint32_t e = InsertEntry(store, name, created, Now(), &entry.id)) return e;
    if (uint32_t e = t.Commit()) return e;
    taken = ifs::ACTION_CREATED;
  } else {
    return found;
  }
  Ref<FileHandle> handle = Ref<FileHandle>::Make();
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  handle->store = vol->store;
  handle->volume = volume;
  handle->entry = entry.id;
  handle->access = access;
  handle->share = share;
  // The limit is copied from the volume so that Write can check it without looking the volume up
  // again.
  handle->capacityBytes = vol->capacityBytes;
  // The mutex has been held since the sharing check, so another open through this store cannot run
  // its own check in between.
  if (uint32_t e = AddFileHandle(handle, file)) return e;
  if (actionTaken != nullptr) *actionTaken = taken;
  return ERROR_SUCCESS;
}

uint32_t CloseFile(uint32_t file) {
  platform::ProcessorReleased released;
  Ref<FileHandle> handle = TakeFileHandle(file);
  if (!handle) return ERROR_INVALID_HANDLE;
  Lock lock(handle->store->mutex);
  // OpenFile walks the store's list of open files under this mutex, so the handle must leave the
  // list under it as well.
  ForgetOpenFile(*handle->store, handle.get());
  return ERROR_SUCCESS;
}

uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin) {
  platform::ProcessorReleased released;
  Ref<FileHandle> handle = LookupFile(file);
  if (!handle) return ERROR_INVALID_HANDLE;
  Store& store = *handle->store;
  Lock lock(store.mutex);
  if (!handle->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  int64_t target;
  // The same 32 bits are read as signed for the two relative origins: 0xFFFFFFFC means 4 bytes
  // back. From the beginning they stay unsigned, so the upper half of the range remains reachable.
  const auto offset = static_cast<int64_t>(static_cast<int32_t>(position));
  switch (origin) {
    case ifs::FILE_BEGIN:
      target = position;
      break;
    case 1:
      // The sum is formed in 64 bits, so it can go below zero or above 32 bits and still be caught
      // by the range check below.
      target = int64_t{handle->position} + offset;
      break;
    case ifs::FILE_END: {
      Entry entry;
      // The size is loaded afresh because other handles may have changed it. If the row is gone,
      // the handle has nothing to refer to and is reported as invalid.
      if (uint32_t e = LoadEntry(store, handle->entry, &entry))
        return e == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_HANDLE : e;
      target = static_cast<int64_t>(entry.size) + offset;
      break;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
  // From position 10 an offset of -20 gives -10 and is refused, leaving the position as it was. A
  // target past the entry's end is accepted, and the entry does not grow by it.
  if (target < 0 || static_cast<uint64_t>(target) > kLargestEnd) return ERROR_NEGATIVE_SEEK;
  handle->position = static_cast<uint32_t>(target);
  return ERROR_SUCCESS;
}

uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) *count = 0;
  // A null buffer is acceptable when nothing is to be read; the count is required even then.
  if (count == nullptr || (length != 0 && buffer == nullptr)) return ERROR_INVALID_PARAMETER;
  platform::ProcessorReleased released;
  Ref<FileHandle> handle = LookupFile(file);
  if (!handle) return ERROR_INVALID_HANDLE;
  Store& store = *handle->store;
  Lock lock(store.mutex);
  if (!handle->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  if (handle->access == ifs::ACCESS_WRITEONLY) return ERROR_ACCESS_DENIED;
  // Declared after the lock, so the snapshot ends while the mutex is still held. On a volume that
  // is not inspecting it starts no transaction, since that connection holds the container alone.
  ReadSnapshot snapshot(store);  // the entry's size and its chunks of one committed state
  if (uint32_t e = snapshot.begun()) return e;
  Entry entry;
  if (uint32_t e = LoadEntry(store, handle->entry, &entry)) return e == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_HANDLE : e;
  // A local count keeps the caller's at 0 if reading fails partway. The position moves by the
  // bytes actually delivered, not by the length asked for.
  uint32_t n = 0;
  if (uint32_t e = ReadContent(store, entry, handle->position, buffer, length, &n)) return e;
  handle->position += n;
  *count = n;
  return ERROR_SUCCESS;
}

uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (length != 0 && buffer == nullptr) return ERROR_INVALID_PARAMETER;
  platform::ProcessorReleased released;
  Ref<FileHandle> handle = LookupFile(file);
  if (!handle) return ERROR_INVALID_HANDLE;
  Store& store = *handle->store;
  Lock lock(store.mutex);
  if (!handle->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  if (!Writes(handle->access)) return ERROR_ACCESS_DENIED;
  // Widened before adding, so that an end beyond 32 bits is seen and refused rather than wrapping
  // to a small number.
  const uint64_t end = uint64_t{handle->position} + length;
  if (end > kLargestEnd) return ERROR_DISK_FULL;
  // Begun before the entry is loaded, so the size, the usage figure and the write all belong to
  // one state of the store.
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  Entry entry;
  if (uint32_t e = LoadEntry(store, handle->entry, &entry)) return e == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_HANDLE : e;
  // A zero-length write sets the size at the position.
  const uint64_t size = length == 0 ? end : (end > entry.size ? end : entry.size);
  // A capacity of 0 means no limit. Only growth is checked, so overwriting within an entry or
  // shortening it works even in a store that is already full.
  if (handle->capacityBytes != 0 && size > entry.size) {
    uint64_t used = 0, entries = 0;
    if (uint32_t e = ReadUsage(store, &used, &entries)) return e;
    // The usage already includes this entry's old size, which is taken out first. With 900 used,
    // an entry growing from 100 to 300 and a limit of 1000, the result is 1100 and the write is
    // refused.
    if (used - entry.size + size > handle->capacityBytes) return ERROR_DISK_FULL;
  }
  uint32_t e = length == 0 ? ResizeContent(store, entry, size, Now())
                           : WriteContent(store, entry, handle->position, buffer, length, Now());
  if (e == ERROR_SUCCESS) e = t.Commit();
  if (e != ERROR_SUCCESS) return e;
  // The position follows only a successful commit. The cast loses nothing because the end was
  // checked above, and a zero-length write leaves the position where it was.
  handle->position = static_cast<uint32_t>(end);
  if (count != nullptr) *count = length;
  return ERROR_SUCCESS;
}

// Moves every entry under directory `from` to directory `to` (neither is
// an entry; `to` is free).
uint32_t RenameDirectory(Store& store, const char* from, const char* to) {
  // The added backslash keeps siblings apart: moving "A" to "A\B" is refused, while "A" to "AB" is
  // allowed.
  if (StartsWithNoCase(to, (std::string(from) + '\\').c_str())) return ERROR_ACCESS_DENIED;  // into itself
  // Changing only the case, as from "Docs" to "DOCS", must skip this test: the directory would
  // find itself and count as taken.
  if (!EqualNoCase(from, to)) {
    bool taken = false;
    if (uint32_t e = IsDirectory(store, to, &taken)) return e;
    if (taken) return ERROR_ALREADY_EXISTS;
  }
  if (uint32_t e = CheckPlaceFor(store, to)) return e;
  const std::string prefix = std::string(from) + '\\';
  // The rows are gathered before any is renamed, because the query walks in name order and
  // renaming would move rows under it.
  std::vector<Entry> moved;
  {
    Query q(store, kSelectFromName);
    // The text is bound without a copy, so prefix must outlive the query; it is declared outside
    // the block for that. Names sort without regard to case, so all entries below the directory
    // follow one another from here.
    q.Text(1, prefix.c_str());
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      Entry entry;
      ReadEntryRow(q, &entry);
      if (!StartsWithNoCase(entry.name.c_str(), prefix.c_str())) break;
      moved.push_back(std::move(entry));
    }
    // Leaving the loop at the first foreign name keeps SQLITE_ROW in rc, so that is as good an end
    // as SQLITE_DONE.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqlError(rc);
  }
  const size_t fromChars = std::strlen(from);
  for (const Entry& entry : moved) {
    // All lengths are checked before the first change. Moving "AB" to "XYZ" turns "AB\F" into
    // "XYZ\F": 3 + 4 - 2 is 5 characters.
    if (std::strlen(to) + entry.name.size() - fromChars > kMaxNameChars) return ERROR_FILENAME_EXCED_RANGE;
  }
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  const uint64_t now = Now();
  for (const Entry& entry : moved) {
    // The part kept from the old name starts with its backslash, so none is added. If one rename
    // fails, the rollback restores the names already changed.
    std::string name = std::string(to) + entry.name.substr(fromChars);
    if (uint32_t e = RenameEntry(store, entry.id, name.c_str(), DeletedTimeAfterRename(entry, name.c_str(), now))) {
      return e;
    }
  }
  return t.Commit();
}

uint32_t Rename(uint32_t volume, const char* oldName, const char* newName) {
  platform::ProcessorReleased released;
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  if (vol->inspecting) return ERROR_ACCESS_DENIED;
  if (uint32_t e = CheckName(oldName)) return e;
  if (uint32_t e = CheckName(newName)) return e;
  Store& store = *vol->store;
  Lock lock(store.mutex);
  if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Entry entry;
  uint32_t found = FindEntry(store, oldName, &entry);
  if (found == ERROR_FILE_NOT_FOUND) {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, oldName, &directory)) return e;
    if (!directory) return AbsentCode(store, oldName);
  } else if (found != ERROR_SUCCESS) {
    return found;
  }
  // The new name is looked up before the two cases part, because both a file and a directory are
  // refused when another entry has it.
  Entry other;
  uint32_t existing = FindEntry(store, newName, &other);
  if (existing != ERROR_SUCCESS && existing != ERROR_FILE_NOT_FOUND) return existing;
  if (found == ERROR_FILE_NOT_FOUND) {
    if (existing == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
    return RenameDirectory(store, oldName, newName);
  }
  if (existing == ERROR_SUCCESS) {
    // Finding the same entry under the new name means that only the letter case differs. That is a
    // valid rename unless the spelling is identical too.
    if (other.id != entry.id) return ERROR_ALREADY_EXISTS;
    if (entry.name == newName) return ERROR_SUCCESS;  // nothing to respell
  } else {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, newName, &directory)) return e;
    if (directory) return ERROR_ALREADY_EXISTS;
    if (uint32_t e = CheckPlaceFor(store, newName)) return e;
  }
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  // Open handles refer to the entry by id, not by name, so they still reach it after the rename.
  if (uint32_t e = RenameEntry(store, entry.id, newName, DeletedTimeAfterRename(entry, newName, Now()))) return e;
  return t.Commit();
}

uint32_t Delete(uint32_t volume, const char* name) {
  platform::ProcessorReleased released;
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  if (vol->inspecting) return ERROR_ACCESS_DENIED;
  if (uint32_t e = CheckName(name)) return e;
  Store& store = *vol->store;
  Lock lock(store.mutex);
  if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Entry entry;
  uint32_t found = FindEntry(store, name, &entry);
  if (found == ERROR_FILE_NOT_FOUND) {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, name, &directory)) return e;
    return directory ? ERROR_ACCESS_DENIED : AbsentCode(store, name);
  }
  if (found != ERROR_SUCCESS) return found;
  // No transaction is opened here, unlike in the other changing methods: that is left to
  // DeleteEntry.
  return DeleteEntry(store, entry, Now());
}

uint32_t FindFirst(uint32_t volume, const char* pattern, uint32_t /*attributeMask: ignored*/, EntryInfo* info,
                   uint32_t* find) {
  if (find != nullptr) *find = 0;
  if (info == nullptr || find == nullptr) return ERROR_INVALID_PARAMETER;
  platform::ProcessorReleased released;
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  if (uint32_t e = CheckPattern(pattern)) return e;
  Store& store = *vol->store;
  Lock lock(store.mutex);
  if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Ref<FindHandle> walk = Ref<FindHandle>::Make();
  if (!walk) return ERROR_NOT_ENOUGH_MEMORY;
  walk->store = vol->store;
  walk->volume = volume;
  walk->pattern = pattern;
  // The fixed start of the pattern: "LOG\A*.TXT" gives "LOG\A" and "README.*" gives "README",
  // without the dot because the pattern also matches the bare name. "*.*" gives an empty prefix.
  walk->prefix = LiteralPrefix(pattern);
  // FindNext takes no buffer of its own, so later matches go through this pointer. The caller's
  // structure has to stay valid as long as the search is continued.
  walk->info = info;
  uint32_t e = FindNextMatch(store, *walk);
  // Running out of matches on the first step means that nothing matched. The walk gets a number
  // only after a match, so a failed FindFirst leaves nothing to close.
  if (e == ERROR_NO_MORE_FILES) return ERROR_FILE_NOT_FOUND;
  if (e != ERROR_SUCCESS) return e;
  return AddFindHandle(walk, find);
}

uint32_t FindNext(uint32_t find) {
  platform::ProcessorReleased released;
  Ref<FindHandle> walk = LookupFind(find);
  if (!walk) return ERROR_INVALID_HANDLE;
  Store& store = *walk->store;
  Lock lock(store.mutex);
  if (store.db == nullptr) return ERROR_INVALID_HANDLE;
  return FindNextMatch(store, *walk);
}

uint32_t FindClose(uint32_t find) {
  platform::ProcessorReleased released;
  return TakeFindHandle(find) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

uint32_t QueryEntry(uint32_t volume, const char* name, EntryInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  platform::ProcessorReleased released;
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  if (uint32_t e = CheckName(name)) return e;
  Store& store = *vol->store;
  Lock lock(store.mutex);
  if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Entry entry;
  uint32_t found = FindEntry(store, name, &entry);
  // A directory has no row, so it too takes this path and no information is filled in for it.
  if (found == ERROR_FILE_NOT_FOUND) return AbsentCode(store, name);
  if (found != ERROR_SUCCESS) return found;
  FillEntryInfo(entry, info);
  return ERROR_SUCCESS;
}

uint32_t QueryOpenEntry(uint32_t file, EntryInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  platform::ProcessorReleased released;
  Ref<FileHandle> handle = LookupFile(file);
  if (!handle) return ERROR_INVALID_HANDLE;
  Store& store = *handle->store;
  Lock lock(store.mutex);
  if (!handle->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Entry entry;
  // Loading by id finds the entry even if it was renamed since the open; only a removed entry
  // makes the handle invalid.
  if (uint32_t e = LoadEntry(store, handle->entry, &entry)) return e == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_HANDLE : e;
  FillEntryInfo(entry, info);
  return ERROR_SUCCESS;
}

uint32_t Attributes(uint32_t volume, const char* name, uint32_t set, uint32_t* attributes) {
  // The attributes pointer serves both directions: filled when set is 0, read when set is 1. It is
  // therefore required in either case.
  if (attributes == nullptr || set > 1) return ERROR_INVALID_PARAMETER;
  platform::ProcessorReleased released;
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  if (set == 1 && vol->inspecting) return ERROR_ACCESS_DENIED;
  if (uint32_t e = CheckName(name)) return e;
  Store& store = *vol->store;
  Lock lock(store.mutex);
  if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Entry entry;
  uint32_t found = FindEntry(store, name, &entry);
  if (found == ERROR_FILE_NOT_FOUND) {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, name, &directory)) return e;
    // A directory is no entry: it has no attributes of its own.
    return directory ? ERROR_FILE_NOT_FOUND : AbsentCode(store, name);
  }
  if (found != ERROR_SUCCESS) return found;
  if (set == 0) {
    *attributes = entry.attributes;
    return ERROR_SUCCESS;
  }
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  // Bits that are not kept are dropped silently: 0x31 carries the directory bit 0x10 and is stored
  // as 0x21.
  if (uint32_t e = SetEntryAttributes(store, entry.id, *attributes & kKeptAttributes)) return e;
  return t.Commit();
}

uint32_t SetDateTime(uint32_t volume, const char* name, uint32_t which, const uint32_t* fileTime) {
  if (fileTime == nullptr ||
      (which != DATETIME_CREATION && which != DATETIME_LAST_WRITE && which != DATETIME_LAST_ACCESS)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The low half comes first: {0x00000001, 0x01D00000} becomes 0x01D0000000000001. The first half
  // must be widened before the shift, which a 32-bit value could not take.
  const uint64_t time = (uint64_t{fileTime[1]} << 32) | fileTime[0];
  platform::ProcessorReleased released;
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  if (vol->inspecting) return ERROR_ACCESS_DENIED;
  if (uint32_t e = CheckName(name)) return e;
  Store& store = *vol->store;
  Lock lock(store.mutex);
  if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
  Entry entry;
  uint32_t found = FindEntry(store, name, &entry);
  if (found == ERROR_FILE_NOT_FOUND) {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, name, &directory)) return e;
    return directory ? ERROR_ACCESS_DENIED : AbsentCode(store, name);
  }
  if (found != ERROR_SUCCESS) return found;
  Transaction t(store);
  if (uint32_t e = t.begun()) return e;
  if (uint32_t e = SetEntryTime(store, entry.id, which, time)) return e;
  return t.Commit();
}

uint32_t Commit(uint32_t file) {
  // Every write committed its transaction already.
  platform::ProcessorReleased released;
  Ref<FileHandle> handle = LookupFile(file);
  if (!handle) return ERROR_INVALID_HANDLE;
  Lock lock(handle->store->mutex);
  // With nothing left to flush, the answer only tells whether the handle and its store are still
  // open.
  return handle->open && handle->store->db != nullptr ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

void PutU32(VolumeInfo* info, uint32_t offset, uint32_t value) {
  // Copying bytes places the value at any offset without alignment or aliasing trouble. The offset
  // plus 4 must stay within the structure.
  std::memcpy(reinterpret_cast<uint8_t*>(info) + offset, &value, sizeof value);
}

uint32_t VolumeInformation(uint32_t volume, VolumeInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  // The caller fills in the size beforehand, and any other value is refused before the structure
  // is written.
  if (info->size != VOLUME_INFO_SIZE) return ERROR_BAD_LENGTH;
  platform::ProcessorReleased released;
  Ref<VolumeHandle> vol = LookupVolume(volume);
  if (!vol) return ERROR_INVALID_HANDLE;
  Store& store = *vol->store;
  uint64_t usedBytes = 0, entries = 0, containerBytes = 0;
  {
    // The lock and the snapshot end with this block, so other callers are not kept waiting while
    // the drive is asked for its free space.
    Lock lock(store.mutex);
    if (!vol->open || store.db == nullptr) return ERROR_INVALID_HANDLE;
    ReadSnapshot snapshot(store);
    if (uint32_t e = snapshot.begun()) return e;
    if (uint32_t e = ReadUsage(store, &usedBytes, &entries)) return e;
    if (uint32_t e = ContainerBytes(store, &containerBytes)) return e;
  }
  // Rounded up, so a single byte counts as 1 KB and an empty store as 0.
  const uint64_t usedKB = (usedBytes + 1023) / 1024;
  uint64_t freeBytes = 0;
  uint32_t disk = DriveFreeBytes(store.drive, &freeBytes);
  // With a capacity set, the volume can still be described without the drive's figure; without
  // one, there is nothing to derive the total from.
  if (disk != ERROR_SUCCESS && vol->capacityBytes == 0) return disk;
  uint64_t totalKB = vol->capacityBytes / 1024;
  if (disk == ERROR_SUCCESS) {
    // With a capacity of 10240 KB, 4000 KB used and 3000 KB free on the drive, only 7000 KB are
    // reachable, and that becomes the total. Without a capacity the reachable amount is the total.
    uint64_t reachableKB = usedKB + freeBytes / 1024;  // what the drive can still give the store
    if (vol->capacityBytes == 0 || reachableKB < totalKB) totalKB = reachableKB;
  }
  // Clears all but the leading size field. It has to come before the values below, which it would
  // otherwise wipe out.
  std::memset(reinterpret_cast<uint8_t*>(info) + sizeof info->size, 0, sizeof *info - sizeof info->size);
  PutU32(info, 4, kVolumeType);
  PutU32(info, 8, Clamp32(entries));
  PutU32(info, 12, Clamp32((containerBytes + 1023) / 1024));
  info->parameter = vol->parameter;
  // Usage can exceed the total, for instance when 500 KB are stored under a limit of 400 KB. The
  // test then yields 0 where the unsigned difference would be huge.
  info->provider1 = Clamp32(totalKB > usedKB ? totalKB - usedKB : 0);
  info->totalKB = Clamp32(totalKB);
  info->usedKB = Clamp32(usedKB);
  return ERROR_SUCCESS;
}

// These stand in slots without an operation, one function per argument count in use. A call there
// gets an error code instead of jumping through a null pointer.
uint32_t Unused2(uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }
uint32_t Unused4(uint32_t, uint32_t, uint32_t, uint32_t) { return ERROR_INVALID_FUNCTION; }
uint32_t Unused1(uint32_t) { return ERROR_INVALID_FUNCTION; }

// Designated initialisers must follow the order in which StorageProvider declares its members, so
// a new entry has to go in at its declared place.
const StorageProvider kTable = {
    .openVolume = OpenVolume,
    .closeVolume = CloseVolume,
    .openFile = OpenFile,
    .closeFile = CloseFile,
    .seek = Seek,
    .slot5 = Unused2,
    .read = Read,
    .write = Write,
    .rename = Rename,
    .deleteEntry = Delete,
    .findFirst = FindFirst,
    .findNext = FindNext,
    .findClose = FindClose,
    .queryEntry = QueryEntry,
    .queryOpenEntry = QueryOpenEntry,
    .attributes = Attributes,
    .setDateTime = SetDateTime,
    .slot17 = Unused4,
    .slot18 = Unused2,
    .commit = Commit,
    .volumeInformation = VolumeInformation,
    .slot21 = Unused2,
    .slot22 = Unused1,
    .slot23 = Unused2,
};

}  // namespace

// The table is a constant with static lifetime, so the reference stays valid for as long as the
// module is loaded.
const StorageProvider& ProviderTable() { return kTable; }

uint32_t OpenVolumeCount() {
  platform::ProcessorReleased released;
  return CountVolumeHandles();
}

}  // namespace vaultix::volstore
