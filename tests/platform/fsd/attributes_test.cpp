// DOS attributes: user.DOSATTRIB, the owner write bit as read-only, and the
// volume without extended attributes.
#include <cstdio>

#include "tests/platform/fsd/fsd_fixture.h"

namespace vaultix::fsd::testing {
namespace {

// Checks how DOS attribute bits set through the FSD show on the host and how host state reads back
// as attributes. The bits are kept as hex text in user.DOSATTRIB, while a file's read-only bit is
// also tied to its write permissions, so a chmod on the host changes what GetAttr reports.
// Directories keep their mode, and a volume without extended attributes holds read-only alone.
constexpr uint32_t RO = FILE_ATTRIBUTE_READONLY, H = FILE_ATTRIBUTE_HIDDEN, S = FILE_ATTRIBUTE_SYSTEM,
                   A = FILE_ATTRIBUTE_ARCHIVE, N = FILE_ATTRIBUTE_NORMAL, D = FILE_ATTRIBUTE_DIRECTORY;

// The text form kept in user.DOSATTRIB, with at least two digits: archive and hidden, 0x20 | 0x02,
// give 0x22, and 0 gives 0x00. Eight bytes have room for five digits and the closing zero.
std::string Hex(uint32_t bits) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", bits);
  return text;
}

using FsdAttributes = FsdTest;

TEST_F(FsdAttributes, NewFilesGetArchivePlusTheRequestedBits) {
  // Creation adds archive and takes only hidden, system and read-only from the request. The other
  // bits are dropped without an error, so asking for the directory bit still makes a file.
  struct Case {
    uint32_t requested;
    uint32_t reported;
  } cases[] = {
      {0, A}, {H, A | H}, {S, A | S}, {RO, A | RO}, {H | S, A | H | S}, {N, A}, {D, A}, {FILE_ATTRIBUTE_VOLUME, A}};
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "new" + std::to_string(i++) + ".txt";
    CreateFile("\\" + name, "", c.requested);
    uint32_t attr = 0;
    ASSERT_W32(GetAttr("\\" + name, &attr), 0);
    EXPECT_EQ(attr, c.reported) << name;
    EXPECT_EQ(HostXattr(name, "user.DOSATTRIB"), Hex(c.reported)) << name;
  }
}

TEST_F(FsdAttributes, SetAndGetRoundTripThroughTheExtendedAttribute) {
  CreateFile("\\f.txt");
  // The closing 0 follows a read-only set, so the last round checks that write permission comes
  // back. Normal, which creation drops, is kept by SetAttr.
  for (uint32_t bits : {0u, H, S, A, N, H | S | A | N, RO | H, RO | H | S, 0u}) {
    ASSERT_W32(SetAttr("\\f.txt", bits), 0) << bits;
    uint32_t attr = 0xFF;
    ASSERT_W32(GetAttr("\\F.TXT", &attr), 0);
    EXPECT_EQ(attr, bits);
    EXPECT_EQ(HostXattr("f.txt", "user.DOSATTRIB"), Hex(bits));
    EXPECT_EQ((HostStat("f.txt").st_mode & 0222) == 0, (bits & RO) != 0) << "read-only shows on the host";
  }
  ASSERT_W32(SetAttr("\\f.txt", D | H), 0);
  uint32_t attr = 0;
  ASSERT_W32(GetAttr("\\f.txt", &attr), 0);
  EXPECT_EQ(attr, H) << "a file does not become a directory";
}

TEST_F(FsdAttributes, ReadOnlyFollowsTheOwnerWriteBitOfHostFiles) {
  HostWrite("host.txt", "h");
  uint32_t attr = 0xFF;
  ASSERT_W32(GetAttr("\\host.txt", &attr), 0);
  EXPECT_EQ(attr, 0u) << "a host file without the attribute has none";
  ASSERT_EQ(chmod(Host("host.txt").c_str(), 0444), 0);
  ASSERT_W32(GetAttr("\\host.txt", &attr), 0);
  EXPECT_EQ(attr, RO);
  ASSERT_W32(SetAttr("\\host.txt", H), 0);
  // Only the owner's bit is added, 0444 | 0200 = 0644; group and others stay without write.
  EXPECT_EQ(HostStat("host.txt").st_mode & 0777, 0644u) << "clearing read-only gives the owner write back";
  ASSERT_W32(GetAttr("\\host.txt", &attr), 0);
  EXPECT_EQ(attr, H);
}

TEST_F(FsdAttributes, DirectoriesReportTheDirectoryBitAndKeepTheirMode) {
  HostMkdir("dir");
  const mode_t mode = HostStat("dir").st_mode;
  uint32_t attr = 0;
  ASSERT_W32(GetAttr("\\dir", &attr), 0);
  EXPECT_EQ(attr, D);
  // A directory's read-only bit goes into the attribute alone; taking its write permission away,
  // as for a file, would keep new entries out.
  ASSERT_W32(SetAttr("\\DIR", H | RO), 0);
  ASSERT_W32(GetAttr("\\dir", &attr), 0);
  EXPECT_EQ(attr, D | H | RO);
  EXPECT_EQ(HostStat("dir").st_mode, mode) << "a read-only directory still takes new files";
  ASSERT_W32(GetAttr("\\", &attr), 0);
  EXPECT_EQ(attr, D);
  EXPECT_W32(SetAttr("\\", H), ERROR_ACCESS_DENIED);
}

TEST_F(FsdAttributes, SambaStyleValuesAreRead) {
  HostWrite("samba.txt", "s");
  // The length is passed because zero bytes follow the text and would end a plain C string. Only
  // the text before them counts: 0x22 is hidden and archive.
  const std::string value("0x22\0\x03\x00\x04binary", 14);
  ASSERT_EQ(lsetxattr(Host("samba.txt").c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0);
  uint32_t attr = 0;
  ASSERT_W32(GetAttr("\\samba.txt", &attr), 0);
  EXPECT_EQ(attr, H | A);
  const std::string junk = "garbage";
  ASSERT_EQ(lsetxattr(Host("samba.txt").c_str(), "user.DOSATTRIB", junk.data(), junk.size(), 0), 0);
  ASSERT_W32(GetAttr("\\samba.txt", &attr), 0);
  EXPECT_EQ(attr, 0u) << "a value that cannot be read counts as none";
}

TEST_F(FsdAttributes, MissingEntriesAnswerNotFound) {
  uint32_t attr = 0;
  EXPECT_W32(GetAttr("\\missing.txt", &attr), ERROR_FILE_NOT_FOUND);
  EXPECT_W32(SetAttr("\\missing.txt", H), ERROR_FILE_NOT_FOUND);
  // Here the directory itself is missing, which gives a different error from a missing last
  // component.
  EXPECT_W32(GetAttr("\\missing\\x.txt", &attr), ERROR_PATH_NOT_FOUND);
  ioreq ir = Req();
  ir.ir_ppath = P("\\");
  // The root exists, so the refusal comes from the flags value and not from the path.
  ir.ir_flags = 7;
  EXPECT_W32(Call(IFSFN_FILEATTRIB, ir), ERROR_INVALID_FUNCTION);
}

using FsdAttributesNoXattr = FsdNoXattrTest;

TEST_F(FsdAttributesNoXattr, OnlyReadOnlyIsKeptInThePermissionBits) {
  EXPECT_FALSE(HostVolumeUsesExtendedAttributes(vol_));
  // Hidden is requested and archive would normally be added; both are lost, yet the creation
  // succeeds.
  CreateFile("\\f.txt", "x", H);
  uint32_t attr = 0xFF;
  ASSERT_W32(GetAttr("\\f.txt", &attr), 0);
  EXPECT_EQ(attr, 0u) << "archive and hidden have nowhere to live";
  // Succeeds although hidden and system cannot be kept, so a caller learns of the loss only by
  // reading the attributes back.
  ASSERT_W32(SetAttr("\\f.txt", RO | H | S), 0);
  ASSERT_W32(GetAttr("\\f.txt", &attr), 0);
  EXPECT_EQ(attr, RO);
  EXPECT_EQ(HostStat("f.txt").st_mode & 0222, 0u);
  ASSERT_W32(SetAttr("\\f.txt", 0), 0);
  ASSERT_W32(GetAttr("\\f.txt", &attr), 0);
  EXPECT_EQ(attr, 0u);
  EXPECT_NE(HostStat("f.txt").st_mode & S_IWUSR, 0u);
  EXPECT_EQ(HostXattr("f.txt", "user.DOSATTRIB"), "");
  HostMkdir("dir");
  ASSERT_W32(GetAttr("\\dir", &attr), 0);
  EXPECT_EQ(attr, D);
}

}  // namespace
}  // namespace vaultix::fsd::testing
