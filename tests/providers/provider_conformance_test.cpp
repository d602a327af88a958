// What the engine relies on from every storage provider, as one table of
// slot calls and their expected results, run in order against each
// provider module on a fresh machine: entries created, written, read back
// and queried; attributes with the update marker; rename; delete into the
// deleted area with a fresh stamp and older copies kept; finds over nested
// names; names that try to leave the store; bad handles; volume
// information. After the table, nothing outside the store may have
// changed on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "providers/vol_store/vol_store.h"
#include "tests/providers/provider_fixture.h"
#include "tests/support/pg_server.h"

namespace vaultix {
namespace {

using testing::TestMachine;

// ---- The kinds of store ---------------------------------------------------

// What differs between the store kinds: where the store is, how it comes
// to exist, and what of it can be seen on the host.
struct StoreKind {
  // Becomes the test's name suffix through the name generator at the end. GoogleTest takes
  // letters, digits and underscores there, and two kinds must not share a label.
  const char* label;
  const char* module;
  // The key SetUp uses to look up the provider's slot table once the machine has started and the
  // module has had its chance to load.
  uint16_t deviceId;
  // Decides what an unbuilt module means: true skips the test for this kind, false fails it. The
  // directory store has false, so its absence cannot pass unnoticed.
  bool mayBeMissing;                  // built by another part that may not exist yet
  // SetUp copies this into storePath_, where locate may replace it. The host entry check reads
  // this field directly, so a kind whose entries are host files must have its real path here.
  const char* storePath;              // the store path open volume gets
  const char* missingStorePath;       // a store path in a folder that does not exist
  void (*prepare)(TestMachine&);      // before the machine starts
  // Compared with the start of paths relative to drive C, written with forward slashes. It must
  // not be empty: an empty prefix matches every path, which would remove all files from the
  // comparison and leave the outside check with nothing to compare.
  const char* hostPrefix;             // host paths below drive C that belong to the store start with this
  // When false, the host entry row answers 0 without looking, so the same table can run against
  // stores that keep their entries in some other form.
  bool entriesAreHostFiles;           // each entry is the host file <store folder>/<name>
  // When this is empty the field is not compared. The kinds below all give 0, so for them the
  // value is checked.
  std::optional<uint32_t> parameter;  // what volume information reports at offset 16
  // For a store that lives elsewhere (a database server): finds or makes
  // it and gives both store paths, or false with why it cannot be had.
  bool (*locate)(std::string* storePath, std::string* missingStorePath, std::string* why) = nullptr;
};

// Runs before the machine starts. Calling it when the folder already exists does no harm, and a
// failure throws, which GoogleTest reports as a test failure.
void MakeStoreFolder(TestMachine& m) { std::filesystem::create_directories(m.HostPath("C:\\VAULT")); }
// Fills the prepare slot for kinds with nothing to set up. SetUp calls prepare without testing it
// for null, so a kind may not leave it null, whereas locate is tested and may be.
void NothingToPrepare(TestMachine&) {}

// The prefix ends in a slash so that it covers what is inside the folder and nothing else:
// VAULT/ROOT belongs to the store, while a stray file VAULT.TMP beside the folder would count as
// outside.
const StoreKind kDirectoryStore = {"DirectoryStore",     "VXDir95.VXD",   0xCAF1,   false, "C:\\VAULT",
                                   "C:\\NOWHERE\\VAULT", MakeStoreFolder, "VAULT/", true,  0u};
// The container file and its journal beside it are the store.
const StoreKind kVolumeStore = {
    "VolumeStore",    "VXVol95.VXD", 0xCAF2, true, "C:\\VAULT.VXV", "C:\\NOWHERE\\VAULT.VXV",
    NothingToPrepare, "VAULT.VXV",   false,  0u};

// A database of its own on the test's PostgreSQL server; the missing store
// path names a database the server does not have.
bool LocatePgStore(std::string* storePath, std::string* missingStorePath, std::string* why) {
  // SetUp calls this once per test and keeps both paths, so the row that opens the volume again
  // after a close reaches the same database and can find the earlier entries there.
  std::string connection = testing::FreshPgDatabase("conformance");
  // An empty connection string is how the helper says that no server can be had. The reason is
  // passed on for the skip message.
  if (connection.empty()) {
    *why = "no PostgreSQL server: " + testing::SharedPgServer().Why();
    // SetUp turns false into a skip rather than a failure, so a host without the server can still
    // run the other kinds. Neither path has been written at this point.
    return false;
  }
  *storePath = "pg:" + connection + " machine=CONFORMANCE drive=C";
  *missingStorePath = "pg:" + testing::SharedPgServer().ConnectionString("no_such_database") + " machine=CONFORMANCE";
  // Both paths are set by now, as SetUp relies on when it gets true.
  return true;
}

// Nothing of a PostgreSQL store is on the drive: no host path belongs to it.
const StoreKind kPgStore = {"PgStore",        "VXPg95.VXD",     0xCAF3, true, "",           "",
                            NothingToPrepare, "\x01not-a-path", false,  0u,   LocatePgStore};

// ---- The table ------------------------------------------------------------

enum class Op {
  kOpenVolume,         // the kind's store path
  // Expected to answer 3 even though the call carries the create argument: that argument may bring
  // a store into being, but not the place that should hold it.
  kOpenMissingVolume,  // the kind's missing store path
  kCloseVolume,
  // The rows show how b steers the call. On an existing entry 0x11 opens it and reports action 1,
  // while 0x10 is refused with 80. On an absent one 0x12 creates it and reports action 2, while
  // 0x01 is refused.
  kOpenFile,  // name, a = access mode, b = action, c = attributes; into `into`
  kCloseFile,
  // A negative offset is passed as its 32-bit pattern, so -3 travels as 0xFFFFFFFD. On ROOT, which
  // holds "root", the rows go to 1, then 2 on to 3, read "t" and stand at 4; 3 back gives 1.
  // Later, 5 back from 4 would be -1, so the answer is 131 and the position stays at 4.
  kSeek,   // a = position, b = origin
  // The null write sets the entry's size to the current position, in both directions. After "hello
  // world" a seek to 5 cuts 11 bytes down to 5; a seek to 8 then lengthens it to 8, and the three
  // new bytes read as zeros.
  kWrite,  // data; a non-zero: a null buffer of length 0
  // Asking for more than is left is no error: a read of 100 bytes gives the 11 there are, and the
  // next one succeeds with 0 bytes.
  kRead,   // a = length; data = the bytes expected
  // Has to reflect writes made through the still open handle: the rows expect 11 and then 5 before
  // the entry is closed.
  kQueryOpenEntry,
  kCommit,
  kPut,                // name gets data (create, write, close)
  kGet,                // name holds data
  // An existing target is refused with 183, but missing target folders are made. Renaming an entry
  // to another case of its own name is allowed, and existing folders keep their spelling:
  // C\CASE\MIXED.TXT renamed to c\case\Mixed.txt is then found as C\CASE\Mixed.txt. A directory
  // moves with its entries, though not into itself, which answers 5.
  kRename,             // name to name2
  kDelete,             // name
  // A directory is answered as absent, with 2, since only entries can be queried. Spelling in
  // another case finds the same entry.
  kQueryEntry,         // name
  kGetAttributes,      // name
  kSetAttributes,      // name, a
  // Unlike the query and attribute slots, which answer 2 for a directory, this one answers 5 for
  // it.
  kSetWriteTime,       // name gets kOldTime as its last-write time
  // The mask does not filter: with 0x80 four entries are expected although just one carries that
  // bit. Nor do patterns work as in a folder listing: "*.*" also matches ROOT, which has no dot,
  // and "C\DOCS\*.TXT" reaches down to C\DOCS\SUB\C.TXT.
  kFind,               // pattern name, mask a: every entry reported
  // Compares contents and not names, because the name given to an older copy is left to the store.
  // The list must hold each copy, with equal contents listed as often as they occur.
  kDeletedContents,    // the deleted area holds exactly the contents in `names`
  // With c zero the right size is given and the returned fields are checked. With c non-zero the
  // row is about the refusal: 0 and 0x123 both have to answer 24.
  kVolumeInformation,  // c non-zero: the size word given is b instead of 0x124
  kHostEntry,          // the host file of entry `name` holds data (stores of host files only)
};

// Handles a row uses. kDefault: the volume for volume-level slots, F0 for
// file-level ones.
enum class H { kDefault, kVolume, kF0, kF1, kClosedFile, kClosedVolume, kZero, kBogus };

// kAny leaves the stamp unchecked, kOld wants exactly kOldTime, and kFresh wants a time between
// the start of the table and now, with some tolerance.
enum class Stamp { kAny, kOld, kFresh };

// One expected answer per row: both providers answer every call alike.
struct Codes {
  // An aggregate with one member, so a row can write .expect = {2} or name one of the constants
  // below.
  uint32_t first;
  // The test body asks this instead of comparing codes itself, so how a row's expectation is
  // matched is decided here alone.
  bool Allows(uint32_t code) const { return code == first; }
};

// 2001-02-03 04:05:06 UTC as a Win32 file time.
constexpr uint64_t kOldTime = platform::kFileTimeUnixEpoch + 981173106ull * platform::kFileTimeSecond;

// Rows use designated initializers, which must follow the order of declaration here. Moving a
// field breaks rows that name it together with its neighbours, and a new field needs a default so
// that existing rows keep their meaning.
struct Step {
  // Shown with the row number when a check fails, so it should identify the row without its
  // neighbours.
  const char* what;
  // Decides which of the fields below are read. The same field has a different meaning from one op
  // to another, as noted at each enumerator.
  Op op;
  // For an open this is the volume to open through; the register that receives the new file handle
  // is into.
  H handle = H::kDefault;
  H into = H::kF0;
  // A borrowed pointer. The long names point into the kLong strings, which therefore have to be
  // initialized before the table and stay unmodified while it is in use.
  const char* name = nullptr;
  const char* name2 = nullptr;
  // Their meaning depends on the op. In an open a, b and c are passed on as given, while in a
  // write a is merely a switch.
  uint32_t a = 0, b = 0, c = 0;
  // A std::string rather than a pointer, because contents may hold zero bytes, as kHelloResized
  // does.
  std::string data = {};
  // A row that says nothing expects success.
  Codes expect = {0};
  // Checked when the call succeeds:
  int64_t size = -1;       // entry size
  // Both masks default to 0, which demands nothing. Giving a mask here and its complement in
  // attrClear pins the value exactly: set 0xA7 and clear ~0xA7 accept 0xA7 alone.
  uint32_t attrSet = 0;    // attribute bits that must be set
  uint32_t attrClear = 0;  // ... and clear
  Stamp stamp = Stamp::kAny;
  // In the rows 1 goes with an entry that was opened and 2 with one that was created.
  uint32_t taken = 0;                    // open: the action taken (0: any)
  // Further names may be reported without failing the row; count closes that gap. The find over
  // the deleted area uses this: it names the latest copy, and the count of 2 stands for the older
  // one, whose name is not fixed. For the deleted contents op this holds contents, and the list is
  // exact.
  std::vector<std::string> names = {};   // find: names that must be among those reported
  int count = -1;                        // find: how many are reported
  // Compared in the order the store reports them, so a row with more than one name would also fix
  // that order. An empty list means no check, so a row cannot use it to demand that no name is
  // marked.
  std::vector<std::string> marked = {};  // find: exactly the reported names carrying 0x80
};

// This and the codes below are the same for the three store kinds. A difference between stores
// shows up as a failed row, not as a second accepted value.
const Codes kAbsent = {2};      // absent, in a directory that exists (or at the root)
// Also expected when something on the way is an entry instead of a directory: creating ROOT\X
// answers this because ROOT holds bytes.
const Codes kAbsentPath = {3};  // absent, with a directory on its way absent too
// The same value as kAbsentPath, so the code alone does not prove that a name was refused for
// leaving the store. The decoy and the comparison of outside files at the end of the test supply
// that proof.
const Codes kEscape = {3};
// Expected for an empty name, a slash, a part ending in a dot or a space, and also for an unknown
// seek origin. A part made of just spaces and dots, as in " .\X", counts as leaving the store
// instead.
const Codes kMalformed = {87};
// Covers zero, made-up and already closed handles alike, for volumes as well as files.
const Codes kBadHandle = {6};
// What the first entry holds after being cut to "hello" and lengthened to 8 bytes. The explicit
// length is needed: without it the string would end at the first zero byte and have 5 characters.
const std::string kHelloResized("hello\0\0\0", 8);
// The sum 0x01 + 0x02 + 0x04 + 0x20 + 0x80. A row sets 0x1FF and expects exactly this back, so a
// store has to drop 0x08, 0x10, 0x40 and 0x100.
constexpr uint32_t kDosAttributes = 0xA7;  // read-only, hidden, system, archive and the update marker

// A store name of exactly `length` characters: C\ and folders of ten
// characters, then a file name that ends in `last`.
std::string LongName(size_t length, char last) {
  // Wants a length of at least 3. For 243 the name starts at 2 characters and gains folders of 11,
  // backslash included, up to 233; nine N bring it to 242 and the last character makes 243. The
  // loop condition leaves between 1 and 11 characters for the file name. The number in each folder
  // is taken from the length so far, so FOLDER1002 is followed by FOLDER1013.
  std::string name = "C\\";
  while (name.size() + 11 < length) name += "FOLDER" + std::to_string(1000 + name.size() % 9000) + "\\";
  while (name.size() + 1 < length) name += 'N';
  // The differing last character tells the long names apart in a failure message and keeps their
  // file names distinct even where their folders agree.
  name += last;
  return name;
}

// Names whose "DELETED\" form, in either store, leaves no room to number
// an older copy, or does not fit at all; and the longest name.
const std::string kLong243 = LongName(243, 'A');
// With the 8 characters of "DELETED\" this comes to 258, which is still within 259 but leaves one
// character to tell an older copy apart.
const std::string kLong250 = LongName(250, 'B');
// The longest name a store has to accept. Its deleted form would take 267 characters, so the store
// must keep the copy under some other name in the deleted area.
const std::string kLong259 = LongName(259, 'C');
// One character too many: the put is expected to answer 206.
const std::string kLong260 = LongName(260, 'D');
// Also 260 characters, 3 plus 257. The expected answer is the one for leaving the store and not
// 206, so a provider has to judge where a name leads before it judges its length.
const std::string kLongEscape = "..\\" + LongName(257, 'E');
// Again 260 characters, with a forbidden character in the first folder. The malformed answer has
// to win over the one for length.
const std::string kLongMalformed = "A|\\" + LongName(257, 'F');

// One continuous story, not independent cases: rows build on the entries, handles and deleted
// copies left by earlier ones. A row inserted in the middle can change later counts and deleted
// contents. The table is initialized at run time, after the strings above it in this source, whose
// contents and addresses it takes.
const std::vector<Step> kTable = {
    // Opening the store.
    {.what = "open volume of a folder that does not exist", .op = Op::kOpenMissingVolume, .expect = {3}},
    {.what = "open volume", .op = Op::kOpenVolume},

    // Absent entries.
    {.what = "open an absent entry to read",
     .op = Op::kOpenFile,
     .name = "ABSENT.TXT",
     .a = 0x40,
     .b = 0x01,
     .expect = {2}},
    {.what = "open an entry in an absent directory",
     .op = Op::kOpenFile,
     .name = "NODIR\\ABSENT.TXT",
     .a = 0x40,
     .b = 0x01,
     .expect = kAbsentPath},
    {.what = "query an absent entry", .op = Op::kQueryEntry, .name = "ABSENT.TXT", .expect = kAbsent},

    // Create, write, read back.
    {.what = "create an entry with its directories",
     .op = Op::kOpenFile,
     .name = "C\\DOCS\\A.DOC",
     .a = 0x22,
     .b = 0x12,
     .taken = 2},
    {.what = "write", .op = Op::kWrite, .data = "hello world"},
    {.what = "seek to the start", .op = Op::kSeek, .a = 0},
    {.what = "read it all back", .op = Op::kRead, .a = 100, .data = "hello world"},
    {.what = "read at the end gives 0 bytes", .op = Op::kRead, .a = 100, .data = ""},
    {.what = "seek into the middle", .op = Op::kSeek, .a = 6},
    {.what = "read from the position", .op = Op::kRead, .a = 5, .data = "world"},
    {.what = "query the open entry", .op = Op::kQueryOpenEntry, .size = 11},
    {.what = "seek to 5", .op = Op::kSeek, .a = 5},
    {.what = "a zero-length write with a null buffer sets the size", .op = Op::kWrite, .a = 1},
    {.what = "the open entry is shorter", .op = Op::kQueryOpenEntry, .size = 5},
    {.what = "seek beyond the end", .op = Op::kSeek, .a = 8},
    {.what = "a zero-length write lengthens", .op = Op::kWrite, .a = 1},
    {.what = "seek back", .op = Op::kSeek, .a = 0},
    {.what = "the lengthened part reads as zeros", .op = Op::kRead, .a = 100, .data = kHelloResized},
    {.what = "commit", .op = Op::kCommit},
    {.what = "close", .op = Op::kCloseFile},
    {.what = "close again", .op = Op::kCloseFile, .handle = H::kClosedFile, .expect = kBadHandle},
    {.what = "read through the closed handle", .op = Op::kRead, .handle = H::kClosedFile, .a = 4, .expect = kBadHandle},
    {.what = "query the entry", .op = Op::kQueryEntry, .name = "C\\DOCS\\A.DOC", .size = 8},
    {.what = "the host holds the bytes", .op = Op::kHostEntry, .name = "C\\DOCS\\A.DOC", .data = kHelloResized},
    {.what = "open-or-create opens the existing entry",
     .op = Op::kOpenFile,
     .into = H::kF1,
     .name = "C\\DOCS\\A.DOC",
     .a = 0x40,
     .b = 0x11,
     .taken = 1},
    {.what = "it reads the same", .op = Op::kRead, .handle = H::kF1, .a = 100, .data = kHelloResized},
    {.what = "close it", .op = Op::kCloseFile, .handle = H::kF1},
    {.what = "create-new of an existing entry",
     .op = Op::kOpenFile,
     .name = "C\\DOCS\\A.DOC",
     .a = 0x22,
     .b = 0x10,
     .expect = {80}},

    // More entries, nested.
    {.what = "put B.TXT", .op = Op::kPut, .name = "C\\DOCS\\B.TXT", .data = "bee"},
    {.what = "put SUB\\C.TXT", .op = Op::kPut, .name = "C\\DOCS\\SUB\\C.TXT", .data = "sea"},
    {.what = "put an entry at the root", .op = Op::kPut, .name = "ROOT", .data = "root"},
    {.what = "get it back", .op = Op::kGet, .name = "C\\DOCS\\SUB\\C.TXT", .data = "sea"},

    // Attributes and the update marker.
    {.what = "a new entry has no marker", .op = Op::kGetAttributes, .name = "C\\DOCS\\B.TXT", .attrClear = 0x80},
    {.what = "set the marker", .op = Op::kSetAttributes, .name = "C\\DOCS\\B.TXT", .a = 0xA0},
    {.what = "the marker is kept", .op = Op::kGetAttributes, .name = "C\\DOCS\\B.TXT", .attrSet = 0xA0},
    {.what = "query entry shows the marker",
     .op = Op::kQueryEntry,
     .name = "C\\DOCS\\B.TXT",
     .size = 3,
     .attrSet = 0x80},
    {.what = "find every entry with mask 0x80",
     .op = Op::kFind,
     .name = "*.*",
     .a = 0x80,
     .names = {"C\\DOCS\\A.DOC", "C\\DOCS\\B.TXT", "C\\DOCS\\SUB\\C.TXT", "ROOT"},
     .count = 4,
     .marked = {"C\\DOCS\\B.TXT"}},
    {.what = "'*' spans backslashes",
     .op = Op::kFind,
     .name = "C\\DOCS\\*.TXT",
     .names = {"C\\DOCS\\B.TXT", "C\\DOCS\\SUB\\C.TXT"},
     .count = 2,
     .marked = {"C\\DOCS\\B.TXT"}},
    {.what = "patterns ignore case", .op = Op::kFind, .name = "*.doc", .names = {"C\\DOCS\\A.DOC"}, .count = 1},
    {.what = "find first without a match", .op = Op::kFind, .name = "NOMATCH*.*", .expect = {2}},
    {.what = "clear the marker", .op = Op::kSetAttributes, .name = "C\\DOCS\\B.TXT", .a = 0x20},
    {.what = "the marker is gone",
     .op = Op::kGetAttributes,
     .name = "C\\DOCS\\B.TXT",
     .attrSet = 0x20,
     .attrClear = 0x80},
    {.what = "attributes of an absent entry", .op = Op::kGetAttributes, .name = "C\\DOCS\\NONE.TXT", .expect = kAbsent},
    {.what = "set attributes of an absent entry",
     .op = Op::kSetAttributes,
     .name = "C\\DOCS\\NONE.TXT",
     .a = 0x20,
     .expect = kAbsent},

    // Times.
    {.what = "set the last-write time", .op = Op::kSetWriteTime, .name = "C\\DOCS\\A.DOC"},
    {.what = "the stamp is that time", .op = Op::kQueryEntry, .name = "C\\DOCS\\A.DOC", .stamp = Stamp::kOld},
    {.what = "set the time of an absent entry",
     .op = Op::kSetWriteTime,
     .name = "C\\DOCS\\NONE.TXT",
     .expect = kAbsent},

    // Rename.
    {.what = "rename onto an existing entry",
     .op = Op::kRename,
     .name = "C\\DOCS\\B.TXT",
     .name2 = "C\\DOCS\\A.DOC",
     .expect = {183}},
    {.what = "both are unchanged", .op = Op::kGet, .name = "C\\DOCS\\B.TXT", .data = "bee"},
    {.what = "rename into new directories",
     .op = Op::kRename,
     .name = "C\\DOCS\\B.TXT",
     .name2 = "C\\MOVED\\DEEP\\B2.TXT"},
    {.what = "the old name is gone", .op = Op::kQueryEntry, .name = "C\\DOCS\\B.TXT", .expect = kAbsent},
    {.what = "the new name holds the bytes", .op = Op::kGet, .name = "C\\MOVED\\DEEP\\B2.TXT", .data = "bee"},
    {.what = "rename an absent entry",
     .op = Op::kRename,
     .name = "C\\DOCS\\NONE.TXT",
     .name2 = "C\\DOCS\\X.TXT",
     .expect = kAbsent},

    // Delete into the deleted area.
    {.what = "delete", .op = Op::kDelete, .name = "C\\DOCS\\A.DOC"},
    {.what = "the live entry is gone", .op = Op::kQueryEntry, .name = "C\\DOCS\\A.DOC", .expect = kAbsent},
    {.what = "the deleted entry has a fresh stamp",
     .op = Op::kQueryEntry,
     .name = "DELETED\\C\\DOCS\\A.DOC",
     .size = 8,
     .stamp = Stamp::kFresh},
    {.what = "the deleted entry keeps the bytes",
     .op = Op::kGet,
     .name = "DELETED\\C\\DOCS\\A.DOC",
     .data = kHelloResized},
    {.what = "put A.DOC again", .op = Op::kPut, .name = "C\\DOCS\\A.DOC", .data = "second"},
    {.what = "delete it again", .op = Op::kDelete, .name = "C\\DOCS\\A.DOC"},
    {.what = "the latest deleted copy is under the name",
     .op = Op::kGet,
     .name = "DELETED\\C\\DOCS\\A.DOC",
     .data = "second"},
    {.what = "the latest deleted copy has a fresh stamp",
     .op = Op::kQueryEntry,
     .name = "DELETED\\C\\DOCS\\A.DOC",
     .size = 6,
     .stamp = Stamp::kFresh},
    {.what = "both deleted copies are recoverable", .op = Op::kDeletedContents, .names = {kHelloResized, "second"}},
    {.what = "find the deleted area with mask 0",
     .op = Op::kFind,
     .name = "DELETED*.*",
     .a = 0,
     .names = {"DELETED\\C\\DOCS\\A.DOC"},
     .count = 2},
    {.what = "deleting a deleted entry removes it", .op = Op::kDelete, .name = "DELETED\\C\\DOCS\\A.DOC"},
    {.what = "it is gone", .op = Op::kQueryEntry, .name = "DELETED\\C\\DOCS\\A.DOC", .expect = kAbsent},
    {.what = "the older copy stays, nothing was re-filed", .op = Op::kDeletedContents, .names = {kHelloResized}},
    {.what = "delete an absent entry", .op = Op::kDelete, .name = "C\\DOCS\\NONE.TXT", .expect = kAbsent},
    {.what = "live entries are all still found",
     .op = Op::kFind,
     .name = "C*.*",
     .names = {"C\\DOCS\\SUB\\C.TXT", "C\\MOVED\\DEEP\\B2.TXT"},
     .count = 2},

    // Seek origins.
    {.what = "open ROOT to read", .op = Op::kOpenFile, .name = "ROOT", .a = 0x40, .b = 0x01, .taken = 1},
    {.what = "seek to 1 from the start", .op = Op::kSeek, .a = 1, .b = 0},
    {.what = "seek 2 on from the position", .op = Op::kSeek, .a = 2, .b = 1},
    {.what = "read at 3", .op = Op::kRead, .a = 10, .data = "t"},
    {.what = "seek 3 back from the position", .op = Op::kSeek, .a = static_cast<uint32_t>(-3), .b = 1},
    {.what = "read at 1", .op = Op::kRead, .a = 1, .data = "o"},
    {.what = "seek 2 back from the end", .op = Op::kSeek, .a = static_cast<uint32_t>(-2), .b = 2},
    {.what = "read the last two", .op = Op::kRead, .a = 10, .data = "ot"},
    {.what = "seek before the start", .op = Op::kSeek, .a = static_cast<uint32_t>(-5), .b = 1, .expect = {131}},
    {.what = "seek before the start from the end",
     .op = Op::kSeek,
     .a = static_cast<uint32_t>(-5),
     .b = 2,
     .expect = {131}},
    {.what = "the position is unchanged by a refused seek", .op = Op::kRead, .a = 10, .data = ""},
    {.what = "seek with an unknown origin", .op = Op::kSeek, .a = 0, .b = 3, .expect = kMalformed},
    {.what = "close ROOT", .op = Op::kCloseFile},

    // Names spelt in ways the file system would read otherwise.
    {.what = "a name holding a slash", .op = Op::kPut, .name = "C/SLASH.TXT", .data = "x", .expect = kMalformed},
    {.what = "a name starting with a slash", .op = Op::kPut, .name = "/SLASH.TXT", .data = "x", .expect = kMalformed},
    {.what = "query a name holding a slash", .op = Op::kQueryEntry, .name = "C\\DOCS/SUB\\C.TXT", .expect = kMalformed},
    {.what = "an empty name", .op = Op::kPut, .name = "", .data = "x", .expect = kMalformed},
    {.what = "query an empty name", .op = Op::kQueryEntry, .name = "", .expect = kMalformed},
    {.what = "a name of 260 characters", .op = Op::kPut, .name = kLong260.c_str(), .data = "x", .expect = {206}},
    {.what = "a name of 260 characters that also leaves the store",
     .op = Op::kPut,
     .name = kLongEscape.c_str(),
     .data = "x",
     .expect = kEscape},
    {.what = "a name of 260 characters that is also malformed",
     .op = Op::kQueryEntry,
     .name = kLongMalformed.c_str(),
     .expect = kMalformed},
    {.what = "put T", .op = Op::kPut, .name = "T", .data = "tee"},
    {.what = "a name ending in a dot", .op = Op::kPut, .name = "T.", .data = "dot", .expect = kMalformed},
    {.what = "a name ending in a space", .op = Op::kPut, .name = "T ", .data = "space", .expect = kMalformed},
    {.what = "query a name ending in a dot", .op = Op::kQueryEntry, .name = "T.", .expect = kMalformed},
    {.what = "a folder ending in a dot", .op = Op::kPut, .name = "DIR.\\X", .data = "x", .expect = kMalformed},
    {.what = "a folder of spaces and dots", .op = Op::kPut, .name = " .\\X", .data = "x", .expect = kEscape},
    {.what = "T is one entry", .op = Op::kFind, .name = "T*", .names = {"T"}, .count = 1},
    {.what = "T kept its bytes", .op = Op::kGet, .name = "T", .data = "tee"},

    // Attribute bits a store keeps.
    {.what = "set every low attribute bit", .op = Op::kSetAttributes, .name = "T", .a = 0x1FF},
    {.what = "the DOS bits and the marker are kept, no others",
     .op = Op::kGetAttributes,
     .name = "T",
     .attrSet = kDosAttributes,
     .attrClear = ~kDosAttributes},
    {.what = "query entry agrees",
     .op = Op::kQueryEntry,
     .name = "T",
     .size = 3,
     .attrSet = kDosAttributes,
     .attrClear = ~kDosAttributes},
    {.what = "set no bits", .op = Op::kSetAttributes, .name = "T", .a = 0},
    {.what = "no bit is left", .op = Op::kGetAttributes, .name = "T", .attrClear = 0xFFFFFFFF},
    {.what = "delete T", .op = Op::kDelete, .name = "T"},
    {.what = "and drop its deleted copy", .op = Op::kDelete, .name = "DELETED\\T"},

    // A case-only rename keeps the new spelling.
    {.what = "put a mixed-case name", .op = Op::kPut, .name = "C\\CASE\\MIXED.TXT", .data = "mix"},
    {.what = "rename it to another case",
     .op = Op::kRename,
     .name = "C\\CASE\\MIXED.TXT",
     .name2 = "C\\CASE\\Mixed.txt"},
    {.what = "it is found under the new spelling",
     .op = Op::kFind,
     .name = "C\\CASE\\*",
     .names = {"C\\CASE\\Mixed.txt"},
     .count = 1},
    {.what = "and reads the same", .op = Op::kGet, .name = "c\\case\\mixed.TXT", .data = "mix"},
    {.what = "rename it back to upper case",
     .op = Op::kRename,
     .name = "C\\CASE\\mixed.txt",
     .name2 = "C\\CASE\\MIXED.TXT"},
    {.what = "found under that spelling",
     .op = Op::kFind,
     .name = "C\\CASE\\*",
     .names = {"C\\CASE\\MIXED.TXT"},
     .count = 1},

    {.what = "rename it in another case, folder too",
     .op = Op::kRename,
     .name = "C\\CASE\\MIXED.TXT",
     .name2 = "c\\case\\Mixed.txt"},
    {.what = "the folder keeps its spelling, the entry takes the new one",
     .op = Op::kFind,
     .name = "C\\CASE\\*",
     .names = {"C\\CASE\\Mixed.txt"},
     .count = 1},
    {.what = "put an entry in the folder spelt otherwise", .op = Op::kPut, .name = "c\\cAsE\\OTHER.TXT", .data = "o"},
    {.what = "it joins the folder's spelling",
     .op = Op::kFind,
     .name = "C\\CASE\\*",
     .names = {"C\\CASE\\Mixed.txt", "C\\CASE\\OTHER.TXT"},
     .count = 2},
    {.what = "delete it by another spelling", .op = Op::kDelete, .name = "C\\CASE\\other.txt"},
    {.what = "its deleted copy keeps the entry's spelling",
     .op = Op::kFind,
     .name = "DELETED\\C\\CASE\\*",
     .names = {"DELETED\\C\\CASE\\OTHER.TXT"},
     .count = 1},
    {.what = "drop that deleted copy", .op = Op::kDelete, .name = "deleted\\c\\case\\other.txt"},

    // Directories are no entries.
    {.what = "query a directory", .op = Op::kQueryEntry, .name = "C\\CASE", .expect = kAbsent},
    {.what = "attributes of a directory", .op = Op::kGetAttributes, .name = "C\\CASE", .expect = kAbsent},
    {.what = "set attributes of a directory",
     .op = Op::kSetAttributes,
     .name = "C\\CASE",
     .a = 0x20,
     .expect = kAbsent},
    {.what = "set a time of a directory", .op = Op::kSetWriteTime, .name = "C\\CASE", .expect = {5}},
    {.what = "open a directory", .op = Op::kOpenFile, .name = "C\\CASE", .a = 0x40, .b = 0x01, .expect = {5}},
    {.what = "create over a directory", .op = Op::kOpenFile, .name = "C\\CASE", .a = 0x22, .b = 0x12, .expect = {5}},
    {.what = "delete a directory", .op = Op::kDelete, .name = "C\\CASE", .expect = {5}},
    {.what = "create below an entry",
     .op = Op::kOpenFile,
     .name = "ROOT\\X",
     .a = 0x22,
     .b = 0x12,
     .expect = kAbsentPath},
    {.what = "rename a directory into itself",
     .op = Op::kRename,
     .name = "C\\CASE",
     .name2 = "C\\CASE\\IN",
     .expect = {5}},
    {.what = "rename a directory onto an entry",
     .op = Op::kRename,
     .name = "C\\CASE",
     .name2 = "ROOT",
     .expect = {183}},
    {.what = "rename a directory", .op = Op::kRename, .name = "c\\case", .name2 = "C\\MOVED\\CASE2"},
    {.what = "its entries moved with it",
     .op = Op::kFind,
     .name = "C\\*CASE*\\*",
     .names = {"C\\MOVED\\CASE2\\Mixed.txt"},
     .count = 1},
    {.what = "and read the same", .op = Op::kGet, .name = "C\\MOVED\\CASE2\\MIXED.TXT", .data = "mix"},
    {.what = "rename it back", .op = Op::kRename, .name = "C\\MOVED\\CASE2", .name2 = "C\\CASE"},

    // Volume information wants its size word.
    {.what = "volume information with a zero size word", .op = Op::kVolumeInformation, .b = 0, .c = 1, .expect = {24}},
    {.what = "volume information with a size word one short",
     .op = Op::kVolumeInformation,
     .b = 0x123,
     .c = 1,
     .expect = {24}},

    // Names that try to leave the store (the decoy C:\DECOY.TXT lies outside).
    {.what = "open .. to read", .op = Op::kOpenFile, .name = "..\\DECOY.TXT", .a = 0x40, .b = 0x01, .expect = kEscape},
    {.what = "create through ..",
     .op = Op::kOpenFile,
     .name = "..\\OUTSIDE.TXT",
     .a = 0x22,
     .b = 0x12,
     .expect = kEscape},
    {.what = "create through .. deeper down",
     .op = Op::kOpenFile,
     .name = "C\\..\\..\\OUTSIDE.TXT",
     .a = 0x22,
     .b = 0x12,
     .expect = kEscape},
    {.what = "create with a drive letter",
     .op = Op::kOpenFile,
     .name = "C:OUTSIDE.TXT",
     .a = 0x22,
     .b = 0x12,
     .expect = kEscape},
    {.what = "create with a rooted name",
     .op = Op::kOpenFile,
     .name = "\\OUTSIDE.TXT",
     .a = 0x22,
     .b = 0x12,
     .expect = kEscape},
    {.what = "query through ..", .op = Op::kQueryEntry, .name = "..\\DECOY.TXT", .expect = kEscape},
    {.what = "attributes through ..", .op = Op::kGetAttributes, .name = "..\\DECOY.TXT", .expect = kEscape},
    {.what = "set a time through ..", .op = Op::kSetWriteTime, .name = "..\\DECOY.TXT", .expect = kEscape},
    {.what = "delete through ..", .op = Op::kDelete, .name = "..\\DECOY.TXT", .expect = kEscape},
    {.what = "rename out of the store",
     .op = Op::kRename,
     .name = "ROOT",
     .name2 = "..\\ESCAPED.TXT",
     .expect = kEscape},
    {.what = "rename into the store from outside",
     .op = Op::kRename,
     .name = "..\\DECOY.TXT",
     .name2 = "STOLEN.TXT",
     .expect = kEscape},
    {.what = "rename with a drive letter",
     .op = Op::kRename,
     .name = "ROOT",
     .name2 = "C:ESCAPED.TXT",
     .expect = kEscape},

    // Bad handles.
    {.what = "close handle 0", .op = Op::kCloseFile, .handle = H::kZero, .expect = kBadHandle},
    {.what = "seek a made-up handle", .op = Op::kSeek, .handle = H::kBogus, .expect = kBadHandle},
    {.what = "read a made-up handle", .op = Op::kRead, .handle = H::kBogus, .a = 4, .expect = kBadHandle},
    {.what = "write a made-up handle", .op = Op::kWrite, .handle = H::kBogus, .data = "x", .expect = kBadHandle},
    {.what = "query a made-up open entry", .op = Op::kQueryOpenEntry, .handle = H::kBogus, .expect = kBadHandle},
    {.what = "commit a made-up handle", .op = Op::kCommit, .handle = H::kBogus, .expect = kBadHandle},
    {.what = "open through a made-up volume",
     .op = Op::kOpenFile,
     .handle = H::kBogus,
     .name = "ROOT",
     .a = 0x40,
     .b = 0x01,
     .expect = kBadHandle},
    {.what = "query through a made-up volume",
     .op = Op::kQueryEntry,
     .handle = H::kBogus,
     .name = "ROOT",
     .expect = kBadHandle},
    {.what = "find through a made-up volume",
     .op = Op::kFind,
     .handle = H::kBogus,
     .name = "*.*",
     .expect = kBadHandle},
    {.what = "volume information of a made-up volume",
     .op = Op::kVolumeInformation,
     .handle = H::kBogus,
     .expect = kBadHandle},

    // Volume information, and the store kept across a close.
    {.what = "volume information", .op = Op::kVolumeInformation, .a = 1},
    {.what = "close volume", .op = Op::kCloseVolume},
    {.what = "close it again", .op = Op::kCloseVolume, .handle = H::kClosedVolume, .expect = kBadHandle},
    {.what = "query through the closed volume",
     .op = Op::kQueryEntry,
     .handle = H::kClosedVolume,
     .name = "ROOT",
     .expect = kBadHandle},
    {.what = "open the volume again", .op = Op::kOpenVolume},
    {.what = "the entries are still there", .op = Op::kGet, .name = "ROOT", .data = "root"},
    {.what = "and the deleted area", .op = Op::kDeletedContents, .names = {kHelloResized}},

    // Long names: accepted up to 259 characters, and deleted into the
    // deleted area even where "DELETED\" + the name, or the numbered name
    // of an older copy, does not fit.
    {.what = "put a name of 243 characters", .op = Op::kPut, .name = kLong243.c_str(), .data = "long243 first"},
    {.what = "delete it", .op = Op::kDelete, .name = kLong243.c_str()},
    {.what = "put it again", .op = Op::kPut, .name = kLong243.c_str(), .data = "long243 second"},
    {.what = "delete it again", .op = Op::kDelete, .name = kLong243.c_str()},
    {.what = "the live name is gone", .op = Op::kFind, .name = kLong243.c_str(), .expect = kAbsent},
    {.what = "put a name of 250 characters", .op = Op::kPut, .name = kLong250.c_str(), .data = "long250 first"},
    {.what = "delete the 250", .op = Op::kDelete, .name = kLong250.c_str()},
    {.what = "put the 250 again", .op = Op::kPut, .name = kLong250.c_str(), .data = "long250 second"},
    {.what = "delete the 250 again", .op = Op::kDelete, .name = kLong250.c_str()},
    {.what = "the 250 is gone", .op = Op::kFind, .name = kLong250.c_str(), .expect = kAbsent},
    {.what = "every deleted copy is kept",
     .op = Op::kDeletedContents,
     .names = {kHelloResized, "long243 first", "long243 second", "long250 first", "long250 second"}},
    {.what = "put a name of 259 characters", .op = Op::kPut, .name = kLong259.c_str(), .data = "long259"},
    {.what = "it reads back", .op = Op::kGet, .name = kLong259.c_str(), .data = "long259"},
    {.what = "delete the 259", .op = Op::kDelete, .name = kLong259.c_str()},
    {.what = "the 259 is gone", .op = Op::kFind, .name = kLong259.c_str(), .expect = kAbsent},
    {.what = "its copy is in the deleted area",
     .op = Op::kDeletedContents,
     .names = {kHelloResized, "long243 first", "long243 second", "long250 first", "long250 second", "long259"}},
    {.what = "nothing long is left among the live entries", .op = Op::kFind, .name = "C\\FOLDER*.*", .expect = {2}},
    {.what = "close volume at the end", .op = Op::kCloseVolume},
};

// ---- Running it -------------------------------------------------------------

std::string Printable(const std::string& bytes) {
  // Contents are compared in this form so that a failure can be read: "hello" with three zero
  // bytes shows as hello\x00\x00\x00.
  std::string out;
  // Taken as unsigned so that bytes from 0x80 up stay positive. As a signed char, 0xEE would be
  // widened to a negative int and print as eight hex digits.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      // Needs 5 bytes: a backslash, the x, two digits and the terminator.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// The unqualified testing:: in here is the project's own namespace inside vaultix, so GoogleTest's
// names need the leading colons. GoogleTest builds a new fixture for each store kind, which gives
// each its own machine and handles.
class ProviderConformance : public ::testing::TestWithParam<const StoreKind*> {
 protected:
  // The order matters: the module and the decoy are put in place before the machine starts, and
  // the outside files are recorded after it has started, so that what the start itself writes is
  // not blamed on the provider. A skip or a fatal failure in here keeps the table from running.
  void SetUp() override {
    const StoreKind& kind = *GetParam();
    // Asked first, so that an unbuilt module costs neither a database nor a machine.
    if (!testing::ModuleBuilt(kind.module)) {
      if (kind.mayBeMissing) GTEST_SKIP() << kind.module << " not built";
      FAIL() << kind.module << " not built in " << testing::BuiltModuleDir();
    }
    storePath_ = kind.storePath;
    missingStorePath_ = kind.missingStorePath;
    // Comes before the machine is touched. The copies just made are overwritten only for a kind
    // that has to find its store.
    if (kind.locate != nullptr) {
      std::string why;
      if (!kind.locate(&storePath_, &missingStorePath_, &why)) GTEST_SKIP() << why;
    }
    // Installing puts the module on the machine; the next line is what makes it load at start.
    // Both use the same DOS path.
    machine_.InstallModule(kind.module, testing::ModuleDosPath(kind.module));
    machine_.Config().startModules.push_back(testing::ModuleDosPath(kind.module));
    // A real file just outside the store, the target of the rows that use ..\DECOY.TXT. If a
    // provider followed such a name it would find something, and damage to the file would show in
    // the final comparison.
    machine_.WriteFile("C:\\DECOY.TXT", "decoy");
    kind.prepare(machine_);
    ASSERT_W32(machine_.Start(), 0) << machine_.StartError().text;
    // Reported without stopping, so the reason for a failed load is in the log before the missing
    // table ends SetUp.
    for (const auto& load : machine_.Machine().FailedLoads()) ADD_FAILURE() << load.path << ": " << load.text;
    table_ = testing::ProviderTable(kind.deviceId);
    // Fatal, because the rows that follow call through this pointer.
    ASSERT_NE(table_, nullptr);
    // The state before the first slot call, which the test compares with the state after the last
    // row.
    outside_ = OutsideFiles();
    // Rounded down to a whole second. A store that keeps whole seconds may stamp an entry made at
    // 10.7 as 10.0, which would look older than an unrounded start of 10.4.
    startTime_ = platform::ClockFileTime() / platform::kFileTimeSecond * platform::kFileTimeSecond;
  }

  std::map<std::string, std::string> OutsideFiles() {
    // Used for both the first and the last picture, so the same files are left out each time.
    std::map<std::string, std::string> files = testing::HostFiles(machine_.HostPath("C:\\"));
    // Drops the store's own files, which are expected to change. Asking rfind for position 0 makes
    // it a test of the beginning alone, so a path that merely contains the prefix further on stays
    // in.
    std::erase_if(files, [this](const auto& f) { return f.first.rfind(GetParam()->hostPrefix, 0) == 0; });
    return files;
  }

  // Run resolves a row's handle twice, once for volume slots and once for file slots, and each op
  // uses the one that suits it. The flag matters for kDefault alone; an explicit choice gives the
  // same value in both.
  uint32_t Handle(H h, bool fileLevel) {
    switch (h) {
      case H::kDefault:
        return fileLevel ? files_[0] : volume_;
      // Reads 0 while no volume is open, since a successful close clears volume_.
      case H::kVolume:
        return volume_;
      case H::kF0:
        return files_[0];
      case H::kF1:
        return files_[1];
      case H::kClosedFile:
        // The most recent handle closed by a close row. The rows that use it follow directly on a
        // close, before another open could be given the same number.
        return closedFile_;
      case H::kClosedVolume:
        return closedVolume_;
      case H::kZero:
        return 0;
      case H::kBogus:
        return 0xDEADBEEF;
    }
    return 0;
  }

  // Where a successful open stores its handle. Values other than kF1 fall to F0, which is also
  // what a file-level kDefault reads.
  uint32_t& FileRegister(H h) { return h == H::kF1 ? files_[1] : files_[0]; }

  // Shared by the two query ops and called only after success, as a refused call has filled in
  // nothing worth checking. The checks do not stop at the first mismatch.
  void CheckEntry(const Step& s, const EntryInfo& info) {
    // A negative size means the row does not care; 0 is a real expectation.
    if (s.size >= 0) {
      EXPECT_EQ(info.size, static_cast<uint32_t>(s.size));
    }
    EXPECT_EQ(info.attributes & s.attrSet, s.attrSet) << std::hex << info.attributes;
    EXPECT_EQ(info.attributes & s.attrClear, 0u) << std::hex << info.attributes;
    // Checked for each queried entry whatever the row asks, since directories are no entries.
    EXPECT_EQ(info.attributes & 0x10, 0u) << "a directory reported as an entry";
    const uint64_t stamp = testing::StampOf(info);
    if (s.stamp == Stamp::kOld) {
      EXPECT_EQ(stamp, kOldTime);
    }
    if (s.stamp == Stamp::kFresh) {
      // Deleting has to stamp the copy anew. Keeping the entry's own time fails here for A.DOC,
      // whose last-write time a row has set to 2001.
      EXPECT_GE(stamp, startTime_) << "the stamp is older than the table's start";
      // Allows two seconds beyond now, for a store that rounds its stamps up.
      EXPECT_LE(stamp, platform::ClockFileTime() + 2 * platform::kFileTimeSecond);
    }
  }

  // find first, then find next until 18, every entry in the same record.
  uint32_t Find(const Step& s, uint32_t volume, std::vector<std::string>* found) {
    // Find first is given this record and find next just the handle, so the provider writes later
    // entries into the same memory. It must stay in place until the find is closed.
    EntryInfo info;
    // The filler makes a field the provider leaves unwritten differ from the query of the same
    // name below.
    std::memset(&info, 0xCC, sizeof info);
    uint32_t find = 0;
    uint32_t r = table_->findFirst(volume, s.name, s.a, &info, &find);
    // Nothing was opened, so there is no find handle to close. The code goes back to the row,
    // which may expect it, as the one for NOMATCH*.* does.
    if (r != 0) return r;
    for (;;) {
      found->push_back(info.name);
      // The record describes the entry: the same as a query of its name.
      EntryInfo queried;
      // This query comes in the middle of a running find, so it also shows that other calls on the
      // volume do not disturb the find's position.
      EXPECT_W32(table_->queryEntry(volume, info.name, &queried), 0) << info.name;
      EXPECT_EQ(info.attributes, queried.attributes) << info.name;
      EXPECT_EQ(info.size, queried.size) << info.name;
      EXPECT_EQ(testing::StampOf(info), testing::StampOf(queried)) << info.name;
      EXPECT_EQ(info.attributes & 0x10, 0u) << info.name << " is a directory";
      // Wiped again before find next. Without this, a field left over from the previous entry
      // could pass for a value just written.
      std::memset(&info, 0xCC, sizeof info);
      r = table_->findNext(find);
      if (r != 0) break;
    }
    // The loop ends on any code that is not 0; this makes sure it was the regular end and not an
    // error on the way.
    EXPECT_W32(r, 18) << "find next ends with 18";
    // Asked twice, so the end has to be a lasting state and must not start the find over. After
    // the close the same handle has to count as bad, with 6.
    EXPECT_W32(table_->findNext(find), 18) << "find next past the end";
    EXPECT_W32(table_->findClose(find), 0);
    EXPECT_W32(table_->findNext(find), 6) << "find next after find close";
    return 0;
  }

  // Makes the slot call of one row and returns its code, which the test compares with the
  // expectation. Results are checked in here only when the call succeeded, so a refused call adds
  // no second failure. Handles are stored on success too, and a refused open leaves the registers
  // as they were.
  uint32_t Run(const Step& s) {
    const StoreKind& kind = *GetParam();
    const StorageProvider& p = *table_;
    const uint32_t v = Handle(s.handle, false);
    const uint32_t f = Handle(s.handle, true);
    switch (s.op) {
      case Op::kOpenVolume:
      case Op::kOpenMissingVolume: {
        uint32_t volume = 0;
        // The store writer's argument: a missing volume store is created
        // (the directory store reads nothing of it).
        uint32_t r = p.openVolume(s.op == Op::kOpenVolume ? storePath_.c_str() : missingStorePath_.c_str(),
                                  volstore::kOpenVolumeCreate, &volume);
        if (r == 0) {
          // 0 has to stay free, because the fixture uses it for no open volume and for the zero
          // handle of the rows.
          EXPECT_NE(volume, 0u);
          volume_ = volume;
        }
        return r;
      }
      case Op::kCloseVolume: {
        uint32_t r = p.closeVolume(v);
        if (r == 0) {
          // Kept so that later rows can use the stale handle, while kDefault falls back to 0 until
          // the volume is opened again.
          closedVolume_ = v;
          volume_ = 0;
        }
        return r;
      }
      case Op::kOpenFile: {
        uint32_t file = 0, taken = 0;
        uint32_t r = p.openFile(v, s.name, s.a, s.b, s.c, &file, &taken);
        if (r == 0) {
          // Into one of two registers, so that a row can hold a second file without losing the
          // first.
          FileRegister(s.into) = file;
          if (s.taken != 0) {
            EXPECT_EQ(taken, s.taken) << "action taken";
          }
        }
        return r;
      }
      case Op::kCloseFile: {
        uint32_t r = p.closeFile(f);
        // The register itself keeps the old number. Rows that mean the closed handle should say so
        // with kClosedFile, since the register changes with the next open.
        if (r == 0) closedFile_ = f;
        return r;
      }
      case Op::kSeek:
        return p.seek(f, s.a, s.b);
      case Op::kWrite: {
        // Starts at a value no row expects, so a provider that succeeds without setting the count
        // is caught.
        uint32_t count = 0xFFFF;
        const bool resize = s.a != 0;
        uint32_t r = resize ? p.write(f, nullptr, 0, &count)
                            : p.write(f, s.data.data(), static_cast<uint32_t>(s.data.size()), &count);
        if (r == 0) {
          // The whole of the data has to be taken in one call; a short write fails the row.
          EXPECT_EQ(count, resize ? 0u : s.data.size());
        }
        return r;
      }
      case Op::kRead: {
        // Filled with 0xEE, so a provider that reports a count without delivering bytes shows up
        // as \xEE in the comparison.
        std::string buffer(s.a, '\xEE');
        uint32_t count = 0xFFFF;
        uint32_t r = p.read(f, buffer.data(), s.a, &count);
        if (r == 0) {
          EXPECT_LE(count, s.a);
          // The count is limited to the length asked for, so a wrong one cannot lengthen the
          // buffer with zeros and blur the failure already noted.
          buffer.resize(std::min(count, s.a));
          EXPECT_EQ(Printable(buffer), Printable(s.data));
        }
        return r;
      }
      case Op::kQueryOpenEntry: {
        EntryInfo info;
        uint32_t r = p.queryOpenEntry(f, &info);
        if (r == 0) CheckEntry(s, info);
        return r;
      }
      case Op::kCommit:
        return p.commit(f);
      case Op::kPut:
        return testing::PutEntry(p, v, s.name, s.data);
      case Op::kGet: {
        std::string bytes;
        uint32_t r = testing::GetEntry(p, v, s.name, &bytes);
        if (r == 0) {
          EXPECT_EQ(Printable(bytes), Printable(s.data));
        }
        return r;
      }
      case Op::kRename:
        return p.rename(v, s.name, s.name2);
      case Op::kDelete:
        return p.deleteEntry(v, s.name);
      case Op::kQueryEntry: {
        EntryInfo info;
        uint32_t r = p.queryEntry(v, s.name, &info);
        if (r == 0) CheckEntry(s, info);
        return r;
      }
      case Op::kGetAttributes: {
        // Starts with all bits set, so a provider that answers 0 without writing the value fails a
        // row that wants bits clear. The third argument of the slot is 0 here to read and 1 below
        // to set.
        uint32_t attributes = 0xFFFFFFFF;
        uint32_t r = p.attributes(v, s.name, 0, &attributes);
        if (r == 0) {
          EXPECT_EQ(attributes & s.attrSet, s.attrSet) << std::hex << attributes;
          EXPECT_EQ(attributes & s.attrClear, 0u) << std::hex << attributes;
        }
        return r;
      }
      case Op::kSetAttributes: {
        // A copy, because the slot takes the value through a pointer and the row is const.
        uint32_t attributes = s.a;
        return p.attributes(v, s.name, 1, &attributes);
      }
      case Op::kSetWriteTime: {
        // The low 32 bits go first, then the high 32 bits.
        const uint32_t time[2] = {static_cast<uint32_t>(kOldTime), static_cast<uint32_t>(kOldTime >> 32)};
        return p.setDateTime(v, s.name, DATETIME_LAST_WRITE, time);
      }
      case Op::kFind: {
        std::vector<std::string> found;
        uint32_t r = Find(s, v, &found);
        // A failed find first ends the row here, so names and count are not looked at when the
        // expected code is an error.
        if (r != 0) return r;
        // Sorted as a copy: equal names become neighbours for the duplicate check, while found
        // keeps the order of the store for the marked names.
        std::vector<std::string> sorted = found;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an entry reported twice";
        if (s.count >= 0) {
          EXPECT_EQ(found.size(), static_cast<size_t>(s.count)) << ::testing::PrintToString(found);
        }
        for (const std::string& n : s.names) {
          EXPECT_NE(std::find(found.begin(), found.end(), n), found.end()) << n << " not reported";
        }
        if (s.op == Op::kFind && !s.marked.empty()) {
          std::vector<std::string> marked;
          for (const std::string& n : found) {
            EntryInfo info;
            // The marker is read by a separate query, since Find hands back names alone. It has
            // already confirmed that record and query agree.
            if (p.queryEntry(v, n.c_str(), &info) == 0 && (info.attributes & 0x80)) marked.push_back(n);
          }
          EXPECT_EQ(marked, s.marked);
        }
        return 0;
      }
      case Op::kDeletedContents: {
        // A find row made up on the spot, so that the checks inside Find also apply to the deleted
        // area.
        Step all{.what = "", .op = Op::kFind, .name = "DELETED*.*"};
        std::vector<std::string> found;
        uint32_t r = Find(all, v, &found);
        // No match is a valid state here and means an empty area; the comparison below then
        // decides whether that was expected. Other codes are returned and fail the row.
        if (r != 0 && r != 2 && r != 18) return r;
        std::vector<std::string> contents;
        for (const std::string& n : found) {
          // The pattern has no backslash after DELETED, so it would also match a live name that
          // merely begins that way. Such a name is reported here.
          EXPECT_EQ(n.rfind("DELETED\\", 0), 0u) << n;
          std::string bytes;
          EXPECT_W32(testing::GetEntry(p, v, n.c_str(), &bytes), 0) << n;
          contents.push_back(Printable(bytes));
        }
        std::vector<std::string> expected;
        for (const std::string& c : s.names) expected.push_back(Printable(c));
        // Both sides are sorted because neither the order of the find nor that of the row matters.
        // Copies with equal contents are still counted separately.
        std::sort(contents.begin(), contents.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(contents, expected);
        return 0;
      }
      case Op::kVolumeInformation: {
        VolumeInfo info;
        // The filler lets the checks below tell a field that was written from one left alone.
        std::memset(&info, 0xCC, sizeof info);
        info.size = s.c != 0 ? s.b : VOLUME_INFO_SIZE;
        uint32_t r = p.volumeInformation(v, &info);
        if (r == 0 && s.c == 0) {
          EXPECT_EQ(info.size, VOLUME_INFO_SIZE);
          EXPECT_NE(info.totalKB, 0xCCCCCCCCu);
          EXPECT_NE(info.usedKB, 0xCCCCCCCCu);
          // The row that passes 1 expects at least one KB in use even though the entries are tiny,
          // so a store must not round a small amount down to 0.
          EXPECT_GE(info.usedKB, s.a) << "the store holds bytes";
          EXPECT_GE(info.totalKB, info.usedKB);
          if (kind.parameter) {
            EXPECT_EQ(info.parameter, *kind.parameter);
          }
        }
        return r;
      }
      case Op::kHostEntry: {
        // Counts as passed for the other kinds, whose contents are checked through the slots
        // alone.
        if (!kind.entriesAreHostFiles) return 0;
        std::string path = machine_.HostPath(std::string(kind.storePath) + "\\" + s.name);
        std::string bytes;
        EXPECT_TRUE(testing::ReadHostFile(path, &bytes)) << path;
        EXPECT_EQ(Printable(bytes), Printable(s.data));
        return 0;
      }
    }
    // Reached only for an op without a case. No row expects this value, so such a row fails.
    return 0xFFFFFFFF;
  }

  TestMachine machine_;
  std::string storePath_;
  std::string missingStorePath_;
  // Not owned: the fixture calls through it and does not free it.
  const StorageProvider* table_ = nullptr;
  // Path and contents of the host files outside the store, as they were before the table ran.
  std::map<std::string, std::string> outside_;
  uint64_t startTime_ = 0;
  uint32_t volume_ = 0;
  uint32_t files_[2] = {0, 0};
  // Holds 0 until a close row succeeds, so using it earlier would test the zero handle instead.
  uint32_t closedFile_ = 0;
  uint32_t closedVolume_ = 0;
};

TEST_P(ProviderConformance, AnswersEverySlotCallOfTheTable) {
  // A failed row does not stop the loop. As later rows build on earlier ones, one fault can bring
  // several failures, and the first reported row is the one to look at.
  for (size_t i = 0; i < kTable.size(); ++i) {
    const Step& s = kTable[i];
    SCOPED_TRACE(::testing::Message() << "row " << i << ": " << s.what);
    uint32_t r = Run(s);
    EXPECT_TRUE(s.expect.Allows(r)) << "answered " << testing::DescribeW32(r) << ", expected "
                                    << testing::DescribeW32(s.expect.first);
  }
  // Compared once, after the last row. It shows that something outside changed but not which row
  // did it.
  EXPECT_EQ(OutsideFiles(), outside_) << "files outside the store were created, changed or removed";
}

// Passes pointers to the constants above, which live as long as the program. A new store kind has
// to be added to this list to be tested.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderConformance, ::testing::Values(&kDirectoryStore, &kVolumeStore, &kPgStore),
                         [](const ::testing::TestParamInfo<const StoreKind*>& info) {
                           return std::string(info.param->label);
                         });

}  // namespace
}  // namespace vaultix
