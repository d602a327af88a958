// Real programs working in a directory protected with `vaultix mount`, as a
// user would: cp, shell redirections, dd, truncate, mv (also over an
// existing file), rm, an editor's save through a temporary file and a
// rename (shell, and vim when installed), sqlite3 writing a database, tar
// extracting a tree. After each program, once the daemon's queued work is
// done, `vaultix verify` exits 0 and finds one store copy per protected
// live file, every copy restored out with `vaultix restore` equals its live
// file (cmp), and a file that a program removed or replaced has its last
// content in the store's deleted area. Run for a directory store and a
// volume store, each with no work delay and with one.
//
// The mount is a real FUSE mount made by the daemon; where /dev/fuse is
// missing or mounting is refused the tests are skipped and say why.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/mounted_machine.h"

namespace vaultix::e2e {
namespace {

struct Step {
  const char* program;
  const char* needs;   // a program that must be installed for this step, or nullptr
  std::string script;  // run with /bin/sh in the mountpoint; $S is the sources folder
  // Files that the script removes or replaces, with the host file (in $S)
  // that the script saved their content to first: their latest deleted
  // copy must equal it.
  std::vector<std::pair<std::string, std::string>> deleted;
};

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {"cp", nullptr, "cp \"$S/a.txt\" a.txt && mkdir -p sub && cp \"$S/b.doc\" sub/b.doc", {}},
      {"shell redirection",
       nullptr,
       "printf 'first\\n' > r.txt && seq 1 20000 >> r.txt && echo over > o.txt && echo again > o.txt",
       {}},
      {"dd",
       nullptr,
       "dd if=\"$S/rand\" of=d.doc bs=4096 count=40 status=none && "
       "dd if=\"$S/patch\" of=d.doc bs=1000 seek=17 count=3 conv=notrunc status=none",
       {}},
      {"truncate", nullptr, "truncate -s 250000 d.doc && truncate -s 9999 sub/b.doc && truncate -s 0 o.txt", {}},
      {"mv", nullptr, "mv a.txt a2.txt && mv r.txt sub/r.txt", {}},
      {"mv over an existing file",
       nullptr,
       "cp a2.txt \"$S/a2.before\" && cp sub/b.doc b2.doc && mv b2.doc a2.txt",
       {{"a2.txt", "a2.before"}}},
      {"rm", nullptr, "cp sub/r.txt \"$S/r.before\" && rm sub/r.txt", {{"sub/r.txt", "r.before"}}},
      {"editor save (temporary file, then rename)",
       nullptr,
       "printf 'notes, first version\\n' > notes.txt && cp notes.txt \"$S/notes.before\" && "
       "{ cat notes.txt; echo 'a second line'; } > .notes.txt.new && mv .notes.txt.new notes.txt",
       {{"notes.txt", "notes.before"}}},
      // Whether vim renames or rewrites in place depends on its build (a
      // vim without the backup feature writes in place), so no deleted
      // copy is expected of it.
      {"vim save",
       "vim",
       "vim -N -u NONE -i NONE -n -es -c 'set backupcopy=no writebackup nobackup' -c '%s/second/2nd/' -c 'wq'"
       " notes.txt &&"
       " grep -q '2nd' notes.txt",
       {}},
      {"sqlite3",
       nullptr,
       "sqlite3 app.db 'create table t(k integer primary key, v text);"
       " insert into t(v) values (\"one\"), (\"two\");' && "
       "sqlite3 app.db 'begin; insert into t(v) select hex(randomblob(200)) from t, t b, t c, t d, t e; commit;' && "
       "sqlite3 app.db 'insert into t(v) select v || v from t; update t set v = upper(v) where k % 3 = 0;"
       " delete from t where k % 7 = 0;' && sqlite3 app.db 'vacuum;'",
       {}},
      {"tar", nullptr, "tar -xf \"$S/tree.tar\"", {}},
  };
  return steps;
}

class ProgramsTest : public ::testing::TestWithParam<std::tuple<std::string, uint32_t>> {
 protected:
  void SetUp() override {
    if (!ToolsBuilt()) GTEST_SKIP() << "vaultix, vaultixd or the modules are not built";
    if (Shell("command -v sqlite3 && command -v tar && command -v cmp").exit != 0) {
      GTEST_SKIP() << "sqlite3, tar or cmp is not installed";
    }
    ASSERT_TRUE(m_.Create());
    WriteHostFile(m_.Src("a.txt"), Pattern(70000, 1));
    WriteHostFile(m_.Src("b.doc"), Pattern(300000, 2));
    WriteHostFile(m_.Src("rand"), Pattern(200000, 3));
    WriteHostFile(m_.Src("patch"), Pattern(3000, 4));
    for (int i = 0; i < 12; ++i) {
      WriteHostFile(m_.Src("tree/d" + std::to_string(i % 3) + "/e" + std::to_string(i / 3) + "/f" + std::to_string(i) +
                           (i % 2 ? ".doc" : ".txt")),
                    Pattern(100 + static_cast<size_t>(i) * 4099, 10 + i));
    }
    WriteHostFile(m_.Src("tree/README"), "not protected\n");
    Ran tar = Shell("tar -cf " + Quote(m_.Src("tree.tar")) + " -C " + Quote(m_.Src()) + " tree");
    ASSERT_EQ(tar.exit, 0) << tar.Text();
    MountResult mounted = m_.Mount(std::get<0>(GetParam()), std::get<1>(GetParam()));
    if (mounted == MountResult::kNoFuse) GTEST_SKIP() << "FUSE mount not run: " << m_.Why();
    ASSERT_EQ(mounted, MountResult::kMounted) << m_.Why();
  }

  MountedMachine m_;
};

TEST_P(ProgramsTest, EachProgramLeavesEveryStoreCopyEqualToItsLiveFile) {
  for (const Step& step : Steps()) {
    SCOPED_TRACE(step.program);
    if (step.needs != nullptr && Shell(std::string("command -v ") + step.needs).exit != 0) {
      std::cout << step.program << ": not run, " << step.needs << " is not installed\n";
      continue;
    }
    Ran ran = m_.Sh("S=" + Quote(m_.Src()) + "; " + step.script);
    ASSERT_EQ(ran.exit, 0) << ran.Text();
    std::string idle = m_.WaitIdle();
    ASSERT_EQ(idle, "") << idle;

    Ran verify = m_.Verify();
    EXPECT_EQ(verify.exit, 0) << verify.out << verify.err;
    std::vector<std::string> live = m_.ProtectedFiles();
    EXPECT_EQ(verify.json().value("checked", 0u), live.size())
        << "one store copy per protected live file: " << verify.out;
    EXPECT_EQ(m_.CompareAllWithStore(), "");
    for (const auto& [file, before] : step.deleted) {
      EXPECT_EQ(m_.RestoreAndCompare(file, m_.Src(before), true), "") << "the removed content of " << file;
    }
  }
  // The database's copy is a working database.
  std::string db = m_.Folder() + "/out/app.db";
  Ran restore = m_.Vaultix("restore " + Quote(Dos("app.db")) + " --to " + Quote(db));
  ASSERT_EQ(restore.exit, 0) << restore.Text();
  Ran check = Shell("sqlite3 " + Quote(db) + " 'pragma integrity_check; select count(*) > 40 from t;'");
  EXPECT_EQ(check.out, "ok\n1\n") << check.Text();
  // The tree arrived whole: every protected file of the archive has a copy.
  Ran where = m_.Vaultix("--json where " + Quote(Dos("tree/d2/e3/f11.doc")));
  Json copies = where.json()["copies"];
  ASSERT_EQ(copies.size(), 1u) << where.Text();
  EXPECT_EQ(copies[0]["size"], 100 + 11 * 4099);
}

INSTANTIATE_TEST_SUITE_P(Stores, ProgramsTest,
                         ::testing::Combine(::testing::Values(std::string("dir"), std::string("vol")),
                                            ::testing::Values(0u, 300u)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "Store" +
                                  (std::get<1>(info.param) ? "WithWorkDelay" : "WithoutDelay");
                         });

}  // namespace
}  // namespace vaultix::e2e
