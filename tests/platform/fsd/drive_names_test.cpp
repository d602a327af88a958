#include "platform/fsd/drive_names.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/fsd/names.h"

namespace vaultix::fsd {
namespace {

std::string Hex(const std::u16string& s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST(DriveNames, EncodeTable) {
  struct Case {
    std::string host;
    std::u16string d0;
  } cases[] = {
      {"plain.txt", u"plain.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\x01"
       "b\x1F",
       u"a\uF001b\uF01F"},
      {"\"*:<>?\\|", u"\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027"},
      {"trail.txt.", u"trail.txt\uF029"},
      {"trail. .", u"trail\uF029\uF028\uF029"},
      {"a. b", u"a. b"},  // dots and spaces inside the name stay
      {" ", u"\uF028"},
      {"...", u"\uF029\uF029\uF029"},
      {".profile", u".profile"},
      {"bad\xFF", u"bad\uF7FF"},
      {"\x80", u"\uF780"},
      {"\xC3", u"\uF7C3"},                      // a lead byte without its continuation
      {"\xC0\xAF", u"\uF7C0\uF7AF"},            // overlong
      {"\xED\xA0\x80", u"\uF7ED\uF7A0\uF780"},  // an encoded surrogate
      {"\xEF\x80\x80", u"\uF8FF\uF000"},        // literal U+F000
      {"x\xEF\xA3\xBF", u"x\uF8FF\uF8FF"},      // literal U+F8FF
      {"\xEE\x80\x80", u"\uE000"},              // private use below U+F000 is not escaped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(DriveNameOf(c.host)), Hex(c.d0)) << c.host;
    std::string back;
    DriveNameKind kind = DriveNameKind::kDistinct;
    ASSERT_TRUE(DecodeDriveName(c.d0, &back, &kind)) << c.host;
    EXPECT_EQ(back, c.host);
    EXPECT_EQ(kind, DriveNameKind::kD0);
  }
}

TEST(DriveNames, DistinctFormsEscapeCasedCharactersOnly) {
  // A cased extension is given again as it stands; one without case, a
  // leading dot or no dot adds nothing.
  EXPECT_EQ(Hex(DistinctFormOf(u"a.TXT")), Hex(u"\uF161.\uF154\uF158\uF154.TXT"));
  EXPECT_EQ(Hex(DistinctFormOf(u"a.b.t\uF022t")), Hex(u"\uF161.\uF162.\uF174\uF022\uF174.t\uF022t"));
  EXPECT_EQ(Hex(DistinctFormOf(u"a.123")), Hex(u"\uF161.123"));
  EXPECT_EQ(Hex(DistinctFormOf(u".bashrc")), Hex(u".\uF162\uF161\uF173\uF168\uF172\uF163"));
  EXPECT_EQ(Hex(DistinctFormOf(u"README")), Hex(u"\uF152\uF145\uF141\uF144\uF14D\uF145"));
  EXPECT_EQ(Hex(DistinctFormOf(u"1_\u00E9\u0436\u65E5")), Hex(u"1_\uF1E9\uF536\u65E5"));
  EXPECT_EQ(Hex(DistinctFormOf(u"x\uF022")), Hex(u"\uF178\uF022"));
  for (const std::string host : {"a.txt", "A.TXT", "Caf\xC3\xA9:x.",
                                 "\xFF"
                                 "b"}) {
    const std::u16string distinct = DistinctFormOf(DriveNameOf(host));
    std::string back;
    DriveNameKind kind = DriveNameKind::kD0;
    ASSERT_TRUE(DecodeDriveName(distinct, &back, &kind)) << host;
    EXPECT_EQ(back, host);
    EXPECT_EQ(kind, DriveNameKind::kDistinct);
  }
  // Twins differ in their distinct forms, also without regard to case, and
  // never meet a D0; the repeated extension decodes only as its own.
  EXPECT_NE(DistinctFormOf(u"a.txt"), DistinctFormOf(u"A.TXT"));
  EXPECT_NE(Fold(DistinctFormOf(u"a.txt")), Fold(DistinctFormOf(u"a.TXT")));
  std::string back;
  EXPECT_FALSE(DecodeDriveName(u"\uF161.\uF174\uF178\uF174.doc", &back)) << "an extension that is not the name's";
  EXPECT_FALSE(DecodeDriveName(u"\uF161.\uF174\uF178\uF174.TXT", &back))
      << "the extension as it stands, not another case";
  ASSERT_TRUE(DecodeDriveName(DistinctFormOf(u"A.TXT.TXT"), &back));
  EXPECT_EQ(back, "A.TXT.TXT");
  EXPECT_NE(DistinctFormOf(u"a.txt"), u"a.txt");
  EXPECT_TRUE(IsCasedChar(u'A'));
  EXPECT_TRUE(IsCasedChar(u'z'));
  EXPECT_TRUE(IsCasedChar(0x178));
  EXPECT_FALSE(IsCasedChar(u'1'));
  EXPECT_FALSE(IsCasedChar(0xF7));
}

TEST(DriveNames, DecodeRefusesWhatNoHostNameEncodesTo) {
  const std::u16string bad[] = {
      u"",
      u"\uF029",        // "."
      u"\uF029\uF029",  // ".."
      u"trail.",        // a trailing dot not escaped
      u"trail ",        // a trailing space not escaped
      u"a\uF029b",      // an escaped dot that is not trailing
      u"a\uF028.",      // a trailing run only partly escaped
      u"\uF000",        // no escape makes U+F000
      u"\uF02A",
      u"\uF700",
      u"\uF8FE",
      u"x\uF8FF",       // the literal escape at the end
      u"x\uF8FFa",      // ... before a character that needs none
      u"\uF7C3\uF7A9",  // raw bytes that are valid UTF-8 (e acute)
      u"\uF131",        // a distinct escape of '1', which has no case
      u"\uF161b",       // half distinct form
      u"a/b",
      std::u16string(u"a\0b", 3),
      std::u16string(1, char16_t(0xD800)),
      std::u16string(1, char16_t(0xDC80)),
      u"\uF101",  // a distinct control character
  };
  for (const std::u16string& name : bad) {
    std::string host = "untouched";
    EXPECT_FALSE(DecodeDriveName(name, &host)) << Hex(name);
    EXPECT_EQ(host, "untouched") << Hex(name);
  }
}

TEST(DriveNames, PlainNamesHoldNoEscapes) {
  EXPECT_TRUE(IsPlainDriveName(u"readme.txt"));
  EXPECT_TRUE(IsPlainDriveName(u"\u65E5\U0001F600\uE000"));
  EXPECT_FALSE(IsPlainDriveName(u"trail\uF029"));
  EXPECT_FALSE(IsPlainDriveName(u"\uF161"));
  EXPECT_FALSE(IsPlainDriveName(u"\uF8FF\uF000"));
}

TEST(DriveNames, RandomByteStringsRoundTripThroughBothForms) {
  std::mt19937 rng(20270102);
  // Bytes weighted towards the ones the encoding treats specially.
  const std::string interesting = "aZ. \x01\x1F\"*:<>?\\|\x80\xBF\xC2\xC3\xE2\xEF\xF0\xF4\xFF\xA3\x82";
  for (int round = 0; round < 20000; ++round) {
    std::string host;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) {
      char b = rng() % 2 ? interesting[rng() % interesting.size()] : static_cast<char>(1 + rng() % 255);
      if (b == '/') b = 'x';
      host.push_back(b);
    }
    if (host == "." || host == "..") continue;
    const std::u16string d0 = DriveNameOf(host);
    std::string back;
    DriveNameKind kind;
    ASSERT_TRUE(DecodeDriveName(d0, &back, &kind)) << Hex(d0);
    ASSERT_EQ(back, host);
    ASSERT_EQ(kind, DriveNameKind::kD0);
    // A D0 that ends in a trailing run carries no plain dot or space there.
    ASSERT_TRUE(d0.back() != u'.' && d0.back() != u' ');
    const std::u16string distinct = DistinctFormOf(d0);
    if (distinct != d0) {
      ASSERT_TRUE(DecodeDriveName(distinct, &back, &kind)) << Hex(distinct);
      ASSERT_EQ(back, host);
      ASSERT_EQ(kind, DriveNameKind::kDistinct);
      ASSERT_FALSE(IsPlainDriveName(distinct));
    }
  }
}

}  // namespace
}  // namespace vaultix::fsd
