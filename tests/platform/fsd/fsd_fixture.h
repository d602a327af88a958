// A host FSD volume on a fresh temporary directory, with helpers that
// build ioreqs, call the volume's functions directly and look at the host
// directory behind them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fsd/host_fsd.h"
#include "platform/fsd/names.h"
#include "platform/ifs/ioreq.h"
#include "platform/ifs/parsed_path.h"
#include "tests/support/host_files.h"
#include "tests/support/w32_assert.h"

namespace vaultix::fsd::testing {

using namespace vaultix::ifs;

// Gives each test a new volume over its own temporary directory and two ways to reach it. The
// request helpers fill an ioreq from Req(), turn paths into parsed form with P() and send it
// through Call(), which invokes the volume's function table directly. The Host helpers act on the
// directory with plain system calls, so a test can change or inspect files without the FSD. SetUp
// must have succeeded before a request helper is used, since Req() reads the volume's handle.
class FsdTest : public ::testing::Test {
 protected:
  // SetUp calls this after construction is complete, so an override in a derived fixture takes
  // effect.
  virtual HostVolumeOptions Options() const { return {}; }

  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_W32(CreateHostVolume(root_.c_str(), Options(), &vol_), 0);
  }

  void TearDown() override {
    // vol_ is still null if SetUp stopped early. The volume is destroyed before the fixture's
    // members, so tempDir_ still exists at this point.
    if (vol_) {
      EXPECT_W32(DestroyHostVolume(vol_), 0);
    }
  }

  // ---- Requests ----

  // A path given in UTF-16, for the request functions below: its elements
  // go into the parsed path as they are (drive names with their private-use
  // characters, which no OEM text holds).
  static std::string U(const std::u16string& path) {
    std::string utf8;
    EXPECT_TRUE(Utf16ToHostName(path, &utf8));
    // The mark tells P() to split the text itself and not to treat it as OEM.
    return kUtf16Mark + utf8;
  }

  // The parsed path of an OEM path without drive, or of a path made by U();
  // kept alive by the fixture.
  ParsedPath* P(const std::string& oem) {
    std::vector<uint8_t>* slot;
    {
      // The lock covers only the growth of the deque. Each call then fills its own slot, which no
      // other call touches.
      std::lock_guard<std::mutex> lock(pathsMutex_);  // tests call from several threads
      // A deque does not move its elements when it grows at the end, so pointers from earlier P()
      // calls stay valid; a vector of buffers would not promise that for the slot reference.
      slot = &paths_.emplace_back(kMaxParsedPathBytes + 8);
    }
    auto& buf = *slot;
    auto* pp = reinterpret_cast<ParsedPath*>(buf.data());
    if (oem.compare(0, kUtf16Mark.size(), kUtf16Mark) == 0) {
      BuildWide(HostNameToUtf16(oem.substr(kUtf16Mark.size())), &buf);
      return pp;
    }
    // A failure is recorded without ending the test, because gtest's fatal assertions cannot be
    // used in a function that returns a value.
    EXPECT_W32(BuildParsedPath(oem.c_str(), pp, static_cast<uint32_t>(buf.size())), 0) << oem;
    return pp;
  }

  // "\A\B" as elements A and B (a trailing backslash as an empty last one).
  static void BuildWide(const std::u16string& path, std::vector<uint8_t>* buf) {
    std::vector<std::u16string> elements;
    const std::u16string rest = !path.empty() && path[0] == u'\\' ? path.substr(1) : path;
    // Allowing start to equal the size yields the empty last element: "A\" has size 2, gives "A",
    // then an empty element at 2, and stops at 3. The root alone leaves rest empty and gives no
    // elements.
    for (size_t start = 0; !rest.empty() && start <= rest.size();) {
      size_t end = rest.find(u'\\', start);
      if (end == std::u16string::npos) end = rest.size();
      elements.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
    // Elements start after a four-byte header. For \A\BC, A takes 4 bytes at offset 4 and BC takes
    // 6 at offset 8, so the total length is 14 and the prefix length 8. With no elements both are
    // 4.
    uint32_t at = 4, lastOffset = 4;
    for (const auto& e : elements) {
      lastOffset = at;
      // The length counts its own two bytes, so an empty element has length 2.
      uint16_t length = static_cast<uint16_t>(2 + e.size() * 2);
      // The extra 2 keeps room for the zero that ends the list.
      ASSERT_LE(at + length + 2, buf->size());
      std::memcpy(buf->data() + at, &length, 2);
      std::memcpy(buf->data() + at + 2, e.data(), e.size() * 2);
      at += length;
    }
    // The closing zero length is written after the last element but is not counted in
    // pp_totalLength.
    std::memset(buf->data() + at, 0, 2);
    auto* pp = reinterpret_cast<ParsedPath*>(buf->data());
    pp->pp_totalLength = static_cast<uint16_t>(at);
    pp->pp_prefixLength = static_cast<uint16_t>(lastOffset);
  }

  // Ordinary paths start with a backslash, so a leading byte 0x01 cannot be mistaken for one.
  static inline const std::string kUtf16Mark = "\x01utf16:";

  // All other fields are zero, so a helper sets only what its request needs.
  ioreq Req() const {
    ioreq ir{};
    ir.ir_rh = vol_->resourceHandle;
    return ir;
  }

  uint32_t Call(uint32_t fn, ioreq& ir) {
    // The preset value exposes a function that returns a result without storing it in ir_error.
    ir.ir_error = 0xDEAD;
    uint32_t r = vol_->functions[fn](&ir);
    EXPECT_EQ(ir.ir_error, r) << "ir_error must carry the result";
    return r;
  }

  uint32_t Open(const std::string& path, uint32_t flags, uint32_t action, uint32_t* fh, uint32_t* taken = nullptr,
                uint32_t attr = 0, uint32_t* size = nullptr) {
    ioreq ir = Req();
    ir.ir_ppath = P(path);
    ir.ir_flags = flags;
    // ir_options carries the requested action in and the action taken out, which is why it is read
    // again after the call.
    ir.ir_options = action;
    ir.ir_attr = attr;
    uint32_t r = Call(IFSFN_OPEN, ir);
    if (fh) *fh = ir.ir_fh;
    if (taken) *taken = ir.ir_options;
    if (size) *size = ir.ir_size;
    if (r != 0) {
      EXPECT_EQ(ir.ir_fh, 0u) << "a failed open hands out no handle";
    }
    return r;
  }

  // Creates (or replaces) a file with `content` through the FSD.
  void CreateFile(const std::string& path, const std::string& content = "", uint32_t attr = 0) {
    uint32_t fh = 0;
    ASSERT_W32(Open(path, ACCESS_READWRITE | SHARE_DENYNONE, ACTION_CREATEALWAYS, &fh, nullptr, attr), 0) << path;
    // A write of no bytes is skipped because it is a request to set the file's size, as the
    // disk-full test in host_faults_test.cpp uses it.
    if (!content.empty()) {
      ASSERT_W32(Write(fh, 0, content), 0);
    }
    ASSERT_W32(Close(fh), 0);
  }

  uint32_t Close(uint32_t fh, uint32_t kind = CLOSE_FINAL) {
    ioreq ir = Req();
    ir.ir_fh = fh;
    ir.ir_flags = kind;
    return Call(IFSFN_CLOSE, ir);
  }

  uint32_t Write(uint32_t fh, uint32_t pos, const std::string& data, uint32_t* written = nullptr) {
    ioreq ir = Req();
    ir.ir_fh = fh;
    ir.ir_pos = pos;
    ir.ir_length = static_cast<uint32_t>(data.size());
    ir.ir_data = const_cast<char*>(data.data());
    uint32_t r = Call(IFSFN_WRITE, ir);
    // ir_length goes in as the number of bytes asked for and comes back as the number written,
    // which may be smaller when the disk fills.
    if (written) *written = ir.ir_length;
    return r;
  }

  uint32_t Read(uint32_t fh, uint32_t pos, uint32_t length, std::string* out) {
    std::string buffer(length, '\0');
    ioreq ir = Req();
    ir.ir_fh = fh;
    ir.ir_pos = pos;
    ir.ir_length = length;
    ir.ir_data = buffer.data();
    uint32_t r = Call(IFSFN_READ, ir);
    // The buffer shrinks to what was read: asking for 1024 bytes of a five-byte file gives 5. On
    // failure it becomes empty, so old content in *out never passes for data.
    buffer.resize(r == 0 ? ir.ir_length : 0);
    if (out) *out = buffer;
    return r;
  }

  // The first KiB read through the FSD at `path`, or "error N" for the
  // open's error.
  std::string ReadVia(const std::string& path) {
    uint32_t fh = 0;
    uint32_t r = Open(path, ACCESS_READONLY | SHARE_DENYNONE, ACTION_OPENEXISTING, &fh);
    if (r != 0) return "error " + std::to_string(r);
    std::string data;
    EXPECT_W32(Read(fh, 0, 1024, &data), 0);
    EXPECT_W32(Close(fh), 0);
    return data;
  }

  uint32_t Seek(uint32_t fh, uint32_t origin, int32_t offset, uint32_t* pos) {
    ioreq ir = Req();
    ir.ir_fh = fh;
    ir.ir_flags = origin;
    // A negative offset travels as its 32-bit pattern, so -1 is sent as 0xFFFFFFFF.
    ir.ir_pos = static_cast<uint32_t>(offset);
    uint32_t r = Call(IFSFN_SEEK, ir);
    if (pos) *pos = ir.ir_pos;
    return r;
  }

  uint32_t FileTimes(uint32_t fh, uint32_t which, uint64_t* time) {
    ioreq ir = Req();
    ir.ir_fh = fh;
    ir.ir_flags = which;
    // *time is sent even when the request only reads a time, so the caller must initialise it; it
    // is then overwritten whatever the result.
    ir.ir_time = *time;
    uint32_t r = Call(IFSFN_FILETIMES, ir);
    *time = ir.ir_time;
    return r;
  }

  uint32_t GetAttr(const std::string& path, uint32_t* attr) {
    ioreq ir = Req();
    ir.ir_ppath = P(path);
    ir.ir_flags = GET_ATTRIBUTES;
    uint32_t r = Call(IFSFN_FILEATTRIB, ir);
    *attr = ir.ir_attr;
    return r;
  }

  uint32_t SetAttr(const std::string& path, uint32_t attr) {
    ioreq ir = Req();
    ir.ir_ppath = P(path);
    ir.ir_flags = SET_ATTRIBUTES;
    ir.ir_attr = attr;
    return Call(IFSFN_FILEATTRIB, ir);
  }

  uint32_t Delete(const std::string& path, uint32_t attr = 0) {
    ioreq ir = Req();
    ir.ir_ppath = P(path);
    ir.ir_attr = attr;
    return Call(IFSFN_DELETE, ir);
  }

  uint32_t Rename(const std::string& from, const std::string& to) {
    ioreq ir = Req();
    ir.ir_ppath = P(from);
    // The target path travels in ir_aux1. Both parsed paths are alive at once, as each P() call
    // has its own buffer.
    ir.ir_aux1 = P(to);
    return Call(IFSFN_RENAME, ir);
  }

  uint32_t Dir(const std::string& path, uint32_t flags) {
    ioreq ir = Req();
    ir.ir_ppath = P(path);
    ir.ir_flags = flags;
    return Call(IFSFN_DIR, ir);
  }

  uint32_t Query(const std::string& path, uint32_t flags, std::string* out) {
    char buffer[260];
    // Filling the buffer with non-zero bytes means the end of the string must come from the FSD
    // and not from memory that happened to be zero.
    std::memset(buffer, 0x7F, sizeof buffer);
    ioreq ir = Req();
    ir.ir_ppath = P(path);
    ir.ir_flags = flags;
    ir.ir_data = buffer;
    uint32_t r = Call(IFSFN_DIR, ir);
    *out = r == 0 ? std::string(buffer) : std::string();
    return r;
  }

  // Every entry a find of `pattern` reports, in order; *first gets the
  // FINDOPEN result.
  std::vector<FindData> FindAll(const std::string& pattern, uint32_t mask, uint32_t* first) {
    std::vector<FindData> found;
    FindData data;
    ioreq ir = Req();
    ir.ir_ppath = P(pattern);
    ir.ir_attr = mask | FILE_FLAG_WILDCARDS;
    ir.ir_data = &data;
    *first = Call(IFSFN_FINDOPEN, ir);
    if (*first != 0) {
      EXPECT_EQ(ir.ir_fh, 0u);
      return found;
    }
    const uint32_t fh = ir.ir_fh;
    // FINDOPEN already delivers the first match, so it is stored before the first FINDNEXT.
    found.push_back(data);
    // The bound stops a find that would never report its end; the handle is closed either way.
    for (int guard = 0; guard < 10000; ++guard) {
      ioreq next = Req();
      next.ir_fh = fh;
      next.ir_data = &data;
      uint32_t r = Call(IFSFN_FINDNEXT, next);
      if (r != 0) {
        EXPECT_W32(r, ERROR_NO_MORE_FILES);
        break;
      }
      found.push_back(data);
    }
    ioreq close = Req();
    close.ir_fh = fh;
    EXPECT_W32(Call(IFSFN_FINDCLOSE, close), 0);
    return found;
  }

  std::vector<std::string> FoundNames(const std::string& pattern, uint32_t mask, uint32_t* first) {
    std::vector<std::string> names;
    for (const FindData& d : FindAll(pattern, mask, first)) names.push_back(d.cFileName);
    return names;
  }

  // The 8.3 alias a find reports for one path.
  std::string AliasOf(const std::string& path) {
    uint32_t first = 0;
    std::vector<FindData> found =
        FindAll(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY, &first);
    EXPECT_W32(first, 0) << path;
    EXPECT_EQ(found.size(), 1u) << path;
    return found.empty() ? std::string() : std::string(found[0].cAlternateFileName);
  }

  // ---- The host directory ----

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }

  void HostWrite(const std::string& rel, const std::string& content) {
    // An existing file is cut to nothing and rewritten in place, as another host program might do
    // behind the FSD.
    int fd = open(Host(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }

  void HostMkdir(const std::string& rel) { ASSERT_EQ(mkdir(Host(rel).c_str(), 0755), 0) << rel; }

  bool HostExists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // gone.
    return lstat(Host(rel).c_str(), &st) == 0;
  }

  struct stat HostStat(const std::string& rel) const {
    // Zeroed first, so a failed lstat gives the caller defined values beside the recorded failure.
    struct stat st {};
    EXPECT_EQ(lstat(Host(rel).c_str(), &st), 0) << rel;
    return st;
  }

  std::string HostRead(const std::string& rel) const {
    std::string out;
    int fd = open(Host(rel).c_str(), O_RDONLY);
    // Any failure to open gives this text, which keeps it apart from an empty file's "".
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  std::string HostXattr(const std::string& rel, const char* key) const {
    char buf[512];
    ssize_t n = lgetxattr(Host(rel).c_str(), key, buf, sizeof buf);
    // A missing attribute, an empty one and one longer than the buffer all come back as an empty
    // string.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  // Must be declared before root_, whose initialiser reads its path; members are initialised in
  // declaration order.
  vaultix::testing::TempDir tempDir_{"vaultix_fsd_"};
  std::string root_ = tempDir_.Path();
  const FsdVolume* vol_ = nullptr;
  std::mutex pathsMutex_;
  // Buffers are kept until the fixture is destroyed, so a ParsedPath stays usable for the whole
  // test.
  std::deque<std::vector<uint8_t>> paths_;
};

// The same fixture on a volume that keeps nothing in extended attributes.
class FsdNoXattrTest : public FsdTest {
 protected:
  HostVolumeOptions Options() const override { return HostVolumeOptions{false}; }
};

}  // namespace vaultix::fsd::testing
