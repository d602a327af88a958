// The versions of in-place edits filed in the deleted area with their
// deleted copies: how their names are read, and which deleted copy each
// one goes with, since a version rebuilds only from the copy it was a
// version of.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/vaultixd/history_ops.h"

namespace vaultix::daemon {
namespace {

constexpr uint64_t kSecond = 10000000ull;
constexpr uint64_t kT = 0x01DB000000000000ull;  // some file time

TEST(FiledVersionNameTest, NamesAreReadOrRefused) {
  struct Case {
    const char* name;
    bool filed;
    const char* copy;
    uint64_t opened;
  } cases[] = {
      {"DELETED\\$VERSION\\C\\DOCS\\A.DOC;01DB5C3A7F000000", true, "C\\DOCS\\A.DOC", 0x01DB5C3A7F000000ull},
      {"deleted\\$version\\C\\A.DOC;01db5c3a7f000000", true, "C\\A.DOC", 0x01DB5C3A7F000000ull},
      // An older entry of the same name moved aside.
      {"DELETED\\$VERSION\\C\\A.DOC;01DB5C3A7F000000;2", true, "C\\A.DOC", 0x01DB5C3A7F000000ull},
      // A stamp of decimal digits only is still the stamp.
      {"DELETED\\$VERSION\\C\\A.DOC;0123456789012345", true, "C\\A.DOC", 0x0123456789012345ull},
      // A copy name holding a ";" of its own.
      {"DELETED\\$VERSION\\C\\A;B.DOC;01DB5C3A7F000000", true, "C\\A;B.DOC", 0x01DB5C3A7F000000ull},
      {"DELETED\\C\\DOCS\\A.DOC", false, "", 0},
      {"DELETED\\C\\DOCS\\A.DOC;3", false, "", 0},
      {"$VERSION\\C\\A.DOC;01DB5C3A7F000000", false, "", 0},          // beside a live copy
      {"DELETED\\$VERSION\\C\\A.DOC;01DB5C3A7F00000", false, "", 0},  // 15 digits
      {"DELETED\\$VERSION\\C\\A.DOC;01DB5C3A7F00000G", false, "", 0},
      {"DELETED\\$VERSION\\;01DB5C3A7F000000", false, "", 0},  // no copy name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FiledVersion v;
    ASSERT_EQ(DescribeFiledVersion(c.name, &v), c.filed);
    if (!c.filed) continue;
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.copy, c.copy);
    EXPECT_EQ(v.opened, c.opened);
  }
}

DeletedCopy Copy(const std::string& path, uint64_t stamp, uint32_t number) {
  DeletedCopy c;
  c.path = path;
  c.name = "DELETED\\" + path + (number == 0 ? "" : ";" + std::to_string(number));
  c.stamp = stamp;
  c.number = number;
  return c;
}

FiledVersion Filed(const std::string& copy, uint64_t opened, uint64_t filed) {
  FiledVersion v;
  v.copy = copy;
  v.opened = opened;
  v.filed = filed;
  return v;
}

TEST(FiledVersionPlaceTest, EachGoesWithTheCopyItWasFiledWithOrWithNone) {
  // The file deleted three times; another file's copy deleted in between.
  const std::vector<DeletedCopy> copies = {
      Copy("C:\\DOCS\\A.DOC", kT + 300 * kSecond, 0),  // 0: the last deletion
      Copy("C:\\DOCS\\A.DOC", kT + 150 * kSecond, 2),  // 1
      Copy("C:\\DOCS\\A.DOC", kT + 10 * kSecond, 1),   // 2: the first
      Copy("C:\\DOCS\\B.DOC", kT + 60 * kSecond, 0),   // 3
  };
  struct Case {
    const char* what;
    FiledVersion version;
    std::optional<size_t> copy;
  } cases[] = {
      {"filed with the first deletion", Filed("C\\DOCS\\A.DOC", kT, kT + 10 * kSecond), 2},
      {"filed a second after its copy", Filed("C\\DOCS\\A.DOC", kT + 20 * kSecond, kT + 151 * kSecond), 1},
      {"filed with the last deletion", Filed("C\\DOCS\\A.DOC", kT + 290 * kSecond, kT + 300 * kSecond), 0},
      {"names compared without case", Filed("c\\docs\\a.doc", kT + 290 * kSecond, kT + 300 * kSecond), 0},
      {"the other file's", Filed("C\\DOCS\\B.DOC", kT + 55 * kSecond, kT + 60 * kSecond), 3},
      // Its own copy is gone (purged): the older copy of the file, deleted
      // over a minute before it was filed, is not the one it was a version of.
      {"filed long after any copy left", Filed("C\\DOCS\\A.DOC", kT + 20 * kSecond, kT + 80 * kSecond), std::nullopt},
      {"opened after the copy it would go with", Filed("C\\DOCS\\A.DOC", kT + 30 * kSecond, kT + 55 * kSecond),
       std::nullopt},
      {"filed before any copy of the file", Filed("C\\DOCS\\A.DOC", kT, kT + 5 * kSecond), std::nullopt},
      {"a file with no deleted copy", Filed("C\\DOCS\\C.DOC", kT, kT + 100 * kSecond), std::nullopt},
  };
  std::vector<FiledVersion> filed;
  for (const Case& c : cases) filed.push_back(c.version);
  const std::vector<std::optional<size_t>> placed = PlaceFiledVersions(copies, filed);
  ASSERT_EQ(placed.size(), filed.size());
  for (size_t i = 0; i < filed.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(placed[i], cases[i].copy);
  }
}

TEST(FiledVersionPlaceTest, TwoCopiesDeletedInOneSecondTakeNone) {
  const std::vector<DeletedCopy> copies = {Copy("C:\\A.DOC", kT + 10 * kSecond, 0),
                                           Copy("C:\\A.DOC", kT + 10 * kSecond, 1)};
  const std::vector<std::optional<size_t>> placed =
      PlaceFiledVersions(copies, {Filed("C\\A.DOC", kT, kT + 10 * kSecond)});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], std::nullopt) << "either copy could be the one";
}

}  // namespace
}  // namespace vaultix::daemon
