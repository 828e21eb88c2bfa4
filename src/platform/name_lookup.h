// Host names to socket addresses, through the system's resolver.
//
// A lookup runs in the background and tells its end through a callback on another thread, so
// that no caller ever blocks on a name server. Nothing here throws but std::bad_alloc.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace platform {

struct LookupResult {
  bool ok = false;
  std::string why;                       // the resolver's words for the failure
  std::vector<SocketAddress> addresses;  // stream addresses, in the resolver's order
};

// The addresses of `host` when it is an address literal ("127.0.0.1", "::1"); false (and
// *result untouched) for a name, which needs a lookup.
bool numeric_address(const std::string& host, int port, LookupResult* result);

// Looks up `host` in the background; `ended` is called once with the result, on a thread of
// the resolver (or on this thread, before the call returns, when no lookup could start). A
// lookup cannot be cancelled: it ends when the resolver gives up.
void start_lookup(const std::string& host, int port, std::function<void(LookupResult)> ended);

}  // namespace platform
