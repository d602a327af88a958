/*
 * Turns the engine's folder-rename counters into a status answer and into log lines.
 * FolderRenamesJson shows the counters as they stand, while Poll remembers the totals of an
 * earlier poll in last_ and logs what was added since. Poll therefore has to be called repeatedly
 * on the same object.
 */
#include "tools/vaultixd/folder_moves.h"

namespace vaultix::daemon {
namespace {

constexpr auto kLineEvery = std::chrono::seconds(5);

control::Json CountsJson(const Device::FolderRenames& r) {
  return {{"filesFound", r.filesFound},
          {"filesSettled", r.filesSettled},
          {"copiesMoved", r.copiesMoved},
          {"copiesFiled", r.copiesFiled},
          {"copiesBuilt", r.copiesBuilt}};
}

std::string CountsText(uint32_t settled, uint32_t found, uint32_t moved, uint32_t filed, uint32_t built) {
  return std::to_string(settled) + " of " + std::to_string(found) + " files settled (" + std::to_string(moved) +
         " copies moved, " + std::to_string(filed) + " filed as deleted, " + std::to_string(built) + " built)";
}

}  // namespace

control::Json FolderRenamesJson(Device& d) {
  Device::FolderRenames now, totals;
  if (uint32_t r = d.FolderRenameProgress(&now, &totals)) {
    return {{"unknown", "the engine's folder-rename counts cannot be read: " + control::CodeName(r)}};
  }
  control::Json answer = CountsJson(now);
  answer["running"] = now.running;
  control::Json done = CountsJson(totals);
  // In the totals, `running` is the number of renames that have ended, not of those under way.
  done["renames"] = totals.running;
  answer["done"] = done;
  return answer;
}

void FolderMoveLog::Poll(Device& d, const std::function<void(const std::string&)>& log) {
  Device::FolderRenames now, totals;
  if (d.FolderRenameProgress(&now, &totals) != 0) return;
  // The first successful poll takes the totals as its starting point, so renames that ended
  // earlier are not logged as new.
  if (!primed_) {
    primed_ = true;
    last_ = totals;
  }
  const auto clock = std::chrono::steady_clock::now();
  // nextLine_ spaces the progress lines, however often Poll is called.
  if (now.running != 0 && now.filesFound >= kLargeFolderMove && clock >= nextLine_) {
    log("moving a folder: " +
        CountsText(now.filesSettled, now.filesFound, now.copiesMoved, now.copiesFiled, now.copiesBuilt));
    logging_ = true;
    nextLine_ = clock + kLineEvery;
  }
  if (totals.running == last_.running) return;
  // Renames ended since the last poll: a large one is logged when it ends,
  // also one that ran between two polls.
  const uint32_t found = totals.filesFound - last_.filesFound;
  // A move that already had a progress line gets its closing line whatever its size. Renames that
  // ended between the same two polls share one line: totals going from 100 to 350 files found are
  // logged as 250.
  if (logging_ || found >= kLargeFolderMove) {
    log("folder move done: " +
        CountsText(totals.filesSettled - last_.filesSettled, found, totals.copiesMoved - last_.copiesMoved,
                   totals.copiesFiled - last_.copiesFiled, totals.copiesBuilt - last_.copiesBuilt));
  }
  // Stays set while another rename runs, so that one's end is logged too.
  if (now.running == 0) logging_ = false;
  last_ = totals;
}

}  // namespace vaultix::daemon
