// The resync and protecting-volumes control codes on a machine with live
// files on drive C: and fake stores protecting DOC files under C:\DOCS\.
#include "engine/control/copy_repair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/background/flush.h"
#include "engine/control/win32_control.h"
#include "platform/flat_memory.h"
#include "tests/support/capture_fixture.h"

namespace vaultix {
namespace {

using namespace capture_testing;

// Caller memory in the flat region.
struct Flat {
  explicit Flat(uint32_t size) : size(size), address(platform::FlatAlloc(size)) { std::memset(bytes(), 0xCC, size); }
  explicit Flat(const std::string& text) : Flat(static_cast<uint32_t>(text.size() + 1)) {
    std::memcpy(bytes(), text.c_str(), text.size() + 1);
  }
  ~Flat() { platform::FlatFree(address); }
  Flat(const Flat&) = delete;
  Flat& operator=(const Flat&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(platform::FlatPointer(address, size)); }
  uint32_t dword(uint32_t i) const {
    uint32_t v;
    std::memcpy(&v, bytes() + 4 * i, 4);
    return v;
  }
  void put(uint32_t i, uint32_t v) { std::memcpy(bytes() + 4 * i, &v, 4); }
  uint32_t size;
  platform::FlatAddress address;
};

class CopyRepairTest : public CaptureTest {
 protected:
  uint32_t Code(uint32_t code, const Flat* in, uint32_t inSize, const Flat* out, uint32_t outSize) {
    vxd::DIOCParams p{};
    p.dwIoControlCode = code;
    p.lpvInBuffer = in != nullptr ? in->address : 0;
    p.cbInBuffer = inSize;
    p.lpvOutBuffer = out != nullptr ? out->address : 0;
    p.cbOutBuffer = outSize;
    platform::Ring0Scope ring0;
    return DispatchControlCode(&p);
  }
  // CONTROL_RESYNC_PATH of `paths` on `handle`; *answer gets the three counts.
  uint32_t Resync(uint32_t handle, const std::vector<std::string>& paths, std::vector<uint32_t>* answer) {
    std::vector<std::unique_ptr<Flat>> texts;
    Flat in(RESYNC_PATH_HEADER + 4 * static_cast<uint32_t>(paths.size()));
    in.put(0, handle);
    in.put(1, static_cast<uint32_t>(paths.size()));
    for (size_t i = 0; i < paths.size(); ++i) {
      texts.push_back(std::make_unique<Flat>(paths[i]));
      in.put(2 + static_cast<uint32_t>(i), texts.back()->address);
    }
    Flat out(RESYNC_PATH_ANSWER);
    uint32_t r = Code(CONTROL_RESYNC_PATH, &in, in.size, &out, out.size);
    *answer = {out.dword(0), out.dword(1), out.dword(2)};
    return r;
  }
  std::vector<uint32_t> Protecting(const std::string& path, uint32_t room, uint32_t* result) {
    Flat text(path);
    Flat in(4);
    in.put(0, text.address);
    Flat out(PROTECTING_HEADER + 4 * room);
    *result = Code(CONTROL_PROTECTING_VOLUMES, &in, 4, &out, out.size);
    std::vector<uint32_t> answer{out.dword(0), out.dword(1)};
    for (uint32_t i = 0; i < out.dword(1) && i < room; ++i) answer.push_back(out.dword(2 + i));
    return answer;
  }
  uint32_t Marker(uint32_t type, const std::string& name) {
    platform::Ring0Scope ring0;
    return Provider(type).Entries()["C\\DOCS\\" + name].attributes & UPDATE_MARKER;
  }
};

// A writer's work waits for a work delay far longer than the test; the
// resync runs that work, then brings the copy level with the live file at
// once, on the caller's thread, and leaves nothing queued.
TEST_F(CopyRepairTest, AResyncIsMadeAtOnceDespiteALongWorkDelay) {
  Volume* v = AttachWithDelay(1, 600000);
  ASSERT_NE(v, nullptr);
  Live("A.DOC", Pattern(40000, 3));
  TrackedFile* file = Open("A.DOC");
  Write(file, "A.DOC", 100, std::string(5000, 'w'));
  {
    platform::Ring0Scope ring0;
    ASSERT_EQ(Queued(&WAIQ).size(), 1u) << "the write should wait for the delay";
  }
  ASSERT_NE(Stored(1, "A.DOC"), LiveContent("A.DOC"));
  std::vector<uint32_t> answer;
  EXPECT_W32(Resync(v->handle, {"C:\\DOCS\\A.DOC"}, &answer), 0);
  EXPECT_EQ(answer, (std::vector<uint32_t>{1, 1, 0}));
  EXPECT_TRUE(Stored(1, "A.DOC") == LiveContent("A.DOC"));
  {
    platform::Ring0Scope ring0;
    EXPECT_TRUE(Queued(&RDYQ).empty() && Queued(&WAIQ).empty()) << "the resync left work queued";
  }
  // The writer's open still sees its copy kept for the write-through.
  Write(file, "A.DOC", 0, "again");
  Close(file);
  platform::Ring0Scope ring0;
  TrackedFile* tracked = FindTrackedFile("C:\\DOCS\\A.DOC");
  ASSERT_NE(tracked, nullptr);
  LockFile(tracked);
  FlushFile(tracked);
  UnlockFile(tracked);
}

// Untracked, on every protecting volume (handle 0): one copy per store, no
// marker left on either, no record left behind; a batch holds the volume's
// bracket once, so the in-use flag ends clear.
TEST_F(CopyRepairTest, HandleZeroResyncsTheCopyOfEveryProtectingStore) {
  Volume* dir = AttachWithDelay(1, 600000);
  Volume* vol = AttachWithDelay(2, 600000);
  ASSERT_TRUE(dir != nullptr && vol != nullptr);
  Live("B.DOC", "bravo");
  Live("C.DOC", "");
  std::vector<uint32_t> answer;
  EXPECT_W32(Resync(0, {"C:\\DOCS\\B.DOC", "C:\\DOCS\\C.DOC"}, &answer), 0);
  EXPECT_EQ(answer, (std::vector<uint32_t>{4, 4, 0}));
  for (uint32_t type : {1u, 2u}) {
    EXPECT_EQ(Stored(type, "B.DOC"), "bravo") << type;
    EXPECT_EQ(Stored(type, "C.DOC"), "") << type;
    EXPECT_EQ(Marker(type, "B.DOC"), 0u) << type;
  }
  EXPECT_W32(Resync(dir->handle, {"C:\\DOCS\\B.DOC", "C:\\DOCS\\C.DOC"}, &answer), 0);
  EXPECT_EQ(answer, (std::vector<uint32_t>{2, 2, 0}));
  platform::Ring0Scope ring0;
  EXPECT_TRUE(TrackedFiles().empty());
  EXPECT_EQ(dir->updateCount, 0u);
  EXPECT_EQ(vol->updateCount, 0u);
}

// What cannot be resynced is refused with its code; the other paths of a
// batch are still resynced and counted.
TEST_F(CopyRepairTest, RefusalsNameWhatIsWrong) {
  Volume* v = AttachWithDelay(1, 0);
  ASSERT_NE(v, nullptr);
  Live("D.DOC", "delta");
  std::vector<uint32_t> answer;
  struct Case {
    uint32_t handle;
    std::string path;
    uint32_t code;
    bool answered;  // refusals before anything is done write no answer
  };
  const Case cases[] = {
      {v->handle, "C:\\DOCS\\NONE.DOC", ERROR_FILE_NOT_FOUND, true},
      {0, "C:\\OTHER\\D.DOC", ERROR_ACCESS_DENIED, true},  // no store protects it
      {0, "C:\\DOCS\\D.TXT", ERROR_ACCESS_DENIED, true},
      {v->handle + 1, "C:\\DOCS\\D.DOC", ERROR_INVALID_HANDLE, false},
      {v->handle, "C:\\DOCS\\" + std::string(260, 'x') + ".DOC", ERROR_FILENAME_EXCED_RANGE, false},
  };
  for (const Case& c : cases) {
    EXPECT_W32(Resync(c.handle, {c.path}, &answer), c.code) << c.path;
    EXPECT_EQ(answer[0], c.answered ? 0u : 0xCCCCCCCCu) << c.path;
  }
  EXPECT_W32(Resync(v->handle, {"C:\\DOCS\\NONE.DOC", "C:\\DOCS\\D.DOC"}, &answer), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(answer, (std::vector<uint32_t>{1, 1, 0}));
  EXPECT_EQ(Stored(1, "D.DOC"), "delta");

  // Buffers: a count of 0 or over the limit, an input too short for its
  // count, an output too short.
  Flat in(RESYNC_PATH_HEADER + 4), out(RESYNC_PATH_ANSWER);
  Flat text("C:\\DOCS\\D.DOC");
  in.put(0, v->handle);
  in.put(2, text.address);
  for (uint32_t count : {0u, RESYNC_MAX_PATHS + 1, 2u}) {
    in.put(1, count);
    EXPECT_W32(Code(CONTROL_RESYNC_PATH, &in, in.size, &out, out.size), ERROR_BAD_LENGTH) << count;
  }
  in.put(1, 1);
  EXPECT_W32(Code(CONTROL_RESYNC_PATH, &in, in.size, &out, RESYNC_PATH_ANSWER - 1), ERROR_BAD_LENGTH);
  in.put(2, 0x10);  // no caller memory there
  EXPECT_W32(Code(CONTROL_RESYNC_PATH, &in, in.size, &out, out.size), ERROR_INVALID_PARAMETER);
}

TEST_F(CopyRepairTest, ProtectingVolumesFollowsEachStoresRules) {
  Volume* dir = AttachWithDelay(1, 0);
  Volume* vol = AttachWithDelay(2, 0);
  ASSERT_TRUE(dir != nullptr && vol != nullptr);
  uint32_t r = 0;
  EXPECT_EQ(Protecting("C:\\DOCS\\SUB\\A.DOC", 4, &r), (std::vector<uint32_t>{2, 2, dir->handle, vol->handle}));
  EXPECT_W32(r, 0);
  EXPECT_EQ(Protecting("C:\\DOCS\\A.TXT", 4, &r), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(Protecting("C:\\ELSE\\A.DOC", 4, &r), (std::vector<uint32_t>{0, 0}));
  // Room for one: the count says how many there are.
  EXPECT_EQ(Protecting("C:\\DOCS\\A.DOC", 1, &r), (std::vector<uint32_t>{2, 1, dir->handle}));
  EXPECT_W32(r, ERROR_BUFFER_OVERFLOW);
}

}  // namespace
}  // namespace vaultix
