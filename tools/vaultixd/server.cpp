#include "tools/vaultixd/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "platform/win32_errors.h"

namespace vaultix::daemon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLongestAcceptPause = std::chrono::milliseconds(100);
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// Failures of accept that last while the process is short of descriptors
// or memory: retrying at once would only spin.
bool IsShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// One answer line to a connection that is not served, without waiting for
// a peer that does not read.
void SendRefusal(int fd, const control::Json& answer) {
  std::string line = control::FormatLine(answer);
  ssize_t ignored = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
}

void Drain(int fd) {
  char bytes[256];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

Server::Server(Agent* agent, LogFn log, std::function<void()> onShutdown, ServerLimits limits)
    : agent_(agent), log_(std::move(log)), onShutdown_(std::move(onShutdown)), limits_(limits) {}

Server::~Server() { Stop(); }

bool Server::Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path " + path + " is longer than a Unix socket name may be (" +
             std::to_string(sizeof address.sun_path - 1) + " bytes): use a shorter machine folder";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket left by a daemon that died; the lock says no daemon runs.
  unlink(path.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // Created without group or other permissions from the start: no moment
  // in which another user could connect.
  mode_t old = umask(0177);
  int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(listenFd_, 16) != 0) {
    *error = "cannot serve " + path + ": " + strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  if (pipe2(wakePipe_, O_CLOEXEC) != 0 || pipe2(reapPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  path_ = path;
  acceptThread_ = std::thread(&Server::AcceptLoop, this);
  return true;
}

void Server::AcceptLoop() {
  // While accepting pauses, the listening socket is left out of the poll
  // (it stays readable) and only the pause's end, a stop or a reap wakes.
  std::chrono::milliseconds pause{0};
  bool pausing = false;
  for (;;) {
    pollfd fds[3] = {{pausing ? -1 : listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {reapPipe_[0], POLLIN, 0}};
    int n = poll(fds, 3, pausing ? static_cast<int>(pause.count()) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[2].revents & POLLIN) {
      Drain(reapPipe_[0]);
      Reap(false);
    }
    if (pausing) {
      if (n == 0) pausing = false;  // the pause is over: try again
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (pause == std::chrono::milliseconds(0)) {
        log_(std::string("accepting connections pauses: ") + strerror(errno) +
             (IsShortage(errno) ? "" : " (unexpected)"));
      }
      pause =
          std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(1)), kLongestAcceptPause);
      pausing = true;
      continue;
    }
    if (pause != std::chrono::milliseconds(0)) log_("accepting connections again");
    pause = std::chrono::milliseconds(0);
    Admit(fd);
  }
}

void Server::LogRefusal(const std::string& why) {
  // Called with mutex_ held.
  ++refusedUnlogged_;
  Clock::time_point now = Clock::now();
  if (now - lastRefusalLog_ < kRefusalLogInterval) return;
  log_("refused " + std::to_string(refusedUnlogged_) + " connection" + (refusedUnlogged_ == 1 ? "" : "s") + ": " + why);
  refusedUnlogged_ = 0;
  lastRefusalLog_ = now;
}

void Server::Admit(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
    log_("refused a connection from uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
    SendRefusal(fd, control::Failure(ERROR_ACCESS_DENIED, "this daemon answers only its own user"));
    close(fd);
    return;
  }
  MutexLock lock(mutex_);
  if (stopping_) {
    close(fd);
    return;
  }
  size_t served = 0, ofClient = 0;
  for (const Connection& c : connections_) {
    if (c.done) continue;
    ++served;
    if (c.client == peer.pid) ++ofClient;
  }
  std::string refusal;
  if (served >= limits_.maxConnections) {
    refusal = "the daemon serves at most " + std::to_string(limits_.maxConnections) +
              " connections at once; try again once one has closed";
  } else if (ofClient >= limits_.maxClientConnections) {
    refusal = "the daemon serves at most " + std::to_string(limits_.maxClientConnections) +
              " connections of one process at once (pid " + std::to_string(peer.pid) + " holds them)";
  }
  if (!refusal.empty()) {
    LogRefusal(refusal);
    SendRefusal(fd, control::Failure(control::ERROR_BUSY, refusal));
    close(fd);
    return;
  }
  // An answer that its peer does not read fails after the idle time
  // instead of holding the connection's thread for ever.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(limits_.idle.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(limits_.idle.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  connections_.emplace_back();
  Connection* c = &connections_.back();
  c->fd = fd;
  c->client = peer.pid;
  c->thread = std::thread(&Server::Serve, this, c);
}

control::Json Server::Answer(std::string_view line, bool* shutdown) {
  *shutdown = false;
  control::Json request;
  std::string error;
  if (!control::ParseRequest(line, &request, &error)) {
    return control::Failure(ERROR_INVALID_PARAMETER, "bad request: " + error);
  }
  if (request["op"] == "shutdown") {
    *shutdown = true;
    return control::Success({{"stopping", true}});
  }
  // Answered from the agent's record while the agent performs another
  // request (it would otherwise wait for that request's end); not logged,
  // as a waiting client asks several times a second.
  if (request["op"] == "progress") return control::Success({{"work", agent_->progress().Snapshot()}});
  log_("request " + request["op"].get<std::string>());
  control::Json response = agent_->Submit(std::move(request));
  if (!response.value("ok", false)) {
    log_("  refused: " + response.value("name", std::string()) + " " + response.value("detail", std::string()));
  }
  return response;
}

void Server::Serve(Connection* connection) {
  std::string buffer, line, error;
  for (;;) {
    control::ReadResult r = control::ReadLineUntil(connection->fd, &buffer, &line, &error, Clock::now() + limits_.idle);
    if (r == control::ReadResult::kTooLong) {
      // The rest of the line is not read: the connection ends after the
      // answer.
      SendRefusal(connection->fd,
                  control::Failure(ERROR_INVALID_PARAMETER, "bad request: " + error + "; the connection is closed"));
      break;
    }
    if (r == control::ReadResult::kTimedOut) {
      log_("closed a connection that sent no complete request for " + std::to_string(limits_.idle.count()) + " ms");
      break;
    }
    if (r != control::ReadResult::kLine) break;
    bool shutdown = false;
    control::Json response = Answer(line, &shutdown);
    bool sent = control::WriteAll(connection->fd, control::FormatLine(response));
    if (shutdown) {
      log_("shutdown requested over the socket");
      onShutdown_();
    }
    if (!sent) break;
  }
  // The peer sees the end of the stream now, not when the connection is
  // reaped.
  ::shutdown(connection->fd, SHUT_RDWR);
  MutexLock lock(mutex_);
  connection->done = true;
  char byte = 1;
  ssize_t ignored = write(reapPipe_[1], &byte, 1);
  (void)ignored;
}

void Server::Reap(bool all) {
  std::list<Connection> finished;
  {
    MutexLock lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), connections_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (Connection& c : finished) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
}

void Server::Stop() {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Connections blocked in a read end now; one waiting for the agent
    // ends once the agent answers (or refuses) its request.
    for (Connection& c : connections_) shutdown(c.fd, SHUT_RDWR);
  }
  if (wakePipe_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(wakePipe_[1], &byte, 1);
    (void)ignored;
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  Reap(true);
  size_t refused = 0;
  {
    MutexLock lock(mutex_);
    refused = refusedUnlogged_;
  }
  if (refused != 0) log_("refused " + std::to_string(refused) + " more connections over the limits");
  if (listenFd_ >= 0) close(listenFd_);
  for (int* pipe : {wakePipe_, reapPipe_}) {
    for (int i = 0; i < 2; ++i) {
      if (pipe[i] >= 0) close(pipe[i]);
      pipe[i] = -1;
    }
  }
  listenFd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace vaultix::daemon
