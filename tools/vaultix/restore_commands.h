// The commands on the copies of files in the stores of a running engine:
// `where` (which stores hold copies of a file), `restore` (copy files back
// out, one by one or a tree) and `deleted` (list the deleted areas).
#pragma once

#include <string>
#include <vector>

namespace vaultix::cli {

// `where PATH`.
int Where(const std::string& machine, const std::string& path);

// What `restore` is asked for.
struct RestoreRequest {
  std::vector<std::string> paths;
  bool deleted = false;  // the latest deleted copy, not the live one
  std::string to;        // destination folder or file; empty: each file itself
  bool overwrite = false;
  bool evenIfBehind = false;  // also a copy still being brought up to date
  bool recursive = false;     // every file below each path (a folder)
};

// `restore`: exit 3 when a file is not restored (each result says why).
int Restore(const std::string& machine, const RestoreRequest& asked);

// `deleted [STORE]`: the deleted copies of one store (handle or path), or
// of all.
int Deleted(const std::string& machine, const std::string& store);

}  // namespace vaultix::cli
