// The mount records: which machine folder's daemon serves which
// mountpoint, so that `vaultix unmount MOUNTPOINT` finds the daemon to
// stop. One JSON object {"<mountpoint>": "<machine folder>", ...} in
// mounts.json of the user's state folder.
//
// Every change is a read-modify-write under an exclusive lock (flock on
// mounts.json.lock beside the file), and the new contents replace the file
// by rename of a temporary file: commands running at the same time never
// lose each other's records, and a reader never sees a half-written file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vaultix::cli {

class MountRecords {
 public:
  // The records kept in `file` (its folder is made when first written).
  explicit MountRecords(std::string file);

  // Records that `machine`'s daemon serves `mountpoint` (both absolute),
  // replacing what was recorded for that mountpoint. False with *error
  // when the records cannot be locked or written.
  bool Record(const std::string& mountpoint, const std::string& machine, std::string* error);

  // The machine recorded for `mountpoint`, if any.
  std::optional<std::string> MachineAt(const std::string& mountpoint) const;

  // Every machine recorded, each once, in the records' order.
  std::vector<std::string> Machines() const;

  // Removes every record of `machine`. Answers how many were removed, or
  // -1 with *error when the records cannot be locked or written.
  int ForgetMachine(const std::string& machine, std::string* error);

  const std::string& File() const { return file_; }

 private:
  std::string file_;
};

}  // namespace vaultix::cli
