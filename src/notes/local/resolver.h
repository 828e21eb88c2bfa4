// Host name lookups for the server exchanges of the whole process.
//
// An address ("127.0.0.1", "::1") resolves at once and never touches a resolver. A host name
// goes to the system's resolver in the background, and two rules keep a name server that
// never answers from costing more than one pending lookup per name: at most one lookup per
// host and port is in flight (every exchange that needs it meanwhile waits for that one), and
// a failed lookup is remembered for kFailureMemoryMs, during which the name fails at once.
// Thread-safe: the exchanges done one at a time and the exchange thread share it.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

#include "notes/local/settings.h"

namespace notes_local {

constexpr int kFailureMemoryMs = 5000;

// The addresses of a resolved endpoint, freed with the last copy.
using AddressList = std::shared_ptr<const addrinfo>;

struct Lookup {
  bool done = false;  // false: still pending (ask again later)
  int code = 0;       // the resolver's code (0: resolved)
  AddressList addresses;
};

// Starts the endpoint's lookup or joins the one in flight; never waits. Never throws but
// std::bad_alloc.
Lookup look_up(const Endpoint& endpoint);

// The same, waiting at most until `deadline` for a pending lookup (which then goes on alone).
// A lookup that did not end in time reports EAI_AGAIN.
Lookup look_up_until(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline);

// Why a lookup failed, for the error's detail.
std::string lookup_failure_text(int code, bool deadline_passed);

}  // namespace notes_local
