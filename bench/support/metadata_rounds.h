// The rounds of the metadata benchmarks (mount-bigdir, mount-metadata): N
// creates (open O_CREAT and close), N stats, N renames and N deletes of
// long names in one folder, timed phase by phase, with the host folder
// checked after each phase (all N files there after the creates and the
// stats, under their new names after the renames, empty after the
// deletes), so that a phase that did something else fails the run instead
// of being measured.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vaultix::bench {

enum MetadataOp { kCreate, kStat, kRename, kDelete, kMetadataOps };
inline constexpr std::array<const char*, kMetadataOps> kMetadataOpNames = {"create", "stat", "rename", "delete"};

// The per-operation times (seconds) of one round, or why it failed.
struct MetadataRound {
  std::array<double, kMetadataOps> perOp{};
  std::string error;
  bool stopped = false;  // a phase ran past the limit; error says which
};

// Where a round's operations go.
struct MetadataTarget {
  std::string label;
  std::string dir;      // the folder, as the programs reach it
  std::string hostDir;  // the same folder on the host
};

// One round of the four phases of n entries in the target. A phase that
// has not finished after `limitSeconds` is stopped: the round fails with
// the time per operation of what was done.
MetadataRound RunMetadataRound(const MetadataTarget& target, size_t n, double limitSeconds);

// `rounds` rounds of the targets in turn; the median per-op time of each
// op per target in *medians. Answers "" or the first failure (its round in
// *partial).
std::string MeasureMetadata(const std::vector<MetadataTarget>& targets, size_t n, int rounds, double limitSeconds,
                            std::vector<std::array<double, kMetadataOps>>* medians, MetadataRound* partial);

}  // namespace vaultix::bench
