/*
 * Checks the pure name rules of the drive, with no directory or volume involved. Host names are
 * bytes and drive names are UTF-16, so the first tests cover the conversion both ways, then
 * folding, which makes names compare without case. The tests after them follow a path element
 * through its checks: refused characters, dropped trailing dots, and whether it is a valid 8.3
 * name or needs an alias made from a basis and a tail. Wildcard matching comes last. Most tests
 * are tables, where a new rule is a new row.
 */
#include "platform/fsd/names.h"

#include <gtest/gtest.h>

#include "platform/fsd/host_fsd.h"

namespace vaultix::fsd {
namespace {

// Widens each char by itself, so it is for ASCII only: a UTF-8 sequence would become several wrong
// units instead of one character.
std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(HostNames, RoundTripEveryByteStringThroughUtf16) {
  // The last four are not valid UTF-8: stray bytes, a lead byte alone, a sequence cut short and an
  // overlong form of '/'. A host may still hold such names, so they have to come back byte for
  // byte.
  const std::string cases[] = {"plain.txt", "caf\xC3\xA9.doc", "\xF0\x9F\x98\x80smile", "bad\xFF\xFE", "\xC3",
                               "\xE2\x82",  "\xC0\xAF"};
  for (const std::string& host : cases) {
    std::u16string wide = HostNameToUtf16(host);
    std::string back;
    ASSERT_TRUE(Utf16ToHostName(wide, &back)) << host;
    EXPECT_EQ(back, host);
  }
  EXPECT_EQ(HostNameToUtf16("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(HostNameToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
}

TEST(HostNames, RefuseCharactersThatCannotBeAHostName) {
  std::string out = "untouched";
  // The length is given because the literal would otherwise end at the embedded NUL and leave just
  // "a", a valid name.
  EXPECT_FALSE(Utf16ToHostName(std::u16string(u"a\0b", 3), &out));
  EXPECT_FALSE(Utf16ToHostName(u"\xD800x", &out));                           // lone high surrogate
  EXPECT_FALSE(Utf16ToHostName(std::u16string(1, char16_t(0xDC2F)), &out));  // an escape may not make '/'
  // A refused conversion leaves the output as it was, which is why one string serves all three
  // calls.
  EXPECT_EQ(out, "untouched");
}

TEST(Folding, MapsAsciiLatin1AndLatinExtendedToUpperCase) {
  EXPECT_EQ(Fold(u"abcXYZ09_~"), u"ABCXYZ09_~");
  // Subtracting 0x20 is not enough here: U+00F7 is the division sign and stays, and U+00FF has its
  // capital outside Latin-1, at U+0178.
  EXPECT_EQ(Fold(u"\u00E9\u00E0\u00FE\u00F7\u00FF"), u"\u00C9\u00C0\u00DE\u00F7\u0178");
  // Capitals are even in one stretch and odd in another: U+0101 goes down to U+0100, but U+013E to
  // U+013D. Clearing the lowest bit would miss the second kind.
  EXPECT_EQ(Fold(u"\u0101\u013E\u017E"), u"\u0100\u013D\u017D");
  // The final sigma U+03C2 folds to U+03A3, the ordinary capital sigma, and U+0451 lies 0x50 above
  // its capital, not 0x20.
  EXPECT_EQ(Fold(u"\u03B1\u03C2\u0430\u0451"), u"\u0391\u03A3\u0410\u0401");
}

// The use decides about wildcards: '*' and '?' pass in a pattern and fail in a name, while '|'
// fails in both.
TEST(Elements, CheckRefusesWhatAHostNameMustNotHold) {
  struct Case {
    std::u16string element;
    ElementUse use;
    uint32_t expected;
  } cases[] = {
      {u"name.txt", ElementUse::kName, 0},
      {u"", ElementUse::kName, ERROR_INVALID_NAME},
      {u"a/b", ElementUse::kName, ERROR_INVALID_NAME},
      {u"a\\b", ElementUse::kName, ERROR_INVALID_NAME},
      {u"a:b", ElementUse::kName, ERROR_INVALID_NAME},
      {u"a\x01", ElementUse::kName, ERROR_INVALID_NAME},
      {u"a*", ElementUse::kName, ERROR_INVALID_NAME},
      {u"a?", ElementUse::kName, ERROR_INVALID_NAME},
      {u"a*", ElementUse::kPattern, 0},
      {u"*.?", ElementUse::kPattern, 0},
      {u"a|*", ElementUse::kPattern, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckElement(c.element, c.use), c.expected) << std::string(c.element.begin(), c.element.end());
  }
}

// Dots and spaces are dropped in any mix from the end, but kept inside and in front. Names of dots
// alone become empty, which CheckElement refuses as a name.
TEST(Elements, NormaliseDropsTrailingDotsAndSpacesSoDotNamesBecomeEmpty) {
  EXPECT_EQ(NormaliseName(u"README."), u"README");
  EXPECT_EQ(NormaliseName(u"a b . "), u"a b");
  EXPECT_EQ(NormaliseName(u".profile"), u".profile");
  EXPECT_EQ(NormaliseName(u"."), u"");
  EXPECT_EQ(NormaliseName(u".."), u"");
  EXPECT_EQ(NormaliseName(u"..."), u"");
}

// A valid name has one to eight characters, then optionally a dot with one to three more. Lower
// case passes, since case is not part of the form.
TEST(ShortNames, ValidityTable) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"README.TXT", true}, {"readme.txt", true}, {"A", true},        {"12345678.123", true},
      {"$X~1.{}#", true},   {"123456789", false}, {"A.1234", false},  {"A.B.C", false},
      {".A", false},        {"A.", false},        {"A B.TXT", false}, {"A+B.TXT", false},
      {"A[1].TXT", false},  {"", false},          {"A;B", false},     {"A=B", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsShortName(c.name), c.valid) << c.name;
}

TEST(ShortNames, ShortFormIsTheUpperCaseNameOnlyForValidNames) {
  std::string s;
  ASSERT_TRUE(ShortFormOf(u"readme.txt", &s));
  EXPECT_EQ(s, "README.TXT");
  // The three refusals differ in cause: a base of twelve characters, a character without an OEM
  // code, and an extension of four.
  EXPECT_FALSE(ShortFormOf(u"longfilename.txt", &s));
  EXPECT_FALSE(ShortFormOf(u"\u65E5.TXT", &s)) << "a character the OEM code page lacks needs an alias";
  EXPECT_FALSE(ShortFormOf(u"x.jpeg", &s));
}

// Spaces and extra dots vanish, characters not allowed in 8.3 become '_', and the last dot starts
// the extension, cut to three. The tail shortens the base to keep it within eight: LONGFI~1 has
// six letters left, LONGF~12 five. A leading dot starts no extension, and a base with nothing left
// becomes '_'.
TEST(Aliases, BasisAndTailFollowTheWindowsRules) {
  struct Case {
    const char* longName;
    uint32_t n;
    const char* alias;
  } cases[] = {
      {"LongFileName1.txt", 1, "LONGFI~1.TXT"},
      {"LongFileName1.txt", 12, "LONGF~12.TXT"},
      {"Program Files", 1, "PROGRA~1"},
      {"a b c.d e f", 1, "ABC~1.DEF"},
      {"x.jpeg", 1, "X~1.JPE"},
      {"my.archive.tar.gz", 1, "MYARCH~1.GZ"},
      {".profile", 1, "PROFIL~1"},
      {"a+b=c[1];d.t,t", 1, "A_B_C_~1.T_T"},
      {"...", 1, "_~1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AliasWithTail(MakeAliasBasis(W(c.longName)), c.n), c.alias) << c.longName;
  }
  EXPECT_EQ(AliasWithTail(MakeAliasBasis(u"\u65E5\u672C.txt"), 1), "__~1.TXT");
}

TEST(Aliases, HashedFormDependsOnlyOnTheNameAndHasTheAliasForm) {
  AliasBasis basis = MakeAliasBasis(u"LongFileName1.txt");
  std::string a = HashedAlias(basis, u"LongFileName1.txt", 1);
  EXPECT_EQ(a, HashedAlias(MakeAliasBasis(u"LONGFILENAME1.TXT"), u"LONGFILENAME1.TXT", 1)) << "case must not matter";
  // Both names would get LONGFI~1.TXT from the plain tail, so the difference has to come from
  // hashing the full name.
  EXPECT_NE(a, HashedAlias(MakeAliasBasis(u"LongFileName0.txt"), u"LongFileName0.txt", 1));
  EXPECT_EQ(a.substr(0, 2), "LO");
  // Two letters of the basis, four hashed characters and "~1" fill the eight places, so the tail
  // starts at index 6.
  EXPECT_EQ(a.substr(6), "~1.TXT");
  EXPECT_TRUE(IsAliasForm(a));
}

// '?' may match nothing at the end of the name or before its dot, so "a?" takes "a", but "a?c"
// does not take "ac". A pattern ending in a dot takes only names without an extension, and "*.*"
// takes names without a dot too.
TEST(Wildcards, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*", "anything.at.all", true},
      {"*.*", "nodot", true},
      {"*.*", ".profile", true},
      {"*.txt", "notes.TXT", true},
      {"*.txt", "notes.txt.bak", false},
      {"*.txt", "a.b.txt", true},
      {"*.", "nodot", true},
      {"*.", "has.dot", false},
      {"foo.*", "foo", true},
      {"foo.*", "foo.c", true},
      {"foo.*", "foobar", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?", "a", true},
      {"FILE????.???", "FILE.TXT", true},
      {"FILE????.???", "FILE1234.TX", true},
      {"FILE????.???", "FILE12345.TXT", false},
      {"?", "ab", false},
      {"*name*", "LongNameHere", true},
      {"long*.t?t", "LongFileName1.txt", true},
      {"readme.", "README", true},
      {"readme.", "README.TXT", false},
      {"exact.txt", "EXACT.TXT", true},
      {"exact.txt", "exact.txt2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesPattern(W(c.pattern), W(c.name)), c.matches) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace vaultix::fsd
