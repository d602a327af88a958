// Names crossing the OEM code page: UTF-16 request characters to OEM text
// and back, under CP437 (single bytes, many characters missing) and UTF-8
// (every character but a lone surrogate or U+0000).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ifs/parsed_path.h"
#include "platform/ifs/ring0_io.h"
#include "platform/win32_errors.h"
#include "tests/support/w32_assert.h"
#include "tests/support/wide_parsed_path.h"

namespace vaultix::ifs {
namespace {

class CodePageTest : public ::testing::Test {
 protected:
  // SetOemCodePage changes a setting shared by the whole process. TearDown runs even after an
  // ASSERT ends a test early, so the next test starts from CP437.
  void TearDown() override { SetOemCodePage("CP437"); }

  using Parsed = testing::WideParsedPath;
  static void Build(const std::vector<std::u16string>& elements, Parsed* out) {
    testing::BuildWideParsedPath(elements, out);
  }
  // The length comes from ElementChars, not from a terminator, and counts UTF-16 units, so an
  // emoji stored as a surrogate pair counts as two.
  static std::u16string Element(const PathElement* e) {
    return std::u16string(reinterpret_cast<const char16_t*>(e->pe_unichars), ElementChars(e));
  }
};

struct ConversionCase {
  const char* what;
  std::u16string chars;
  bool lossyUnderUtf8;
  std::string utf8;  // the OEM text under UTF-8 (when not lossy)
  bool lossyUnder437;
  std::string cp437;  // the OEM text under CP437 (when not lossy)
};

// U+00E9 shows how the pages differ: two bytes, C3 A9, under UTF-8 and the one byte 82 under
// CP437. The b after U+F022 is a separate literal because it would otherwise be read as another
// digit of the hex escape. The U+0000 entry passes its length 3 because a plain literal would stop
// at the zero.
const ConversionCase kCases[] = {
    {"ASCII", u"Plan.Doc", false, "Plan.Doc", false, "Plan.Doc"},
    {"Latin-1", u"Caf\u00E9 \u00FC\u00F1", false, "Caf\xC3\xA9 \xC3\xBC\xC3\xB1", false, "Caf\x82 \x81\xA4"},
    {"Cyrillic", u"\u041F\u0440\u0438\u0432\u0435\u0442", false, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
     true, ""},
    {"CJK", u"\u65E5\u672C\u8A9E.txt", false, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", true, ""},
    {"emoji (a surrogate pair)", u"\U0001F600.doc", false, "\xF0\x9F\x98\x80.doc", true, ""},
    {"private use U+F022", u"a\uF022b", false,
     "a\xEF\x80\xA2"
     "b",
     true, ""},
    {"private use U+F8FF", u"\uF8FF\uF000", false, "\xEF\xA3\xBF\xEF\x80\x80", true, ""},
    {"a lone high surrogate", u"x" + std::u16string(1, char16_t(0xD800)) + u"y", true, "", true, ""},
    {"a lone low surrogate", u"x" + std::u16string(1, char16_t(0xDC01)), true, "", true, ""},
    {"U+0000", std::u16string(u"a\0b", 3), true, "", true, ""},
};

TEST_F(CodePageTest, CharactersToTheCodePageAndBackUnderUtf8And437) {
  for (const char* page : {"UTF-8", "CP437"}) {
    ASSERT_W32(SetOemCodePage(page), 0);
    const bool utf8 = std::strcmp(page, "UTF-8") == 0;
    EXPECT_EQ(OemCodePage(), page);
    for (const ConversionCase& c : kCases) {
      SCOPED_TRACE(std::string(page) + ": " + c.what);
      const bool expectLossy = utf8 ? c.lossyUnderUtf8 : c.lossyUnder437;
      // Starting from the opposite of the expected answer makes a call that leaves the flag alone
      // fail.
      bool lossy = !expectLossy;
      std::string oem =
          Utf16ToOem(reinterpret_cast<const uint16_t*>(c.chars.data()), static_cast<uint32_t>(c.chars.size()), &lossy);
      EXPECT_EQ(lossy, expectLossy);
      EXPECT_EQ(oem.find('\0'), std::string::npos) << "a zero byte would end the name";
      if (expectLossy) continue;
      EXPECT_EQ(oem, utf8 ? c.utf8 : c.cp437);
      // Back: OEM text to UTF-16 through a parsed path, and to UTF-8.
      Parsed p;
      // The backslash makes the converted name a one-element path from the root, so the first
      // element has to hold the original characters again.
      ASSERT_W32(BuildParsedPath(("\\" + oem).c_str(), p.path(), sizeof p.bytes), 0);
      EXPECT_EQ(Element(FirstElement(p.path())), c.chars);
      EXPECT_EQ(Utf8ToOem(OemToUtf8(oem), &lossy), oem);
      EXPECT_FALSE(lossy);
    }
  }
}

TEST_F(CodePageTest, UniToBcsPathIsLosslessUnderUtf8AndFlagsWhatIsNot) {
  struct Case {
    const char* page;
    std::vector<std::u16string> elements;
    // Also true for an element with a backslash in it: in the joined text that would read as a
    // separator.
    bool lossy;
    std::string text;
  } cases[] = {
      {"UTF-8",
       {u"\u65E5\u672C", u"\U0001F600\uF022.DOC"},
       false,
       "\\\xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9F\x98\x80\xEF\x80\xA2.DOC"},
      {"UTF-8", {u"ok", u"x" + std::u16string(1, char16_t(0xDBFF))}, true, ""},
      {"UTF-8", {u"back\\slash"}, true, ""},
      {"CP437", {u"DOCS", u"\u041F.DOC"}, true, ""},
      {"CP437", {u"DOCS", u"R\u00E9sum\u00E9.DOC"}, false, "\\DOCS\\R\x82sum\x82.DOC"},
      {"UTF-8", {}, false, "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.text);
    ASSERT_W32(SetOemCodePage(c.page), 0);
    Parsed p;
    Build(c.elements, &p);
    uint8_t out[260];
    uint64_t r = vmm::UniToBCSPath(out, FirstElement(p.path()), sizeof out, BCS_OEM);
    EXPECT_EQ((r & vmm::BCS_RESULT_LOSSY) != 0, c.lossy);
    EXPECT_EQ(r & vmm::BCS_RESULT_OVERFLOW, 0u);
    if (!c.lossy) {
      // The low 16 bits of the result are the length in bytes; the text is built from that count
      // and no terminator is assumed.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), r & 0xFFFF), c.text);
    }
  }
}

// A result longer than maxLength is reported, and nothing is written: a cut
// path would name another file. Multi-byte characters count by their bytes.
TEST_F(CodePageTest, UniToBcsPathReportsAResultThatDoesNotFitAndWritesNothing) {
  ASSERT_W32(SetOemCodePage("UTF-8"), 0);
  Parsed p;
  Build({u"\u65E5\u672C\u8A9E"}, &p);  // "\" and 9 bytes
  // The path needs 1 + 3 * 3 = 10 bytes, so 10 fits exactly, 9 is one short and 1 has room for the
  // separator alone.
  for (uint32_t maxLength : {10u, 9u, 1u}) {
    SCOPED_TRACE(maxLength);
    uint8_t out[16];
    std::memset(out, 0xAA, sizeof out);
    uint64_t r = vmm::UniToBCSPath(out, FirstElement(p.path()), maxLength, BCS_OEM);
    if (maxLength >= 10) {
      EXPECT_EQ(r, 10u);
      continue;
    }
    EXPECT_NE(r & vmm::BCS_RESULT_OVERFLOW, 0u);
    // The overflow flag lies above the low 32 bits, so a caller that looks at the length part
    // alone gets 0.
    EXPECT_EQ(r & 0xFFFFFFFFu, 0u);
    EXPECT_EQ(out[0], 0xAA) << "a part of the path was written";
  }
}

TEST_F(CodePageTest, UnderUtf8ABuiltPathRefusesBytesThatAreNotUtf8) {
  ASSERT_W32(SetOemCodePage("UTF-8"), 0);
  Parsed p;
  // In order: FF occurs nowhere in UTF-8, C3 is a lead byte without its second byte, ED A0 80
  // would encode the surrogate U+D800, and C0 AF is an overlong form of the slash.
  for (const char* bad : {"\\DOCS\\A\xFF.DOC", "\\\xC3", "\\\xED\xA0\x80", "\\\xC0\xAF"}) {
    EXPECT_W32(BuildParsedPath(bad, p.path(), sizeof p.bytes), ERROR_INVALID_PARAMETER) << bad;
  }
  ASSERT_W32(SetOemCodePage("CP437"), 0);
  EXPECT_W32(BuildParsedPath("\\DOCS\\A\xFF.DOC", p.path(), sizeof p.bytes), 0) << "every byte is a CP437 character";
  // CP437 maps FF to U+00A0, so the same bytes that UTF-8 refused become a name of six characters.
  EXPECT_EQ(Element(NextElement(FirstElement(p.path()))), u"A\u00A0.DOC");
}

}  // namespace
}  // namespace vaultix::ifs
