// What the sockets are on every system: addresses as the resolver gives them and as they are
// written for a person. The sockets themselves are each system's (socket-posix.cc,
// socket-win32.cc).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/socket.h"
#include "platform/socket_internal.h"

namespace platform::socket_internal {

void append_addresses(const addrinfo* list, std::vector<SocketAddress>* addresses) {
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    SocketAddress address;
    if (a->ai_addrlen > sizeof address.bytes) continue;
    address.family = a->ai_family;
    address.socket_type = a->ai_socktype;
    address.protocol = a->ai_protocol;
    address.length = static_cast<std::uint32_t>(a->ai_addrlen);
    std::memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
    addresses->push_back(address);
  }
}

std::string address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return std::string("[") + host + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

}  // namespace platform::socket_internal
