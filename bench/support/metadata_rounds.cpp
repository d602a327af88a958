#include "bench/support/metadata_rounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vaultix::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Long names, as programs make them: each also gets an 8.3 alias on the
// drive.
std::string FileName(size_t i, bool renamed) {
  char name[64];
  std::snprintf(name, sizeof name, renamed ? "renamed-entry-%07zu.data" : "bigdir-entry-%07zu.data", i);
  return name;
}

// How many entries of `hostDir` start with `prefix`; -1 when it cannot be read.
long CountEntries(const std::string& hostDir, const char* prefix, long* others) {
  DIR* d = opendir(hostDir.c_str());
  if (d == nullptr) return -1;
  long count = 0;
  *others = 0;
  size_t length = std::strlen(prefix);
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strncmp(e->d_name, prefix, length) == 0)
      ++count;
    else
      ++*others;
  }
  closedir(d);
  return count;
}

std::string CheckHost(const std::string& hostDir, const char* prefix, size_t expected, const char* after) {
  long others = 0;
  long count = CountEntries(hostDir, prefix, &others);
  if (count < 0) return "cannot list " + hostDir;
  if (static_cast<size_t>(count) != expected || others != 0) {
    return std::string("after the ") + after + " " + hostDir + " holds " + std::to_string(count) + " entries named " +
           prefix + "... and " + std::to_string(others) + " others, not " + std::to_string(expected) + " and 0";
  }
  return "";
}

// One operation on entry i in `dir`; "" or what failed.
std::string DoOp(MetadataOp op, const std::string& dir, size_t i) {
  std::string path = dir + "/" + FileName(i, op == kDelete);
  switch (op) {
    case kCreate: {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return "create " + path + ": " + std::strerror(errno);
      if (close(fd) != 0) return "close " + path + ": " + std::strerror(errno);
      return "";
    }
    case kStat: {
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) return "stat " + path + ": " + std::strerror(errno);
      if (!S_ISREG(st.st_mode) || st.st_size != 0) return "stat " + path + ": not an empty file";
      return "";
    }
    case kRename: {
      std::string to = dir + "/" + FileName(i, true);
      if (rename(path.c_str(), to.c_str()) != 0) return "rename " + path + ": " + std::strerror(errno);
      return "";
    }
    case kDelete:
      if (unlink(path.c_str()) != 0) return "unlink " + path + ": " + std::strerror(errno);
      return "";
    default:
      return "no such operation";
  }
}

// Creates, stats, renames and deletes n entries in `dir` (whose host
// folder is `hostDir`), timing each phase.
MetadataRound RunRound(const std::string& label, const std::string& dir, const std::string& hostDir, size_t n,
                       double limitSeconds) {
  MetadataRound round;
  if (std::string e = CheckHost(hostDir, "bigdir-entry-", 0, "last round"); !e.empty()) {
    round.error = e;
    return round;
  }
  sync();
  for (int op = 0; op < kMetadataOps; ++op) {
    Clock::time_point start = Clock::now();
    Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    size_t done = 0;
    for (; done < n; ++done) {
      if (std::string e = DoOp(static_cast<MetadataOp>(op), dir, done); !e.empty()) {
        round.error = label + ": " + e;
        return round;
      }
      // The clock is read every 64 operations: the check costs nothing
      // measurable and a stop comes within 64 operations of the limit.
      if ((done & 63) == 63 && Clock::now() > deadline) {
        ++done;
        break;
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    round.perOp[op] = seconds / static_cast<double>(done);
    if (done < n) {
      char text[256];
      std::snprintf(text, sizeof text, "%s %s at N=%zu stopped after %.0f s with %zu done (%.1f us/op so far)",
                    label.c_str(), kMetadataOpNames[op], n, seconds, done, round.perOp[op] * 1e6);
      round.error = text;
      round.stopped = true;
      return round;
    }
    std::string check;
    switch (op) {
      case kCreate:
      case kStat:
        check = CheckHost(hostDir, "bigdir-entry-", n, kMetadataOpNames[op]);
        break;
      case kRename:
        check = CheckHost(hostDir, "renamed-entry-", n, "renames");
        break;
      default:
        check = CheckHost(hostDir, "", 0, "deletes");
        break;
    }
    if (!check.empty()) {
      round.error = label + ": " + check;
      return round;
    }
  }
  return round;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds of the targets in turn; the median per-op time of each op per
// target. Answers "" or the first failure (and the partial round's times
// in *partial when a phase was stopped).
}  // namespace

MetadataRound RunMetadataRound(const MetadataTarget& target, size_t n, double limitSeconds) {
  return RunRound(target.label, target.dir, target.hostDir, n, limitSeconds);
}

std::string MeasureMetadata(const std::vector<MetadataTarget>& targets, size_t n, int rounds, double limit,
                            std::vector<std::array<double, kMetadataOps>>* medians, MetadataRound* partial) {
  std::vector<std::array<std::vector<double>, kMetadataOps>> times(targets.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t t = 0; t < targets.size(); ++t) {
      MetadataRound round = RunRound(targets[t].label, targets[t].dir, targets[t].hostDir, n, limit);
      if (!round.error.empty()) {
        *partial = round;
        return round.error;
      }
      for (int op = 0; op < kMetadataOps; ++op) times[t][op].push_back(round.perOp[op]);
    }
  }
  medians->assign(targets.size(), {});
  for (size_t t = 0; t < targets.size(); ++t) {
    for (int op = 0; op < kMetadataOps; ++op) (*medians)[t][op] = Median(times[t][op]);
  }
  return "";
}

}  // namespace vaultix::bench
