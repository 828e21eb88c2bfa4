#include "notes/local/exchange_loop.h"

#include <cassert>
#include <map>
#include <unordered_map>

#include "notes/local/resolver.h"
#include "notes/local/server_protocol.h"
#include "notes/local/session.h"
#include "platform/socket.h"

namespace notes_local {
namespace {

using Clock = std::chrono::steady_clock;
using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;

constexpr int kProbe = -1;  // the exchange index of a check's probe
constexpr int kMaxEvents = 256;

// Whether the job's rule sends the command after `index`. A rule must not throw; one that
// does ends its check, rather than the loop's thread and with it the process.
bool goes_on(const EarlyExchangesJob& job, std::size_t index, const std::string& reply) {
  if (!job.go_on) return false;
  try {
    return job.go_on(index, LNString(reply));
  } catch (...) {
    return false;
  }
}

void drop(EarlyExchangesJob& job) {
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.finished = true;
  }
  job.changed.notify_all();
}

}  // namespace

// One exchange: the connection of a check's probe or of one of its commands.
struct ExchangeLoop::Connection {
  std::uint64_t id = 0;
  std::shared_ptr<EarlyExchangesJob> job;
  int index = kProbe;
  Endpoint endpoint;
  enum class Phase { kResolving, kConnecting, kSending, kReceiving } phase = Phase::kResolving;
  platform::Socket socket;
  bool watched = false;                // the socket is in the poller's set
  std::shared_ptr<HostLookup> lookup;  // while resolving
  AddressList addresses;
  std::size_t next_address = 0;
  std::string request;
  std::size_t sent = 0;
  AnswerReader answer{false};
  std::uint64_t reserved = 0;     // bytes of the reply budget taken for its reply
  bool waits_for_budget = false;  // receiving: its socket unwatched, its deadline stopped
  Clock::duration left{};         // what was left of its time when it began to wait
  Clock::time_point started;
  Clock::time_point deadline;
  int timeout_ms = 0;
  Deadlines::iterator timer;                // in the loop's deadlines; its end() while it has none
  Outcome failure = Outcome::kUnreachable;  // what a failed connect counts as
  std::string why;

  std::string within() const { return "within " + std::to_string(timeout_ms) + " ms"; }
};

// Wakes the loop when a lookup that one of its exchanges waits for has ended; outlives the
// loop inside the resolver's lists, detached from it when the loop goes.
struct ExchangeLoop::LookupWake : LookupListener {
  std::atomic<bool> ended{false};
  std::mutex mutex;
  ExchangeLoop* loop = nullptr;  // guarded by `mutex`

  void lookup_ended() override {
    ended = true;
    std::lock_guard<std::mutex> lock(mutex);
    if (loop) loop->wake();
  }
};

// The loop thread's own state. Invariants, between two steps of the loop:
// - each running job has exactly one connection, and each connection belongs to a running
//   job: `running` maps every job to the id of a connection of `connections` whose job it
//   is, so running.size() == connections.size();
// - running.size() <= slots_;
// - a connection has a timer in `deadlines` unless it waits for the reply budget, and is
//   listed in `resolving` or `waiting` while it is in that state;
// - a cancelled job has no connection once its cancel is taken: its socket is closed before
//   the loop does anything else.
struct ExchangeLoop::State {
  std::unique_ptr<platform::Poller> poller;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<EarlyExchangesJob*, std::uint64_t> running;  // job -> its connection
  Deadlines deadlines;
  std::vector<std::uint64_t> resolving;  // connections whose lookup is pending
  std::vector<std::uint64_t> waiting;    // connections waiting for the reply budget
};

ExchangeLoop::ExchangeLoop(const Settings& settings, int slots, std::shared_ptr<CheckQueue> queue,
                           std::shared_ptr<ReplyBudget> budget)
    : settings_(settings),
      slots_(slots),
      queue_(std::move(queue)),
      budget_(std::move(budget)),
      state_(std::make_unique<State>()) {
  std::string why;
  state_->poller = platform::Poller::open(&why);
  if (!state_->poller) fail(notes_error::kBadArgument, "cannot start the exchange loop: " + why);
  lookup_listener_ = std::make_shared<LookupWake>();
  lookup_listener_->loop = this;
  thread_ = std::thread([this] { run(); });
}

ExchangeLoop::~ExchangeLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  std::lock_guard<std::mutex> lock(lookup_listener_->mutex);
  lookup_listener_->loop = nullptr;
}

void ExchangeLoop::drop_running(const std::shared_ptr<EarlyExchangesJob>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.push_back(job);
  }
  wake();
}

bool ExchangeLoop::offer() {
  if (!hungry_.exchange(false)) return false;
  wake();
  return true;
}

void ExchangeLoop::budget_freed() {
  budget_freed_ = true;
  wake();
}

void ExchangeLoop::wake() { state_->poller->wake(); }

void ExchangeLoop::run() {
  platform::PollEvent events[kMaxEvents];
  for (;;) {
    take_requests();
    check_invariants();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    int ready = state_->poller->wait(wait_ms(), events, kMaxEvents);
    for (int i = 0; i < ready; ++i) {
      auto it = state_->connections.find(events[i].token);
      if (it != state_->connections.end()) resume(*it->second);
    }
    take_lookups();
    take_budget();
    expire_deadlines();
  }
  // Dropped, not finished: every socket closed, every waiter told.
  for (auto& [id, connection] : state_->connections) {
    close_socket(*connection);
    budget_->release(connection->reserved);
    drop(*connection->job);
  }
  state_->connections.clear();
  state_->running.clear();
}

// Closes and forgets the connection `id`, without a word to its job.
void ExchangeLoop::drop_connection(std::uint64_t id) {
  auto it = state_->connections.find(id);
  if (it == state_->connections.end()) return;
  Connection& connection = *it->second;
  clear_deadline(connection);
  close_socket(connection);
  budget_->release(connection.reserved);
  state_->connections.erase(it);
}

// Takes the cancellations and starts waiting checks while slots are free.
void ExchangeLoop::take_requests() {
  std::vector<std::shared_ptr<EarlyExchangesJob>> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled.swap(cancelled_);
  }
  for (auto& job : cancelled) {
    auto it = state_->running.find(job.get());
    if (it == state_->running.end()) continue;  // between two exchanges: none starts
    drop_connection(it->second);
    state_->running.erase(it);
    assert(!state_->running.contains(job.get()));
  }
  while (static_cast<int>(state_->running.size()) < slots_) {
    std::shared_ptr<EarlyExchangesJob> job = queue_->take(this, &hungry_);
    if (!job) break;  // the next check handed over wakes this loop
    start_exchange(std::move(job), kProbe);
  }
}

void ExchangeLoop::check_invariants() const {
#ifndef NDEBUG
  assert(state_->running.size() == state_->connections.size());
  assert(static_cast<int>(state_->running.size()) <= slots_);
  for (const auto& [job, id] : state_->running) {
    auto it = state_->connections.find(id);
    assert(it != state_->connections.end() && it->second->job.get() == job);
    assert(it->second->waits_for_budget == (it->second->timer == state_->deadlines.end()));
    (void)it;
    (void)job;
  }
#endif
}

int ExchangeLoop::wait_ms() const {
  if (state_->deadlines.empty()) return -1;
  auto left = state_->deadlines.begin()->first - Clock::now();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < 0 ? 0 : ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void ExchangeLoop::set_deadline(Connection& connection, Clock::time_point deadline) {
  connection.deadline = deadline;
  connection.timer = state_->deadlines.emplace(deadline, connection.id);
}

void ExchangeLoop::clear_deadline(Connection& connection) {
  if (connection.timer == state_->deadlines.end()) return;
  state_->deadlines.erase(connection.timer);
  connection.timer = state_->deadlines.end();
}

void ExchangeLoop::start_exchange(std::shared_ptr<EarlyExchangesJob> job, int index) {
  assert(!state_->running.contains(job.get()));  // one connection per running job
  auto owned = std::make_unique<Connection>();
  Connection& connection = *owned;
  connection.id = state_->next_id++;
  connection.job = std::move(job);
  connection.index = index;
  connection.started = Clock::now();
  bool probe = index == kProbe;
  connection.timeout_ms = probe ? settings_.probe_timeout_ms : settings_.console_timeout_ms;
  connection.answer = AnswerReader(!probe);
  EarlyExchangesJob& check = *connection.job;
  if (probe) {
    std::lock_guard<std::mutex> lock(check.mutex);
    check.started_ms = current_time().epoch_ms();
  }
  state_->running[&check] = connection.id;
  set_deadline(connection, connection.started + std::chrono::milliseconds(connection.timeout_ms));
  state_->connections.emplace(connection.id, std::move(owned));

  const Endpoint* endpoint = find_endpoint(settings_, check.server);
  if (endpoint == nullptr) {
    if (probe) report_missing_address(settings_, check.server);
    finish(connection, -1, "server '" + check.server + "'");
    return;
  }
  connection.endpoint = *endpoint;
  connection.request =
      probe ? probe_request(check.server) : console_request(check.server, check.commands[index]);
  Lookup lookup =
      look_up(connection.endpoint, probe ? std::string_view(check.server) : "", lookup_listener_);
  if (!lookup.done) {
    connection.lookup = std::move(lookup.handle);
    state_->resolving.push_back(connection.id);
    return;
  }
  resolved(connection, lookup);
}

// Goes on with a connection whose lookup ended.
void ExchangeLoop::resolved(Connection& connection, const Lookup& lookup) {
  connection.lookup.reset();
  if (!lookup.ok) {
    if (connection.index == kProbe) report_lookup_failure(connection.endpoint, lookup);
    finish(connection, static_cast<int>(Outcome::kUnreachable), lookup_failure_text(lookup));
    return;
  }
  connection.addresses = lookup.addresses;
  connection.next_address = 0;
  connect_next(connection);
}

// Goes on with the connections whose lookups ended since the last look: the resolver wakes
// the loop when one does.
void ExchangeLoop::take_lookups() {
  if (!lookup_listener_->ended.exchange(false)) return;
  std::vector<std::uint64_t> still;
  std::vector<std::uint64_t> resolving;
  resolving.swap(state_->resolving);
  for (std::uint64_t id : resolving) {
    auto it = state_->connections.find(id);
    if (it == state_->connections.end()) continue;
    Connection& connection = *it->second;
    Lookup lookup = lookup_state(connection.lookup);
    if (!lookup.done) {
      still.push_back(id);
    } else {
      resolved(connection, lookup);
    }
  }
  state_->resolving.insert(state_->resolving.end(), still.begin(), still.end());
}

// Tries the endpoint's addresses in turn until one connects or is on its way.
void ExchangeLoop::connect_next(Connection& connection) {
  connection.phase = Connection::Phase::kConnecting;
  while (connection.next_address < connection.addresses->size()) {
    const platform::SocketAddress& address = (*connection.addresses)[connection.next_address++];
    close_socket(connection);
    connection.socket = platform::Socket::open_for(address, &connection.why);
    if (!connection.socket.valid()) continue;
    platform::SocketResult result = platform::start_connect(connection.socket, address);
    if (result.status == platform::SocketStatus::kDone) {
      connection.phase = Connection::Phase::kSending;
      if (watch(connection, platform::Readiness::kWritable)) send_request(connection);
      return;
    }
    if (result.status == platform::SocketStatus::kWouldBlock) {
      watch(connection, platform::Readiness::kWritable);
      return;
    }
    connection.failure = result.status == platform::SocketStatus::kRefused ? Outcome::kRefused
                                                                           : Outcome::kUnreachable;
    connection.why = result.why;
  }
  close_socket(connection);
  finish(connection, static_cast<int>(connection.failure), connection.why);
}

// Puts the connection's socket in the poller's set for `readiness`. False when the poller
// refused it: the exchange has then ended, as a connection closed.
bool ExchangeLoop::watch(Connection& connection, platform::Readiness readiness) {
  std::string why;
  bool ok = connection.watched
                ? state_->poller->change(connection.socket, connection.id, readiness, &why)
                : state_->poller->add(connection.socket, connection.id, readiness, &why);
  if (ok) {
    connection.watched = true;
    return true;
  }
  finish(connection, static_cast<int>(Outcome::kClosed), why);
  return false;
}

void ExchangeLoop::close_socket(Connection& connection) {
  if (connection.watched) state_->poller->remove(connection.socket);
  connection.watched = false;
  connection.socket.close();
}

void ExchangeLoop::resume(Connection& connection) {
  switch (connection.phase) {
    case Connection::Phase::kConnecting: {
      platform::SocketResult result = platform::finish_connect(connection.socket);
      if (result.status != platform::SocketStatus::kDone) {
        connection.failure = result.status == platform::SocketStatus::kRefused
                                 ? Outcome::kRefused
                                 : Outcome::kUnreachable;
        connection.why = result.why;
        connect_next(connection);
        return;
      }
      connection.phase = Connection::Phase::kSending;
      send_request(connection);
      return;
    }
    case Connection::Phase::kSending:
      send_request(connection);
      return;
    case Connection::Phase::kReceiving:
      receive(connection);
      return;
    case Connection::Phase::kResolving:
      return;
  }
}

void ExchangeLoop::send_request(Connection& connection) {
  while (connection.sent < connection.request.size()) {
    platform::SocketResult result =
        platform::send_some(connection.socket, connection.request.data() + connection.sent,
                            connection.request.size() - connection.sent);
    if (result.status == platform::SocketStatus::kWouldBlock) return;  // on at the next readiness
    if (result.status != platform::SocketStatus::kDone) {
      finish(connection, static_cast<int>(Outcome::kClosed), result.why);
      return;
    }
    connection.sent += result.count;
  }
  connection.phase = Connection::Phase::kReceiving;
  watch(connection, platform::Readiness::kReadable);
}

void ExchangeLoop::receive(Connection& connection) {
  char chunk[65536];
  for (;;) {
    if (!reserve_reply(connection)) return;
    std::size_t want = connection.answer.wanted();
    platform::SocketResult result =
        platform::receive_some(connection.socket, chunk, want < sizeof chunk ? want : sizeof chunk);
    if (result.status == platform::SocketStatus::kWouldBlock) return;
    if (result.status != platform::SocketStatus::kDone) {
      finish(connection, static_cast<int>(Outcome::kClosed), result.why);
      return;
    }
    if (result.count == 0) {
      Outcome outcome = connection.answer.closed();
      finish(connection, static_cast<int>(outcome), connection.answer.why());
      return;
    }
    std::optional<Outcome> outcome = connection.answer.take(chunk, result.count);
    if (!outcome) continue;
    finish(connection, static_cast<int>(*outcome), connection.answer.why());
    return;
  }
}

// Once a console answer announced its length, takes that much of the reply budget before
// the reply is read. False when it does not fit: the connection then waits, its socket
// unwatched and its deadline stopped, until bytes come free (take_budget).
bool ExchangeLoop::reserve_reply(Connection& connection) {
  if (connection.reserved > 0 || !connection.answer.in_body()) return true;
  std::uint64_t bytes = connection.answer.announced();
  if (bytes == 0) return true;
  if (budget_->reserve(connection.job->number, bytes)) {
    connection.reserved = bytes;
    return true;
  }
  if (!connection.waits_for_budget) {
    connection.waits_for_budget = true;
    connection.left = connection.deadline - Clock::now();
    clear_deadline(connection);
    if (connection.watched) state_->poller->remove(connection.socket);
    connection.watched = false;
    state_->waiting.push_back(connection.id);
  }
  return false;
}

// Goes on with the connections waiting for the reply budget, oldest check first, once bytes
// came free.
void ExchangeLoop::take_budget() {
  if (!budget_freed_.exchange(false)) return;
  std::vector<std::uint64_t> waiting;
  waiting.swap(state_->waiting);
  std::vector<std::uint64_t> still;
  for (std::uint64_t id : waiting) {
    auto it = state_->connections.find(id);
    if (it == state_->connections.end()) continue;
    Connection& connection = *it->second;
    std::uint64_t bytes = connection.answer.announced();
    if (!budget_->reserve(connection.job->number, bytes)) {
      still.push_back(id);
      continue;
    }
    connection.reserved = bytes;
    connection.waits_for_budget = false;
    set_deadline(connection, Clock::now() + connection.left);
    if (watch(connection, platform::Readiness::kReadable)) receive(connection);
  }
  state_->waiting.insert(state_->waiting.end(), still.begin(), still.end());
}

void ExchangeLoop::expire_deadlines() {
  Clock::time_point now = Clock::now();
  while (!state_->deadlines.empty() && state_->deadlines.begin()->first <= now) {
    auto it = state_->connections.find(state_->deadlines.begin()->second);
    if (it == state_->connections.end()) {
      state_->deadlines.erase(state_->deadlines.begin());
      continue;
    }
    Connection& connection = *it->second;
    std::string why;
    switch (connection.phase) {
      case Connection::Phase::kResolving: {
        why = lookup_timeout_text();
        if (connection.index == kProbe && connection.lookup) {
          Lookup late = lookup_state(connection.lookup);
          late.late = true;
          report_lookup_failure(connection.endpoint, late);
        }
        break;
      }
      case Connection::Phase::kConnecting:
        why = "no connection " + connection.within();
        break;
      case Connection::Phase::kSending:
        why = "request not taken " + connection.within();
        break;
      case Connection::Phase::kReceiving:
        why = "no complete answer " + connection.within();
        break;
    }
    int outcome =
        static_cast<int>(connection.phase == Connection::Phase::kResolving ? Outcome::kUnreachable
                                                                           : Outcome::kTimeout);
    finish(connection, outcome, std::move(why));
  }
}

// Records the exchange's outcome (`outcome` -1: the name has no connection), closes its
// socket and starts the check's next exchange, or frees the check's slot. `why` is taken by
// value: it often comes from the connection that is destroyed here.
void ExchangeLoop::finish(Connection& connection, int outcome, std::string why) {
  std::shared_ptr<EarlyExchangesJob> job = connection.job;
  int index = connection.index;
  bool answered = outcome == static_cast<int>(Outcome::kAnswered);
  EarlyExchangesJob::Reply reply;
  if (index != kProbe) {
    if (answered) {
      reply.text = std::move(connection.answer.reply());
    } else if (outcome < 0) {
      reply.code = notes_error::kServerUnknown;
      reply.text = std::move(why);
    } else {
      reply.code = console_error_code(static_cast<Outcome>(outcome));
      reply.text = "server '" + job->server + "' at " + address_text(connection.endpoint);
      if (!why.empty()) reply.text += ": " + why;
    }
  }
  // What the reply keeps of the budget: its length, taken already or now (a short reply read
  // with its first line); the rest goes back.
  std::uint64_t kept = answered && index != kProbe ? reply.text.size() : 0;
  if (kept > connection.reserved) {
    budget_->force(kept - connection.reserved);
  } else {
    budget_->release(connection.reserved - kept);
  }
  connection.reserved = 0;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connection.started);
  // The connection goes first: its socket is closed before anyone hears of the outcome.
  assert(state_->running.at(job.get()) == connection.id);
  drop_connection(connection.id);
  state_->running.erase(job.get());

  int next = -1;
  if (index == kProbe) {
    if (answered && !job->commands.empty()) next = 0;
  } else if (answered && static_cast<std::size_t>(index) + 1 < job->commands.size() &&
             goes_on(*job, static_cast<std::size_t>(index), reply.text)) {
    next = index + 1;
  }
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    cancelled = job->finished;
    if (index == kProbe) {
      job->probe_known = true;
      job->answered = answered;
      job->response_ms = static_cast<std::uint32_t>(elapsed.count());
    } else {
      job->replies.push_back(std::move(reply));
      job->held_bytes += kept;
    }
    if (next < 0) job->finished = true;
  }
  job->changed.notify_all();
  if (next >= 0 && !cancelled) start_exchange(std::move(job), next);
}

}  // namespace notes_local
