// The daemon's control socket: a Unix stream socket, mode 0600, that
// answers only peers whose uid (SO_PEERCRED) is the daemon's own. Each
// connection runs on a thread of its own, reads request lines and hands
// each to the agent; "shutdown" is answered here and then reported to the
// daemon's main thread.
//
// What a peer can hold is bounded (ServerLimits): connections in all and
// per client process (every admitted peer has the daemon's uid, so the
// process is what tells clients apart), the time a connection may spend
// without a complete request, and the size and nesting of a request line
// (tools/control/protocol.h). When the process runs out of descriptors or
// memory, accepting pauses (up to 100 ms, growing) instead of retrying at
// once; finished connections are reaped as soon as they end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread_safety.h"
#include "tools/vaultixd/agent_thread.h"

namespace vaultix::daemon {

struct ServerLimits {
  size_t maxConnections = 64;        // served at once, in all
  size_t maxClientConnections = 16;  // served at once for one client process
  // A connection without a complete request for this long is closed; also
  // how long an answer may wait for a peer that does not read it.
  std::chrono::milliseconds idle{30000};
};

class Server {
 public:
  using LogFn = std::function<void(const std::string&)>;
  Server(Agent* agent, LogFn log, std::function<void()> onShutdown, ServerLimits limits = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket at `path` (replacing a stale one), mode 0600, and
  // starts accepting. False with *error.
  bool Listen(const std::string& path, std::string* error);

  // The answer to one request line: a refusal (code 87) for a line that is
  // no request or nests too deep, the answer of "shutdown" (with
  // *shutdown set; the caller reports it once the answer is sent), the
  // agent's progress for "progress" (at once, whatever the agent does),
  // else the agent's answer. Thread-safe; needs no socket.
  control::Json Answer(std::string_view line, bool* shutdown);

  // Stops accepting, ends every connection (a request in the agent is
  // finished first, its answer may be lost), joins the threads and removes
  // the socket. Safe to call twice.
  void Stop();

 private:
  struct Connection {
    int fd = -1;
    pid_t client = 0;
    std::thread thread;
    bool done = false;
  };
  void AcceptLoop();
  void Admit(int fd);
  void Serve(Connection* connection);
  void Reap(bool all);
  void LogRefusal(const std::string& why) REQUIRES(mutex_);

  Agent* agent_;
  LogFn log_;
  std::function<void()> onShutdown_;
  ServerLimits limits_;
  std::string path_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int reapPipe_[2] = {-1, -1};  // a byte per connection that ended
  std::thread acceptThread_;
  Mutex mutex_;
  std::list<Connection> connections_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Refusals over the limits are logged at most every few seconds, with
  // their count, so that a flood of connections does not flood the log.
  size_t refusedUnlogged_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point lastRefusalLog_ GUARDED_BY(mutex_){};
};

}  // namespace vaultix::daemon
