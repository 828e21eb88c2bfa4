#include "notes/local/resolver.h"

#include <algorithm>
#include <cassert>
#include <iostream>
#include <unordered_map>
#include <unordered_set>

#include "platform/name_lookup.h"
#include "platform/thread_annotations.h"

namespace notes_local {

using Clock = std::chrono::steady_clock;

namespace {

// The lookups of the process, by "host:port".
struct Table {
  platform::Mutex mutex;
  platform::CondVar changed{mutex};
  std::unordered_map<std::string, std::shared_ptr<HostLookup>> lookups GUARDED_BY(mutex);
};

Table& table() {
  static Table* shared = new Table;  // used by the resolver's threads up to the very end
  return *shared;
}

}  // namespace

// Guarded by the table's mutex. It outlives every exchange that waits for it: the resolver's
// callback holds it until the lookup ends.
struct HostLookup {
  bool numeric GUARDED_BY(table().mutex) = false;  // an address: resolved once and for all
  bool done GUARDED_BY(table().mutex) = false;
  bool ok GUARDED_BY(table().mutex) = false;
  bool reported GUARDED_BY(table().mutex) = false;  // its failure was said on standard error
  std::string why GUARDED_BY(table().mutex);
  AddressList addresses GUARDED_BY(table().mutex);
  // A failure is remembered until then.
  Clock::time_point failed_until GUARDED_BY(table().mutex);
  // The servers that probed through it: one of them probing again starts the next lookup.
  std::unordered_set<std::string> probed GUARDED_BY(table().mutex);
  // Told when it ends; one entry per listener.
  std::vector<std::shared_ptr<LookupListener>> listeners GUARDED_BY(table().mutex);
};

namespace {

AddressList shared_addresses(std::vector<platform::SocketAddress> addresses) {
  return std::make_shared<const std::vector<platform::SocketAddress>>(std::move(addresses));
}

void record(HostLookup& lookup, platform::LookupResult result) REQUIRES(table().mutex) {
  lookup.done = true;
  lookup.ok = result.ok;
  lookup.why = std::move(result.why);
  if (result.ok) {
    lookup.addresses = shared_addresses(std::move(result.addresses));
  } else {
    lookup.failed_until = Clock::now() + std::chrono::milliseconds(kFailureMemoryMs);
  }
}

// Starts `lookup`, already in the table; called without the table's mutex, since a lookup
// that cannot even start ends (as a failure, remembered like the others) before the call
// returns.
void start(const Endpoint& endpoint, const std::shared_ptr<HostLookup>& lookup) {
  platform::start_lookup(endpoint.host, endpoint.port, [lookup](platform::LookupResult result) {
    std::vector<std::shared_ptr<LookupListener>> listeners;
    {
      platform::MutexLock lock(table().mutex);
      assert(!lookup->done);  // a lookup ends once
      record(*lookup, std::move(result));
      listeners.swap(lookup->listeners);
    }
    table().changed.notify_all();
    for (auto& listener : listeners) listener->lookup_ended();
  });
}

Lookup state_of(const std::shared_ptr<HostLookup>& handle) REQUIRES(table().mutex) {
  Lookup lookup;
  lookup.handle = handle;
  lookup.done = handle->done;
  lookup.ok = handle->ok;
  lookup.why = handle->why;
  lookup.addresses = handle->addresses;
  return lookup;
}

// Whether the known lookup serves an exchange now (see the rules in the header).
bool serves(HostLookup& known, std::string_view probing) REQUIRES(table().mutex) {
  if (known.numeric || !known.done) return true;
  if (!known.ok) return Clock::now() < known.failed_until;
  return probing.empty() || !known.probed.contains(std::string(probing));
}

// The endpoint's lookup that serves now, or a new one (*fresh set: the caller starts it once
// the mutex is released); with the mutex held.
std::shared_ptr<HostLookup> current(const Endpoint& endpoint, std::string_view probing, bool* fresh)
    REQUIRES(table().mutex) {
  *fresh = false;
  std::string key = endpoint.host + ":" + std::to_string(endpoint.port);
  auto it = table().lookups.find(key);
  std::shared_ptr<HostLookup> lookup;
  if (it != table().lookups.end() && serves(*it->second, probing)) {
    lookup = it->second;
  } else {
    lookup = std::make_shared<HostLookup>();
    platform::LookupResult numeric;
    if (platform::numeric_address(endpoint.host, endpoint.port, &numeric)) {
      lookup->numeric = true;
      record(*lookup, std::move(numeric));
    } else {
      *fresh = true;
    }
    table().lookups[key] = lookup;
  }
  if (!lookup->numeric && !probing.empty()) lookup->probed.emplace(probing);
  return lookup;
}

}  // namespace

Lookup look_up(const Endpoint& endpoint, std::string_view probing,
               const std::shared_ptr<LookupListener>& listener) {
  std::shared_ptr<HostLookup> lookup;
  bool fresh = false;
  {
    platform::MutexLock lock(table().mutex);
    lookup = current(endpoint, probing, &fresh);
    if (fresh) {
      // Started below, after the lock: told from the start, so its end cannot be missed.
      if (listener) lookup->listeners.push_back(listener);
    } else if (!lookup->done) {
      if (listener && std::find(lookup->listeners.begin(), lookup->listeners.end(), listener) ==
                          lookup->listeners.end())
        lookup->listeners.push_back(listener);
      return state_of(lookup);
    } else {
      return state_of(lookup);
    }
  }
  start(endpoint, lookup);
  platform::MutexLock lock(table().mutex);
  return state_of(lookup);
}

Lookup lookup_state(const std::shared_ptr<HostLookup>& handle) {
  assert(handle);
  platform::MutexLock lock(table().mutex);
  return state_of(handle);
}

Lookup look_up_until(const Endpoint& endpoint, std::string_view probing,
                     Clock::time_point deadline) {
  std::shared_ptr<HostLookup> lookup;
  bool fresh = false;
  {
    platform::MutexLock lock(table().mutex);
    lookup = current(endpoint, probing, &fresh);
  }
  if (fresh) start(endpoint, lookup);
  platform::MutexLock lock(table().mutex);
  while (!lookup->done && table().changed.wait_until(deadline)) {
  }
  Lookup state = state_of(lookup);
  if (!state.done) {
    state.done = true;
    state.late = true;
  }
  return state;
}

std::string lookup_failure_text(const Lookup& lookup) {
  if (lookup.late) return lookup_timeout_text();
  return "cannot resolve host: " + lookup.why;
}

std::string lookup_timeout_text() { return "no answer from the name server in time"; }

void report_lookup_failure(const Endpoint& endpoint, const Lookup& lookup) {
  if (!lookup.handle) return;
  {
    platform::MutexLock lock(table().mutex);
    if (lookup.handle->reported) return;
    lookup.handle->reported = true;
  }
  std::string line = "cannot resolve host '" + endpoint.host + "' (port " +
                     std::to_string(endpoint.port) +
                     "): " + (lookup.late ? lookup_timeout_text() : lookup.why) +
                     "; its servers are not responding\n";
  std::cerr << line << std::flush;
}

}  // namespace notes_local
