// The control protocol between the `vaultix` command and the daemon
// `vaultixd`, over the daemon's Unix stream socket <machine>/vaultixd.sock
// (mode 0600; the daemon answers only peers of its own uid).
//
// Framing: one JSON object per line (UTF-8, '\n'-terminated, no newline
// inside the object), at most kMaxLineBytes per line and at most
// kMaxNestingDepth levels of arrays and objects. A client sends one
// request line and reads one response line; it may send further requests
// on the same connection. A line that is not a JSON object with a string
// "op", or nests too deep, is answered with code 87 and the connection
// stays usable; a line over kMaxLineBytes is answered with code 87 and the
// connection is closed (the rest of the line is not read).
//
// The daemon serves a limited number of connections at once, in all and
// per client process; a connection over either limit gets one refusal line
// (code 170, ERROR_BUSY) and is closed. A connection that sends no
// complete request for the daemon's idle time is closed without a word.
// Clients wait a limited time for the connection and for each answer
// (TimeoutsFor).
//
// Request:  {"op": "<name>", <arguments>, "progressToken"?: "<text>"}
//   (a progressToken is the client's name for the request's work in the
//   answers of "progress", so that it follows its own request and not one
//   it waits behind)
// Response: {"ok": true, <results>}
//       or  {"ok": false, "code": <Win32 code>, "name": "ERROR_...",
//            "message": "<what the code means>", "detail": "<what failed>"}
// Codes at or above 0x8000 are ring-0 file errors: the file system's code
// plus 0x8000 (the message says so).
//
// Volume types travel as numbers (1 directory store, 2 volume store) and
// are shown by name ("dir", "vol"). Times are Win32 file times (100 ns
// since 1601, u64) with a Unix-seconds twin ("...Unix"); 0xFFFFFFFFFFFFFFFF
// means never. DOS paths are "C:\DIR\F.TXT".
//
// Operations (arguments -> results):
//   ping                        -> pid, machine (folder), signature {version,
//                                  value}, drives [{letter, hostDir}],
//                                  mount {drive, mountpoint} or null,
//                                  stagingDrive ("" when none)
//   list                        -> volumes [{handle, type, typeName,
//                                  providerVolume, parameter, path}]
//   attach {path, type, parameter?}       -> handle            (code 3)
//   detach {handle} | {path}              -> handle            (code 4)
//   exclude-add {path} / exclude-remove {path}                 (codes 6, 7)
//   enable {state: "on"|"off"|"status"}   -> enabled (bool)    (code 10)
//   where {path}                -> copies [{handle, store, deleted, name,
//                                  size, attributes, stamp, stampUnix}] (code 8;
//                                  no copy answers ok with an empty list)
//   restore {handle, entry, destination, overwrite?, folders?} (code 9)
//                                  destination: a DOS path, or a host path
//                                  (starting with '/'). When the machine has
//                                  a staging drive the entry is copied out
//                                  there first and then written to the
//                                  destination: through the machine's file
//                                  API when it lies on a drive (so the engine
//                                  sees the write and updates store copies),
//                                  else to the host file. An existing
//                                  destination answers 80 unless overwrite.
//                                  The destination's folder must exist (3),
//                                  unless folders names a folder of the
//                                  destination's kind, existing, below which
//                                  the missing ones are made.
//                               -> destination, bytes
//   copies {path, deleted?}     -> copies [as where, each with its path]:
//                                  every live copy (or latest deleted one)
//                                  whose file lies below the DOS folder path
//   deleted {store?}            -> stores [{handle, path, keepSeconds,
//                                  entries [{name, path, size, stamp,
//                                  stampUnix, purgeLimit, purgeLimitUnix}]}]
//                                  store: a handle or a store path; every
//                                  attached store when absent.
//                                  purgeLimit = stamp + keepSeconds: the
//                                  quota purge deletes an entry only while
//                                  its limit lies ahead; once passed, the
//                                  entry stays.
//   stats                       -> stores [{handle, path, liveBytes,
//                                  liveEntries, deletedBytes, deletedEntries,
//                                  totalKB, usedKB, quotaPercent,
//                                  usedPercent, workDelayMs, keepSeconds,
//                                  nextPurge, nextPurgeUnix, unknown?}]
//                                  a figure that cannot be read is left
//                                  out and named in unknown {name: why}
//   status                      -> enabled, healthy, problems [line],
//                                  trackedFiles, handleEntries,
//                                  queued {ready, waiting, idle},
//                                  nextPurgeDue, copiesBehind, volumes
//                                  [{handle, path, type, typeName,
//                                  updateCount, nextPurge, copiesBehind,
//                                  lastError, lastErrorName?, health}],
//                                  mount (the engine's statistics, a
//                                  vendor code; health as
//                                  tools/vaultixd/store_health.h gives it;
//                                  healthy: protection on and every store
//                                  ok)
//   verify                      -> drift (bool), checked, pendingWork,
//                                  problems [{handle, store, name, path,
//                                  kind, detail}] with kind one of
//                                  "missing-live", "size", "content",
//                                  "marked", "unreadable"
//   progress                    -> work: null when no request is being
//                                  performed, else {op, token, files, bytes,
//                                  filesTotal, bytesTotal, totalComplete,
//                                  seconds} of the one being performed now;
//                                  answered at once, not queued behind it.
//                                  verify counts the protected files checked
//                                  and their bytes, deleted-purge the
//                                  deleted copies gone through; the totals
//                                  count what is listed so far, final once
//                                  totalComplete. Other requests count none.
//   shutdown                    -> answered, then the daemon stops
//                                  (as on SIGTERM)
// The raw provider gateway (control code 5) is not an operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vaultix::control {

using Json = nlohmann::json;

inline constexpr size_t kMaxLineBytes = 1 << 20;
inline constexpr size_t kMaxNestingDepth = 64;
// The answer to a connection over the daemon's limits.
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr const char* kSocketName = "vaultixd.sock";
inline constexpr const char* kLockName = "vaultixd.lock";
inline constexpr const char* kPidName = "vaultixd.pid";
inline constexpr const char* kLogName = "vaultixd.log";
// The machine folder's folder of the scanner's data (its signature file).
inline constexpr const char* kScannerFolderName = "scanner";

// A byte count for people: bytes, or KiB, MiB, GiB, TiB with one decimal
// ("1.5 MiB"), as the daemon's messages and the command print it.
std::string BytesText(uint64_t bytes);

// What a Win32 code means, as one sentence ("The system cannot find the
// file specified."); codes with bit 15 are described as ring-0 file errors
// of the code below it. Never empty.
std::string CodeMessage(uint32_t code);
// The code's symbolic name ("ERROR_FILE_NOT_FOUND"); every code the engine
// and the daemon answer has one; "ERROR_<n>" for any other.
std::string CodeName(uint32_t code);

// Who holds a store, from the holder record that the store's provider
// writes while it holds the store (lines "pid=", "program=", "host="):
// "vaultixd (pid 1234 on box)". "another engine" when the record says
// nothing usable (it is being written, or was emptied as the holder let go).
std::string DescribeStoreHolder(std::string_view record);

// Where the provider of a store of `type` (the directory or the volume
// store) keeps that record for the store at `store`: a DOS path when
// `separator` is '\\', a host path when it is '/'.
std::string StoreHolderRecordPath(std::string store, uint32_t type, char separator);

// {"ok": true} merged with `results` (an object, or null for none).
Json Success(Json results = nullptr);
// The failure response for `code`, with `detail` saying what failed.
Json Failure(uint32_t code, std::string_view detail);

// Whether no array or object in `text`, read as JSON, lies more than
// `maxDepth` levels deep (brackets inside strings do not count). One pass
// without recursion, so that it can guard the recursive parts of parsing
// and of handling parsed values; for text that is no JSON the answer only
// bounds how deep a parser could go before it fails.
bool NestingWithin(std::string_view text, size_t maxDepth);

// One line of text (without its '\n') into a JSON object. Answers true with
// *object set; false with *error saying why (not JSON, not an object, too
// long, nested deeper than kMaxNestingDepth). ParseRequest additionally
// demands a string "op".
bool ParseObject(std::string_view line, Json* object, std::string* error);
bool ParseRequest(std::string_view line, Json* request, std::string* error);

// The line to send for `object`: compact JSON and '\n'. Strings that are
// not valid UTF-8 are written with replacement characters.
std::string FormatLine(const Json& object);

using Clock = std::chrono::steady_clock;

enum class ReadResult { kLine, kEnd, kFailed, kTooLong, kTimedOut };
// Reads one '\n'-terminated line from `fd` through `buffer` (bytes after
// the line stay in it for the next call), waiting for data until
// `deadline`. kLine with *line set; kEnd at the end of the stream; kTooLong
// once the line is known to exceed kMaxLineBytes (the rest of it is not
// read); kTimedOut when the deadline passes first; kFailed on a read error
// or a stream that ends inside a line. *error says why for all but kLine
// and kEnd.
ReadResult ReadLineUntil(int fd, std::string* buffer, std::string* line, std::string* error,
                         Clock::time_point deadline);
// ReadLineUntil without a deadline: 1 with *line set, 0 at the end of the
// stream, -1 otherwise (with *error).
int ReadLine(int fd, std::string* buffer, std::string* line, std::string* error);
// Writes all of `text`; false on an error.
bool WriteAll(int fd, std::string_view text);

// How long a client waits for a daemon: for its socket to take the
// connection, and for the answer to each request once it is sent.
struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds answer{30000};
};
// The answer time-out of operations that walk whole stores or copy files
// (verify, restore, deleted, deleted-purge, stats, attach). The daemon
// performs one request at a time, so a quick request waits behind a long
// one.
inline constexpr std::chrono::milliseconds kLongAnswerTimeout{15 * 60 * 1000};
// The time-outs for `request`: the process-wide ones when set
// (SetCallTimeout), else the quick or the long answer time-out by "op".
Timeouts TimeoutsFor(const Json& request);
// Makes every later CallDaemon of this process wait at most `timeout` for
// the connection and for the answer (the command's --timeout); nullopt
// goes back to TimeoutsFor's choice by operation.
void SetCallTimeout(std::optional<std::chrono::milliseconds> timeout);

// A connection to a daemon's socket.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to the socket at `path`, waiting at most `timeout` for a
  // daemon whose backlog is full. False with *error (the socket is missing,
  // nobody listens, the path is too long, the time-out passed).
  bool Connect(const std::string& path, std::string* error, std::chrono::milliseconds timeout = Timeouts().connect);
  // Sends `request` and waits at most `timeout` for its response. False
  // with *error when the connection fails, the time-out passes or the
  // answer is no JSON object; a daemon's refusal is a true result with
  // "ok": false in *response. After a time-out the connection is closed.
  bool Call(const Json& request, Json* response, std::string* error,
            std::chrono::milliseconds timeout = Timeouts().answer);
  // Whether the last Connect or Call failed because its time-out passed.
  bool TimedOut() const { return timedOut_; }
  void Close();

 private:
  int fd_ = -1;
  std::string buffer_;
  bool timedOut_ = false;
};

// The socket path of a machine folder.
std::string SocketPath(const std::string& machineDir);

// Convenience for the CLI and tests: connect to the machine's daemon, send
// one request, answer its response, within TimeoutsFor(request). False
// with *error when unreachable or when it did not answer in time (then
// *timedOut, when given, is set).
bool CallDaemon(const std::string& machineDir, const Json& request, Json* response, std::string* error,
                bool* timedOut = nullptr);

}  // namespace vaultix::control
