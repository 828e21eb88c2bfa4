// Listening sockets on Linux.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/listener.h"
#include "platform/socket_internal.h"

namespace platform {

// Success must be judged by the returned socket, not by *why: when the first address fails and the
// second one works, *why still holds the first one's error. When all of them fail, it holds the
// last one's.
Socket listen_on(const std::string& host, const std::string& port, int backlog,
                 std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *why = std::string("cannot resolve: ") + gai_strerror(rc);
    return Socket();
  }
  // Frees the list on each way out, the return from inside the loop included.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);
  why->clear();
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *why = std::strerror(errno);
      continue;
    }
    Socket listener = Socket::adopt(fd);
    int on = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT;
    // without it bind() would fail with EADDRINUSE for a while.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Wake on a connection only once its request has come: that saves a round of the loop
    // per request. A client that never sends is still accepted after a few seconds.
    int seconds = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, backlog) == 0) return listener;
    *why = std::strerror(errno);
  }
  return Socket();
}

AcceptStatus accept_connection(const Socket& listener, Socket* accepted, std::string* why) {
  for (;;) {
    int fd = accept4(listener.native(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *accepted = Socket::adopt(fd);
      return AcceptStatus::kAccepted;
    }
    // A signal came before a connection was taken, so the call is simply made again.
    if (errno == EINTR) continue;
    // The connection stays queued in these cases and the listener stays readable, so a caller that
    // tried again at once would spin; hence a status apart from kNoneWaiting.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      *why = std::strerror(errno);
      return AcceptStatus::kOutOfResources;
    }
    return AcceptStatus::kNoneWaiting;  // EAGAIN, or a connection that died queued
  }
}

std::string local_address(const Socket& socket) {
  // Large enough for an IPv4 or an IPv6 address. When port 0 was asked for, getsockname() gives
  // the port the system chose.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.native(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return "?";
  return socket_internal::address_text(address);
}

}  // namespace platform
