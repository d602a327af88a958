// The signature engine's database: what the signature file's lines mean,
// which files are refused whole, how a byte window matches, running out of
// memory, and the shipped SIGNS.DAT.
#include "scanner/signatures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32_errors.h"
#include "tests/support/heap_check.h"
#include "tests/support/test_machine.h"
#include "tests/support/w32_assert.h"

namespace vaultix::scanner {
namespace {

// Feeds signature text through the parser and byte windows through the matcher, and checks exact
// results and error codes. Parsed owns the database for one scope: its constructor parses, its
// destructor frees. Tests assert p.result before they follow p.database, because a refused text
// leaves that pointer null. PatternOf reads a stored pattern back by file order, while Match
// reports 1 plus that order, so 0 is left to mean no match.
constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A parsed database freed at the end of the scope.
struct Parsed {
  // The member initialiser has set database to null before this body runs.
  explicit Parsed(const std::string& text) {
    result = ParseSignatures(text.data(), static_cast<uint32_t>(text.size()), &database);
  }
  // Runs after a refused parse as well, so FreeDatabase is also handed null here.
  ~Parsed() { FreeDatabase(database); }
  uint32_t result;
  Database* database = nullptr;
};

// Patterns lie in the shared bytes block, found by offset and length. The explicit length matters
// because a pattern may hold zero bytes, as HEX 00 does.
std::string PatternOf(const Database* db, uint32_t order) {
  const Signature* s = SignatureByOrder(db, order);
  if (s == nullptr) return "<none>";
  return std::string(reinterpret_cast<const char*>(db->bytes) + s->offset, s->length);
}

uint32_t Match(const Database* db, const std::string& bytes) {
  return MatchWindow(db, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

TEST(SignatureFile, LinesDecodeToNamedPatterns) {
  struct Case {
    const char* label;
    std::string line;
    std::string name;
    std::string pattern;
  } cases[] = {
      {"hex pairs with blanks", "ONE HEX 41 42 0a", "ONE", "AB\n"},
      {"hex pairs run together, mixed case", "TWO hex 4142ff", "TWO", std::string("AB\xFF", 3)},
      {"text to the end of the line", "THREE TEXT a b;c", "THREE", "a b;c"},
      {"text keeps blanks after its one separator", "FOUR Text   x ", "FOUR", "  x "},
      {"CR LF line end", "FIVE TEXT abc\r", "FIVE", "abc"},
      {"leading blanks and a tab separator", "  \tSIX\tHEX\t00", "SIX", std::string(1, '\0')},
      {"name of 31 characters", std::string(31, 'N') + " HEX 01", std::string(31, 'N'), "\x01"},
      {"pattern of 256 bytes", "BIG TEXT " + std::string(256, 'q'), "BIG", std::string(256, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The comment and blank lines ahead must not use up an order number, so the case's line is
    // still order 0. The newline added here turns the case ending in \r into a CR LF line.
    Parsed p("; a comment\n\n# another\n" + c.line + "\n");
    ASSERT_W32(p.result, 0);
    ASSERT_EQ(p.database->count, 1u);
    EXPECT_EQ(PatternOf(p.database, 0), c.pattern);
    EXPECT_EQ(SignatureByOrder(p.database, 0)->name, c.name);
    // With a single signature, longest must equal its length, for example 256 for BIG.
    EXPECT_EQ(p.database->longest, c.pattern.size());
  }
}

// Several cases sit one step past a limit accepted above: a name of 32 characters against 31, a
// pattern of 257 bytes against 256. 514 hex digits make 257 bytes.
TEST(SignatureFile, ABadLineRefusesTheWholeFile) {
  struct Case {
    const char* label;
    std::string line;
  } cases[] = {
      {"name of 32 characters", std::string(32, 'N') + " HEX 01"},
      {"no keyword", "NAME"},
      {"unknown keyword", "NAME BYTES 01"},
      {"odd hex digit", "NAME HEX 414"},
      {"a pair split by a blank", "NAME HEX 4 1"},
      {"not hex", "NAME HEX 4G"},
      {"hex without bytes", "NAME HEX   "},
      {"text without its separator", "NAME TEXT"},
      {"text without bytes", "NAME TEXT "},
      {"pattern of 257 bytes", "NAME TEXT " + std::string(257, 'q')},
      {"257 hex bytes", "NAME HEX " + std::string(514, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Good lines on both sides show that the parser neither keeps what came before the bad line
    // nor skips it and carries on.
    Parsed p("GOOD TEXT fine\n" + c.line + "\nLATER HEX 01\n");
    EXPECT_W32(p.result, ERROR_INVALID_DATA);
    EXPECT_EQ(p.database, nullptr);
  }
}

TEST(SignatureFile, AFileWithoutSignaturesIsRefused) {
  for (const std::string text : {"", "\n\n", "; only a comment\n# and another"}) {
    Parsed p(text);
    EXPECT_W32(p.result, ERROR_INVALID_DATA) << "file: " << text;
    EXPECT_EQ(p.database, nullptr);
  }
}

TEST(SignatureFile, ALastLineWithoutLineEndCounts) {
  Parsed p("A TEXT first\nB TEXT second");
  ASSERT_W32(p.result, 0);
  EXPECT_EQ(p.database->count, 2u);
  EXPECT_EQ(PatternOf(p.database, 1), "second");
}

TEST(SignatureFile, NoMemoryStoresNothingAndLeaksNothing) {
  std::string text = "A TEXT alpha\nB HEX 62 65\n";
  testing::SweepAllocationFaults([&](uint64_t) {
    // A non-null start value makes the null check below meaningful: it passes only if
    // ParseSignatures itself cleared the pointer on failure.
    Database* db = reinterpret_cast<Database*>(1);
    uint32_t r = ParseSignatures(text.data(), static_cast<uint32_t>(text.size()), &db);
    // Either outcome is accepted, but nothing in between: both signatures are present, or the
    // error comes with no database to free.
    if (r == 0) {
      EXPECT_EQ(db->count, 2u);
      FreeDatabase(db);
    } else {
      EXPECT_W32(r, ERROR_NOT_ENOUGH_MEMORY);
      EXPECT_EQ(db, nullptr);
    }
  });
}

TEST(MatchWindow, FindsTheSignatureAtTheLowestPosition) {
  Parsed p("LATE TEXT zzz\nEARLY TEXT bbb\nSAMEFIRST TEXT bbx\nBINARY HEX 00 FF 00\n");
  ASSERT_W32(p.result, 0);
  struct Case {
    const char* label;
    std::string window;
    uint32_t expected;  // 1 + file-order index, 0 none
  } cases[] = {
      {"nothing", "abcabcabc", 0},
      {"the earlier position wins over file order", "..bbb..zzz", 2},
      {"the earlier position wins, other way round", "..zzz..bbb", 1},
      {"one first byte, two signatures", "..bbx", 3},
      {"a signature cut by the window's end does not match", "......bb", 0},
      {"at the very end", ".....bbb", 2},
      {"at the very start", "zzz", 1},
      {"binary bytes", std::string("a\0\xFF\0b", 5), 4},
      {"empty window", "", 0},
  };
  // In "..bbb..zzz", bbb starts at offset 2 and zzz at 7, so EARLY, order 1, gives 2. In "..bbx",
  // EARLY shares the first two bytes but fails on the third, leaving SAMEFIRST with 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Match(p.database, c.window), c.expected);
  }
}

// In "xabcd" both patterns start at offset 1, so position cannot decide and order 0 gives 1. In
// "xabc" only three bytes remain from there, one too few for abcd.
TEST(MatchWindow, OfTwoSignaturesAtOnePositionTheFirstInFileOrderWins) {
  Parsed p("LONGER TEXT abcd\nSHORTER TEXT ab\n");
  ASSERT_W32(p.result, 0);
  EXPECT_EQ(Match(p.database, "xabcd"), 1u);
  EXPECT_EQ(Match(p.database, "xabc"), 2u) << "the longer one does not fit, the shorter does";
}

TEST(ShippedSignatureFile, ReportsTheEicarTestFile) {
  std::ifstream in(testing::BuiltModuleDir() + "/SIGNS.DAT", std::ios::binary);
  // Stops here so that an absent file is not reported as a parse error on empty text.
  ASSERT_TRUE(in.good()) << "SIGNS.DAT is not beside the built modules";
  // Stream buffer iterators skip no whitespace, which the parser needs for its separators, line
  // ends and blanks inside TEXT patterns.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  Parsed p(text);
  ASSERT_W32(p.result, 0);
  // Compared with 0 only, so the signature may stand anywhere in the shipped file.
  EXPECT_NE(Match(p.database, kEicar), 0u);
  EXPECT_NE(Match(p.database, std::string("header\r\n") + kEicar + "\r\ntrailer"), 0u);
  std::string damaged = kEicar;
  // Changes the single byte '4' after the bracket; no shipped signature may match the rest.
  damaged[10] = 'x';
  EXPECT_EQ(Match(p.database, damaged), 0u);
}

}  // namespace
}  // namespace vaultix::scanner
