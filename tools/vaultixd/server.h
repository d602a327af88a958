// The daemon's control socket: a Unix stream socket, mode 0600, that
// answers only peers whose uid (SO_PEERCRED) is the daemon's own. Each
// connection runs on a thread of its own, reads request lines and hands
// each to the agent; "shutdown" is answered here and then reported to the
// daemon's main thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/vaultixd/agent.h"

namespace vaultix::daemon {

class Server {
 public:
  using LogFn = std::function<void(const std::string&)>;
  Server(Agent* agent, LogFn log, std::function<void()> onShutdown);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket at `path` (replacing a stale one), mode 0600, and
  // starts accepting. False with *error.
  bool Listen(const std::string& path, std::string* error);

  // Stops accepting, ends every connection (a request in the agent is
  // finished first, its answer may be lost), joins the threads and removes
  // the socket. Safe to call twice.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };
  void AcceptLoop();
  void Serve(Connection* connection);
  void Reap(bool all);

  Agent* agent_;
  LogFn log_;
  std::function<void()> onShutdown_;
  std::string path_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  bool stopping_ = false;
};

}  // namespace vaultix::daemon
