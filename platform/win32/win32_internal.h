// Private parts of the ring-3 file API, grouped by the file that defines
// them: path resolution (paths.cpp), the handle table (handle_table.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ifs/ioreq.h"
#include "platform/win32/win32_api.h"

namespace vaultix::win32 {

// Records a failure as the thread's last error; answers the given value so
// that a call can `return Fail(code, FALSE)`.
template <typename T>
T Fail(uint32_t error, T result) {
  SetLastError(error);
  return result;
}

// A request block with every field zero and the process id set.
ifs::ioreq NewRequest();

// ---- paths.cpp -------------------------------------------------------------

// What a call accepts in a name.
struct NameRules {
  bool wildcards = false;          // * and ? in the last component
  bool trailingSeparator = false;  // "X:\dir\" (the calls that take a directory)
};

// A path resolved to its drive and its parsed form.
struct ResolvedPath {
  uint32_t drive = 0;      // 1 (A:) to 26 (Z:)
  std::string full;        // "X:\A\B", normalised, OEM
  bool wildcards = false;  // the last component holds * or ?
  std::vector<uint8_t> storage;
  ifs::ParsedPath* parsed() { return reinterpret_cast<ifs::ParsedPath*>(storage.data()); }
};

// Resolves `path` against the current directory and builds its parsed
// path. Answers 0, or 87 (null), 3 (empty, UNC), 123 (bad name), 206 (too
// long); nothing is sent.
uint32_t ResolvePath(const char* path, NameRules rules, ResolvedPath& out);

// The current directory ("X:\..."), and replacing it with a resolved one.
std::string CurrentDirectory();
void SetCurrentDirectoryText(const std::string& full);

// ---- handle_table.cpp ---------------------------------------------------------

enum class HandleKind : uint8_t { File, Device, Find };

// One open (of a file or device) or one search: what every handle
// duplicated from it shares. drive, fsdHandle and sfn never change after
// the open; position, handles and inFlight are guarded by the table's lock.
struct OpenObject {
  HandleKind kind = HandleKind::File;
  uint32_t drive = 0;      // file and find
  uint32_t fsdHandle = 0;  // ir_fh of the file system, find handle, or VWIN32 device handle
  uint32_t sfn = 0;        // the open's system file number (ir_sfn)
  uint32_t position = 0;   // file: the position that ReadFile and WriteFile use
  uint32_t handles = 0;    // live handles of this open
  uint32_t inFlight = 0;   // calls using it right now
};

using OpenRef = std::shared_ptr<OpenObject>;

// A new open object of `kind`, not yet in the table, with a fresh sfn.
OpenRef NewOpen(HandleKind kind, uint32_t drive, uint32_t fsdHandle);

// Enters a handle for `open`. Answers it, or 0 when the table is full.
HANDLE AddHandle(const OpenRef& open);

// A call's use of one open: keeps it from being finally closed while the
// call runs. Release() ends the use; when it was the last use of an open
// without handles, the final close is sent and its result answered.
class OpenUse {
 public:
  OpenUse() = default;
  ~OpenUse() { Release(); }
  OpenUse(const OpenUse&) = delete;
  OpenUse& operator=(const OpenUse&) = delete;
  OpenUse(OpenUse&& other) noexcept : open_(std::move(other.open_)) {}

  // Takes over a use counted already (under the table's lock); the use
  // must be empty.
  void Adopt(OpenRef open) { open_ = std::move(open); }

  OpenObject* operator->() const { return open_.get(); }
  const OpenRef& ref() const { return open_; }
  explicit operator bool() const { return open_ != nullptr; }
  uint32_t Release();

 private:
  OpenRef open_;
};

// Starts a use of the open behind `handle`. Answers 0, or 6 when `handle`
// is not live or not of `kind` (for files: 1 when it is a device handle).
uint32_t UseHandle(HANDLE handle, HandleKind kind, OpenUse& use);

// Removes `handle` from the table and starts a use of its open (so that the
// caller can send the handle's own close before the final one). Answers 0,
// or 6 when `handle` is not live or of a kind this call may not close
// (files, devices, finds say which it may).
uint32_t TakeHandle(HANDLE handle, bool files, bool devices, bool finds, OpenUse& use);

// Adds a second handle of the open behind `handle`. Answers 0 and *out, or
// 6, or 4 (table full).
uint32_t DuplicateOf(HANDLE handle, HANDLE* out);

// The kept position of a file open, and setting it.
uint32_t PositionOf(const OpenObject& open);
void SetPosition(OpenObject& open, uint32_t position);

// Opens the device named after "\\.\" and enters a handle for it; sets the
// last error as CreateFile does. Defined in device_api.cpp.
HANDLE OpenDeviceHandle(const char* deviceName);

// Sends the final close of an open (IFSFN_CLOSE with CLOSE_FINAL, IFSFN_FINDCLOSE,
// or VWIN32's close). Defined with the calls in file_api.cpp.
uint32_t SendFinalClose(const OpenObject& open);

}  // namespace vaultix::win32
