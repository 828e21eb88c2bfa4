#include "notes/local/resolver.h"

#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace notes_local {
namespace {

using Clock = std::chrono::steady_clock;

// One lookup of a host and port at the resolver. It outlives every exchange that waits for
// it: the resolver's notice holds it until the lookup ends.
struct Pending {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
  // Guarded by the table's mutex:
  bool done = false;
  int code = 0;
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

AddressList own(addrinfo* list) {
  return AddressList(list, [](const addrinfo* a) { freeaddrinfo(const_cast<addrinfo*>(a)); });
}

void lookup_ended(sigval value) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(value.sival_ptr);
  std::shared_ptr<Pending> pending = std::move(*holder);
  delete holder;
  Table& shared = table();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    pending->done = true;
    pending->code = gai_error(&pending->request);
    if (pending->code == 0) {
      pending->addresses = own(pending->request.ar_result);
      pending->request.ar_result = nullptr;
    } else {
      pending->failed_until = Clock::now() + std::chrono::milliseconds(kFailureMemoryMs);
    }
  }
  shared.changed.notify_all();
}

// Starts a lookup at the resolver; called with the table's mutex held. A lookup that cannot
// even be started is a failure remembered like the others.
std::shared_ptr<Pending> start(const Endpoint& endpoint) {
  auto pending = std::make_shared<Pending>();
  pending->host = endpoint.host;
  pending->port = std::to_string(endpoint.port);
  pending->hints.ai_family = AF_UNSPEC;
  pending->hints.ai_socktype = SOCK_STREAM;
  pending->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  pending->request.ar_name = pending->host.c_str();
  pending->request.ar_service = pending->port.c_str();
  pending->request.ar_request = &pending->hints;
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = &lookup_ended;
  auto* holder = new std::shared_ptr<Pending>(pending);
  notice.sigev_value.sival_ptr = holder;
  gaicb* list[1] = {&pending->request};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice);
  if (rc != 0) {
    delete holder;  // nothing was started, so no notice will come
    pending->done = true;
    pending->code = rc;
    pending->failed_until = Clock::now() + std::chrono::milliseconds(kFailureMemoryMs);
  }
  return pending;
}

Lookup result_of(const Pending& pending) {
  Lookup lookup;
  lookup.done = pending.done;
  lookup.code = pending.code;
  lookup.addresses = pending.addresses;
  return lookup;
}

// The lookup of the endpoint that is in flight or remembered, or a new one; with the mutex
// held. A finished lookup serves those that joined it; the next asker starts afresh, unless
// it failed a short while ago.
std::shared_ptr<Pending> current(Table& shared, const Endpoint& endpoint) {
  std::string key = endpoint.host + ":" + std::to_string(endpoint.port);
  auto it = shared.lookups.find(key);
  if (it != shared.lookups.end()) {
    const Pending& known = *it->second;
    bool reusable = !known.done || (known.code != 0 && Clock::now() < known.failed_until);
    if (reusable) return it->second;
    shared.lookups.erase(it);
  }
  std::shared_ptr<Pending> pending = start(endpoint);
  shared.lookups.emplace(key, pending);
  return pending;
}

bool numeric(const Endpoint& endpoint, Lookup* lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string port = std::to_string(endpoint.port);
  addrinfo* list = nullptr;
  int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &list);
  if (rc == EAI_NONAME) return false;
  lookup->done = true;
  lookup->code = rc;
  if (rc == 0) lookup->addresses = own(list);
  return true;
}

}  // namespace

Lookup look_up(const Endpoint& endpoint) {
  Lookup lookup;
  if (numeric(endpoint, &lookup)) return lookup;
  Table& shared = table();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return result_of(*current(shared, endpoint));
}

Lookup look_up_until(const Endpoint& endpoint, Clock::time_point deadline) {
  Lookup lookup;
  if (numeric(endpoint, &lookup)) return lookup;
  Table& shared = table();
  std::unique_lock<std::mutex> lock(shared.mutex);
  std::shared_ptr<Pending> pending = current(shared, endpoint);
  shared.changed.wait_until(lock, deadline, [&] { return pending->done; });
  lookup = result_of(*pending);
  if (!lookup.done) {
    lookup.done = true;
    lookup.code = EAI_AGAIN;
  }
  return lookup;
}

std::string lookup_failure_text(int code, bool deadline_passed) {
  if (code == EAI_AGAIN && deadline_passed) return "no answer from the name server in time";
  return std::string("cannot resolve host: ") + gai_strerror(code);
}

}  // namespace notes_local
