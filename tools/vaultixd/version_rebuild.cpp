/*
 * Checks the entries that hold a file's saved ranges and lays those ranges over the current copy
 * to give back an earlier version. ReadVersionIndex walks one entry and notes where each sound
 * range's data lies. Those indexes, oldest first, go to a VersionStream, whose constructor decides
 * whether the target can be rebuilt and whose Next calls Piece for each span of output;
 * RebuildVersion drives such a stream into a sink. A reader's nonzero code ends the work and is
 * returned unchanged, while damage found in an entry is reported through the index's state.
 */
#include "tools/vaultixd/version_rebuild.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "engine/background/version_format.h"

namespace vaultix::daemon {
namespace {

constexpr uint32_t kPiece = 0x10000;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInvalidData = 13;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

uint32_t ReadVersionIndex(const EntryReader& read, const std::string& entry, VersionIndex* index) {
  *index = VersionIndex{};
  index->entry = entry;
  std::vector<uint8_t> bytes;
  if (uint32_t r = read(entry, 0, kVersionHeaderSize, &bytes)) return r;
  if (bytes.size() < kVersionHeaderSize || !DecodeVersionHeader(bytes.data(), &index->opened, &index->sizeThen)) {
    std::vector<uint8_t> after;
    if (uint32_t r = read(entry, kVersionHeaderSize, 1, &after)) return r;
    index->state = after.empty() ? VersionState::kUnused : VersionState::kIncomplete;
    index->problem = after.empty() ? "nothing saved (created only)" : "bad header";
    return 0;
  }
  uint64_t position = kVersionHeaderSize;
  index->state = VersionState::kComplete;
  for (;;) {
    if (uint32_t r = read(entry, position, kVersionRecordSize, &bytes)) return r;
    // Only an empty read exactly on a record boundary is a clean end; a partial record header
    // makes `sound` false below.
    if (bytes.empty()) break;
    uint32_t offset = 0, length = 0, dataCrc = 0;
    bool sound = bytes.size() == kVersionRecordSize && DecodeVersionRecord(bytes.data(), &offset, &length, &dataCrc);
    uint32_t crc = 0;
    uint64_t got = 0;
    if (sound) {
      // The data, in pieces, against the record's CRC.
      for (uint64_t done = 0; done < length;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, length - done));
        if (uint32_t r = read(entry, position + kVersionRecordSize + done, n, &bytes)) return r;
        crc = VersionCrc(bytes.data(), static_cast<uint32_t>(bytes.size()), crc);
        got += bytes.size();
        done += n;
        // A short piece means the entry ended inside the data. With a length of 0x18000 and
        // 0x14000 bytes present, the second piece brings 0x4000 of 0x8000, so `got` stays below
        // `length` and the record counts as torn.
        if (bytes.size() < n) break;
      }
    }
    uint64_t next = position + kVersionRecordSize + length;
    if (!sound || got != length || crc != dataCrc) {
      // Torn (cut off by a crash before the copy was written) only when
      // the entry ends inside the record, or only zeros are left. A whole
      // record whose data do not match could be damage after the copy
      // changed: that version is incomplete.
      bool last = false;
      if (sound) {
        last = got < length;
      } else {
        last = true;
        // Scans from the bad record to the entry's end, because one nonzero byte there rules out a
        // torn tail.
        for (uint64_t at = position;; at += kPiece) {
          if (uint32_t r = read(entry, at, kPiece, &bytes)) return r;
          if (bytes.empty()) break;
          if (at == position && bytes.size() < kVersionRecordSize) break;  // a record header cut short
          if (!AllZero(bytes)) {
            last = false;
            break;
          }
          if (bytes.size() < kPiece) break;
        }
      }
      index->state = last ? VersionState::kTornTail : VersionState::kIncomplete;
      index->problem = last ? "torn last record dropped" : "bad record at byte " + std::to_string(position);
      // Counts up to the end of the last sound record, so the dropped tail is left out.
      index->entrySize = position;
      return 0;
    }
    // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and pass the check.
    if (uint64_t{offset} + length > index->sizeThen) {
      index->state = VersionState::kIncomplete;
      index->problem = "record beyond the version's size at byte " + std::to_string(position);
      return 0;
    }
    index->ranges.push_back({offset, length, position + kVersionRecordSize});
    index->bytesSaved += length;
    position = next;
  }
  index->entrySize = position;
  return 0;
}

VersionStream::VersionStream(EntryReader read, std::string copyName, std::vector<VersionIndex> versions, size_t target)
    : read_(std::move(read)), copyName_(std::move(copyName)), versions_(std::move(versions)), target_(target) {
  if (target_ >= versions_.size() || versions_[target_].state == VersionState::kUnused) {
    opened_ = kInvalidParameter;
    return;
  }
  // Older versions are not looked at, since Piece never reads them; a torn tail is accepted
  // because its sound records are all in `ranges`.
  for (size_t k = target_; k < versions_.size(); ++k) {
    if (versions_[k].state == VersionState::kIncomplete) opened_ = kInvalidData;
  }
  size_ = versions_[target_].sizeThen;
}

uint32_t VersionStream::Piece(uint64_t at, uint32_t n, uint8_t* out) {
  std::vector<uint8_t> bytes;
  if (uint32_t r = read_(copyName_, at, n, &bytes)) return r;
  std::copy(bytes.begin(), bytes.end(), out);
  std::fill(out + bytes.size(), out + n, 0);  // beyond the copy's end: bytes the saved ranges hold
  // Newest first, each version's records last to first: what is laid
  // down later wins, so the oldest version and its first record do.
  for (size_t k = versions_.size(); k-- > target_;) {
    if (versions_[k].state == VersionState::kUnused) continue;
    const auto& ranges = versions_[k].ranges;
    for (size_t i = ranges.size(); i-- > 0;) {
      const SavedRange& s = ranges[i];
      // Clips the range to this piece, as a range may straddle two. For a piece at 0x10000 of
      // 0x10000 bytes and a range at 0x1F000 of 0x2000, 0x1000 bytes land at out + 0xF000; the
      // next piece takes the rest from dataAt + 0x1000.
      uint64_t from = std::max<uint64_t>(at, s.offset);
      uint64_t to = std::min<uint64_t>(at + n, uint64_t{s.offset} + s.length);
      if (from >= to) continue;
      uint32_t length = static_cast<uint32_t>(to - from);
      if (uint32_t r = read_(versions_[k].entry, s.dataAt + (from - s.offset), length, &bytes)) return r;
      // The index promised these bytes, so a short read fails the piece rather than leaving newer
      // content in the gap.
      if (bytes.size() != length) return kInvalidData;
      std::copy(bytes.begin(), bytes.end(), out + (from - at));
    }
  }
  return 0;
}

uint32_t VersionStream::Next(uint8_t* buffer, size_t room, size_t* got) {
  *got = 0;
  if (opened_ != 0) return opened_;
  while (*got < room && position_ < size_) {
    // Stops at the target's own size, even where the copy or a newer version's ranges reach
    // further. A size of 0x14000 with ample room gives pieces of 0x10000 and 0x4000.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({kPiece, size_ - position_, room - *got}));
    if (uint32_t r = Piece(position_, n, buffer + *got)) return r;
    position_ += n;
    *got += n;
  }
  return 0;
}

uint32_t RebuildVersion(const EntryReader& read, const std::string& copyName, const std::vector<VersionIndex>& versions,
                        size_t target, const RebuildSink& sink) {
  VersionStream stream(read, copyName, versions, target);
  if (stream.opened() != 0) return stream.opened();
  std::vector<uint8_t> piece(kPiece);
  for (uint64_t at = 0;;) {
    size_t got = 0;
    if (uint32_t r = stream.Next(piece.data(), piece.size(), &got)) return r;
    // An empty version ends here at once, with success and without a call to the sink.
    if (got == 0) return 0;
    if (uint32_t r = sink(at, piece.data(), static_cast<uint32_t>(got))) return r;
    at += got;
  }
}

std::vector<std::string> VersionEntriesOf(const std::string& copyName, const std::vector<std::string>& entryNames) {
  std::string prefix = std::string(kVersionArea) + copyName + ";";
  std::vector<std::string> out;
  for (const std::string& name : entryNames) {
    // The exact length keeps out entries of other copies whose names merely begin alike; case is
    // ignored for ASCII letters only.
    if (name.size() == prefix.size() + 16 && SameText(name.substr(0, prefix.size()), prefix)) out.push_back(name);
  }
  // Compares just the 16 characters behind the prefix, since prefixes that differ in case would
  // otherwise upset the order.
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    return a.substr(prefix.size()) < b.substr(prefix.size());
  });
  return out;
}

}  // namespace vaultix::daemon
