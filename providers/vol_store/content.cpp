// Entry content in chunks of 64 KiB: chunk k holds bytes k * 64 KiB on, and
// may be shorter or missing (the bytes it lacks read as zeros up to the
// entry's size). A read or write touches only the chunks of its range, so
// no entry is ever loaded whole.
#include <cstring>

#include "platform/win32_errors.h"
#include "providers/vol_store/vfs.h"
#include "providers/vol_store/vol_store_internal.h"

namespace vaultix::volstore {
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
  if (rc == SQLITE_DONE) return ERROR_SUCCESS;
  if (rc != SQLITE_ROW) return SqlError(rc);
  uint32_t n = q.ColumnBytes(0);
  if (n > kChunkBytes) return ERROR_INVALID_DATA;  // not a chunk this provider wrote
  if (n != 0) std::memcpy(store.scratch, q.ColumnBlob(0), n);
  *bytes = n;
  return ERROR_SUCCESS;
}

// Writes `bytes` at `offset` of chunk `seq` in place when the chunk holds
// that range already, so that only the container pages of the range
// change (incremental blob I/O), not the whole chunk. *patched says
// whether it did.
uint32_t PatchChunk(Store& store, int64_t entry, uint64_t seq, uint32_t offset, const void* data, uint32_t bytes,
                    bool* patched) {
  *patched = false;
  auto& last = store.patchedChunk;
  if (last.at != store.changes || last.entry != entry || last.seq != seq) {
    last.at = 0;
    Query q(store, kSelectChunkRow);
    q.Int(1, entry).Int(2, static_cast<int64_t>(seq));
    int rc = q.Step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    if (rc != SQLITE_ROW) return SqlError(rc);
    last.entry = entry;
    last.seq = seq;
    last.row = q.ColumnInt(0);
    last.bytes = static_cast<uint32_t>(q.ColumnInt(1));
    last.at = store.changes;
  }
  if (last.bytes < uint64_t{offset} + bytes) return ERROR_SUCCESS;
  const int64_t row = last.row;
  ClearLastRing0Error();
  // The kept handle moves to the row; one that cannot (expired by a change
  // of its row) is replaced.
  int rc = store.chunkBlob != nullptr ? sqlite3_blob_reopen(store.chunkBlob, row) : SQLITE_ABORT;
  if (rc != SQLITE_OK) {
    CloseChunkBlob(store);
    rc = sqlite3_blob_open(store.db, "main", "chunk", "data", row, 1, &store.chunkBlob);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_blob_write(store.chunkBlob, data, static_cast<int>(bytes), static_cast<int>(offset));
  }
  if (rc != SQLITE_OK) {
    last.at = 0;
    CloseChunkBlob(store);
    return SqlError(rc);
  }
  *patched = true;
  return ERROR_SUCCESS;
}

uint32_t StoreChunk(Store& store, int64_t entry, uint64_t seq, const void* data, uint32_t bytes) {
  store.patchedChunk.at = 0;  // a new row, or a new length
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
  while ((rc = q.Step()) == SQLITE_ROW) {
    uint64_t chunkStart = static_cast<uint64_t>(q.ColumnInt(0)) * kChunkBytes;
    uint64_t chunkEnd = chunkStart + q.ColumnBytes(1);
    uint64_t from = chunkStart > position ? chunkStart : position;
    uint64_t to = chunkEnd < position + n ? chunkEnd : position + n;
    if (from >= to) continue;
    const auto* data = static_cast<const uint8_t*>(q.ColumnBlob(1));
    std::memcpy(out + (from - position), data + (from - chunkStart), to - from);
  }
  if (rc != SQLITE_DONE) return SqlError(rc);
  *count = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

uint32_t WriteContent(Store& store, const Entry& entry, uint32_t position, const void* buffer, uint32_t length,
                      uint64_t now) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  const uint64_t end = uint64_t{position} + length;
  for (uint64_t at = position; at < end;) {
    const uint64_t seq = at / kChunkBytes;
    const uint64_t chunkStart = seq * kChunkBytes;
    const auto offset = static_cast<uint32_t>(at - chunkStart);
    const uint32_t n = end - at < kChunkBytes - offset ? static_cast<uint32_t>(end - at) : kChunkBytes - offset;
    if (offset == 0 && n == kChunkBytes) {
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
  return SetSize(store, entry, end > entry.size ? end : entry.size, now);
}

uint32_t ResizeContent(Store& store, const Entry& entry, uint64_t size, uint64_t now) {
  if (size < entry.size) {
    store.patchedChunk.at = 0;  // chunks go or get shorter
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

}  // namespace vaultix::volstore
