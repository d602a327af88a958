// Linux names through `vaultix mount`: the folder behind the mount holds
// every name Linux allows, and each one must be listed, opened, written,
// renamed and deleted through the mount as itself, touching no other file,
// and a protected one must have a store copy of its own.
//
// The names (one table): CJK, emoji, Cyrillic, Latin-1 accents, names that
// differ only in case (a.txt/A.TXT, conf.cfg/Conf.cfg, casea/CaseA,
// index.html/Index.html), a trailing dot and a trailing space next to the
// plain name, each character DOS forbids (: * ? " < > | \), a 255-byte name
// and a 4000-byte path. The whole table is made twice: in one folder on the
// host before the mount starts ("premade"), and in another through the
// mount ("mounted"). After every single operation the host tree is compared
// with what it must hold, so an operation that reached another file (a case
// twin, the name without its trailing dot) is caught at that step. Protected
// names (TXT) are checked in the store: one live copy each, named for that
// very host file, equal byte for byte, and after the deletes a deleted copy
// each, under its own name, holding the file's last bytes.
//
// Besides: `sed -i` on conf.cfg next to Conf.cfg, creating casea next to
// CaseA, stat and a mapped read of index.html next to Index.html, and fsx
// (with and without mmap) on a CJK name and on a case twin, whose store
// copies must equal them afterwards. For a directory store and a volume
// store, with no work delay.
//
// The 255-byte name and the 4000-byte path are not protected (DAT): a
// DOS path of the drive holds at most 259 bytes, so the engine cannot name
// them in a store; they must still work as files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/host_tree.h"
#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

struct Name {
  const char* what;
  std::string name;
};

const std::vector<Name>& Names() {
  static const std::vector<Name> names = {
      {"CJK", "中文.txt"},
      {"CJK", "日本.txt"},
      {"emoji", "smile-\xF0\x9F\x98\x80.txt"},
      {"Cyrillic", "Привет.txt"},
      {"Latin-1 accents", "café-déjà-naïve.txt"},
      {"case pair", "a.txt"},
      {"case pair", "A.TXT"},
      {"case pair", "conf.cfg"},
      {"case pair", "Conf.cfg"},
      {"case pair", "casea"},
      {"case pair", "CaseA"},
      {"case pair", "index.html"},
      {"case pair", "Index.html"},
      {"plain name", "trail.txt"},
      {"trailing dot", "trail.txt."},
      {"trailing space", "x.txt "},
      {"colon", "colon:a.txt"},
      {"asterisk", "star*a.txt"},
      {"question mark", "question?a.txt"},
      {"double quote", "quote\"a.txt"},
      {"less-than", "less<a.txt"},
      {"greater-than", "greater>a.txt"},
      {"bar", "pipe|a.txt"},
      {"backslash", "backslash\\a.txt"},
      {"255-byte name", std::string(251, 'L') + ".dat"},
  };
  return names;
}

// The name an entry is renamed to: an "R" in front (a case pair stays a
// pair), in place of the first character for a name that is already as
// long as Linux allows.
std::string Renamed(const std::string& name) { return "R" + (name.size() >= 255 ? name.substr(1) : name); }

struct Entry {
  std::string what;
  std::string path;  // relative to the protected folder
};

// The 4000-byte path below `sub`: folders of 200 bytes, then a file name
// that makes the relative path exactly 4000 bytes long.
std::string DeepPath(const std::string& sub, std::vector<std::string>* folders) {
  std::string path = sub;
  for (char k = 'a'; path.size() + 201 <= 4000 - 40; ++k) {
    path += "/" + std::string(199, 'd') + k;
    folders->push_back(path);
  }
  size_t fileLength = 4000 - path.size() - 1;
  return path + "/" + std::string(fileLength - 4, 'f') + ".dat";
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string Shown(const std::string& path) {
  return path.size() > 100 ? path.substr(0, 60) + "..." + Base(path).substr(0, 30) : path;
}

// Writes `bytes` to `path` (open O_CREAT|O_TRUNC, write, close); "" or what failed.
std::string WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + Shown(path) + ": " + strerror(errno);
  ssize_t n = write(fd, bytes.data(), bytes.size());
  int e = errno;
  if (close(fd) != 0 && n >= 0) return "close " + Shown(path) + ": " + strerror(errno);
  if (n != static_cast<ssize_t>(bytes.size())) return "write " + Shown(path) + ": " + strerror(e);
  return "";
}

class LinuxNamesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    ASSERT_TRUE(m_.Create());
    // The premade half, on the host before the mount.
    AddTable("premade");
    for (const auto& [path, entry] : model_) {
      if (entry.kind == 'd') fs::create_directories(m_.Live(path));
    }
    for (const auto& [path, entry] : model_) {
      if (entry.kind == 'f') WriteHostFile(m_.Live(path), entry.bytes);
    }
    MountResult mounted = m_.Mount(GetParam(), 0);
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
    ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
  }

  // Adds the table below `sub` to the model (and to entries_), each file
  // with bytes of its own.
  void AddTable(const std::string& sub) {
    model_[sub] = TreeEntry{'d', 0, ""};
    for (const Name& n : Names()) entries_.push_back({n.what, sub + "/" + n.name});
    std::vector<std::string> folders;
    entries_.push_back({"4000-byte path", DeepPath(sub, &folders)});
    for (const std::string& f : folders) model_[f] = TreeEntry{'d', 0, ""};
    for (size_t i = first_; i < entries_.size(); ++i) {
      model_[entries_[i].path] = TreeEntry{'f', 0, Pattern(700 + i * 53, static_cast<uint32_t>(i + 1))};
    }
    first_ = entries_.size();
  }

  // The mounted half: the same table made through the mount, in table order.
  // Each folder and file enters the model as it is made, so that the host
  // tree is compared after every single creation.
  void MakeTableThroughMount(const std::string& sub) {
    size_t from = entries_.size();
    Tree made = model_;
    AddTable(sub);
    std::swap(made, model_);  // `made` is the plan, model_ what exists so far
    for (const auto& [path, entry] : made) {
      if (entry.kind != 'd' || model_.count(path)) continue;
      EXPECT_EQ(mkdir(Mounted(path).c_str(), 0755), 0) << "mkdir " << Shown(path) << ": " << strerror(errno);
      model_[path] = entry;
    }
    ExpectHostTreeIsModel("the folders made through the mount");
    for (size_t i = from; i < entries_.size(); ++i) {
      const std::string& path = entries_[i].path;
      SCOPED_TRACE(entries_[i].what + std::string(": ") + Shown(path));
      EXPECT_EQ(WriteFile(Mounted(path), made[path].bytes), "");
      model_[path] = made[path];
      ExpectHostTreeIsModel("creating " + Shown(path) + " through the mount");
    }
  }

  // Whether the model holds `path` (an entry lost at an earlier step,
  // already reported, is not worked on again).
  bool Present(const std::string& path) const { return model_.count(path) != 0; }

  std::string Mounted(const std::string& relative) const { return m_.Mountpoint() + "/" + relative; }

  // The host folder must hold exactly the model; on a difference the model
  // takes the host's state, so that one fault is reported once.
  void ExpectHostTreeIsModel(const std::string& step) {
    std::string error;
    Tree host = Snapshot(m_.Dir(), &error);
    std::string diff = TreeDifference(model_, host, /*modes=*/false);
    EXPECT_EQ(error + diff, "") << "after " << step;
    if (!diff.empty()) model_ = host;
  }

  // The protected entries, without the TXT case pair (a.txt, A.TXT and
  // their renamed forms), whose protection BothNamesOfAProtectedCasePair
  // checks on its own.
  std::vector<const Entry*> ProtectedEntries() const {
    std::vector<const Entry*> out;
    for (const Entry& e : entries_) {
      if (ProtectedName(Base(e.path)) && !IsTxtTwin(e)) out.push_back(&e);
    }
    return out;
  }
  static bool IsTxtTwin(const Entry& e) { return e.what == "case pair" && ProtectedName(Base(e.path)); }

  // The live store copies of the TXT case pair's present members.
  size_t TxtTwinCopies() const {
    size_t n = 0;
    for (const Entry& e : entries_) {
      if (!IsTxtTwin(e) || !Present(e.path)) continue;
      std::string error;
      for (const Json& c : CopiesOf(m_, e.path, &error)) n += !c.value("deleted", false);
    }
    return n;
  }

  // Waits for the daemon; `vaultix verify` must find no copy that differs
  // from its live file and, given `copies`, exactly that many copies. The
  // only names it may list as not protectable are the ones longer than a
  // DOS path holds (the 255-byte name and the 4000-byte path, which the
  // engine passes on unprotected and records); verify fails exactly when
  // it lists some.
  void ExpectVerifyClean(const std::string& step, std::optional<size_t> copies) {
    std::string idle = WaitIdleWithin(m_, 20);
    EXPECT_EQ(idle, "") << idle;
    Ran verify = m_.Verify();
    Json v = verify.json();
    ASSERT_TRUE(v.is_object()) << "after " << step << ": " << verify.Text();
    EXPECT_EQ(v.value("problems", Json::array()).size(), 0u) << "after " << step << ": " << verify.out;
    Json unnamed = v.value("notProtectable", Json::array());
    for (const Json& u : unnamed) {
      std::string path = u.value("path", std::string());
      bool tooLong = false;
      for (const Entry& e : entries_) {
        if (e.what != "255-byte name" && e.what != "4000-byte path") continue;
        std::string sub = e.path.substr(0, e.path.find('/'));
        std::string first = e.path.substr(sub.size() + 1, 64);
        std::string prefix = "C:\\" + sub + "\\";
        // The first character aside: a rename changes it (Renamed), and
        // the record may hold the name before or after.
        std::string rest = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : std::string();
        tooLong |= rest.size() > 32 && rest.compare(1, 31, first, 1, 31) == 0;
      }
      EXPECT_TRUE(tooLong) << "after " << step << ", listed as not protectable: " << path;
    }
    if (unnamed.empty()) {
      EXPECT_EQ(verify.exit, 0) << "after " << step << ": " << verify.Text();
    } else {
      EXPECT_NE(verify.exit, 0) << "after " << step << ", names are listed as not protectable: " << verify.out;
    }
    if (copies) {
      EXPECT_EQ(v.value("checked", 0u), *copies) << "after " << step << ", the copies: " << verify.out;
    }
  }

  // The protected live files (without the TXT case pair) that have been
  // written through the mount, plus the pair's live copies.
  size_t ExpectedCopies() const {
    size_t n = 0;
    for (const Entry* e : ProtectedEntries()) n += Present(e->path);
    return n + TxtTwinCopies();
  }

  MountedMachine m_;
  std::vector<Entry> entries_;
  size_t first_ = 0;
  Tree model_;
  int restored_ = 0;
};

TEST_P(LinuxNamesTest, EveryNameIsItsOwnFileThroughTheMountAndInTheStore) {
  MakeTableThroughMount("mounted");

  // Listed under its Linux name: every folder's listing through the mount
  // is the model's.
  for (const auto& [path, entry] : model_) {
    if (entry.kind != 'd') continue;
    std::set<std::string> expected, listed;
    for (const auto& [other, e] : model_) {
      if (other.size() > path.size() && other.compare(0, path.size() + 1, path + "/") == 0 &&
          other.find('/', path.size() + 1) == std::string::npos) {
        expected.insert(Base(other));
      }
    }
    std::error_code e;
    for (auto it = fs::directory_iterator(Mounted(path), e); !e && it != fs::directory_iterator(); it.increment(e)) {
      listed.insert(it->path().filename().string());
    }
    EXPECT_FALSE(e) << "listing " << Shown(path) << ": " << e.message();
    EXPECT_EQ(listed, expected) << "the listing of " << Shown(path) << " through the mount";
  }

  // Readable, then writable, each as itself.
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (!Present(entry.path)) continue;
    SCOPED_TRACE(entry.what + ": " + Shown(entry.path));
    std::string got = ReadHostFile(Mounted(entry.path));
    EXPECT_TRUE(got == model_[entry.path].bytes) << "read through the mount: " << got.size() << " bytes";
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (!Present(entry.path)) continue;
    SCOPED_TRACE(entry.what + ": " + Shown(entry.path));
    std::string bytes = Pattern(900 + i * 71, static_cast<uint32_t>(1000 + i));
    EXPECT_EQ(WriteFile(Mounted(entry.path), bytes), "");
    model_[entry.path].bytes = bytes;
    ExpectHostTreeIsModel("writing " + Shown(entry.path));
  }
  ExpectVerifyClean("the writes", ExpectedCopies());
  for (const Entry* e : ProtectedEntries()) {
    EXPECT_EQ(CheckCopy(m_, e->path, model_[e->path].bytes, false, &restored_), "") << e->what;
  }

  // Renamable: each renamed within its folder.
  for (Entry& entry : entries_) {
    if (!Present(entry.path)) continue;
    SCOPED_TRACE(entry.what + ": " + Shown(entry.path));
    std::string to = Parent(entry.path) + "/" + Renamed(Base(entry.path));
    EXPECT_EQ(rename(Mounted(entry.path).c_str(), Mounted(to).c_str()), 0) << "rename: " << strerror(errno);
    model_[to] = model_[entry.path];
    model_.erase(entry.path);
    entry.path = to;
    ExpectHostTreeIsModel("renaming to " + Shown(to));
  }
  ExpectVerifyClean("the renames", ExpectedCopies());
  for (const Entry* e : ProtectedEntries()) {
    EXPECT_EQ(CheckCopy(m_, e->path, model_[e->path].bytes, false, &restored_), "") << e->what;
  }

  // Deletable: each deleted, its last bytes in the deleted area under its
  // own name.
  std::map<std::string, std::string> last;
  for (const Entry& entry : entries_) {
    if (!Present(entry.path)) continue;
    SCOPED_TRACE(entry.what + ": " + Shown(entry.path));
    last[entry.path] = model_[entry.path].bytes;
    EXPECT_EQ(unlink(Mounted(entry.path).c_str()), 0) << "unlink: " << strerror(errno);
    model_.erase(entry.path);
    ExpectHostTreeIsModel("deleting " + Shown(entry.path));
  }
  ExpectVerifyClean("the deletes", ExpectedCopies());
  for (const Entry* e : ProtectedEntries()) {
    EXPECT_EQ(CheckCopy(m_, e->path, last[e->path], true, &restored_), "") << e->what;
  }
}

TEST_P(LinuxNamesTest, ProgramsOnCaseTwins) {
  MakeTableThroughMount("mounted");
  for (const char* sub : {"premade", "mounted"}) {
    SCOPED_TRACE(sub);
    const std::string dir = std::string(sub) + "/";

    // sed -i writes a temporary file and renames it over conf.cfg.
    WriteFile(Mounted(dir + "conf.cfg"), "key = old\n");
    model_[dir + "conf.cfg"].bytes = "key = old\n";
    ExpectHostTreeIsModel("writing conf.cfg");
    Ran sed = m_.Sh("sed -i 's/old/new/' " + Quote(dir + "conf.cfg"));
    EXPECT_EQ(sed.exit, 0) << sed.Text();
    model_[dir + "conf.cfg"].bytes = "key = new\n";
    ExpectHostTreeIsModel("sed -i on conf.cfg");

    // A new casea next to CaseA: its own new file, CaseA untouched.
    ASSERT_EQ(unlink(Mounted(dir + "casea").c_str()), 0) << strerror(errno);
    model_.erase(dir + "casea");
    ExpectHostTreeIsModel("deleting casea");
    Ran create = m_.Sh("printf 'a new casea\\n' > " + Quote(dir + "casea"));
    EXPECT_EQ(create.exit, 0) << create.Text();
    model_[dir + "casea"] = TreeEntry{'f', 0, "a new casea\n"};
    ExpectHostTreeIsModel("creating casea next to CaseA");

    // stat and a mapped read of index.html: its own size and bytes.
    for (const char* name : {"index.html", "Index.html"}) {
      SCOPED_TRACE(name);
      const std::string& bytes = model_[dir + name].bytes;
      struct stat st {};
      ASSERT_EQ(stat(Mounted(dir + name).c_str(), &st), 0) << strerror(errno);
      EXPECT_EQ(static_cast<size_t>(st.st_size), bytes.size());
      int fd = open(Mounted(dir + name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << strerror(errno);
      void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
      ASSERT_NE(map, MAP_FAILED) << strerror(errno);
      EXPECT_TRUE(std::string(static_cast<const char*>(map), bytes.size()) == bytes) << "the mapped bytes";
      munmap(map, bytes.size());
      close(fd);
    }
  }
  ExpectVerifyClean("the programs", std::nullopt);
}

TEST_P(LinuxNamesTest, FsxOnACjkNameAndACaseTwin) {
  std::string why;
  std::string fsx = FsxProgram(&why);
  if (fsx.empty()) GTEST_SKIP() << why;
  {
    const std::string dir = "mounted/";
    ASSERT_EQ(mkdir(Mounted("mounted").c_str(), 0755), 0) << strerror(errno);
    model_["mounted"] = TreeEntry{'d', 0, ""};
    // FSX.txt, made first, keeps the drive's plain name (and so its TXT
    // type); fsx.txt beside it is its case twin, which fsx must never touch.
    EXPECT_EQ(WriteFile(Mounted(dir + "FSX.txt"), ""), "");
    model_[dir + "FSX.txt"] = TreeEntry{'f', 0, ""};
    EXPECT_EQ(WriteFile(Mounted(dir + "fsx.txt"), "the twin of FSX.txt\n"), "");
    model_[dir + "fsx.txt"] = TreeEntry{'f', 0, "the twin of FSX.txt\n"};
    ExpectHostTreeIsModel("making FSX.txt and fsx.txt");
    for (const std::string& name : {std::string("中文-fsx.txt"), std::string("FSX.txt")}) {
      for (const char* flags : {"", "-R -W"}) {
        SCOPED_TRACE(name + (flags[0] ? " without mmap" : " with mmap"));
        Ran run = m_.Sh(Quote(fsx) + " -q " + flags + " -N 2000 -S 3 -P " + Quote(m_.Folder() + "/out") + " " +
                        Quote(dir + name));
        EXPECT_EQ(run.exit, 0) << run.Text().substr(0, 4000);
        std::string idle = WaitIdleWithin(m_, 20);
        EXPECT_EQ(idle, "") << idle;
        std::string live = ReadHostFile(m_.Live(dir + name));
        EXPECT_EQ(CheckCopy(m_, dir + name, live, false, &restored_), "");
        model_[dir + name] = TreeEntry{'f', 0, live};
        ExpectHostTreeIsModel("fsx on " + name);
      }
    }
  }
  ExpectVerifyClean("fsx", std::nullopt);
}

// Both names of a case pair of a protected type have copies of their own:
// the one that holds the drive's plain name and the one that holds the
// case-distinct form (premade: the one later in byte order; through the
// mount: the one made second).
TEST_P(LinuxNamesTest, BothNamesOfAProtectedCasePairAreProtected) {
  ASSERT_EQ(mkdir(Mounted("mounted").c_str(), 0755), 0) << strerror(errno);
  model_["mounted"] = TreeEntry{'d', 0, ""};
  for (const char* sub : {"premade", "mounted"}) {
    for (const char* name : {"a.txt", "A.TXT"}) {
      std::string path = std::string(sub) + "/" + name;
      std::string bytes = Pattern(3000 + std::string(name).size() * 100 + std::string(sub).size(), name[0]);
      EXPECT_EQ(WriteFile(Mounted(path), bytes), "") << path;
      model_[path] = TreeEntry{'f', 0, bytes};
      ExpectHostTreeIsModel("writing " + path);
    }
  }
  std::string idle = WaitIdleWithin(m_, 20);
  EXPECT_EQ(idle, "") << idle;
  for (const char* sub : {"premade", "mounted"}) {
    for (const char* name : {"a.txt", "A.TXT"}) {
      std::string path = std::string(sub) + "/" + name;
      EXPECT_EQ(CheckCopy(m_, path, model_[path].bytes, false, &restored_), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LinuxNamesTest, ::testing::Values(std::string("dir"), std::string("vol")),
                         [](const auto& info) { return info.param + "Store"; });

}  // namespace
}  // namespace vaultix::e2e
