/*
 * Reads, writes and removes host files for tests. TempDir makes a uniquely named folder and,
 * unless told to keep it, hands it to RemoveHostTree when destroyed. Removal opens up folder
 * permissions from the top down before it deletes anything.
 */
#include "tests/support/host_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace vaultix::testing {

namespace fs = std::filesystem;

std::string ReadHostFile(const std::string& path) {
  std::string bytes;
  ReadHostFile(path, &bytes);
  return bytes;
}

bool ReadHostFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  // An empty file sets the fail bit on `s` here, but str() still gives "", so the file counts as
  // read.
  s << in.rdbuf();
  *bytes = s.str();
  return true;
}

void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir(const std::string& prefix, const std::string& base) {
  std::string pattern = base + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  if (!path_.empty() && !keep_) RemoveHostTree(path_);
}

std::string TempDir::Write(const std::string& relative, const std::string& bytes) const {
  std::string path = Path(relative);
  WriteHostFile(path, bytes);
  return path;
}

void RemoveHostTree(const std::string& path) {
  std::error_code ignored;
  // A test may have taken the write bit off a folder; give it back so the
  // folder's entries can go.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder only at the next increment, so permissions granted here come in
    // time. Links are passed over because the change would follow them to a target that may lie
    // outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path, ignored);
}

}  // namespace vaultix::testing
