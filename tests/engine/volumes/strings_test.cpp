#include "engine/volumes/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vaultix {
namespace {

constexpr char kCanary = '\xA5';

// A 260-byte buffer followed by canary bytes, prefilled with a marker so
// that every byte a routine writes can be told from one it left alone.
struct GuardedBuffer {
  static constexpr size_t kGuard = 16;
  char bytes[PATH_BUFFER_SIZE + kGuard];

  GuardedBuffer() { std::memset(bytes, kCanary, sizeof bytes); }
  char* data() { return bytes; }
  std::string text() const { return std::string(bytes); }
  // Bytes written from the start: the first canary marks the end.
  size_t written() const {
    size_t n = 0;
    while (n < sizeof bytes && bytes[n] != kCanary) ++n;
    return n;
  }
  bool guardIntact() const {
    for (size_t i = PATH_BUFFER_SIZE; i < sizeof bytes; ++i)
      if (bytes[i] != kCanary) return false;
    return true;
  }
};

TEST(StringLength, CountsBytesBeforeTheTerminator) {
  EXPECT_EQ(StringLength(""), 0u);
  EXPECT_EQ(StringLength("C:\\DIR"), 6u);
  EXPECT_EQ(StringLength("\xE9\xFF"), 2u);  // high bytes count like any other
  EXPECT_EQ(StringLength(std::string(259, 'x').c_str()), 259u);
}

TEST(StringCopy, CopiesWithTerminatorAndReturnsTheEnd) {
  for (const char* source : {"", "A", "C:\\DIR\\F.TXT"}) {
    SCOPED_TRACE(source);
    GuardedBuffer buffer;
    char* end = StringCopy(buffer.data(), source);
    EXPECT_EQ(buffer.text(), source);
    EXPECT_EQ(end, buffer.data() + std::strlen(source));
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(buffer.written(), std::strlen(source) + 1);
  }
}

TEST(StringAppend, AppendsAtTheEndOfTheTextAndReturnsTheNewEnd) {
  struct Case {
    const char* start;
    const char* added;
    const char* expected;
  } cases[] = {{"", "", ""}, {"", "ABC", "ABC"}, {"C:\\", "", "C:\\"}, {"C:\\DIR", "\\F.TXT", "C:\\DIR\\F.TXT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " + " + c.added);
    GuardedBuffer buffer;
    StringCopy(buffer.data(), c.start);
    char* end = StringAppend(buffer.data(), c.added);
    EXPECT_EQ(buffer.text(), c.expected);
    EXPECT_EQ(end, buffer.data() + std::strlen(c.expected));
    EXPECT_EQ(buffer.written(), std::strlen(c.expected) + 1);
  }
}

TEST(StringCopyBounded, CopiesAtMostNCharactersAndWritesExactlyThoseAndTheTerminator) {
  struct Case {
    const char* source;
    uint32_t n;
    const char* expected;
  } cases[] = {
      {"ABCDEF", 3, "ABC"}, {"ABCDEF", 0, ""}, {"ABC", 3, "ABC"}, {"AB", 5, "AB"}, {"", 4, ""}, {"ABCDEF", 6, "ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " n=" + std::to_string(c.n));
    GuardedBuffer buffer;
    char* end = StringCopyBounded(buffer.data(), c.source, c.n);
    EXPECT_EQ(buffer.text(), c.expected);
    EXPECT_EQ(end, buffer.data() + std::strlen(c.expected));
    EXPECT_EQ(*end, 0);
    // The copied characters and the 0, nothing beyond: the next byte keeps
    // its canary.
    EXPECT_EQ(buffer.written(), std::strlen(c.expected) + 1);
  }
}

TEST(UpperChar, FoldsOnlyAsciiLowercaseLetters) {
  for (unsigned b = 0; b < 256; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    uint8_t expected = (b >= 0x61 && b <= 0x7A) ? static_cast<uint8_t>(b - 0x20) : byte;
    EXPECT_EQ(UpperChar(byte), expected) << "byte 0x" << std::hex << b;
  }
}

TEST(UpperString, FoldsInPlaceAndReturnsPastTheTerminator) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"c:\\store\\x.dat", "C:\\STORE\\X.DAT"},
      {"az{`@[_", "AZ{`@[_"},      // neighbours of a and z are not letters
      {"\xE9t\xE9", "\xE9T\xE9"},  // accented letters stay as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GuardedBuffer buffer;
    StringCopy(buffer.data(), c.text);
    char* past = UpperString(buffer.data());
    EXPECT_EQ(buffer.text(), c.expected);
    EXPECT_EQ(past, buffer.data() + std::strlen(c.text) + 1);
    EXPECT_EQ(buffer.written(), std::strlen(c.text) + 1);
  }
}

int Sign(int32_t v) { return (v > 0) - (v < 0); }

TEST(CompareNoCase, ComparesFoldedUnsignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  } cases[] = {
      {"$CFG", "$cfg", 0},
      {"", "", 0},
      {"c:\\Data\\X", "C:\\DATA\\x", 0},
      {"a", "B", 'A' - 'B'},
      {"B", "a", 'B' - 'A'},
      {"_", "a", 0x5F - 0x41},        // positive: a folds to A before the subtraction
      {"\xE9", "\xC9", 0xE9 - 0xC9},  // no folding outside a to z
      {"\xE9", "e", 0xE9 - 'E'},      // high bytes are unsigned: they sort last
      {"ABC", "AB", 'C'},             // a longer text sorts after its prefix
      {"AB", "ABC", -'C'},
      {"", "A", -'A'},
      {"{", "[", '{' - '['},  // bytes next to the letters are not folded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareNoCase(c.a, c.b), c.expected);
    EXPECT_EQ(Sign(CompareNoCase(c.b, c.a)), -Sign(c.expected));
  }
}

TEST(CompareNoCaseBounded, StopsAfterNPairsButAlwaysComparesOne) {
  struct Case {
    const char* a;
    const char* b;
    uint32_t n;
    int32_t expected;
  } cases[] = {
      {"C:\\", "c:\\data", 3, 0},  // prefix test with n = length of a
      {"C:\\STORE", "c:\\store\\x.dat", 8, 0},
      {"C:\\STORE", "C:\\STOREX\\Y", 8, 0},  // no separator needed after the prefix
      {"C:\\STORE", "C:\\STOR", 8, 'E'},     // b shorter than the prefix
      {"C:\\data", "c:\\", 3, 0},            // pairs beyond n are not compared
      {"ABX", "ABY", 2, 0},
      {"ABX", "ABY", 3, 'X' - 'Y'},
      {"X", "Y", 1, 'X' - 'Y'},  // n = 1 compares exactly one pair
      {"AX", "AY", 1, 0},
      {"", "C:", 0, -'C'},  // n = 0 still compares the first pair
      // n = 0 counts down past zero, so it sets no practical bound.
      {"AB", "AC", 0, 'B' - 'C'},
      {"AB", "ab", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n=" + std::to_string(c.n));
    EXPECT_EQ(CompareNoCaseBounded(c.a, c.b, c.n), c.expected);
  }
}

TEST(MakeStoreName, TurnsTheDriveColonIntoADirectoryLevel) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\DIR\\F.TXT", "C\\DIR\\F.TXT"},
      {"C:FILE", "C\\FILE"},
      {"C:", "C\\"},
      {"C:\\", "C\\"},
      {"c:\\dir\\f.txt", "c\\dir\\f.txt"},  // case is kept
      {"\\\\SERVER\\SHARE\\F", "\\\\SERVER\\SHARE\\F"},
      {"DIR\\F.TXT", "DIR\\F.TXT"},
      {"C", "C"},
      {"", ""},
      {":X", ":X"},  // the colon must be the second character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GuardedBuffer buffer;
    MakeStoreName(c.path, buffer.data());
    EXPECT_EQ(buffer.text(), c.expected);
    EXPECT_TRUE(buffer.guardIntact());
  }
}

TEST(StoreNameToPath, TurnsTheFirstLevelBackIntoADrive) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"C\\DIR\\F.TXT", "C:\\DIR\\F.TXT"},
      {"C\\", "C:\\"},
      {"C\\F.TXT", "C:\\F.TXT"},
      {"DIR\\F.TXT", "DIR\\F.TXT"},  // second character not a backslash
      // Any second backslash takes the drive form, so the store name of a
      // network path (copied unchanged) does not come back as it was.
      {"\\\\SERVER\\SHARE", "\\:\\SERVER\\SHARE"},
      {"C", "C"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedBuffer buffer;
    char* end = StoreNameToPath(c.name, buffer.data());
    EXPECT_EQ(buffer.text(), c.expected);
    EXPECT_EQ(end, buffer.data() + std::strlen(c.expected));
    EXPECT_EQ(buffer.written(), std::strlen(c.expected) + 1);
  }
}

TEST(StoreNames, RoundTripFromPathToStoreNameAndBack) {
  struct Case {
    const char* path;
    const char* back;
  } cases[] = {
      {"C:\\DIR\\F.TXT", "C:\\DIR\\F.TXT"},
      {"C:F.TXT", "C:\\F.TXT"},  // a drive-relative path comes back rooted
      {"C:", "C:\\"},
      {"c:\\dir\\f.txt", "c:\\dir\\f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GuardedBuffer name;
    GuardedBuffer path;
    MakeStoreName(c.path, name.data());
    StoreNameToPath(name.data(), path.data());
    EXPECT_EQ(path.text(), c.back);
  }
  // The longest path the engine holds (259 characters) survives the trip.
  std::string longest = "C:\\" + std::string(256, 'D');
  GuardedBuffer name;
  GuardedBuffer path;
  MakeStoreName(longest.c_str(), name.data());
  EXPECT_EQ(name.text().size(), 258u);
  StoreNameToPath(name.data(), path.data());
  EXPECT_EQ(path.text(), longest);
  EXPECT_TRUE(path.guardIntact());
}

TEST(MakeStoreName, OverlongPathIsCutAt259CharactersWithoutOverflow) {
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {std::string(259, 'X'), std::string(259, 'X')},
      {std::string(260, 'X'), std::string(259, 'X')},
      {std::string(1000, 'X'), std::string(259, 'X')},
      {"C:\\" + std::string(600, 'D'), "C\\" + std::string(256, 'D')},  // cut, then one level shorter
      {"C:" + std::string(600, 'D'), "C\\" + std::string(257, 'D')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    GuardedBuffer buffer;
    MakeStoreName(c.path.c_str(), buffer.data());
    EXPECT_EQ(buffer.text(), c.expected);
    EXPECT_TRUE(buffer.guardIntact());
  }
}

TEST(StoreNameToPath, NameWhosePathWouldNotFitIsRefusedWithoutOverflow) {
  struct Case {
    std::string name;
    bool fits;
  } cases[] = {
      {"C\\" + std::string(256, 'D'), true},                                  // 258 characters: path of 259
      {"C\\" + std::string(257, 'D'), false},                                 // 259 characters: path of 260
      {"C\\" + std::string(900, 'D'), false}, {std::string(259, 'D'), true},  // copied unchanged, 259 fits
      {std::string(260, 'D'), false},         {std::string(900, 'D'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    GuardedBuffer buffer;
    char* end = StoreNameToPath(c.name.c_str(), buffer.data());
    EXPECT_TRUE(buffer.guardIntact());
    if (c.fits) {
      EXPECT_EQ(buffer.text().size(), 259u);
      EXPECT_EQ(end, buffer.data() + 259);
    } else {
      EXPECT_EQ(buffer.text(), "");
      EXPECT_EQ(end, buffer.data());
      EXPECT_EQ(buffer.written(), 1u);
    }
  }
}

}  // namespace
}  // namespace vaultix
