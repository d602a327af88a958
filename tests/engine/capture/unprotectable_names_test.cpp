// The record of paths the engine cannot name: a count, a ring of the
// newest names as UTF-8 of the request's characters, each name once while
// it is kept.
#include "engine/capture/unprotectable_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/wide_parsed_path.h"

namespace vaultix {
namespace {

using Parsed = testing::WideParsedPath;
constexpr auto Build = testing::BuildWideParsedPath;

// The record is shared by the whole test program, so the fixture empties it before and after a
// test. Counts and sequence numbers can then be checked as absolute values, starting at 1.
class UnprotectableNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Ring0Scope ring0;
    ResetUnprotectable();
  }
  void TearDown() override { SetUp(); }
  static void Record(const std::vector<std::u16string>& elements, uint32_t reason = ERROR_NO_UNICODE_TRANSLATION) {
    Parsed p;
    Build(elements, &p);
    platform::Ring0Scope ring0;
    RecordUnprotectable(3, p.path(), reason);
  }
  // The buffer is made as large as the ring, then cut to the number of entries the call returned,
  // so the size of the result is the number of names newer than `after`.
  static std::vector<UnprotectableName> Read(uint32_t after, uint32_t* oldest) {
    std::vector<UnprotectableName> names(UNPROTECTABLE_RING);
    platform::Ring0Scope ring0;
    names.resize(ReadUnprotectable(after, names.data(), UNPROTECTABLE_RING, oldest));
    return names;
  }
};

TEST_F(UnprotectableNamesTest, NamesAreTheRequestsCharactersAsUtf8) {
  struct Case {
    std::vector<std::u16string> elements;
    std::string name;
  } cases[] = {
      {{u"DOCS", u"\u041F.DOC"}, "C:\\DOCS\\\xD0\x9F.DOC"},
      {{u"\U0001F600\uF022"}, "C:\\\xF0\x9F\x98\x80\xEF\x80\xA2"},
      {{u"x" + std::u16string(1, char16_t(0xD800)) + u"y"}, "C:\\x\xEF\xBF\xBDy"},  // a lone surrogate as U+FFFD
      {{}, "C:\\"},
  };
  for (const Case& c : cases) {
    Parsed p;
    Build(c.elements, &p);
    char out[UNPROTECTABLE_NAME_BYTES];
    platform::Ring0Scope ring0;
    // The returned length leaves out the terminating zero. Building a string from `out` without a
    // length also shows that the zero was written.
    EXPECT_EQ(ParsedPathToUtf8(3, p.path(), out, sizeof out), c.name.size());
    EXPECT_EQ(std::string(out), c.name);
  }
}

// A name too long for the record keeps whole characters and ends in "...".
TEST_F(UnprotectableNamesTest, ALongNameIsCutAtACharacterBoundary) {
  std::u16string element;
  for (int i = 0; i < 300; ++i) element += u'\u65E5';  // 3 bytes each
  Parsed p;
  Build({element}, &p);
  char out[UNPROTECTABLE_NAME_BYTES];
  platform::Ring0Scope ring0;
  uint32_t n = ParsedPathToUtf8(3, p.path(), out, sizeof out);
  std::string name(out, n);
  ASSERT_LT(n, UNPROTECTABLE_NAME_BYTES);
  EXPECT_EQ(name.substr(name.size() - 3), "...");
  // Without the 3 bytes of "C:\" and the 3 of "...", whole characters must leave a multiple of 3.
  EXPECT_EQ((name.size() - 3 - 3) % 3, 0u) << "a character was cut: " << name.size();
  // With its terminator a name can have at most UNPROTECTABLE_NAME_BYTES - 1 bytes. The bound lies
  // 6 bytes below that, so a cut that drops much more than one character fails.
  EXPECT_GE(name.size(), UNPROTECTABLE_NAME_BYTES - 4 - 3);
}

TEST_F(UnprotectableNamesTest, EachNameIsRecordedOnceWhileKeptAndTheRingKeepsTheNewest) {
  Record({u"A\u0416"});
  Record({u"A\u0416"});
  uint32_t oldest = 0;
  ASSERT_EQ(Read(0, &oldest).size(), 1u);
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(UnprotectableCount(), 1u);
  }
  for (int i = 0; i < 40; ++i) Record({u"N" + std::u16string(1, char16_t(0x0410 + i))}, ERROR_FILENAME_EXCED_RANGE);
  std::vector<UnprotectableName> names = Read(0, &oldest);
  ASSERT_EQ(names.size(), UNPROTECTABLE_RING);
  // One name and 40 different ones make sequences 1 to 41. A full ring therefore starts at 41 -
  // UNPROTECTABLE_RING + 1.
  EXPECT_EQ(oldest, 41u - UNPROTECTABLE_RING + 1);
  EXPECT_EQ(names.front().sequence, oldest);
  EXPECT_EQ(names.back().sequence, 41u);
  EXPECT_EQ(names.back().reason, ERROR_FILENAME_EXCED_RANGE);
  // `after` is exclusive: 39 gives 40 and 41.
  EXPECT_EQ(Read(39, &oldest).size(), 2u) << "a reader gets what follows the last one it saw";
  Record({u"A\u0416"});  // gone from the ring: recorded again
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(UnprotectableCount(), 42u);
    // Repeats are looked for among the kept names, so this old name takes a new sequence and
    // raises the count.
    EXPECT_EQ(LastUnprotectableSequence(), 42u);
  }
}

}  // namespace
}  // namespace vaultix
