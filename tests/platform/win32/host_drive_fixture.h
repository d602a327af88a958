// A temporary machine folder whose C: drive is a host directory served by
// the host FSD, a hook that records every request the API sends, and
// helpers that look at the host side with plain POSIX calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/parsed_path.h"
#include "platform/win32/win32_api.h"
#include "tests/support/hook_shim.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix::win32::testing {

constexpr uint32_t kDriveC = 3;

// One request as the hook saw it on its way down (and its result).
struct SeenRequest {
  uint32_t function;
  uint32_t drive;
  uint32_t flags;
  uint32_t options;
  uint32_t attr;
  uint32_t length;
  uint32_t pos;
  uint32_t fh;
  std::string path;  // ir_ppath as "\A\B" ("" when none)
  std::string aux;   // ir_aux1 likewise
  uint32_t result;
};

inline std::string PathText(const ifs::ParsedPath* path) {
  if (path == nullptr) return "";
  std::string text;
  for (const ifs::PathElement* e = ifs::FirstElement(path); !ifs::IsEnd(e); e = ifs::NextElement(e)) {
    text += '\\';
    text += ifs::ElementToUtf8(e);
  }
  return text.empty() ? "\\" : text;
}

// A hook at the top of the chain that records each request and passes it
// on through its previous-hook cell. Install() once per test; the
// fixture's teardown removes it with ifs::RemoveAllHooks().
class RequestRecorder {
 public:
  static void Install() {
    Clear();
    Shim().Install(Hook);
  }
  static std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Log();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Log().clear();
  }
  // The requests of one function number.
  static std::vector<SeenRequest> Of(uint32_t function) {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : Seen()) {
      if (r.function == function) out.push_back(r);
    }
    return out;
  }

 private:
  static uint32_t Hook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                       uint32_t codePage, ifs::ioreq* ir) {
    SeenRequest seen{function,
                     drive,
                     ir->ir_flags,
                     ir->ir_options,
                     ir->ir_attr,
                     ir->ir_length,
                     ir->ir_pos,
                     ir->ir_fh,
                     PathText(ir->ir_ppath),
                     PathText(ir->ir_aux1),
                     0};
    uint32_t result = Shim().PassOn(fsd, function, drive, resourceFlags, codePage, ir);
    seen.result = result;
    std::lock_guard<std::mutex> lock(Mutex());
    Log().push_back(seen);
    return result;
  }
  static vaultix::testing::HookShim& Shim() {
    static vaultix::testing::HookShim shim;
    return shim;
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<SeenRequest>& Log() {
    static std::vector<SeenRequest> log;
    return log;
  }
};

// The machine folder with drive C: mounted; everything is undone after
// each test, and every handle must have been closed by then.
class HostDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(machine_.empty());
    drive_ = machine_ / "c-drive";
    std::filesystem::create_directory(drive_);
    ASSERT_W32(fsd::MountHostDrive(kDriveC, drive_.c_str()), 0);
    ASSERT_TRUE(SetCurrentDirectory("C:\\"));
    SetLastError(0);
  }

  void TearDown() override {
    EXPECT_EQ(LiveHandleCount(), 0u) << "the test left handles open";
    ifs::RemoveAllHooks();
    EXPECT_W32(fsd::UnmountHostDrive(kDriveC), 0);
  }

  std::filesystem::path Host(const std::string& relative) const { return drive_ / relative; }

  bool HostExists(const std::string& relative) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(Host(relative), ignored));
  }

  std::string HostRead(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void HostWrite(const std::string& relative, const std::string& bytes) const {
    std::ofstream out(Host(relative), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Names in a host directory, sorted.
  std::vector<std::string> HostList(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Host(relative))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  vaultix::testing::TempDir machineDir_{"vaultix-win32-"};
  std::filesystem::path machine_ = machineDir_.Path();
  std::filesystem::path drive_;
};

// Writes all of `bytes` through the API; true when every byte went.
inline bool WriteAll(HANDLE h, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written) && written == bytes.size();
}

// Reads up to `count` bytes through the API.
inline std::string ReadSome(HANDLE h, DWORD count) {
  std::string buffer(count, '\0');
  DWORD read = 0;
  if (!ReadFile(h, buffer.data(), count, &read)) return "<ReadFile failed>";
  buffer.resize(read);
  return buffer;
}

// The kept position of a file handle.
inline DWORD PositionOf(HANDLE h) { return SetFilePointer(h, 0, nullptr, FILE_CURRENT); }

}  // namespace vaultix::win32::testing
