// The control protocol's framing and messages, and the host/DOS path
// mapping that the command and the daemon share.
#include "tools/control/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <string>
#include <thread>

#include "platform/fsd/drive_names.h"
#include "platform/fsd/names.h"
#include "tests/support/host_files.h"
#include "tools/control/paths.h"

namespace vaultix::control {
namespace {

// Checks the JSON line exchange in memory and over Unix sockets, then the translation between host
// paths and drive-letter paths. The codec cases cut the final newline off FormatLine's output
// before parsing it, since the line readers hand lines over without it. The stream cases pass one
// buffer from call to call, because it holds bytes that arrived after the line just returned. One
// case changes the call time-out, which is state outside the call's arguments and so has to be
// reset before later checks.
TEST(ControlProtocolTest, RequestsAndResponsesSurviveALineRoundTrip) {
  const Json requests[] = {
      {{"op", "ping"}},
      {{"op", "attach"}, {"path", "S:\\VAULT"}, {"type", 2}, {"parameter", 4294967295u}},
      {{"op", "where"}, {"path", "C:\\DOCS\\\xC3\xA9t\xC3\xA9.DOC"}},  // UTF-8 passes unchanged
      {{"op", "restore"}, {"handle", 1}, {"entry", "DELETED\\C\\A;2"}, {"destination", "/tmp/a b\nc"}},
  };
  for (const Json& request : requests) {
    std::string line = FormatLine(request);
    ASSERT_EQ(line.back(), '\n');
    // The restore request's destination holds a real newline. JSON writes it as a backslash and an
    // n, so the only newline byte left is the one that ends the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "a newline inside the object would split the line";
    Json parsed;
    std::string error;
    ASSERT_TRUE(ParseRequest(line.substr(0, line.size() - 1), &parsed, &error)) << error;
    EXPECT_EQ(parsed, request);
  }
  // Failure is given only the code and the detail; the name and message checked below are derived
  // from code 6.
  Json failure = Failure(6, "detaching volume 9 failed");
  Json parsed;
  std::string error;
  // ParseObject is used here because a response has no "op", and ParseRequest refuses an object
  // without one.
  ASSERT_TRUE(ParseObject(FormatLine(failure).substr(0, FormatLine(failure).size() - 1), &parsed, &error));
  EXPECT_EQ(parsed["ok"], false);
  EXPECT_EQ(parsed["code"], 6);
  EXPECT_EQ(parsed["name"], "ERROR_INVALID_HANDLE");
  EXPECT_EQ(parsed["message"], "The handle is invalid.");
  EXPECT_EQ(parsed["detail"], "detaching volume 9 failed");
  Json success = Success({{"handle", 7}});
  // Comparing the whole object also catches a stray extra key, which field-by-field checks would
  // miss.
  EXPECT_EQ(success, (Json{{"ok", true}, {"handle", 7}}));
}

TEST(ControlProtocolTest, LinesThatAreNoRequestAreRefusedWithAReason) {
  // `why` is a fragment the error must contain. The rows cover three stages: text that does not
  // parse, JSON that is not an object, and an object whose "op" is missing, not a string or empty.
  const struct {
    std::string line;
    const char* why;
  } cases[] = {
      {"", "not JSON"},
      {"{\"op\": \"ping\"", "not JSON"},
      {"[\"ping\"]", "not an object"},
      {"\"ping\"", "not an object"},
      {"{}", "\"op\""},
      {"{\"op\": 3}", "\"op\""},
      {"{\"op\": \"\"}", "\"op\""},
      {"{\"op\": null}", "\"op\""},
      {"{\"op\":\"ping\"} trailing", "not JSON"},
  };
  for (const auto& c : cases) {
    Json request;
    std::string error;
    EXPECT_FALSE(ParseRequest(c.line, &request, &error)) << c.line;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.line << ": " << error;
  }
  Json request;
  std::string error;
  EXPECT_FALSE(ParseRequest(std::string(kMaxLineBytes + 1, ' '), &request, &error));
}

TEST(ControlProtocolTest, EveryCodeHasAMeaningAndRingZeroCodesSayWhatTheyAre) {
  EXPECT_EQ(CodeMessage(2), "The system cannot find the file specified.");
  EXPECT_EQ(CodeMessage(111), "The buffer is too small for the answer.");
  // Codes offset by 0x8000 carry an ordinary error in the remainder: 0x8005 is reported as error 5
  // with that error's own text.
  EXPECT_EQ(CodeMessage(0x8000 + 5), "Ring-0 file error 5: Access is denied.");
  EXPECT_FALSE(CodeMessage(4242).empty());
  EXPECT_EQ(CodeName(87), "ERROR_INVALID_PARAMETER");
  // A code without a known name falls back to ERROR_ and its decimal number, so the name is never
  // empty for it.
  EXPECT_EQ(CodeName(4242), "ERROR_4242");
}

TEST(ControlProtocolTest, ReadLineJoinsPiecesKeepsWhatFollowsAndRefusesEndlessLines) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread writer([&] {
    // The second piece ends one object and starts the next, and the last has no newline. The
    // expected results hold however the kernel joins or splits the pieces; the yield only makes
    // separate reads likelier.
    for (const char* piece : {"{\"op\":", "\"ping\"}\n{\"op\":\"li", "st\"}\n", "partial"}) {
      ASSERT_TRUE(WriteAll(fds[1], piece));
      std::this_thread::yield();
    }
    // Closing gives the reader its end of stream; without it the third ReadLine would still be
    // waiting for the newline after "partial".
    close(fds[1]);
  });
  std::string buffer, line, error;
  ASSERT_EQ(ReadLine(fds[0], &buffer, &line, &error), 1) << error;
  EXPECT_EQ(line, "{\"op\":\"ping\"}");
  // The start of the second object may already sit in `buffer` from the previous read, so a fresh
  // buffer here could lose it.
  ASSERT_EQ(ReadLine(fds[0], &buffer, &line, &error), 1) << error;
  EXPECT_EQ(line, "{\"op\":\"list\"}");
  EXPECT_EQ(ReadLine(fds[0], &buffer, &line, &error), -1) << "a stream that ends inside a line";
  writer.join();
  close(fds[0]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread flood([&] {
    std::string chunk(65536, 'x');
    // More than kMaxLineBytes plus one chunk is offered without a newline, so the reader meets the
    // limit before the stream ends.
    for (size_t sent = 0; sent <= kMaxLineBytes + chunk.size(); sent += chunk.size()) {
      if (!WriteAll(fds[1], chunk)) break;
    }
    close(fds[1]);
  });
  // Bytes of the first stream, such as "partial", must not be taken for the start of this one.
  buffer.clear();
  EXPECT_EQ(ReadLine(fds[0], &buffer, &line, &error), -1);
  EXPECT_NE(error.find("longer"), std::string::npos) << error;
  // Close before joining: the writer may be blocked on a full socket, and only closing the reading
  // end makes its write fail and its loop stop. Joining first could hang.
  close(fds[0]);
  flood.join();
}

// The nesting guard counts brackets outside strings only, and refuses
// before the parser sees the line.
TEST(ControlProtocolTest, LinesNestedTooDeepAreRefusedBeforeTheyAreParsed) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The guard measures depth, not balance. In the row with the escaped backslash the string closes
  // early, so the brackets after it reach depth 3 against a limit of 2.
  const struct {
    std::string text;
    size_t maxDepth;
    bool within;
  } cases[] = {
      {"{\"op\":\"ping\"}", 1, true},
      {"{\"op\":\"ping\",\"a\":[]}", 1, false},
      {nested(64), 64, true},
      {nested(65), 64, false},
      {"\"" + std::string(100, '[') + "\"", 1, true},  // brackets inside a string
      {"[\"\\\"[[[[\"]", 1, true},                     // an escaped quote keeps the string open
      {"[\"\\\\\"[[", 2, false},                       // an escaped backslash does not
      {std::string(10, ']') + nested(3), 3, true},     // closing brackets never count below zero
      {std::string(200000, '{'), 64, false},           // no closing at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NestingWithin(c.text, c.maxDepth), c.within) << c.text.substr(0, 80);
  }
  Json request;
  std::string error;
  EXPECT_FALSE(ParseRequest("{\"op\":\"ping\",\"a\":" + nested(100000) + "}", &request, &error));
  EXPECT_NE(error.find("deeper than 64"), std::string::npos) << error;
  // The enclosing object takes one level itself, so kMaxNestingDepth - 1 arrays inside it land
  // exactly on the limit and still pass.
  EXPECT_TRUE(ParseRequest("{\"op\":\"ping\",\"a\":" + nested(kMaxNestingDepth - 1) + "}", &request, &error)) << error;
}

// A peer that takes the request and never answers, or never reads it,
// ends a call once its time-out has passed, saying so.
TEST(ControlProtocolTest, ACallEndsWhenThePeerDoesNotAnswerInTime) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string buffer, line, error;
  EXPECT_EQ(ReadLineUntil(fds[0], &buffer, &line, &error, Clock::now() + std::chrono::milliseconds(50)),
            ReadResult::kTimedOut);
  // One write carries a whole line and half of the next. The first call below returns the line;
  // the second has only the half to work with and must run into its deadline.
  ASSERT_TRUE(WriteAll(fds[1], "{\"ok\":true}\n{\"ok\""));
  EXPECT_EQ(ReadLineUntil(fds[0], &buffer, &line, &error, Clock::now() + std::chrono::milliseconds(50)),
            ReadResult::kLine);
  EXPECT_EQ(line, "{\"ok\":true}");
  EXPECT_EQ(ReadLineUntil(fds[0], &buffer, &line, &error, Clock::now() + std::chrono::milliseconds(50)),
            ReadResult::kTimedOut)
      << "half a line is no answer";
  close(fds[0]);
  close(fds[1]);

  testing::TempDir folderDir("vxc-");  // short: a socket path has a small limit
  const std::string folder = folderDir.Path();
  ASSERT_FALSE(folder.empty());
  // CallDaemon is told only the folder, so the listener has to be bound at the path SocketPath
  // derives from it.
  const std::string path = SocketPath(folder);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever accepts. The kernel completes the connection from the backlog, so the client can
  // connect and send, and only the wait for an answer can end the call.
  ASSERT_EQ(listen(listener, 4), 0);
  SetCallTimeout(std::chrono::milliseconds(200));
  Json response;
  bool timedOut = false;
  const auto start = Clock::now();
  EXPECT_FALSE(CallDaemon(folder, {{"op", "ping"}}, &response, &error, &timedOut));
  // The bound is far above the 200 ms limit to tolerate a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(timedOut);
  EXPECT_NE(error.find("did not answer in time (within 0.2 s)"), std::string::npos) << error;
  // Dropping the override must come before the checks below, which expect the time-outs chosen per
  // operation.
  SetCallTimeout(std::nullopt);
  EXPECT_EQ(TimeoutsFor({{"op", "ping"}}).answer, Timeouts().answer);
  for (const char* op : {"verify", "deleted-purge"})
    EXPECT_EQ(TimeoutsFor({{"op", op}}).answer, kLongAnswerTimeout) << op;
  close(listener);
  unlink(path.c_str());
}

TEST(ControlPathsTest, HostPathsMapToTheDeepestDriveAndBack) {
  // C: lies inside S:, so a file under /home/u/docs matches both roots and the deeper one, C:,
  // must win. /home/u/vault matches S: alone.
  std::vector<HostDrive> drives = {{'C', "/home/u/docs"}, {'S', "/home/u"}, {'V', "/opt/vaultix/modules"}};
  const struct {
    const char* host;
    const char* dos;  // nullptr: on no drive
  } cases[] = {
      {"/home/u/docs/plan.md", "C:\\plan.md"},
      {"/home/u/docs", "C:\\"},
      {"/home/u/docs/a/../b/c.txt", "C:\\b\\c.txt"},
      {"/home/u/vault", "S:\\vault"},
      {"/home/u/docsx/f", "S:\\docsx\\f"},  // a prefix that is no folder boundary
      {"/home/other/f", nullptr},
      {"/opt/vaultix/modules/VAULTIX.VXD", "V:\\VAULTIX.VXD"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> dos = HostToDos(drives, c.host);
    if (c.dos == nullptr) {
      EXPECT_FALSE(dos.has_value()) << c.host << " gave " << dos.value_or("");
    } else {
      ASSERT_TRUE(dos.has_value()) << c.host;
      EXPECT_EQ(*dos, c.dos) << c.host;
    }
  }
  // The drive letter is matched without regard to case, while the rest of the path keeps its
  // spelling.
  EXPECT_EQ(DosToHost(drives, "c:\\DIR\\F.TXT").value_or(""), "/home/u/docs/DIR/F.TXT");
  EXPECT_EQ(DosToHost(drives, "S:\\").value_or(""), "/home/u");
  EXPECT_FALSE(DosToHost(drives, "Q:\\X").has_value());
  EXPECT_FALSE(DosToHost(drives, "/home/u").has_value());
  // A store name has no colon after its drive letter; the conversion adds it.
  EXPECT_EQ(StoreNameToDos("C\\DOCS\\A.DOC"), "C:\\DOCS\\A.DOC");
  EXPECT_TRUE(HostPathWithin("/a/b", "/a"));
}

// Drive names that carry escapes are shown as the host names they stand
// for; plain names and text that is no drive name stay as they are.
TEST(HostPaths, DriveNamesAreShownAsTheirHostNames) {
  auto driveName = [](const std::u16string& wide) {
    std::string utf8;
    EXPECT_TRUE(fsd::Utf16ToHostName(wide, &utf8));
    return utf8;
  };
  // The distinct form is a second drive name for A.TXT, and it must still be shown as plain A.TXT.
  const std::string twin = driveName(fsd::DistinctFormOf(fsd::DriveNameOf("A.TXT")));
  const std::string colon = driveName(fsd::DriveNameOf("a:b.txt"));
  const std::string trailing = driveName(fsd::DriveNameOf("notes. "));
  const std::string stray = driveName(u"x\uF000");  // no escape makes U+F000
  // Each component is translated on its own, as the row with two escaped names shows, and the
  // prefix stays as given, with or without its colon.
  const struct {
    std::string drive;
    std::string shown;
  } cases[] = {
      {"C\\" + twin, "C\\A.TXT"},
      {"C:\\dir\\" + colon, "C:\\dir\\a:b.txt"},
      {"C:\\" + trailing + "\\" + twin, "C:\\notes. \\A.TXT"},
      {"C:\\\xE4\xB8\xAD.txt", "C:\\\xE4\xB8\xAD.txt"},
      {"C:\\" + stray, "C:\\" + stray},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadableDrivePath(c.drive), c.shown) << c.drive;
  const std::vector<HostDrive> drives = {{'C', "/home/u/docs"}};
  // Mapping to the host undoes the escape too, so the result names the real file a:b.txt.
  EXPECT_EQ(DosToHost(drives, "C:\\dir\\" + colon).value_or(""), "/home/u/docs/dir/a:b.txt");
  // /ab begins with the text /a but is a sibling, not a child: the match must end at a folder
  // boundary.
  EXPECT_FALSE(HostPathWithin("/ab", "/a"));
}

}  // namespace
}  // namespace vaultix::control
