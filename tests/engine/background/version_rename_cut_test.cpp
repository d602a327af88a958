// A move of a copy's versions with the copy cut short (the store refuses a
// rename or a delete part-way, as a crash in the middle leaves it): the
// versions found with the copy must still rebuild the file as it was, so
// the newest move first. Both kinds of store, for a file's rename
// (MoveVersions), a folder's, entry by entry (MoveVersionsBeneath), and a
// delete, which files them with the copy (FileVersionsAway).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/background/flush.h"
#include "engine/background/version_format.h"
#include "engine/background/versions.h"
#include "engine/companions/provider_calls.h"
#include "tests/support/capture_fixture.h"
#include "tools/vaultixd/version_rebuild.h"

namespace vaultix {
namespace {

using namespace capture_testing;
namespace d = vaultix::daemon;

constexpr char kCopy[] = "C\\DOCS\\A.DOC";

// Lets the first `passing` renames or deletes of version entries through
// and refuses the rest; calls on other entries always pass.
struct CutMoves {
  static inline const StorageProvider* real = nullptr;
  static inline StorageProvider table{};
  static inline int passing = 0;
  static const StorageProvider* Install(const StorageProvider* provider, int pass) {
    real = provider;
    table = *provider;
    table.rename = Rename;
    table.deleteEntry = Delete;
    passing = pass;
    return &table;
  }
  static bool Refused(const char* name) {
    if (std::string(name).rfind(kVersionArea, 0) != 0) return false;
    // A whole folder of versions is refused, so entries move one by one.
    if (std::string(name).find(';') == std::string::npos) return true;
    return passing-- <= 0;
  }
  static uint32_t Rename(uint32_t volume, const char* from, const char* to) {
    return Refused(from) ? ERROR_ACCESS_DENIED : real->rename(volume, from, to);
  }
  static uint32_t Delete(uint32_t volume, const char* name) {
    return Refused(name) ? ERROR_ACCESS_DENIED : real->deleteEntry(volume, name);
  }
};

enum class How { kFileRename, kFolderRename, kDelete };

struct Move {
  const char* label;
  const char* to;           // where the copy goes
  const char* versionArea;  // where its versions go: "" beside it, "DELETED\\" filed
  How how;
};

class VersionRenameCutTest : public CaptureTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // Reads store entries as they lie in the store: the copy `copy` at
  // `copyEntry`, versions under `area` ("DELETED\\" for filed ones).
  d::EntryReader Reader(uint32_t type, const std::string& copy, const std::string& copyEntry, const std::string& area) {
    return [=, this](const std::string& name, uint64_t offset, uint32_t length, std::vector<uint8_t>* out) {
      platform::Ring0Scope ring0;
      out->clear();
      auto& entries = Provider(type).Entries();
      auto it = entries.find(name == copy ? copyEntry : area + name);
      if (it == entries.end()) return ERROR_FILE_NOT_FOUND;
      const std::string& c = it->second.content;
      if (offset < c.size()) out->assign(c.begin() + offset, c.begin() + std::min<uint64_t>(c.size(), offset + length));
      return 0u;
    };
  }
  // The versions of `copy` under `area`, oldest first.
  std::vector<d::VersionIndex> Versions(uint32_t type, const std::string& copy, const std::string& area = "") {
    std::vector<std::string> names;
    {
      platform::Ring0Scope ring0;
      for (auto& [name, entry] : Provider(type).Entries()) {
        if (name.rfind(area, 0) == 0) names.push_back(name.substr(area.size()));
      }
    }
    std::vector<d::VersionIndex> out;
    for (const std::string& entry : d::VersionEntriesOf(copy, names)) {
      d::VersionIndex index;
      EXPECT_W32(d::ReadVersionIndex(Reader(type, copy, copy, area), entry, &index), 0);
      out.push_back(index);
    }
    return out;
  }
  std::string Rebuilt(uint32_t type, const std::string& copy, const std::string& copyEntry, const std::string& area,
                      const std::vector<d::VersionIndex>& versions, size_t k) {
    std::string out;
    uint32_t r = d::RebuildVersion(Reader(type, copy, copyEntry, area), copy, versions, k,
                                   [&](uint64_t, const uint8_t* b, uint32_t n) {
                                     out.append(reinterpret_cast<const char*>(b), n);
                                     return 0u;
                                   });
    return r == 0 ? out : "<refused " + std::to_string(r) + ">";
  }
};

TEST_P(VersionRenameCutTest, VersionsFoundWithTheCopyRebuildAfterAMoveCutShort) {
  const uint32_t type = GetParam();
  const Move moves[] = {{"a file's rename", "C\\DOCS\\B.DOC", "", How::kFileRename},
                        {"a folder's rename", "C\\MOVED\\A.DOC", "", How::kFolderRename},
                        {"a delete", "DELETED\\C\\DOCS\\A.DOC", "DELETED\\", How::kDelete}};
  Volume* v = AttachWithDelay(type, 0);
  {
    platform::Ring0Scope ring0;
    ASSERT_W32(SetVolumeVersions(v->handle, 1, 0), 0);  // every change opens a version
  }
  for (const Move& move : moves) {
    for (int passing = 1; passing <= 2; ++passing) {
      SCOPED_TRACE(std::string(move.label) + ", " + std::to_string(passing) + " of 3 versions moved");
      {
        // A store with the rules only.
        platform::Ring0Scope ring0;
        auto& entries = Provider(type).Entries();
        for (auto it = entries.begin(); it != entries.end();) {
          bool ours = it->first.rfind(kVersionArea, 0) == 0 || it->first.rfind("DELETED\\", 0) == 0 ||
                      it->first == kCopy || it->first == move.to;
          it = ours ? entries.erase(it) : std::next(it);
        }
      }
      std::string original = Pattern(30000, 7 + passing);
      Live("A.DOC", original);
      Provider(type).Put(kCopy, original);
      TrackedFile* file = Open("A.DOC");
      {
        platform::Ring0Scope ring0;
        ASSERT_W32(OnOpenForWrite(file), 0);
      }
      std::vector<std::string> moments;
      for (uint32_t k = 0; k < 3; ++k) {
        moments.push_back(LiveContent("A.DOC"));
        Write(file, "A.DOC", 5000 * (k + 1), Pattern(3000, 40 + k));
        {
          platform::Ring0Scope ring0;
          LockFile(file);
          FlushFile(file);
          UnlockFile(file);
        }
        Advance(1000);
      }
      Close(file);
      ASSERT_EQ(Versions(type, kCopy).size(), 3u);
      {
        platform::Ring0Scope ring0;
        const StorageProvider* kept = v->provider;
        v->provider = CutMoves::Install(kept, passing);
        if (move.how == How::kDelete) {
          ASSERT_W32(ProviderDelete(v->provider, v->providerVolume, kCopy), 0);
          FileVersionsAway(v, kCopy);
        } else {
          ASSERT_W32(ProviderRename(v->provider, v->providerVolume, kCopy, move.to), 0);
          if (move.how == How::kFolderRename) {
            MoveVersionsBeneath(v, "C\\DOCS", "C\\MOVED");
          } else {
            MoveVersions(v, kCopy, move.to);
          }
        }
        v->provider = kept;
      }
      // The versions gone with the copy: beside its new name, or filed.
      const std::string area = move.versionArea;
      const std::string copy = area.empty() ? move.to : kCopy;
      std::vector<d::VersionIndex> moved = Versions(type, copy, area);
      ASSERT_EQ(moved.size(), static_cast<size_t>(passing)) << "the move was not cut where the store refused";
      EXPECT_EQ(Versions(type, kCopy).size(), 3u - passing) << "a version was lost or doubled";
      // The newest moved: each rebuilds from the copy and the newer ones.
      for (size_t k = 0; k < moved.size(); ++k) {
        SCOPED_TRACE("moved version " + std::to_string(k));
        EXPECT_TRUE(Rebuilt(type, copy, move.to, area, moved, k) == moments[3 - passing + k]) << "rebuilt wrong";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, VersionRenameCutTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string(info.param == 1 ? "Directory" : "Volume");
                         });

}  // namespace
}  // namespace vaultix
