// The caches between a Linux program and the host stay true to the
// mount's own changes: the kernel's entries and attributes (kept by the
// mount for a second), and the FSD's name index of each directory (long
// names, their 8.3 aliases, the case-insensitive look-up). Every change is
// made through the mount; what the mount shows right after it (stat,
// readdir) and what the drive answers for it (a Win32 program of the
// machine naming the entry by its long name, another case of it, or its
// alias) must be the new state, with nothing of the old one left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontends/fuse/fuse_internal.h"
#include "platform/win32/win32_api.h"
#include "tests/frontends/fuse_mount_fixture.h"

namespace vaultix {
namespace {

class FuseCoherenceTest : public testing::FuseMountFixture {
 protected:
  void SetUp() override {
    testing::FuseMountFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(M("WORK").c_str(), 0755), 0);
  }

  // What the mount lists in WORK, sorted ("." and ".." left out).
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    DIR* d = opendir(M("WORK").c_str());
    if (d == nullptr) return {"<cannot list>"};
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool MountSees(const std::string& name) {
    struct stat st;
    return lstat(M("WORK/" + name).c_str(), &st) == 0;
  }

  static void WriteThroughMount(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    ASSERT_EQ(std::fclose(f), 0);
  }

  // Whether `done` holds within a few seconds (it is asked every 10 ms).
  template <typename F>
  static bool Eventually(F&& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      usleep(10 * 1000);
    }
    return done();
  }

  // What a Win32 program reads from C:\WORK\<name>, or "error N".
  static std::string DriveRead(const std::string& name) {
    const std::string path = "C:\\WORK\\" + name;
    win32::HANDLE h = win32::CreateFile(path.c_str(), win32::GENERIC_READ,
                                        win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, win32::OPEN_EXISTING);
    if (h == win32::INVALID_HANDLE_VALUE) return "error " + std::to_string(win32::GetLastError());
    char buffer[256];
    win32::DWORD got = 0;
    const bool read = win32::ReadFile(h, buffer, sizeof buffer, &got);
    win32::CloseHandle(h);
    return read ? std::string(buffer, got) : "error " + std::to_string(win32::GetLastError());
  }

  // The long names and aliases a Win32 find of C:\WORK\* reports, as
  // "long/alias", sorted.
  static std::vector<std::string> DriveFinds() {
    std::vector<std::string> found;
    win32::WIN32_FIND_DATA data{};
    win32::HANDLE find = win32::FindFirstFile("C:\\WORK\\*", &data);
    if (find == win32::INVALID_HANDLE_VALUE) return found;
    do {
      found.push_back(std::string(data.cFileName) + "/" + data.cAlternateFileName);
    } while (win32::FindNextFile(find, &data));
    win32::FindClose(find);
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(FuseCoherenceTest, CreatesRenamesAndDeletesShowAtOnceInTheMountAndOnTheDrive) {
  // Looked up (and missed) first, so that a stale miss would show.
  EXPECT_FALSE(MountSees("Annual report 2027.text"));
  EXPECT_EQ(DriveRead("ANNUAL~1.TEX"), "error 2");
  ASSERT_NO_FATAL_FAILURE(WriteThroughMount(M("WORK/Annual report 2027.text"), "annual"));
  EXPECT_TRUE(MountSees("Annual report 2027.text"));
  EXPECT_EQ(Listed(), std::vector<std::string>{"Annual report 2027.text"});
  for (const char* name : {"Annual report 2027.text", "ANNUAL REPORT 2027.TEXT", "annual report 2027.text.",
                           "ANNUAL~1.TEX", "annual~1.tex"}) {
    EXPECT_EQ(DriveRead(name), "annual") << name;
  }
  EXPECT_EQ(DriveFinds(), std::vector<std::string>{"Annual report 2027.text/ANNUAL~1.TEX"});

  // A second long name of the same start takes the next alias.
  ASSERT_NO_FATAL_FAILURE(WriteThroughMount(M("WORK/Annual review.text"), "review"));
  EXPECT_EQ(DriveRead("ANNUAL~2.TEX"), "review");

  // Renamed: the old name, its other cases and its alias lead nowhere; the
  // new name has an alias of its own, and the freed alias can be reused.
  ASSERT_EQ(rename(M("WORK/Annual report 2027.text").c_str(), M("WORK/Budget plan.text").c_str()), 0);
  EXPECT_FALSE(MountSees("Annual report 2027.text"));
  EXPECT_TRUE(MountSees("Budget plan.text"));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Annual review.text", "Budget plan.text"}));
  for (const char* gone : {"Annual report 2027.text", "ANNUAL REPORT 2027.TEXT", "ANNUAL~1.TEX"}) {
    EXPECT_EQ(DriveRead(gone), "error 2") << gone;
  }
  EXPECT_EQ(DriveRead("budget PLAN.text"), "annual");
  EXPECT_EQ(DriveRead("BUDGET~1.TEX"), "annual");
  EXPECT_EQ(DriveFinds(),
            (std::vector<std::string>{"Annual review.text/ANNUAL~2.TEX", "Budget plan.text/BUDGET~1.TEX"}));

  // Deleted: nothing of it is left, in the mount or on the drive.
  ASSERT_EQ(unlink(M("WORK/Budget plan.text").c_str()), 0);
  EXPECT_FALSE(MountSees("Budget plan.text"));
  EXPECT_EQ(Listed(), std::vector<std::string>{"Annual review.text"});
  EXPECT_EQ(DriveRead("BUDGET~1.TEX"), "error 2");
  EXPECT_EQ(DriveRead("budget plan.text"), "error 2");
  EXPECT_EQ(DriveFinds(), std::vector<std::string>{"Annual review.text/ANNUAL~2.TEX"});
  ASSERT_NO_FATAL_FAILURE(Finish());
}

TEST_F(FuseCoherenceTest, CaseTwinsMadeAndRenamedThroughTheMountKeepTheirOwnNames) {
  ASSERT_NO_FATAL_FAILURE(WriteThroughMount(M("WORK/Readme.txt"), "first"));
  ASSERT_NO_FATAL_FAILURE(WriteThroughMount(M("WORK/README.TXT"), "second"));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"README.TXT", "Readme.txt"}));
  // The first comer holds the name for the drive, whatever the case asked.
  EXPECT_EQ(DriveRead("readme.txt"), "first");
  EXPECT_EQ(DriveRead("README.TXT"), "first");

  // The holder goes: its twin is the only one of that name now.
  ASSERT_EQ(unlink(M("WORK/Readme.txt").c_str()), 0);
  EXPECT_EQ(Listed(), std::vector<std::string>{"README.TXT"});
  EXPECT_FALSE(MountSees("Readme.txt"));
  EXPECT_TRUE(MountSees("README.TXT"));

  // Renamed to another case of its own name.
  ASSERT_EQ(rename(M("WORK/README.TXT").c_str(), M("WORK/readme.txt").c_str()), 0);
  EXPECT_EQ(Listed(), std::vector<std::string>{"readme.txt"});
  EXPECT_FALSE(MountSees("README.TXT"));
  struct stat st;
  ASSERT_EQ(lstat(M("WORK/readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(DriveRead("Readme.Txt"), "second");
  ASSERT_NO_FATAL_FAILURE(Finish());
}

// What the drive changes for another caller (a Win32 program of the
// machine) is a change the kernel did not make: the mount has it drop what
// it keeps of the entry, so the new state shows at once.
TEST_F(FuseCoherenceTest, ChangesMadeThroughTheDriveShowInTheMountAtOnce) {
  EXPECT_FALSE(MountSees("From the drive.text"));
  win32::HANDLE h = win32::CreateFile("C:\\WORK\\From the drive.text", win32::GENERIC_WRITE, 0, win32::CREATE_NEW);
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  win32::DWORD written = 0;
  ASSERT_TRUE(win32::WriteFile(h, "abc", 3, &written));
  ASSERT_TRUE(win32::CloseHandle(h));
  struct stat st;
  ASSERT_EQ(lstat(M("WORK/From the drive.text").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);

  h = win32::CreateFile("C:\\WORK\\FROMTH~1.TEX", win32::GENERIC_WRITE, 0, win32::OPEN_EXISTING);
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(win32::WriteFile(h, "abcdef", 6, &written));
  ASSERT_TRUE(win32::CloseHandle(h));
  // The notifier tells the kernel on a thread of its own: the new size is
  // there once it has.
  EXPECT_TRUE(Eventually([&] { return lstat(M("WORK/From the drive.text").c_str(), &st) == 0 && st.st_size == 6; }));

  ASSERT_TRUE(win32::MoveFile("C:\\WORK\\From the drive.text", "C:\\WORK\\Moved by the drive.text"));
  EXPECT_TRUE(Eventually([&] { return !MountSees("From the drive.text"); }));
  EXPECT_TRUE(MountSees("Moved by the drive.text"));
  ASSERT_TRUE(win32::DeleteFile("C:\\WORK\\Moved by the drive.text"));
  EXPECT_TRUE(Eventually([&] { return !MountSees("Moved by the drive.text"); }));
  EXPECT_EQ(Listed(), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(Finish());
}

// A change made in the host directory itself, behind the drive's back,
// shows once the kernel's time for what it kept has run out: a new size
// after the attributes' time, a removal (stat answers ENOENT) as well.
TEST_F(FuseCoherenceTest, ChangesBehindTheDrivesBackShowOnceTheCacheTimesOut) {
  ASSERT_NO_FATAL_FAILURE(WriteThroughMount(M("WORK/Seen before.text"), "abc"));
  struct stat st;
  ASSERT_EQ(lstat(M("WORK/Seen before.text").c_str(), &st), 0);
  const std::string host = machine_.Host("C:\\WORK\\Seen before.text");
  ASSERT_NO_FATAL_FAILURE(testing::WriteHostFile(host, "abcdef"));
  usleep(static_cast<useconds_t>((frontends::kAttributeSeconds + 0.5) * 1e6));
  ASSERT_EQ(lstat(M("WORK/Seen before.text").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  // Read to its new end (the kernel reads no further than the size it has).
  std::FILE* f = std::fopen(M("WORK/Seen before.text").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, f), 6u);
  std::fclose(f);
  ASSERT_EQ(unlink(host.c_str()), 0);
  usleep(static_cast<useconds_t>((frontends::kAttributeSeconds + 0.5) * 1e6));
  EXPECT_FALSE(MountSees("Seen before.text"));
  ASSERT_NO_FATAL_FAILURE(Finish());
}

// Names of every kind moved between folders, folders moved with them
// inside, and entries replaced: after each step the mount's look-ups and
// listings and the host show the new state at once, by the new names only.
TEST_F(FuseCoherenceTest, NamesOfEveryKindMovedBetweenFoldersShowAtOnceByTheirNewNamesOnly) {
  std::string everyByte;  // every byte Linux allows in a name, 0x01..0xFF without '/'
  for (int b = 1; b < 256; ++b) {
    if (b != '/') everyByte.push_back(static_cast<char>(b));
  }
  const std::string names[] = {
      std::string(255, 'n'),       everyByte, "trailing dots and spaces. . ", std::string("not utf-8 \xff\xfe"),
      "Mixed Case Long Name.Text",
  };
  ASSERT_EQ(mkdir(M("WORK/one").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(M("WORK/two").c_str(), 0755), 0);
  auto sees = [&](const std::string& relative) {
    struct stat st;
    return lstat(M("WORK/" + relative).c_str(), &st) == 0;
  };
  auto lists = [&](const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(M("WORK/" + folder).c_str());
    if (d == nullptr) return std::vector<std::string>{"<cannot list>"};
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto onHost = [&](const std::string& relative) {
    struct stat st;
    return lstat((machine_.Host("C:\\WORK") + "/" + relative).c_str(), &st) == 0;
  };
  for (const std::string& name : names) {
    std::string shown;  // for the trace: printable ASCII as it is, the rest in hex
    for (unsigned char c : name) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    SCOPED_TRACE(shown);
    ASSERT_NO_FATAL_FAILURE(WriteThroughMount(M("WORK/one/" + name), name.substr(0, 8)));
    EXPECT_EQ(lists("one"), std::vector<std::string>{name});
    // Into the other folder, then the folder itself moves.
    ASSERT_EQ(rename(M("WORK/one/" + name).c_str(), M("WORK/two/" + name).c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(sees("one/" + name));
    EXPECT_TRUE(sees("two/" + name));
    EXPECT_EQ(lists("one"), std::vector<std::string>{});
    ASSERT_EQ(rename(M("WORK/two").c_str(), M("WORK/three").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(sees("two/" + name));
    EXPECT_TRUE(sees("three/" + name));
    EXPECT_TRUE(onHost("three/" + name));
    // A new file of the same name where it was: the move replaces it.
    ASSERT_NO_FATAL_FAILURE(WriteThroughMount(M("WORK/one/" + name), "replaced"));
    ASSERT_EQ(rename(M("WORK/three/" + name).c_str(), M("WORK/one/" + name).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(lists("three"), std::vector<std::string>{});
    EXPECT_EQ(lists("one"), std::vector<std::string>{name});
    std::FILE* f = std::fopen(M("WORK/one/" + name).c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[16] = {};
    const size_t got = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, got), name.substr(0, 8)) << "the moved file, not the one it replaced";
    ASSERT_EQ(unlink(M("WORK/one/" + name).c_str()), 0);
    EXPECT_FALSE(sees("one/" + name));
    EXPECT_FALSE(onHost("one/" + name));
    EXPECT_EQ(lists("one"), std::vector<std::string>{});
    ASSERT_EQ(rename(M("WORK/three").c_str(), M("WORK/two").c_str()), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Finish());
}

}  // namespace
}  // namespace vaultix
