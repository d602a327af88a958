/*
 * Works through the protected files of attached volumes on a thread of its own and has the copies
 * that differ resynced. Attached and Detached change the progress_ map under mutex_, and Attached
 * also queues the handle; the thread finishes with one volume before it takes the next. It reaches
 * the device through run_, which blocks until the agent's thread has answered. mutex_ must not be
 * held across run_, since the agent's thread takes it too when a request attaches or detaches a
 * store. RunVolume changes a private copy of the progress and publishes it to the map; a handle
 * gone from the map tells it of a detach.
 */
#include "tools/vaultixd/baseline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tools/vaultixd/verify.h"

namespace vaultix::daemon {

using control::Json;
namespace {

// Progress is written after this many files (and at the end).
constexpr uint64_t kSaveEvery = 64;
// Files checked in one request to the agent; their differing copies are
// resynced together.
constexpr size_t kBatch = 16;

// The progress as status and the progress file give it; "error" only for
// a baseline that failed.
Json ProgressToJson(const BaselineProgress& p) {
  Json j{{"handle", p.handle},   {"store", p.store}, {"state", p.state}, {"lastDone", p.lastDone},
         {"checked", p.checked}, {"total", p.total}, {"made", p.made},   {"queued", p.queued}};
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

}  // namespace

Baseline::Baseline(std::string machineDir, AgentRunner run, std::function<void(const std::string&)> log)
    : machineDir_(std::move(machineDir)), run_(std::move(run)), log_(std::move(log)) {
  // Started in the body, when the members that Run reads are already built.
  thread_ = std::thread(&Baseline::Run, this);
}

Baseline::~Baseline() { Stop(); }

std::string Baseline::ProgressPath(const std::string& machineDir, const std::string& store) {
  std::string name;
  // A character that is not a letter or digit becomes "_": "d:\my.db" gives
  // "baseline-D__MY_DB.json". Different stores can thus map to one name, which is why Attached
  // also compares the store kept inside the file.
  for (char c : control::UpperAscii(store)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return machineDir + "/baseline-" + name + ".json";
}

// The fsync comes before the rename, so the final name holds either the old progress or the
// complete new one. A failure is not reported: the earlier file stays, and a resume from it just
// checks more files again.
void Baseline::Save(const BaselineProgress& p) const {
  std::string path = ProgressPath(machineDir_, p.store);
  std::string temporary = path + ".tmp";
  std::string text = ProgressToJson(p).dump() + "\n";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

void Baseline::Attached(uint32_t handle, const std::string& store) {
  BaselineProgress p;
  p.handle = handle;
  p.store = control::UpperAscii(store);
  p.state = "waiting";
  std::ifstream in(ProgressPath(machineDir_, p.store));
  // A missing or damaged file parses to a discarded value instead of throwing; that is no object,
  // so the baseline starts from the first file.
  Json saved = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (saved.is_object() && saved.value("state", std::string()) == "running" &&
      saved.value("store", std::string()) == p.store) {
    // An unfinished baseline goes on after the last file it did.
    p.lastDone = saved.value("lastDone", std::string());
    p.checked = saved.value("checked", uint64_t{0});
    p.made = saved.value("made", uint64_t{0});
    p.queued = saved.value("queued", uint64_t{0});
  }
  {
    MutexLock lock(mutex_);
    progress_[handle] = p;
    todo_.push_back(handle);
  }
  wake_.notify_all();
}

void Baseline::Detached(uint32_t handle) {
  MutexLock lock(mutex_);
  progress_.erase(handle);
}

void Baseline::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Json Baseline::ProgressJson() const {
  MutexLock lock(mutex_);
  Json list = Json::array();
  for (const auto& [handle, p] : progress_) list.push_back(ProgressToJson(p));
  return list;
}

BaselineMark Baseline::MarkOf(uint32_t handle) const {
  MutexLock lock(mutex_);
  auto it = progress_.find(handle);
  if (it == progress_.end()) return {};
  // A queued baseline counts as running, since it has files still to check.
  bool running = it->second.state == "running" || it->second.state == "waiting";
  return {running, it->second.lastDone};
}

void Baseline::Run() {
  for (;;) {
    uint32_t handle = 0;
    {
      UniqueMutexLock lock(mutex_);
      wake_.wait(lock.native(), [&]() REQUIRES(mutex_) { return stopping_ || !todo_.empty(); });
      if (stopping_) return;
      handle = todo_.front();
      todo_.pop_front();
    }
    RunVolume(handle);
  }
}

void Baseline::RunVolume(uint32_t handle) {
  // The volume's state as this thread changes it; published under the lock.
  BaselineProgress p;
  // Answers whether to go on: false after a detach, when nothing is stored, and false once
  // stopping, when the progress has still been stored.
  auto publish = [&](bool save) {
    MutexLock lock(mutex_);
    auto it = progress_.find(handle);
    if (it == progress_.end()) return false;  // detached
    it->second = p;
    if (save) Save(p);
    return !stopping_;
  };
  {
    MutexLock lock(mutex_);
    auto it = progress_.find(handle);
    if (it == progress_.end()) return;
    p = it->second;
  }
  const bool resumed = !p.lastDone.empty();
  std::vector<LiveFile> files;
  // The work fills `files` by reference, which is sound because run_ does not return before the
  // work has run or been refused.
  Json listed = run_([&](Device& d) -> Json {
    platform::Failure refusal;
    std::optional<VolumeRecord> v = d.FindVolume(Json(handle), &refusal);
    if (!v) return control::Failure(refusal.code, refusal.text);
    if (uint32_t r = ProtectedLiveFiles(d, *v, &files)) return control::Failure(r, "reading the store's rules failed");
    return control::Success({});
  });
  if (!listed.value("ok", false)) {
    // The failure is shown in status but not saved, so the file of an earlier unfinished baseline
    // stays and the next attach can resume from it.
    p.state = "failed";
    p.error = listed.value("detail", std::string("refused"));
    publish(false);
    if (log_) log_("baseline of " + p.store + " failed: " + p.error);
    return;
  }
  p.state = "running";
  p.total = files.size();
  if (!resumed) p.checked = 0;
  if (!publish(true)) return;
  if (log_) {
    log_("baseline of " + p.store + (resumed ? " resumed after " + p.lastDone : std::string(" started")) + ": " +
         std::to_string(files.size()) + " protected files");
  }
  // Skipping depends on `files` being in ascending order of the upper-cased path. With lastDone
  // "C:\B" and files C:\A, C:\B, C:\C, next becomes 2. The last file need not exist any more: the
  // walk goes on at the first path greater than it.
  const std::string after = control::UpperAscii(p.lastDone);
  size_t next = 0;
  while (resumed && next < files.size() && control::UpperAscii(files[next].path) <= after) ++next;
  uint64_t sinceSave = 0;
  while (next < files.size()) {
    // Live work first.
    auto until = std::chrono::steady_clock::now() + kLiveWorkWait;
    for (;;) {
      Json queue = run_([](Device& d) -> Json {
        Device::EngineStats engine;
        if (uint32_t r = d.Stats(&engine)) return control::Failure(r, "statistics");
        return control::Success({{"ready", engine.ready}});
      });
      // Failed statistics also end the wait; the batch request that follows finds out for itself
      // whether the volume can still be used.
      if (!queue.value("ok", false) || queue.value("ready", 0u) == 0 || std::chrono::steady_clock::now() >= until)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      MutexLock lock(mutex_);
      if (stopping_) return;
    }
    // A batch: checked one by one, the copies that differ resynced in one
    // request (one bracket of the volume for all of them).
    const size_t end = std::min(files.size(), next + kBatch);
    Json step = run_([&](Device& d) -> Json {
      platform::Failure refusal;
      // Looked up again for each batch, because the volume may have been detached since the
      // previous one.
      std::optional<VolumeRecord> v = d.FindVolume(Json(handle), &refusal);
      if (!v) return control::Failure(refusal.code, refusal.text);
      std::vector<std::string> differing;
      for (size_t i = next; i < end; ++i) {
        std::string detail;
        if (ResyncRepairs(CheckOneFile(d, *v, files[i], &detail))) differing.push_back(files[i].path);
      }
      uint32_t level = 0, queued = 0;
      if (!differing.empty()) d.ResyncPaths(handle, differing, &level, &queued);
      return control::Success({{"level", level}, {"queued", queued}});
    });
    if (!step.value("ok", false)) {
      // Detached, or the daemon stops: the progress so far stays.
      MutexLock lock(mutex_);
      // Saves the last published state. After a detach there is no entry, and the progress file is
      // left as it was.
      if (auto it = progress_.find(handle); it != progress_.end()) Save(it->second);
      return;
    }
    p.checked += end - next;
    p.made += step.value("level", 0u);
    p.queued += step.value("queued", 0u);
    p.lastDone = files[end - 1].path;
    sinceSave += end - next;
    next = end;
    // With batches of 16 and a limit of 64, the file is written after every fourth full batch.
    bool save = sinceSave >= kSaveEvery;
    if (save) sinceSave = 0;
    if (!publish(save)) {
      // Saves p itself, as a detach has removed the map's entry. Its state is still "running", so
      // the next attach resumes after this batch.
      MutexLock lock(mutex_);
      Save(p);
      return;
    }
  }
  p.state = "done";
  // After a resume the carried-over count may not match the new list, as files can come and go in
  // between; at the end the two are made equal.
  p.checked = p.total;
  publish(true);
  if (log_) {
    log_("baseline of " + p.store + " done: " + std::to_string(p.total) + " protected files, " +
         std::to_string(p.made) + " copies made");
  }
}

}  // namespace vaultix::daemon
