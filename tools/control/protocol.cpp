/*
 * Carries JSON objects, one to a line, over a Unix stream socket, and puts error codes and store
 * holders into words. CallDaemon is the whole client path: it picks time limits from the request,
 * connects, sends one line and waits for one line back. Lines come in through ReadLineUntil, which
 * leaves bytes past the newline in the caller's buffer, so a descriptor must be read with the same
 * buffer each time. ParseObject checks size, nesting and shape for requests and answers alike.
 * SetCallTimeout changes state shared by the whole process and so affects every later CallDaemon.
 */
#include "tools/control/protocol.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/win32_errors.h"
#include "providers/dir_store/dir_store.h"
#include "providers/vol_store/vol_store.h"

namespace vaultix::control {

// The platform's table is asked first and the switch fills its gaps. A code known to neither still
// gets a usable name: 9999 gives ERROR_9999.
std::string CodeName(uint32_t code) {
  if (const char* name = Win32ErrorName(code)) return name;
  // Codes the engine and the daemon answer that the platform's table does
  // not name.
  switch (code) {
    case ERROR_BUSY:
      return "ERROR_BUSY";
    case 12:
      return "ERROR_INVALID_ACCESS";
    case 13:
      return "ERROR_INVALID_DATA";
    case 24:
      return "ERROR_BAD_LENGTH";
    case 31:
      return "ERROR_GEN_FAILURE";
    case 38:
      return "ERROR_HANDLE_EOF";
    case 39:
      return "ERROR_HANDLE_DISK_FULL";
    case 111:
      return "ERROR_BUFFER_OVERFLOW";
    case 112:
      return "ERROR_DISK_FULL";
    case 122:
      return "ERROR_INSUFFICIENT_BUFFER";
    case 131:
      return "ERROR_NEGATIVE_SEEK";
    case 145:
      return "ERROR_DIR_NOT_EMPTY";
    case 183:
      return "ERROR_ALREADY_EXISTS";
    case 206:
      return "ERROR_FILENAME_EXCED_RANGE";
    case 234:
      return "ERROR_MORE_DATA";
    default:
      break;
  }
  return "ERROR_" + std::to_string(code);
}

std::string CodeMessage(uint32_t code) {
  // 0x8005 is 0x8000 + 5 and reads "Ring-0 file error 5: Access is denied." The remainder is at
  // most 0x7FFF, so the call recurses only once.
  if (code >= 0x8000 && code <= 0xFFFF) {
    return "Ring-0 file error " + std::to_string(code - 0x8000) + ": " + CodeMessage(code - 0x8000);
  }
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case 1:
      return "Incorrect function.";
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 4:
      return "The system cannot open the file: too many open files.";
    case 5:
      return "Access is denied.";
    case 6:
      return "The handle is invalid.";
    case 8:
      return "Not enough memory is available to process this command.";
    case 12:
      return "The access code is invalid.";
    case 13:
      return "The data is invalid.";
    case 15:
      return "The system cannot find the drive specified.";
    case 17:
      return "The system cannot move the file to a different disk drive.";
    case 18:
      return "There are no more files.";
    case 19:
      return "The media is write protected.";
    case 24:
      return "The program issued a command but the command length is incorrect.";
    case 21:
      return "The device is not ready.";
    case 31:
      return "A device attached to the system is not functioning.";
    case 32:
      return "The process cannot access the file because it is being used by another process.";
    case 33:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case 38:
      return "Reached the end of the file.";
    case 39:
      return "The disk is full.";
    case 80:
      return "The file exists.";
    case 82:
      return "The directory or file cannot be created.";
    case 87:
      return "The parameter is incorrect.";
    case 111:
      return "The buffer is too small for the answer.";
    case 112:
      return "There is not enough space on the disk.";
    case 122:
      return "The data area passed to a system call is too small.";
    case 123:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case 131:
      return "An attempt was made to move the file pointer before the beginning of the file.";
    case 145:
      return "The directory is not empty.";
    case ERROR_BUSY:
      return "The requested resource is in use.";
    case 183:
      return "Cannot create a file when that file already exists.";
    case 206:
      return "The filename or extension is too long.";
    case 234:
      return "More data is available.";
    case 1113:
      return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case 1114:
      return "A dynamic link library (DLL) initialization routine failed.";
    default:
      return "Win32 error " + std::to_string(code) + ".";
  }
}

std::string StoreHolderRecordPath(std::string store, uint32_t type, char separator) {
  // For other volume types the suffix is joined straight to the store's own name, so the record
  // lies beside the store instead of inside it.
  if (type != dirstore::kVolumeType) return store + volstore::kHolderRecordSuffix;
  // The lock file at the store folder's root; a drive's root ("S:\\") keeps
  // its separator.
  const size_t keep = separator == '\\' ? 3 : 1;
  while (store.size() > keep && store.back() == separator) store.pop_back();
  // A root kept its separator in the trimming, so it must not get a second one: "/" and "/a//"
  // lead to "/" and "/a/" before the file name.
  if (store.back() != separator) store += separator;
  return store + dirstore::kLockFileName;
}

// Reads key=value lines. Unknown keys and lines without = are skipped, and of a repeated key the
// last one counts.
std::string DescribeStoreHolder(std::string_view record) {
  std::string pid, program, host;
  while (!record.empty()) {
    size_t end = record.find('\n');
    std::string_view line = record.substr(0, end);
    // The last line may lack its newline; the record then becomes empty, which ends the loop.
    record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "pid") pid = value;
    if (key == "program") program = value;
    if (key == "host") host = value;
  }
  // Without a pid made of digits alone nothing else in the record is used. With pid=812, program=x
  // and host=h the text is "x (pid 812 on h)".
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "another engine";
  std::string text = (program.empty() ? std::string("a process") : program) + " (pid " + pid;
  if (!host.empty()) text += " on " + host;
  return text + ")";
}

Json Success(Json results) {
  Json response = Json::object();
  response["ok"] = true;
  // Results that are no object, such as null, add nothing and the answer is just ok. Members are
  // copied after ok is set, so one named "ok" would replace it.
  if (results.is_object()) {
    for (auto it = results.begin(); it != results.end(); ++it) response[it.key()] = it.value();
  }
  return response;
}

// Name and message both follow from the code, so a caller supplies only the code and what is
// particular to this failure.
Json Failure(uint32_t code, std::string_view detail) {
  return Json{{"ok", false},
              {"code", code},
              {"name", CodeName(code)},
              {"message", CodeMessage(code)},
              {"detail", std::string(detail)}};
}

// Counts open brackets without building a value: [[1]] reaches depth 2, so it passes a limit of 2
// and fails a limit of 1. Brackets inside strings do not count. Whether the brackets pair up is
// left to the JSON parser.
bool NestingWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 condition keeps the unsigned counter from wrapping on a stray closing
      // bracket.
      --depth;
    }
  }
  return true;
}

// *object is written only on success, and *error only on failure. The size test comes first, so
// the scan and the parser work on bounded input.
bool ParseObject(std::string_view line, Json* object, std::string* error) {
  if (line.size() > kMaxLineBytes) {
    *error = "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
    return false;
  }
  // Copying, comparing and destroying a parsed value recurse into it: too
  // deep a line is refused before it becomes one.
  if (!NestingWithin(line, kMaxNestingDepth)) {
    *error = "the line nests arrays and objects deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    return false;
  }
  // With exceptions off, bad JSON comes back as a discarded value, which the next test turns into
  // an error text.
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
  // Parsed into a local value, so *request keeps its old content when "op" is absent, empty or not
  // a string.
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
  // Without indentation, and with newlines inside strings escaped, the only real newline is the
  // one that ends the line. The replace handler substitutes invalid UTF-8, where dump would
  // otherwise throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

ReadResult ReadLineUntil(int fd, std::string* buffer, std::string* line, std::string* error,
                         Clock::time_point deadline) {
  const std::string tooLong = "a line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
  for (;;) {
    // The buffer is searched before anything is read, because an earlier read may have brought
    // more than one line. From "A\nB" the call returns A and leaves B for the next one.
    size_t newline = buffer->find('\n');
    if (newline != std::string::npos) {
      if (newline > kMaxLineBytes) {
        *error = tooLong;
        return ReadResult::kTooLong;
      }
      *line = buffer->substr(0, newline);
      buffer->erase(0, newline + 1);
      return ReadResult::kLine;
    }
    // Tested before each read, so a line that never ends can outgrow the limit by at most one
    // chunk of 4096 bytes.
    if (buffer->size() > kMaxLineBytes) {
      *error = tooLong;
      return ReadResult::kTooLong;
    }
    // The largest time point stands for no deadline: poll is skipped and read itself does the
    // waiting.
    if (deadline != Clock::time_point::max()) {
      // Rounding up matters: with 0.4 ms left, rounding down would give 0 and report a time-out
      // too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        *error = "no complete line arrived in time";
        return ReadResult::kTimedOut;
      }
      pollfd readable{fd, POLLIN, 0};
      // The wait is capped so that it fits poll's int. A wake-up without data only leads back to
      // the deadline test.
      const int ready = poll(&readable, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready < 0 && errno != EINTR) {
        *error = std::string("poll: ") + strerror(errno);
        return ReadResult::kFailed;
      }
      if (ready <= 0) continue;  // the deadline is checked again
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      *error = std::string("read: ") + strerror(errno);
      return ReadResult::kFailed;
    }
    // An end of stream between lines is a normal end; with part of a line in the buffer it is a
    // failure.
    if (n == 0) {
      if (!buffer->empty()) {
        *error = "the stream ended inside a line";
        return ReadResult::kFailed;
      }
      return ReadResult::kEnd;
    }
    buffer->append(chunk, static_cast<size_t>(n));
  }
}

// Folds the results into 1 for a line, 0 for a normal end and -1 for an error. A time-out cannot
// occur, as no deadline is set.
int ReadLine(int fd, std::string* buffer, std::string* line, std::string* error) {
  switch (ReadLineUntil(fd, buffer, line, error, Clock::time_point::max())) {
    case ReadResult::kLine:
      return 1;
    case ReadResult::kEnd:
      return 0;
    default:
      return -1;
  }
}

// send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into an error return where SIGPIPE could end the process. On failure errno is left
// for Call to examine.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// When set, it replaces both limits for all operations; when empty, TimeoutsFor chooses by
// operation.
std::optional<std::chrono::milliseconds> callTimeout;

bool IsLongOperation(const std::string& op) {
  for (const char* name : {"verify", "restore", "deleted", "deleted-purge", "stats", "attach", "resync", "protected"}) {
    if (op == name) return true;
  }
  return false;
}

// Whole seconds are written without a fraction: 2000 ms is "2 s" and 1500 ms is "1.5 s".
std::string SecondsText(std::chrono::milliseconds t) {
  char text[32];
  if (t.count() % 1000 == 0)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(t.count() / 1000));
  else
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(t.count()) / 1000);
  return text;
}

// 1500 ms becomes 1 s and 500000 µs. Only connecting and sending are bounded by this; the wait for
// an answer is bounded by the deadline in ReadLineUntil.
void SetSendTimeout(int fd, std::chrono::milliseconds t) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(t.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1000;  // 0 would mean never
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

Timeouts TimeoutsFor(const Json& request) {
  Timeouts t;
  if (callTimeout) return {*callTimeout, *callTimeout};
  // A request that is no object cannot be searched for "op" and gets the default limits.
  const auto op = request.is_object() ? request.find("op") : request.end();
  if (op != request.end() && op->is_string() && IsLongOperation(op->get<std::string>())) t.answer = kLongAnswerTimeout;
  return t;
}

void SetCallTimeout(std::optional<std::chrono::milliseconds> timeout) { callTimeout = timeout; }

Client::~Client() { Close(); }

// May be called repeatedly. The buffer is emptied too, so bytes left from one connection cannot
// pass for an answer on the next.
void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool Client::Connect(const std::string& path, std::string* error, std::chrono::milliseconds timeout) {
  Close();
  timedOut_ = false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero has to fit as well: Linux has 108 bytes here, so 107 characters are the
  // most a path can have.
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
  // A Unix socket's connect waits while the listener's backlog is full, up
  // to the send time-out, and then fails with EAGAIN.
  SetSendTimeout(fd_, timeout);
  int r;
  do {
    r = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // errno has to be read before Close, which may change it.
    timedOut_ = errno == EAGAIN;
    *error = timedOut_ ? "the daemon did not answer in time: its socket " + path + " took no connection within " +
                             SecondsText(timeout)
                       : "cannot connect to " + path + ": " + strerror(errno);
    Close();
    return false;
  }
  return true;
}

bool Client::Call(const Json& request, Json* response, std::string* error, std::chrono::milliseconds timeout) {
  timedOut_ = false;
  if (fd_ < 0) {
    *error = "not connected";
    return false;
  }
  // The deadline is set before sending, so time spent on the request is taken from the time left
  // for the answer.
  const Clock::time_point deadline = Clock::now() + timeout;
  SetSendTimeout(fd_, timeout);
  const bool sent = WriteAll(fd_, FormatLine(request));
  // Saved at once, because the read below may overwrite errno before the message is built.
  const int sendError = errno;
  std::string line;
  ReadResult r;
  if (!sent) {
    // A daemon that refused the request before reading all of it may have
    // said why; its answer is then waiting.
    std::string ignored;
    r = ReadLineUntil(fd_, &buffer_, &line, &ignored, Clock::now() + std::chrono::milliseconds(200));
    if (r != ReadResult::kLine) {
      timedOut_ = sendError == EAGAIN;
      *error = timedOut_ ? "the daemon did not answer in time: it took no request within " + SecondsText(timeout)
                         : std::string("cannot send the request: ") + strerror(sendError);
      Close();
      return false;
    }
  } else {
    r = ReadLineUntil(fd_, &buffer_, &line, error, deadline);
  }
  // Closing here is needed: an answer arriving late on an open connection would be taken for the
  // reply to the next request.
  if (r == ReadResult::kTimedOut) {
    timedOut_ = true;
    *error = "the daemon did not answer in time (within " + SecondsText(timeout) + ")";
    Close();
    return false;
  }
  if (r == ReadResult::kEnd) {
    *error = "the daemon closed the connection without an answer";
    return false;
  }
  // ReadLineUntil has already filled *error for a line too long or a failed read.
  if (r != ReadResult::kLine) return false;
  std::string why;
  if (!ParseObject(line, response, &why)) {
    *error = "the daemon's answer is unusable: " + why;
    return false;
  }
  return true;
}

std::string SocketPath(const std::string& machineDir) { return machineDir + "/" + kSocketName; }

// Every call uses a connection of its own, closed when client goes out of scope. Connecting and
// answering have separate limits, so a call can last as long as both together.
bool CallDaemon(const std::string& machineDir, const Json& request, Json* response, std::string* error,
                bool* timedOut) {
  const Timeouts t = TimeoutsFor(request);
  Client client;
  bool ok = client.Connect(SocketPath(machineDir), error, t.connect) && client.Call(request, response, error, t.answer);
  // Reported only for a failed call, so callers can tell a slow daemon from one that is absent or
  // refuses.
  if (timedOut != nullptr) *timedOut = !ok && client.TimedOut();
  return ok;
}

std::string BytesText(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Stops at the last unit: 1536 gives "1.5 KiB", while 2048 TiB stays "2048.0 TiB".
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  // Below 1024 the integer itself is printed, without a decimal place.
  if (u == 0) return std::to_string(bytes) + " bytes";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

}  // namespace vaultix::control
