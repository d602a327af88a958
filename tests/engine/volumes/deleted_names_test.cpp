// Shortened deleted names: within the store's room, distinct per name, and
// never cut inside a UTF-8 sequence.
#include "engine/volumes/deleted_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vaultix {
namespace {

// True when `s` is well-formed UTF-8.
bool WellFormedUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string Shortened(const std::string& name, uint32_t limit) {
  char out[600];
  uint32_t n = MakeDeletedEntryName(name.data(), static_cast<uint32_t>(name.size()), limit, out);
  return std::string(out, n);
}

TEST(DeletedNamesTest, AShortenedUtf8NameKeepsWholeCharactersAndStaysDistinct) {
  const std::string cjk = "\xE6\x97\xA5";        // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  std::set<std::string> seen;
  // Every cut position relative to the characters: 0 to 3 bytes into one.
  for (uint32_t pad = 0; pad < 4; ++pad) {
    for (const std::string& ch : {cjk, emoji}) {
      SCOPED_TRACE(std::to_string(pad) + " " + std::to_string(ch.size()));
      std::string name = "C\\DOCS\\" + std::string(pad, 'p');
      while (name.size() < 280) name += ch;
      name += ".DOC";
      const std::string s = Shortened(name, 259);
      ASSERT_FALSE(s.empty());
      EXPECT_LE(s.size(), 259u);
      EXPECT_GE(s.size(), 259u - 3) << "more was given up than a character";
      EXPECT_TRUE(WellFormedUtf8(s)) << "the cut split a character";
      EXPECT_EQ(s.substr(0, 8), "DELETED\\");
      EXPECT_EQ(s[s.size() - 9], '~');
      EXPECT_TRUE(seen.insert(s).second) << "two names share a shortened name: " << s;
    }
  }
}

TEST(DeletedNamesTest, SingleByteNamesAreCutToExactlyTheRoom) {
  std::string name = "C\\DOCS\\" + std::string(280, 'A');
  std::string s = Shortened(name, 259);
  EXPECT_EQ(s.size(), 259u);
  EXPECT_EQ(s.substr(0, 250), ("DELETED\\" + name).substr(0, 250));
  EXPECT_EQ(Shortened("C\\DOCS\\A.DOC", 259), "DELETED\\C\\DOCS\\A.DOC") << "a name that fits is kept";
}

}  // namespace
}  // namespace vaultix
