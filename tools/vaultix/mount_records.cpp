#include "tools/vaultix/mount_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tools/control/protocol.h"
#include "tools/vaultix/file_lock.h"

namespace vaultix::cli {
namespace {

namespace fs = std::filesystem;
using control::Json;

// A records file that is missing or unreadable holds no record.
Json ReadRecords(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Json::object();
  Json records = Json::parse(in, nullptr, false);
  return records.is_object() ? records : Json::object();
}

// Holds the exclusive lock beside the records for as long as it lives.
class RecordsLock {
 public:
  RecordsLock(const std::string& file, std::string* error) {
    std::error_code ignored;
    fs::create_directories(fs::path(file).parent_path(), ignored);
    std::string path = file + ".lock";
    fd_ = OpenExclusivelyLocked(path, O_RDWR | O_CREAT, 0600, error);
  }
  ~RecordsLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor lets the lock go
  }
  bool Held() const { return fd_ >= 0; }
  RecordsLock(const RecordsLock&) = delete;
  RecordsLock& operator=(const RecordsLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes `records` to a temporary file beside `file` and renames it over
// `file`, so the file is always either the old records or the new ones.
bool ReplaceRecords(const std::string& file, const Json& records, std::string* error) {
  std::string temporary = file + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << records.dump(2) << "\n";
    out.flush();
    if (!out.good()) {
      *error = "cannot write " + temporary;
      unlink(temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), file.c_str()) != 0) {
    *error = "cannot replace " + file + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Runs `change` on the records under the lock; writes them back when it
// answers true.
bool Update(const std::string& file, const std::function<bool(Json&)>& change, std::string* error) {
  RecordsLock lock(file, error);
  if (!lock.Held()) return false;
  Json records = ReadRecords(file);
  if (!change(records)) return true;
  return ReplaceRecords(file, records, error);
}

}  // namespace

MountRecords::MountRecords(std::string file) : file_(std::move(file)) {}

bool MountRecords::Record(const std::string& mountpoint, const std::string& machine, std::string* error) {
  return Update(
      file_,
      [&](Json& records) {
        records[mountpoint] = machine;
        return true;
      },
      error);
}

std::optional<std::string> MountRecords::MachineAt(const std::string& mountpoint) const {
  Json records = ReadRecords(file_);
  auto it = records.find(mountpoint);
  if (it == records.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> MountRecords::Machines() const {
  std::vector<std::string> machines;
  const Json records = ReadRecords(file_);
  for (const Json& machine : records) {
    if (!machine.is_string()) continue;
    std::string m = machine.get<std::string>();
    if (std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
  }
  return machines;
}

int MountRecords::ForgetMachine(const std::string& machine, std::string* error) {
  int removed = 0;
  bool ok = Update(
      file_,
      [&](Json& records) {
        for (auto it = records.begin(); it != records.end();) {
          if (it->is_string() && it->get<std::string>() == machine) {
            it = records.erase(it);
            ++removed;
          } else {
            ++it;
          }
        }
        return removed > 0;
      },
      error);
  return ok ? removed : -1;
}

}  // namespace vaultix::cli
