// End-to-end tests as a user works: the built `vaultix` command mounts a
// directory through `vaultixd` (a real FUSE mount), real programs work in
// the mount, and the command answers what the stores hold. The machine
// folder, the protected directory, the mountpoint and the store all live
// in one temporary folder; the mount records go to its "state" folder, not
// to the user's.
//
//   MountedMachine m;                       // in a test's SetUp
//   m.Create();
//   if (m.Mount("vol", 0) == MountResult::kNoFuse) GTEST_SKIP() << m.Why();
//   m.Sh("echo hi > a.txt");                // runs in the mountpoint
//   m.WaitIdle();  m.Verify();  m.CompareAllWithStore();
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/shell.h"
#include "tests/support/test_machine.h"

namespace vaultix::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What a command line did, with its output read as JSON.
struct Ran : testing::CommandRun {
  Json json() const { return Json::parse(out, nullptr, false); }
};

inline std::string Quote(const std::string& s) { return testing::ShellQuote(s); }
inline Ran Shell(const std::string& command) { return {testing::RunShell(command)}; }
using testing::ReadHostFile;
using testing::WriteHostFile;

// Bytes that differ at every offset from one seed to the next.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string BinDir() { return fs::path(testing::BuiltModuleDir()).parent_path().string() + "/bin"; }

inline bool ToolsBuilt() {
  return fs::exists(BinDir() + "/vaultixd") && fs::exists(BinDir() + "/vaultix") &&
         fs::exists(testing::BuiltModuleDir() + "/VAULTIX.VXD");
}

inline bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The DOS path of a file relative to the protected directory (drive C:).
inline std::string Dos(const std::string& relative) {
  std::string path = "C:\\" + relative;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

enum class MountResult { kMounted, kNoFuse, kFailed };

class MountedMachine {
 public:
  MountedMachine() = default;
  MountedMachine(const MountedMachine&) = delete;
  MountedMachine& operator=(const MountedMachine&) = delete;
  ~MountedMachine() { Destroy(); }

  // Makes the temporary folder. Answers false when it cannot.
  bool Create() {
    dir_.emplace("vxe-");  // short: the socket path has a small limit
    folder_ = dir_->Path();
    if (folder_.empty()) return false;
    for (const char* d : {"docs", "mnt", "m", "src", "out", "state"}) fs::create_directories(folder_ + "/" + d);
    return true;
  }

  // `vaultix mount` of docs/ at mnt/ into the store of `type` ("dir": the
  // folder vault/, "vol": the container vault.vxv, "pg": the PostgreSQL
  // store given to UsePgStore), protecting TXT, DOC and
  // DB everywhere on drive C:. The store is initialised with `delayMs` at
  // the first mount; later mounts reuse it as it is. `more` is added to
  // the command line (other options of `vaultix mount`).
  MountResult Mount(const std::string& type, uint32_t delayMs, const std::string& more = "") {
    type_ = type;
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no usable /dev/fuse on this host: " + std::string(strerror(errno));
      return MountResult::kNoFuse;
    }
    Ran r =
        Vaultix("--json mount " + Quote(Dir()) + " " + Quote(Mountpoint()) + " --store " + Quote(Store()) + " --type " +
                type + " --types TXT,DOC,DB --delay-ms " + std::to_string(delayMs) + (more.empty() ? "" : " " + more));
    if (r.exit == 0) return MountResult::kMounted;
    why_ = r.Text();
    if (r.err.find("no /dev/fuse") != std::string::npos ||
        r.err.find("mounting is not permitted") != std::string::npos) {
      return MountResult::kNoFuse;
    }
    return MountResult::kFailed;
  }
  const std::string& Why() const { return why_; }

  // `vaultix unmount`: the daemon flushes every deferred copy, detaches and
  // exits.
  Ran Unmount() { return Vaultix("unmount"); }

  // Kills the daemon with SIGKILL, waits for it to be gone and takes away
  // the dead FUSE mount it leaves. Answers "" or what went wrong.
  std::string Crash() {
    pid_t pid = Pid();
    if (pid <= 0) return "no daemon pid";
    if (kill(pid, SIGKILL) != 0) return "kill: " + std::string(strerror(errno));
    if (!WaitGone(pid)) return "the daemon survived SIGKILL";
    Ran u = Shell("fusermount3 -u " + Quote(Mountpoint()) + " || umount -l " + Quote(Mountpoint()));
    if (u.exit != 0) return "the dead mount stays: " + u.Text();
    return "";
  }

  // Runs `vaultix --machine m ARGS`.
  Ran Vaultix(const std::string& args) const {
    return Shell("XDG_STATE_HOME=" + Quote(folder_ + "/state") + " " + Quote(BinDir() + "/vaultix") + " --machine " +
                 Quote(Machine()) + " " + args);
  }

  // Runs a shell script in the mountpoint.
  Ran Sh(const std::string& script) const { return Shell("cd " + Quote(Mountpoint()) + " && " + script); }

  // `vaultix status --json`; a null document when it fails. Exit 5 (a
  // store degraded or unreachable) still answers the full document.
  Json Status() const {
    Ran r = Vaultix("--json status");
    return r.exit == 0 || r.exit == 5 ? r.json() : Json();
  }
  static uint32_t Pending(const Json& status) {
    return status["queued"]["ready"].get<uint32_t>() + status["queued"]["waiting"].get<uint32_t>();
  }
  static uint32_t OpenBrackets(const Json& status) {
    uint32_t n = 0;
    for (const Json& v : status["volumes"]) n += v.value("updateCount", 0u);
    return n;
  }

  // Waits until no work is queued and no update bracket is open (the
  // worker has caught up). Answers "" or why it gave up.
  std::string WaitIdle() const {
    Json s;
    for (int i = 0; i < 1200; ++i) {
      s = Status();
      if (s.is_null()) return "status failed";
      if (Pending(s) == 0 && OpenBrackets(s) == 0) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the work did not drain: " + s.dump();
  }

  // `vaultix verify --json`.
  Ran Verify() const { return Vaultix("--json verify"); }

  // Whether the store's "$CFG" in-use flag is set, read with `vaultix store
  // show`; "" in *error or what failed.
  bool InUse(std::string* error) const {
    Ran r = Vaultix("--json store show " + Quote(Store()) + " --type " + type_);
    *error = r.exit == 0 ? "" : r.Text();
    return r.exit == 0 && r.json().value("inUse", false);
  }

  // The protected files of the protected directory (relative, '/').
  std::vector<std::string> ProtectedFiles() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Dir())) {
      if (!e.is_regular_file()) continue;
      std::string ext = e.path().extension().string();
      for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (ext == ".TXT" || ext == ".DOC" || ext == ".DB") files.push_back(fs::relative(e.path(), Dir()).string());
    }
    return files;
  }

  // Restores the store copy of `relative` (the live one, or the latest
  // deleted one) with `vaultix restore` into out/ and compares it with
  // `expected` (a host file) using cmp. Answers "" or what differs.
  std::string RestoreAndCompare(const std::string& relative, const std::string& expected, bool deleted = false) {
    std::string to = folder_ + "/out/" + std::to_string(++restored_);
    Ran r =
        Vaultix("restore " + std::string(deleted ? "--deleted " : "") + Quote(Dos(relative)) + " --to " + Quote(to));
    if (r.exit != 0) return relative + ": the restore failed: " + r.Text();
    Ran c = Shell("cmp " + Quote(expected) + " " + Quote(to));
    fs::remove(to);
    return c.exit == 0 ? "" : relative + ": the store copy differs from " + expected + ": " + c.out + c.err;
  }

  // Every protected live file restored out of its store and compared with
  // cmp; answers the differences, one per line ("" when all are equal).
  std::string CompareAllWithStore() {
    std::string problems;
    for (const std::string& f : ProtectedFiles()) {
      std::string p = RestoreAndCompare(f, Live(f));
      if (!p.empty()) problems += p + "\n";
    }
    return problems;
  }

  pid_t Pid() const {
    std::ifstream in(Machine() + "/vaultixd.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  static bool WaitGone(pid_t pid) {
    for (int i = 0; i < 1200; ++i) {
      if (ProcessGone(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  const std::string& Folder() const { return folder_; }
  std::string Dir() const { return folder_ + "/docs"; }
  std::string Mountpoint() const { return folder_ + "/mnt"; }
  std::string Machine() const { return folder_ + "/m"; }
  std::string Src(const std::string& relative = "") const { return folder_ + "/src/" + relative; }
  std::string Store() const {
    if (type_ == "pg") return pgStore_;
    return StoreFolder() + (type_ == "vol" ? "/vault.vxv" : "/vault");
  }
  // Mounts of type "pg" protect into the PostgreSQL store `storePath`
  // ("pg:host=... machine=NAME").
  void UsePgStore(const std::string& storePath) { pgStore_ = storePath; }
  // The folder that holds the store: the temporary folder itself, or the
  // sub-folder given to PutStoreIn (a test may mount a small file system
  // there before the first Mount).
  std::string StoreFolder() const { return storeSub_.empty() ? folder_ : folder_ + "/" + storeSub_; }
  void PutStoreIn(const std::string& sub) {
    storeSub_ = sub;
    fs::create_directories(StoreFolder());
  }
  std::string Live(const std::string& relative) const { return Dir() + "/" + relative; }

  // Stops a daemon that is still running, takes away any mount left and
  // removes the folder.
  void Destroy() {
    if (folder_.empty()) return;
    pid_t pid = Pid();
    if (pid > 0 && !ProcessGone(pid)) {
      Unmount();
      if (!WaitGone(pid)) {
        kill(pid, SIGKILL);
        WaitGone(pid);
      }
    }
    Shell("fusermount3 -u -q " + Quote(Mountpoint()) + " || umount -l " + Quote(Mountpoint()));
    dir_.reset();
    folder_.clear();
  }

 private:
  std::optional<testing::TempDir> dir_;
  std::string folder_;
  std::string type_ = "vol";
  std::string storeSub_;
  std::string pgStore_;
  std::string why_;
  int restored_ = 0;
};

}  // namespace vaultix::e2e
