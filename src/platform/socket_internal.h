// Inside the sockets: what the portable socket.cc gives each system's half of the sockets, the
// name lookups and the listeners. For those files alone.
#pragma once

#include <string>
#include <vector>

#include "platform/socket.h"

struct addrinfo;
struct sockaddr_storage;

namespace platform::socket_internal {

// Appends the addresses of the resolver's answer `list` to *addresses, in its order; one too
// large for a SocketAddress is left out.
void append_addresses(const addrinfo* list, std::vector<SocketAddress>* addresses);

// `address` as "127.0.0.1:7100", or "[::1]:7100" for IPv6.
std::string address_text(const sockaddr_storage& address);

}  // namespace platform::socket_internal
