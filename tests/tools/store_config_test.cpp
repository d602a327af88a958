/*
 * Checks the writer and reader of a store's settings header and of its rule images, which are
 * binary trees of names packed into one byte array and linked by offsets. Images are built from
 * lists of names, walked through their raw bytes, searched with the engine's own SearchRuleTree
 * and read back, so that writer, reader and engine must agree on layout and order. Malformed
 * images are assembled by hand or made by damaging written ones. Output arguments are often filled
 * beforehand, which shows that a refusal empties them. The random cases use fixed seeds, so a
 * failure can be repeated.
 */
#include "tools/store_config/store_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/volumes/rules.h"
#include "engine/volumes/strings.h"

namespace vaultix::store_config {
namespace {

// ---- helpers over raw images ----

int32_t OffsetAt(const std::vector<uint8_t>& image, size_t at) {
  // Entries are packed without padding, so an offset may lie at an odd address; copying the bytes
  // avoids an unaligned read. The caller must make sure that four bytes exist at `at`.
  int32_t v;
  std::memcpy(&v, image.data() + at, 4);
  return v;
}

// Depth of the tree below `offset` (one entry = 1). Only for images that
// the writer built.
int Depth(const std::vector<uint8_t>& image, int32_t offset) {
  // A missing child adds no level. The root is at offset 0, which is a real entry, so an empty
  // image must not be passed in.
  if (offset == RULE_NO_ENTRY) return 0;
  return 1 + std::max(Depth(image, OffsetAt(image, offset + RULE_ENTRY_BEFORE)),
                      Depth(image, OffsetAt(image, offset + RULE_ENTRY_AFTER)));
}

// Names in tree order (before, entry, after).
void InOrder(const std::vector<uint8_t>& image, int32_t offset, std::vector<std::string>* names) {
  // Visiting the before side, the entry and then the after side gives ascending names if the tree
  // is ordered. The name is read up to its zero byte.
  if (offset == RULE_NO_ENTRY) return;
  InOrder(image, OffsetAt(image, offset + RULE_ENTRY_BEFORE), names);
  names->emplace_back(reinterpret_cast<const char*>(image.data() + offset + RULE_ENTRY_NAME));
  InOrder(image, OffsetAt(image, offset + RULE_ENTRY_AFTER), names);
}

// The smallest depth d whose full tree, 2^d - 1 entries, can hold n. For n = 7 it is 3, for n = 8
// it is 4, so a tree within this bound is as shallow as possible.
int CeilLog2Plus1(size_t n) {
  int d = 0;
  while (((size_t{1} << d) - 1) < n) ++d;
  return d;
}

// The engine's search for `name` in an exactly-sized copy of the image;
// answers the flags of the entry found, or -1.
struct Lookup {
  const char* name;
  // Points into the copy made by EngineFind and is valid only as long as that copy.
  const uint8_t* found = nullptr;
};

// The entry is the left operand, so the sign tells the search on which side of the entry the
// wanted name lies. The match is noted here because the search itself reports only success or
// failure to EngineFind.
int32_t LookupCompare(const uint8_t* entry, void* context) {
  auto* lookup = static_cast<Lookup*>(context);
  int32_t r = CompareNoCase(RuleEntryName(entry), lookup->name);
  if (r == 0) lookup->found = entry;
  return r;
}

// The copy has exactly the image's size, so a search reading past the end leaves the allocation,
// where a memory checker can notice it. An answer of -1 cannot be confused with an entry whose
// flags are 0.
int EngineFind(const std::vector<uint8_t>& image, const std::string& name) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size()]);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!image.empty()) std::memcpy(copy.get(), image.data(), image.size());
  Lookup lookup{name.c_str()};
  if (SearchRuleTree(copy.get(), static_cast<uint32_t>(image.size()), LookupCompare, &lookup) != 0) return -1;
  return RuleEntryFlags(lookup.found);
}

// Changes A to Z only and leaves bytes such as 0xC9 as they are, in line with the engine's
// comparison, which keeps 0xC9 and 0xE9 apart.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Random rule names over letters of both cases, digits and a few others
// that sort between or around the letters once folded.
std::vector<std::string> RandomNames(std::mt19937& random, size_t count) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_[~$\xC9\xE9";
  // Both bounds are inclusive. The array's size counts the closing zero, so the last usable letter
  // is at sizeof - 2. A length of 0 is allowed, so the empty name can turn up too.
  std::uniform_int_distribution<size_t> length(0, 12), letter(0, sizeof kAlphabet - 2);
  std::vector<std::string> names;
  std::set<std::string> folded;
  while (names.size() < count) {
    std::string name;
    for (size_t n = length(random); n > 0; --n) name += kAlphabet[letter(random)];
    std::string key = name;
    // Folds a copy in place, so the returned name keeps its mixed case. Names equal once folded
    // would be refused as duplicates by the builder, so such a draw is dropped and the loop draws
    // again.
    UpperString(key.data());
    if (folded.insert(key).second) names.push_back(name);
  }
  return names;
}

// ---- "$CFG" ----

TEST(ConfigHeader, WritesTheTwentyByteLittleEndianHeaderAndReadsItBack) {
  // The values expose the byte order: 0x01020304 must be stored as 04 03 02 01, and 86400, which
  // is 0x15180, as 80 51 01 00. The flags use the highest and the lowest bit.
  ConfigSettings settings{.quotaPercent = 40, .workDelayMs = 0x01020304, .keepSeconds = 86400, .flags = 0x80000001};
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteConfig(settings, &bytes).ok());
  std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x00, 40,   0,    0,    0, 0x04, 0x03,
                                   0x02, 0x01, 0x80, 0x51, 0x01, 0x00, 0x01, 0, 0,    0x80};
  EXPECT_EQ(bytes, expected);

  ConfigSettings back;
  ASSERT_TRUE(ReadConfig(bytes, &back).ok());
  EXPECT_EQ(back.quotaPercent, 40);
  EXPECT_EQ(back.workDelayMs, 0x01020304u);
  EXPECT_EQ(back.keepSeconds, 86400);
  EXPECT_EQ(back.flags, 0x80000001u);

  // Bytes after the header are not part of it.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(ReadConfig(bytes, &back).ok());
  EXPECT_EQ(back.workDelayMs, 0x01020304u);
}

TEST(ConfigHeader, RefusesWhatTheEngineWouldRunWithoutConfiguration) {
  std::vector<uint8_t> good;
  // The refused inputs below, apart from the empty one, differ from this valid header in one
  // respect, so that alone must cause the refusal.
  ASSERT_TRUE(WriteConfig({.quotaPercent = 10}, &good).ok());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    StatusCode code;
  } cases[] = {
      {"empty", {}, StatusCode::kShortConfig},
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), StatusCode::kShortConfig},
      {"version 0x101",
       [&] {
         auto b = good;
         // The version is stored low byte first as 00 01 00 00, which is 0x100. Setting the first
         // byte gives 0x101, and clearing the second, in the next case, gives 0.
         b[0] = 1;
         return b;
       }(),
       StatusCode::kWrongVersion},
      {"version 0",
       [&] {
         auto b = good;
         b[1] = 0;
         return b;
       }(),
       StatusCode::kWrongVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with values other than 0, so that the zeros expected after a refusal prove the reader
    // cleared them.
    ConfigSettings settings{.quotaPercent = 5, .workDelayMs = 6};
    Status s = ReadConfig(c.bytes, &settings);
    EXPECT_EQ(s.code, c.code);
    EXPECT_FALSE(s.message.empty());
    EXPECT_EQ(settings.quotaPercent, 0);  // cleared, not half-read
    EXPECT_EQ(settings.workDelayMs, 0u);
  }
}

TEST(ConfigHeader, RefusesSettingsOutsideTheirRange) {
  for (ConfigSettings settings :
       {ConfigSettings{.quotaPercent = -1}, ConfigSettings{.quotaPercent = 101}, ConfigSettings{.keepSeconds = -1}}) {
    // Old content that must be gone after the refusal, so a caller cannot write out stale bytes.
    std::vector<uint8_t> bytes = {1, 2, 3};
    Status s = WriteConfig(settings, &bytes);
    EXPECT_EQ(s.code, StatusCode::kInvalidSetting);
    EXPECT_FALSE(s.message.empty());
    EXPECT_TRUE(bytes.empty());
  }
  std::vector<uint8_t> bytes;
  // The ends of the quota's range, 100 here and 0 below, are themselves allowed.
  EXPECT_TRUE(WriteConfig({.quotaPercent = 100, .keepSeconds = 0}, &bytes).ok());
  EXPECT_TRUE(WriteConfig({.quotaPercent = 0}, &bytes).ok());
}

// ---- building ----

TEST(RuleImages, TypesRoundTripInTheEnginesOrder) {
  std::vector<std::string> extensions = {"txt", "DOC", "Md", "", "_", "[", "Z", "a", "\xE9"};
  std::vector<uint8_t> image;
  ASSERT_TRUE(BuildTypesImage(extensions, &image).ok());
  std::vector<std::string> back;
  Status s = ReadTypesImage(image, &back);
  ASSERT_TRUE(s.ok()) << s.message;
  // Folded: "" < A < DOC < MD < TXT < Z < [ < _ < 0xE9 (unsigned bytes).
  EXPECT_EQ(back, (std::vector<std::string>{"", "a", "DOC", "Md", "txt", "Z", "[", "_", "\xE9"}));
  for (const std::string& x : extensions) {
    // Extensions carry no flags, so 0 means found and -1 means missing.
    EXPECT_EQ(EngineFind(image, x), 0) << x;
    EXPECT_EQ(EngineFind(image, Lower(x)), 0) << x;
  }
  EXPECT_EQ(EngineFind(image, "DOCX"), -1);
  EXPECT_EQ(EngineFind(image, "\xC9"), -1);  // not folded
}

TEST(RuleImages, UnderscoreSortsAfterLettersAsTheEngineComparesIt) {
  // '_' is 0x5F, above 'A' (0x41) but below 'a' (0x61), so it follows the letters only if names
  // are folded to upper case. A writer sorting by lower case would hang it on the wrong side,
  // where the engine's search does not look.
  ASSERT_GT(CompareNoCase("_", "a"), 0);
  std::vector<uint8_t> image;
  ASSERT_TRUE(BuildTypesImage({"_", "a", "b"}, &image).ok());
  std::vector<std::string> order;
  InOrder(image, 0, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "_"}));
  for (const char* name : {"_", "a", "A", "b", "B"}) EXPECT_EQ(EngineFind(image, name), 0) << name;
}

// Stored directories end in exactly one backslash: "C:\TEMP" and "D:" gain one, and
// "C:\TEMP\SUB\\" loses one. The excluded flag must stay with its own path through normalising and
// sorting.
TEST(RuleImages, BackupRoundTripsNormalisedPathsAndExcludedFlags) {
  std::vector<DirectoryRule> rules = {
      {"C:\\", false}, {"C:\\TEMP", true}, {"C:\\TEMP\\SUB\\\\", false}, {"D:", false}, {"\\\\SERVER\\SHARE\\", true}};
  std::vector<uint8_t> image;
  ASSERT_TRUE(BuildBackupImage(rules, &image).ok());
  std::vector<DirectoryRule> back;
  Status s = ReadBackupImage(image, &back);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(back.size(), 5u);
  std::vector<std::pair<std::string, bool>> got;
  for (const DirectoryRule& r : back) got.emplace_back(r.path, r.excluded);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"C:\\", false},
                                                            {"C:\\TEMP\\", true},
                                                            {"C:\\TEMP\\SUB\\", false},
                                                            {"D:\\", false},
                                                            {"\\\\SERVER\\SHARE\\", true}}));
  EXPECT_EQ(EngineFind(image, "C:\\TEMP\\"), RULE_EXCLUDED);
  EXPECT_EQ(EngineFind(image, "c:\\temp\\sub\\"), 0);
  // The stored name includes the closing backslash, so the search does not find the path without
  // it.
  EXPECT_EQ(EngineFind(image, "C:\\TEMP"), -1);
}

TEST(RuleImages, NoRulesGiveAnEmptyImage) {
  // Both outputs start filled. No rules are a valid state, written as zero bytes, and reading zero
  // bytes gives success with an empty list.
  std::vector<uint8_t> image = {1};
  ASSERT_TRUE(BuildTypesImage({}, &image).ok());
  EXPECT_TRUE(image.empty());
  std::vector<std::string> back = {"x"};
  EXPECT_TRUE(ReadTypesImage(image, &back).ok());
  EXPECT_TRUE(back.empty());
}

TEST(RuleImages, AreBalancedPackedAndSearchableForEveryName) {
  const unsigned seed = 20240611;
  std::mt19937 random(seed);
  // Many sizes sit beside a power of two, where the allowed depth changes: 255 entries fit in 8
  // levels, 256 need 9.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 100u, 255u, 256u, 1000u}) {
    SCOPED_TRACE(::testing::Message() << "n=" << n << " seed=" << seed);
    std::vector<std::string> names = RandomNames(random, n);
    std::vector<RuleEntry> entries;
    size_t expectedSize = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      // Flagging each third name shows whether flags move along with their names when the builder
      // sorts them.
      entries.push_back({names[i], static_cast<uint8_t>(i % 3 == 0 ? kExcludedFlag : 0)});
      // An entry takes its fixed header, the name and one zero byte. With the 9-byte header that
      // RawEntries writes, "DOC" takes 13 bytes.
      expectedSize += RULE_ENTRY_NAME + names[i].size() + 1;
    }
    std::vector<uint8_t> image;
    Status s = BuildRuleImage(entries, &image);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(image.size(), expectedSize);  // no gaps, nothing else
    EXPECT_LE(Depth(image, 0), CeilLog2Plus1(n));

    std::vector<std::string> order;
    InOrder(image, 0, &order);
    // Stops here on a wrong count, since the comparison with the reader's names below indexes
    // order up to n.
    ASSERT_EQ(order.size(), n);
    for (size_t i = 1; i < order.size(); ++i)
      EXPECT_LT(CompareNoCase(order[i - 1].c_str(), order[i].c_str()), 0) << order[i - 1] << " / " << order[i];

    for (const RuleEntry& e : entries) {
      EXPECT_EQ(EngineFind(image, e.name), e.flags) << e.name;
      EXPECT_EQ(EngineFind(image, Lower(e.name)), e.flags) << e.name;
    }
    std::vector<RuleEntry> back;
    s = ReadRuleImage(image, &back);
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_EQ(back.size(), n);
    // The reader lists entries in tree order, so its names are compared with the walk and not with
    // the unsorted input.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(back[i].name, order[i]);
  }
}

// ---- refusals ----

TEST(RuleImages, RefusesInvalidExtensions) {
  struct Case {
    std::string extension;
    StatusCode code;
  } cases[] = {
      {".DOC", StatusCode::kInvalidName},
      {"D.C", StatusCode::kInvalidName},
      {"D\\C", StatusCode::kInvalidName},
      {"*", StatusCode::kInvalidName},
      {"D?C", StatusCode::kInvalidName},
      {std::string("D\0C", 3), StatusCode::kInvalidName},
      {std::string(260, 'X'), StatusCode::kInvalidName},
  };
  // The name with a zero inside is built with an explicit length of 3; otherwise it would end at
  // the zero and be the valid "D". The 260-character name is one longer than the longest accepted
  // one, checked after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension.substr(0, 8));
    std::vector<uint8_t> image = {1, 2};
    // One bad name among good ones refuses the whole list and leaves no partial image.
    Status s = BuildTypesImage({"DOC", c.extension}, &image);
    EXPECT_EQ(s.code, c.code);
    EXPECT_FALSE(s.message.empty());
    EXPECT_TRUE(image.empty());
  }
  std::vector<uint8_t> image;
  EXPECT_TRUE(BuildTypesImage({std::string(259, 'X')}, &image).ok());
}

// Extensions as people write them: split on commas and white space, one
// case, a leading dot dropped, duplicates once; what the engine could
// never match is refused with its reason.
TEST(TypeLists, AreSplitFoldedAndCheckedAsTheEngineMatchesNames) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> parsed;  // empty: refused
    std::string reason;
  } cases[] = {
      {{"txt md"}, {"TXT", "MD"}, ""},
      {{".Doc, pdf"}, {"DOC", "PDF"}, ""},
      {{"txt,TXT", "Txt"}, {"TXT"}, ""},
      {{"a\tb\nc"}, {"A", "B", "C"}, ""},
      {{""}, {""}, ""},
      {{" , "}, {""}, ""},
      {{"", "txt"}, {"", "TXT"}, ""},
      {{"*"}, {}, "no rule stands for every file"},
      {{"txt d?c"}, {}, "wildcard"},
      {{"d.c"}, {}, "without a dot"},
      {{"a\\b"}, {}, "backslash"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parsed;
    Status s;
    // The given strings go into one list, one call each, so parsed names gather over the calls and
    // duplicates are dropped across them: "txt,TXT" and then "Txt" leave a single TXT.
    for (const std::string& g : c.given) {
      // Once a call has failed the rest are skipped, so a later success cannot hide the refusal.
      if (s.ok()) s = ParseTypeList(g, &parsed);
    }
    SCOPED_TRACE(c.given[0]);
    // A list with no elements marks a refusal, while {""} holds one element, the empty extension,
    // and is a valid result.
    if (c.parsed.empty()) {
      EXPECT_EQ(s.code, StatusCode::kInvalidName);
      EXPECT_NE(s.message.find(c.reason), std::string::npos) << s.message;
    } else {
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(parsed, c.parsed);
    }
  }
}

TEST(RuleImages, RefusesNamesThatAreEqualWithoutRegardToCase) {
  std::vector<uint8_t> image = {1};
  Status s = BuildTypesImage({"doc", "TXT", "DOC"}, &image);
  EXPECT_EQ(s.code, StatusCode::kDuplicateName);
  // The message must hold both spellings as the user gave them, not the folded name they share.
  EXPECT_NE(s.message.find("doc"), std::string::npos);
  EXPECT_NE(s.message.find("DOC"), std::string::npos);
  EXPECT_TRUE(image.empty());

  // Two spellings of one directory.
  s = BuildBackupImage({{"C:\\Data", false}, {"c:\\DATA\\", true}}, &image);
  EXPECT_EQ(s.code, StatusCode::kDuplicateName);

  // Letters outside a to z are different names.
  EXPECT_TRUE(BuildTypesImage({"\xC9", "\xE9"}, &image).ok());
}

TEST(RuleImages, RefusesDirectoriesTheEngineCouldNeverMatch) {
  struct Case {
    std::string path;
  } cases[] = {
      {""},
      {"C:\\*\\"},
      {"C:\\A?"},
      {std::string("C:\\A\0B", 6)},
      {"C:\\" + std::string(256, 'D')},  // 259 characters, 260 with the backslash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 8));
    std::vector<uint8_t> image = {1};
    // The valid "C:\" comes first, so the empty image shows that nothing of the good rule is kept
    // either.
    Status s = BuildBackupImage({{"C:\\", false}, {c.path, false}}, &image);
    EXPECT_EQ(s.code, StatusCode::kInvalidName);
    EXPECT_FALSE(s.message.empty());
    EXPECT_TRUE(image.empty());
  }
  std::string normalised;
  // The longest directory that fits: 3 characters for the drive, 255 for the name and the added
  // backslash make 259.
  EXPECT_TRUE(NormaliseDirectory("C:\\" + std::string(255, 'D'), &normalised).ok());
  EXPECT_EQ(normalised.size(), 259u);
}

// ---- reading malformed images ----

struct RawEntries {
  std::vector<uint8_t> bytes;
  // Appends an entry without checking it and returns its offset: two little-endian offsets, the
  // flags, the name and, unless told otherwise, a closing zero. With a one-letter name that is 4 +
  // 4 + 1 + 1 + 1 = 11 bytes, so the second and third entries begin at 11 and 22.
  int32_t Add(int32_t before, int32_t after, uint8_t flags, std::string_view name, bool terminated = true) {
    int32_t at = static_cast<int32_t>(bytes.size());
    for (int32_t v : {before, after})
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    bytes.push_back(flags);
    bytes.insert(bytes.end(), name.begin(), name.end());
    if (terminated) bytes.push_back(0);
    return at;
  }
};

TEST(ReadRuleImage, ReportsMalformedImages) {
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Gives each case an empty RawEntries to fill, so the offsets in a case count from 0.
  auto add = [&](std::string what, auto build) {
    RawEntries raw;
    build(raw);
    cases.push_back({std::move(what), raw.bytes});
  };
  add("offset past the end", [](RawEntries& r) { r.Add(RULE_NO_ENTRY, 100, 0, "M"); });
  add("negative offset", [](RawEntries& r) { r.Add(-5, RULE_NO_ENTRY, 0, "M"); });
  add("entry that does not fit", [](RawEntries& r) {
    r.Add(RULE_NO_ENTRY, 11, 0, "M");
    // The child at 11 has only five bytes left, fewer than an entry's header.
    r.bytes.resize(r.bytes.size() + 5);
  });
  add("unterminated root", [](RawEntries& r) { r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "M", false); });
  add("unterminated child", [](RawEntries& r) {
    r.Add(RULE_NO_ENTRY, 11, 0, "M");
    r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "Z", false);
  });
  add("root pointing at itself", [](RawEntries& r) { r.Add(RULE_NO_ENTRY, 0, 0, "M"); });
  add("loop", [](RawEntries& r) {
    r.Add(RULE_NO_ENTRY, 11, 0, "M");
    // The child's before offset leads back to the root at 0, so a reader that just followed
    // offsets would go round without end.
    r.Add(0, RULE_NO_ENTRY, 0, "T");
  });
  add("shared subtree", [](RawEntries& r) {
    r.Add(11, 22, 0, "M");
    r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "A");
    r.Add(RULE_NO_ENTRY, 11, 0, "Z");  // A again, after Z
  });
  add("out of order", [](RawEntries& r) {
    r.Add(11, RULE_NO_ENTRY, 0, "M");
    r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "Z");  // before M
  });
  add("out of order two levels down", [](RawEntries& r) {
    r.Add(11, RULE_NO_ENTRY, 0, "M");
    r.Add(RULE_NO_ENTRY, 22, 0, "C");
    // P is rightly placed after its parent C, but C hangs on the before side of M. Comparing a
    // child with its parent alone would miss this; the limits set by higher entries must hold all
    // the way down.
    r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "P");  // after C but not before M
  });
  add("duplicate without regard to case", [](RawEntries& r) {
    r.Add(RULE_NO_ENTRY, 11, 0, "m");
    r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "M");
  });
  add("overlapping entries", [](RawEntries& r) {
    // The root (after -> 10) is cut after one character of its name, where
    // the child begins; the root's name runs on through the child's header
    // up to the child's flags byte.
    r.Add(RULE_NO_ENTRY, 10, 0, "A");
    // Keeps the nine header bytes and the 'A' but drops the closing zero, so the next entry lands
    // at 10, the offset the root already holds.
    r.bytes.resize(10);
    r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "Z");
  });
  add("name longer than 259", [](RawEntries& r) { r.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, std::string(260, 'X')); });
  add("short root", [](RawEntries& r) { r.bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with an entry, so an empty list afterwards shows that the reader cleared it and kept
    // nothing read before the fault.
    std::vector<RuleEntry> entries = {{"x", 0}};
    Status s = ReadRuleImage(c.bytes, &entries);
    EXPECT_EQ(s.code, StatusCode::kMalformedImage);
    EXPECT_NE(s.message.find("offset"), std::string::npos) << s.message;
    EXPECT_TRUE(entries.empty());
  }
}

TEST(ReadRuleImage, RefusesEveryTruncationOfAWrittenImage) {
  std::vector<uint8_t> image;
  ASSERT_TRUE(BuildTypesImage({"DOC", "TXT", "XLS", "PPT", "MD", "C", "H"}, &image).ok());
  // Length 0 is left out because it is a valid image without rules. Any shorter cut loses the end
  // of an entry that the tree still reaches, as entries are packed without gaps.
  for (size_t length = 1; length < image.size(); ++length) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<RuleEntry> entries;
    EXPECT_EQ(ReadRuleImage(cut, &entries).code, StatusCode::kMalformedImage);
  }
}

TEST(ReadRuleImage, RefusesNamesOfTheWrongKind) {
  RawEntries dotted;
  // The tree itself is well formed, so the refusal must come from the check of the name and
  // carries kInvalidName, not kMalformedImage.
  dotted.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, "D.OC");
  std::vector<std::string> extensions;
  EXPECT_EQ(ReadTypesImage(dotted.bytes, &extensions).code, StatusCode::kInvalidName);

  // The reader does not normalise as the writer does: a stored path without a closing backslash,
  // or with two, is refused.
  for (const char* name : {"C:\\DATA", "C:\\DATA\\\\", "C:\\*\\"}) {
    SCOPED_TRACE(name);
    RawEntries raw;
    raw.Add(RULE_NO_ENTRY, RULE_NO_ENTRY, 0, name);
    std::vector<DirectoryRule> directories;
    EXPECT_EQ(ReadBackupImage(raw.bytes, &directories).code, StatusCode::kInvalidName);
    EXPECT_TRUE(directories.empty());
  }
}

TEST(ReadRuleImage, EveryImageItAcceptsIsFullySearchableByTheEngine) {
  // Damage written images at random: whatever the reader still accepts,
  // the engine's search must find every entry it lists, with its flags.
  const unsigned seed = 7;
  std::mt19937 random(seed);
  std::vector<std::string> names = RandomNames(random, 40);
  std::vector<RuleEntry> entries;
  // The flags are the entry's number, 0 to 39, so a search that ends at the wrong entry shows up
  // as wrong flags.
  for (size_t i = 0; i < names.size(); ++i) entries.push_back({names[i], static_cast<uint8_t>(i)});
  std::vector<uint8_t> image;
  ASSERT_TRUE(BuildRuleImage(entries, &image).ok());
  std::uniform_int_distribution<size_t> position(0, image.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255), flips(1, 3);
  size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> damaged = image;
    // One to three bytes are overwritten with random values. A byte may get its old value back, so
    // a round can leave the image as it was.
    for (int f = flips(random); f > 0; --f) damaged[position(random)] = static_cast<uint8_t>(byte(random));
    std::vector<RuleEntry> back;
    // A refusal is a correct answer for a damaged image; only accepted ones owe the engine a
    // working search.
    if (!ReadRuleImage(damaged, &back).ok()) continue;
    ++accepted;
    for (const RuleEntry& e : back)
      ASSERT_EQ(EngineFind(damaged, e.name), e.flags) << "seed " << seed << " round " << round << " name " << e.name;
  }
  // Without this the test would also pass if the reader refused everything and no search ran.
  EXPECT_GT(accepted, 0u);  // flag and name-byte changes keep many images valid
}

}  // namespace
}  // namespace vaultix::store_config
