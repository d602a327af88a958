// The volume store provider: its container on the host, names, opens and
// handles, content in chunks, the deleted area, finds, renames, and the
// parameter's meaning in volume information.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ifs/ifs_manager.h"
#include "platform/processor.h"
#include "tests/platform/win32/host_drive_fixture.h"
#include "tests/providers/provider_fixture.h"
#include "tests/providers/vol_store_fixture.h"

namespace vaultix::volstore::testing {
namespace {

using win32::testing::RequestRecorder;
using win32::testing::SeenRequest;

// The manual-clock tests start at this value, so expected stamps can be worked out by adding to
// it. File times count units of 100 ns, so one millisecond adds 10000 and 5000 ms adds 50000000.
constexpr uint64_t kT0 = 133000000000000000ull;  // a date in 2022, as a file time

// Bytes whose value depends on their position, so misplaced bytes show.
std::string Pattern(size_t n, uint32_t seed = 0) {
  // The i / 7 term stretches the repeat from 256 bytes to 896. A 64 KiB chunk is 128 bytes past a
  // multiple of 896, so a chunk that lands in its neighbour's place differs in content. The seed
  // shifts all values by a constant, which gives a patch other bytes than the text it overwrites.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xFF);
  return s;
}

// A file that cannot be read comes back as "<absent>" and an empty one as "", so a comparison
// tells the two apart. Prefix checks on the holder record rely on this: a missing record fails
// them and prints the marker.
std::string ReadWhole(const std::string& hostPath) {
  std::string bytes;
  return vaultix::testing::ReadHostFile(hostPath, &bytes) ? bytes : "<absent>";
}

// ---- The container on the host ---------------------------------------------------

TEST_F(VolStoreTest, ContainerIsAnSqliteDatabaseTheHostReadsWithNoJournalLeft) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\DOCS\\A.DOC", "alpha"), 0);
  ASSERT_W32(Put(v, "$CFG", std::string(20, '\x01')), 0);
  // The list is compared whole and in sorted order, so an extra file fails the test as surely as a
  // missing one. The dash suffixes sort after the bare container name.
  EXPECT_EQ(HostFiles(), (std::vector<std::string>{"VAULT.VXV", "VAULT.VXV-holder", "VAULT.VXV-journal"}))
      << "the holder record and the kept journal stay while the store is open";
  // SQLite's rollback journal starts with a 28-byte header. Zeroing it ends a transaction without
  // deleting the file, because a journal with no valid header is not rolled back. That is why the
  // file may stay on the disk between changes.
  EXPECT_EQ(ReadWhole(Host("VAULT.VXV-journal")).substr(0, 28), std::string(28, '\0'))
      << "between changes the kept journal holds no transaction: its header is zeroed";
  // The close goes through the helper, which takes the handle off the teardown's list first. A
  // second close of the same handle in the teardown would do nothing useful.
  ASSERT_W32(CloseVolume(v), 0);
  EXPECT_EQ(HostFiles(), std::vector<std::string>{"VAULT.VXV"})
      << "the holder record and the journal go with the close";

  // From here the container is read by the host's own SQLite, so these checks do not lean on the
  // provider that wrote it. The volume is closed by now, and the single file must hold all of the
  // content.
  const std::string host = Host("VAULT.VXV");
  EXPECT_EQ(HostRows(host, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(HostRows(host, "PRAGMA application_id"), std::vector<std::string>{std::to_string(0x56585631)});
  // The '$' sorts before 'C', and the second column is the entry's size in bytes: 20 for the
  // filled string and 5 for "alpha". HostRows joins the two columns with '|'.
  EXPECT_EQ(HostRows(host, "SELECT name, size FROM entry ORDER BY name"),
            (std::vector<std::string>{"$CFG|20", "C\\DOCS\\A.DOC|5"}));
  // Five bytes fit in one chunk, so the join gives exactly one row. The cast turns the stored
  // bytes into text for the comparison.
  EXPECT_EQ(HostRows(host,
                     "SELECT CAST(data AS TEXT) FROM chunk JOIN entry ON entry.id = chunk.entry"
                     " WHERE name = 'C\\DOCS\\A.DOC'"),
            std::vector<std::string>{"alpha"});
}

TEST_F(VolStoreTest, TheContainerAndItsJournalTravelTheRing0FileService) {
  // The recorder must be in place before the volume is opened, or the container's own open would
  // be missing from the log. The hooks come off again before the checks, and the recorded requests
  // can still be read after that.
  RequestRecorder::Install();
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\F.TXT", "through the hook chain"), 0);
  ASSERT_W32(CloseVolume(v), 0);  // the close removes the journal kept between changes
  std::vector<SeenRequest> opens = RequestRecorder::Of(ifs::IFSFN_OPEN);
  std::vector<SeenRequest> deletes = RequestRecorder::Of(ifs::IFSFN_DELETE);
  ifs::RemoveAllHooks();
  // A request counts when it both names the path and ended with result 0, so a failed attempt to
  // open a file does not satisfy the check.
  auto opened = [&](const std::string& path) {
    return std::any_of(opens.begin(), opens.end(),
                       [&](const SeenRequest& r) { return r.path == path && r.result == 0; });
  };
  // The recorded paths carry no drive letter: C:\VAULT.VXV is seen as \VAULT.VXV.
  EXPECT_TRUE(opened("\\VAULT.VXV"));
  EXPECT_TRUE(opened("\\VAULT.VXV-journal"));
  EXPECT_TRUE(std::any_of(deletes.begin(), deletes.end(),
                          [](const SeenRequest& r) { return r.path == "\\VAULT.VXV-journal" && r.result == 0; }));
  // A commit request is what pushes written data to the disk. Without one, a change could be
  // reported as done while it still sat in a cache, so at least one has to show up in the log.
  EXPECT_FALSE(RequestRecorder::Of(ifs::IFSFN_COMMIT).empty()) << "commits are flushed to the disk";
  EXPECT_EQ(HostFiles(), (std::vector<std::string>{"VAULT.VXV"}));
}

// Fails every change of the kind given in the context with its code.
struct DiskFault {
  // The kind of change to fail; changes of other kinds go through.
  VfsChange change;
  // The code the hook answers with. The tests expect the provider's caller to see this same value,
  // without translation into some general failure.
  uint32_t code;
};

// A return of 0 lets the change go ahead and anything else makes it fail with that code. The path
// is ignored, so container and journal are treated alike. The context is a plain pointer to the
// caller's DiskFault, which must stay alive until the hook is taken off.
uint32_t FailChange(VfsChange change, const char*, void* context) {
  auto* fault = static_cast<DiskFault*>(context);
  return change == fault->change ? fault->code : 0;
}

TEST_F(VolStoreTest, DiskFailuresReachTheCallerAsTheFileServiceCodesAndChangeNothing) {
  // The two faults hit different moments of a change: a refused write, and a refused flush after
  // data was already handed over. The second is the harder one, since the undo has to cope with
  // bytes that have been written.
  const DiskFault faults[] = {
      {VfsChange::kWrite, ERROR_DISK_FULL},
      {VfsChange::kSync, ERROR_ACCESS_DENIED},
  };
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "D.DAT", "before"), 0);
  // The loop variable is a copy whose address goes to the hook, so it is valid for one pass. The
  // hook has to come off before the pass ends, and it also has to be off for the checks below to
  // describe an undisturbed store.
  for (DiskFault fault : faults) {
    SCOPED_TRACE(static_cast<uint32_t>(fault.change));
    SetVfsFaultHook(FailChange, &fault);
    // The value differs from the 0x20 that Put gave the entry. If any part of the failed change
    // had landed, the read after the hook is removed would show 0x27.
    uint32_t attributes = 0x27;
    EXPECT_W32(p.attributes(v, "D.DAT", 1, &attributes), fault.code);
    EXPECT_W32(Put(v, "E.DAT", "new"), fault.code);
    SetVfsFaultHook(nullptr, nullptr);
    EXPECT_W32(p.attributes(v, "D.DAT", 0, &attributes), 0);
    EXPECT_EQ(attributes, 0x20u) << "the failed change left nothing behind";
    // The refused Put of E.DAT must not leave even an empty entry behind, so D.DAT is expected
    // alone in the list.
    EXPECT_EQ(Names(v, "*"), (std::vector<std::string>{"D.DAT"}));
    EXPECT_EQ(Get(v, "D.DAT"), "before");
  }
}

// The journal kept between changes is deleted by the close; when the disk
// refuses that, what stays holds no transaction: the next opens, the
// inspecting one too, find the store as it was committed.
TEST_F(VolStoreTest, AJournalTheCloseCannotRemoveHoldsNoTransaction) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "A", "committed"), 0);
  // 150000 bytes take three chunks (65536 + 65536 + 18928), so the journal left behind comes from
  // a change larger than a single row.
  ASSERT_W32(Put(v, "B", Pattern(150000)), 0);
  DiskFault fault{VfsChange::kDelete, ERROR_SHARING_VIOLATION};
  SetVfsFaultHook(FailChange, &fault);
  // The close still reports success. The data was committed earlier, and failing to remove a
  // journal that holds no transaction loses nothing.
  EXPECT_W32(CloseVolume(v), 0);
  SetVfsFaultHook(nullptr, nullptr);
  // This checks the setup: if the journal had gone after all, the rest of the test would prove
  // nothing about a journal left behind.
  ASSERT_TRUE(fs::exists(Host("VAULT.VXV-journal")));
  // The inspecting open goes first on purpose. It may write nothing, so it refuses a store whose
  // journal needs rolling back, and its success shows that this journal does not. A holding open
  // first could tidy the journal away and hide the difference.
  uint32_t inspecting = 0;
  ASSERT_W32(p.openVolume(kStorePath, kOpenVolumeInspect, &inspecting), 0)
      << "the journal left is not one to roll back";
  EXPECT_EQ(Get(inspecting, "A"), "committed");
  EXPECT_W32(p.closeVolume(inspecting), 0);
  uint32_t holding = OpenVolume();
  EXPECT_EQ(Get(holding, "A"), "committed");
  EXPECT_EQ(Get(holding, "B"), Pattern(150000));
  ASSERT_W32(CloseVolume(holding), 0);
  // With the fault gone, an ordinary open and close clear away the leftover journal as well.
  EXPECT_EQ(HostFiles(), std::vector<std::string>{"VAULT.VXV"});
}

TEST_F(VolStoreTest, AnOpenContainerRefusesOtherWritersOfTheMachine) {
  uint32_t v = OpenVolume();
  // The ring-0 file service takes its arguments in registers: the function in eax, access and
  // sharing in ebx, the action in edx and the path's address in esi. It answers with the carry
  // flag: set means eax holds an error code, clear means eax holds the new handle.
  auto openForWriting = [](ifs::Ring0Registers* regs) {
    *regs = {};
    regs->eax = ifs::R0_OPENCREATFILE;
    // The caller itself denies nothing, so a sharing violation can come only from the sharing mode
    // the store chose for its container.
    regs->ebx = ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE;
    regs->edx = ifs::ACTION_OPENEXISTING;
    regs->esi = reinterpret_cast<uintptr_t>(kStorePath);
    vmm::IFSMgr_Ring0_FileIO(regs);
  };
  ifs::Ring0Registers regs{};
  openForWriting(&regs);
  EXPECT_TRUE(regs.carry);
  EXPECT_W32(static_cast<uint32_t>(regs.eax), ERROR_SHARING_VIOLATION);
  ASSERT_W32(CloseVolume(v), 0);
  openForWriting(&regs);
  ASSERT_FALSE(regs.carry) << "free again once the volume is closed";
  // On success eax held the handle, which moves to ebx for the close. The fixture compares the
  // count of live ring-0 handles at teardown, so leaving this one open would fail the test there.
  ifs::Ring0Registers close{};
  close.eax = ifs::R0_CLOSEFILE;
  close.ebx = regs.eax;
  vmm::IFSMgr_Ring0_FileIO(&close);
}

TEST_F(VolStoreTest, OpeningTheSamePathAgainSharesTheStoreUntilItsLastVolumeCloses) {
  // The parameter sits in the argument above the low eight bits, so 1 << 8 gives parameter 1 and 2
  // << 8 gives parameter 2. The two paths differ in case and still have to reach one store, while
  // the handles and parameters stay separate.
  uint32_t a = OpenVolume("C:\\VAULT.VXV", 1 << 8);
  uint32_t b = OpenVolume("c:\\vault.vxv", 2 << 8);
  ASSERT_NE(a, b);
  ASSERT_W32(Put(a, "X", "shared"), 0);
  EXPECT_EQ(Get(b, "x"), "shared");
  VolumeInfo info{};
  // The caller must fill in the size before the call; a record with another size is answered with
  // ERROR_BAD_LENGTH.
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p.volumeInformation(b, &info), 0);
  EXPECT_EQ(info.parameter, 2u) << "each volume handle keeps its own parameter";
  // Closing one volume must end that handle alone. The store stays usable through b, and a is from
  // now on as invalid as a handle that was never given out.
  ASSERT_W32(CloseVolume(a), 0);
  EXPECT_EQ(Get(b, "X"), "shared");
  EXPECT_W32(p.volumeInformation(a, &info), ERROR_INVALID_HANDLE);
}

TEST_F(VolStoreTest, OpenVolumeCreatesAStoreOnlyWhenAskedToAndOnlyInAnExistingFolder) {
  fs::create_directory(Host("STORES"));
  // A file of zero bytes is the borderline case: it exists but is no store. A plain open has to
  // refuse it and leave it in place, while an open with the create flag turns it into a store.
  HostWrite("STORES/EMPTY.VXV", "");
  // The cases run in order against one folder and build on each other. The last two open, without
  // the create flag, the stores that the two cases before them made, and the expected folder
  // contents grow along the way.
  struct Case {
    const char* path;
    uint32_t argument;
    uint32_t code;
    std::vector<std::string> hostFilesAfter;  // of the folder STORES, after the volume is closed
  } cases[] = {
      // What an attach passes: a mistyped path attaches nothing and makes nothing.
      {"C:\\STORES\\TYPO.VXV", 3 << 8, ERROR_FILE_NOT_FOUND, {"EMPTY.VXV"}},
      {"C:\\NODIR\\S.VXV", 0, ERROR_PATH_NOT_FOUND, {"EMPTY.VXV"}},
      {"C:\\STORES\\EMPTY.VXV", 0, ERROR_INVALID_DATA, {"EMPTY.VXV"}},
      // The store writer's way of making one.
      {"C:\\NODIR\\S.VXV", kOpenVolumeCreate, ERROR_PATH_NOT_FOUND, {"EMPTY.VXV"}},
      {"C:\\STORES\\NEW.VXV", 3 << 8 | kOpenVolumeCreate, 0, {"EMPTY.VXV", "NEW.VXV"}},
      {"C:\\STORES\\EMPTY.VXV", kOpenVolumeCreate, 0, {"EMPTY.VXV", "NEW.VXV"}},
      // Made once, it opens as any store.
      {"C:\\STORES\\NEW.VXV", 0, 0, {"EMPTY.VXV", "NEW.VXV"}},
      {"C:\\STORES\\EMPTY.VXV", 0, 0, {"EMPTY.VXV", "NEW.VXV"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " argument " << c.argument);
    // Starting from a value that is not 0 shows that a failed open writes 0 to the handle rather
    // than leaving the variable untouched.
    uint32_t v = 0xDEAD;
    EXPECT_W32(p.openVolume(c.path, c.argument, &v), c.code);
    if (c.code == 0) {
      EXPECT_EQ(Names(v, "*.*"), std::vector<std::string>{}) << "a new store is empty";
      // These volumes come straight from the provider and not through the fixture's OpenVolume, so
      // the teardown does not know them and they have to be closed here.
      EXPECT_W32(p.closeVolume(v), 0);
    } else {
      EXPECT_EQ(v, 0u);
    }
    // A directory iterator gives names in no fixed order, so they are sorted before they are
    // compared with the expected list.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(Host("STORES"))) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.hostFilesAfter);
    EXPECT_FALSE(fs::exists(Host("NODIR")));
  }
  // The number is 0x56585631 in decimal, the same application id the first container test expects.
  // It shows that the formerly empty file became a real store.
  EXPECT_EQ(HostRows(Host("STORES/EMPTY.VXV"), "PRAGMA application_id"), std::vector<std::string>{"1448629809"});
}

TEST_F(VolStoreTest, AFileThatIsNoStoreIsRefusedAndLeftAsItWas) {
  // Two kinds of stranger are tried. This one is no database at all; the one below is a valid
  // SQLite database with tables of its own, so being readable by SQLite cannot be enough to pass
  // as a store.
  HostWrite("JUNK.VXV", std::string(5000, 'j'));
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Host("OTHER.DB").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  for (const char* path : {"C:\\JUNK.VXV", "C:\\OTHER.DB"}) {
    uint32_t v = 0xDEAD;
    EXPECT_W32(p.openVolume(path, 0, &v), ERROR_INVALID_DATA) << path;
    EXPECT_EQ(v, 0u);
  }
  // Both files are read again after the refusals: the junk file byte by byte, the other database
  // through its table. An open that set up its own tables before checking would show here.
  std::ifstream junk(Host("JUNK.VXV"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(junk), {}), std::string(5000, 'j'));
  EXPECT_EQ(HostRows(Host("OTHER.DB"), "SELECT x FROM t"), std::vector<std::string>{"1"});
}

TEST_F(VolStoreTest, MalformedStorePathsAreRefused) {
  // The three characters of "C:\" and 249 more make 252. The eight of "-journal" would bring the
  // journal's path to 260, one more than a Win32 path buffer of 260 can hold beside its
  // terminating zero. The string must outlive the table, which keeps a bare pointer to it.
  const std::string longPath = "C:\\" + std::string(249, 'L');  // 252 characters: no room for "-journal"
  struct Case {
    const char* path;
    uint32_t code;
  } cases[] = {
      {nullptr, ERROR_INVALID_PARAMETER},     {"VAULT.VXV", ERROR_INVALID_PARAMETER},
      {"C:", ERROR_INVALID_PARAMETER},        {"C:\\", ERROR_INVALID_PARAMETER},
      {"C:VAULT", ERROR_INVALID_PARAMETER},   {"C:\\*.VXV", ERROR_INVALID_PARAMETER},
      {"C:\\DIR\\", ERROR_INVALID_PARAMETER}, {longPath.c_str(), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    uint32_t v = 0xDEAD;
    // The message swaps a null path for a text, since a null pointer must not be streamed as a
    // string.
    EXPECT_W32(p.openVolume(c.path, 0, &v), c.code) << (c.path ? c.path : "(null)");
    EXPECT_EQ(v, 0u);
  }
  EXPECT_W32(p.openVolume(kStorePath, 0, nullptr), ERROR_INVALID_PARAMETER);
  // Not one of the refused opens may have made a file, so the drive's folder has to be empty.
  EXPECT_EQ(HostFiles(), std::vector<std::string>{});
}

// ---- Names -----------------------------------------------------------------------

TEST_F(VolStoreTest, NamesThatLeaveTheStoreOrAreMalformedAreRefusedWithoutCreatingAnything) {
  uint32_t v = OpenVolume();
  // This name is one character longer than the 259 that fit, which the check after the loop proves
  // from the other side.
  const std::string tooLong(260, 'N');
  // The codes fall into groups. Names that try to leave the store (dot parts, a leading backslash,
  // a drive) get ERROR_PATH_NOT_FOUND, malformed ones ERROR_INVALID_PARAMETER, and an overlong one
  // a code of its own.
  struct Case {
    const char* name;
    uint32_t code;
  } cases[] = {
      {"..\\ESCAPE.TXT", ERROR_PATH_NOT_FOUND},
      {"C\\..\\..\\ESCAPE.TXT", ERROR_PATH_NOT_FOUND},
      {"C\\.\\F.TXT", ERROR_PATH_NOT_FOUND},
      {"\\ROOTED.TXT", ERROR_PATH_NOT_FOUND},
      {"C:\\DRIVE.TXT", ERROR_PATH_NOT_FOUND},
      {"D:X", ERROR_PATH_NOT_FOUND},
      {"", ERROR_INVALID_PARAMETER},
      {"C\\\\DOUBLE", ERROR_INVALID_PARAMETER},
      {"C\\TRAILING\\", ERROR_INVALID_PARAMETER},
      {"C\\WILD*.TXT", ERROR_INVALID_PARAMETER},
      {"C\\WILD?.TXT", ERROR_INVALID_PARAMETER},
      {"C/SLASH.TXT", ERROR_INVALID_PARAMETER},
      {"C\\PIPE|.TXT", ERROR_INVALID_PARAMETER},
      {"C\\CTRL\x01.TXT", ERROR_INVALID_PARAMETER},
      {tooLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
      {nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    uint32_t file = 0xDEAD, taken = 0xDEAD;
    // CREATEALWAYS is the action most ready to make an entry, so it is the one used to show that a
    // bad name creates nothing. Delete and query must then give the same code, so the name check
    // has to act alike in all three calls.
    EXPECT_W32(p.openFile(v, c.name, kReadWrite, ifs::ACTION_CREATEALWAYS, 0, &file, &taken), c.code)
        << (c.name ? c.name : "(null)");
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(taken, 0u);
    EXPECT_W32(p.deleteEntry(v, c.name), c.code) << (c.name ? c.name : "(null)");
    EntryInfo info{};
    EXPECT_W32(p.queryEntry(v, c.name, &info), c.code) << (c.name ? c.name : "(null)");
  }
  const std::string longest(259, 'N');
  EXPECT_W32(Put(v, longest.c_str(), "x"), 0) << "259 characters fit";
  // The longest name stands alone in the list, which also shows that none of the refused names
  // above created an entry.
  EXPECT_EQ(Names(v, "*"), std::vector<std::string>{longest});
}

TEST_F(VolStoreTest, NamesAreOneEntryWhateverTheirAsciiCase) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\Docs\\Report.doc", "first"), 0);

  uint32_t file = 0, taken = 0;
  // OPENALWAYS would create an entry if the name were new. The action reported back, OPENED, is
  // what shows that the other spelling found the existing one.
  ASSERT_W32(p.openFile(v, "c\\DOCS\\REPORT.DOC", kReadWrite, ifs::ACTION_OPENALWAYS, 0, &file, &taken), 0);
  EXPECT_EQ(taken, ifs::ACTION_OPENED);
  EntryInfo info{};
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  EXPECT_STREQ(info.name, "C\\Docs\\Report.doc") << "the name keeps its first spelling";
  ASSERT_W32(p.closeFile(file), 0);
  EXPECT_W32(p.openFile(v, "C\\DOCS\\report.DOC", kReadWrite, ifs::ACTION_CREATENEW, 0, &file, &taken),
             ERROR_FILE_EXISTS);
  EXPECT_EQ(Get(v, "C\\DOCS\\REPORT.DOC"), "first");
  // The pattern matches without regard to case, but the walk reports the name in its stored
  // spelling, not in that of the pattern.
  EXPECT_EQ(Names(v, "c\\docs\\*.DOC"), std::vector<std::string>{"C\\Docs\\Report.doc"});

  ASSERT_W32(Put(v, "C\\OTHER.DOC", "other"), 0);
  EXPECT_W32(p.rename(v, "C\\OTHER.DOC", "c\\docs\\report.doc"), ERROR_ALREADY_EXISTS);
  // The new name matches the entry being renamed, which is not a clash with another entry. A check
  // that merely asked whether the name is taken would refuse this with ERROR_ALREADY_EXISTS, as it
  // rightly does for C\OTHER.DOC above.
  ASSERT_W32(p.rename(v, "c\\docs\\report.doc", "C\\DOCS\\REPORT.DOC"), 0) << "a rename may respell";
  EXPECT_EQ(Names(v, "C\\D*"), std::vector<std::string>{"C\\Docs\\REPORT.DOC"})
      << "the entry takes the new spelling, its folder keeps its own, as a host folder does";

  // Only a to z fold: other bytes are different names.
  ASSERT_W32(Put(v, "\xC9T\xC9", "upper"), 0);
  // The bytes 0xC9 and 0xE9 differ by 0x20, just as an ASCII capital differs from its small
  // letter. They must stay distinct all the same, while the T between them still folds, as the two
  // reads below show with the T's case changed.
  ASSERT_W32(Put(v, "\xE9t\xE9", "lower"), 0);
  EXPECT_EQ(Get(v, "\xC9t\xC9"), "upper");
  EXPECT_EQ(Get(v, "\xE9T\xE9"), "lower");
}

TEST_F(VolStoreTest, DirectoriesExistWhileEntriesLieUnderThem) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\DOCS\\SUB\\A.DOC", "a"), 0) << "a create makes the directories on its way";
  EntryInfo info{};
  // A missing name gives two different codes. If its directory exists, the answer is
  // ERROR_FILE_NOT_FOUND; if a directory on the way is missing, it is ERROR_PATH_NOT_FOUND. The
  // root counts as existing, so MISSING.DOC gets the first.
  EXPECT_W32(p.queryEntry(v, "C\\DOCS\\SUB\\MISSING.DOC", &info), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(p.queryEntry(v, "C\\DOCS\\NOSUB\\MISSING.DOC", &info), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(p.queryEntry(v, "MISSING.DOC", &info), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(p.queryEntry(v, "C\\DOCS", &info), ERROR_FILE_NOT_FOUND) << "directories are not entries";
  uint32_t attributes = 0;
  EXPECT_W32(p.attributes(v, "C\\DOCS", 0, &attributes), ERROR_FILE_NOT_FOUND) << "a directory has no attributes";
  attributes = 0x20;
  EXPECT_W32(p.attributes(v, "C\\DOCS", 1, &attributes), ERROR_FILE_NOT_FOUND);

  uint32_t file = 0, taken = 0;
  // Here the name is a directory, and even OPENALWAYS may not create an entry over it. The call
  // answers ERROR_ACCESS_DENIED, whereas the query above reports that there is no such entry.
  EXPECT_W32(p.openFile(v, "C\\DOCS", kReadWrite, ifs::ACTION_OPENALWAYS, 0, &file, &taken), ERROR_ACCESS_DENIED);
  EXPECT_W32(p.openFile(v, "C\\NODIR\\X", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(p.deleteEntry(v, "C\\DOCS"), ERROR_ACCESS_DENIED);
  EXPECT_W32(Put(v, "C\\DOCS\\SUB\\A.DOC\\INSIDE", "x"), ERROR_PATH_NOT_FOUND) << "no entry below an entry";
  EXPECT_EQ(Names(v, "*"), std::vector<std::string>{"C\\DOCS\\SUB\\A.DOC"});

  // Directories are implied by the names of the entries. When the last one is filed in the deleted
  // area, C\DOCS\SUB is gone among the live names, so the same query changes from "file" to "path
  // not found".
  ASSERT_W32(p.deleteEntry(v, "C\\DOCS\\SUB\\A.DOC"), 0);
  EXPECT_W32(p.queryEntry(v, "C\\DOCS\\SUB\\A.DOC", &info), ERROR_PATH_NOT_FOUND) << "its directories went with it";
  // With no entry left under it, C\DOCS is free to be used as the name of an entry itself.
  EXPECT_W32(Put(v, "C\\DOCS", "now a file"), 0);
}

// ---- Opens and handles -------------------------------------------------------------

TEST_F(VolStoreTest, OpenActionsDecideWhatHappensToPresentAndAbsentEntries) {
  // Each row gives the state before the open, the action, and what must come back: the error code,
  // the action reported as taken, and the content left behind. The last three rows use action
  // values that are invalid and must change nothing.
  struct Case {
    bool present;
    uint32_t action;
    uint32_t code;
    uint32_t taken;
    const char* contentAfter;  // nullptr: no entry afterwards
  } cases[] = {
      {false, ifs::ACTION_OPENEXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {false, ifs::ACTION_REPLACEEXISTING, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {false, ifs::ACTION_CREATENEW, 0, ifs::ACTION_CREATED, ""},
      {false, ifs::ACTION_OPENALWAYS, 0, ifs::ACTION_CREATED, ""},
      {false, ifs::ACTION_CREATEALWAYS, 0, ifs::ACTION_CREATED, ""},
      {true, ifs::ACTION_OPENEXISTING, 0, ifs::ACTION_OPENED, "kept"},
      {true, ifs::ACTION_REPLACEEXISTING, 0, ifs::ACTION_REPLACED, ""},
      {true, ifs::ACTION_CREATENEW, ERROR_FILE_EXISTS, 0, "kept"},
      {true, ifs::ACTION_OPENALWAYS, 0, ifs::ACTION_OPENED, "kept"},
      {true, ifs::ACTION_CREATEALWAYS, 0, ifs::ACTION_REPLACED, ""},
      {true, 0x00, ERROR_INVALID_PARAMETER, 0, "kept"},
      {true, 0x13, ERROR_INVALID_PARAMETER, 0, "kept"},
      {false, 0x20, ERROR_INVALID_PARAMETER, 0, nullptr},
  };
  uint32_t v = OpenVolume();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "present " << c.present << " action 0x" << std::hex << c.action);
    // Deleting a live entry files it under DELETED, and deleting it there destroys it. The first
    // call clears an earlier copy, the second files the live entry and the third destroys that
    // one. The results are ignored because there may be nothing to delete.
    p.deleteEntry(v, "DELETED\\E.DAT");
    p.deleteEntry(v, "E.DAT");
    p.deleteEntry(v, "DELETED\\E.DAT");
    if (c.present) {
      // The entry starts with 0x01, while the open below passes 0x06. The attributes found
      // afterwards therefore tell whose were kept: 0x20 + 0x01 = 0x21 for a present entry, 0x20 +
      // 0x06 = 0x26 for a created one.
      ASSERT_W32(Put(v, "E.DAT", "kept", 0x01), 0);
    }
    uint32_t file = 0, taken = 0;
    EXPECT_W32(p.openFile(v, "E.DAT", kReadWrite, c.action, 0x06, &file, &taken), c.code);
    EXPECT_EQ(taken, c.taken);
    // The handle is 0 when the open was refused, so there is nothing to close in those cases.
    if (file != 0) {
      EXPECT_W32(p.closeFile(file), 0);
    }
    EntryInfo info{};
    if (c.contentAfter == nullptr) {
      EXPECT_W32(p.queryEntry(v, "E.DAT", &info), ERROR_FILE_NOT_FOUND);
    } else {
      EXPECT_EQ(Get(v, "E.DAT"), c.contentAfter);
      ASSERT_W32(p.queryEntry(v, "E.DAT", &info), 0);
      // Created: archive plus read-only, hidden and system from the call;
      // replaced or opened: its own attributes.
      EXPECT_EQ(info.attributes, c.present ? 0x21u : 0x26u);
    }
  }
}

TEST_F(VolStoreTest, SharingModesAreCheckedBetweenOpensOfOneEntry) {
  struct Case {
    // The first open must succeed; the code is what the second one gets while the first handle is
    // still open.
    uint32_t first, second, code;
  } cases[] = {
      {ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE, ifs::ACCESS_READWRITE | ifs::SHARE_DENYNONE, 0},
      {ifs::ACCESS_READWRITE | ifs::SHARE_COMPATIBILITY, ifs::ACCESS_READONLY | ifs::SHARE_COMPATIBILITY, 0},
      {ifs::ACCESS_READWRITE | ifs::SHARE_DENYWRITE, ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE, 0},
      {ifs::ACCESS_READWRITE | ifs::SHARE_DENYWRITE, ifs::ACCESS_WRITEONLY | ifs::SHARE_DENYNONE,
       ERROR_SHARING_VIOLATION},
      {ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE, ifs::ACCESS_READONLY | ifs::SHARE_DENYREAD, ERROR_SHARING_VIOLATION},
      {ifs::ACCESS_READONLY | ifs::SHARE_DENYREADWRITE, ifs::ACCESS_READONLY | ifs::SHARE_DENYNONE,
       ERROR_SHARING_VIOLATION},
      {ifs::ACCESS_WRITEONLY | ifs::SHARE_DENYREAD, ifs::ACCESS_WRITEONLY | ifs::SHARE_DENYREAD, 0},
  };
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "S.DAT", "s"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.first << " then 0x" << c.second);
    uint32_t a = 0, b = 0, taken = 0;
    ASSERT_W32(p.openFile(v, "S.DAT", c.first, ifs::ACTION_OPENEXISTING, 0, &a, &taken), 0);
    // The second open spells the name in small letters, so the sharing check has to go by the
    // entry and not by the text of its name. It also works in both directions: a second open that
    // denies reading fails because the first one already reads.
    EXPECT_W32(p.openFile(v, "s.dat", c.second, ifs::ACTION_OPENEXISTING, 0, &b, &taken), c.code);
    if (b != 0) {
      EXPECT_W32(p.closeFile(b), 0);
    }
    EXPECT_W32(p.closeFile(a), 0);
  }
  uint32_t f = 0, taken = 0;
  // All handles are closed here, so nothing is left to conflict with. A mode outside the known
  // access and sharing values is an error in the call itself and gets ERROR_INVALID_ACCESS instead
  // of a sharing violation.
  EXPECT_W32(p.openFile(v, "S.DAT", 0x04, ifs::ACTION_OPENEXISTING, 0, &f, &taken), ERROR_INVALID_ACCESS);
  EXPECT_W32(p.openFile(v, "S.DAT", 0x50, ifs::ACTION_OPENEXISTING, 0, &f, &taken), ERROR_INVALID_ACCESS);
  EXPECT_EQ(f, 0u);
}

TEST_F(VolStoreTest, HandlesAreCheckedOnEveryUse) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "H.DAT", "h"), 0);
  uint32_t file = 0, taken = 0, find = 0;
  // One file and one find handle are kept open through the loop, so they can be passed where a
  // handle of another kind belongs. Being live makes them the harder test: a check that merely
  // looks for a known handle would accept them.
  ASSERT_W32(p.openFile(v, "H.DAT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  EntryInfo info{};
  ASSERT_W32(p.findFirst(v, "*", 0, &info, &find), 0);
  char buffer[4] = {};
  uint32_t count = 0, attributes = 0;
  VolumeInfo vinfo{};
  vinfo.size = VOLUME_INFO_SIZE;
  const uint32_t fileTime[2] = {1, 2};
  // No value but the right kind of handle is accepted: made-up values, 0,
  // and handles of the other kinds.
  for (uint32_t bad : {0u, 0xDEADBEEFu, file, find}) {
    SCOPED_TRACE(bad);
    // A handle is left out of the calls it is valid for. Passing the real file handle to closeFile
    // here would close it and spoil the later passes.
    if (bad != file) {
      EXPECT_W32(p.closeFile(bad), ERROR_INVALID_HANDLE);
      EXPECT_W32(p.seek(bad, 0, 0), ERROR_INVALID_HANDLE);
      EXPECT_W32(p.read(bad, buffer, 1, &count), ERROR_INVALID_HANDLE);
      EXPECT_W32(p.write(bad, buffer, 1, &count), ERROR_INVALID_HANDLE);
      EXPECT_W32(p.queryOpenEntry(bad, &info), ERROR_INVALID_HANDLE);
      EXPECT_W32(p.commit(bad), ERROR_INVALID_HANDLE);
    }
    if (bad != find) {
      EXPECT_W32(p.findNext(bad), ERROR_INVALID_HANDLE);
      EXPECT_W32(p.findClose(bad), ERROR_INVALID_HANDLE);
    }
    EXPECT_W32(p.closeVolume(bad), ERROR_INVALID_HANDLE);
    EXPECT_W32(p.queryEntry(bad, "H.DAT", &info), ERROR_INVALID_HANDLE);
    EXPECT_W32(p.deleteEntry(bad, "H.DAT"), ERROR_INVALID_HANDLE);
    EXPECT_W32(p.rename(bad, "H.DAT", "I.DAT"), ERROR_INVALID_HANDLE);
    EXPECT_W32(p.attributes(bad, "H.DAT", 0, &attributes), ERROR_INVALID_HANDLE);
    EXPECT_W32(p.setDateTime(bad, "H.DAT", DATETIME_LAST_WRITE, fileTime), ERROR_INVALID_HANDLE);
    EXPECT_W32(p.volumeInformation(bad, &vinfo), ERROR_INVALID_HANDLE);
    // The refused calls write 0 to their output handle, so they get a variable of their own.
    // Passing file or find would wipe handles that the test still needs.
    uint32_t other = 0;
    EXPECT_W32(p.openFile(bad, "H.DAT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &other, &taken), ERROR_INVALID_HANDLE);
    EXPECT_W32(p.findFirst(bad, "*", 0, &info, &other), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(Get(v, "H.DAT"), "h") << "nothing was changed by the refused calls";
  // The same number is tried again after the close, for closing and for reading. The variable
  // keeps its old value, so this checks that the provider itself forgot the handle.
  ASSERT_W32(p.closeFile(file), 0);
  EXPECT_W32(p.closeFile(file), ERROR_INVALID_HANDLE) << "a closed handle is gone";
  EXPECT_W32(p.read(file, buffer, 1, &count), ERROR_INVALID_HANDLE);

  // Closing the volume closes what was opened through it.
  ASSERT_W32(p.openFile(v, "H.DAT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  // The find handle from the beginning is still open, as is the new file handle. Closing the
  // volume has to end both, so no call may reach the store through either of them afterwards.
  ASSERT_W32(CloseVolume(v), 0);
  EXPECT_W32(p.read(file, buffer, 1, &count), ERROR_INVALID_HANDLE);
  EXPECT_W32(p.findNext(find), ERROR_INVALID_HANDLE);
  EXPECT_W32(p.closeVolume(v), ERROR_INVALID_HANDLE);
}

TEST_F(VolStoreTest, UnusedSlotsAnswerInvalidFunction) {
  // The volume is opened so that the answers cannot be put down to a provider with nothing open.
  // Its handle is not needed, and the teardown closes it.
  OpenVolume();
  EXPECT_W32(p.slot5(1, 2), ERROR_INVALID_FUNCTION);
  EXPECT_W32(p.slot18(1, 2), ERROR_INVALID_FUNCTION);
  EXPECT_W32(p.slot21(1, 2), ERROR_INVALID_FUNCTION);
  EXPECT_W32(p.slot22(1), ERROR_INVALID_FUNCTION);
  EXPECT_W32(p.slot23(1, 2), ERROR_INVALID_FUNCTION);
}

TEST_F(VolStoreTest, AccessModesLimitWhatAHandleMayDo) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "M.DAT", "mode"), 0);
  // The count starts at 7 so that the check below can see a refused write set it to 0.
  uint32_t reader = 0, writer = 0, taken = 0, count = 7;
  char buffer[8];
  ASSERT_W32(p.openFile(v, "M.DAT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &reader, &taken), 0);
  ASSERT_W32(
      p.openFile(v, "M.DAT", ifs::ACCESS_WRITEONLY | ifs::SHARE_DENYNONE, ifs::ACTION_OPENEXISTING, 0, &writer, &taken),
      0);
  EXPECT_W32(p.write(reader, "x", 1, &count), ERROR_ACCESS_DENIED);
  EXPECT_EQ(count, 0u);
  // A write of zero bytes sets the entry's size to the handle's position. It changes the entry, so
  // a handle opened for reading has to be refused here too.
  EXPECT_W32(p.write(reader, nullptr, 0, &count), ERROR_ACCESS_DENIED) << "a size change is a write";
  EXPECT_W32(p.read(writer, buffer, 1, &count), ERROR_ACCESS_DENIED);
  EXPECT_W32(p.read(reader, nullptr, 1, &count), ERROR_INVALID_PARAMETER);
  EXPECT_W32(p.read(reader, buffer, 1, nullptr), ERROR_INVALID_PARAMETER);
  ASSERT_W32(p.write(writer, "M", 1, &count), 0);
  // The refused calls did not move the reader, which is still at 0. It asks for 8 bytes and gets
  // the 4 there are, with the first one as the other handle just wrote it.
  ASSERT_W32(p.read(reader, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "Mode") << "both handles see one entry";
  EXPECT_W32(p.commit(writer), 0);
  EXPECT_W32(p.closeFile(reader), 0);
  EXPECT_W32(p.closeFile(writer), 0);
}

TEST_F(VolStoreTest, EachHandleKeepsItsOwnPositionAndSeeksFromEachOrigin) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "P.DAT", "0123456789"), 0);
  uint32_t a = 0, b = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "P.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &a, &taken), 0);
  ASSERT_W32(p.openFile(v, "P.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &b, &taken), 0);
  char buffer[16];
  ASSERT_W32(p.read(a, buffer, 3, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "012");
  ASSERT_W32(p.read(b, buffer, 2, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "01");
  // The last argument picks the origin: 0 is the start, 1 the current position and 2 the end.
  // Handle a read 3 bytes, so a step of 2 leads to position 5 and the next two bytes are "56".
  ASSERT_W32(p.seek(a, 2, 1), 0);  // from the position: 3 + 2
  ASSERT_W32(p.read(a, buffer, 2, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "56");
  // A negative distance is passed as its unsigned 32-bit pattern. The entry has 10 bytes, so -3
  // from the end is position 7; a read of 16 then returns the 3 bytes "789".
  ASSERT_W32(p.seek(a, static_cast<uint32_t>(-3), 2), 0);  // from the end
  ASSERT_W32(p.read(a, buffer, 16, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "789");
  ASSERT_W32(p.read(a, buffer, 16, &count), 0);
  EXPECT_EQ(count, 0u) << "count 0 at the end";
  // From the end of 10 bytes, -11 would be position -1, which is refused. Any origin other than 0,
  // 1 or 2 is a bad parameter, as the 7 shows.
  EXPECT_W32(p.seek(a, static_cast<uint32_t>(-11), 2), ERROR_NEGATIVE_SEEK);
  EXPECT_W32(p.seek(a, 1, 7), ERROR_INVALID_PARAMETER);
  // Writing past the end fills the gap with zeros.
  ASSERT_W32(p.seek(b, 13, 0), 0);
  ASSERT_W32(p.write(b, "XY", 2, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Get(v, "P.DAT"), std::string("0123456789\0\0\0XY", 15));
  // The largest position is allowed; a write that would end beyond it is not.
  ASSERT_W32(p.seek(b, 0xFFFFFFFF, 0), 0);
  EXPECT_W32(p.write(b, "Z", 1, &count), ERROR_DISK_FULL);
  EXPECT_EQ(Get(v, "P.DAT").size(), 15u);
  EXPECT_W32(p.closeFile(a), 0);
  EXPECT_W32(p.closeFile(b), 0);
}

TEST_F(VolStoreTest, AttributesAndTimesAreKeptAsSet) {
  // The manual clock stands still until it is advanced, so last-write times can be compared
  // exactly.
  platform::UseManualClock(0, kT0);
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "A.DAT", "a"), 0);
  uint32_t attributes = 0xA1;
  ASSERT_W32(p.attributes(v, "a.dat", 1, &attributes), 0);
  attributes = 0;
  ASSERT_W32(p.attributes(v, "A.DAT", 0, &attributes), 0);
  EXPECT_EQ(attributes, 0xA1u) << "the update marker 0x80 is kept";
  // The low byte 0x37 is 0x20 + 0x10 + 0x07. The entry keeps 0x27: the directory bit 0x10 and
  // everything above the low byte are dropped.
  attributes = 0x12345637;  // only the DOS bits and the marker are an entry's, as a host file's
  ASSERT_W32(p.attributes(v, "A.DAT", 1, &attributes), 0);
  ASSERT_W32(p.attributes(v, "A.DAT", 0, &attributes), 0);
  EXPECT_EQ(attributes, 0x27u);
  EXPECT_W32(p.attributes(v, "A.DAT", 2, &attributes), ERROR_INVALID_PARAMETER);
  EXPECT_W32(p.attributes(v, "A.DAT", 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_W32(p.attributes(v, "NONE.DAT", 0, &attributes), ERROR_FILE_NOT_FOUND);

  // A file time is passed as two 32-bit halves with the low one first, so {0x11111111, 0x01D00000}
  // is 0x01D0000011111111. Three different values make it visible if one time ends up in another's
  // place.
  const uint32_t created[2] = {0x11111111, 0x01D00000}, written[2] = {0x22222222, 0x01D10000},
                 accessed[2] = {0x33333333, 0x01D20000};
  ASSERT_W32(p.setDateTime(v, "A.DAT", DATETIME_CREATION, created), 0);
  ASSERT_W32(p.setDateTime(v, "A.DAT", DATETIME_LAST_WRITE, written), 0);
  ASSERT_W32(p.setDateTime(v, "A.DAT", DATETIME_LAST_ACCESS, accessed), 0);
  EXPECT_W32(p.setDateTime(v, "A.DAT", 4, written), ERROR_INVALID_PARAMETER);
  EXPECT_W32(p.setDateTime(v, "A.DAT", DATETIME_LAST_WRITE, nullptr), ERROR_INVALID_PARAMETER);
  EntryInfo info{};
  ASSERT_W32(p.queryEntry(v, "A.DAT", &info), 0);
  EXPECT_EQ(StampOf(info), 0x01D1000022222222ull) << "a live entry's stamp is its last-write time";
  EXPECT_EQ(PassThroughTime(info, 0), 0x01D0000011111111ull);
  EXPECT_EQ(PassThroughTime(info, 8), 0x01D1000022222222ull);
  // The last-access time is checked in the database itself. Reading it while the volume is open
  // works because the store holds no lock on the container between calls that would keep a reader
  // out.
  EXPECT_EQ(HostRows(Host("VAULT.VXV"), "SELECT accessed FROM entry"),
            std::vector<std::string>{std::to_string(0x01D2000033333333ll)});

  // A write moves the last-write time to now.
  platform::AdvanceClock(5000);
  uint32_t file = 0, taken = 0, count = 0;
  // The entry carries 0x27 at this point, read-only bit included, and still opens for writing. The
  // attributes are stored for the caller and do not restrict an open.
  ASSERT_W32(p.openFile(v, "A.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  ASSERT_W32(p.write(file, "b", 1, &count), 0);
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  // The clock moved by 5000 ms, and each of them is 10000 units of 100 ns. The write replaced the
  // last-write time that was set by hand above.
  EXPECT_EQ(StampOf(info), kT0 + 5000 * 10000);

  // Slot 17 sets the three times of the open entry at once; a handle opened
  // for reading, a last argument other than 0 or a closed handle are refused.
  ASSERT_W32(p.slot17(file, created[0], created[1], 0), 0);
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  EXPECT_EQ(StampOf(info), 0x01D0000011111111ull);
  EXPECT_EQ(PassThroughTime(info, 0), 0x01D0000011111111ull);
  EXPECT_EQ(PassThroughTime(info, 8), 0x01D0000011111111ull);
  EXPECT_W32(p.slot17(file, written[0], written[1], 1), ERROR_INVALID_PARAMETER);
  EXPECT_W32(p.closeFile(file), 0);
  EXPECT_W32(p.slot17(file, written[0], written[1], 0), ERROR_INVALID_HANDLE);
  // Opening for reading alone is enough to query an entry but not to set its times. The value
  // passed differs from the one stored, so the final query would show a change that slipped
  // through.
  ASSERT_W32(p.openFile(v, "A.DAT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  EXPECT_W32(p.slot17(file, written[0], written[1], 0), ERROR_ACCESS_DENIED);
  EXPECT_W32(p.closeFile(file), 0);
  ASSERT_W32(p.queryEntry(v, "A.DAT", &info), 0);
  EXPECT_EQ(StampOf(info), 0x01D0000011111111ull) << "a refused call changes nothing";
}

// ---- Content -----------------------------------------------------------------------

TEST_F(VolStoreTest, LargeEntriesAreWrittenAndReadInChunks) {
  uint32_t v = OpenVolume();
  // The size is 384 full chunks of 64 KiB and 12345 bytes more, 25178169 in all. The host check at
  // the end therefore expects 385 rows, the longest of 65536 bytes.
  const size_t size = 24 * 1024 * 1024 + 12345;
  const std::string content = Pattern(size, 7);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "C\\BIG.DAT", kReadWrite, ifs::ACTION_CREATEALWAYS, 0, &file, &taken), 0);
  // The piece length is no multiple of the chunk size, so the edges of the writes wander through
  // the chunks. There are 26 writes: 25 full ones and a last one of 178094 bytes.
  for (size_t at = 0; at < size; at += 1000003) {  // pieces that straddle chunks unevenly
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000003, size - at));
    ASSERT_W32(p.write(file, content.data() + at, n, &count), 0);
    ASSERT_EQ(count, n);
  }
  // Overwrite a range across a chunk boundary, then read all back in pieces
  // of another size.
  std::string expected = content;
  const std::string patch = Pattern(100000, 99);
  // The patch starts at 195831, which is 777 bytes before the fourth chunk, and ends at 295831. It
  // covers the tail of one chunk, the whole next one and the start of a third, so partial and full
  // replacement are both exercised.
  expected.replace(3 * 65536 - 777, patch.size(), patch);
  ASSERT_W32(p.seek(file, 3 * 65536 - 777, 0), 0);
  ASSERT_W32(p.write(file, patch.data(), static_cast<uint32_t>(patch.size()), &count), 0);
  ASSERT_W32(p.seek(file, 0, 0), 0);
  std::string back;
  // The buffer is one byte longer than a chunk, so the start of each read moves on by one byte
  // relative to the chunks.
  std::vector<char> buffer(65537);
  for (;;) {
    ASSERT_W32(p.read(file, buffer.data(), static_cast<uint32_t>(buffer.size()), &count), 0);
    if (count == 0) break;
    back.append(buffer.data(), count);
  }
  // The strings are compared inside EXPECT_TRUE so that a failure prints two sizes and not two
  // texts of 24 MB.
  EXPECT_TRUE(back == expected) << "read " << back.size() << " bytes of " << expected.size();
  EntryInfo info{};
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  EXPECT_EQ(info.size, size);
  ASSERT_W32(p.closeFile(file), 0);
  // The volume is closed before the host reads the container. One row per chunk and a data total
  // equal to the entry's size show that the overlapping writes left neither doubled nor missing
  // rows.
  ASSERT_W32(CloseVolume(v), 0);
  // On the host: one row per 64 KiB, none larger.
  EXPECT_EQ(HostRows(Host("VAULT.VXV"), "SELECT count(*), max(length(data)), sum(length(data)) FROM chunk"),
            std::vector<std::string>{std::to_string((size + 65535) / 65536) + "|65536|" + std::to_string(size)});
}

TEST_F(VolStoreTest, SizeChangesCutAndExtendWithoutWritingTheGap) {
  uint32_t v = OpenVolume();
  const std::string content = Pattern(200000);
  ASSERT_W32(Put(v, "S.DAT", content), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "S.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  // A zero-byte write at 70000 makes that the new size. The content took four chunks; the first
  // stays, the second is cut to 4464 bytes and the other two have to go.
  ASSERT_W32(p.seek(file, 70000, 0), 0);
  ASSERT_W32(p.write(file, nullptr, 0, &count), 0);  // cuts inside the second chunk
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Get(v, "S.DAT"), content.substr(0, 70000));
  // Extending to 300 MB reads as zeros and stores nothing for the gap.
  const uint32_t big = 300u * 1000 * 1000;
  // The size jumps from 70000 to 300000000 with no data written. The three bytes written after
  // that lie in one chunk near the end, which makes three stored chunks: the two kept from before
  // and this one.
  ASSERT_W32(p.seek(file, big, 0), 0);
  ASSERT_W32(p.write(file, nullptr, 0, &count), 0);
  ASSERT_W32(p.seek(file, big - 3, 0), 0);
  ASSERT_W32(p.write(file, "END", 3, &count), 0);
  EntryInfo info{};
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  EXPECT_EQ(info.size, big);
  char buffer[16];
  // The read straddles the old cut: two bytes from before it and two from after. If the cut had
  // changed the size and left the old data in the chunk, growing the entry again would bring those
  // bytes back.
  ASSERT_W32(p.seek(file, 69998, 0), 0);
  ASSERT_W32(p.read(file, buffer, 4, &count), 0);
  EXPECT_EQ(std::string(buffer, 4), content.substr(69998, 2) + std::string(2, '\0'))
      << "the cut bytes do not come back";
  // The read starts 10 bytes before the end and asks for 16, so it returns 10: seven zeros from
  // the gap and then "END".
  ASSERT_W32(p.seek(file, big - 10, 0), 0);
  ASSERT_W32(p.read(file, buffer, 16, &count), 0);
  EXPECT_EQ(std::string(buffer, count), std::string(7, '\0') + "END");
  VolumeInfo vinfo{};
  vinfo.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p.volumeInformation(v, &vinfo), 0);
  // The used room is counted from the entry's size and not from what is stored: 300000000 bytes
  // round up to 292969 KB, although the container stays below 1 MiB.
  EXPECT_EQ(vinfo.usedKB, (big + 1023) / 1024);
  ASSERT_W32(p.closeFile(file), 0);
  ASSERT_W32(CloseVolume(v), 0);
  EXPECT_EQ(HostRows(Host("VAULT.VXV"), "SELECT count(*) FROM chunk"), std::vector<std::string>{"3"});
  EXPECT_LT(fs::file_size(Host("VAULT.VXV")), 1024u * 1024) << "the container holds only what was written";
}

// ---- The deleted area --------------------------------------------------------------

TEST_F(VolStoreTest, DeleteFilesTheEntryUnderDeletedStampedWithTheDeletionTime) {
  platform::UseManualClock(0, kT0);
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\DOCS\\A.DOC", "precious", 0x01), 0);
  // The clock moves between the write and the delete, so the two times differ by 60 seconds and it
  // is plain which one lands in the stamp and which in the pass-through bytes.
  platform::AdvanceClock(60000);
  // The name is given in small letters and the entry has the read-only bit, yet the delete goes
  // through. The copy keeps the stored spelling and its attributes, 0x21.
  ASSERT_W32(p.deleteEntry(v, "c\\docs\\a.doc"), 0);
  EntryInfo info{};
  EXPECT_W32(p.queryEntry(v, "C\\DOCS\\A.DOC", &info), ERROR_PATH_NOT_FOUND);
  ASSERT_W32(p.queryEntry(v, "DELETED\\C\\DOCS\\A.DOC", &info), 0);
  EXPECT_STREQ(info.name, "DELETED\\C\\DOCS\\A.DOC");
  EXPECT_EQ(StampOf(info), kT0 + 60 * platform::kFileTimeSecond);
  EXPECT_EQ(PassThroughTime(info, 8), kT0) << "the last-write time stays in the record";
  EXPECT_EQ(info.size, 8u);
  EXPECT_EQ(info.attributes, 0x21u);
  EXPECT_EQ(Get(v, "DELETED\\C\\DOCS\\A.DOC"), "precious");
  EXPECT_W32(p.deleteEntry(v, "C\\DOCS\\A.DOC"), ERROR_PATH_NOT_FOUND);
}

TEST_F(VolStoreTest, OlderDeletedCopiesStayRecoverableUnderNumberedNames) {
  platform::UseManualClock(0, kT0);
  uint32_t v = OpenVolume();
  // Each delete first moves the copy that holds the plain deleted name to a numbered one. After v2
  // is deleted, v1 is ;1; after v3, v2 is ;2 and v3 has the plain name. A higher number therefore
  // means a later copy.
  for (const char* version : {"v1", "v2", "v3"}) {
    ASSERT_W32(Put(v, "C\\F.TXT", version), 0);
    platform::AdvanceClock(1000);
    ASSERT_W32(p.deleteEntry(v, "C\\F.TXT"), 0);
  }
  EXPECT_EQ(Names(v, "DELETED*.*"),
            (std::vector<std::string>{"DELETED\\C\\F.TXT", "DELETED\\C\\F.TXT;1", "DELETED\\C\\F.TXT;2"}));
  EXPECT_EQ(Get(v, "DELETED\\C\\F.TXT"), "v3") << "the newest copy has the plain name";
  EXPECT_EQ(Get(v, "DELETED\\C\\F.TXT;2"), "v2");
  EXPECT_EQ(Get(v, "DELETED\\C\\F.TXT;1"), "v1");
  EntryInfo info{};
  ASSERT_W32(p.queryEntry(v, "DELETED\\C\\F.TXT;1", &info), 0);
  // The clock advances by one second before each delete, so v1 was deleted at one second. Its
  // stamp must survive the later move to the numbered name.
  EXPECT_EQ(StampOf(info), kT0 + 1 * platform::kFileTimeSecond) << "each keeps its own deletion time";

  // The purge destroys copies by name; numbers go on from the highest.
  ASSERT_W32(p.deleteEntry(v, "DELETED\\C\\F.TXT;1"), 0);
  ASSERT_W32(Put(v, "C\\F.TXT", "v4"), 0);
  ASSERT_W32(p.deleteEntry(v, "C\\F.TXT"), 0);
  EXPECT_EQ(Names(v, "DELETED*.*"),
            (std::vector<std::string>{"DELETED\\C\\F.TXT", "DELETED\\C\\F.TXT;2", "DELETED\\C\\F.TXT;3"}));
  EXPECT_EQ(Get(v, "DELETED\\C\\F.TXT;3"), "v3");
}

TEST_F(VolStoreTest, DestroyingADeletedEntryFreesItsRoomUnlessItIsOpen) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\BIG.DAT", std::string(300000, 'b')), 0);
  ASSERT_W32(p.deleteEntry(v, "C\\BIG.DAT"), 0);
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p.volumeInformation(v, &info), 0);
  // 300000 bytes round up to 293 KB. Filing an entry under DELETED changes its name and stamp but
  // frees no room; that takes the second delete further down.
  EXPECT_EQ(info.usedKB, (300000u + 1023) / 1024) << "a deleted copy still takes its room";
  uint32_t file = 0, taken = 0;
  ASSERT_W32(p.openFile(v, "DELETED\\C\\BIG.DAT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  // Destroying an entry is refused while a handle is open on it, even one that reads and denies
  // nothing. Filing a live entry is allowed with a handle open, because there the content stays.
  EXPECT_W32(p.deleteEntry(v, "DELETED\\C\\BIG.DAT"), ERROR_SHARING_VIOLATION);
  ASSERT_W32(p.closeFile(file), 0);
  ASSERT_W32(p.deleteEntry(v, "DELETED\\C\\BIG.DAT"), 0);
  ASSERT_W32(p.volumeInformation(v, &info), 0);
  EXPECT_EQ(info.usedKB, 0u);
  EXPECT_EQ(Names(v, "*"), std::vector<std::string>{});
  // The database is checked after the close to see that the chunk rows went with the entry. Rows
  // without an owner would take room that the volume information no longer shows.
  ASSERT_W32(CloseVolume(v), 0);
  EXPECT_EQ(HostRows(Host("VAULT.VXV"), "SELECT count(*) FROM chunk"), std::vector<std::string>{"0"});
}

TEST_F(VolStoreTest, AnOpenEntryMayBeDeletedAndItsHandleFollowsIt) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\OPEN.DAT", "open"), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "C\\OPEN.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  ASSERT_W32(p.deleteEntry(v, "C\\OPEN.DAT"), 0);
  // The handle stands for the entry and not for its old name. The write at position 4 lands behind
  // "open" in the filed copy and makes it "opened", and the query reports the new name.
  ASSERT_W32(p.seek(file, 4, 0), 0);
  ASSERT_W32(p.write(file, "ed", 2, &count), 0);
  EntryInfo info{};
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  EXPECT_STREQ(info.name, "DELETED\\C\\OPEN.DAT");
  ASSERT_W32(p.closeFile(file), 0);
  EXPECT_EQ(Get(v, "DELETED\\C\\OPEN.DAT"), "opened");
}

TEST_F(VolStoreTest, ADeletedNameTooLongForTheAreaIsShortenedAndNoCopyIsLost) {
  uint32_t v = OpenVolume();
  // 252 and 259 characters: "DELETED\" makes 260 and 267. Each is filed
  // under a name of 259 that ends in "~" and a hash of the whole name.
  for (size_t length : {size_t{252}, size_t{259}}) {
    SCOPED_TRACE(length);
    // The name is built to the exact length: two characters for "C\" and the rest filler. The
    // area's prefix adds eight, so 252 is the shortest length that no longer fits in 259.
    const std::string name = "C\\" + std::string(length - 2, 'x');
    ASSERT_W32(Put(v, name.c_str(), "long"), 0);
    ASSERT_W32(p.deleteEntry(v, name.c_str()), 0);
    EXPECT_TRUE(Names(v, "C\\*").empty()) << "nothing stays among the live entries";
    const std::vector<std::string> deleted = Names(v, "DELETED*.*");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].size(), 259u);
    EXPECT_EQ(deleted[0].rfind("DELETED\\C\\xxx", 0), 0u) << deleted[0];
    // The mark at index 250 leaves eight characters for the hash, which together make the full
    // 259. What comes before it is the prefix and the first 242 characters of the entry's own
    // name.
    EXPECT_EQ(deleted[0][250], '~') << deleted[0];
    EXPECT_EQ(Get(v, deleted[0].c_str()), "long");
    // The copy is destroyed so that the next length starts with an empty area and can again expect
    // exactly one name.
    ASSERT_W32(p.deleteEntry(v, deleted[0].c_str()), 0);
  }
  // Two names that agree in their first 250 characters get distinct names.
  const std::string a = "C\\" + std::string(255, 'z') + "A", b = "C\\" + std::string(255, 'z') + "B";
  ASSERT_W32(Put(v, a.c_str(), "a"), 0);
  ASSERT_W32(Put(v, b.c_str(), "b"), 0);
  ASSERT_W32(p.deleteEntry(v, a.c_str()), 0);
  ASSERT_W32(p.deleteEntry(v, b.c_str()), 0);
  const std::vector<std::string> both = Names(v, "DELETED*.*");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(Get(v, both[0].c_str()) + Get(v, both[1].c_str()), both[0] < both[1] ? "ab" : "ba");

  // An older copy whose numbered name would not fit is numbered on a
  // shortened name, never discarded.
  const std::string fits = "C\\" + std::string(249, 'y');  // "DELETED\" + it = 259
  ASSERT_W32(Put(v, fits.c_str(), "old"), 0);
  ASSERT_W32(p.deleteEntry(v, fits.c_str()), 0);
  ASSERT_W32(Put(v, fits.c_str(), "new"), 0);
  ASSERT_W32(p.deleteEntry(v, fits.c_str()), 0);
  ASSERT_W32(Put(v, fits.c_str(), "newest"), 0);
  ASSERT_W32(p.deleteEntry(v, fits.c_str()), 0);
  EXPECT_EQ(Get(v, ("DELETED\\" + fits).c_str()), "newest") << "the latest copy keeps the plain name";
  std::vector<std::string> contents;
  // The pattern picks the three copies of this name; the two left over from the step before start
  // with 'z'. Their contents are collected and sorted, because the order of the shortened names
  // depends on the hash.
  for (const std::string& n : Names(v, "DELETED\\C\\y*")) {
    EXPECT_LE(n.size(), 259u) << n;
    contents.push_back(Get(v, n.c_str()));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"new", "newest", "old"}));
}

// ---- Finds ---------------------------------------------------------------------------

class VolStoreFindTest : public VolStoreTest {
 protected:
  // The base class must run first, since it mounts the drive that OpenVolume needs. The test body
  // starts with seven live entries and one in the deleted area.
  void SetUp() override {
    VolStoreTest::SetUp();
    v_ = OpenVolume();
    for (const char* name :
         {"$CFG", "$TYPES", "C\\DOCS\\A.DOC", "C\\DOCS\\B.TXT", "C\\DOCS\\SUB\\C.DOC", "C\\README", "D\\X.DOC"}) {
      // The content is the entry's own name, so its size is the length of the name: 7 for D\X.DOC.
      ASSERT_W32(Put(v_, name, name, 0x06), 0);  // hidden and system: never hidden from a find
    }
    ASSERT_W32(Put(v_, "C\\GONE.DOC", "gone"), 0);
    ASSERT_W32(p.deleteEntry(v_, "C\\GONE.DOC"), 0);
  }
  // The volume shared by the tests of this class. It was opened through the fixture's helper, so
  // the teardown closes it.
  uint32_t v_ = 0;
};

TEST_F(VolStoreFindTest, PatternsMatchWholeRelativeNamesAcrossDirectories) {
  // A pattern is matched against the whole relative name, and '*' runs across backslashes:
  // C\*\?.DOC finds C\DOCS\SUB\C.DOC. A '?' stands for one character, so C\DOCS\?.* does not reach
  // into SUB. A final ".*" also matches names with no dot, such as C\README.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*.*",
       {"$CFG", "$TYPES", "C\\DOCS\\A.DOC", "C\\DOCS\\B.TXT", "C\\DOCS\\SUB\\C.DOC", "C\\README", "D\\X.DOC",
        "DELETED\\C\\GONE.DOC"}},
      {"*.DOC", {"C\\DOCS\\A.DOC", "C\\DOCS\\SUB\\C.DOC", "D\\X.DOC", "DELETED\\C\\GONE.DOC"}},
      {"c\\docs\\*.doc", {"C\\DOCS\\A.DOC", "C\\DOCS\\SUB\\C.DOC"}},
      {"C\\DOCS\\?.*", {"C\\DOCS\\A.DOC", "C\\DOCS\\B.TXT"}},
      {"C\\*\\?.DOC", {"C\\DOCS\\A.DOC", "C\\DOCS\\SUB\\C.DOC"}},
      {"C\\README.*", {"C\\README"}},
      {"$*", {"$CFG", "$TYPES"}},
      {"DELETED*.*", {"DELETED\\C\\GONE.DOC"}},
      {"D*", {"D\\X.DOC", "DELETED\\C\\GONE.DOC"}},
      {"C\\DOCS\\A.DOC", {"C\\DOCS\\A.DOC"}},
      {"C\\DOCS", {}},
      {"*.XLS", {}},
  };
  // The lists are compared in order. D\X.DOC comes before DELETED\C\GONE.DOC, which fits comparing
  // letters as lower case: the backslash (0x5C) sorts before 'e' (0x65) but would sort after 'E'
  // (0x45).
  for (const Case& c : cases) {
    EXPECT_EQ(Names(v_, c.pattern), c.names) << c.pattern;
    // The mask does not filter: with 0x80 the walk must report the same names, although none of
    // these entries carries that bit.
    EXPECT_EQ(Names(v_, c.pattern, 0x80), c.names) << c.pattern << " with mask 0x80";
  }
}

TEST_F(VolStoreFindTest, FindNextFillsTheRecordOfFindFirstAndEndsWith18) {
  EntryInfo info{};
  uint32_t find = 0xDEAD;
  EXPECT_W32(p.findFirst(v_, "*.XLS", 0, &info, &find), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(find, 0u) << "no handle without a match";
  // A pattern with ".." is a bad parameter. The same part in an entry's name gives
  // ERROR_PATH_NOT_FOUND, so the two checks answer differently.
  EXPECT_W32(p.findFirst(v_, "..\\*", 0, &info, &find), ERROR_INVALID_PARAMETER);
  EXPECT_W32(p.findFirst(v_, "*", 0, nullptr, &find), ERROR_INVALID_PARAMETER);
  // findNext takes no record, so the one given here must stay valid for the whole walk. Later
  // matches are written into it.
  ASSERT_W32(p.findFirst(v_, "D\\*", 0, &info, &find), 0);
  EXPECT_STREQ(info.name, "D\\X.DOC");
  EXPECT_EQ(info.attributes, 0x26u);
  EXPECT_EQ(info.size, 7u);
  EXPECT_W32(p.findNext(find), ERROR_NO_MORE_FILES);
  // The end of a walk does not close the handle. It keeps giving the same answer until findClose,
  // after which the handle is invalid.
  EXPECT_W32(p.findNext(find), ERROR_NO_MORE_FILES) << "and again";
  EXPECT_W32(p.findClose(find), 0);
  EXPECT_W32(p.findClose(find), ERROR_INVALID_HANDLE);
}

TEST_F(VolStoreFindTest, AWalkCarriesOnWhileEntriesAreChanged) {
  EntryInfo info{};
  uint32_t find = 0;
  // The record is reused by the walk, and the assertion below pins the position at C\DOCS\A.DOC.
  // The changes that follow are chosen to lie on either side of it.
  ASSERT_W32(p.findFirst(v_, "C\\*", 0, &info, &find), 0);
  ASSERT_STREQ(info.name, "C\\DOCS\\A.DOC");
  // Mark, destroy and add entries as the recovery pass and the purge do.
  uint32_t attributes = 0xA0;
  ASSERT_W32(p.attributes(v_, "C\\DOCS\\A.DOC", 1, &attributes), 0);
  // B.TXT would have been the next match. Its delete files it under DELETED, where the pattern C\*
  // no longer reaches it, so the walk must pass over it without an error.
  ASSERT_W32(p.deleteEntry(v_, "C\\DOCS\\B.TXT"), 0);
  // AA.DOC sorts right after A.DOC, because '.' comes before 'A', so the walk still meets it.
  // C\A.DOC, added next, sorts before the position and must not appear.
  ASSERT_W32(Put(v_, "C\\DOCS\\AA.DOC", "after the position"), 0);
  ASSERT_W32(Put(v_, "C\\A.DOC", "before the position"), 0);
  std::vector<std::string> rest;
  while (p.findNext(find) == 0) rest.push_back(info.name);
  EXPECT_W32(p.findClose(find), 0);
  EXPECT_EQ(rest, (std::vector<std::string>{"C\\DOCS\\AA.DOC", "C\\DOCS\\SUB\\C.DOC", "C\\README"}));
}

// ---- Renames -------------------------------------------------------------------------

TEST_F(VolStoreTest, RenameMovesAnEntryAndRefusesAnExistingName) {
  platform::UseManualClock(0, kT0);
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "C\\A.TXT", "a"), 0);
  ASSERT_W32(Put(v, "C\\B.TXT", "b"), 0);
  uint32_t file = 0, taken = 0;
  // The entry is open during the rename. As with a delete, the handle stays with the entry, and
  // the query through it gives the new name.
  ASSERT_W32(p.openFile(v, "C\\A.TXT", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  ASSERT_W32(p.rename(v, "C\\A.TXT", "C\\NEW\\DIR\\A2.TXT"), 0) << "directories are made on the way";
  EntryInfo info{};
  ASSERT_W32(p.queryOpenEntry(file, &info), 0);
  EXPECT_STREQ(info.name, "C\\NEW\\DIR\\A2.TXT") << "an open handle follows its entry";
  ASSERT_W32(p.closeFile(file), 0);
  // The target differs from the existing name in case alone, and the renamed entry is a different
  // one, so the name counts as taken.
  EXPECT_W32(p.rename(v, "C\\B.TXT", "c\\new\\dir\\a2.txt"), ERROR_ALREADY_EXISTS);
  EXPECT_W32(p.rename(v, "C\\B.TXT", "C\\NEW"), ERROR_ALREADY_EXISTS) << "a directory's name is taken";
  // The target lies below the entry being renamed. An entry cannot act as a directory, so this is
  // a missing path.
  EXPECT_W32(p.rename(v, "C\\B.TXT", "C\\B.TXT\\UNDER"), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(p.rename(v, "C\\MISSING", "C\\X"), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(p.rename(v, "C\\NODIR\\MISSING", "C\\X"), ERROR_PATH_NOT_FOUND);
  EXPECT_W32(p.rename(v, "C\\B.TXT", "..\\OUT"), ERROR_PATH_NOT_FOUND);
  // Renaming an entry to its own name succeeds and changes nothing, as the list in the next check
  // shows.
  EXPECT_W32(p.rename(v, "C\\B.TXT", "C\\B.TXT"), 0);
  EXPECT_EQ(Names(v, "*"), (std::vector<std::string>{"C\\B.TXT", "C\\NEW\\DIR\\A2.TXT"}));
  EXPECT_EQ(Get(v, "C\\NEW\\DIR\\A2.TXT"), "a");

  // Out of the deleted area an entry is live again; into it, it is stamped.
  ASSERT_W32(p.deleteEntry(v, "C\\B.TXT"), 0);
  platform::AdvanceClock(7000);
  ASSERT_W32(p.rename(v, "DELETED\\C\\B.TXT", "C\\RESTORED.TXT"), 0);
  ASSERT_W32(p.queryEntry(v, "C\\RESTORED.TXT", &info), 0);
  EXPECT_EQ(StampOf(info), kT0) << "its last-write time again";
  ASSERT_W32(p.rename(v, "C\\RESTORED.TXT", "DELETED\\BY\\RENAME"), 0);
  ASSERT_W32(p.queryEntry(v, "DELETED\\BY\\RENAME", &info), 0);
  EXPECT_EQ(StampOf(info), kT0 + 7 * platform::kFileTimeSecond);
}

TEST_F(VolStoreTest, RenamingADirectoryMovesEveryEntryUnderIt) {
  uint32_t v = OpenVolume();
  // C\OLDER begins with the letters of C\OLD but is another directory. Matching the bare text
  // without the closing backslash would drag C\OLDER\C along with the move. Each entry holds its
  // original name as content, which shows afterwards what was moved where.
  for (const char* name : {"C\\OLD\\A", "C\\OLD\\SUB\\B", "C\\OLDER\\C", "C\\X"}) ASSERT_W32(Put(v, name, name), 0);
  // A directory cannot move below itself. The next refusals cover a target that is a directory,
  // one that is an entry, and one that lies below an entry.
  EXPECT_W32(p.rename(v, "C\\OLD", "C\\OLD\\SUB\\INSIDE"), ERROR_ACCESS_DENIED);
  EXPECT_W32(p.rename(v, "C\\OLD", "C\\OLDER"), ERROR_ALREADY_EXISTS);
  EXPECT_W32(p.rename(v, "C\\OLD", "C\\X"), ERROR_ALREADY_EXISTS);
  EXPECT_W32(p.rename(v, "C\\OLD", "C\\X\\NEW"), ERROR_PATH_NOT_FOUND);
  ASSERT_W32(p.rename(v, "c\\old", "C\\NEW\\PLACE"), 0);
  EXPECT_EQ(Names(v, "*"),
            (std::vector<std::string>{"C\\NEW\\PLACE\\A", "C\\NEW\\PLACE\\SUB\\B", "C\\OLDER\\C", "C\\X"}));
  // The content still gives the old name, so this is the same entry under a new name and the text
  // inside was left alone.
  EXPECT_EQ(Get(v, "C\\NEW\\PLACE\\SUB\\B"), "C\\OLD\\SUB\\B");
}

// ---- The parameter and volume information ------------------------------------------

// The host's free kilobytes under the drive.
uint64_t HostFreeKB(const std::string& path) {
  // The free blocks are those open to ordinary users, counted in units of f_frsize. A failed call
  // gives 0, which makes the comparisons in the tests below fail on any disk with room to speak
  // of.
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return 0;
  return uint64_t{s.f_bavail} * s.f_frsize / 1024;
}

TEST_F(VolStoreTest, TheParameterIsTheCapacityInMiBThatVolumeInformationReports) {
  struct Case {
    uint32_t argument;
    uint32_t parameter;
  } cases[] = {{3u << 8, 3}, {(3u << 8) | (0xFF & ~kOpenVolumeInspect), 3}, {0xFFFFFF00u, 0xFFFFFF}};  // bits not read
  // The second case sets the low bits except the inspecting one, which would turn the open into
  // one that cannot write. The parameter must still come out as 3, so those bits do not leak into
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    uint32_t v = OpenVolume(kStorePath, c.argument);
    ASSERT_W32(Put(v, "E.DAT", std::string(5000, 'e')), 0);
    VolumeInfo info{};
    info.size = VOLUME_INFO_SIZE;
    // The field is filled with 0xCC first, so the check for zeros below proves that the call
    // cleared it and did not merely find it empty.
    std::memset(info.provider2, 0xCC, sizeof info.provider2);
    ASSERT_W32(p.volumeInformation(v, &info), 0);
    EXPECT_EQ(info.size, VOLUME_INFO_SIZE);
    EXPECT_EQ(info.parameter, c.parameter);
    // 5000 / 1024 is a little under 4.9, which rounds up to 5.
    EXPECT_EQ(info.usedKB, 5u) << "5000 bytes, rounded up";
    if (c.parameter == 3) {
      EXPECT_EQ(info.totalKB, 3072u);
    } else {  // 16 TiB: the disk gives less
      // The total is the used room plus what the disk has free. Other programs use the disk
      // between the two measurements, so a difference of up to 65536 KB is accepted.
      EXPECT_NEAR(static_cast<double>(info.totalKB), static_cast<double>(5 + HostFreeKB(drive_.string())), 65536.0);
    }
    // This field is the free room, which has to agree with the other two figures in the same
    // record.
    EXPECT_EQ(info.provider1, info.totalKB - info.usedKB);
    uint32_t words[3];
    std::memcpy(words, info.provider0, sizeof words);
    EXPECT_EQ(words[0], 2u) << "the volume type";
    // The cases share one store and write the same name, so the count stays at one entry from pass
    // to pass.
    EXPECT_EQ(words[1], 1u) << "one entry";
    EXPECT_GT(words[2], 0u) << "the container's kilobytes";
    EXPECT_TRUE(std::all_of(std::begin(info.provider2), std::end(info.provider2), [](uint8_t b) { return b == 0; }));
    ASSERT_W32(CloseVolume(v), 0);
  }
}

TEST_F(VolStoreTest, WithoutAParameterTheCapacityIsWhatTheDriveCanGive) {
  uint32_t v = OpenVolume(kStorePath, 0);
  ASSERT_W32(Put(v, "E.DAT", std::string(2048, 'e')), 0);
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p.volumeInformation(v, &info), 0);
  EXPECT_EQ(info.parameter, 0u);
  EXPECT_EQ(info.usedKB, 2u);
  // With parameter 0 no limit is set, so the total is the 2 KB in use plus the free room of the
  // host's disk, within the same tolerance as above.
  EXPECT_NEAR(static_cast<double>(info.totalKB), static_cast<double>(2 + HostFreeKB(drive_.string())), 65536.0);
  // A record whose size field is not the expected one is refused before anything else is asked of
  // it.
  info.size = 0x120;
  EXPECT_W32(p.volumeInformation(v, &info), ERROR_BAD_LENGTH);
  EXPECT_W32(p.volumeInformation(v, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(VolStoreTest, WritesBeyondTheCapacityAreRefusedAndChangeNothing) {
  uint32_t v = OpenVolume(kStorePath, 1u << 8);  // 1 MiB
  ASSERT_W32(Put(v, "A.DAT", std::string(600 * 1024, 'a')), 0);
  uint32_t file = 0, taken = 0, count = 9;
  ASSERT_W32(p.openFile(v, "B.DAT", kReadWrite, ifs::ACTION_CREATEALWAYS, 0, &file, &taken), 0);
  // 600 KiB and 424 KiB make exactly the 1024 KiB of the capacity, so the limit itself is allowed
  // and the next single byte is refused.
  const std::string b(424 * 1024, 'b');
  ASSERT_W32(p.write(file, b.data(), static_cast<uint32_t>(b.size()), &count), 0) << "exactly the capacity";
  EXPECT_W32(p.write(file, "!", 1, &count), ERROR_DISK_FULL);
  EXPECT_EQ(count, 0u);
  // The seek past the end succeeds, since a position takes no room. The size change at that
  // position would add 100 bytes to a full store and is refused.
  ASSERT_W32(p.seek(file, 424 * 1024 + 100, 0), 0);
  EXPECT_W32(p.write(file, nullptr, 0, &count), ERROR_DISK_FULL) << "growing by a size change too";
  ASSERT_W32(p.seek(file, 0, 0), 0);
  ASSERT_W32(p.write(file, "B", 1, &count), 0) << "overwriting needs no room";
  ASSERT_W32(p.closeFile(file), 0);
  // The first byte comes from the overwrite and the rest from the first write, so neither refused
  // call changed the content or the size.
  EXPECT_EQ(Get(v, "B.DAT"), "B" + b.substr(1));
  ASSERT_W32(p.deleteEntry(v, "A.DAT"), 0);
  // The first delete files the entry, where it still counts against the capacity. After this
  // second one 424 KiB are in use, and the 600 KiB below fit again.
  ASSERT_W32(p.deleteEntry(v, "DELETED\\A.DAT"), 0);
  ASSERT_W32(Put(v, "C.DAT", std::string(600 * 1024, 'c')), 0) << "room freed by the purge can be used";
}

// A write refused before it changes anything (beyond the capacity) leaves
// the writes to a marked copy that wait for their commit point as they
// are: the clear commits them.
TEST_F(VolStoreTest, ARefusedWriteKeepsTheWritesThatWaitForTheirCommit) {
  uint32_t v = OpenVolume(kStorePath, 1u << 8);  // 1 MiB
  ASSERT_W32(Put(v, "M.DAT", std::string(100000, 'm')), 0);
  // The 0x80 bit marks the entry as being updated. Writes made from now on wait, and clearing the
  // bit further down is what commits them.
  uint32_t attributes = 0x80;
  ASSERT_W32(p.attributes(v, "M.DAT", 1, &attributes), 0);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "M.DAT", kReadWrite, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  const std::string patch(30000, 'p'), big(1u << 20, 'b');
  ASSERT_W32(p.write(file, patch.data(), static_cast<uint32_t>(patch.size()), &count), 0);
  // The handle stands at 30000, so a piece of 1 MiB would end beyond the capacity of 1 MiB. This
  // has to be noticed before anything changes: undoing a half-made write could throw away the
  // 30000 bytes that are waiting.
  EXPECT_W32(p.write(file, big.data(), static_cast<uint32_t>(big.size()), &count), ERROR_DISK_FULL);
  ASSERT_W32(p.closeFile(file), 0);
  attributes = 0;
  EXPECT_W32(p.attributes(v, "M.DAT", 1, &attributes), 0) << "the waiting writes were not lost";
  ASSERT_W32(CloseVolume(v), 0);
  // The store is closed and opened again so that the content is read from what was committed. It
  // is the 30000 bytes of the patch followed by the remaining 70000 of the original.
  uint32_t again = OpenVolume();
  EXPECT_EQ(Get(again, "M.DAT"), patch + std::string(70000, 'm'));
}

// A write through one handle follows what another call did to the entry
// since that handle's last write: emptied by a replacing open, the entry
// takes the size the next write gives it, not the one it had.
TEST_F(VolStoreTest, AWriteFollowsAReplaceMadeBesideItsHandle) {
  uint32_t v = OpenVolume();
  uint32_t first = 0, second = 0, taken = 0, count = 0;
  ASSERT_W32(p.openFile(v, "R.DAT", kReadWrite, ifs::ACTION_CREATEALWAYS, 0, &first, &taken), 0);
  const std::string longer(100000, 'l');
  ASSERT_W32(p.write(first, longer.data(), static_cast<uint32_t>(longer.size()), &count), 0);
  // The second open empties the entry while the first handle is still open at position 100000. A
  // size remembered by the first handle would now be out of date.
  ASSERT_W32(p.openFile(v, "R.DAT", kReadWrite, ifs::ACTION_REPLACEEXISTING, 0, &second, &taken), 0);
  EXPECT_EQ(taken, static_cast<uint32_t>(ifs::ACTION_REPLACED));
  ASSERT_W32(p.seek(first, 0, 0), 0);
  ASSERT_W32(p.write(first, "short", 5, &count), 0);
  EXPECT_W32(p.closeFile(second), 0);
  EXPECT_W32(p.closeFile(first), 0);
  // With the old size, the entry would come out as 100000 bytes that start with "short". The
  // expected five bytes show that the write used the entry's present size.
  EXPECT_EQ(Get(v, "R.DAT"), "short");
}

// ---- One store, one user -----------------------------------------------------------

// Another engine's provider (a child process with its own copy of the
// provider and the drive) holds the store: this one is refused, under any
// spelling of the path, until that one closes it; the holder record names
// the holder while it holds the store and goes with it.
TEST_F(VolStoreTest, AStoreThatAnotherProcessHoldsIsRefusedUntilItIsClosed) {
  // The child opens with argument 0, which does not create anything, so the store has to exist
  // first. It is closed again at once, or this process would be the holder.
  ASSERT_W32(CloseVolume(OpenVolume()), 0);  // the store exists; nothing here holds it
  const std::string record = Host("VAULT.VXV-holder");
  uint32_t held = 0;
  vaultix::testing::ChildHolder other;
  ASSERT_W32(other.Start([&] { return p.openVolume(kStorePath, 0, &held); }, [&] { return p.closeVolume(held); }), 0);
  // The line break is part of the expected text, so the whole number must match: a pid of 12 does
  // not pass for 123. A find for the text at position 0 serves as a test for the beginning of the
  // record.
  const std::string holder = "pid=" + std::to_string(other.pid()) + "\n";
  EXPECT_EQ(ReadWhole(record).rfind(holder, 0), 0u) << ReadWhole(record);

  for (const char* path : {kStorePath, "c:\\vault.vxv"}) {
    uint32_t v = 0xDEAD;
    EXPECT_W32(p.openVolume(path, 0, &v), ERROR_SHARING_VIOLATION) << path;
    EXPECT_EQ(v, 0u);
  }
  EXPECT_EQ(ReadWhole(record).rfind(holder, 0), 0u) << "a refused open leaves the holder's record alone";
  // Refused opens must not leave a half-open volume that still counts.
  EXPECT_EQ(OpenVolumeCount(), 0u);

  ASSERT_W32(other.Release(), 0);
  EXPECT_FALSE(fs::exists(record)) << "the record goes with the holder's close";
  uint32_t v = 0;
  ASSERT_W32(p.openVolume(kStorePath, 0, &v), 0) << "the store is free again";
  // This open goes straight to the provider, because the fixture's helper would add the create
  // flag. The handle is put on the list by hand so that the teardown closes it.
  volumes_.push_back(v);
  EXPECT_EQ(ReadWhole(record).rfind("pid=" + std::to_string(getpid()) + "\n", 0), 0u) << ReadWhole(record);
}

TEST_F(VolStoreTest, AHolderThatDiesLetsTheStoreGo) {
  ASSERT_W32(CloseVolume(OpenVolume()), 0);
  uint32_t held = 0;
  vaultix::testing::ChildHolder other;
  ASSERT_W32(other.Start([&] { return p.openVolume(kStorePath, 0, &held); }, [&] { return p.closeVolume(held); }), 0);
  uint32_t v = 0;
  EXPECT_W32(p.openVolume(kStorePath, 0, &v), ERROR_SHARING_VIOLATION);
  // Killing the child means that its close function does not run, so neither the hold nor the
  // record is given up in the ordinary way.
  other.Kill();
  EXPECT_TRUE(fs::exists(Host("VAULT.VXV-holder"))) << "a holder that died leaves its record";
  // The record is still there and the open succeeds all the same. The record names a holder, but
  // its presence alone does not keep the store locked.
  ASSERT_W32(p.openVolume(kStorePath, 0, &v), 0);
  volumes_.push_back(v);
  EXPECT_EQ(ReadWhole(Host("VAULT.VXV-holder")).rfind("pid=" + std::to_string(getpid()) + "\n", 0), 0u)
      << "the new holder's record replaces the dead one's";
}

// An inspecting open reads a store that another process holds, takes no
// hold and writes nothing (not even a holder record); every call that would
// change the store answers 5 through it and leaves the container as it
// was, byte for byte; a plain open beside the holder is still refused.
TEST_F(VolStoreTest, AnInspectingOpenReadsBesideTheHolderAndChangesNothing) {
  {
    uint32_t v = OpenVolume();
    ASSERT_W32(Put(v, "$CFG", "settings"), 0);
    ASSERT_W32(Put(v, "C\\A.TXT", "content"), 0);
    ASSERT_W32(Put(v, "C\\OLD.TXT", "old"), 0);
    ASSERT_W32(p.deleteEntry(v, "C\\OLD.TXT"), 0);
    // The volume is closed so that the child can take the hold. The store then has live entries
    // and one in the deleted area for the calls below to aim at.
    ASSERT_W32(CloseVolume(v), 0);
  }
  const std::string record = Host("VAULT.VXV-holder");
  uint32_t held = 0;
  vaultix::testing::ChildHolder other;
  ASSERT_W32(other.Start([&] { return p.openVolume(kStorePath, 0, &held); }, [&] { return p.closeVolume(held); }), 0);
  const std::string holderRecord = ReadWhole(record);
  ASSERT_EQ(holderRecord.rfind("pid=" + std::to_string(other.pid()) + "\n", 0), 0u) << holderRecord;

  uint32_t plain = 0xDEAD;
  EXPECT_W32(p.openVolume(kStorePath, 0, &plain), ERROR_SHARING_VIOLATION);
  uint32_t volume = 0;
  // The inspecting flag and a parameter can be combined, as the parameter lies above the low eight
  // bits. This volume is not on the fixture's list and is closed by hand below.
  ASSERT_W32(p.openVolume(kStorePath, kOpenVolumeInspect | (7u << 8), &volume), 0);
  EXPECT_EQ(Get(volume, "$CFG"), "settings");
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p.volumeInformation(volume, &info), 0);
  EXPECT_EQ(info.parameter, 7u) << "the inspecting volume keeps its own parameter";

  // The text covers what a change could touch: the container's bytes, the names of the files
  // beside it, the entries with their content, and the answer for a name that must stay absent. A
  // stray journal file would show as well.
  auto state = [&] {
    std::string text = ReadWhole(Host("VAULT.VXV")) + "\n";
    for (const std::string& name : HostFiles()) text += name + "\n";
    for (const auto& [name, entry] : Snapshot(volume)) text += name + ": " + entry + "\n";
    EntryInfo absent{};
    text += "new: " + std::to_string(p.queryEntry(volume, "C\\NEW.TXT", &absent));
    return text;
  };
  const std::string before = state();
  // This makes sure the description really holds the deleted entry. A snapshot that came back
  // empty would equal itself after each call and prove nothing.
  ASSERT_NE(before.find("DELETED\\C\\OLD.TXT: "), std::string::npos) << before;
  for (const vaultix::testing::ChangingCall& c :
       vaultix::testing::ChangingCalls("C\\A.TXT", "DELETED\\C\\OLD.TXT", "C\\NEW.TXT")) {
    EXPECT_W32(c.call(p, volume), ERROR_ACCESS_DENIED) << c.what;
    // The state is taken again after each call, so a failure names the very call that changed
    // something.
    EXPECT_EQ(state(), before) << c.what << " changed the store";
  }
  EXPECT_EQ(ReadWhole(record), holderRecord) << "the inspecting open left the holder's record alone";
  ASSERT_W32(p.closeVolume(volume), 0);
  EXPECT_EQ(ReadWhole(record), holderRecord) << "closing it removed nothing";
  EXPECT_W32(p.openVolume(kStorePath, 0, &plain), ERROR_SHARING_VIOLATION) << "the holder still holds the store";
  ASSERT_W32(other.Release(), 0);
}

// An inspecting open never makes a store, whatever else its argument asks,
// and holds nothing: a holding open of this provider beside it gets the
// store and writes through its own connection.
TEST_F(VolStoreTest, AnInspectingOpenMakesNothingAndHoldsNothing) {
  uint32_t v = 0xDEAD;
  // The two flags contradict each other, and the inspecting one wins: the missing store is
  // reported as such and the drive stays empty.
  EXPECT_W32(p.openVolume("C:\\NONE.VXV", kOpenVolumeInspect | kOpenVolumeCreate, &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(HostFiles(), std::vector<std::string>{});

  ASSERT_W32(CloseVolume(OpenVolume()), 0);
  uint32_t inspecting = 0;
  ASSERT_W32(p.openVolume(kStorePath, kOpenVolumeInspect, &inspecting), 0);
  EXPECT_FALSE(fs::exists(Host("VAULT.VXV-holder")));
  // Two ordinary opens of one path share a store, but an inspecting one has to stay apart.
  // Otherwise the holding open would be handed a connection that cannot write.
  uint32_t holding = OpenVolume();
  ASSERT_NE(holding, 0u);
  ASSERT_W32(Put(holding, "A", "written beside the inspecting volume"), 0);
  // The inspecting volume was opened before this entry was written and sees it all the same, so it
  // does not work from a copy made at its opening.
  EXPECT_EQ(Get(inspecting, "A"), "written beside the inspecting volume");
  EXPECT_W32(Put(inspecting, "B", "x"), ERROR_ACCESS_DENIED) << "the holder's connection is not the inspector's";
  EXPECT_W32(p.closeVolume(inspecting), 0);
}

// An inspecting read takes SQLite's shared lock: while another connection
// has changed the store without committing it reads the committed state;
// while another writes the container (its exclusive lock) the read waits
// and then answers 32 rather than reading beside it.
TEST_F(VolStoreTest, AnInspectingReadSeesOnlyCommittedStates) {
  const std::string committed(100000, 'c');  // two chunks
  uint32_t holding = OpenVolume();
  ASSERT_W32(Put(holding, "A", committed), 0);
  uint32_t volume = 0;
  ASSERT_W32(p.openVolume(kStorePath, kOpenVolumeInspect, &volume), 0);
  sqlite3* other = nullptr;
  // This second connection uses the host's own SQLite, which lets the test put the container into
  // lock states at moments of its choosing.
  ASSERT_EQ(sqlite3_open(Host("VAULT.VXV").c_str(), &other), SQLITE_OK);
  auto exec = [&](const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); };

  // BEGIN IMMEDIATE takes the reserved lock, which still lets others read. The updates would zero
  // the content and cut the size to 5, so a read that saw any of them would differ from the
  // committed text.
  ASSERT_EQ(exec("BEGIN IMMEDIATE; UPDATE chunk SET data = zeroblob(length(data)); UPDATE entry SET size = 5"),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  EXPECT_EQ(Get(volume, "A"), committed) << "an uncommitted change is not seen";
  ASSERT_EQ(exec("ROLLBACK"), SQLITE_OK);

  uint32_t file = 0, taken = 0;
  // The entry is opened before the exclusive lock is taken, so the refusal below belongs to the
  // read and not to the open.
  ASSERT_W32(p.openFile(volume, "A", kReadOnly, ifs::ACTION_OPENEXISTING, 0, &file, &taken), 0);
  ASSERT_EQ(exec("BEGIN EXCLUSIVE"), SQLITE_OK) << sqlite3_errmsg(other);
  char buffer[16];
  uint32_t count = 0xDEAD;
  EXPECT_W32(p.read(file, buffer, sizeof buffer, &count), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(exec("ROLLBACK"), SQLITE_OK);
  // The same handle works again once the lock is gone: a read refused for a lock does not spoil
  // it.
  EXPECT_W32(p.read(file, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(std::string(buffer, count), std::string(sizeof buffer, 'c'));
  EXPECT_W32(p.closeFile(file), 0);
  sqlite3_close(other);
  EXPECT_W32(p.closeVolume(volume), 0);
}

// Cuts the store off at its first write of the container itself (its
// journal written and synced), copying container and journal to
// CRASH.VXV as the disk holds them: a store whose holder died mid-change.
uint32_t CrashAtFirstContainerWrite(VfsChange change, const char* path, void* context) {
  // The path in the context doubles as the state: it names the folder until the crash and is empty
  // afterwards. From then on all further changes fail, so the store cannot tidy up after itself.
  auto* folder = static_cast<fs::path*>(context);
  if (folder->empty()) return 21;  // crashed already: the disk is gone
  // The comparison with the container's exact path lets writes to the journal through, since that
  // has another name. The copies are thus made when the journal is complete and the container is
  // about to be changed.
  if (change != VfsChange::kWrite || std::string(path) != kStorePath) return 0;
  fs::copy_file(*folder / "VAULT.VXV", *folder / "CRASH.VXV");
  fs::copy_file(*folder / "VAULT.VXV-journal", *folder / "CRASH.VXV-journal");
  // Clearing the path marks the crash and keeps the copies from being made twice. The write that
  // triggered it is refused as well, so it does not reach the original either.
  folder->clear();
  return 21;
}

// Putting right a change cut short writes the container: an inspecting
// open refuses such a store with 5 and leaves it as it is, journal and
// all; a holding open recovers it, and inspecting works from then on.
TEST_F(VolStoreTest, AnInspectingOpenRefusesAStoreThatNeedsRecoveryAndWritesNothing) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "A", "committed"), 0);
  // The hook clears this path when it fires, so it gets a copy and the fixture's own drive_ stays
  // intact.
  fs::path folder = drive_;
  SetVfsFaultHook(CrashAtFirstContainerWrite, &folder);
  EXPECT_NE(Put(v, "A", "cut short"), 0u);
  SetVfsFaultHook(nullptr, nullptr);
  ASSERT_W32(CloseVolume(v), 0);
  // The empty path shows that the hook fired, and the copied journal that there is something to
  // recover. Without both, the refusal below would have some other cause.
  ASSERT_TRUE(folder.empty()) << "the change was not cut off";
  ASSERT_TRUE(fs::exists(Host("CRASH.VXV-journal")));
  // Both files are kept as they were before the inspecting open, so that the comparison afterwards
  // covers each byte of the container and the journal.
  const std::string container = ReadWhole(Host("CRASH.VXV")), journal = ReadWhole(Host("CRASH.VXV-journal"));

  uint32_t inspecting = 0xDEAD;
  EXPECT_W32(p.openVolume("C:\\CRASH.VXV", kOpenVolumeInspect, &inspecting), ERROR_ACCESS_DENIED);
  EXPECT_EQ(inspecting, 0u);
  EXPECT_EQ(ReadWhole(Host("CRASH.VXV")), container);
  EXPECT_EQ(ReadWhole(Host("CRASH.VXV-journal")), journal);
  EXPECT_FALSE(fs::exists(Host("CRASH.VXV-holder")));

  // A holding open may write, so SQLite rolls the interrupted change back from the journal. The
  // entry has its earlier content again, and the inspecting open that was refused now succeeds.
  uint32_t holding = OpenVolume("C:\\CRASH.VXV");
  EXPECT_EQ(Get(holding, "A"), "committed");
  ASSERT_W32(CloseVolume(holding), 0);
  ASSERT_W32(p.openVolume("C:\\CRASH.VXV", kOpenVolumeInspect, &inspecting), 0);
  EXPECT_EQ(Get(inspecting, "A"), "committed");
  EXPECT_W32(p.closeVolume(inspecting), 0);
}

// A reader's shared lock lasts a moment: the holder's commit waits for it
// instead of failing the write.
TEST_F(VolStoreTest, TheHoldersWriteWaitsForAReaderThatFinishes) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "A", "before"), 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(Host("VAULT.VXV").c_str(), &reader), SQLITE_OK);
  // A plain BEGIN takes no lock yet; the SELECT takes the shared one, and the open transaction
  // keeps it until the COMMIT. A writer can prepare its change meanwhile but cannot finish it.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM entry", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is let go after 100 ms from another thread, because this one is by then inside the
  // Put that waits for it.
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_W32(Put(v, "A", "after"), 0);
  // The thread uses the reader's connection, so it must have finished before that is closed.
  finish.join();
  sqlite3_close(reader);
  EXPECT_EQ(Get(v, "A"), "after");
}

// SQLite's locks on the container are real: while another connection (the
// host's own SQLite here, whose record locks meet the file service's region
// locks) writes or reads, the store's changes answer 32 instead of writing
// beside it, and nothing of them lands.
TEST_F(VolStoreTest, TheContainersSqliteLocksConflictWithAnotherConnection) {
  uint32_t v = OpenVolume();
  ASSERT_W32(Put(v, "A", "before"), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Host("VAULT.VXV").c_str(), &other), SQLITE_OK);
  auto exec = [&](const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); };
  struct Case {
    const char* what;
    const char* begin;  // the other connection's transaction, held while the store writes
  } cases[] = {
      {"the other connection is about to write (reserved)", "BEGIN IMMEDIATE"},
      {"the other connection writes (exclusive)", "BEGIN EXCLUSIVE"},
      {"the other connection reads (shared)", "BEGIN; SELECT count(*) FROM entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(exec(c.begin), SQLITE_OK) << sqlite3_errmsg(other);
    // Both a new name and an existing one are tried, since creating an entry and replacing its
    // content must each be refused whole.
    EXPECT_W32(Put(v, "B", "while the other holds its lock"), ERROR_SHARING_VIOLATION);
    EXPECT_W32(Put(v, "A", "changed"), ERROR_SHARING_VIOLATION);
    // The lock has to go before the checks, because they read through the store and an exclusive
    // lock would refuse the reads as well.
    ASSERT_EQ(exec("ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(Names(v, "*"), std::vector<std::string>{"A"}) << "nothing of the refused writes landed";
    EXPECT_EQ(Get(v, "A"), "before");
  }
  // Both ways: while the store is idle the other connection may write.
  ASSERT_EQ(exec("BEGIN IMMEDIATE; ROLLBACK"), SQLITE_OK) << sqlite3_errmsg(other);
  sqlite3_close(other);
  // After all the refusals the store must still be able to write. The integrity check at the end
  // then covers what the interrupted attempts left in the container.
  ASSERT_W32(Put(v, "B", "after"), 0);
  EXPECT_EQ(Get(v, "B"), "after");
  ASSERT_W32(CloseVolume(v), 0);
  EXPECT_EQ(HostRows(Host("VAULT.VXV"), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace vaultix::volstore::testing
