/*
 * Serves control requests over a Unix socket, one accept thread handing each admitted connection
 * to a thread of its own. A connection thread answers its requests in turn, passing all but
 * "shutdown" to the agent and blocking until the agent responds. The mutex guards the connection
 * list, the done flags and the stopping flag, which the accept, connection and stopping threads
 * share. Stopping wakes the accept thread through a pipe, joins it, and only then joins the
 * connections.
 */
#include "tools/vaultixd/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/win32_errors.h"

namespace vaultix::daemon {

Server::Server(Agent* agent, LogFn log, std::function<void()> onShutdown)
    : agent_(agent), log_(std::move(log)), onShutdown_(std::move(onShutdown)) {}

Server::~Server() { Stop(); }

bool Server::Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which the copy below includes. With the 108-byte
  // field of Linux, 107 bytes fit and 108 are refused.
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
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  path_ = path;
  acceptThread_ = std::thread(&Server::AcceptLoop, this);
  return true;
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the listening socket, so a stop wins over a connection
    // that is already waiting.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
      log_("refused a connection from uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
      control::WriteAll(fd, control::FormatLine(control::Failure(
                                ERROR_ACCESS_DENIED, "this daemon answers only its own user")));
      close(fd);
      continue;
    }
    // Finished connections are collected here, before the lock is taken, because Reap locks the
    // same non-recursive mutex.
    Reap(false);
    std::lock_guard lock(mutex_);
    // Stop may have run since the poll returned. A connection added now would miss its shutdown
    // loop, and joining that thread could block on an idle client.
    if (stopping_) {
      close(fd);
      return;
    }
    connections_.emplace_back();
    // List elements keep their address through later inserts and through the splice in Reap, so
    // the thread may hold this pointer.
    Connection* c = &connections_.back();
    c->fd = fd;
    c->thread = std::thread(&Server::Serve, this, c);
  }
}

void Server::Serve(Connection* connection) {
  std::string buffer, line, error;
  for (;;) {
    int r = control::ReadLine(connection->fd, &buffer, &line, &error);
    if (r <= 0) break;
    control::Json request;
    control::Json response;
    bool shutdown = false;
    if (!control::ParseRequest(line, &request, &error)) {
      response = control::Failure(ERROR_INVALID_PARAMETER, "bad request: " + error);
    } else if (request["op"] == "shutdown") {
      response = control::Success({{"stopping", true}});
      shutdown = true;
    } else {
      log_("request " + request["op"].get<std::string>());
      response = agent_->Submit(request);
      if (!response.value("ok", false)) {
        log_("  refused: " + response.value("name", std::string()) + " " + response.value("detail", std::string()));
      }
    }
    // The answer goes out before onShutdown_ runs, since the stop that follows shuts this socket
    // down.
    bool sent = control::WriteAll(connection->fd, control::FormatLine(response));
    if (shutdown) {
      log_("shutdown requested over the socket");
      onShutdown_();
    }
    if (!sent) break;
  }
  std::lock_guard lock(mutex_);
  // The descriptor is left open for Reap to close after the join, so Stop cannot shut down a
  // reused descriptor number.
  connection->done = true;
}

void Server::Reap(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->done) {
        // Taken before the splice, after which `it` belongs to the other list.
        auto next = std::next(it);
        finished.splice(finished.end(), connections_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Joined without the lock: a thread still in Serve needs the mutex to set its done flag, so
  // holding it here would deadlock.
  for (Connection& c : finished) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
}

void Server::Stop() {
  {
    std::lock_guard lock(mutex_);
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
  // Once the accept thread has ended, no connection can be added behind the final Reap, and
  // nothing polls the descriptors closed below.
  if (acceptThread_.joinable()) acceptThread_.join();
  Reap(true);
  if (listenFd_ >= 0) close(listenFd_);
  for (int& fd : wakePipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  listenFd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace vaultix::daemon
