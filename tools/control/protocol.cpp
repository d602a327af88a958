#include "tools/control/protocol.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store.h"
#include "providers/vol_store/vol_store.h"

namespace vaultix::control {

std::string CodeName(uint32_t code) {
  if (const char* name = Win32ErrorName(code)) return name;
  return "ERROR_" + std::to_string(code);
}

std::string CodeMessage(uint32_t code) {
  if (code >= 0x8000 && code <= 0xFFFF) {
    return "Ring-0 file error " + std::to_string(code - 0x8000) + ": " + CodeMessage(code - 0x8000);
  }
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 1: return "Incorrect function.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 4: return "The system cannot open the file: too many open files.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough memory is available to process this command.";
    case 12: return "The access code is invalid.";
    case 13: return "The data is invalid.";
    case 15: return "The system cannot find the drive specified.";
    case 17: return "The system cannot move the file to a different disk drive.";
    case 18: return "There are no more files.";
    case 19: return "The media is write protected.";
    case 24: return "The program issued a command but the command length is incorrect.";
    case 21: return "The device is not ready.";
    case 31: return "A device attached to the system is not functioning.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 33: return "The process cannot access the file because another process has locked a portion of the file.";
    case 38: return "Reached the end of the file.";
    case 39: return "The disk is full.";
    case 80: return "The file exists.";
    case 82: return "The directory or file cannot be created.";
    case 87: return "The parameter is incorrect.";
    case 111: return "The buffer is too small for the answer.";
    case 112: return "There is not enough space on the disk.";
    case 122: return "The data area passed to a system call is too small.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 131: return "An attempt was made to move the file pointer before the beginning of the file.";
    case 145: return "The directory is not empty.";
    case 183: return "Cannot create a file when that file already exists.";
    case 206: return "The filename or extension is too long.";
    case 234: return "More data is available.";
    case 1113: return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case 1114: return "A dynamic link library (DLL) initialization routine failed.";
    default: return "Win32 error " + std::to_string(code) + ".";
  }
}

std::string StoreHolderRecordPath(std::string store, uint32_t type, char separator) {
  if (type != dirstore::kVolumeType) return store + volstore::kHolderRecordSuffix;
  // The lock file at the store folder's root; a drive's root ("S:\\") keeps
  // its separator.
  const size_t keep = separator == '\\' ? 3 : 1;
  while (store.size() > keep && store.back() == separator) store.pop_back();
  if (store.back() != separator) store += separator;
  return store + dirstore::kLockFileName;
}

std::string DescribeStoreHolder(std::string_view record) {
  std::string pid, program, host;
  while (!record.empty()) {
    size_t end = record.find('\n');
    std::string_view line = record.substr(0, end);
    record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "pid") pid = value;
    if (key == "program") program = value;
    if (key == "host") host = value;
  }
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "another engine";
  std::string text = (program.empty() ? std::string("a process") : program) + " (pid " + pid;
  if (!host.empty()) text += " on " + host;
  return text + ")";
}

Json Success(Json results) {
  Json response = Json::object();
  response["ok"] = true;
  if (results.is_object()) {
    for (auto it = results.begin(); it != results.end(); ++it) response[it.key()] = it.value();
  }
  return response;
}

Json Failure(uint32_t code, std::string_view detail) {
  return Json{{"ok", false},
              {"code", code},
              {"name", CodeName(code)},
              {"message", CodeMessage(code)},
              {"detail", std::string(detail)}};
}

bool ParseObject(std::string_view line, Json* object, std::string* error) {
  if (line.size() > kMaxLineBytes) {
    *error = "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    return false;
  }
  Json parsed = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    *error = "the line is not JSON";
    return false;
  }
  if (!parsed.is_object()) {
    *error = "the line is JSON but not an object";
    return false;
  }
  *object = std::move(parsed);
  return true;
}

bool ParseRequest(std::string_view line, Json* request, std::string* error) {
  Json parsed;
  if (!ParseObject(line, &parsed, error)) return false;
  auto op = parsed.find("op");
  if (op == parsed.end() || !op->is_string() || op->get<std::string>().empty()) {
    *error = "the request has no \"op\" string";
    return false;
  }
  *request = std::move(parsed);
  return true;
}

std::string FormatLine(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

int ReadLine(int fd, std::string* buffer, std::string* line, std::string* error) {
  for (;;) {
    size_t newline = buffer->find('\n');
    if (newline != std::string::npos) {
      *line = buffer->substr(0, newline);
      buffer->erase(0, newline + 1);
      return 1;
    }
    if (buffer->size() > kMaxLineBytes) {
      *error = "a line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
      return -1;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("read: ") + strerror(errno);
      return -1;
    }
    if (n == 0) {
      if (!buffer->empty()) {
        *error = "the stream ended inside a line";
        return -1;
      }
      return 0;
    }
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool Client::Connect(const std::string& path, std::string* error) {
  Close();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path " + path + " is too long for a Unix socket";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot connect to " + path + ": " + strerror(errno);
    Close();
    return false;
  }
  return true;
}

bool Client::Call(const Json& request, Json* response, std::string* error) {
  if (fd_ < 0) {
    *error = "not connected";
    return false;
  }
  if (!WriteAll(fd_, FormatLine(request))) {
    *error = std::string("cannot send the request: ") + strerror(errno);
    return false;
  }
  std::string line;
  int r = ReadLine(fd_, &buffer_, &line, error);
  if (r == 0) {
    *error = "the daemon closed the connection without an answer";
    return false;
  }
  if (r < 0) return false;
  std::string why;
  if (!ParseObject(line, response, &why)) {
    *error = "the daemon's answer is unusable: " + why;
    return false;
  }
  return true;
}

std::string SocketPath(const std::string& machineDir) { return machineDir + "/" + kSocketName; }

bool CallDaemon(const std::string& machineDir, const Json& request, Json* response, std::string* error) {
  Client client;
  if (!client.Connect(SocketPath(machineDir), error)) return false;
  return client.Call(request, response, error);
}

}  // namespace vaultix::control
