#include "notes/local/resolver.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/name_lookup.h"

namespace notes_local {
namespace {

using Clock = std::chrono::steady_clock;

// One lookup of a host and port at the resolver. It outlives every exchange that waits for
// it: the resolver's notice holds it until the lookup ends. Guarded by the table's mutex.
struct Pending {
  bool done = false;
  bool ok = false;
  std::string why;
  AddressList addresses;
  Clock::time_point failed_until;  // a failure is remembered until then
};

struct Table {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Pending>> lookups;  // by "host:port"
};

Table& table() {
  static Table* shared = new Table;  // used by the resolver's threads up to the very end
  return *shared;
}

void record(Pending& pending, platform::LookupResult result) {
  pending.done = true;
  pending.ok = result.ok;
  pending.why = std::move(result.why);
  if (result.ok) {
    pending.addresses =
        std::make_shared<const std::vector<platform::SocketAddress>>(std::move(result.addresses));
  } else {
    pending.failed_until = Clock::now() + std::chrono::milliseconds(kFailureMemoryMs);
  }
}

// Starts the lookup of `pending`, already in the table; called without the table's mutex,
// since a lookup that cannot even start ends (as a failure remembered like the others) before
// the call returns.
void start(const Endpoint& endpoint, const std::shared_ptr<Pending>& pending) {
  platform::start_lookup(endpoint.host, endpoint.port, [pending](platform::LookupResult result) {
    Table& shared = table();
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      record(*pending, std::move(result));
    }
    shared.changed.notify_all();
  });
}

Lookup result_of(const Pending& pending) {
  Lookup lookup;
  lookup.done = pending.done;
  lookup.ok = pending.ok;
  lookup.why = pending.why;
  lookup.addresses = pending.addresses;
  return lookup;
}

// The lookup of the endpoint that is in flight or remembered, or a new one (*fresh set: the
// caller starts it once the mutex is released); with the mutex held. A finished lookup serves
// those that joined it; the next asker starts afresh, unless it failed a short while ago.
std::shared_ptr<Pending> current(Table& shared, const Endpoint& endpoint, bool* fresh) {
  *fresh = false;
  std::string key = endpoint.host + ":" + std::to_string(endpoint.port);
  auto it = shared.lookups.find(key);
  if (it != shared.lookups.end()) {
    const Pending& known = *it->second;
    bool reusable = !known.done || (!known.ok && Clock::now() < known.failed_until);
    if (reusable) return it->second;
    shared.lookups.erase(it);
  }
  auto pending = std::make_shared<Pending>();
  shared.lookups.emplace(key, pending);
  *fresh = true;
  return pending;
}

bool numeric(const Endpoint& endpoint, Lookup* lookup) {
  platform::LookupResult result;
  if (!platform::numeric_address(endpoint.host, endpoint.port, &result)) return false;
  lookup->done = true;
  lookup->ok = result.ok;
  lookup->why = std::move(result.why);
  if (result.ok)
    lookup->addresses =
        std::make_shared<const std::vector<platform::SocketAddress>>(std::move(result.addresses));
  return true;
}

}  // namespace

Lookup look_up(const Endpoint& endpoint) {
  Lookup lookup;
  if (numeric(endpoint, &lookup)) return lookup;
  Table& shared = table();
  std::shared_ptr<Pending> pending;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    pending = current(shared, endpoint, &fresh);
  }
  if (fresh) start(endpoint, pending);
  std::lock_guard<std::mutex> lock(shared.mutex);
  return result_of(*pending);
}

Lookup look_up_until(const Endpoint& endpoint, Clock::time_point deadline) {
  Lookup lookup;
  if (numeric(endpoint, &lookup)) return lookup;
  Table& shared = table();
  std::unique_lock<std::mutex> lock(shared.mutex);
  bool fresh = false;
  std::shared_ptr<Pending> pending = current(shared, endpoint, &fresh);
  if (fresh) {
    lock.unlock();
    start(endpoint, pending);
    lock.lock();
  }
  shared.changed.wait_until(lock, deadline, [&] { return pending->done; });
  lookup = result_of(*pending);
  if (!lookup.done) {
    lookup.done = true;
    lookup.late = true;
  }
  return lookup;
}

std::string lookup_failure_text(const Lookup& lookup) {
  if (lookup.late) return lookup_timeout_text();
  return "cannot resolve host: " + lookup.why;
}

std::string lookup_timeout_text() { return "no answer from the name server in time"; }

}  // namespace notes_local
