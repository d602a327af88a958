// Files: opening an entry (creating or replacing it), its handle's
// position, reading and writing its content, and closing it.
#include "platform/ifs/ioreq.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

constexpr uint32_t kCreationAttributes =
    ifs::FILE_ATTRIBUTE_READONLY | ifs::FILE_ATTRIBUTE_HIDDEN | ifs::FILE_ATTRIBUTE_SYSTEM;
constexpr uint64_t kLargestEnd = 0xFFFFFFFFull;

bool Writes(uint32_t access) { return access == ifs::ACCESS_WRITEONLY || access == ifs::ACCESS_READWRITE; }

// The entry of an open file handle; a handle whose entry is gone is no
// longer valid.
uint32_t LoadOpenEntry(Store& store, const FileHandle& handle, Entry* entry) {
  uint32_t e = LoadEntry(store, handle.entry, entry);
  return e == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_HANDLE : e;
}

// What may wait at most (the chunks the waiting writes changed): the write
// past it commits, so that a long bracket commits as it goes, still
// marked, and a dropped connection loses little.
constexpr uint64_t kDeferLimitBytes = 4u << 20;

// Whether a write of `length` bytes at `position` of `entry` may wait for
// the next commit point: only on a marked entry and only while the chunks
// waiting stay within kDeferLimitBytes.
bool MayDefer(Store& store, const Entry& entry, uint32_t position, uint32_t length) {
  if ((entry.attributes & kUpdateMarker) == 0) return false;
  if (!store.deferred) store.deferredChunks.clear();  // what an earlier write counted has been committed or lost
  if (length != 0) {
    for (uint64_t seq = position / kChunkBytes; seq <= (uint64_t{position} + length - 1) / kChunkBytes; ++seq) {
      store.deferredChunks.emplace(entry.id, seq);
    }
  }
  return store.deferredChunks.size() * kChunkBytes <= kDeferLimitBytes;
}

// A write that failed: the entry it had is no longer known, and a
// statement that failed inside the deferred writes' transaction ends it
// (its writes are kept and written again at the next call).
uint32_t FailedWrite(Store& store, uint32_t error) {
  store.knownValid = false;
  if (store.conn != nullptr && PQtransactionStatus(store.conn) == PQTRANS_INERROR) LoseDeferredWrites(store, error);
  return error;
}

}  // namespace

uint32_t OpenFile(uint32_t volume, const char* name, uint32_t accessMode, uint32_t action, uint32_t attributes,
                  uint32_t* file, uint32_t* actionTaken) {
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
  const uint32_t ifExists = action & 0x0F, ifAbsent = action >> 4;
  // An inspecting volume opens existing entries for reading only.
  const bool changes = Writes(access) || action != ifs::ACTION_OPENEXISTING;
  VolumeCall call(volume, changes ? Intent::kChanges : Intent::kReads, {name});
  if (call.error()) return call.error();
  Store& store = call.store();
  Entry entry;
  uint32_t taken = ifs::ACTION_OPENED;
  uint32_t found = FindEntry(store, name, &entry);
  if (found == ERROR_SUCCESS) {
    if (ifExists == 0) return ERROR_FILE_EXISTS;
    for (const FileHandle* other : store.openFiles) {
      if (other->entry == entry.id && SharingConflict(other->access, other->share, access, share)) {
        return ERROR_SHARING_VIOLATION;
      }
    }
    if (ifExists == 2) {  // replace: empty it, keep its attributes
      Transaction t(store);
      if (uint32_t e = t.begun()) return e;
      if (uint32_t e = ResizeContent(store, entry, 0, Now())) return e;
      if (uint32_t e = t.Commit()) return e;
      taken = ifs::ACTION_REPLACED;
    }
  } else if (found == ERROR_FILE_NOT_FOUND) {
    bool directory = false;
    if (uint32_t e = IsDirectory(store, name, &directory)) return e;
    if (directory) return ERROR_ACCESS_DENIED;
    if (ifAbsent == 0) return AbsentCode(store, name);
    if (uint32_t e = CheckPlaceFor(store, name)) return e;
    Transaction t(store);
    if (uint32_t e = t.begun()) return e;
    uint32_t created = ifs::FILE_ATTRIBUTE_ARCHIVE | (attributes & kCreationAttributes);
    if (uint32_t e = InsertEntry(store, name, created, Now(), &entry.id)) return e;
    if (uint32_t e = t.Commit()) return e;
    taken = ifs::ACTION_CREATED;
  } else {
    return found;
  }
  Ref<FileHandle> handle = Ref<FileHandle>::Make();
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  handle->store = call.volume().store;
  handle->volume = volume;
  handle->entry = entry.id;
  handle->access = access;
  handle->share = share;
  handle->capacityBytes = call.volume().capacityBytes;
  if (uint32_t e = AddFileHandle(handle, file)) return e;
  if (actionTaken != nullptr) *actionTaken = taken;
  return ERROR_SUCCESS;
}

uint32_t CloseFile(uint32_t file) {
  platform::ProcessorReleased released;
  Ref<FileHandle> handle = TakeFileHandle(file);
  if (!handle) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(handle->store->mutex);
  ForgetOpenFile(*handle->store, handle.get());
  return ERROR_SUCCESS;
}

uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin) {
  FileCall call(file, /*keepTail=*/true);
  if (call.error()) return call.error();
  Store& store = call.store();
  FileHandle& handle = call.file();
  int64_t target;
  const auto offset = static_cast<int64_t>(static_cast<int32_t>(position));
  switch (origin) {
    case ifs::FILE_BEGIN:
      target = position;
      break;
    case 1:
      target = int64_t{handle.position} + offset;
      break;
    case ifs::FILE_END: {
      Entry entry;
      if (store.tail.active && store.tail.entry.id == handle.entry) {
        entry = store.tail.entry;
      } else if (uint32_t e = LoadOpenEntry(store, handle, &entry)) {
        return e;
      }
      target = static_cast<int64_t>(entry.size) + offset;
      break;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
  if (target < 0 || static_cast<uint64_t>(target) > kLargestEnd) return ERROR_NEGATIVE_SEEK;
  handle.position = static_cast<uint32_t>(target);
  return ERROR_SUCCESS;
}

uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (count == nullptr || (length != 0 && buffer == nullptr)) return ERROR_INVALID_PARAMETER;
  FileCall call(file);
  if (call.error()) return call.error();
  Store& store = call.store();
  FileHandle& handle = call.file();
  if (handle.access == ifs::ACCESS_WRITEONLY) return ERROR_ACCESS_DENIED;
  ReadSnapshot snapshot(store);  // the entry's size and its chunks of one committed state
  if (uint32_t e = snapshot.begun()) return e;
  Entry entry;
  if (uint32_t e = LoadOpenEntry(store, handle, &entry)) return e;
  uint32_t n = 0;
  if (uint32_t e = ReadContent(store, entry, handle.position, buffer, length, &n)) return e;
  handle.position += n;
  *count = n;
  return ERROR_SUCCESS;
}

uint32_t Write(uint32_t file, const void* buffer, uint32_t length, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (length != 0 && buffer == nullptr) return ERROR_INVALID_PARAMETER;
  FileCall call(file, /*keepTail=*/true);
  if (call.error()) return call.error();
  Store& store = call.store();
  FileHandle& handle = call.file();
  if (!Writes(handle.access)) return ERROR_ACCESS_DENIED;
  const uint64_t end = uint64_t{handle.position} + length;
  if (end > kLargestEnd) return ERROR_DISK_FULL;
  // A marked copy written on at its end (the engine's copy, piece after
  // piece) appends through the tail: whole chunks reach the server, in
  // the bracket's transaction. The capacity check wants every write seen.
  Store::Tail& tail = store.tail;
  if (tail.active && (tail.entry.id != handle.entry || handle.position != tail.entry.size || length == 0)) {
    if (uint32_t e = FlushTail(store)) return e;
  }
  if (length != 0 && handle.capacityBytes == 0) {
    Entry entry;
    if (tail.active) {
      entry = tail.entry;
    } else if (store.knownValid && store.known.id == handle.entry) {
      entry = store.known;
    } else if (uint32_t e = LoadOpenEntry(store, handle, &entry)) {
      return FailedWrite(store, e);
    }
    if ((entry.attributes & kUpdateMarker) != 0 && handle.position == entry.size) {
      const uint64_t now = Now();
      if (uint32_t e = AppendThroughTail(store, entry, buffer, length, now)) return FailedWrite(store, e);
      KeepRedo(store, entry.id, handle.position, buffer, length, false, 0, now);
      NoteRewrite(store, entry.id, handle.position, end);
      // What the server holds once the tail is sent, as it is before
      // anything else reads the entry.
      store.known = tail.entry;
      store.knownValid = true;
      if (store.deferredChunks.size() * kChunkBytes > kDeferLimitBytes) {
        // A long bracket commits as it goes, still marked.
        if (uint32_t e = CommitDeferred(store)) return FailedWrite(store, e);
      }
      handle.position = static_cast<uint32_t>(end);
      if (count != nullptr) *count = length;
      return ERROR_SUCCESS;
    }
  }
  // The entry as the last write left it, unless something else changed
  // the store since.
  Entry entry;
  if (store.knownValid && store.known.id == handle.entry) {
    entry = store.known;
  } else if (uint32_t e = LoadOpenEntry(store, handle, &entry)) {
    return FailedWrite(store, e);
  }
  // A zero-length write sets the size at the position.
  const uint64_t size = length == 0 ? end : (end > entry.size ? end : entry.size);
  if (handle.capacityBytes != 0 && size > entry.size) {
    uint64_t used = 0, entries = 0;
    if (uint32_t e = ReadUsage(store, &used, &entries)) return FailedWrite(store, e);
    if (used - entry.size + size > handle.capacityBytes) return ERROR_DISK_FULL;  // nothing changed
  }
  // A marked copy is behind its live file until its bracket ends, and a
  // crash leaves it marked: its writes wait for the next commit point
  // (kept, should a dropped connection take their transaction away). An
  // unmarked entry's write is durable before it answers. A write joins the
  // waiting transaction without a savepoint: should its SQL fail, the
  // whole transaction is rolled back and the writes kept are written again
  // at the next call.
  const bool defer = MayDefer(store, entry, handle.position, length);
  // An unmarked entry's write inside one chunk's bytes (the in-use flag in
  // "$CFG", a program's edit), with no transaction waiting: one statement,
  // committed before it answers.
  if (!defer && !InTransaction(store) && length != 0 && end <= entry.size &&
      handle.position / kChunkBytes == (end - 1) / kChunkBytes) {
    const uint64_t now = Now();
    bool patched = false;
    if (uint32_t e = PatchWithinEntry(store, entry, handle.position, buffer, length, now, &patched)) {
      return FailedWrite(store, e);
    }
    if (patched) {
      NoteRewrite(store, entry.id, handle.position, end);
      entry.written = now;
      store.known = entry;
      store.knownValid = true;
      handle.position = static_cast<uint32_t>(end);
      if (count != nullptr) *count = length;
      return ERROR_SUCCESS;
    }
  }
  // Another entry's waiting time goes first: one waits at a time.
  if (store.timeEntry != 0 && store.timeEntry != entry.id) {
    if (uint32_t e = FlushTail(store)) return FailedWrite(store, e);
  }
  Transaction t(store, /*join=*/true);
  if (uint32_t e = t.begun()) return FailedWrite(store, e);
  const uint64_t now = Now();
  uint32_t e = length == 0 ? ResizeContent(store, entry, size, now)
                           : WriteContent(store, entry, handle.position, buffer, length, now, defer);
  if (e == ERROR_SUCCESS && defer && length != 0 && size == entry.size) {
    store.timeEntry = entry.id;  // sent with the next flush of the tail or commit
    store.time = now;
  } else if (e == ERROR_SUCCESS && store.timeEntry == entry.id) {
    store.timeEntry = 0;  // this write sent a later time itself
  }
  if (e == ERROR_SUCCESS) e = defer ? t.Defer(entry.id) : t.Commit();
  if (e != ERROR_SUCCESS) return FailedWrite(store, e);
  if (defer) KeepRedo(store, entry.id, handle.position, buffer, length, length == 0, size, now);
  if (length != 0) NoteRewrite(store, entry.id, handle.position, end);
  entry.size = size;
  entry.written = now;
  store.known = entry;
  store.knownValid = true;
  handle.position = static_cast<uint32_t>(end);
  if (count != nullptr) *count = length;
  return ERROR_SUCCESS;
}

uint32_t QueryOpenEntry(uint32_t file, EntryInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  FileCall call(file);
  if (call.error()) return call.error();
  Entry entry;
  if (uint32_t e = LoadOpenEntry(call.store(), call.file(), &entry)) return e;
  FillEntryInfo(entry, info);
  return ERROR_SUCCESS;
}

uint32_t Commit(uint32_t file) {
  // A flush is a commit point: the deferred writes become durable.
  FileCall call(file);
  if (call.error()) return call.error();
  return CommitDeferred(call.store());
}

}  // namespace vaultix::pgstore
