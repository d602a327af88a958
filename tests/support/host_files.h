// Host files and folders for tests: a temporary folder that is removed
// with everything in it when it goes, and whole-file reads and writes.
#pragma once

#include <string>

namespace vaultix::testing {

// The bytes of a host file; empty when it cannot be read.
std::string ReadHostFile(const std::string& path);
// The bytes of a host file into *bytes; false when it cannot be read.
bool ReadHostFile(const std::string& path, std::string* bytes);
// Creates or replaces a host file with `bytes`, making its folders first.
void WriteHostFile(const std::string& path, const std::string& bytes);

// A fresh folder <base>/<prefix>XXXXXX; the test fails when it cannot be
// made (Path() is empty then). Removed with its whole tree, folders made
// read-only included, when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vaultix-", const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // `relative` below the folder.
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes the file `relative` below the folder; answers its path.
  std::string Write(const std::string& relative, const std::string& bytes) const;
  std::string Read(const std::string& relative) const { return ReadHostFile(Path(relative)); }
  // Leaves the folder in place when the object goes (a mount below it
  // must not be removed through).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// Removes a host tree, making its folders writable first; errors are ignored.
void RemoveHostTree(const std::string& path);

}  // namespace vaultix::testing
