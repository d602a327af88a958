// Entry content in chunks of kChunkBytes: chunk k holds bytes k * kChunkBytes on, and
// may be shorter or missing (the bytes it lacks read as zeros up to the
// entry's size). A read or write touches only the chunks of its range, so
// no entry is ever loaded whole.
#include <algorithm>
#include <cstring>

#include "platform/win32_errors.h"
#include "providers/pg_store/pg_store_internal.h"

namespace vaultix::pgstore {
namespace {

uint32_t SetSize(Store& store, const Entry& entry, uint64_t size, uint64_t now) {
  if (size == entry.size) {  // the time alone: the usage figures stay as they are
    Query q(store, kSetWritten);
    q.Int(1, entry.id).Int(2, static_cast<int64_t>(now));
    return q.Run();
  }
  Query q(store, kSetSize);
  q.Int(1, entry.id).Int(2, static_cast<int64_t>(size)).Int(3, static_cast<int64_t>(now));
  return q.Run();
}

// Loads chunk `seq` into store.scratch; stores its length (0 when missing).
uint32_t LoadChunk(Store& store, int64_t entry, uint64_t seq, uint32_t* bytes) {
  *bytes = 0;
  Query q(store, kSelectChunk);
  q.Int(1, entry).Int(2, static_cast<int64_t>(seq));
  int rc = q.Step();
  if (rc == kDone) return ERROR_SUCCESS;
  if (rc != kRow) return SqlError(rc);
  uint32_t n = q.ColumnBytes(0);
  if (n > kChunkBytes) return ERROR_INVALID_DATA;  // not a chunk this provider wrote
  if (n != 0) std::memcpy(store.scratch, q.ColumnBlob(0), n);
  *bytes = n;
  return ERROR_SUCCESS;
}

// Writes `bytes` at `offset` of chunk `seq` on the server (overlay())
// when the write starts within the bytes the chunk holds or right at their
// end, so that only the written bytes travel, not the whole chunk: the
// engine copies in pieces smaller than a chunk, each appended to the last.
// *patched says whether it did.
uint32_t PatchChunk(Store& store, int64_t entry, uint64_t seq, uint32_t offset, const void* data, uint32_t bytes,
                    bool* patched) {
  *patched = false;
  Query q(store, kPatchChunk);
  q.Int(1, entry).Int(2, static_cast<int64_t>(seq)).Int(3, offset).Blob(4, data, bytes);
  int rc = q.Step();
  if (rc == kRow) {
    *patched = true;
    return ERROR_SUCCESS;
  }
  return rc == kDone ? ERROR_SUCCESS : SqlError(rc);
}

uint32_t StoreChunk(Store& store, int64_t entry, uint64_t seq, const void* data, uint32_t bytes) {
  Query q(store, kUpsertChunk);
  q.Int(1, entry).Int(2, static_cast<int64_t>(seq)).Blob(3, data, bytes);
  return q.Run();
}

}  // namespace

uint32_t ReadContent(Store& store, const Entry& entry, uint32_t position, void* buffer, uint32_t length,
                     uint32_t* count) {
  *count = 0;
  if (length == 0 || position >= entry.size) return ERROR_SUCCESS;
  uint64_t n = entry.size - position < length ? entry.size - position : length;
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, n);  // what no chunk holds is zeros
  const uint64_t first = position / kChunkBytes, last = (position + n - 1) / kChunkBytes;
  Query q(store, kSelectChunkRange);
  q.Int(1, entry.id).Int(2, static_cast<int64_t>(first)).Int(3, static_cast<int64_t>(last));
  int rc;
  while ((rc = q.Step()) == kRow) {
    uint64_t chunkStart = static_cast<uint64_t>(q.ColumnInt(0)) * kChunkBytes;
    uint64_t chunkEnd = chunkStart + q.ColumnBytes(1);
    uint64_t from = chunkStart > position ? chunkStart : position;
    uint64_t to = chunkEnd < position + n ? chunkEnd : position + n;
    if (from >= to) continue;
    const auto* data = static_cast<const uint8_t*>(q.ColumnBlob(1));
    std::memcpy(out + (from - position), data + (from - chunkStart), to - from);
  }
  if (rc != kDone) return SqlError(rc);
  *count = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

uint32_t WriteContent(Store& store, const Entry& entry, uint32_t position, const void* buffer, uint32_t length,
                      uint64_t now, bool deferTime) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  const uint64_t end = uint64_t{position} + length;
  for (uint64_t at = position; at < end;) {
    const uint64_t seq = at / kChunkBytes;
    const uint64_t chunkStart = seq * kChunkBytes;
    const auto offset = static_cast<uint32_t>(at - chunkStart);
    const uint32_t n = end - at < kChunkBytes - offset ? static_cast<uint32_t>(end - at) : kChunkBytes - offset;
    if (offset == 0 && (n == kChunkBytes || chunkStart >= entry.size)) {
      // A whole chunk, or the first bytes of one past the entry's end (no
      // chunk there holds anything to keep).
      if (uint32_t e = StoreChunk(store, entry.id, seq, in + (at - position), n)) return e;
    } else {
      bool patched = false;
      if (uint32_t e = PatchChunk(store, entry.id, seq, offset, in + (at - position), n, &patched)) return e;
      if (patched) {
        at += n;
        continue;
      }
      // Rewrite the chunk: zeros between its old end and the write,
      // nothing of it beyond the entry's end (sizes only grow here).
      uint32_t had = 0;
      if (uint32_t e = LoadChunk(store, entry.id, seq, &had)) return e;
      uint64_t valid = entry.size > chunkStart ? entry.size - chunkStart : 0;
      if (had > valid) had = static_cast<uint32_t>(valid);
      if (offset > had) std::memset(store.scratch + had, 0, offset - had);
      std::memcpy(store.scratch + offset, in + (at - position), n);
      uint32_t bytes = offset + n > had ? offset + n : had;
      if (uint32_t e = StoreChunk(store, entry.id, seq, store.scratch, bytes)) return e;
    }
    at += n;
  }
  if (deferTime && end <= entry.size) return ERROR_SUCCESS;
  return SetSize(store, entry, end > entry.size ? end : entry.size, now);
}

uint32_t PatchWithinEntry(Store& store, const Entry& entry, uint32_t position, const void* buffer, uint32_t length,
                          uint64_t now, bool* patched) {
  *patched = false;
  const uint64_t seq = position / kChunkBytes;
  Query q(store, kPatchChunkAndTime);
  q.Int(1, entry.id)
      .Int(2, static_cast<int64_t>(seq))
      .Int(3, static_cast<int64_t>(position - seq * kChunkBytes))
      .Blob(4, buffer, length)
      .Int(5, static_cast<int64_t>(now));
  int rc = q.Step();
  if (rc == kRow) {
    *patched = true;
    return ERROR_SUCCESS;
  }
  return rc == kDone ? ERROR_SUCCESS : SqlError(rc);
}

namespace {

// Stores the tail's chunk with the entry's size, in the deferred writes'
// transaction.
uint32_t StoreTail(Store& store) {
  Store::Tail& tail = store.tail;
  Query q(store, kStoreTailChunk);
  q.Int(1, tail.entry.id)
      .Int(2, static_cast<int64_t>(tail.seq))
      .Blob(3, tail.data, tail.bytes)
      .Int(4, static_cast<int64_t>(tail.entry.size))
      .Int(5, static_cast<int64_t>(tail.entry.written));
  return q.Run();
}

}  // namespace

uint32_t AppendThroughTail(Store& store, const Entry& entry, const void* buffer, uint32_t length, uint64_t now) {
  Store::Tail& tail = store.tail;
  if (!tail.active) {
    if (!store.deferred || !InTransaction(store)) {
      if (uint32_t e = Query(store, kBegin).Run()) return e;
      store.deferred = true;
    }
    tail.entry = entry;
    tail.seq = entry.size / kChunkBytes;
    tail.bytes = static_cast<uint32_t>(entry.size % kChunkBytes);
    if (tail.bytes != 0) {
      // The chunk the entry ends in: its bytes up to the end (zeros where
      // it holds none).
      uint32_t had = 0;
      uint32_t e = LoadChunk(store, entry.id, tail.seq, &had);
      if (e != ERROR_SUCCESS) {
        LoseDeferredWrites(store, e);
        return e;
      }
      if (had > tail.bytes) had = tail.bytes;
      std::memcpy(tail.data, store.scratch, had);
      std::memset(tail.data + had, 0, tail.bytes - had);
    }
    tail.active = true;
    auto& entries = store.deferredEntries;
    if (std::find(entries.begin(), entries.end(), entry.id) == entries.end()) entries.push_back(entry.id);
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  tail.entry.written = now;
  while (length != 0) {
    const uint32_t n = length < kChunkBytes - tail.bytes ? length : kChunkBytes - tail.bytes;
    std::memcpy(tail.data + tail.bytes, in, n);
    tail.bytes += n;
    tail.entry.size += n;
    in += n;
    length -= n;
    if (tail.bytes == kChunkBytes) {
      store.deferredChunks.emplace(tail.entry.id, tail.seq);
      if (uint32_t e = StoreTail(store)) {
        LoseDeferredWrites(store, e);
        return e;
      }
      ++tail.seq;
      tail.bytes = 0;
    }
  }
  return ERROR_SUCCESS;
}

uint32_t FlushTail(Store& store) {
  if (store.timeEntry != 0) {
    Query q(store, kSetWritten);
    q.Int(1, store.timeEntry).Int(2, static_cast<int64_t>(store.time));
    store.timeEntry = 0;
    if (uint32_t e = q.Run()) {
      LoseDeferredWrites(store, e);
      return e;
    }
  }
  Store::Tail& tail = store.tail;
  if (!tail.active) return ERROR_SUCCESS;
  // With no bytes waiting, the last whole chunk took the size with it.
  uint32_t e = tail.bytes != 0 ? StoreTail(store) : ERROR_SUCCESS;
  if (e != ERROR_SUCCESS) {
    LoseDeferredWrites(store, e);
    return e;
  }
  if (tail.bytes != 0) store.deferredChunks.emplace(tail.entry.id, tail.seq);
  tail.active = false;
  return ERROR_SUCCESS;
}

void KeepRedo(Store& store, int64_t entry, uint32_t position, const void* bytes, uint32_t length, bool resize,
              uint64_t size, uint64_t time) {
  if (store.redoOverflow) return;
  store.redoBytes += length + sizeof(Store::Redo);
  if (store.redoBytes > kRedoLimitBytes) {
    store.redoOverflow = true;
    store.redo.clear();
    return;
  }
  Store::Redo r;
  r.entry = entry;
  r.position = position;
  r.resize = resize;
  r.size = size;
  r.time = time;
  if (length != 0) r.bytes.assign(static_cast<const char*>(bytes), length);
  store.redo.push_back(std::move(r));
}

uint32_t ReplayLostWrites(Store& store) {
  if (store.replay.empty() || store.conn == nullptr || InTransaction(store)) return ERROR_SUCCESS;
  std::vector<Store::Redo> writes = std::move(store.replay);
  store.replay.clear();
  store.knownValid = false;
  uint32_t e = Query(store, kBegin).Run();
  std::vector<int64_t> entries;
  for (size_t i = 0; e == ERROR_SUCCESS && i < writes.size(); ++i) {
    const Store::Redo& w = writes[i];
    Entry entry;
    e = LoadEntry(store, w.entry, &entry);
    if (e == ERROR_SUCCESS) {
      e = w.resize
              ? ResizeContent(store, entry, w.size, w.time)
              : WriteContent(store, entry, w.position, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), w.time);
    }
    if (std::find(entries.begin(), entries.end(), w.entry) == entries.end()) entries.push_back(w.entry);
  }
  if (e != ERROR_SUCCESS) {
    if (InTransaction(store)) Query(store, kRollback).Run();
    if (store.conn == nullptr) {
      store.replay = std::move(writes);  // the next connection tries again
      return ERROR_UNEXP_NET_ERR;
    }
    return ERROR_SUCCESS;  // the loss stands: the copies stay marked for a resync
  }
  // The writes wait again in a deferred transaction, as before the loss.
  store.deferred = true;
  store.deferredEntries = entries;
  for (const Store::Redo& w : writes) {
    const uint64_t end = w.resize ? w.size : uint64_t{w.position} + w.bytes.size();
    if (!w.resize && end > w.position) {
      for (uint64_t seq = w.position / kChunkBytes; seq <= (end - 1) / kChunkBytes; ++seq) {
        store.deferredChunks.emplace(w.entry, seq);
      }
    }
    store.redoBytes += w.bytes.size() + sizeof(Store::Redo);
  }
  store.redo = std::move(writes);
  for (int64_t entry : entries) {
    store.lostEntries.erase(std::remove(store.lostEntries.begin(), store.lostEntries.end(), entry),
                            store.lostEntries.end());
    store.rewrittenSinceLoss.erase(entry);
  }
  return ERROR_SUCCESS;
}

uint32_t ResizeContent(Store& store, const Entry& entry, uint64_t size, uint64_t now) {
  if (size < entry.size) {
    // Drop the chunks wholly past the new end, then cut the one it falls in.
    const uint64_t keep = (size + kChunkBytes - 1) / kChunkBytes;
    {
      Query q(store, kDropChunksFrom);
      q.Int(1, entry.id).Int(2, static_cast<int64_t>(keep));
      if (uint32_t e = q.Run()) return e;
    }
    if (size % kChunkBytes != 0) {
      Query q(store, kTrimChunk);
      q.Int(1, entry.id)
          .Int(2, static_cast<int64_t>(size / kChunkBytes))
          .Int(3, static_cast<int64_t>(size % kChunkBytes));
      if (uint32_t e = q.Run()) return e;
    }
  }
  return SetSize(store, entry, size, now);
}

}  // namespace vaultix::pgstore
