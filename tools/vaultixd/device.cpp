/*
 * Adds to the driver client what the daemon's requests need: finding an attached volume, reading
 * its settings, naming it for display and reading the machine's live files. FindVolume lists the
 * volumes anew on each call, so a record it returns is a snapshot that a later detach outdates.
 * The two read methods answer 0 or an error code.
 */
#include "tools/vaultixd/device.h"

#include <cstring>

#include "platform/win32_errors.h"
#include "tools/control/pg_store_path.h"

namespace vaultix::daemon {

using control::Json;

int64_t UnixOf(uint64_t fileTime) {
  if (fileTime == kNever) return -1;
  if (fileTime == 0) return 0;
  // File times count 100 ns ticks from 1601, so the quotient is seconds, and the constant is the
  // seconds from 1601 to 1970. For example, 116444736010000000 gives 11644473601 and then 1.
  return static_cast<int64_t>(fileTime / 10000000ull) - 11644473600ll;
}

// The low half comes first: {2, 1} gives 4294967298.
uint64_t StampOf(const EntryInfo& e) { return uint64_t{e.stamp[0]} | (uint64_t{e.stamp[1]} << 32); }

// The bound matters for a name that fills the whole field without a terminator.
std::string NameOf(const EntryInfo& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

// The prefix is 8 characters with its backslash; a shorter name, such as "DELETED" alone, does not
// match.
bool IsDeletedName(const std::string& name) { return control::UpperAscii(name.substr(0, 8)) == "DELETED\\"; }

bool Device::Open(std::string* error) {
  if (uint32_t code = DriverClient::Open()) {
    *error = "the driver's device \\\\.\\VAULTIX does not open (" + control::CodeName(code) + ": " +
             control::CodeMessage(code) + "): is VAULTIX.VXD loaded by machine.ini?";
    return false;
  }
  return true;
}

std::optional<VolumeRecord> Device::FindVolume(const Json& which, platform::Failure* refusal) {
  std::vector<VolumeRecord> volumes;
  if (uint32_t r = List(&volumes)) {
    *refusal = {r, "listing the volumes failed"};
    return std::nullopt;
  }
  for (const VolumeRecord& v : volumes) {
    if (which.is_number_unsigned() && v.handle == which.get<uint32_t>()) return v;
    if (which.is_string() && control::UpperAscii(which.get<std::string>()) == control::UpperAscii(v.path)) return v;
  }
  *refusal = {ERROR_INVALID_HANDLE, "no attached store is " + which.dump()};
  return std::nullopt;
}

std::string Device::ShownPath(const VolumeRecord& v) {
  auto known = pgStorePaths_.find(v.handle);
  // The path as attached was refused had it held a password: it is shown
  // as given, so that it names the store when it is sent back.
  if (known != pgStorePaths_.end()) return known->second;
  return control::IsPgStorePath(v.path) ? control::RedactedPgStorePath(v.path) : std::string(v.path);
}

uint32_t Device::ReadSettings(const VolumeRecord& v, store_config::ConfigSettings* settings) {
  std::string bytes;
  if (uint32_t r = ReadEntry(v, "$CFG", &bytes)) return r;
  store_config::Status s =
      store_config::ReadConfig(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), settings);
  return s.ok() ? 0 : ERROR_INVALID_PARAMETER;
}

uint32_t Device::ReadLive(const std::string& dosPath, std::string* content) {
  content->clear();
  // Sharing for read and write lets a file be read while another program has it open for writing.
  win32::HANDLE h = win32::CreateFile(dosPath.c_str(), win32::GENERIC_READ,
                                      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, win32::OPEN_EXISTING);
  if (h == win32::INVALID_HANDLE_VALUE) return win32::GetLastError();
  std::string chunk(kEntryChunk, '\0');
  uint32_t r = 0;
  for (;;) {
    win32::DWORD n = 0;
    if (!win32::ReadFile(h, chunk.data(), kEntryChunk, &n)) {
      // Fetched before CloseHandle, which could replace it. `content` keeps the part read so far,
      // so callers must go by the returned code.
      r = win32::GetLastError();
      break;
    }
    if (n == 0) break;
    content->append(chunk.data(), n);
  }
  win32::CloseHandle(h);
  return r;
}

bool Device::MachineFileExists(const std::string& dosPath) {
  return win32::GetFileAttributes(dosPath.c_str()) != win32::INVALID_FILE_ATTRIBUTES;
}

}  // namespace vaultix::daemon
