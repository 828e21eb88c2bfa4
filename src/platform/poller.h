// Waiting for many sockets at once, and the wake-up that ends a wait from another thread.
//
// One thread owns a poller: it alone adds, changes, removes and waits. `wake` alone may come
// from any thread, at any time while the poller lives. Nothing here throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"

namespace platform {

enum class Readiness { kReadable, kWritable };

struct PollEvent {
  std::uint64_t token = 0;  // what the socket was added with
};

class Poller {
 public:
  // A new poller, or null with *why set when the system gives none.
  static std::unique_ptr<Poller> open(std::string* why);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `socket` for `readiness`, reported with `token`; `change` for a socket already
  // added. A socket is removed before it is closed. False (with *why set) when the system
  // refuses.
  bool add(const Socket& socket, std::uint64_t token, Readiness readiness, std::string* why);
  bool change(const Socket& socket, std::uint64_t token, Readiness readiness, std::string* why);
  void remove(const Socket& socket);
  // For a socket about to close: what `remove` does, where closing does not drop it from the
  // set already (epoll drops a closed descriptor itself, so that costs no system call).
  void forget(const Socket& socket);
  // Watches a listening socket that other pollers watch too, for a connection to take: where
  // the system can, a new connection wakes only one of them. Removed as any other.
  bool add_listener(const Socket& socket, std::uint64_t token, std::string* why);

  // Waits until a watched socket is ready (a fault or a hang-up counts as ready), `wake` was
  // called, or `timeout_ms` passed (-1: no limit). Fills at most `capacity` events and returns
  // their number: 0 after a wake-up or the time-out.
  int wait(int timeout_ms, PollEvent* events, int capacity);

  // Ends the current or the next wait. Many calls before a wait end it once.
  void wake();

 private:
  struct Impl;
  explicit Poller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits at most `timeout_ms` for one socket's readiness. False when the time passed first or a
// signal cut the wait short; a fault counts as ready (the next call on the socket reports it).
bool wait_for_socket(const Socket& socket, Readiness readiness, int timeout_ms);

}  // namespace platform
