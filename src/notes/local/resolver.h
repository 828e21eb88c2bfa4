// Host name lookups for the server exchanges of the whole process.
//
// An address ("127.0.0.1", "::1") resolves at once and never touches a resolver. A host name
// goes to the system's resolver in the background, and the lookups are shared out so that a
// cycle asks the resolver once per host, and a name server that never answers costs at most
// one pending lookup per name:
// - at most one lookup per host and port is in flight: every exchange that needs it
//   meanwhile joins it;
// - a lookup that resolved serves every exchange of its host until a server that already
//   probed through it probes again (its next check: the next cycle), which starts the next
//   lookup, so a name that stops resolving is seen at the next cycle;
// - a failed lookup is remembered for kFailureMemoryMs, during which the name fails at once.
// Thread-safe: the exchanges done one at a time and the exchange loops share it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notes/local/settings.h"
#include "platform/socket.h"

namespace notes_local {

constexpr int kFailureMemoryMs = 5000;

// The addresses of a resolved endpoint, shared by every exchange that uses them.
using AddressList = std::shared_ptr<const std::vector<platform::SocketAddress>>;

// Told when a lookup it waited for has ended, on a thread of the resolver; it must only note
// that and return.
class LookupListener {
 public:
  virtual ~LookupListener() = default;
  virtual void lookup_ended() = 0;
};

struct HostLookup;  // one lookup of a host and port, shared by those that joined it

struct Lookup {
  std::shared_ptr<HostLookup> handle;  // to ask again (lookup_state) while it is pending
  bool done = false;                   // false: still pending
  bool ok = false;                     // resolved
  bool late = false;                   // failed because the caller's deadline passed first
  std::string why;                     // the resolver's words for a failure
  AddressList addresses;
};

// Starts the endpoint's lookup or joins the current one; never waits. `probing` names the
// server whose probe asks (empty for any other exchange). A lookup still pending tells
// `listener` (when not null) once it ends. Never throws but std::bad_alloc.
Lookup look_up(const Endpoint& endpoint, std::string_view probing,
               const std::shared_ptr<LookupListener>& listener);

// What has become of a lookup that look_up gave; never waits.
Lookup lookup_state(const std::shared_ptr<HostLookup>& handle);

// As look_up, waiting at most until `deadline` for a pending lookup (which then goes on alone).
Lookup look_up_until(const Endpoint& endpoint, std::string_view probing,
                     std::chrono::steady_clock::time_point deadline);

// Why a lookup failed, for the error's detail.
std::string lookup_failure_text(const Lookup& lookup);
// The failure of a lookup still pending at the exchange's deadline.
std::string lookup_timeout_text();

// Says on standard error, once per failed lookup, that the endpoint's host does not resolve
// and why: its servers are then "not responding" with no other word.
void report_lookup_failure(const Endpoint& endpoint, const Lookup& lookup);

}  // namespace notes_local
