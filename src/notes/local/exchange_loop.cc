#include "notes/local/exchange_loop.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <unordered_map>

#include "notes/local/resolver.h"
#include "notes/local/server_protocol.h"
#include "notes/local/session.h"
#include "platform/open_files.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace notes_local {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbe = -1;  // the exchange index of a check's probe
// Descriptors kept free for everything else of the process: the database, agents' pipes, the
// standard streams, the loop's own.
constexpr std::uint64_t kSpareDescriptors = 64;
// The most exchange loops (threads) a session runs.
constexpr int kMaxLoops = 4;

}  // namespace

struct ExchangeLoop::Connection {
  std::uint64_t id = 0;
  std::shared_ptr<ServerCheckJob> job;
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
  Clock::time_point started;
  Clock::time_point deadline;
  int timeout_ms = 0;
  std::multimap<Clock::time_point, std::uint64_t>::iterator timer;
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

struct ExchangeLoop::State {
  std::unique_ptr<platform::Poller> poller;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<ServerCheckJob*, std::uint64_t> running;  // job -> its connection
  std::multimap<Clock::time_point, std::uint64_t> deadlines;
  std::vector<std::uint64_t> resolving;
};

ExchangeLoop::ExchangeLoop(const Settings& settings, int slots, std::shared_ptr<CheckQueue> queue)
    : settings_(settings),
      slots_(slots),
      queue_(std::move(queue)),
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

void ExchangeLoop::drop_running(const std::shared_ptr<ServerCheckJob>& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.push_back(job);
  }
  wake();
}

void ExchangeLoop::offer() {
  if (hungry_.exchange(false)) wake();
}

void ExchangeLoop::wake() { state_->poller->wake(); }

void ExchangeLoop::run() {
  platform::PollEvent events[256];
  for (;;) {
    take_requests();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    int ready = state_->poller->wait(wait_ms(), events, 256);
    for (int i = 0; i < ready; ++i) {
      auto it = state_->connections.find(events[i].token);
      if (it != state_->connections.end()) resume(*it->second);
    }
    take_lookups();
    expire_deadlines();
  }
  // Dropped, not finished: every socket closed, every waiter told.
  for (auto& [id, connection] : state_->connections) {
    close_socket(*connection);
    drop(connection->job.get());
  }
  state_->connections.clear();
}

void ExchangeLoop::drop(ServerCheckJob* job) {
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    job->finished = true;
  }
  job->changed.notify_all();
}

// Takes the cancellations and starts waiting checks while slots are free.
void ExchangeLoop::take_requests() {
  std::vector<std::shared_ptr<ServerCheckJob>> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled.swap(cancelled_);
  }
  for (auto& job : cancelled) {
    auto it = state_->running.find(job.get());
    if (it == state_->running.end()) continue;  // still waiting: skipped when its turn comes
    auto connection = state_->connections.find(it->second);
    if (connection != state_->connections.end()) {
      state_->deadlines.erase(connection->second->timer);
      close_socket(*connection->second);
      state_->connections.erase(connection);
    }
    state_->running.erase(it);
  }
  while (static_cast<int>(state_->running.size()) < slots_) {
    std::shared_ptr<ServerCheckJob> job;
    {
      std::lock_guard<std::mutex> lock(queue_->mutex);
      if (queue_->waiting.empty()) {
        hungry_ = true;  // the next check handed over wakes this loop
        break;
      }
      job = std::move(queue_->waiting.front());
      queue_->waiting.pop_front();
    }
    bool dropped;
    {
      std::lock_guard<std::mutex> lock(job->mutex);
      dropped = job->finished;
      if (!dropped) job->loop = this;  // a cancel from now on comes to this loop
    }
    if (!dropped) start_exchange(std::move(job), kProbe);
  }
}

int ExchangeLoop::wait_ms() const {
  int wait = -1;
  if (!state_->deadlines.empty()) {
    auto left = state_->deadlines.begin()->first - Clock::now();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    wait = ms < 0 ? 0 : ms > 1000000 ? 1000000 : static_cast<int>(ms);
  }
  return wait;
}

void ExchangeLoop::start_exchange(std::shared_ptr<ServerCheckJob> job, int index) {
  auto owned = std::make_unique<Connection>();
  Connection& connection = *owned;
  connection.id = state_->next_id++;
  connection.job = std::move(job);
  connection.index = index;
  connection.started = Clock::now();
  bool probe = index == kProbe;
  connection.timeout_ms = probe ? settings_.probe_timeout_ms : settings_.console_timeout_ms;
  connection.deadline = connection.started + std::chrono::milliseconds(connection.timeout_ms);
  connection.answer = AnswerReader(!probe);
  ServerCheckJob& check = *connection.job;
  if (probe) {
    std::lock_guard<std::mutex> lock(check.mutex);
    check.started_ms = current_time().epoch_ms();
  }
  state_->running[&check] = connection.id;
  connection.timer = state_->deadlines.emplace(connection.deadline, connection.id);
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

// Goes on with the connections whose lookups ended since the last look.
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
      connection.phase = Connection::Phase::kConnecting;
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
    if (result.status == platform::SocketStatus::kWouldBlock) return;  // the next readiness goes on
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
    finish(connection, outcome, why);
  }
}

// Whether the job's rule sends the command after `index`. A rule must not throw; one that
// does ends its check, rather than the loop's thread and with it the process.
static bool goes_on(const ServerCheckJob& job, std::size_t index, const std::string& reply) {
  if (!job.go_on) return false;
  try {
    return job.go_on(index, LNString(reply));
  } catch (...) {
    return false;
  }
}

// Records the exchange's outcome (`outcome` -1: the name has no connection), closes its
// socket and starts the check's next exchange, or frees the check's slot.
void ExchangeLoop::finish(Connection& connection, int outcome, const std::string& why) {
  std::shared_ptr<ServerCheckJob> job = connection.job;
  int index = connection.index;
  bool answered = outcome == static_cast<int>(Outcome::kAnswered);
  ServerCheckJob::Reply reply;
  if (index != kProbe) {
    if (answered) {
      reply.text = std::move(connection.answer.reply());
    } else if (outcome < 0) {
      reply.code = notes_error::kServerUnknown;
      reply.text = why;
    } else {
      reply.code = console_error_code(static_cast<Outcome>(outcome));
      reply.text = "server '" + job->server + "' at " + address_text(connection.endpoint);
      if (!why.empty()) reply.text += ": " + why;
    }
  }
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connection.started);
  // The connection goes first: its socket is closed before anyone hears of the outcome.
  state_->deadlines.erase(connection.timer);
  close_socket(connection);
  state_->connections.erase(connection.id);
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
    }
    if (next < 0) job->finished = true;
  }
  job->changed.notify_all();
  if (next >= 0 && !cancelled) start_exchange(std::move(job), next);
}

namespace {

// How many checks fit under the limit of open files, raising the soft limit as far as the
// hard one allows; says so once when fewer than asked fit.
int fitting_slots(int wanted) {
  std::uint64_t needed = static_cast<std::uint64_t>(wanted) + kSpareDescriptors;
  std::uint64_t limit = platform::raise_open_file_limit(needed);
  if (limit == 0 || limit >= needed) return wanted;
  int fitting = limit > kSpareDescriptors ? static_cast<int>(limit - kSpareDescriptors) : 1;
  std::cerr << "parallel_checks is " << wanted << ", but the limit of " << limit
            << " open files leaves room for " << fitting << " connections: checking " << fitting
            << " servers at once" << std::endl;
  return fitting;
}

}  // namespace

ExchangeLoops::ExchangeLoops(const Settings& settings, int slots, int loops)
    : queue_(std::make_shared<CheckQueue>()) {
  for (int i = 0; i < loops; ++i) {
    int share = slots / loops + (i < slots % loops ? 1 : 0);
    loops_.push_back(std::make_unique<ExchangeLoop>(settings, share, queue_));
  }
}

ExchangeLoops::~ExchangeLoops() {
  loops_.clear();  // each closes its sockets and tells its waiters
  std::lock_guard<std::mutex> lock(queue_->mutex);
  for (auto& job : queue_->waiting) {
    {
      std::lock_guard<std::mutex> job_lock(job->mutex);
      job->finished = true;
    }
    job->changed.notify_all();
  }
  queue_->waiting.clear();
}

void ExchangeLoops::submit(std::shared_ptr<ServerCheckJob> job) {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->waiting.push_back(std::move(job));
  }
  for (auto& loop : loops_) loop->offer();
}

void ExchangeLoops::cancel(const std::shared_ptr<ServerCheckJob>& job) {
  ExchangeLoop* running = nullptr;
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->finished) return;
    job->finished = true;
    running = job->loop;
  }
  job->changed.notify_all();
  // One still in the queue is skipped when its turn comes.
  if (running) running->drop_running(job);
}

std::shared_ptr<ExchangeLoops> exchange_loops() {
  // Checks may be started from several threads: the first of them starts the loops, once.
  static std::mutex starting;
  SessionState& session = const_cast<SessionState&>(active_session());
  std::lock_guard<std::mutex> lock(starting);
  if (!session.exchange_loops) {
    int slots = fitting_slots(session.settings.parallel_checks);
    // The kernel's work on each connection is most of a loop's: a few loops share it out.
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    int loops = std::min(std::clamp(cores / 2, 1, kMaxLoops), slots);
    session.exchange_loops = std::make_shared<ExchangeLoops>(session.settings, slots, loops);
  }
  return session.exchange_loops;
}

}  // namespace notes_local
