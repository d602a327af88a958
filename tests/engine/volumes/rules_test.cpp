#include "engine/volumes/rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/volumes/strings.h"
#include "platform/heap.h"
#include "platform/processor.h"
#include "tests/support/heap_check.h"
#include "tests/support/w32_assert.h"
#include "tools/store_config/store_config.h"

namespace vaultix {
namespace {

namespace sc = store_config;

// A rule image in a heap block of exactly its size, so that AddressSanitizer
// reports any read past its end.
class ExactImage {
 public:
  explicit ExactImage(std::span<const uint8_t> bytes)
      : bytes_(new uint8_t[bytes.size()]), size_(static_cast<uint32_t>(bytes.size())) {
    if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
  }
  uint8_t* data() const { return bytes_.get(); }
  uint32_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t size_;
};

ExactImage TypesImage(const std::vector<std::string>& extensions) {
  std::vector<uint8_t> bytes;
  sc::Status s = sc::BuildTypesImage(extensions, &bytes);
  EXPECT_TRUE(s.ok()) << s.message;
  return ExactImage(bytes);
}

ExactImage BackupImage(const std::vector<sc::DirectoryRule>& rules) {
  std::vector<uint8_t> bytes;
  sc::Status s = sc::BuildBackupImage(rules, &bytes);
  EXPECT_TRUE(s.ok()) << s.message;
  return ExactImage(bytes);
}

// Entries exactly as given, for names the directory normalisation would
// change (a doubled backslash, no backslash at all).
ExactImage RawRuleImage(const std::vector<sc::RuleEntry>& entries) {
  std::vector<uint8_t> bytes;
  sc::Status s = sc::BuildRuleImage(entries, &bytes);
  EXPECT_TRUE(s.ok()) << s.message;
  return ExactImage(bytes);
}

// A volume whose rule trees are the given images (no provider: only the
// rule fields are read).
struct RuleVolume {
  Volume volume{};
  RuleVolume(const ExactImage* types, const ExactImage* backup) {
    if (types != nullptr) {
      volume.typesTree = types->data();
      volume.typesTreeSize = types->size();
    }
    if (backup != nullptr) {
      volume.backupTree = backup->data();
      volume.backupTreeSize = backup->size();
    }
  }
};

// ---- SplitPath ----

constexpr char kCanary = '\xA5';

struct GuardedPiece {
  char bytes[PATH_BUFFER_SIZE + 16];
  GuardedPiece() { std::memset(bytes, kCanary, sizeof bytes); }
  bool guardIntact() const {
    for (size_t i = PATH_BUFFER_SIZE; i < sizeof bytes; ++i)
      if (bytes[i] != kCanary) return false;
    return true;
  }
};

TEST(SplitPath, SplitsIntoDirectoryAndExtension) {
  struct Case {
    const char* path;
    const char* directory;
    const char* extension;
  } cases[] = {
      {"", "", ""},
      {"C:\\DIR\\SUB\\FILE.TXT", "C:\\DIR\\SUB", "TXT"},
      {"C:\\FILE.TXT", "C:\\", "TXT"},
      {"C:\\DIR.X\\FILE", "C:\\DIR.X", ""},  // a dot in a directory is no extension
      {"C:\\DIR\\FILE.", "C:\\DIR", ""},
      {"FILE.TXT", "", "TXT"},  // no backslash: empty directory
      {"C:FILE.TXT", "", "TXT"},
      {"C:\\A.B.DOC", "C:\\", "DOC"},  // the last dot ends the name
      {"C:\\DIR\\.PROFILE", "C:\\DIR", "PROFILE"},
      {"\\\\SERVER\\SHARE\\F.DOC", "\\\\SERVER\\SHARE", "DOC"},
      {"\\F.DOC", "", "DOC"},  // the backslash at position 0 is cut with it
      {"C:\\", "C:\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GuardedPiece directory, extension;
    SplitPath(c.path, directory.bytes, extension.bytes);
    EXPECT_STREQ(directory.bytes, c.directory);
    EXPECT_STREQ(extension.bytes, c.extension);
  }
}

TEST(SplitPath, ConsidersOnlyTheFirst259CharactersAndStaysInsideItsBuffers) {
  // 3 + 250 + 1 = 254 characters up to the last backslash, then a name whose
  // extension is cut at character 259.
  std::string path = "C:\\" + std::string(250, 'D') + "\\F." + std::string(40, 'X');
  GuardedPiece directory, extension;
  SplitPath(path.c_str(), directory.bytes, extension.bytes);
  EXPECT_EQ(std::string(directory.bytes), "C:\\" + std::string(250, 'D'));
  EXPECT_EQ(std::string(extension.bytes), std::string(259 - 256, 'X'));
  EXPECT_TRUE(directory.guardIntact());
  EXPECT_TRUE(extension.guardIntact());
}

// ---- HasWildcard ----

TEST(HasWildcard, AnswersTheFirstWildcardOrZero) {
  struct Case {
    const char* path;
    char expected;
  } cases[] = {
      {"", 0}, {"C:\\A.DOC", 0}, {"C:\\*.DOC", '*'}, {"C:\\A?.DOC", '?'}, {"C:\\?\\*", '?'}, {"C:\\D*R\\?.X", '*'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HasWildcard(c.path), c.expected);
  }
}

// ---- IsProtectedBy ----

// "$TYPES" = DOC; "$BACKUP" = C:\ protected, C:\TEMP\ excluded.
class ProtectionRules : public ::testing::Test {
 protected:
  ExactImage types = TypesImage({"DOC"});
  ExactImage backup = BackupImage({{"C:\\", false}, {"C:\\TEMP\\", true}});
};

struct ProtectionCase {
  const char* path;
  uint32_t expected;
};

void ExpectProtection(const Volume& volume, std::initializer_list<ProtectionCase> cases) {
  for (const ProtectionCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsProtectedBy(&volume, c.path), c.expected);
  }
}

TEST_F(ProtectionRules, ProtectsListedTypesUnderIncludedDirectoriesOnly) {
  RuleVolume v(&types, &backup);
  ExpectProtection(v.volume, {
                                 {"C:\\A.DOC", 1},
                                 {"C:\\WORK\\B.DOC", 1},
                                 {"C:\\TEMP\\C.DOC", 0},
                                 {"C:\\TEMP\\SUB\\D.DOC", 0},
                                 {"C:\\E.TXT", 0},
                                 {"C:\\TEMPLATES\\F.DOC", 1},  // C:\TEMP\ names a whole component only
                                 {"D:\\A.DOC", 0},             // no rule for drive D
                                 {"C:\\A.DOCX", 0},            // whole extension compared
                                 {"C:\\A.DO", 0},
                                 {"C:\\README", 0},  // no extension, no empty-name entry
                             });
}

TEST_F(ProtectionRules, ADeeperIncludedDirectoryProtectsAgainInsideAnExcludedOne) {
  ExactImage deeper = BackupImage({{"C:\\", false}, {"C:\\TEMP\\", true}, {"C:\\TEMP\\SUB\\", false}});
  RuleVolume v(&types, &deeper);
  ExpectProtection(v.volume, {
                                 {"C:\\TEMP\\SUB\\D.DOC", 1},
                                 {"C:\\TEMP\\SUB\\DEEP\\E.DOC", 1},
                                 {"C:\\TEMP\\C.DOC", 0},
                                 {"C:\\TEMP\\SUBWAY\\G.DOC", 0},
                                 {"C:\\A.DOC", 1},
                             });
}

TEST_F(ProtectionRules, MatchesWithoutRegardToCaseForAsciiLettersOnly) {
  RuleVolume v(&types, &backup);
  ExpectProtection(v.volume, {
                                 {"c:\\a.doc", 1},
                                 {"C:\\Work\\b.Doc", 1},
                                 {"c:\\temp\\c.doc", 0},
                                 {"c:\\TeMp\\sub\\d.DOC", 0},
                             });

  // Bytes outside a to z are not folded: 0xC9 and 0xE9 are different
  // letters here, in extensions and in directories alike.
  ExactImage accented = TypesImage({"\xC9T"});
  ExactImage accentedDirs = BackupImage({{"C:\\", true}, {"C:\\\xC9T\xC9\\", false}});
  RuleVolume w(&accented, &accentedDirs);
  ExpectProtection(w.volume, {
                                 {"C:\\\xC9T\xC9\\F.\xC9T", 1},
                                 {"C:\\\xC9T\xC9\\F.\xC9t", 1},  // the t folds
                                 {"C:\\\xC9T\xC9\\F.\xE9T", 0},
                                 {"C:\\\xE9T\xE9\\F.\xC9T", 0},
                             });
}

TEST_F(ProtectionRules, AFileWithoutExtensionNeedsAnEntryWithAnEmptyName) {
  ExactImage withEmpty = TypesImage({"DOC", ""});
  RuleVolume v(&withEmpty, &backup);
  ExpectProtection(v.volume, {
                                 {"C:\\README", 1},
                                 {"C:\\DIR\\FILE.", 1},   // a final dot leaves the extension empty
                                 {"C:\\DIR.X\\FILE", 1},  // the dot of a directory does not count
                                 {"C:\\TEMP\\README", 0},
                                 {"C:\\A.DOC", 1},
                                 {"C:\\A.TXT", 0},
                             });
}

TEST_F(ProtectionRules, RulesAloneDoNotRefuseWildcardPathsTheLookupDoes) {
  // The tracked-file lookup refuses any path with a wildcard before it asks
  // the rules; the rules themselves only see names.
  RuleVolume v(&types, &backup);
  for (const char* path : {"C:\\*.DOC", "C:\\WORK\\?.DOC"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(HasWildcard(path), 0);
    EXPECT_EQ(IsProtectedBy(&v.volume, path), 1u);
  }
}

TEST_F(ProtectionRules, AVolumeWithoutEitherRuleImageProtectsNothing) {
  RuleVolume noTypes(nullptr, &backup), noBackup(&types, nullptr), neither(nullptr, nullptr);
  for (const Volume* volume : {&noTypes.volume, &noBackup.volume, &neither.volume}) {
    EXPECT_EQ(IsProtectedBy(volume, "C:\\A.DOC"), 0u);
    EXPECT_EQ(IsProtectedBy(volume, "C:\\WORK\\B.DOC"), 0u);
  }
}

// ---- MatchDirectoryRules ----

TEST(MatchDirectoryRules, TheDeepestNamedPrefixDecides) {
  ExactImage image = BackupImage({{"C:\\DIR\\", true}, {"C:\\DIR\\SUB\\", false}, {"C:\\DIR\\SUB\\X\\", true}});
  struct Case {
    const char* directory;
    uint32_t expected;
  } cases[] = {
      {"C:\\", 0},  // no rule for the root
      {"C:\\DIR", 0}, {"C:\\DIR\\SUB", 1},   {"C:\\DIR\\SUB\\Y", 1}, {"C:\\DIR\\SUB\\X", 0}, {"C:\\DIR\\SUB\\X\\Z", 0},
      {"C:\\DI", 0},  {"C:\\OTHER\\SUB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), c.directory), c.expected);
  }
}

TEST(MatchDirectoryRules, TheRootIsLookedUpOnceMoreWithASecondBackslash) {
  // C:\ protected, "C:\\" (a doubled backslash) excluded: only the root
  // directory itself reaches the second lookup.
  ExactImage image = RawRuleImage({{"C:\\", 0}, {"C:\\\\", RULE_EXCLUDED}});
  EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), "C:\\"), 0u);
  EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), "C:\\DIR"), 1u);

  ExactImage rootOnly = BackupImage({{"C:\\", false}});
  EXPECT_EQ(MatchDirectoryRules(rootOnly.data(), rootOnly.size(), "C:\\"), 1u);
}

TEST(MatchDirectoryRules, TheEmptyDirectoryIsLookedUpAsOneBackslash) {
  ExactImage image = BackupImage({{"\\", false}});
  EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), ""), 1u);
  ExactImage types = TypesImage({"DOC"});
  RuleVolume v(&types, &image);
  EXPECT_EQ(IsProtectedBy(&v.volume, "A.DOC"), 1u);
  EXPECT_EQ(IsProtectedBy(&v.volume, "C:A.DOC"), 1u);  // drive-relative: no backslash, empty directory

  ExactImage excluded = BackupImage({{"\\", true}});
  EXPECT_EQ(MatchDirectoryRules(excluded.data(), excluded.size(), ""), 0u);
}

TEST(MatchDirectoryRules, ARuleWithoutItsFinalBackslashNeverMatches) {
  ExactImage image = RawRuleImage({{"C:\\DIR", 0}, {"C:", 0}});
  for (const char* directory : {"C:\\DIR", "C:\\DIR\\SUB", "C:\\", "C:"}) {
    SCOPED_TRACE(directory);
    EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), directory), 0u);
  }
}

TEST(MatchDirectoryRules, LongDirectoriesAreLookedUpAsFarAsAPrefixFits) {
  ExactImage image = BackupImage({{"C:\\LONG\\", false}});
  // Prefixes beyond 258 characters cannot be named by any rule; the rule
  // of a shallower prefix still decides and nothing is written past the
  // work buffer (AddressSanitizer watches the stack).
  for (size_t length : {250u, 257u, 258u, 259u, 400u}) {
    std::string directory = "C:\\LONG\\" + std::string(length, 'A');
    SCOPED_TRACE(length);
    EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), directory.c_str()), 1u);
  }
  std::string manyLevels = "C:\\LONG";
  while (manyLevels.size() < 600) manyLevels += "\\B";
  EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), manyLevels.c_str()), 1u);
}

// ---- SearchRuleTree ----

// Records every entry a search hands to the comparison.
struct Probe {
  const char* key;
  std::vector<std::string> visited;
  uint32_t calls = 0;
};

int32_t ProbeCompare(const uint8_t* entry, void* context) {
  auto* probe = static_cast<Probe*>(context);
  ++probe->calls;
  probe->visited.emplace_back(RuleEntryName(entry));
  return CompareNoCase(RuleEntryName(entry), probe->key);
}

int32_t Constant(const uint8_t*, void* context) { return *static_cast<int32_t*>(context); }

TEST(SearchRuleTree, GoesBeforeOnPositiveAndAfterOnNegativeAndAnswersTheLastComparison) {
  ExactImage image = TypesImage({"B", "D", "F"});  // balanced: D at the root
  Probe a{"A", {}};
  int32_t r = SearchRuleTree(image.data(), image.size(), ProbeCompare, &a);
  EXPECT_EQ(a.visited, (std::vector<std::string>{"D", "B"}));
  EXPECT_EQ(r, 'B' - 'A');

  Probe g{"G", {}};
  r = SearchRuleTree(image.data(), image.size(), ProbeCompare, &g);
  EXPECT_EQ(g.visited, (std::vector<std::string>{"D", "F"}));
  EXPECT_EQ(r, 'F' - 'G');

  Probe f{"f", {}};
  EXPECT_EQ(SearchRuleTree(image.data(), image.size(), ProbeCompare, &f), 0);

  int32_t value = -7;
  ExactImage one = TypesImage({"X"});
  EXPECT_EQ(SearchRuleTree(one.data(), one.size(), Constant, &value), -7);
}

// Hand-made entries for images that no writer would produce.
struct RawEntries {
  std::vector<uint8_t> bytes;
  // Appends an entry; answers its offset.
  int32_t Add(int32_t before, int32_t after, uint8_t flags, std::string_view name, bool terminated = true) {
    int32_t at = static_cast<int32_t>(bytes.size());
    for (int32_t v : {before, after})
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    bytes.push_back(flags);
    bytes.insert(bytes.end(), name.begin(), name.end());
    if (terminated) bytes.push_back(0);
    return at;
  }
  void SetOffset(int32_t entry, uint32_t field, int32_t value) {
    for (int i = 0; i < 4; ++i)
      bytes[entry + field + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
  }
};

TEST(SearchRuleTree, AValidUnbalancedChainIsSearchedToItsEnd) {
  // Small entries (one character and the 0, 11 bytes) in one long chain:
  // the walk bound must still let a search reach the deepest one.
  RawEntries raw;
  const std::string names = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (size_t i = 0; i < names.size(); ++i) {
    int32_t next = i + 1 < names.size() ? static_cast<int32_t>((i + 1) * 11) : RULE_NO_ENTRY;
    raw.Add(RULE_NO_ENTRY, next, 0, names.substr(i, 1));
  }
  ExactImage image(raw.bytes);
  for (char c : names) {
    std::string key(1, c);
    Probe p{key.c_str(), {}};
    EXPECT_EQ(SearchRuleTree(image.data(), image.size(), ProbeCompare, &p), 0) << key;
  }
  // The empty name sorts first: a root with an empty name, before nothing.
  RawEntries withEmpty;
  withEmpty.Add(RULE_NO_ENTRY, 10, 0, "");
  withEmpty.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "A");
  ExactImage both(withEmpty.bytes);
  Probe empty{"", {}}, a{"A", {}};
  EXPECT_EQ(SearchRuleTree(both.data(), both.size(), ProbeCompare, &empty), 0);
  EXPECT_EQ(SearchRuleTree(both.data(), both.size(), ProbeCompare, &a), 0);
}

// ---- malformed images ----

TEST(MalformedRuleImages, NoImageOrAnEmptyOneIsAMiss) {
  int32_t zero = 0;  // a comparison that would match anything
  EXPECT_NE(SearchRuleTree(nullptr, 0, Constant, &zero), 0);
  EXPECT_NE(SearchRuleTree(nullptr, 100, Constant, &zero), 0);
  ExactImage empty(std::span<const uint8_t>{});
  EXPECT_NE(SearchRuleTree(empty.data(), 0, Constant, &zero), 0);
}

TEST(MalformedRuleImages, BadOffsetsAndUnterminatedNamesEndTheSearchAsAMiss) {
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (int32_t offset : {22, 23, 100, 0x7FFFFFFF, -2, INT32_MIN, 13, 17, 21}) {
    // Root "M" at 0 and "Z" at 11, 22 bytes in all; the root points both
    // ways at `offset`, so "Z" is never reached. 22 and beyond lie outside,
    // 13 to 21 leave no room for a header and a terminated name.
    RawEntries raw;
    raw.Add(offset, offset, 0, "M");
    raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "Z");
    cases.push_back({"both offsets " + std::to_string(offset), raw.bytes});
  }
  {
    RawEntries raw;
    raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "ZZZ", false);
    cases.push_back({"root name runs to the end of the image", raw.bytes});
  }
  {
    RawEntries raw;
    raw.Add(RULE_NO_ENTRY, 11, 0, "M");
    raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "Z", false);
    cases.push_back({"child name runs to the end of the image", raw.bytes});
  }
  for (size_t cut = 0; cut < 10; ++cut) {
    RawEntries raw;
    raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "");
    raw.bytes.resize(cut);
    cases.push_back({"root cut to " + std::to_string(cut) + " bytes", raw.bytes});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExactImage image(c.bytes);
    for (const char* key : {"Z", "A"}) {
      Probe p{key, {}};
      EXPECT_NE(SearchRuleTree(image.data(), image.size(), ProbeCompare, &p), 0) << key;
      for (const std::string& name : p.visited) EXPECT_EQ(name, "M");
    }
    // The same images as the rule files of a volume.
    RuleVolume v(&image, &image);
    EXPECT_EQ(IsProtectedBy(&v.volume, "C:\\Z\\A.Z"), 0u);
    EXPECT_EQ(MatchDirectoryRules(image.data(), image.size(), "Z"), 0u);
  }
}

TEST(MalformedRuleImages, CyclesEndWithinTheWalkBound) {
  struct Case {
    const char* what;
    RawEntries raw;
    const char* key;
  };
  std::vector<Case> cases;
  {
    Case c{"root after itself", {}, "Z"};
    c.raw.Add(RULE_NO_ENTRY, 0, 0, "M");
    cases.push_back(c);
  }
  {
    Case c{"root before itself", {}, "A"};
    c.raw.Add(0, RULE_NO_ENTRY, 0, "M");
    cases.push_back(c);
  }
  {
    // M after -> T, T before -> M: a key between them circles forever.
    Case c{"two-entry loop", {}, "P"};
    int32_t m = c.raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "M");
    int32_t t = c.raw.Add(m, RULE_NO_ENTRY, 0, "T");
    c.raw.SetOffset(m, RULE_ENTRY_AFTER, t);
    cases.push_back(c);
  }
  {
    // A loop that the walk enters below the root, with long names.
    Case c{"deep loop", {}, "P"};
    int32_t root = c.raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "AAAAAAAAAAAAAAAAAAAA");
    int32_t m = c.raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "MMMMMMMMMMMMMMMM");
    int32_t t = c.raw.Add(m, RULE_NO_ENTRY, 0, "TTTTTTTTTTTTTTTT");
    c.raw.SetOffset(root, RULE_ENTRY_AFTER, m);
    c.raw.SetOffset(m, RULE_ENTRY_AFTER, t);
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExactImage image(c.raw.bytes);
    Probe p{c.key, {}};
    EXPECT_NE(SearchRuleTree(image.data(), image.size(), ProbeCompare, &p), 0);
    EXPECT_LE(p.calls, image.size() / 10 + 1);
    RuleVolume v(&image, &image);
    EXPECT_EQ(IsProtectedBy(&v.volume, (std::string("C:\\") + c.key + "\\F." + c.key).c_str()), 0u);
  }
}

// Where each entry of a well-formed image ends, by name.
void CollectEntryEnds(const std::vector<uint8_t>& image, int32_t offset, std::map<std::string, size_t>* ends) {
  if (offset == RULE_NO_ENTRY) return;
  const uint8_t* entry = image.data() + offset;
  std::string name = RuleEntryName(entry);
  (*ends)[name] = static_cast<size_t>(offset) + RULE_ENTRY_NAME + name.size() + 1;
  int32_t before, after;
  std::memcpy(&before, entry + RULE_ENTRY_BEFORE, 4);
  std::memcpy(&after, entry + RULE_ENTRY_AFTER, 4);
  CollectEntryEnds(image, before, ends);
  CollectEntryEnds(image, after, ends);
}

TEST(MalformedRuleImages, TruncatedImagesAreReadOnlyInsideWhatIsLeft) {
  std::vector<std::string> names = {"DOC", "TXT", "XLS", "PPT", "MD", "C", "H", "CPP", "PDF", "RTF", "WRI"};
  std::vector<uint8_t> full;
  ASSERT_TRUE(sc::BuildTypesImage(names, &full).ok());
  std::map<std::string, size_t> ends;
  CollectEntryEnds(full, 0, &ends);
  ASSERT_EQ(ends.size(), names.size());
  for (size_t length = 0; length <= full.size(); ++length) {
    SCOPED_TRACE(length);
    ExactImage image(std::span<const uint8_t>(full.data(), length));
    for (const std::string& name : names) {
      Probe p{name.c_str(), {}};
      // The writer lays every entry out after the entries above it, so a
      // name stays findable exactly while its own entry is whole.
      bool whole = ends[name] <= length;
      EXPECT_EQ(SearchRuleTree(image.data(), image.size(), ProbeCompare, &p) == 0, whole) << name;
    }
  }
}

// ---- exclusions ----

class Exclusions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(exclusionList.next, &exclusionList) << "a test left exclusions behind"; }
  void TearDown() override {
    while (exclusionList.next != &exclusionList) {
      auto* first = reinterpret_cast<ExclusionEntry*>(exclusionList.next);
      ASSERT_W32(RemoveExclusion(first->text), 0);
    }
    platform::HeapClearFaults();
  }
  static std::vector<std::string> Listed() {
    std::vector<std::string> texts;
    for (ListLink* l = exclusionList.next; l != &exclusionList; l = l->next)
      texts.emplace_back(reinterpret_cast<ExclusionEntry*>(l)->text);
    return texts;
  }
  testing::HeapLeakCheck leaks;
};

TEST_F(Exclusions, EntriesKeepTheTextAsGivenInOrderOfAddition) {
  ASSERT_W32(AddExclusion("C:\\Temp"), 0);
  ASSERT_W32(AddExclusion("D:\\"), 0);
  ASSERT_W32(AddExclusion("C:\\Temp"), 0);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"C:\\Temp", "D:\\", "C:\\Temp"}));
}

TEST_F(Exclusions, TheSameTextTwiceRemovedOnceStillExcludes) {
  ASSERT_W32(AddExclusion("C:\\TEMP"), 0);
  ASSERT_W32(AddExclusion("C:\\TEMP"), 0);
  EXPECT_W32(RemoveExclusion("C:\\TEMP"), 0);
  EXPECT_NE(IsExcluded("C:\\TEMP\\A.DOC"), nullptr);
  EXPECT_W32(RemoveExclusion("c:\\temp"), 0);  // whole text, without regard to case
  EXPECT_EQ(IsExcluded("C:\\TEMP\\A.DOC"), nullptr);
  EXPECT_W32(RemoveExclusion("C:\\TEMP"), 3);
}

TEST_F(Exclusions, RemovalComparesWholeTextsAndLeavesOthersInPlace) {
  ASSERT_W32(AddExclusion("A:\\"), 0);
  ASSERT_W32(AddExclusion("C:\\TEMP"), 0);
  ASSERT_W32(AddExclusion("B:\\"), 0);
  for (const char* text : {"C:\\TEM", "C:\\TEMP\\", "C:\\TEMPX", ""}) {
    SCOPED_TRACE(text);
    EXPECT_W32(RemoveExclusion(text), 3);
  }
  EXPECT_EQ(Listed(), (std::vector<std::string>{"A:\\", "C:\\TEMP", "B:\\"}));
  EXPECT_W32(RemoveExclusion("C:\\TEMP"), 0);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"A:\\", "B:\\"}));
}

TEST_F(Exclusions, AnEntryExcludesEveryPathThatStartsWithIt) {
  ASSERT_W32(AddExclusion("C:\\TEMP"), 0);
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"C:\\TEMP", true},
      {"C:\\TEMP\\A.DOC", true},
      {"C:\\TEMPLATES\\A.DOC", true},  // a text prefix, not a directory prefix
      {"c:\\temp\\b.doc", true},
      {"C:\\TEM", false},
      {"C:\\TEM\\A.DOC", false},
      {"D:\\TEMP\\A.DOC", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ExclusionEntry* entry = IsExcluded(c.path);
    EXPECT_EQ(entry != nullptr, c.excluded);
    if (entry != nullptr) {
      EXPECT_STREQ(entry->text, "C:\\TEMP");
    }
  }
}

TEST_F(Exclusions, TheFirstMatchingEntryInListOrderIsAnswered) {
  ASSERT_W32(AddExclusion("C:\\TEMP\\SUB"), 0);
  ASSERT_W32(AddExclusion("C:\\"), 0);
  ASSERT_W32(AddExclusion("C:\\TEMP"), 0);
  const ExclusionEntry* entry = IsExcluded("C:\\TEMP\\SUB\\A.DOC");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->text, "C:\\TEMP\\SUB");
  entry = IsExcluded("C:\\TEMP\\B.DOC");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->text, "C:\\");
}

TEST_F(Exclusions, AnEmptyTextExcludesNoPath) {
  ASSERT_W32(AddExclusion(""), 0);
  EXPECT_EQ(Listed().size(), 1u);
  for (const char* path : {"C:\\A.DOC", "A", "\\"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(IsExcluded(path), nullptr);
  }
  EXPECT_W32(RemoveExclusion(""), 0);
}

TEST_F(Exclusions, AnExhaustedHeapAnswers8AndLeavesTheListUnchanged) {
  ASSERT_W32(AddExclusion("A:\\"), 0);
  platform::HeapFailNth(1);
  EXPECT_W32(AddExclusion("C:\\TEMP"), 8);
  platform::HeapClearFaults();
  EXPECT_EQ(Listed(), (std::vector<std::string>{"A:\\"}));
  EXPECT_EQ(IsExcluded("C:\\TEMP\\A.DOC"), nullptr);
  EXPECT_W32(AddExclusion("C:\\TEMP"), 0);
  EXPECT_NE(IsExcluded("C:\\TEMP\\A.DOC"), nullptr);
}

TEST_F(Exclusions, LookupsDuringConcurrentChangesSeeWholeEntries) {
  // One thread adds and removes an entry while another looks paths up, each
  // holding the processor as the engine's callers do; the heap calls of the
  // changes let the other thread in between.
  ASSERT_W32(AddExclusion("D:\\KEEP"), 0);
  std::thread changer([] {
    for (int i = 0; i < 500; ++i) {
      platform::Ring0Scope ring0;
      EXPECT_W32(AddExclusion("C:\\TEMP"), 0);
      EXPECT_W32(RemoveExclusion("C:\\TEMP"), 0);
    }
  });
  for (int i = 0; i < 500; ++i) {
    platform::Ring0Scope ring0;
    const ExclusionEntry* kept = IsExcluded("D:\\KEEP\\A.DOC");
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->text, "D:\\KEEP");
    const ExclusionEntry* changing = IsExcluded("C:\\TEMP\\A.DOC");
    if (changing != nullptr) {
      EXPECT_STREQ(changing->text, "C:\\TEMP");
    }
  }
  changer.join();
  EXPECT_EQ(Listed(), (std::vector<std::string>{"D:\\KEEP"}));
}

}  // namespace
}  // namespace vaultix
