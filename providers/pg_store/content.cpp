// Entry content in chunks of kChunkBytes: chunk k holds bytes k * kChunkBytes on, and
// may be shorter or missing (the bytes it lacks read as zeros up to the
// entry's size). A read or write touches only the chunks of its range, so
// no entry is ever loaded whole.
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

// Writes `bytes` at `offset` of chunk `seq` in place (overlay() on the
// server) when the chunk holds that range already, so that only the
// range's bytes travel, not the whole chunk. *patched says whether it did.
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
