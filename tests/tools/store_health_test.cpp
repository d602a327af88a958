// Each attached store's health through the real daemon and mount, for both
// store kinds: a store folder or container that is gone (or made anew) is
// unreachable, one that takes no new entries (chmod, a read-only bind
// mount) is not writable, one whose small file system is full is full with
// its copies behind and the host's error named. `vaultix status` lists what
// is wrong first and exits 5; the daemon's log says so once when it
// happens and once when it is over. `stats` names a figure it cannot read
// instead of printing null.
//
// The FUSE mount, a tmpfs and a bind mount need root; those cases are
// skipped, saying why, without it. As root, a daemon that is to meet a
// chmod'ed folder runs without the capability that overrides file modes,
// as any other user would.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

constexpr int kExitUnhealthy = 5;
constexpr size_t kMiB = 1024 * 1024;

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every JSON path below `j` that holds null, one per line.
std::string NullsIn(const Json& j, const std::string& at = "") {
  std::string found;
  if (j.is_null()) return at + "\n";
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) found += NullsIn(value, at + "/" + key);
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) found += NullsIn(j[i], at + "/" + std::to_string(i));
  }
  return found;
}

class StoreHealthTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    ASSERT_TRUE(m_.Create());
    m_.PutStoreIn("stores");
  }
  void TearDown() override {
    m_.Unmount();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    chmod(ModeTarget().c_str(), 0700);
    m_.Destroy();
    if (!wrapper_.empty()) {
      unsetenv("VAULTIXD");
      fs::remove(wrapper_);
    }
  }

  std::string Kind() const { return GetParam(); }
  bool Dir() const { return Kind() == "dir"; }

  void MountOrSkip() {
    MountResult mounted = m_.Mount(Kind(), 0);
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
    ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
  }

  // As root, the daemon started from here on runs without overriding file
  // modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so a folder's mode binds
  // it as it binds any user.
  void DaemonHonoursFileModes() {
    if (geteuid() != 0) return;
    wrapper_ = m_.Folder() + "/vaultixd-without-override";
    WriteHostFile(wrapper_, "#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search " +
                                Quote(BinDir() + "/vaultixd") + " \"$@\"\n");
    chmod(wrapper_.c_str(), 0755);
    setenv("VAULTIXD", wrapper_.c_str(), 1);
  }

  std::string Log() const { return ReadHostFile(m_.Machine() + "/vaultixd.log"); }

  // Waits (up to 15 s: the daemon checks every few seconds) for `line` in
  // the daemon's log.
  bool WaitForLog(const std::string& line) const {
    for (int i = 0; i < 150; ++i) {
      if (Log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // `vaultix --json status`: its exit and the store's health.
  struct Health {
    int exit = -1;
    Json status;
    Json store;  // the health object of the one attached store
  };
  Health StoreHealth() const {
    Health h;
    Ran r = m_.Vaultix("--json status");
    h.exit = r.exit;
    h.status = r.json();
    if (h.status.is_object() && h.status.contains("volumes") && h.status["volumes"].size() == 1) {
      h.store = h.status["volumes"][0].value("health", Json());
    }
    return h;
  }

  // Waits up to 30 s until the store's health has `facet` in `state`.
  Health WaitForFacet(const std::string& facet, const std::string& state) const {
    Health h;
    for (int i = 0; i < 300; ++i) {
      h = StoreHealth();
      if (h.store.is_object() && h.store[facet].value("state", std::string()) == state) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return h;
  }

  // Status in text and JSON with everything well: exit 0, "protection on".
  void ExpectHealthy(const std::string& phase) {
    Health h = StoreHealth();
    EXPECT_EQ(h.exit, 0) << phase << ": " << h.status.dump(2);
    EXPECT_EQ(h.status.value("healthy", false), true) << phase;
    EXPECT_EQ(h.store.value("state", std::string()), "ok") << phase << ": " << h.store.dump(2);
    Ran text = m_.Vaultix("status");
    EXPECT_EQ(text.exit, 0) << phase << ": " << text.Text();
    EXPECT_NE(text.out.find("protection     on\n"), std::string::npos) << phase << ": " << text.out;
    EXPECT_EQ(text.out.find("DEGRADED"), std::string::npos) << phase << ": " << text.out;
    EXPECT_EQ(NullsIn(h.status), "") << phase << ": status holds null";
  }

  // Status while the store is not well: exit 5 in text and JSON, the store's
  // line first in the text, marked with `mark`, holding `why`, and no
  // "protection on".
  void ExpectUnwell(const std::string& phase, const std::string& mark, const std::string& why) {
    Ran text = m_.Vaultix("status");
    EXPECT_EQ(text.exit, kExitUnhealthy) << phase << ": " << text.Text();
    EXPECT_EQ(text.out.rfind(mark, 0), 0u) << phase << ": the store's trouble is not the first line:\n" << text.out;
    std::string first = text.out.substr(0, text.out.find('\n'));
    EXPECT_NE(first.find(why), std::string::npos) << phase << ": " << first;
    EXPECT_EQ(text.out.find("protection     on\n"), std::string::npos) << phase << ": " << text.out;
    Ran json = m_.Vaultix("--json status");
    EXPECT_EQ(json.exit, kExitUnhealthy) << phase;
    EXPECT_EQ(json.json().value("healthy", true), false) << phase;
    EXPECT_FALSE(json.json().value("problems", Json::array()).empty()) << phase;
    EXPECT_EQ(NullsIn(json.json()), "") << phase << ": status holds null";
  }

  // The folder or file that is the store on the host, and where a probe
  // must fail for it not to be writable: the store folder, or the folder
  // that holds the container.
  std::string ModeTarget() const { return Dir() ? m_.Store() : m_.StoreFolder(); }

  // Lays a read-only view of `path` over itself.
  void ReadOnlyView(const std::string& path) {
    ASSERT_EQ(mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    mounted_.push_back(path);
    ASSERT_EQ(mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
  }
  void TakeAwayView(const std::string& path) {
    ASSERT_EQ(umount2(path.c_str(), 0), 0) << strerror(errno);
    mounted_.pop_back();
  }

  MountedMachine m_;
  std::vector<std::string> mounted_;
  std::string wrapper_;
};

TEST_P(StoreHealthTest, AStoreMovedAwayOrMadeAnewIsUnreachableUntilTheAttachedOneIsBack) {
  MountOrSkip();
  WriteHostFile(m_.Mountpoint() + "/a.txt", "alpha");
  ASSERT_EQ(m_.WaitIdle(), "");
  ExpectHealthy("attached");

  const std::string store = m_.Store();
  std::error_code error;
  fs::rename(store, store + ".away", error);
  ASSERT_FALSE(error) << error.message();
  Health gone = WaitForFacet("reachable", "unreachable");
  EXPECT_EQ(gone.store.value("state", std::string()), "unreachable") << gone.store.dump(2);
  EXPECT_EQ(gone.store.value("hostPath", std::string()), store);
  EXPECT_EQ(gone.store["writable"].value("state", std::string()), "degraded") << "a store that is gone is not written";
  ExpectUnwell("moved away", "UNREACHABLE", "cannot be found");
  const std::string unreachable = "store unreachable: ";
  EXPECT_TRUE(WaitForLog(unreachable)) << Log();

  // Something of the same kind made anew in its place is not the store.
  if (Dir()) {
    fs::create_directories(store);
  } else {
    WriteHostFile(store, ReadHostFile(store + ".away"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // at least one periodic check
  ExpectUnwell("made anew", "UNREACHABLE", "not the one that was attached");
  EXPECT_EQ(Occurrences(Log(), unreachable), 1u) << "logged once, not once per check: " << Log();

  fs::remove_all(store, error);
  fs::rename(store + ".away", store, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(WaitForLog("store reachable again: ")) << Log();
  ExpectHealthy("moved back");
  EXPECT_EQ(Occurrences(Log(), unreachable), 1u) << Log();
}

// Protection switched off, or no store attached, is not "protection on".
TEST_P(StoreHealthTest, ProtectionSwitchedOffOrWithoutAStoreMakesStatusSaySoAndExit5) {
  MountOrSkip();
  ASSERT_EQ(m_.WaitIdle(), "");
  ExpectHealthy("attached");
  ASSERT_EQ(m_.Vaultix("enable off").exit, 0);
  Ran text = m_.Vaultix("status");
  EXPECT_EQ(text.exit, kExitUnhealthy) << text.Text();
  EXPECT_NE(text.out.find("protection     off: "), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("protection     on"), std::string::npos) << text.out;
  Health h = StoreHealth();
  EXPECT_EQ(h.exit, kExitUnhealthy);
  EXPECT_EQ(h.status.value("healthy", true), false);
  EXPECT_EQ(h.store.value("state", std::string()), "ok") << "the store itself is fine";
  ASSERT_EQ(m_.Vaultix("enable on").exit, 0);
  ExpectHealthy("switched on again");

  // Without any store attached no file has a copy: not "protection on".
  const uint32_t handle = h.status["volumes"][0].value("handle", 0u);
  ASSERT_EQ(m_.Vaultix("detach " + std::to_string(handle)).exit, 0);
  Ran none = m_.Vaultix("status");
  EXPECT_EQ(none.exit, kExitUnhealthy) << none.Text();
  EXPECT_NE(none.out.find("protection     none: no store is attached"), std::string::npos) << none.out;
}

// The store folder (or the folder holding the container, where its journal
// is made) made read-only by its mode.
// The kinds of the store findings `vaultix verify --json` gives, with its
// exit status.
struct StoreVerdict {
  int exit = -1;
  std::vector<std::string> kinds;
  std::string out;
};
StoreVerdict VerifyStoreFindings(MountedMachine& m) {
  StoreVerdict v;
  Ran r = m.Verify();
  v.exit = r.exit;
  v.out = r.out + r.err;
  Json j = r.json();
  if (!j.is_object()) return v;
  for (const Json& store : j.value("stores", Json::array())) {
    for (const Json& f : store.value("findings", Json::array())) v.kinds.push_back(f.value("kind", std::string()));
  }
  return v;
}

TEST_P(StoreHealthTest, AStoreFolderWithoutWritePermissionIsNotWritable) {
  DaemonHonoursFileModes();
  MountOrSkip();
  ASSERT_EQ(m_.WaitIdle(), "");
  ExpectHealthy("attached");

  ASSERT_EQ(chmod(ModeTarget().c_str(), 0500), 0) << strerror(errno);
  Health h = WaitForFacet("writable", "degraded");
  EXPECT_NE(h.store["writable"].value("why", std::string()).find("Permission denied"), std::string::npos)
      << h.store.dump(2);
  EXPECT_EQ(h.store["reachable"].value("state", std::string()), "ok");
  ExpectUnwell("chmod 0500", "DEGRADED", "not writable");
  EXPECT_TRUE(WaitForLog("store not writable: ")) << Log();

  ASSERT_EQ(chmod(ModeTarget().c_str(), 0700), 0) << strerror(errno);
  EXPECT_TRUE(WaitForLog("store writable again: ")) << Log();
  ExpectHealthy("writable again");
  EXPECT_EQ(Occurrences(Log(), "store not writable: "), 1u) << Log();
}

TEST_P(StoreHealthTest, AStoreUnderAReadOnlyBindMountIsNotWritable) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  MountOrSkip();
  ASSERT_EQ(m_.WaitIdle(), "");
  ExpectHealthy("attached");

  ReadOnlyView(m_.StoreFolder());
  Health h = WaitForFacet("writable", "degraded");
  EXPECT_NE(h.store["writable"].value("why", std::string()).find("Read-only file system"), std::string::npos)
      << h.store.dump(2);
  EXPECT_EQ(h.store["reachable"].value("state", std::string()), "ok") << "the same store, seen through a view";
  ExpectUnwell("read-only view", "DEGRADED", "not writable");
  EXPECT_TRUE(WaitForLog("store not writable: ")) << Log();
  // verify says it too: the store takes no writes, so not every copy can
  // be kept equal.
  StoreVerdict verdict = VerifyStoreFindings(m_);
  EXPECT_EQ(verdict.exit, 4) << verdict.out;
  EXPECT_EQ(verdict.kinds, std::vector<std::string>{"read-only"}) << verdict.out;

  TakeAwayView(m_.StoreFolder());
  EXPECT_TRUE(WaitForLog("store writable again: ")) << Log();
  ExpectHealthy("writable again");
}

// A store on a 2 MiB tmpfs of its own, filled by four 1 MiB files: full,
// copies behind with the host's error named, each copy logged once.
TEST_P(StoreHealthTest, AStoreOnAFullFileSystemIsFullWithItsCopiesBehindAndTheErrorNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the store's small tmpfs needs root";
  ASSERT_EQ(mount("tmpfs", m_.StoreFolder().c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
  mounted_.push_back(m_.StoreFolder());
  MountOrSkip();
  for (int i = 0; i < 4; ++i) WriteHostFile(m_.Mountpoint() + "/f" + std::to_string(i) + ".txt", Pattern(kMiB, i + 1));

  Health h = WaitForFacet("copies", "degraded");
  const Json& copies = h.store["copies"];
  EXPECT_GT(copies.value("behind", 0u), 0u) << h.store.dump(2);
  EXPECT_EQ(copies.value("lastErrorName", std::string()), "ERROR_DISK_FULL") << h.store.dump(2);
  EXPECT_NE(copies.value("why", std::string()).find("ERROR_DISK_FULL"), std::string::npos);
  const Json& space = h.store["space"];
  EXPECT_EQ(space.value("state", std::string()), "degraded") << h.store.dump(2);
  EXPECT_NE(space.value("why", std::string()).find("full"), std::string::npos) << space.dump(2);
  EXPECT_LT(space.value("storeFreeBytes", kMiB), kMiB) << space.dump(2);
  EXPECT_LT(space.value("fsFreeBytes", kMiB), kMiB) << space.dump(2);
  EXPECT_TRUE(space.contains("quotaPercent") && space.contains("purgeCanFreeBytes")) << space.dump(2);
  ExpectUnwell("full", "DEGRADED", "");
  StoreVerdict verdict = VerifyStoreFindings(m_);
  EXPECT_EQ(verdict.exit, 4) << verdict.out;
  EXPECT_NE(std::find(verdict.kinds.begin(), verdict.kinds.end(), "full"), verdict.kinds.end()) << verdict.out;
  Ran text = m_.Vaultix("status");
  EXPECT_NE(text.out.find("ERROR_DISK_FULL"), std::string::npos) << text.out;

  // Each failing copy is logged once with the store, its path and the
  // error's name and message, however often its work is tried again.
  const std::string lead = "store copy behind: ";
  const std::string behind = lead + "C:\\";
  ASSERT_TRUE(WaitForLog(behind)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // retries after 0.5, 1 and 2 s
  std::string log = Log();
  size_t first = log.find(behind);
  std::string line = log.substr(first, log.find('\n', first) - first);
  EXPECT_NE(line.find("ERROR_DISK_FULL ("), std::string::npos) << line;
  EXPECT_NE(line.find(" (volume "), std::string::npos) << "the store is not named: " << line;
  std::string path = line.substr(lead.size(), line.find(" in ") - lead.size());
  EXPECT_EQ(Occurrences(log, lead + path + " in "), 1u) << log;

  // Room again: the copies catch up on their own and the log says so once.
  ASSERT_EQ(mount(nullptr, m_.StoreFolder().c_str(), nullptr, MS_REMOUNT, "size=64m"), 0) << strerror(errno);
  const std::string caughtUp = "store copy caught up: " + path + " in ";
  for (int i = 0; i < 900 && Log().find(caughtUp) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Occurrences(Log(), caughtUp), 1u) << Log();
  ASSERT_EQ(m_.WaitIdle(), "");
  Health after = WaitForFacet("copies", "ok");
  EXPECT_EQ(after.store.value("state", std::string()), "ok") << after.store.dump(2);
}

// The store's settings cannot be read (its "$CFG" cut short behind the
// engine's back): stats names them unknown, with why, and prints no null.
// A volume store keeps "$CFG" inside its container, out of reach here.
TEST_P(StoreHealthTest, StatsNamesASettingItCannotReadInsteadOfPrintingNull) {
  if (!Dir()) GTEST_SKIP() << "a volume store's settings live inside its container";
  MountOrSkip();
  ASSERT_EQ(m_.WaitIdle(), "");
  Ran good = m_.Vaultix("stats");
  ASSERT_EQ(good.exit, 0) << good.Text();
  EXPECT_NE(good.out.find("quota "), std::string::npos) << good.out;
  EXPECT_EQ(good.out.find("unknown"), std::string::npos) << good.out;

  ASSERT_EQ(truncate((m_.Store() + "/$CFG").c_str(), 3), 0) << strerror(errno);
  Ran text = m_.Vaultix("stats");
  ASSERT_EQ(text.exit, 0) << text.Text();
  EXPECT_EQ(text.out.find("null"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("quota unknown: the store's settings ($CFG) cannot be read"), std::string::npos) << text.out;
  Ran json = m_.Vaultix("--json stats");
  ASSERT_EQ(json.exit, 0) << json.Text();
  const Json store = json.json()["stores"][0];
  EXPECT_EQ(NullsIn(json.json()), "") << json.out;
  EXPECT_FALSE(store.contains("quotaPercent")) << json.out;
  EXPECT_TRUE(store["unknown"].contains("quotaPercent")) << json.out;

  Ran status = m_.Vaultix("status");
  EXPECT_EQ(status.out.find("null"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("quota      unknown: the store's settings ($CFG) cannot be read"), std::string::npos)
      << status.out;
  EXPECT_EQ(NullsIn(m_.Vaultix("--json status").json()), "");
}

INSTANTIATE_TEST_SUITE_P(StoreKinds, StoreHealthTest, ::testing::Values("dir", "vol"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vaultix::e2e
