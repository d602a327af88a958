#include "engine/volumes/file_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/control_codes.h"
#include "engine/control/win32_control.h"
#include "engine/core/driver_state.h"
#include "engine/core/hook.h"
#include "engine/volumes/deleted_names.h"
#include "engine/volumes/registry.h"
#include "platform/flat_memory.h"
#include "platform/fsd/host_fsd.h"
#include "platform/ifs/ifs_manager.h"
#include "platform/ifs/ring0_io.h"
#include "platform/machine_config.h"
#include "platform/processor.h"
#include "platform/win32_errors.h"
#include "tests/support/heap_check.h"
#include "tests/support/hook_shim.h"
#include "tests/support/host_files.h"
#include "tests/support/provider_wrapper.h"
#include "tests/support/volume_fixture.h"
#include "tests/support/w32_assert.h"

namespace vaultix {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;

// The size of one entry in the answer: a four-byte volume handle followed by an EntryInfo, as
// handleOf and infoOf read it.
constexpr uint32_t kEntry = STORED_COPY_SIZE;

// Caller memory in the flat region, filled so that untouched bytes show.
struct Flat {
  explicit Flat(uint32_t size, uint8_t fill = 0xCC) : size(size), address(platform::FlatAlloc(size)) {
    std::memset(bytes(), fill, size);
  }
  // The block is freed with the object, so its address must not be used after that. Code that
  // needs the address for longer has to keep the Flat itself alive.
  ~Flat() { platform::FlatFree(address); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(platform::FlatPointer(address, size)); }
  // Copies the bytes instead of casting, so an offset need not be aligned.
  uint32_t dword(uint32_t offset) const {
    uint32_t v;
    std::memcpy(&v, bytes() + offset, 4);
    return v;
  }
  void setDword(uint32_t offset, uint32_t v) { std::memcpy(bytes() + offset, &v, 4); }
  // Writes the terminator too, so the block must hold at least one byte more than the text.
  void setText(const std::string& text) { std::memcpy(bytes(), text.c_str(), text.size() + 1); }
  // Entry i of a stored-copy answer.
  uint32_t handleOf(uint32_t i) const { return dword(STORED_COPIES_HEADER + i * kEntry); }
  EntryInfo infoOf(uint32_t i) const {
    EntryInfo info;
    std::memcpy(&info, bytes() + STORED_COPIES_HEADER + i * kEntry + 4, sizeof info);
    return info;
  }
  // Works only for blocks made with the default fill. An offset equal to the size gives true,
  // which lets a test ask about the end of a completely filled answer.
  bool untouchedFrom(uint32_t offset) const {
    for (uint32_t i = offset; i < size; ++i) {
      if (bytes()[i] != 0xCC) return false;
    }
    return true;
  }
  uint32_t size;
  platform::FlatAddress address;
};

// Makes repeatable pseudo-random bytes with a xorshift generator. The same size and seed give the
// same bytes, so expected content can be rebuilt instead of kept, and a chunk written to the wrong
// place shows in a comparison.
std::string Pattern(uint32_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Wraps a volume's provider table: logs the copy's seeks and reads, makes
// chosen calls fail, misreport or hold (the holding thread gives the
// processor up until the test lets it go on), and notes volume closes.
struct Script {
  static inline testing::ProviderWrapper wrapper;
  static inline std::mutex mutex;
  static inline std::vector<uint32_t> seeks;  // positions
  static inline std::vector<uint32_t> reads;  // counts answered
  static inline int failSeekAt = -1;          // index of the seek that fails
  static inline int failReadAt = -1;
  static inline uint32_t failure = ERROR_GEN_FAILURE;
  static inline uint32_t reportedCount = 0;  // non-zero: every read answers this count, whatever it read
  // Each hold flag works once: the first call that sees it clears it, and later calls pass
  // straight through.
  static inline std::atomic<bool> holdQuery{false};
  static inline std::atomic<bool> holdRead{false};
  static inline std::atomic<int> volumeCloses{0};
  // The two semaphores form a handshake: a held call releases "entered" to tell the test that it
  // has arrived, then waits on "proceed".
  static inline std::counting_semaphore<4> entered{0};
  static inline std::counting_semaphore<4> proceed{0};

  static const StorageProvider* Install(const StorageProvider* provider) {
    wrapper.Wrap(provider);
    wrapper.on.seek = Seek;
    wrapper.on.read = Read;
    wrapper.on.queryEntry = QueryEntry;
    wrapper.on.closeVolume = CloseVolume;
    return wrapper.Table();
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    seeks.clear();
    reads.clear();
    failSeekAt = failReadAt = -1;
    reportedCount = 0;
    holdQuery = holdRead = false;
    volumeCloses = 0;
  }
  static void Hold(std::atomic<bool>* flag) {
    if (!flag->exchange(false)) return;
    entered.release();
    platform::ProcessorReleased released;
    proceed.acquire();
  }
  static uint32_t Seek(uint32_t file, uint32_t position, uint32_t origin) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seeks.push_back(position);
      if (static_cast<int>(seeks.size()) - 1 == failSeekAt) return failure;
    }
    return wrapper.Real().seek(file, position, origin);
  }
  static uint32_t Read(uint32_t file, void* buffer, uint32_t length, uint32_t* count) {
    Hold(&holdRead);
    uint32_t r = reportedCount != 0 ? 0 : wrapper.Real().read(file, buffer, length, count);
    if (reportedCount != 0) *count = reportedCount;
    std::lock_guard<std::mutex> lock(mutex);
    reads.push_back(*count);
    if (static_cast<int>(reads.size()) - 1 == failReadAt) {
      *count = 0;
      return failure;
    }
    return r;
  }
  static uint32_t QueryEntry(uint32_t volume, const char* name, EntryInfo* info) {
    Hold(&holdQuery);
    return wrapper.Real().queryEntry(volume, name, info);
  }
  static uint32_t CloseVolume(uint32_t volume) {
    ++volumeCloses;
    return wrapper.Real().closeVolume(volume);
  }
};

// A hook at the top of the chain that changes the destination's writes
// (every write on drive C: in these tests is one): shortened to half,
// failed, or taken without being written.
struct WriteHook {
  enum Mode { PASS, HALVE, FAIL, SWALLOW };
  static inline testing::HookShim shim;
  static inline std::atomic<Mode> mode{PASS};
  static void Install(Mode m) {
    mode = m;
    shim.Install(Hook);
  }
  static uint32_t Hook(ifs::FsdFunction fsd, uint32_t function, uint32_t drive, uint32_t resourceFlags,
                       uint32_t codePage, ifs::ioreq* ir) {
    if (function == ifs::IFSFN_WRITE && ir->ir_length > 0) {
      switch (mode.load()) {
        case HALVE:
          ir->ir_length /= 2;
          break;
        case FAIL:
          ir->ir_error = ERROR_DISK_FULL;
          return ERROR_DISK_FULL;
        case SWALLOW:
          return 0;  // ir_length unchanged: reported as written in full
        case PASS:
          break;
      }
    }
    return shim.PassOn(fsd, function, drive, resourceFlags, codePage, ir);
  }
};

// Both fake stores, drive C: on a temporary host directory for the
// destinations.
class FileServicesTest : public testing::VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    ASSERT_W32(fsd::MountHostDrive(3, root_.c_str()), 0);
    driverState.handleModeOffset = 0x22;
    ring0Handles_ = ifs::LiveRing0Handles();
    Script::Reset();
  }
  void TearDown() override {
    ifs::RemoveAllHooks();
    WriteHook::mode = WriteHook::PASS;
    {
      platform::Ring0Scope ring0;
      for (uint32_t handle : attached_) {
        if (Volume* v = FindVolumeByHandle(handle)) v->provider = Provider(v->type).Table();
      }
    }
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Handles_) << "a ring-0 file handle was left open";
    VolumeTest::TearDown();
    EXPECT_EQ(directory_.openFiles + volumeStore_.openFiles, 0u) << "a store file was left open";
    fsd::UnmountHostDrive(3);
    platform::ClearMachineConfig();
  }

  // The order of the two calls matters: lookups answer in list order, so entries of the first
  // volume come before those of the second. The result is non-zero only if both attached.
  uint32_t AttachBoth() {
    first_ = Attach("C:\\VAULT", 1);
    second_ = Attach("C:\\STORE.VXV", 2);
    attached_ = {first_, second_};
    return first_ != 0 && second_ != 0;
  }
  static void ScriptVolume(uint32_t handle) {
    platform::Ring0Scope ring0;
    Volume* v = FindVolumeByHandle(handle);
    ASSERT_NE(v, nullptr);
    v->provider = Script::Install(v->provider);
  }
  // The first dword of the block is used both ways: it gives the capacity on entry and receives
  // the needed size. Capacity and buffer length are separate arguments so that a test can make
  // them disagree.
  static uint32_t Find(const std::string& path, Flat& out, uint32_t capacity, uint32_t length) {
    out.setDword(0, capacity);
    platform::Ring0Scope ring0;
    return FindStoredCopies(path.c_str(), out.address, length);
  }
  static uint32_t Copy(uint32_t handle, const std::string& entry, const std::string& destination) {
    platform::Ring0Scope ring0;
    return CopyOutOfStore(handle, entry.c_str(), destination.c_str());
  }
  std::string Host(const std::string& name) const { return root_ + "/" + name; }
  void HostFile(const std::string& name, const std::string& content) {
    std::ofstream(Host(name), std::ios::binary | std::ios::trunc) << content;
  }
  std::string HostContent(const std::string& name) const {
    std::ifstream in(Host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir tempDir_{"vaultix_fileservices_"};
  std::string root_ = tempDir_.Path();
  uint32_t ring0Handles_ = 0;
  uint32_t first_ = 0, second_ = 0;
  std::vector<uint32_t> attached_;
};

// ---- FindStoredCopies ----------------------------------------------------------

TEST_F(FileServicesTest, AnswerHoldsLiveThenDeletedCopyPerVolumeInListOrder) {
  directory_.Put("C\\DOCS\\A.DOC", "live in the directory store");
  directory_.Put("DELETED\\C\\DOCS\\A.DOC", "deleted");
  volumeStore_.Entries().erase("$CFG");  // no configuration: it is asked all the same
  volumeStore_.Put("C\\DOCS\\A.DOC", "live in the volume store");
  ASSERT_TRUE(AttachBoth());
  ASSERT_EQ(FindVolumeByHandle(second_)->configFile, 0u);

  // The block is 16 bytes longer than the capacity stated in it, so writing past the answer lands
  // in filled bytes and is seen.
  Flat out(STORED_COPIES_HEADER + 3 * kEntry + 16);
  ASSERT_W32(Find("C:\\DOCS\\A.DOC", out, STORED_COPIES_HEADER + 3 * kEntry, out.size), 0);
  EXPECT_EQ(out.dword(0), STORED_COPIES_HEADER + 3 * kEntry);
  ASSERT_EQ(out.dword(4), 3u);
  // The sizes are the lengths of the texts stored above. The names show the path without its
  // colon, and the deleted copy has "DELETED\" in front of the same name.
  struct Expected {
    uint32_t handle;
    const char* name;
    uint32_t size;
  } expected[] = {
      {first_, "C\\DOCS\\A.DOC", 27},
      {first_, "DELETED\\C\\DOCS\\A.DOC", 7},
      {second_, "C\\DOCS\\A.DOC", 24},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.handleOf(i), expected[i].handle);
    EntryInfo info = out.infoOf(i);
    EXPECT_STREQ(info.name, expected[i].name);
    EXPECT_EQ(info.size, expected[i].size);
    EXPECT_EQ(info.attributes, 0x20u);
  }
  EXPECT_TRUE(out.untouchedFrom(STORED_COPIES_HEADER + 3 * kEntry)) << "written past the answer";
}

TEST_F(FileServicesTest, ShortCapacityWritesWhatFitsAndTheNeededSize) {
  directory_.Put("C\\DOCS\\A.DOC", "one");
  directory_.Put("DELETED\\C\\DOCS\\A.DOC", "two");
  volumeStore_.Put("C\\DOCS\\A.DOC", "three");
  ASSERT_TRUE(AttachBoth());
  const uint32_t full = STORED_COPIES_HEADER + 3 * kEntry;
  struct Case {
    uint32_t capacity;
    uint32_t length;  // of the output buffer, as the request gives it
    uint32_t written;
  } cases[] = {
      {STORED_COPIES_HEADER + 2 * kEntry, full, 2},
      {STORED_COPIES_HEADER, full, 0},
      {0, full, 0},
      // The capacity never counts for more than the buffer's length.
      {0xFFFFFFFF, STORED_COPIES_HEADER + kEntry, 1},
      {full, full - 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    SCOPED_TRACE(c.length);
    Flat out(c.length);
    EXPECT_W32(Find("C:\\DOCS\\A.DOC", out, c.capacity, c.length), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(out.dword(0), full);
    ASSERT_EQ(out.dword(4), c.written);
    const uint32_t handles[] = {first_, first_, second_};
    for (uint32_t i = 0; i < c.written; ++i) EXPECT_EQ(out.handleOf(i), handles[i]) << i;
    EXPECT_TRUE(out.untouchedFrom(STORED_COPIES_HEADER + c.written * kEntry))
        << "an entry that did not fit was written";
  }
}

TEST_F(FileServicesTest, NoCopyAnywhereAnswersNotFound) {
  directory_.Put("C\\DOCS\\OTHER.DOC", "x");
  ASSERT_TRUE(AttachBoth());
  // The second capacity has room for an entry and the first has none. Both must answer "not found"
  // and not "overflow", with the bare header as the needed size.
  for (uint32_t capacity : {STORED_COPIES_HEADER, STORED_COPIES_HEADER + kEntry}) {
    Flat out(STORED_COPIES_HEADER + kEntry);
    EXPECT_W32(Find("C:\\DOCS\\A.DOC", out, capacity, out.size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(out.dword(0), STORED_COPIES_HEADER);
    EXPECT_EQ(out.dword(4), 0u);
    EXPECT_TRUE(out.untouchedFrom(STORED_COPIES_HEADER));
  }
  // Nor with no volume attached at all.
  {
    platform::Ring0Scope ring0;
    DetachAllVolumes();
  }
  // Asks for the file that the directory store does hold, so the answer shows that a detached
  // volume is no longer searched.
  Flat out(STORED_COPIES_HEADER);
  EXPECT_W32(Find("C:\\DOCS\\OTHER.DOC", out, STORED_COPIES_HEADER, out.size), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileServicesTest, PathLengthLimitsAndDeletedCopiesUnderShortenedNames) {
  ASSERT_TRUE(AttachBoth());
  // A path of n characters has a store name of n - 1; "DELETED\" adds 8.
  // Where that passes 259 characters the stores file the deleted copy under
  // the shortened name, and the lookup asks for that one.
  struct Case {
    uint32_t pathLength;
    uint32_t result;
    uint32_t found;  // live and deleted copies both exist in the store
  } cases[] = {
      {252, 0, 2},  // the plain deleted name just fits
      {253, 0, 2},  // shortened
      {259, 0, 2}, {260, ERROR_FILENAME_EXCED_RANGE, 0}, {400, ERROR_FILENAME_EXCED_RANGE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathLength);
    std::string path = "C:\\" + std::string(c.pathLength - 3, 'N');
    std::string storeName = "C\\" + path.substr(3);
    std::string deleted = "DELETED\\" + storeName;
    if (c.result == 0 && deleted.size() > 259) {
      char fitted[260];
      ASSERT_NE(MakeDeletedEntryName(storeName.c_str(), static_cast<uint32_t>(storeName.size()), 259, fitted), 0u);
      deleted = fitted;
      ASSERT_EQ(deleted.size(), 259u);
      ASSERT_NE(deleted.find('~'), std::string::npos);
    }
    directory_.Put(storeName, "live");
    directory_.Put(deleted, "deleted");
    Flat out(STORED_COPIES_HEADER + 2 * kEntry);
    EXPECT_W32(Find(path, out, out.size, out.size), c.result);
    if (c.result == ERROR_FILENAME_EXCED_RANGE) {
      EXPECT_EQ(out.dword(0), out.size) << "a refused path wrote the answer";
      EXPECT_TRUE(out.untouchedFrom(4));
    } else {
      EXPECT_EQ(out.dword(4), c.found);
    }
  }
}

TEST_F(FileServicesTest, AnOutputBufferOutsideCallerMemoryIsRefused) {
  directory_.Put("C\\DOCS\\A.DOC", "x");
  ASSERT_TRUE(AttachBoth());
  Flat out(16);
  // The lookup is called directly here because Find would first write the capacity into the block,
  // and the last check needs every byte untouched.
  platform::Ring0Scope ring0;
  EXPECT_W32(FindStoredCopies("C:\\DOCS\\A.DOC", 0, 16), ERROR_INVALID_PARAMETER);
  // Eight bytes from offset 12 would end at 20, four bytes past this 16-byte block.
  EXPECT_W32(FindStoredCopies("C:\\DOCS\\A.DOC", out.address + 12, 8), ERROR_INVALID_PARAMETER);
  EXPECT_W32(FindStoredCopies("C:\\DOCS\\A.DOC", out.address, 7), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(out.untouchedFrom(0));
}

// ---- CopyOutOfStore ------------------------------------------------------------

TEST_F(FileServicesTest, CopiesEveryEntrySizeByteForByteInChunksEndedByAnEmptyRead) {
  ASSERT_TRUE(AttachBoth());
  ScriptVolume(first_);
  // The copy ends at a read that answers 0 bytes, not at a short one. An entry of exactly 0x4000
  // bytes therefore still needs a second read, and an empty entry needs one.
  struct Case {
    uint32_t size;
    std::vector<uint32_t> reads;  // counts, in order
  } cases[] = {
      {0, {0}},
      {1, {1, 0}},
      {0x4000, {0x4000, 0}},
      {0x4001, {0x4000, 1, 0}},
      {3 * 0x4000 + 123, {0x4000, 0x4000, 0x4000, 123, 0}},
  };
  uint32_t seed = 0;
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(c.size);
      SCOPED_TRACE(existing ? "destination exists, longer" : "no destination");
      Script::Reset();
      std::string content = Pattern(c.size, ++seed);
      directory_.Put("DELETED\\C\\DOCS\\A.DOC", content);
      fs::remove(Host("OUT.DOC"));
      // The older file is longer than the entry and has different bytes, so a destination that was
      // overwritten in place instead of replaced would keep a visible tail.
      if (existing) HostFile("OUT.DOC", Pattern(c.size + 0x5000, 99));
      ASSERT_W32(Copy(first_, "DELETED\\C\\DOCS\\A.DOC", "C:\\OUT.DOC"), 0);
      EXPECT_EQ(HostContent("OUT.DOC"), content) << "the destination is not the entry's bytes";
      EXPECT_EQ(Script::reads, c.reads);
      // Builds the expected seeks as running sums, one per read, leaving out the final 0. Reads of
      // 0x4000, 1 and 0 give the positions 0, 0x4000 and 0x4001.
      std::vector<uint32_t> positions{0};
      for (size_t i = 0; i + 1 < c.reads.size(); ++i) positions.push_back(positions.back() + c.reads[i]);
      EXPECT_EQ(Script::seeks, positions) << "each read starts at the position reached";
    }
  }
}

TEST_F(FileServicesTest, RefusedRequestsOpenNothing) {
  directory_.Put("C\\DOCS\\A.DOC", "content");
  ASSERT_TRUE(AttachBoth());
  // This handle was valid once, which differs from a number that never named a volume; both must
  // be refused.
  uint32_t detached = Attach("C:\\GONE", 1);
  {
    platform::Ring0Scope ring0;
    ASSERT_W32(DetachVolume(detached), 0);
  }
  std::string longName(260, 'L');
  struct Case {
    const char* label;
    uint32_t handle;
    std::string entry;
    std::string destination;
    uint32_t result;
  } cases[] = {
      {"handle 0", 0, "C\\DOCS\\A.DOC", "C:\\OUT.DOC", ERROR_INVALID_HANDLE},
      {"never a handle", 0x12345678, "C\\DOCS\\A.DOC", "C:\\OUT.DOC", ERROR_INVALID_HANDLE},
      {"detached volume", detached, "C\\DOCS\\A.DOC", "C:\\OUT.DOC", ERROR_INVALID_HANDLE},
      {"entry name too long", first_, longName, "C:\\OUT.DOC", ERROR_FILENAME_EXCED_RANGE},
      {"destination too long", first_, "C\\DOCS\\A.DOC", "C:\\" + longName, ERROR_FILENAME_EXCED_RANGE},
      {"entry absent", first_, "C\\DOCS\\B.DOC", "C:\\OUT.DOC", ERROR_FILE_NOT_FOUND},
      {"absent in this store", second_, "C\\DOCS\\A.DOC", "C:\\OUT.DOC", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_W32(Copy(c.handle, c.entry, c.destination), c.result);
    // Holds for an absent entry too, so the entry must be opened before the destination is
    // created.
    EXPECT_FALSE(fs::exists(Host("OUT.DOC"))) << "the destination was created";
    EXPECT_EQ(directory_.openFiles + volumeStore_.openFiles, 2u) << "a store file is open beyond the two \"$CFG\"";
  }
}

TEST_F(FileServicesTest, ADestinationThatCannotBeCreatedAnswersTheRing0ErrorAndClosesTheEntry) {
  directory_.Put("C\\DOCS\\A.DOC", "content");
  ASSERT_TRUE(AttachBoth());
  // Here the entry is already open when the destination fails, so the copy has to close it. The
  // error arrives with bit 15 still set, as the ring-0 open gives it: 3 becomes 0x8003.
  EXPECT_W32(Copy(first_, "C\\DOCS\\A.DOC", "C:\\NODIR\\OUT.DOC"), ERROR_PATH_NOT_FOUND | 0x8000);
  EXPECT_W32(Copy(first_, "C\\DOCS\\A.DOC", "Q:\\OUT.DOC"), ERROR_INVALID_DRIVE | 0x8000);
  EXPECT_EQ(directory_.openFiles, 1u) << "the entry was left open";
}

TEST_F(FileServicesTest, WithNoMemoryForTheBufferBothFilesAreClosedAndTheDestinationStaysAsCreated) {
  directory_.Put("C\\DOCS\\A.DOC", "content");
  ASSERT_TRUE(AttachBoth());
  HostFile("OUT.DOC", "an older file, longer than the entry");
  // The first attempt fails the copy's buffer, which is allocated after both files are open; the
  // older destination has been replaced by then and is left empty. The second attempt has no
  // further allocation to fail and succeeds, which makes two in all.
  uint64_t attempts = testing::SweepAllocationFaults([&](uint64_t n) {
    uint32_t r = Copy(first_, "C\\DOCS\\A.DOC", "C:\\OUT.DOC");
    if (n == 1) {
      EXPECT_W32(r, ERROR_NOT_ENOUGH_MEMORY);
      EXPECT_EQ(HostContent("OUT.DOC"), "") << "the destination is not as created (replaced, empty)";
    } else {
      EXPECT_W32(r, 0);
      EXPECT_EQ(HostContent("OUT.DOC"), "content");
    }
    EXPECT_EQ(directory_.openFiles, 1u);
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Handles_);
  });
  EXPECT_EQ(attempts, 2u) << "the copy allocates its one buffer only";
}

TEST_F(FileServicesTest, AFailingStepEndsTheCopyWithItsErrorKeepingWhatWasWritten) {
  ASSERT_TRUE(AttachBoth());
  ScriptVolume(first_);
  std::string content = Pattern(3 * 0x4000, 7);
  directory_.Put("C\\DOCS\\A.DOC", content);
  // The indexes count from 0. A failure at seek 1 comes after one whole chunk, so 0x4000 bytes
  // stay; a failure at read 2 leaves two chunks, 0x8000. A halved first write leaves 0x2000. A
  // count of 0x4001 is more than the 0x4000 asked for and is refused before anything is written.
  struct Case {
    const char* label;
    int failSeekAt;
    int failReadAt;
    WriteHook::Mode writes;
    uint32_t reportedCount;
    uint32_t result;
    uint32_t kept;  // bytes of the entry the destination holds
  } cases[] = {
      {"second seek fails", 1, -1, WriteHook::PASS, 0, ERROR_GEN_FAILURE, 0x4000},
      {"third read fails", -1, 2, WriteHook::PASS, 0, ERROR_GEN_FAILURE, 0x8000},
      {"write fails", -1, -1, WriteHook::FAIL, 0, ERROR_DISK_FULL | 0x8000, 0},
      {"short write", -1, -1, WriteHook::HALVE, 0, ERROR_HANDLE_DISK_FULL, 0x2000},
      {"read reports more than asked", -1, -1, WriteHook::PASS, 0x4001, ERROR_BAD_LENGTH, 0},
  };
  bool hooked = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Script::Reset();
    Script::failSeekAt = c.failSeekAt;
    Script::failReadAt = c.failReadAt;
    Script::reportedCount = c.reportedCount;
    // The hook is installed once and then only its mode changes. A second install would make
    // "cell" lead back to Hook itself, and passing a call on would never end.
    if (!hooked) WriteHook::Install(WriteHook::PASS);
    hooked = true;
    WriteHook::mode = c.writes;
    fs::remove(Host("OUT.DOC"));
    EXPECT_W32(Copy(first_, "C\\DOCS\\A.DOC", "C:\\OUT.DOC"), c.result);
    WriteHook::mode = WriteHook::PASS;
    EXPECT_EQ(HostContent("OUT.DOC"), content.substr(0, c.kept));
    EXPECT_EQ(directory_.openFiles, 1u);
    EXPECT_EQ(ifs::LiveRing0Handles(), ring0Handles_);
  }
}

TEST_F(FileServicesTest, AnEntryThatNeverEndsStopsAtTheLastThirtyTwoBitPosition) {
  // The provider answers a full buffer for every read, wherever the file
  // is; the destination's writes are taken without being stored. The copy
  // must stop before its position wraps to 0 (writing over the start of
  // the destination) instead of running for ever.
  directory_.Put("C\\DOCS\\A.DOC", "");
  ASSERT_TRUE(AttachBoth());
  ScriptVolume(first_);
  Script::reportedCount = COPY_OUT_CHUNK;
  WriteHook::Install(WriteHook::SWALLOW);
  EXPECT_W32(Copy(first_, "C\\DOCS\\A.DOC", "C:\\OUT.DOC"), ERROR_HANDLE_DISK_FULL);
  // Positions 0, 0x4000, ... 0xFFFFC000: the read there would carry the
  // copy past 0xFFFFFFFF, so it is the last and is not written.
  const uint64_t rounds = (uint64_t{1} << 32) / COPY_OUT_CHUNK;
  ASSERT_EQ(Script::seeks.size(), rounds);
  EXPECT_EQ(Script::seeks.back(), 0xFFFFC000u);
  for (size_t i = 1; i < Script::seeks.size(); ++i) {
    if (Script::seeks[i] <= Script::seeks[i - 1]) {
      ADD_FAILURE() << "the position went back at round " << i;
      // Stops at the first wrong step, since one mistake could otherwise be reported for a great
      // many rounds.
      break;
    }
  }
}

// ---- a detach while a request uses the volume ------------------------------------

TEST_F(FileServicesTest, ADetachWaitsForAQueryOrACopyThatUsesTheVolume) {
  directory_.Put("C\\DOCS\\A.DOC", Pattern(0x6000, 3));
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "query");
    ASSERT_TRUE(AttachBoth());
    ScriptVolume(first_);
    Script::Reset();
    (copy ? Script::holdRead : Script::holdQuery) = true;
    Flat out(STORED_COPIES_HEADER + 2 * kEntry);
    uint32_t requestResult = 0xFFFF, detachResult = 0xFFFF;
    int closesWhenResumed = -1;
    std::thread request([&] {
      requestResult =
          copy ? Copy(first_, "C\\DOCS\\A.DOC", "C:\\OUT.DOC") : Find("C:\\DOCS\\A.DOC", out, out.size, out.size);
    });
    Script::entered.acquire();  // the request waits inside the provider
    std::thread detach([&] {
      platform::Ring0Scope ring0;
      detachResult = DetachVolume(first_);
    });
    for (;;) {
      platform::Ring0Scope ring0;
      Volume* v = FindVolumeByHandle(first_);
      if (v == nullptr || v->detaching) break;
      platform::ProcessorReleased released;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    closesWhenResumed = Script::volumeCloses.load();
    Script::proceed.release();
    request.join();
    detach.join();
    EXPECT_EQ(closesWhenResumed, 0) << "the store was closed while the request used it";
    EXPECT_W32(detachResult, 0);
    EXPECT_W32(requestResult, 0);
    if (copy) {
      EXPECT_EQ(HostContent("OUT.DOC"), Pattern(0x6000, 3));
    } else {
      EXPECT_EQ(out.dword(4), 1u);
    }
    {
      platform::Ring0Scope ring0;
      DetachAllVolumes();
    }
  }
}

// ---- control codes 8 and 9: ring-3 memory and the thread slot ------------------------

class FileControlTest : public FileServicesTest {
 protected:
  // Sends a request the way a ring-3 caller would: the buffers are passed as flat addresses and
  // sizes, not as pointers, and the fields not set here stay 0.
  static uint32_t Code(int32_t code, uint32_t in, uint32_t inSize, uint32_t out, uint32_t outSize) {
    vxd::DIOCParams p{};
    p.dwIoControlCode = static_cast<uint32_t>(code);
    p.lpvInBuffer = in;
    p.cbInBuffer = inSize;
    p.lpvOutBuffer = out;
    p.cbOutBuffer = outSize;
    platform::Ring0Scope ring0;
    return DispatchControlCode(&p);
  }
  void TearDown() override {
    {
      platform::Ring0Scope ring0;
      // Gives all slots back, because the copy test leaves most of them claimed under made-up
      // thread handles.
      driverState.threadSlots = ThreadSlots{};
    }
    FileServicesTest::TearDown();
  }
};

TEST_F(FileControlTest, QueryPathChecksItsBuffersAndPathText) {
  directory_.Put("C\\DOCS\\A.DOC", "x");
  ASSERT_TRUE(AttachBoth());
  Flat path(32);
  path.setText("C:\\DOCS\\A.DOC");
  Flat unterminated(8, 'C');
  Flat longPath(300);
  longPath.setText("C:\\" + std::string(257, 'N'));
  Flat in(4), badIn(4), unterminatedIn(4), longIn(4);
  in.setDword(0, path.address);
  badIn.setDword(0, 0x1000);
  unterminatedIn.setDword(0, unterminated.address);
  longIn.setDword(0, longPath.address);
  Flat out(STORED_COPIES_HEADER + kEntry);
  struct Case {
    const char* label;
    uint32_t in, inSize, out, outSize, result;
  } cases[] = {
      {"input under 4 bytes", in.address, 3, out.address, out.size, ERROR_INVALID_PARAMETER},
      {"output under 8 bytes", in.address, 4, out.address, 7, ERROR_INVALID_PARAMETER},
      {"input not caller memory", 0x1000, 4, out.address, out.size, ERROR_INVALID_PARAMETER},
      {"path address not caller memory", badIn.address, 4, out.address, out.size, ERROR_INVALID_PARAMETER},
      {"path not terminated in its block", unterminatedIn.address, 4, out.address, out.size, ERROR_INVALID_PARAMETER},
      {"path over 259 characters", longIn.address, 4, out.address, out.size, ERROR_FILENAME_EXCED_RANGE},
      {"output larger than its block", in.address, 4, out.address, out.size + 1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::memset(out.bytes(), 0xCC, out.size);
    out.setDword(0, out.size);
    EXPECT_W32(Code(CONTROL_QUERY_PATH, c.in, c.inSize, c.out, c.outSize), c.result);
    EXPECT_TRUE(out.untouchedFrom(4)) << "a refused request wrote";
  }
  std::memset(out.bytes(), 0xCC, out.size);
  out.setDword(0, out.size);
  ASSERT_W32(Code(CONTROL_QUERY_PATH, in.address, 4, out.address, out.size), 0);
  EXPECT_EQ(out.dword(4), 1u);
  EXPECT_EQ(out.handleOf(0), first_);
}

TEST_F(FileControlTest, CopyFileChecksItsTextsHoldsASlotAndAnswersFiveWhenNoneIsFree) {
  directory_.Put("C\\DOCS\\A.DOC", "restored");
  ASSERT_TRUE(AttachBoth());
  Flat name(32), destination(32), unterminated(4, 'X'), longText(300);
  name.setText("C\\DOCS\\A.DOC");
  destination.setText("C:\\OUT.DOC");
  longText.setText("C:\\" + std::string(257, 'N'));
  auto request = [&](uint32_t handle, uint32_t nameAddress, uint32_t destinationAddress) {
    auto in = std::make_unique<Flat>(12);
    in->setDword(0, handle);
    in->setDword(4, nameAddress);
    in->setDword(8, destinationAddress);
    return in;
  };
  struct Case {
    const char* label;
    uint32_t nameAddress, destinationAddress, inSize, result;
  } cases[] = {
      {"input under 12 bytes", name.address, destination.address, 11, ERROR_INVALID_PARAMETER},
      {"name not caller memory", 0x1000, destination.address, 12, ERROR_INVALID_PARAMETER},
      {"destination address 0", name.address, 0, 12, ERROR_INVALID_PARAMETER},
      {"name not terminated in its block", unterminated.address, destination.address, 12, ERROR_INVALID_PARAMETER},
      {"destination over 259 characters", name.address, longText.address, 12, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = request(first_, c.nameAddress, c.destinationAddress);
    EXPECT_W32(Code(CONTROL_COPY_FILE, in->address, c.inSize, 0, 0), c.result);
    EXPECT_FALSE(fs::exists(Host("OUT.DOC")));
  }
  EXPECT_W32(Code(CONTROL_COPY_FILE, 0x1000, 12, 0, 0), ERROR_INVALID_PARAMETER);

  // The copy runs holding a slot of its own, and gives it back.
  auto good = request(first_, name.address, destination.address);
  {
    platform::Ring0Scope ring0;
    driverState.threadSlots = ThreadSlots{};
  }
  ScriptVolume(first_);
  Script::holdRead = true;
  uint32_t result = 0xFFFF;
  vmm::ThreadHandle copier = 0;
  std::thread copy([&] {
    {
      platform::Ring0Scope ring0;
      copier = vmm::Get_Cur_Thread_Handle();
    }
    result = Code(CONTROL_COPY_FILE, good->address, 12, 0, 0);
  });
  Script::entered.acquire();
  {
    platform::Ring0Scope ring0;
    EXPECT_NE(FindThreadSlot(copier), NO_SLOT) << "the copy runs without a thread slot";
  }
  Script::proceed.release();
  copy.join();
  EXPECT_W32(result, 0);
  EXPECT_EQ(HostContent("OUT.DOC"), "restored");
  {
    platform::Ring0Scope ring0;
    EXPECT_EQ(driverState.threadSlots.freeMask, 0xFFFFFFFFu) << "the slot was not given back";
  }

  // All 32 held: 5, before anything is opened.
  fs::remove(Host("OUT.DOC"));
  {
    platform::Ring0Scope ring0;
    for (uint32_t i = 0; i < 32; ++i) ASSERT_NE(ClaimSlot(0x5000 + i), NO_SLOT);
  }
  Script::Reset();
  EXPECT_W32(Code(CONTROL_COPY_FILE, good->address, 12, 0, 0), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(Host("OUT.DOC")));
  EXPECT_TRUE(Script::seeks.empty()) << "the store was touched";
  {
    platform::Ring0Scope ring0;
    ReleaseSlot(17);
  }
  EXPECT_W32(Code(CONTROL_COPY_FILE, good->address, 12, 0, 0), 0) << "a freed slot is used again";
  EXPECT_EQ(HostContent("OUT.DOC"), "restored");
}

}  // namespace
}  // namespace vaultix
