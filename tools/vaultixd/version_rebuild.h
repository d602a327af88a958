// Reading versions of in-place edits back: the index of one version entry
// (engine/background/version_format.h) and the rebuild of a version from
// the store copy and the saved ranges of it and every newer version,
// streamed a piece at a time (never the whole file in memory). The store
// is reached through a reader the caller gives (the daemon's gateway, or
// a provider's table in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vaultix::daemon {

// Reads up to `length` bytes of store entry `name` from `offset` into
// *out (fewer at its end). 0 or the store's code.
using EntryReader =
    std::function<uint32_t(const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out)>;

// Where the rebuilt bytes go, in order of offset: 0 or a code that stops
// the rebuild.
using RebuildSink = std::function<uint32_t(uint64_t offset, const uint8_t* bytes, uint32_t length)>;

enum class VersionState {
  kComplete,    // header and every record sound
  kTornTail,    // the entry ends inside its last record (or in zeros), as
                // a crash while it was written leaves it: dropped (the copy
                // was not yet written there), the version rebuilds right
  kUnused,      // no sound header and nothing behind it: the version's
                // creation failed or was cut off before anything was saved
                // into it; it is passed over
  kIncomplete,  // a bad header with bytes behind it, a whole record whose
                // data do not match, a bad record with more behind it, or a
                // record beyond the version's size: never rebuilt
};

struct SavedRange {
  uint32_t offset;  // in the copy
  uint32_t length;
  uint64_t dataAt;  // where its bytes start in the entry
};

struct VersionIndex {
  std::string entry;
  VersionState state = VersionState::kIncomplete;
  uint64_t opened = 0;    // file time
  uint32_t sizeThen = 0;  // the file's size in this version
  uint64_t bytesSaved = 0;
  uint64_t entrySize = 0;
  std::vector<SavedRange> ranges;  // in the order written
  std::string problem;             // why it is not complete
};

// Reads and checks the whole entry (headers and data CRCs). Answers 0 with
// *index filled (its state says what was found), or the reader's code.
uint32_t ReadVersionIndex(const EntryReader& read, const std::string& entry, VersionIndex* index);

// Version `versions[target]` of the copy `copyName`, pulled in order a
// piece at a time: `versions` are the indexes of every version of the
// copy, oldest first (unused ones are passed over). opened() is 0, 87 for
// a target out of range or unused, 13 when it or a newer version is
// incomplete (never rebuilt).
class VersionStream {
 public:
  VersionStream(EntryReader read, std::string copyName, std::vector<VersionIndex> versions, size_t target);
  uint32_t opened() const { return opened_; }
  uint64_t size() const { return size_; }
  // The next bytes into `buffer` (up to `room`); *got = 0 at the end. 0,
  // opened()'s refusal or the reader's code.
  uint32_t Next(uint8_t* buffer, size_t room, size_t* got);

 private:
  uint32_t Piece(uint64_t at, uint32_t n, uint8_t* out);
  EntryReader read_;
  std::string copyName_;
  std::vector<VersionIndex> versions_;
  size_t target_;
  uint32_t opened_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Streams version `versions[target]` of the copy `copyName` to `sink`:
// `versions` are the indexes of every version of the copy, oldest first
// (unused ones are passed over).
// Refuses (87) a target out of range and (13) when it or a newer version
// is incomplete. Answers 0, the reader's code or the sink's.
uint32_t RebuildVersion(const EntryReader& read, const std::string& copyName, const std::vector<VersionIndex>& versions,
                        size_t target, const RebuildSink& sink);

// The store names of the version entries of copy `copyName` among
// `entryNames`, oldest first (their names sort in the order they opened).
std::vector<std::string> VersionEntriesOf(const std::string& copyName, const std::vector<std::string>& entryNames);

}  // namespace vaultix::daemon
