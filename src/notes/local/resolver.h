// Host name lookups for the server exchanges of the whole process.
//
// An address ("127.0.0.1", "::1") resolves at once and never touches a resolver. A host name
// goes to the system's resolver in the background, and two rules keep a name server that
// never answers from costing more than one pending lookup per name: at most one lookup per
// host and port is in flight (every exchange that needs it meanwhile waits for that one), and
// a failed lookup is remembered for kFailureMemoryMs, during which the name fails at once.
// Thread-safe: the exchanges done one at a time and the exchange thread share it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "notes/local/settings.h"
#include "platform/socket.h"

namespace notes_local {

constexpr int kFailureMemoryMs = 5000;

// The addresses of a resolved endpoint, shared by every exchange that uses them.
using AddressList = std::shared_ptr<const std::vector<platform::SocketAddress>>;

struct Lookup {
  bool done = false;  // false: still pending (ask again later)
  bool ok = false;    // resolved
  bool late = false;  // failed because the caller's deadline passed first
  std::string why;    // the resolver's words for a failure
  AddressList addresses;
};

// Starts the endpoint's lookup or joins the one in flight; never waits. Never throws but
// std::bad_alloc.
Lookup look_up(const Endpoint& endpoint);

// The same, waiting at most until `deadline` for a pending lookup (which then goes on alone).
Lookup look_up_until(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline);

// Why a lookup failed, for the error's detail.
std::string lookup_failure_text(const Lookup& lookup);
// The failure of a lookup still pending at the exchange's deadline.
std::string lookup_timeout_text();

}  // namespace notes_local
