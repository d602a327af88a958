// The directory store provider VXDir95 on a test machine: the module and
// its device, opening store folders, the confinement of names, the
// deleted area's layout on the host, find patterns, handles, files, times,
// attributes on the host, volume information, running out of memory, and
// several threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fsd/host_fsd.h"
#include "platform/heap.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/ring0_io.h"
#include "platform/processor.h"
#include "platform/vxdldr.h"
#include "providers/dir_store/dir_store.h"
#include "tests/providers/provider_fixture.h"
#include "tests/support/concurrent_threads.h"
#include "tests/support/heap_check.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using testing::GetEntry;
using testing::PutEntry;
using testing::StampOf;

// Drives the directory store provider through its function table on a test machine, and checks the
// results a second time on the host files behind the drive. The fixture loads the module, fetches
// the table and opens C:\VAULT; the tests then hand volume, file and find handles from slot to
// slot and compare the error numbers that come back. The fixture's volume stays open meanwhile, so
// its $LOCK file and one ring-0 handle turn up in listings and counts. A test that closes this
// volume sets v_ to 0, which keeps the teardown from closing it again. Later tests add threads,
// failing allocations and child processes that compete for a store.
constexpr const char* kModule = "VXDir95.VXD";
// The number under which the loaded device is found: for its table, for direct service calls and
// for unloading.
constexpr uint16_t kDeviceId = 0xCAF1;
// Eight characters, nine with the backslash before a name; the length limits further down are
// worked out from this.
constexpr const char* kStore = "C:\\VAULT";

// Whole seconds, as the store's times are kept.
constexpr uint64_t Seconds(uint64_t s) { return platform::kFileTimeUnixEpoch + s * platform::kFileTimeSecond; }

class DirStoreTest : public ::testing::Test {
 protected:
  // The order is needed: the module file has to be in place before the device is loaded, the
  // device before its table can be fetched, and the folder before the volume, since openVolume
  // answers 3 for a folder that does not exist.
  void SetUp() override {
    ASSERT_TRUE(testing::ModuleBuilt(kModule)) << kModule << " not built in " << testing::BuiltModuleDir();
    machine_.InstallModule(kModule, testing::ModuleDosPath(kModule));
    fs::create_directories(Host(""));
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    ASSERT_W32(vmm::VXDLDR_LoadDevice(testing::ModuleDosPath(kModule).c_str(), vmm::VXDLDR_INIT_DEVICE, &ddb_), 0)
        << platform::LastLoadErrorText();
    p_ = testing::ProviderTable(kDeviceId);
    ASSERT_NE(p_, nullptr);
    ASSERT_W32(p_->openVolume(kStore, 0, &v_), 0);
  }

  void TearDown() override {
    // Googletest runs this after a failed set-up too, hence both checks: p_ is null without a
    // table or after a test unloaded the module, and v_ is 0 when no volume is open.
    if (p_ != nullptr && v_ != 0) p_->closeVolume(v_);
  }

  // The host path of `name` inside the store folder.
  std::string Host(const std::string& name) {
    // Turns the backslashes of a store name into slashes, so "C\A.TXT" becomes C/A.TXT below the
    // store folder; an empty name gives the folder itself. Case is kept, so names must be spelled
    // as they are on the host.
    std::string path = machine_.HostPath(kStore);
    if (name.empty()) return path;
    path += "/";
    for (char c : name) path.push_back(c == '\\' ? '/' : c);
    return path;
  }

  // A file that cannot be read fails the test but does not stop it.
  std::string HostBytes(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(testing::ReadHostFile(Host(name), &bytes)) << Host(name);
    return bytes;
  }

  // Every entry a find of `pattern` reports, in order.
  std::vector<std::string> FindAll(const char* pattern, uint32_t mask = 0, uint32_t* firstResult = nullptr) {
    std::vector<std::string> names;
    // findNext takes just the handle and fills this same record again, so the record has to live
    // until the find is closed.
    EntryInfo info{};
    uint32_t find = 0;
    uint32_t r = p_->findFirst(v_, pattern, mask, &info, &find);
    if (firstResult != nullptr) *firstResult = r;
    // A pattern without a match ends here, with nothing to close. The caller sees an empty list,
    // and the reason if it passed firstResult.
    if (r != 0) return names;
    // findFirst has already delivered an entry, so the record is read before findNext is called.
    do {
      names.push_back(info.name);
    } while (p_->findNext(find) == 0);
    EXPECT_W32(p_->findClose(find), 0);
    return names;
  }

  // Drops order and repeats, so a test that must notice an entry reported twice counts the result
  // of FindAll instead.
  std::set<std::string> FindSet(const char* pattern, uint32_t mask = 0) {
    std::vector<std::string> all = FindAll(pattern, mask);
    return {all.begin(), all.end()};
  }

  // The third argument selects the direction: 0 reads into the variable, 1 sets from it, and 2 is
  // refused with 87.
  uint32_t Attributes(const char* name) {
    uint32_t a = 0;
    EXPECT_W32(p_->attributes(v_, name, 0, &a), 0) << name;
    return a;
  }

  testing::TestMachine machine_;
  const vxd::DeviceDescriptor* ddb_ = nullptr;
  const StorageProvider* p_ = nullptr;
  // 0 stands for no open volume.
  uint32_t v_ = 0;
};

// ---- The module -------------------------------------------------------------

TEST_F(DirStoreTest, DeviceAnswersServiceZeroWithTheTableAndLeavesUnusedSlotsInvalid) {
  ASSERT_NE(ddb_, nullptr);
  EXPECT_EQ(ddb_->deviceId, kDeviceId);
  // Eight characters padded with a blank; the length is given so that the comparison does not
  // depend on a terminator.
  EXPECT_EQ(std::string(ddb_->name, 8), "VXDIR95 ");
  vxd::ServiceRegisters regs{};
  vmm::VxDCall(kDeviceId, 0, &regs);
  EXPECT_FALSE(regs.carry);
  EXPECT_EQ(regs.eax, PROVIDER_INTERFACE_VERSION);
  // Service 0 returns the very table that the fixture got by device number.
  EXPECT_EQ(regs.edx, reinterpret_cast<uintptr_t>(p_));
  // The registers are used again with carry still clear from the first call, so a set carry comes
  // from this one.
  vmm::VxDCall(kDeviceId, 1, &regs);
  EXPECT_TRUE(regs.carry) << "the device has one service";

  // Unused slots can be called and answer 1, so a caller need not test them for null.
  EXPECT_W32(p_->slot5(v_, 0), 1);
  EXPECT_W32(p_->slot18(v_, 0), 1);
  EXPECT_W32(p_->slot21(v_, 0), 1);
  EXPECT_W32(p_->slot22(v_), 1);
  EXPECT_W32(p_->slot23(v_, 0), 1);
}

// The volume is closed first, which leaves the file as the one thing that can hold the module. The
// unload answers 5 until that file is closed, and then succeeds.
TEST_F(DirStoreTest, RefusesToUnloadWhileAHandleIsOpen) {
  uint32_t file = 0, taken = 0;
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  ASSERT_W32(p_->closeVolume(v_), 0);
  v_ = 0;
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(kDeviceId, nullptr), 5) << "a file is still open";
  EXPECT_W32(p_->closeFile(file), 0);
  EXPECT_W32(vmm::VXDLDR_UnloadDevice(kDeviceId, nullptr), 0);
  p_ = nullptr;  // the module may be gone
}

// ---- Opening a store ----------------------------------------------------------

struct StorePathCase {
  const char* path;
  uint32_t expected;
};

TEST_F(DirStoreTest, OpenVolumeTakesExistingFoldersOnlyAndCreatesNothing) {
  machine_.WriteFile("C:\\PLAIN.TXT", "a file, not a folder");
  // Holds VAULT/$LOCK already, because the fixture's volume is open; that file therefore cancels
  // out in the comparison at the end.
  const auto before = testing::HostFiles(machine_.HostPath("C:\\"));
  // Three kinds of refusal: 3 for a well-formed path with no folder behind it, a plain file
  // included; 87 for a path that lacks the drive or the root, is empty or has a wildcard; and
  // ERROR_INVALID_DRIVE for a drive that is not there. Case and a final backslash make no
  // difference.
  const StorePathCase cases[] = {
      {"C:\\VAULT", 0},
      {"c:\\vault\\", 0},
      {"C:\\", 0},
      {"C:\\NOWHERE", 3},
      {"C:\\NOWHERE\\VAULT", 3},
      {"C:\\PLAIN.TXT", 3},
      {"VAULT", 87},
      {"C:VAULT", 87},
      {"", 87},
      {"C:\\VA*", 87},
      {"Q:\\VAULT", ERROR_INVALID_DRIVE},
  };
  for (const StorePathCase& c : cases) {
    // Starts at a value other than 0, so that clearing it on failure can be seen.
    uint32_t volume = 0xFFFF;
    EXPECT_W32(p_->openVolume(c.path, 0x300, &volume), c.expected) << c.path;
    if (c.expected == 0) {
      EXPECT_NE(volume, 0u) << c.path;
      EXPECT_W32(p_->closeVolume(volume), 0);
    } else {
      EXPECT_EQ(volume, 0u) << c.path << ": the handle is cleared on failure";
    }
  }
  uint32_t volume = 0;
  EXPECT_W32(p_->openVolume(nullptr, 0, &volume), 87);
  EXPECT_W32(p_->openVolume(kStore, 0, nullptr), 87);
  EXPECT_FALSE(fs::exists(machine_.HostPath("C:\\NOWHERE")));
  // The store at the drive's root got its lock file; nothing else was made.
  auto after = testing::HostFiles(machine_.HostPath("C:\\"));
  // erase answers how many keys it removed, so this both proves that the lock file is there and
  // takes it out before the comparison.
  EXPECT_EQ(after.erase("$LOCK"), 1u) << "opening C:\\ as a store holds it through C:\\$LOCK";
  EXPECT_EQ(after, before);
}

// One store lies inside the other here. What is put in through C:\VAULT as IN.TXT is an entry of
// the root store as well, under the name VAULT\IN.TXT.
TEST_F(DirStoreTest, AStoreAtTheDriveRootKeepsEntriesThere) {
  uint32_t root = 0;
  ASSERT_W32(p_->openVolume("C:\\", 0, &root), 0);
  ASSERT_W32(PutEntry(*p_, root, "TOP.TXT", "top"), 0);
  std::string bytes;
  EXPECT_TRUE(testing::ReadHostFile(machine_.HostPath("C:\\TOP.TXT"), &bytes));
  EXPECT_EQ(bytes, "top");
  ASSERT_W32(PutEntry(*p_, v_, "IN.TXT", "in"), 0);
  EntryInfo info{};
  uint32_t find = 0;
  std::set<std::string> names;
  ASSERT_W32(p_->findFirst(root, "*.TXT", 0, &info, &find), 0);
  do names.insert(info.name);
  while (p_->findNext(find) == 0);
  p_->findClose(find);
  // Neither $LOCK nor the folder VAULT itself is reported.
  EXPECT_EQ(names, (std::set<std::string>{"TOP.TXT", "VAULT\\IN.TXT"}));
  EXPECT_W32(p_->closeVolume(root), 0);
}

// ---- Names ----------------------------------------------------------------------

struct NameCase {
  const char* name;
  uint32_t expected;
};

TEST_F(DirStoreTest, NamesThatLeaveTheStoreAnswer3AndMalformedOnes87) {
  machine_.WriteFile("C:\\DECOY.TXT", "decoy");
  // Kept in a variable because the table stores its c_str(), which has to stay valid through the
  // loop.
  const std::string tooLong(260 - 9, 'L');  // "C:\VAULT\" and 251 characters is 260
  // A leading backslash answers 3 as a way out of the store, while a forward slash is a malformed
  // character and answers 87. The literal with \x01 is split because the B after it would
  // otherwise be read as a further hex digit.
  const NameCase cases[] = {
      {"..\\X.TXT", 3},
      {"A\\..\\..\\X.TXT", 3},
      {".", 3},
      {"A\\.\\X.TXT", 3},
      {"...\\X.TXT", 3},
      {". .\\X.TXT", 3},
      {"..", 3},
      {"C:X.TXT", 3},
      {"C:\\X.TXT", 3},
      {"\\X.TXT", 3},
      {"/X.TXT", 87},
      {"A/B.TXT", 87},
      {"", 87},
      {"A\\\\B.TXT", 87},
      {"A\\", 87},
      {"A*B", 87},
      {"A?B", 87},
      {"A<B", 87},
      {"A>B", 87},
      {"A|B", 87},
      {"A\"B", 87},
      {"A\x01"
       "B",
       87},
      {tooLong.c_str(), 206},
      // The file system would drop these trailing dots and spaces.
      {"T.", 87},
      {"T ", 87},
      {"A.\\X", 87},
      {"A \\X", 87},
      // Dots inside names are names, not references.
      {"..A", 0},
      {"A..B\\C", 0},
      {".HIDDEN\\X", 0},
  };
  const auto before = testing::HostFiles(machine_.HostPath("C:\\"));
  for (const NameCase& c : cases) {
    // 0xFFFF shows whether a refused open clears the handle.
    uint32_t file = 0xFFFF, taken = 0;
    EXPECT_W32(p_->openFile(v_, c.name, 0x22, 0x12, 0, &file, &taken), c.expected) << "open " << c.name;
    // The other slots that take a name have to give the same answer as the open. The rename has a
    // good target, so its refusal can come from the source name alone.
    if (c.expected != 0) {
      EXPECT_EQ(file, 0u) << c.name;
      EntryInfo info;
      uint32_t a = 0;
      const uint32_t time[2] = {1, 1};
      EXPECT_W32(p_->queryEntry(v_, c.name, &info), c.expected) << "query " << c.name;
      EXPECT_W32(p_->attributes(v_, c.name, 0, &a), c.expected) << "attributes " << c.name;
      EXPECT_W32(p_->setDateTime(v_, c.name, 3, time), c.expected) << "set time " << c.name;
      EXPECT_W32(p_->deleteEntry(v_, c.name), c.expected) << "delete " << c.name;
      EXPECT_W32(p_->rename(v_, c.name, "R.TXT"), c.expected) << "rename from " << c.name;
      continue;
    }
    EXPECT_W32(p_->closeFile(file), 0);
  }
  // Only the valid names made files, all inside the store.
  auto after = testing::HostFiles(machine_.HostPath("C:\\"));
  // Takes away what stood on the drive before, VAULT/$LOCK and the decoy among it, and leaves the
  // files that the loop made.
  for (const auto& [path, bytes] : before) after.erase(path);
  std::set<std::string> made;
  for (const auto& [path, bytes] : after) made.insert(path);
  // These paths count from the root of C: and use host slashes; a file that had escaped from the
  // store would be listed without VAULT/ in front.
  EXPECT_EQ(made, (std::set<std::string>{"VAULT/..A", "VAULT/A..B/C", "VAULT/.HIDDEN/X"}));
  std::string decoy;
  EXPECT_TRUE(testing::ReadHostFile(machine_.HostPath("C:\\DECOY.TXT"), &decoy));
  EXPECT_EQ(decoy, "decoy");
}

TEST_F(DirStoreTest, RenameRefusesNewNamesOutsideTheStore) {
  ASSERT_W32(PutEntry(*p_, v_, "KEEP.TXT", "keep"), 0);
  // The bad name is the target this time and the source is a good one, so the check of the second
  // argument is what answers.
  for (const char* target : {"..\\OUT.TXT", "C:OUT.TXT", "\\OUT.TXT", "A\\..\\..\\OUT.TXT"}) {
    EXPECT_W32(p_->rename(v_, "KEEP.TXT", target), 3) << target;
  }
  EXPECT_EQ(HostBytes("KEEP.TXT"), "keep");
  EXPECT_FALSE(fs::exists(machine_.HostPath("C:\\OUT.TXT")));
}

// Each call has one null pointer and is otherwise well formed, so the 87 can be put down to that
// pointer.
TEST_F(DirStoreTest, NullArgumentsAnswer87) {
  uint32_t file = 0, a = 0;
  EntryInfo info;
  EXPECT_W32(p_->openFile(v_, nullptr, 0, 1, 0, &file, &a), 87);
  EXPECT_W32(p_->openFile(v_, "X", 0x22, 0x12, 0, nullptr, &a), 87);
  EXPECT_W32(p_->queryEntry(v_, nullptr, &info), 87);
  EXPECT_W32(p_->queryEntry(v_, "X", nullptr), 87);
  EXPECT_W32(p_->attributes(v_, "X", 0, nullptr), 87);
  EXPECT_W32(p_->setDateTime(v_, "X", 3, nullptr), 87);
  EXPECT_W32(p_->rename(v_, nullptr, "X"), 87);
  EXPECT_W32(p_->deleteEntry(v_, nullptr), 87);
  EXPECT_W32(p_->findFirst(v_, nullptr, 0, &info, &file), 87);
  EXPECT_W32(p_->findFirst(v_, "*", 0, nullptr, &file), 87);
  EXPECT_W32(p_->findFirst(v_, "*", 0, &info, nullptr), 87);
  EXPECT_W32(p_->volumeInformation(v_, nullptr), 87);
  // An open with these arguments creates X when its pointers are good. An empty store therefore
  // shows that the null handle pointer was refused before a file was made.
  auto files = testing::HostFiles(Host(""));
  files.erase("$LOCK");  // the store's own, from its open
  EXPECT_TRUE(files.empty()) << "nothing was created";
}

// ---- Directories are no entries ---------------------------------------------

TEST_F(DirStoreTest, DirectoriesAreNotEntries) {
  // Creates the folder D on the way, as an open that may create also makes the folders above the
  // entry.
  ASSERT_W32(PutEntry(*p_, v_, "D\\F.TXT", "f"), 0);
  EntryInfo info;
  uint32_t a = 0;
  // Asked for as an entry, D does not exist and answers 2; a delete does see the folder and
  // answers 5.
  EXPECT_W32(p_->queryEntry(v_, "D", &info), 2);
  EXPECT_W32(p_->attributes(v_, "D", 0, &a), 2);
  EXPECT_W32(p_->deleteEntry(v_, "D"), 5);
  EXPECT_EQ(FindAll("*"), (std::vector<std::string>{"D\\F.TXT"}));
  EXPECT_TRUE(fs::is_directory(Host("D")));
  // Renaming one moves it with its entries, but never into itself.
  EXPECT_W32(p_->rename(v_, "D", "D\\INSIDE"), 5);
  // "d" finds D, so the source is matched without regard to case, and the parent E is made for the
  // move.
  EXPECT_W32(p_->rename(v_, "d", "E\\MOVED"), 0);
  EXPECT_EQ(FindAll("*"), (std::vector<std::string>{"E\\MOVED\\F.TXT"}));
  EXPECT_FALSE(fs::exists(Host("D")));
}

// ---- The deleted area -------------------------------------------------------

TEST_F(DirStoreTest, OlderDeletedCopiesAreNumberedAboveTheHighestNumber) {
  // The newest copy gets the plain name, and the copy that had it moves to a number. Deleting
  // "two" moves "one" to ;1, and deleting "three" moves "two" to ;2.
  for (const char* bytes : {"one", "two", "three"}) {
    ASSERT_W32(PutEntry(*p_, v_, "C\\DOCS\\A.DOC", bytes), 0);
    ASSERT_W32(p_->deleteEntry(v_, "C\\DOCS\\A.DOC"), 0);
  }
  EXPECT_FALSE(fs::exists(Host("C\\DOCS\\A.DOC")));
  EXPECT_EQ(HostBytes("DELETED\\C\\DOCS\\A.DOC"), "three");
  EXPECT_EQ(HostBytes("DELETED\\C\\DOCS\\A.DOC;1"), "one");
  EXPECT_EQ(HostBytes("DELETED\\C\\DOCS\\A.DOC;2"), "two");

  // With ;1 purged, the next older copy still goes above the highest.
  ASSERT_W32(p_->deleteEntry(v_, "DELETED\\C\\DOCS\\A.DOC;1"), 0);
  ASSERT_W32(PutEntry(*p_, v_, "C\\DOCS\\A.DOC", "four"), 0);
  ASSERT_W32(p_->deleteEntry(v_, "C\\DOCS\\A.DOC"), 0);
  // The numbers in use were just 2, so "three" goes to 2 + 1 = ;3 and the gap at ;1 is not filled.
  EXPECT_FALSE(fs::exists(Host("DELETED\\C\\DOCS\\A.DOC;1")));
  EXPECT_EQ(HostBytes("DELETED\\C\\DOCS\\A.DOC;3"), "three");
  EXPECT_EQ(HostBytes("DELETED\\C\\DOCS\\A.DOC"), "four");
  EXPECT_EQ(FindSet("DELETED*.*"), (std::set<std::string>{"DELETED\\C\\DOCS\\A.DOC", "DELETED\\C\\DOCS\\A.DOC;2",
                                                          "DELETED\\C\\DOCS\\A.DOC;3"}));
}

TEST_F(DirStoreTest, TheStampOfADeletedEntryIsTheTimeOfTheDelete) {
  ASSERT_W32(PutEntry(*p_, v_, "F.TXT", "f"), 0);
  // File times are passed as two 32-bit words, the low one first.
  const uint32_t old[2] = {static_cast<uint32_t>(Seconds(1000)), static_cast<uint32_t>(Seconds(1000) >> 32)};
  ASSERT_W32(p_->setDateTime(v_, "F.TXT", 3, old), 0);
  // The clock stands still for this one call. Its result is kept and asserted after the real clock
  // is back, so a failed delete cannot leave the manual clock to later tests.
  platform::UseManualClock(0, Seconds(1700000000));
  const uint32_t r = p_->deleteEntry(v_, "F.TXT");
  platform::UseRealClock();
  ASSERT_W32(r, 0);
  EntryInfo info;
  ASSERT_W32(p_->queryEntry(v_, "DELETED\\F.TXT", &info), 0);
  // The delete replaced the stamp Seconds(1000) that was set above.
  EXPECT_EQ(StampOf(info), Seconds(1700000000));
  struct stat st;
  ASSERT_EQ(stat(Host("DELETED\\F.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000) << "the host file carries it as its modification time";
}

// A name of exactly `length` characters: C\ and folders of twenty
// characters, then a file name that tells the length.
std::string LongEntryName(size_t length) {
  std::string name = "C\\";
  // 21 is a folder's twenty characters and its backslash, and 12 reserves room for the file name.
  // For 238 the loop adds ten folders, 2 + 10 * 21 = 212; "L238-" makes 217, and 21 letters N fill
  // the rest.
  for (int i = 0; name.size() + 21 + 12 <= length; ++i) name += "A-FOLDER-OF-TWENTY" + std::to_string(10 + i) + "\\";
  name += "L" + std::to_string(length) + "-";
  name.append(length - name.size(), 'N');
  return name;
}

// Puts and deletes the same name twice for each length, then looks for both copies in the deleted
// area. The area is not emptied between lengths, so copies of several lengths lie there together
// until the purge at the end.
TEST_F(DirStoreTest, LongNamesAreKeptAndFiledAwayWhateverTheStoreFoldersPath) {
  struct Root {
    const char* label;
    std::string path;
  };
  const Root roots[] = {
      {"C:\\VAULT", kStore},
      {"a deep folder",
       "C:\\A STORE FOLDER WITH A LONG NAME 1\\A STORE FOLDER WITH A LONG NAME 2\\"
       "A STORE FOLDER WITH A LONG NAME 3\\A STORE FOLDER WITH A LONG NAME 4\\VAULT"},
  };
  // Around the limits: "C:\VAULT\" + the name, "DELETED\" + the name and
  // ";N" behind it, each at 259 characters.
  const size_t lengths[] = {238, 239, 242, 243, 244, 250, 251, 252, 258, 259};
  // With C:\VAULT the lengths lie around 9 + 250 = 259 for the live path, 8 + 251 = 259 for the
  // name behind "DELETED\", and 9 + 8 + 242 = 259 for both together. The deep folder gets the same
  // lengths and has to give the same results.
  for (const Root& root : roots) {
    SCOPED_TRACE(root.label);
    // openVolume creates no folders, so the store folder is made on the host first.
    fs::create_directories(machine_.HostPath(root.path));
    uint32_t v = 0;
    ASSERT_W32(p_->openVolume(root.path.c_str(), 0, &v), 0);
    // The names in the deleted area that earlier lengths account for; whatever is not in here
    // belongs to the current length.
    std::set<std::string> filed;
    for (size_t length : lengths) {
      const std::string name = LongEntryName(length);
      ASSERT_EQ(name.size(), length);
      SCOPED_TRACE(name);
      const std::string first = "first " + std::to_string(length), second = "second " + std::to_string(length);
      ASSERT_W32(PutEntry(*p_, v, name.c_str(), first), 0);
      std::string bytes;
      ASSERT_W32(GetEntry(*p_, v, name.c_str(), &bytes), 0);
      EXPECT_EQ(bytes, first);
      EntryInfo info;
      ASSERT_W32(p_->queryEntry(v, name.c_str(), &info), 0);
      EXPECT_STREQ(info.name, name.c_str());
      ASSERT_W32(p_->deleteEntry(v, name.c_str()), 0);
      ASSERT_W32(PutEntry(*p_, v, name.c_str(), second), 0);
      ASSERT_W32(p_->deleteEntry(v, name.c_str()), 0);
      EXPECT_W32(p_->queryEntry(v, name.c_str(), &info), 2) << "the live entry is gone";
      // Both copies are in the deleted area, under distinct names that fit,
      // the latest under "DELETED\" + the name while that fits.
      std::vector<std::string> contents;
      uint32_t found = 0;
      EntryInfo each{};
      uint32_t find = 0;
      ASSERT_W32(p_->findFirst(v, "DELETED*.*", 0, &each, &find), 0);
      do {
        // In a do loop `continue` goes to the condition, so findNext still moves on to the next
        // entry.
        if (filed.count(each.name) != 0) continue;
        EXPECT_LE(std::strlen(each.name), 259u);
        // A copy whose name had to be changed to fit keeps the folders at its front.
        EXPECT_EQ(std::string(each.name).rfind("DELETED\\C\\A-FOLDER", 0), 0u) << each.name;
        ASSERT_W32(GetEntry(*p_, v, each.name, &bytes), 0) << each.name;
        contents.push_back(bytes);
        filed.insert(each.name);
        ++found;
      } while (p_->findNext(find) == 0);
      EXPECT_W32(p_->findClose(find), 0);
      std::sort(contents.begin(), contents.end());
      // Equal lists mean that just two new copies appeared and that neither overwrote the other.
      // Sorting makes the order of the find irrelevant.
      EXPECT_EQ(contents, (std::vector<std::string>{first, second}));
      // 8 is the length of "DELETED\". Up to 251 the latest copy must lie under its plain name;
      // for 252 and more there is no such name within 259, and the check of the contents has to
      // do.
      if (length + 8 <= 259) {
        ASSERT_W32(GetEntry(*p_, v, ("DELETED\\" + name).c_str(), &bytes), 0);
        EXPECT_EQ(bytes, second);
      }
    }
    uint32_t none = 0;
    // A null record is a bad argument and answers 87, even though the pattern has no match either.
    EXPECT_W32(p_->findFirst(v, "C*.*", 0, nullptr, &none), 87);
    EntryInfo info;
    // The pattern is matched from the start of the name, so "C*.*" does not reach the copies under
    // DELETED\C.
    EXPECT_W32(p_->findFirst(v, "C*.*", 0, &info, &none), 2) << "no live copy is left";
    // The purge can free every one of them; the area's folders go too.
    for (const std::string& n : filed) EXPECT_W32(p_->deleteEntry(v, n.c_str()), 0) << n;
    EXPECT_W32(p_->findFirst(v, "*", 0, &info, &none), 2) << "nothing is left in the store";
    std::error_code error;
    // is_empty reports an error for a path that does not exist, so this also shows that DELETED
    // itself was kept.
    EXPECT_TRUE(fs::is_empty(machine_.HostPath(root.path) + "/DELETED", error)) << error.message();
    EXPECT_W32(p_->closeVolume(v), 0);
  }
}

TEST_F(DirStoreTest, OlderCopiesAreNumberedPastNineWhereTheNumberOnlyJustFits) {
  // "C:\VAULT\DELETED\" + the name is 257 characters: ";1" to ";9" fit
  // behind it, ";10" would not; the base of the numbers is shortened then.
  const std::string name = LongEntryName(240);
  std::vector<std::string> expected;
  // Twelve deletes give one latest copy and eleven older ones, so the numbering has to go beyond
  // ;9.
  for (int i = 0; i < 12; ++i) {
    // 100 + i keeps the numbers at three digits, so text order is the order of creation and
    // `expected` needs no sorting.
    expected.push_back("copy " + std::to_string(100 + i));
    ASSERT_W32(PutEntry(*p_, v_, name.c_str(), expected.back()), 0) << i;
    ASSERT_W32(p_->deleteEntry(v_, name.c_str()), 0) << i;
  }
  std::vector<std::string> contents;
  for (const std::string& n : FindAll("DELETED*.*")) {
    std::string bytes;
    EXPECT_W32(GetEntry(*p_, v_, n.c_str(), &bytes), 0) << n;
    contents.push_back(bytes);
  }
  std::sort(contents.begin(), contents.end());
  // The find has to return all twelve contents, so no copy was lost when the numbers grew to two
  // digits.
  EXPECT_EQ(contents, expected);
  std::string latest;
  EXPECT_W32(GetEntry(*p_, v_, ("DELETED\\" + name).c_str(), &latest), 0);
  EXPECT_EQ(latest, expected.back());
}

// The read-only bit stops neither the delete that files the entry nor the one that purges it from
// the deleted area.
TEST_F(DirStoreTest, ReadOnlyEntriesAreFiledAndPurged) {
  ASSERT_W32(PutEntry(*p_, v_, "C\\X\\R.TXT", "r"), 0);
  // The 0x01 in it is the read-only bit.
  uint32_t readOnly = 0x21;
  ASSERT_W32(p_->attributes(v_, "C\\X\\R.TXT", 1, &readOnly), 0);
  ASSERT_W32(p_->deleteEntry(v_, "C\\X\\R.TXT"), 0);
  EXPECT_EQ(Attributes("DELETED\\C\\X\\R.TXT") & 0x01, 0x01u) << "the deleted copy keeps its attributes";
  EXPECT_W32(p_->deleteEntry(v_, "DELETED\\C\\X\\R.TXT"), 0) << "the purge must be able to free it";
  EXPECT_FALSE(fs::exists(Host("DELETED\\C\\X\\R.TXT")));
  // The directories it leaves empty go, the area itself stays.
  EXPECT_FALSE(fs::exists(Host("DELETED\\C")));
  EXPECT_TRUE(fs::is_directory(Host("DELETED")));
  EXPECT_TRUE(fs::is_directory(Host("C\\X"))) << "live directories are left alone";
}

// The read-only bit is a recorded attribute here and does not block writing: the copy is created
// with it, extended, and then replaced, each time through an open for writing.
TEST_F(DirStoreTest, StoreCopiesOfReadOnlyFilesStayWritable) {
  uint32_t file = 0, taken = 0, count = 0;
  // The engine creates a copy with the live file's attributes, read-only too.
  ASSERT_W32(p_->openFile(v_, "C\\RO.TXT", 0x21, 0x12, 0x01, &file, &taken), 0);
  ASSERT_W32(p_->write(file, "first", 5, &count), 0);
  ASSERT_W32(p_->closeFile(file), 0);
  ASSERT_EQ(Attributes("C\\RO.TXT") & 0x01, 0x01u);
  // ... and later opens it again for writing, and replaces it.
  ASSERT_W32(p_->openFile(v_, "C\\RO.TXT", 0x21, 0x01, 0, &file, &taken), 0);
  // This open keeps the content and starts at the front; 5 is the length of "first", so the write
  // appends.
  ASSERT_W32(p_->seek(file, 5, 0), 0);
  ASSERT_W32(p_->write(file, " second", 7, &count), 0);
  ASSERT_W32(p_->closeFile(file), 0);
  EXPECT_EQ(HostBytes("C\\RO.TXT"), "first second");
  ASSERT_W32(p_->openFile(v_, "C\\RO.TXT", 0x21, 0x12, 0x01, &file, &taken), 0);
  // 3 reports that an existing entry was replaced, although it was read-only.
  EXPECT_EQ(taken, 3u);
  ASSERT_W32(p_->closeFile(file), 0);
  EXPECT_EQ(HostBytes("C\\RO.TXT"), "");
  // The bit stays recorded, on the host as well.
  EXPECT_EQ(Attributes("C\\RO.TXT") & 0x21, 0x21u);
  struct stat st;
  ASSERT_EQ(stat(Host("C\\RO.TXT").c_str(), &st), 0);
  // The owner's write permission is gone again, so opening the copy for writing did not leave the
  // host file writable.
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
  // Refusals for other reasons stay refusals.
  EXPECT_W32(p_->openFile(v_, "C\\RO.TXT", 0x22, 0x10, 0, &file, &taken), 80);
}

// Other users of the machine must not read copies of private files: the
// store makes its copies 0600 (0400 while read-only) and its folders 0700,
// whatever the process's umask lets through, the deleted area's too.
TEST_F(DirStoreTest, CopiesAreTheOwnersAloneFilesAndFoldersAlike) {
  // This umask lets group and others read, 0666 becoming 0644 and 0777 becoming 0755, so the modes
  // expected below have to come from the store itself. It applies to the whole process, hence the
  // saved value.
  const mode_t saved = umask(022);
  // lstat looks at the path itself and not through a link, and the mask drops the file type bits.
  auto mode = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat(Host(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p_->openFile(v_, "C\\SUB\\DIR\\A.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  ASSERT_W32(p_->write(file, "secret", 6, &count), 0);
  ASSERT_W32(p_->closeFile(file), 0);
  ASSERT_W32(p_->openFile(v_, "C\\SUB\\RO.TXT", 0x21, 0x12, 0x01, &file, &taken), 0);
  ASSERT_W32(p_->closeFile(file), 0);
  // A copy the host made readable by others is emptied and rewritten: it
  // becomes the owner's too.
  std::ofstream(Host("C\\OPEN.TXT"), std::ios::binary) << "old";
  // Set explicitly, so that the file is readable by others before the store opens it, whatever
  // mode the stream created it with.
  ASSERT_EQ(chmod(Host("C\\OPEN.TXT").c_str(), 0644), 0);
  ASSERT_W32(p_->openFile(v_, "C\\OPEN.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  // The file was already there and was replaced, so the owner-only mode has to be put on an
  // existing file too.
  EXPECT_EQ(taken, 3u);
  ASSERT_W32(p_->closeFile(file), 0);
  umask(saved);
  EXPECT_EQ(mode("C"), 0700u);
  EXPECT_EQ(mode("C\\SUB"), 0700u);
  EXPECT_EQ(mode("C\\SUB\\DIR"), 0700u);
  EXPECT_EQ(mode("C\\SUB\\DIR\\A.TXT"), 0600u);
  EXPECT_EQ(mode("C\\SUB\\RO.TXT"), 0400u);
  EXPECT_EQ(mode("C\\OPEN.TXT"), 0600u);
  // Creates the folders under DELETED, this time with the process's own umask back in force.
  ASSERT_W32(p_->deleteEntry(v_, "C\\SUB\\DIR\\A.TXT"), 0);
  EXPECT_EQ(mode("DELETED"), 0700u);
  EXPECT_EQ(mode("DELETED\\C\\SUB\\DIR"), 0700u);
  EXPECT_EQ(mode("DELETED\\C\\SUB\\DIR\\A.TXT"), 0600u);
}

// Purging ONE.TXT empties DELETED\C\A, which is removed; the clean-up stops at DELETED\C because
// TWO.TXT still lies there.
TEST_F(DirStoreTest, PurgingKeepsDirectoriesThatStillHoldEntries) {
  ASSERT_W32(PutEntry(*p_, v_, "C\\A\\ONE.TXT", "1"), 0);
  ASSERT_W32(PutEntry(*p_, v_, "C\\TWO.TXT", "2"), 0);
  ASSERT_W32(p_->deleteEntry(v_, "C\\A\\ONE.TXT"), 0);
  ASSERT_W32(p_->deleteEntry(v_, "C\\TWO.TXT"), 0);
  ASSERT_W32(p_->deleteEntry(v_, "DELETED\\C\\A\\ONE.TXT"), 0);
  EXPECT_FALSE(fs::exists(Host("DELETED\\C\\A")));
  EXPECT_EQ(HostBytes("DELETED\\C\\TWO.TXT"), "2");
}

// ---- Finds ----------------------------------------------------------------------

struct PatternCase {
  const char* pattern;
  std::set<std::string> expected;
};

class DirStoreFindTest : public DirStoreTest {
 protected:
  void SetUp() override {
    DirStoreTest::SetUp();
    // A failed ASSERT in the base set-up returns from that function alone, so without this check
    // the code below could go on with a null p_.
    if (HasFatalFailure()) return;
    for (const char* name : {"$CFG", "README", "C\\DOCS\\A.DOC", "C\\DOCS\\B.TXT", "C\\DOCS\\SUB\\C.TXT",
                             "DELETED\\C\\DOCS\\A.DOC", "DELETED\\C\\DOCS\\A.DOC;1", "DELETED\\README", "C\\H.SYS"}) {
      // Each entry's content is its own name, so README holds 6 bytes, a size that a later test
      // relies on.
      ASSERT_W32(PutEntry(*p_, v_, name, name), 0) << name;
    }
    uint32_t hiddenSystem = 0x26;
    ASSERT_W32(p_->attributes(v_, "C\\H.SYS", 1, &hiddenSystem), 0);
    // Folders without entries, made on the host because the provider offers no call for it here;
    // no find may report them.
    fs::create_directories(Host("C\\EMPTY"));
    fs::create_directories(Host("DELETED\\EMPTY\\DEEPER"));
  }
};

TEST_F(DirStoreFindTest, PatternsMatchTheWholeNameWithDosWildcards) {
  // The same nine names that the set-up stores, and none of its folders.
  const std::set<std::string> all = {"$CFG",
                                     "README",
                                     "C\\DOCS\\A.DOC",
                                     "C\\DOCS\\B.TXT",
                                     "C\\DOCS\\SUB\\C.TXT",
                                     "DELETED\\C\\DOCS\\A.DOC",
                                     "DELETED\\C\\DOCS\\A.DOC;1",
                                     "DELETED\\README",
                                     "C\\H.SYS"};
  // '*' runs across backslashes, so "*.TXT" reaches into SUB, while '?' does not match one. "*.*"
  // takes names without a dot too, and "README." finds README. "DELETED\*.DOC" leaves out A.DOC;1
  // because the pattern has to match up to the end of the name.
  const PatternCase cases[] = {
      {"*.*", all},
      {"*", all},
      {"DELETED*.*", {"DELETED\\C\\DOCS\\A.DOC", "DELETED\\C\\DOCS\\A.DOC;1", "DELETED\\README"}},
      {"*.TXT", {"C\\DOCS\\B.TXT", "C\\DOCS\\SUB\\C.TXT"}},
      {"c\\docs\\*", {"C\\DOCS\\A.DOC", "C\\DOCS\\B.TXT", "C\\DOCS\\SUB\\C.TXT"}},
      {"C\\DOCS\\?.DOC", {"C\\DOCS\\A.DOC"}},
      {"C?DOCS\\A.DOC", {}},  // '?' is no backslash
      {"DELETED\\*.DOC", {"DELETED\\C\\DOCS\\A.DOC"}},
      {"README.", {"README"}},
      {"*README", {"README", "DELETED\\README"}},
      {"$CFG", {"$CFG"}},
      {"C\\DOCS", {}},  // a directory is no entry
      {"C\\EMPTY*", {}},
      {"*.SYS", {"C\\H.SYS"}},
  };
  for (const PatternCase& c : cases) {
    uint32_t first = 0;
    std::vector<std::string> found = FindAll(c.pattern, 0, &first);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.expected) << c.pattern;
    // The set above would hide an entry reported twice; the count does not.
    EXPECT_EQ(found.size(), c.expected.size()) << c.pattern << ": reported once each";
    // Without a match it is findFirst that answers 2, and no find is opened.
    EXPECT_W32(first, c.expected.empty() ? 2 : 0) << c.pattern;
  }
}

TEST_F(DirStoreFindTest, TheMaskHidesNothing) {
  // H.SYS was given 0x26. It is found whether the mask covers those bits in full, in part or not
  // at all.
  for (uint32_t mask : {0x00u, 0x06u, 0x80u, 0x16u, 0x3Fu}) {
    EXPECT_EQ(FindSet("*.SYS", mask), (std::set<std::string>{"C\\H.SYS"})) << "mask " << mask;
  }
}

TEST_F(DirStoreFindTest, FindNextFillsTheRecordOfFindFirstAndStaysAtTheEnd) {
  EntryInfo info{};
  uint32_t find = 0;
  ASSERT_W32(p_->findFirst(v_, "C\\DOCS\\*", 0, &info, &find), 0);
  std::set<std::string> names = {info.name};
  EntryInfo queried;
  ASSERT_W32(p_->queryEntry(v_, info.name, &queried), 0);
  // Compares every byte while the record still holds the first entry. `queried` was not
  // initialised, so equality also means that a query fills the whole record, unused bytes
  // included.
  EXPECT_EQ(std::memcmp(&info, &queried, sizeof info), 0) << "find and query describe an entry alike";
  while (p_->findNext(find) == 0) names.insert(info.name);
  EXPECT_EQ(names.size(), 3u);
  // Asked twice, because the end has to be a lasting state: further calls go on answering 18 until
  // the close, after which the handle itself is invalid and answers 6.
  EXPECT_W32(p_->findNext(find), 18);
  EXPECT_W32(p_->findNext(find), 18);
  EXPECT_W32(p_->findClose(find), 0);
  EXPECT_W32(p_->findClose(find), 6);
  EXPECT_W32(p_->findNext(find), 6);
}

TEST_F(DirStoreFindTest, AnEntryRecordCarriesItsTimesAndSize) {
  // Three different times, so that a mix-up shows. The third argument of setDateTime picks the
  // time: 7 creation, 3 last write, 5 last access; 9 is none of them and answers 87.
  const uint32_t creation[2] = {static_cast<uint32_t>(Seconds(100)), static_cast<uint32_t>(Seconds(100) >> 32)};
  const uint32_t write[2] = {static_cast<uint32_t>(Seconds(200)), static_cast<uint32_t>(Seconds(200) >> 32)};
  const uint32_t access[2] = {static_cast<uint32_t>(Seconds(300)), static_cast<uint32_t>(Seconds(300) >> 32)};
  ASSERT_W32(p_->setDateTime(v_, "README", 7, creation), 0);
  ASSERT_W32(p_->setDateTime(v_, "README", 3, write), 0);
  ASSERT_W32(p_->setDateTime(v_, "README", 5, access), 0);
  EXPECT_W32(p_->setDateTime(v_, "README", 9, access), 87);
  EntryInfo info;
  ASSERT_W32(p_->queryEntry(v_, "README", &info), 0);
  EXPECT_EQ(StampOf(info), Seconds(200));
  uint64_t times[2];
  // The field is raw bytes that hold two 64-bit times, creation first; memcpy reads them without
  // assuming an alignment.
  std::memcpy(times, info.passThrough, sizeof times);
  EXPECT_EQ(times[0], Seconds(100)) << "creation time at offset 12";
  EXPECT_EQ(times[1], Seconds(300)) << "last-access time at offset 20";
  EXPECT_EQ(info.size, 6u);
  EXPECT_STREQ(info.name, "README");
  struct stat st;
  ASSERT_EQ(stat(Host("README").c_str(), &st), 0);
  // The host keeps seconds since 1970, which is what Seconds() was given.
  EXPECT_EQ(st.st_mtime, 200);
  EXPECT_EQ(st.st_atime, 300);
}

TEST_F(DirStoreFindTest, ThreadsSharingOneFindGetEveryEntryOnce) {
  // i % 5 spreads the files over five folders with eight in each, so the threads also meet the
  // steps from one folder to the next.
  for (int i = 0; i < 40; ++i) {
    std::string name = "C\\MANY\\D" + std::to_string(i % 5) + "\\F" + std::to_string(i) + ".TXT";
    ASSERT_W32(PutEntry(*p_, v_, name.c_str(), "x"), 0);
  }
  EntryInfo info{};
  uint32_t find = 0;
  ASSERT_W32(p_->findFirst(v_, "C\\MANY\\*", 0, &info, &find), 0);
  // Begins with the entry that findFirst delivered; the threads collect the other 39.
  std::vector<std::string> seen = {info.name};
  std::mutex seenMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        // The record is shared: read it before another caller's turn.
        platform::Ring0Scope ring0;
        // The end is lasting, so each thread gets its own refusal and leaves the loop.
        if (p_->findNext(find) != 0) return;
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(info.name);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_W32(p_->findClose(find), 0);
  std::set<std::string> unique(seen.begin(), seen.end());
  // 40 in all and 40 different ones: none was left out and none handed to two threads.
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(unique.size(), 40u);
}

// ---- Handles and files ------------------------------------------------------

TEST_F(DirStoreTest, HandlesOfOneKindAreNoHandlesOfAnother) {
  // A volume, a file and a find are open at once, so each handle is valid for its own kind and the
  // 6 comes from the mismatch.
  uint32_t file = 0, taken = 0, find = 0, count = 0, a = 0;
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  EntryInfo info;
  ASSERT_W32(p_->findFirst(v_, "*", 0, &info, &find), 0);
  char byte;
  EXPECT_W32(p_->read(v_, &byte, 1, &count), 6) << "a volume as a file";
  EXPECT_W32(p_->read(find, &byte, 1, &count), 6) << "a find as a file";
  EXPECT_W32(p_->attributes(file, "F.TXT", 0, &a), 6) << "a file as a volume";
  EXPECT_W32(p_->findNext(file), 6) << "a file as a find";
  EXPECT_W32(p_->closeVolume(find), 6) << "a find as a volume";
  // Succeeds because the refused closeVolume(find) above left the find open.
  EXPECT_W32(p_->findClose(find), 0);
  EXPECT_W32(p_->closeFile(file), 0);
}

// The new file stays open while the old handle is tried, so a check that looked at the slot alone
// would accept the old handle and reach the new file.
TEST_F(DirStoreTest, AClosedHandleStaysInvalidWhenItsSlotIsReused) {
  uint32_t first = 0, taken = 0, count = 0;
  ASSERT_W32(PutEntry(*p_, v_, "F.TXT", "f"), 0);
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x40, 0x01, 0, &first, &taken), 0);
  ASSERT_W32(p_->closeFile(first), 0);
  std::set<uint32_t> handles;
  // More opens than there are slots, each open while the old handle is
  // tried: every slot, the old one's too, is taken again meanwhile.
  for (int i = 0; i < 5000; ++i) {
    uint32_t file = 0;
    ASSERT_W32(p_->openFile(v_, "F.TXT", 0x40, 0x01, 0, &file, &taken), 0);
    handles.insert(file);
    ASSERT_W32(p_->seek(first, 0, 0), 6) << "after " << i << " opens";
    char byte = 0;
    ASSERT_W32(p_->read(file, &byte, 1, &count), 0);
    ASSERT_EQ(byte, 'f');
    ASSERT_W32(p_->closeFile(file), 0);
  }
  // No handle value came twice, though the slots must have been used again.
  EXPECT_EQ(handles.size(), 5000u);
  EXPECT_EQ(handles.count(first), 0u);
}

// The file handle does not depend on the volume through which it was opened; reading goes on after
// the volume has been closed.
TEST_F(DirStoreTest, FilesOpenedThroughAVolumeOutliveItsClose) {
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(PutEntry(*p_, v_, "F.TXT", "kept"), 0);
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x40, 0x01, 0, &file, &taken), 0);
  ASSERT_W32(p_->closeVolume(v_), 0);
  v_ = 0;
  char buffer[8] = {};
  EXPECT_W32(p_->read(file, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "kept");
  EXPECT_W32(p_->closeFile(file), 0);
  // 0 here, not 1: with the volume closed, its lock file's handle is gone as well.
  EXPECT_EQ(ifs::LiveRing0Handles(), 0u);
}

TEST_F(DirStoreTest, ReadWriteAndSeekCheckTheirArguments) {
  uint32_t file = 0, taken = 0, count = 7;
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  EXPECT_W32(p_->seek(file, 0, 3), 87) << "an origin that is none";
  // The distance is signed: 0xFFFFFFFF is -1, and from position 0 or from the end of an empty file
  // that lies before the start.
  EXPECT_W32(p_->seek(file, 0xFFFFFFFF, 1), 131) << "before the start, from the current position";
  EXPECT_W32(p_->seek(file, 0xFFFFFFFF, 2), 131) << "before the start, from the end of the empty file";
  EXPECT_W32(p_->write(file, nullptr, 4, &count), 87);
  EXPECT_W32(p_->read(file, nullptr, 4, &count), 87);
  EXPECT_W32(p_->read(file, &count, 4, nullptr), 87);
  EXPECT_W32(p_->write(file, "abc", 3, nullptr), 87);
  // Set to 7 so that the zero-length read, which accepts a null buffer, can be seen to write 0.
  count = 7;
  EXPECT_W32(p_->read(file, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  // Every zero-length write sets the size, with a buffer too.
  ASSERT_W32(p_->write(file, "abcdef", 6, &count), 0);
  ASSERT_W32(p_->seek(file, 2, 0), 0);
  // At position 2 the zero-length write cuts "abcdef" to "ab"; the bytes of its buffer are not
  // used.
  ASSERT_W32(p_->write(file, "ignored", 0, &count), 0);
  EXPECT_W32(p_->closeFile(file), 0);
  EXPECT_EQ(HostBytes("F.TXT"), "ab");
}

// `taken` reports what the open did: 1 when an existing entry was opened, 3 when it was replaced.
TEST_F(DirStoreTest, OpenPassesAccessModesAndActionsToTheFileSystem) {
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(PutEntry(*p_, v_, "F.TXT", "original"), 0);
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x40, 0x01, 0, &file, &taken), 0);
  EXPECT_EQ(taken, 1u);
  EXPECT_W32(p_->write(file, "x", 1, &count), 5) << "opened for reading";
  EXPECT_W32(p_->closeFile(file), 0);
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  EXPECT_EQ(taken, 3u) << "replaced";
  EXPECT_W32(p_->closeFile(file), 0);
  EXPECT_EQ(HostBytes("F.TXT"), "");
  // Attributes of a new entry come from the open.
  ASSERT_W32(p_->openFile(v_, "N\\NEW.TXT", 0x22, 0x12, 0x02, &file, &taken), 0);
  EXPECT_W32(p_->closeFile(file), 0);
  EXPECT_EQ(Attributes("N\\NEW.TXT") & 0x02, 0x02u);
  // Actions without a create part do not make directories.
  EXPECT_W32(p_->openFile(v_, "M\\X.TXT", 0x22, 0x02, 0, &file, &taken), 3);
  // The refused open made no folder M, whereas the create above made N on its way.
  EXPECT_FALSE(fs::exists(Host("M")));
}

// Deleting moves the host file while the handle stays with it, so the second write lands in the
// copy that is now DELETED\F.TXT.
TEST_F(DirStoreTest, AnOpenEntryIsStillDescribedAfterItWasDeleted) {
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  ASSERT_W32(p_->write(file, "12345", 5, &count), 0);
  EntryInfo info;
  ASSERT_W32(p_->queryOpenEntry(file, &info), 0);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.attributes & 0x20, 0x20u);
  EXPECT_STREQ(info.name, "F.TXT");
  ASSERT_W32(p_->deleteEntry(v_, "F.TXT"), 0);
  ASSERT_W32(p_->write(file, "678", 3, &count), 0);
  ASSERT_W32(p_->queryOpenEntry(file, &info), 0);
  // 5 + 3: the position was kept across the delete. Size comes from the open file, but attributes
  // are looked up by name, and that name has gone.
  EXPECT_EQ(info.size, 8u) << "the size follows the open file";
  EXPECT_EQ(info.attributes, 0u) << "the name no longer leads to it";
  EXPECT_W32(p_->closeFile(file), 0);
  EXPECT_EQ(HostBytes("DELETED\\F.TXT"), "12345678");
}

// The product's slot 17 sets the three times of an open file through its
// handle: also once its name has been taken away, and only for a handle
// opened for writing.
TEST_F(DirStoreFindTest, SetOpenTimesSetsAllThreeTimesThroughTheHandle) {
  const uint64_t when = Seconds(4000);
  // The slot takes the 64-bit time as two words, low before high in the argument list.
  const auto low = static_cast<uint32_t>(when), high = static_cast<uint32_t>(when >> 32);
  uint32_t file = 0, taken = 0, count = 0;
  ASSERT_W32(p_->openFile(v_, "NEW.TXT", 0x22, 0x12, 0, &file, &taken), 0);
  ASSERT_W32(p_->write(file, "abc", 3, &count), 0);
  ASSERT_W32(p_->slot17(file, low, high, 0), 0);
  EntryInfo info;
  ASSERT_W32(p_->queryOpenEntry(file, &info), 0);
  uint64_t times[2];
  std::memcpy(times, info.passThrough, sizeof times);
  EXPECT_EQ(StampOf(info), when);
  EXPECT_EQ(times[0], when) << "creation";
  EXPECT_EQ(times[1], when) << "last access";
  // From here on the name given at the open leads nowhere, so the next successful call has to work
  // through the handle.
  ASSERT_W32(p_->rename(v_, "NEW.TXT", "MOVED.TXT"), 0);
  ASSERT_W32(p_->slot17(file, low + 1, high, 1), 87) << "the last argument is 0";
  ASSERT_W32(p_->slot17(file, static_cast<uint32_t>(Seconds(5000)), static_cast<uint32_t>(Seconds(5000) >> 32), 0), 0);
  ASSERT_W32(p_->closeFile(file), 0);
  struct stat st;
  ASSERT_EQ(stat(Host("MOVED.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 5000) << "the open file is set, whatever its name";
  EXPECT_EQ(st.st_atime, 5000);

  struct Case {
    const char* what;
    uint32_t access;  // of the open, 0 for a closed handle
    uint32_t expected;
  };
  // A handle opened for reading is valid but lacks the right, hence 5; a closed one is not valid
  // at all, hence 6.
  for (const Case& c : {Case{"read only", 0x20, 5}, Case{"closed", 0, 6}}) {
    // Action 1 opens what exists and leaves the content alone; the closed case opens for writing,
    // so that its refusal cannot come from missing access.
    ASSERT_W32(p_->openFile(v_, "README", c.access == 0 ? 0x22 : c.access, 1, 0, &file, &taken), 0) << c.what;
    if (c.access == 0) {
      ASSERT_W32(p_->closeFile(file), 0);
    }
    EXPECT_W32(p_->slot17(file, low, high, 0), c.expected) << c.what;
    if (c.access != 0) {
      ASSERT_W32(p_->closeFile(file), 0);
    }
  }
  ASSERT_EQ(stat(Host("README").c_str(), &st), 0);
  // 4000 is the time that both refused calls asked for.
  EXPECT_NE(st.st_mtime, static_cast<time_t>(4000)) << "a refused call changes nothing";
}

// A read that overlaps the close may end either way, with data or with 6. One that begins after
// the close has returned has to fail.
TEST_F(DirStoreTest, ClosingAFileWhileAnotherThreadReadsItIsSafe) {
  ASSERT_W32(PutEntry(*p_, v_, "F.TXT", std::string(4096, 'r')), 0);
  uint32_t file = 0, taken = 0;
  ASSERT_W32(p_->openFile(v_, "F.TXT", 0x40, 0x01, 0, &file, &taken), 0);
  std::atomic<bool> closed{false};
  std::atomic<int> unexpected{0};
  std::thread reader([&] {
    char buffer[512];
    uint32_t count = 0;
    for (int i = 0; i < 2000; ++i) {
      // Sampled before the read. The flag is set after closeFile has returned, so a read that
      // starts with it true and still answers 0 used a closed handle.
      bool closedBefore = closed.load();
      uint32_t r = p_->read(file, buffer, sizeof buffer, &count);
      if (r == 0 && closedBefore) ++unexpected;
      if (r != 0 && r != 6) ++unexpected;
      // Goes back to the start so that later reads find data; its result is ignored because the
      // handle may be closed by now.
      p_->seek(file, 0, 0);
    }
  });
  // Gives the reader a chance to start; the checks hold whether or not it has.
  std::this_thread::yield();
  EXPECT_W32(p_->closeFile(file), 0);
  closed = true;
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(ifs::LiveRing0Handles(), 1u)
      << "the last user closed the ring-0 handle (the open volume keeps its lock file)";
}

// ---- Attributes on the host -----------------------------------------------

TEST_F(DirStoreTest, TheMarkerAndReadOnlyLiveWithTheHostFile) {
  ASSERT_W32(PutEntry(*p_, v_, "F.TXT", "f"), 0);
  // 0x80 + 0x20 + 0x01. The second set below, 0x21, drops just the 0x80, the marker, and keeps
  // read-only.
  uint32_t marked = 0xA1;
  ASSERT_W32(p_->attributes(v_, "F.TXT", 1, &marked), 0);
  char value[64] = {};
  // One byte less than the zeroed buffer is offered, so the value is terminated whatever its
  // length.
  ASSERT_GT(getxattr(Host("F.TXT").c_str(), "user.DOSATTRIB", value, sizeof value - 1), 0);
  EXPECT_EQ(std::string(value).substr(0, 4), "0xA1");
  struct stat st;
  ASSERT_EQ(stat(Host("F.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u) << "read-only on the host too";
  EXPECT_EQ(Attributes("F.TXT") & 0xFF, 0xA1u);
  uint32_t cleared = 0x21;
  ASSERT_W32(p_->attributes(v_, "F.TXT", 1, &cleared), 0);
  EXPECT_EQ(Attributes("F.TXT") & 0xFF, 0x21u);
  EXPECT_W32(p_->attributes(v_, "F.TXT", 2, &cleared), 87) << "neither get nor set";
}

// ---- Volume information -----------------------------------------------------

TEST_F(DirStoreTest, VolumeInformationCountsEntriesInWholeKilobytesPlusTheFreeSpace) {
  // Sizes around the rounding to whole kilobytes: 0 counts 0, 1 and 1024 count 1 each, 1025 counts
  // 2 and 3000 counts 3, together 7.
  const size_t sizes[] = {0, 1, 1024, 1025, 3000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string name = "C\\E" + std::to_string(i);
    ASSERT_W32(PutEntry(*p_, v_, name.c_str(), std::string(sizes[i], 'e')), 0);
  }
  // The copy in the deleted area still counts, both in the used space and in the number of
  // entries.
  ASSERT_W32(p_->deleteEntry(v_, "C\\E4"), 0);  // 3000 bytes, now DELETED\C\E4
  struct statvfs host;
  ASSERT_EQ(statvfs(Host("").c_str(), &host), 0);
  // f_bavail is the space open to ordinary users, counted in units of f_frsize bytes.
  const uint64_t hostFreeKB = uint64_t{host.f_bavail} * host.f_frsize / 1024;

  VolumeInfo info;
  // Filled with a pattern so that a byte the provider leaves unwritten cannot pass for zero. The
  // size field is set afterwards because the call checks it.
  std::memset(&info, 0xCC, sizeof info);
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p_->volumeInformation(v_, &info), 0);
  EXPECT_EQ(info.usedKB, 0u + 1 + 1 + 2 + 3);
  EXPECT_EQ(info.parameter, 0u);
  uint32_t words[3];
  // Three words: free kilobytes, number of entries, and the size of the drive in kilobytes.
  std::memcpy(words, info.provider0, sizeof words);
  EXPECT_EQ(info.totalKB - info.usedKB, words[0]) << "total = used + free";
  EXPECT_EQ(words[1], 5u) << "entries";
  // Other programs share the host disk: the free space agrees within 5%.
  EXPECT_NEAR(static_cast<double>(words[0]), static_cast<double>(std::min<uint64_t>(hostFreeKB, 0xFFFFFFFF)),
              static_cast<double>(hostFreeKB) * 0.05 + 1024);
  EXPECT_GE(words[2], words[0]) << "the drive is at least as big as its free space";
  // The fields tested above lie before offset 32; from there to the end of the structure zeros are
  // required.
  const uint8_t* rest = reinterpret_cast<const uint8_t*>(&info) + 32;
  EXPECT_TRUE(std::all_of(rest, rest + VOLUME_INFO_SIZE - 32, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(info.provider1, 0u);

  VolumeInfo wrongSize{};
  // A size other than VOLUME_INFO_SIZE answers 24, before the structure is written to.
  wrongSize.size = 0x123;
  EXPECT_W32(p_->volumeInformation(v_, &wrongSize), 24);
  EXPECT_EQ(wrongSize.usedKB, 0u) << "nothing written on failure";
}

// Drive D: the host FSD's volume, reporting a disk of 2^48 bytes free.
uint32_t HugeDiskInfo(ifs::ioreq* ir) {
  // 0x80 * 0x200 = 65536 bytes in a cluster, and nearly 2^32 clusters make about 2^48 bytes, which
  // is 2^38 kilobytes.
  auto* info = static_cast<ifs::DiskInfo*>(ir->ir_data);
  info->sectorsPerCluster = 0x80;
  info->bytesPerSector = 0x200;
  info->freeClusters = 0xFFFFFFFF;
  info->totalClusters = 0xFFFFFFFF;
  ir->ir_error = 0;
  return 0;
}

TEST_F(DirStoreTest, VolumeInformationClampsKilobytesOfHugeDisksTo32Bits) {
  const std::string hostDir = machine_.Folder() + "/huge";
  fs::create_directories(hostDir + "/STORE");
  const ifs::FsdVolume* host = nullptr;
  ASSERT_W32(fsd::CreateHostVolume(hostDir.c_str(), {}, &host), 0);
  // A copy of the host volume with one function exchanged, so all other requests on D: still reach
  // the host directory.
  ifs::FsdVolume huge = *host;
  huge.functions[ifs::IFSFN_GETDISKINFO] = HugeDiskInfo;
  // Drive numbers start at 1 for A:, so 4 is D:. `huge` is a local and has to stay alive until the
  // unmount below.
  ASSERT_W32(ifs::MountDrive(4, &huge), 0);

  uint32_t volume = 0;
  ASSERT_W32(p_->openVolume("D:\\STORE", 0, &volume), 0);
  ASSERT_W32(PutEntry(*p_, volume, "BIG", std::string(2048, 'b')), 0);
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  EXPECT_W32(p_->volumeInformation(volume, &info), 0);
  // The used space still fits and is reported exactly; the values that exceed 32 bits stop at
  // 0xFFFFFFFF instead of wrapping.
  EXPECT_EQ(info.usedKB, 2u);
  EXPECT_EQ(info.totalKB, 0xFFFFFFFFu) << "2^38 KB free does not fit";
  uint32_t words[3];
  std::memcpy(words, info.provider0, sizeof words);
  EXPECT_EQ(words[0], 0xFFFFFFFFu);
  EXPECT_EQ(words[2], 0xFFFFFFFFu);
  EXPECT_W32(p_->closeVolume(volume), 0);

  // Unmounted before the volume is destroyed, since the copied functions work for that volume.
  EXPECT_W32(ifs::UnmountDrive(4), 0);
  EXPECT_W32(fsd::DestroyHostVolume(host), 0);
}

// ---- Running out of memory ----------------------------------------------------

TEST_F(DirStoreTest, EveryAllocationFailureAnswers8AndLeavesNothingOpen) {
  ASSERT_W32(PutEntry(*p_, v_, "C\\OLD.TXT", "old"), 0);
  // The level to return to after each round; the fixture's volume accounts for its lock file.
  const uint32_t ring0Before = ifs::LiveRing0Handles();
  int round = 0;
  // Repeats the same run of calls with an allocation failing at one point or another and returns
  // the number of attempts.
  const uint64_t attempts = testing::SweepAllocationFaults([&](uint64_t n) {
    // A new name each round, so a file left by an earlier round cannot make the check for a
    // created file fail.
    const std::string name = "C\\N" + std::to_string(++round) + ".TXT";
    (void)n;  // the sweep has armed the fault
    uint32_t volume = 0, file = 0, taken = 0, count = 0, find = 0;
    uint32_t r = p_->openVolume(kStore, 0, &volume);
    // The first failure skips the remaining calls, so r keeps the answer of the call that failed.
    if (r == 0) r = p_->openFile(volume, name.c_str(), 0x22, 0x12, 0, &file, &taken);
    if (r == 0) r = p_->write(file, "data", 4, &count);
    EntryInfo entry;
    if (r == 0) r = p_->findFirst(volume, "*", 0, &entry, &find);
    VolumeInfo info{};
    info.size = VOLUME_INFO_SIZE;
    if (r == 0) r = p_->volumeInformation(volume, &info);
    if (r == 0) r = p_->deleteEntry(volume, name.c_str());
    EXPECT_TRUE(r == 0 || r == 8) << "answered " << r;
    // Relies on the handles staying 0 when their open failed: whatever is not 0 was opened and has
    // to close without an error, even after a later call ran out of memory.
    if (find != 0) {
      EXPECT_W32(p_->findClose(find), 0);
    }
    if (file != 0) {
      EXPECT_W32(p_->closeFile(file), 0);
    }
    if (volume != 0) {
      EXPECT_W32(p_->closeVolume(volume), 0);
    }
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Before);
    // Volume open but no file means that openFile was the call that failed, and it must not leave
    // a file behind.
    if (r == 8 && file == 0 && volume != 0) {
      EXPECT_FALSE(fs::exists(Host(name))) << "a failed open created nothing";
    }
  });
  EXPECT_GE(attempts, 5u) << "open volume, open file, find first and volume information each allocate";
}

// ---- Threads ------------------------------------------------------------------

TEST_F(DirStoreTest, ThreadsWorkInOneStoreAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  // Failures are collected and compared after the threads have finished, not asserted inside them.
  // Each thread has its own folder T<t>, so its results are predictable, while the volume, the
  // deleted area and the finds are shared.
  std::vector<std::string> failures = testing::RunConcurrently(kThreads, [&](int t, testing::ThreadFailures& failed) {
    for (int i = 0; i < kRounds; ++i) {
      // Three names in turn, so later rounds replace entries and file away several copies of one
      // name.
      const std::string name = "T" + std::to_string(t) + "\\F" + std::to_string(i % 3) + ".TXT";
      const std::string bytes = "thread " + std::to_string(t) + " round " + std::to_string(i);
      std::string back;
      if (PutEntry(*p_, v_, name.c_str(), bytes) != 0) failed.Add("put " + name);
      if (GetEntry(*p_, v_, name.c_str(), &back) != 0 || back != bytes) failed.Add("get " + name);
      if (i % 2 == 0 && p_->deleteEntry(v_, name.c_str()) != 0) failed.Add("delete " + name);
      EntryInfo info{};
      uint32_t find = 0;
      // Walks the whole store while the other threads change it. What it finds depends on timing
      // and is not judged.
      if (p_->findFirst(v_, "*", 0, &info, &find) == 0) {
        while (p_->findNext(find) == 0) {
        }
        p_->findClose(find);
      }
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Every thread deleted rounds 0, 2, ..., 14 of its names: 8 deletes over 3 names.
  for (int t = 0; t < kThreads; ++t) {
    const std::string prefix = "DELETED\\T" + std::to_string(t) + "\\*";
    // Copies of the same name are numbered instead of overwritten, so all 8 deletes are still
    // there.
    EXPECT_EQ(FindAll(prefix.c_str()).size(), 8u) << prefix;
  }
  EXPECT_EQ(ifs::LiveRing0Handles(), 1u) << "only the open volume's lock file is left open";
}

// ---- One store, one user ------------------------------------------------------

std::string HostText(const std::string& hostPath) {
  // An absent file gives "<absent>", which keeps it apart from a lock file that exists but has
  // been emptied.
  std::string bytes;
  return testing::ReadHostFile(hostPath, &bytes) ? bytes : "<absent>";
}

// Another engine's provider (a child process with its own copy of the
// provider and the drive) holds a store: this one is refused, under any
// spelling of its path, until the other closes it. The lock file names the
// holder while it holds the store and is emptied when it lets go.
TEST_F(DirStoreTest, AStoreThatAnotherProcessHoldsIsRefusedUntilItIsClosed) {
  fs::create_directories(machine_.HostPath("C:\\OTHER"));
  const std::string lockFile = machine_.HostPath("C:\\OTHER") + "/$LOCK";
  uint32_t held = 0;
  testing::ChildHolder other;
  // The first call runs in the child and its answer comes back through Start; the second is what
  // Release has the child run. `held` is set in the child's memory, not in this process.
  ASSERT_W32(other.Start([&] { return p_->openVolume("C:\\OTHER", 0, &held); }, [&] { return p_->closeVolume(held); }),
             0);
  const std::string holder = "pid=" + std::to_string(other.pid()) + "\n";
  // rfind with position 0 can match at the start alone, so this is a test for a prefix; the record
  // may go on after the pid line.
  EXPECT_EQ(HostText(lockFile).rfind(holder, 0), 0u) << HostText(lockFile);

  for (const char* path : {"C:\\OTHER", "c:\\other\\"}) {
    // A value other than 0, to show that the refused open clears the handle.
    uint32_t volume = 0xDEAD;
    EXPECT_W32(p_->openVolume(path, 0, &volume), ERROR_SHARING_VIOLATION) << path;
    EXPECT_EQ(volume, 0u);
  }
  EXPECT_EQ(HostText(lockFile).rfind(holder, 0), 0u) << "a refused open leaves the holder's record alone";

  ASSERT_W32(other.Release(), 0);
  EXPECT_EQ(HostText(lockFile), "") << "the holder empties its record as it lets go";
  uint32_t volume = 0;
  ASSERT_W32(p_->openVolume("c:\\other", 0, &volume), 0) << "the store is free again";
  // The new holder has written its own pid into the file that the child emptied.
  EXPECT_EQ(HostText(lockFile).rfind("pid=" + std::to_string(getpid()) + "\n", 0), 0u) << HostText(lockFile);
  EXPECT_W32(p_->closeVolume(volume), 0);
}

// Whether some open holds the lock of a store's lock file, as a host
// program sees it.
bool LockFileHeld(const std::string& hostPath) {
  // F_OFD_GETLK sets no lock; it asks whether one could be set and changes l_type to F_UNLCK if
  // nothing stands in the way. Such locks belong to the open file, not to the process, so a lock
  // taken by this process through another open is seen too. The rest of the structure is zero, as
  // the call requires of l_pid.
  int fd = open(hostPath.c_str(), O_RDWR | O_CLOEXEC);
  // No lock file counts as not held.
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = dirstore::kLockByte;
  probe.l_len = 1;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

// An inspecting open reads a store that another process holds, takes no
// hold and writes nothing (the holder's record stays); every call that
// would change the store answers 5 through it and leaves the store as it
// was; a plain open beside the holder is still refused.
TEST_F(DirStoreTest, AnInspectingOpenReadsBesideTheHolderAndChangesNothing) {
  ASSERT_W32(PutEntry(*p_, v_, "$CFG", "settings"), 0);
  ASSERT_W32(PutEntry(*p_, v_, "C\\A.TXT", "content"), 0);
  ASSERT_W32(PutEntry(*p_, v_, "C\\OLD.TXT", "old"), 0);
  ASSERT_W32(p_->deleteEntry(v_, "C\\OLD.TXT"), 0);
  // The fixture lets go first, so that the child can become the holder.
  ASSERT_W32(p_->closeVolume(v_), 0);
  v_ = 0;
  uint32_t held = 0;
  testing::ChildHolder other;
  ASSERT_W32(other.Start([&] { return p_->openVolume(kStore, 0, &held); }, [&] { return p_->closeVolume(held); }), 0);
  const std::string holder = "pid=" + std::to_string(other.pid()) + "\n";

  uint32_t plain = 0xDEAD;
  EXPECT_W32(p_->openVolume(kStore, 0, &plain), ERROR_SHARING_VIOLATION);
  uint32_t volume = 0;
  // The plain open was refused just before, so it is the inspect flag that lets this one in beside
  // the holder.
  ASSERT_W32(p_->openVolume(kStore, dirstore::kOpenVolumeInspect, &volume), 0);
  std::string bytes;
  EXPECT_W32(GetEntry(*p_, volume, "$CFG", &bytes), 0);
  EXPECT_EQ(bytes, "settings");

  // What the store is: its host files and what the provider reports of each entry.
  auto state = [&] {
    // Joins the host files, the lock file's record included, with the answer for three names.
    // C\NEW.TXT does not exist, so its line records an error code and would change if a call
    // created it. The 16 raw bytes are the creation and last-access times; the zeroed record keeps
    // a failed query's text constant.
    std::string text;
    for (const auto& [path, content] : testing::HostFiles(Host(""))) text += path + "=" + content + "\n";
    for (const char* name : {"C\\A.TXT", "DELETED\\C\\OLD.TXT", "C\\NEW.TXT"}) {
      EntryInfo info{};
      uint32_t e = p_->queryEntry(volume, name, &info);
      text += std::string(name) + ": " + std::to_string(e) + " " + std::to_string(info.attributes) + " " +
              std::to_string(StampOf(info)) + " " + std::to_string(info.size) + " " +
              std::string(reinterpret_cast<const char*>(info.passThrough), 16) + "\n";
    }
    return text;
  };
  const std::string before = state();
  // Runs each changing call on a live, a deleted and a new name. The state is compared after every
  // call, so a change is reported with the call that made it.
  for (const testing::ChangingCall& c : testing::ChangingCalls("C\\A.TXT", "DELETED\\C\\OLD.TXT", "C\\NEW.TXT")) {
    EXPECT_W32(c.call(*p_, volume), ERROR_ACCESS_DENIED) << c.what;
    EXPECT_EQ(state(), before) << c.what << " changed the store";
  }
  EXPECT_EQ(HostText(Host("$LOCK")).rfind(holder, 0), 0u) << "the inspecting open left the holder's record alone";
  EXPECT_TRUE(LockFileHeld(Host("$LOCK"))) << "the holder still holds the store";
  // Closing must leave the lock with the child, which the next check asks the host about.
  EXPECT_W32(p_->closeVolume(volume), 0);
  EXPECT_TRUE(LockFileHeld(Host("$LOCK"))) << "closing the inspecting volume let nothing go";
  ASSERT_W32(other.Release(), 0);
}

// An inspecting open of a store that nobody holds creates no lock file, and
// a holding open beside it still gets the store.
TEST_F(DirStoreTest, AnInspectingOpenMakesNoLockFileAndLeavesTheStoreToAHolder) {
  fs::create_directories(machine_.HostPath("C:\\OTHER"));
  uint32_t inspecting = 0;
  // Nobody has opened this store before, so a lock file found afterwards could come from this open
  // alone.
  ASSERT_W32(p_->openVolume("C:\\OTHER", dirstore::kOpenVolumeInspect, &inspecting), 0);
  EXPECT_FALSE(fs::exists(machine_.HostPath("C:\\OTHER") + "/$LOCK"));
  uint32_t held = 0;
  testing::ChildHolder other;
  // The inspecting volume is still open at this point, so success shows that it holds nothing.
  EXPECT_W32(other.Start([&] { return p_->openVolume("C:\\OTHER", 0, &held); }, [&] { return p_->closeVolume(held); }),
             0)
      << "another engine takes the store beside the inspecting volume";
  EXPECT_TRUE(LockFileHeld(machine_.HostPath("C:\\OTHER") + "/$LOCK"));
  EXPECT_W32(other.Release(), 0);
  EXPECT_W32(p_->closeVolume(inspecting), 0);
}

// The provider's own volumes of one store share its hold, which goes with
// the last of them; a holder that dies lets the store go as well.
TEST_F(DirStoreTest, OneProvidersVolumesOfAStoreShareTheHoldUntilTheLastCloses) {
  const std::string lockFile = Host("$LOCK");
  uint32_t second = 0;
  // A different spelling of the fixture's path, which has to be recognised as the same store, or
  // the provider would meet its own lock.
  ASSERT_W32(p_->openVolume("c:\\vault\\", 0, &second), 0) << "the fixture's volume and this one share the store";
  ASSERT_W32(p_->closeVolume(second), 0);
  EXPECT_TRUE(LockFileHeld(lockFile)) << "the fixture's volume still holds the store";
  ASSERT_W32(p_->closeVolume(v_), 0);
  v_ = 0;
  // Two opens and two closes: the lock remained after the first close and is gone after the
  // second.
  EXPECT_FALSE(LockFileHeld(lockFile)) << "the last close let the store go";

  uint32_t held = 0;  // the child's own copy of it names the child's volume
  testing::ChildHolder other;
  ASSERT_W32(other.Start([&] { return p_->openVolume(kStore, 0, &held); }, [&] { return p_->closeVolume(held); }), 0);
  EXPECT_TRUE(LockFileHeld(lockFile));
  uint32_t volume = 0;
  EXPECT_W32(p_->openVolume(kStore, 0, &volume), ERROR_SHARING_VIOLATION);
  // The child runs no close here; the system drops the lock when it closes the dead process's
  // files.
  other.Kill();
  EXPECT_FALSE(LockFileHeld(lockFile)) << "the holder's death let the store go";
  // Opens into v_, so the teardown closes this volume again.
  ASSERT_W32(p_->openVolume(kStore, 0, &v_), 0);
  // The record names this process, not the killed child, which had no chance to empty the file
  // itself.
  EXPECT_EQ(HostText(lockFile).rfind("pid=" + std::to_string(getpid()) + "\n", 0), 0u);
}

// Threads of one engine opening and closing one store at once all get it:
// the second opener waits for the first one's lock instead of meeting it.
TEST_F(DirStoreTest, ThreadsOpeningOneStoreAtOnceAllShareIt) {
  fs::create_directories(machine_.HostPath("C:\\OTHER"));
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  // With six threads opening and closing without pause, the hold is taken, shared and given up
  // again and again; an open that met its own process's lock would appear as a failure with its
  // number.
  std::vector<std::string> failures = testing::RunConcurrently(kThreads, [this](int, testing::ThreadFailures& failed) {
    for (int i = 0; i < kRounds; ++i) {
      uint32_t volume = 0;
      uint32_t r = p_->openVolume("C:\\OTHER", 0, &volume);
      if (r != 0) {
        failed.Add("open " + std::to_string(r));
        // There is no volume to close after a failed open.
        continue;
      }
      if (p_->closeVolume(volume) != 0) failed.Add("close");
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_FALSE(LockFileHeld(machine_.HostPath("C:\\OTHER") + "/$LOCK")) << "the last close let the store go";
}

TEST_F(DirStoreTest, TheLockFileIsNoEntryOfTheStore) {
  ASSERT_W32(PutEntry(*p_, v_, "C\\A.TXT", "a"), 0);
  // The lock file does exist on the host, so the empty find below is the provider's doing and not
  // an empty folder.
  ASSERT_TRUE(fs::exists(Host("$LOCK")));
  EXPECT_EQ(FindAll("*"), std::vector<std::string>{"C\\A.TXT"});
  // It is this file that is hidden, not names that begin with '$': the find tests store $CFG and
  // do find it.
  EXPECT_EQ(FindAll("$*"), std::vector<std::string>{});
  VolumeInfo info{};
  info.size = VOLUME_INFO_SIZE;
  ASSERT_W32(p_->volumeInformation(v_, &info), 0);
  uint32_t entries = 0;
  // The second word, four bytes in, is the number of entries.
  std::memcpy(&entries, info.provider0 + 4, 4);
  EXPECT_EQ(entries, 1u);
  // The one byte of A.TXT rounds up to 1 KB; the lock file's own text would have made it 2.
  EXPECT_EQ(info.usedKB, 1u);
}

}  // namespace
}  // namespace vaultix
