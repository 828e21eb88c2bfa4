// A relay between a test's client and a server, that the test controls: it listens on
// 127.0.0.1 at a free port and forwards each connection to a target, a Unix socket path or
// a TCP address, moving bytes both ways until the test freezes it, thaws it again or cuts
// every connection.
//
// Frozen, it moves no byte either way and accepts no connection (the system completes their
// handshakes and holds them in the queue), yet keeps every connection open: to both ends,
// the path has gone dead, as a cable pulled or a router lost. A user-space relay cannot stop
// its own kernel from acknowledging what reaches it, though: a client's keepalive probes are
// still answered, and its data is acknowledged until the relay's small receive window
// (kReceiveWindow) is full. What a peer notices is therefore what it notices on a real dead
// path with data outstanding: no answer within its own bound, or, once more than the window
// waits to be sent, the system's tcp_user_timeout (which covers a window that stays shut).
// Cut, it closes every connection at once, as a restarted peer or a firewall's reset would;
// new connections are relayed as before.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"

namespace testing_support {

class TcpRelay {
 public:
  // The receive buffer asked for on each of the relay's sockets: what a frozen relay takes
  // in from each end before its window closes (the system doubles it, and rounds it up).
  static constexpr int kReceiveWindow = 8192;

  // `target`: a path (starting with '/') of a Unix socket, or "HOST:PORT" of TCP (a name
  // or an IPv4 address). The target is connected for each accepted connection, not now; a
  // target that refuses closes the client's connection. Throws std::runtime_error when the
  // relay cannot listen.
  explicit TcpRelay(std::string target);
  // Closes every connection and the listening socket.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The port on 127.0.0.1 to connect to.
  int port() const { return port_; }

  // Each returns once the relay's thread has taken it: after freeze() no byte moves.
  void freeze();
  void thaw();
  // Closes every connection now (frozen or not); the relay stays as it was otherwise.
  void cut();

  // Connections accepted so far, and those open now.
  std::size_t accepted() const;
  std::size_t open_connections() const;

 private:
  enum class Command { kNone, kFreeze, kThaw, kCut, kStop };
  void send(Command command) EXCLUDES(mutex_);
  void loop() EXCLUDES(mutex_);

  std::string target_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd: a command waits
  int port_ = 0;

  mutable platform::Mutex mutex_;
  platform::CondVar taken_{mutex_};  // command_ went back to kNone
  Command command_ GUARDED_BY(mutex_) = Command::kNone;
  std::size_t accepted_ GUARDED_BY(mutex_) = 0;
  std::size_t open_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;
};

}  // namespace testing_support
