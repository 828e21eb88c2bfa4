#include "listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace notes_sim {
namespace {

// Connections the kernel may hold for us before a loop accepts them. A monitor opens
// thousands at once; the kernel lowers this to its own cap (net.core.somaxconn, 4096 by
// default), so a machine whose administrator raised that cap gets the more.
constexpr int kListenBacklog = 65535;

// Below this many descriptors a monitor running its most exchanges in parallel would find
// connections waiting in the queue.
constexpr rlim_t kDescriptorsWanted = 4096 + 256;

bool split_address(const std::string& text, std::string* host, std::string* port) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
  }
  return !host->empty() && !port->empty();
}

// A socket listening on one of the resolved addresses, or not valid.
platform::UniqueFd listen_on(const addrinfo& a) {
  platform::UniqueFd fd(
      socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (!fd.valid()) return fd;
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Wake on a connection only once its request has come: that saves a round of the loop
  // per request. A client that never sends is still accepted after a few seconds.
  int seconds = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  if (bind(fd.get(), a.ai_addr, a.ai_addrlen) != 0 || listen(fd.get(), kListenBacklog) != 0) {
    int failure = errno;  // for the caller's message, past the close
    fd.reset();
    errno = failure;
  }
  return fd;
}

}  // namespace

platform::UniqueFd open_listener(const std::string& address, std::string* error) {
  std::string host, port;
  if (!split_address(address, &host, &port)) {
    *error = "malformed --listen address '" + address + "' (expected HOST:PORT or [V6]:PORT)";
    return platform::UniqueFd();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot resolve '" + address + "': " + gai_strerror(rc);
    return platform::UniqueFd();
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    platform::UniqueFd fd = listen_on(*a);
    if (fd.valid()) return fd;
    *error = "cannot listen on '" + address + "': " + std::strerror(errno);
  }
  if (error->empty()) *error = "cannot listen on '" + address + "'";
  return platform::UniqueFd();
}

std::string local_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return std::string("[") + host + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  // An unlimited hard limit still stops at the kernel's own bound on open files.
  if (limit.rlim_max == RLIM_INFINITY) {
    unsigned long long most = 0;
    std::ifstream in("/proc/sys/fs/nr_open");
    if (in >> most && most > 0) limit.rlim_cur = static_cast<rlim_t>(most);
  }
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorsWanted) return;
  std::fprintf(stderr,
               "notes-sim: at most %llu descriptors (the hard limit); beyond that many clients "
               "at once, new ones wait to be accepted\n",
               static_cast<unsigned long long>(limit.rlim_cur));
}

}  // namespace notes_sim
