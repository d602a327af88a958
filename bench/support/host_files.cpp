#include "bench/support/host_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

extern char** environ;

namespace vaultix::bench {

namespace fs = std::filesystem;

std::string MakeTempFolder(const std::string& prefix, std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) {
    *error = "cannot create a temporary folder from " + pattern + ": " + std::strerror(errno);
    return {};
  }
  return buffer.data();
}

void RemoveFolderTree(const std::string& folder) {
  std::error_code ignored;
  // Files the machine made read-only must not keep their folder alive.
  for (auto it = fs::recursive_directory_iterator(folder, ignored); !ignored && it != fs::end(it);
       it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(folder, ignored);
}

std::string HostPathOf(const std::string& root, const std::string& dosPath) {
  std::string path = root;
  for (char c : dosPath.substr(dosPath.size() >= 2 && dosPath[1] == ':' ? 2 : 0)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

// The fifth field of each line of /proc/self/mountinfo.
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    size_t end = line.find(' ', at + 1);
    points.push_back(line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  }
  return points;
}

bool IsMountpoint(const std::string& path) {
  std::vector<std::string> points = MountPoints();
  return std::find(points.begin(), points.end(), path) != points.end();
}

bool MountedUnder(const std::string& folder) {
  for (const std::string& point : MountPoints()) {
    if (point == folder || point.rfind(folder + "/", 0) == 0) return true;
  }
  return false;
}

int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out.good();
}

std::string CompareHostFiles(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string result;
  if (fa < 0 || fb < 0) {
    result = std::string("cannot open ") + (fa < 0 ? a : b) + ": " + std::strerror(errno);
  } else {
    constexpr size_t kChunk = 1 << 20;
    std::vector<char> ba(kChunk), bb(kChunk);
    uint64_t offset = 0;
    for (;;) {
      ssize_t na = pread(fa, ba.data(), kChunk, static_cast<off_t>(offset));
      ssize_t nb = pread(fb, bb.data(), kChunk, static_cast<off_t>(offset));
      if (na < 0 || nb < 0) {
        result = "read error at offset " + std::to_string(offset) + ": " + std::strerror(errno);
        break;
      }
      size_t common = static_cast<size_t>(na < nb ? na : nb);
      if (std::memcmp(ba.data(), bb.data(), common) != 0) {
        size_t i = 0;
        while (ba[i] == bb[i]) ++i;
        result = "first difference at offset " + std::to_string(offset + i);
        break;
      }
      if (na != nb) {
        result = "one file ends at offset " + std::to_string(offset + common) + ", the other does not";
        break;
      }
      if (na == 0) break;
      offset += static_cast<uint64_t>(na);
    }
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return result;
}

}  // namespace vaultix::bench
