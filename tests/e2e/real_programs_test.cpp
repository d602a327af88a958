// Real programs that lean on POSIX behaviour, run through `vaultix mount`
// and, the same command, in a plain Linux folder: `sed -i` (a temporary
// file renamed over the original), `git clone` of a local repository with
// a symbolic link and an executable file, `python3 -m venv` (symbolic
// links, modes), `tar x` of an archive with symbolic links, hard links,
// modes and times, and `rsync -aH` of the same tree. Each must leave the
// same tree in the mount as in the plain folder: `diff -r --no-dereference`
// finds no difference, and every entry has the same kind, mode bits and
// link count (and, where the program keeps them, modification time) as
// `find -printf` lists them. Afterwards, once the daemon's work is done,
// `vaultix verify` is clean with one copy per protected live file and
// every protected file's store copy equals it.
//
// Protected files are the TXT and DOC files, none of them hard-linked
// (a hard link made on the host is one file under two names, of which the
// engine saw only the first being written). For a directory store and a
// volume store, with no work delay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/host_tree.h"
#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

struct Program {
  const char* name;
  const char* needs;       // the command that must be installed
  std::string script;      // run with /bin/sh in a fresh folder of each side; $S is the sources folder
  bool times;              // the program keeps modification times: they are compared too
  std::string diffIgnore;  // a regular expression of lines `diff -I` ignores ("" none)
  std::string exclude;     // a folder (relative) neither diff nor the listing looks into ("" none)
  std::string check;       // run afterwards in the mount's folder; must exit 0 ("" none)
};

// Files are written into the plain folder and the mount at different
// moments and under different absolute paths: a venv names its own path.
const char* kRootPath = "/tmp/vxe-[^/]*/\\(mnt\\|plain\\)/";

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"sed -i", "sed",
       "printf 'alpha\\nbeta\\n' > notes.txt && printf 'x = 1\\n' > app.conf && chmod 640 app.conf &&"
       " sed -i 's/beta/gamma/' notes.txt && sed -i 's/1/2/' app.conf && sed -i -e '1i first' notes.txt",
       false, "", "", "grep -q gamma notes.txt && grep -q 'x = 2' app.conf"},
      {"git clone", "git", "git clone -q --no-local \"$S/repo\" clone", false, "", "clone/.git",
       "test -z \"$(git -C clone status --porcelain)\" && git -C clone fsck --no-progress"},
      {"python3 -m venv", "python3", "python3 -m venv --without-pip venv", false, kRootPath, "",
       "venv/bin/python -c 'import sys; assert sys.prefix != sys.base_prefix'"},
      {"tar x", "tar", "tar -xpf \"$S/tree.tar\"", true, "", "", ""},
      {"rsync -aH", "rsync", "rsync -aH \"$S/tree/\" copied/", true, "", "", ""},
  };
  return programs;
}

class RealProgramsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    ASSERT_TRUE(m_.Create());
    MakeSources();
    MountResult mounted = m_.Mount(GetParam(), 0);
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
    ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
    fs::create_directories(Plain());
  }

  std::string Plain() const { return m_.Folder() + "/plain"; }

  // The sources: a tree with symbolic links (relative, absolute into
  // itself, dangling, to a folder), a hard-linked pair, files and folders
  // of several modes and old modification times, its tar archive, and a
  // git repository with a symbolic link and an executable file.
  void MakeSources() {
    std::string script =
        "set -e; cd " + Quote(m_.Src()) +
        "; mkdir -p tree/docs/deep tree/private tree/ro tree/bin"
        "; printf 'report\\n' > tree/docs/report.txt; head -c 70000 /dev/urandom > tree/docs/deep/data.doc"
        "; printf 'plain\\n' > tree/docs/readme; printf '#!/bin/sh\\necho run\\n' > tree/bin/run.sh"
        "; printf 'secret\\n' > tree/private/key.txt; printf 'fixed\\n' > tree/ro/fixed.txt"
        "; head -c 5000 /dev/urandom > tree/docs/shared.bin; ln tree/docs/shared.bin tree/bin/shared-again.bin"
        "; ln -s report.txt tree/docs/report-link; ln -s ../docs tree/bin/docs-dir; ln -s missing-target tree/dangling"
        "; chmod 755 tree/bin/run.sh; chmod 600 tree/private/key.txt; chmod 700 tree/private"
        "; chmod 444 tree/ro/fixed.txt; chmod 555 tree/ro; chmod 640 tree/docs/deep/data.doc"
        "; find tree -exec touch -h -d '2020-02-03 04:05:06' {} +"
        "; tar -cf tree.tar tree"
        "; git init -q repo; cd repo; git config user.email t@example.com; git config user.name T"
        "; printf 'hello\\n' > README.txt; mkdir -p src; printf 'int main(){}\\n' > src/main.c"
        "; printf '#!/bin/sh\\n' > build.sh; chmod 755 build.sh; ln -s src/main.c main-link.c"
        "; git add -A; git commit -q -m first; printf 'more\\n' >> README.txt; git commit -q -am second";
    Ran made = Shell(script);
    ASSERT_EQ(made.exit, 0) << made.Text();
  }

  // Every entry below `dir` (without `dir` itself, `exclude` left out) as
  // "path kind mode links [mtime]", sorted.
  std::string Listing(const std::string& dir, const Program& p) const {
    std::string prune = p.exclude.empty() ? "" : "-path " + Quote("./" + p.exclude) + " -prune -o ";
    std::string format = p.times ? "%p %y %m %n %Ts\\n" : "%p %y %m %n\\n";
    Ran r = Shell("cd " + Quote(dir) + " && find . -mindepth 1 " + prune + "-printf '" + format + "' | LC_ALL=C sort");
    return r.exit == 0 ? r.out : "find failed: " + r.Text();
  }

  MountedMachine m_;
  int restored_ = 0;
};

TEST_P(RealProgramsTest, EachLeavesTheSameTreeAsInAPlainFolderAndItsCopies) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    if (Shell(std::string("command -v ") + p.needs).exit != 0) {
      ADD_FAILURE() << p.needs << " is not installed (scripts/install-deps installs it)";
      continue;
    }
    std::string folder = std::string(p.name).substr(0, std::string(p.name).find(' '));
    std::string plain = Plain() + "/" + folder;
    std::string mounted = m_.Mountpoint() + "/" + folder;
    fs::create_directories(plain);
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0) << strerror(errno);
    std::string run = "S=" + Quote(m_.Src()) + "; " + p.script;
    Ran reference = Shell("cd " + Quote(plain) + " && " + run);
    ASSERT_EQ(reference.exit, 0) << "in the plain folder: " << reference.Text();
    Ran ran = Shell("cd " + Quote(mounted) + " && " + run);
    EXPECT_EQ(ran.exit, 0) << "through the mount: " << ran.Text();
    if (!p.check.empty()) {
      Ran check = Shell("cd " + Quote(mounted) + " && " + p.check);
      EXPECT_EQ(check.exit, 0) << "the program's own check through the mount: " << p.check << "\n" << check.Text();
    }

    std::string options = "-r --no-dereference";
    if (!p.diffIgnore.empty()) options += " -I " + Quote(p.diffIgnore);
    if (!p.exclude.empty()) options += " -x " + Quote(fs::path(p.exclude).filename().string());
    Ran diff = Shell("diff " + options + " " + Quote(plain) + " " + Quote(mounted));
    EXPECT_EQ(diff.exit, 0) << "diff " << options << " of the plain folder and the mount:\n"
                            << diff.out.substr(0, 4000) << diff.err.substr(0, 2000);
    std::string expected = Listing(plain, p);
    std::string actual = Listing(mounted, p);
    EXPECT_EQ(actual, expected) << "kind, mode, links" << (p.times ? ", time" : "") << " of every entry";

    std::string idle = WaitIdleWithin(m_, 20);
    EXPECT_EQ(idle, "") << idle;
    Ran verify = m_.Verify();
    EXPECT_EQ(verify.exit, 0) << verify.Text();
    // Every protected regular file in the protected folder (symbolic links
    // and hard-linked files are none of them).
    std::vector<std::string> protectedFiles;
    for (const auto& [path, entry] : Snapshot(m_.Dir())) {
      if (entry.kind == 'f' && ProtectedName(path)) protectedFiles.push_back(path);
    }
    EXPECT_EQ(verify.json().value("checked", 0u), protectedFiles.size())
        << "one store copy per protected live file: " << verify.out;
    for (const std::string& path : protectedFiles) {
      EXPECT_EQ(CheckCopy(m_, path, ReadHostFile(m_.Live(path)), false, &restored_), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RealProgramsTest, ::testing::Values(std::string("dir"), std::string("vol")),
                         [](const auto& info) { return info.param + "Store"; });

}  // namespace
}  // namespace vaultix::e2e
