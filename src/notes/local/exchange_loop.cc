#include "notes/local/exchange_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <unordered_map>

#include "notes/local/resolver.h"
#include "notes/local/server_protocol.h"
#include "notes/local/session.h"
#include "platform/unique_fd.h"

namespace notes_local {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbe = -1;  // the exchange index of a check's probe
// How often a pending name lookup is looked at again.
constexpr int kLookupPollMs = 5;
// Descriptors kept free for everything else of the process: the database, agents' pipes, the
// standard streams, the loop's own.
constexpr rlim_t kSpareDescriptors = 64;
// The most exchange loops (threads) a session runs.
constexpr int kMaxLoops = 4;

}  // namespace

struct ExchangeLoop::Connection {
  std::uint64_t id = 0;
  std::shared_ptr<ServerCheckJob> job;
  int index = kProbe;
  Endpoint endpoint;
  enum class Phase { kResolving, kConnecting, kSending, kReceiving } phase = Phase::kResolving;
  platform::UniqueFd socket;
  AddressList addresses;
  const addrinfo* next_address = nullptr;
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

struct ExchangeLoop::State {
  platform::UniqueFd epoll;
  platform::UniqueFd wake;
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
  state_->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  state_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->epoll.valid() || !state_->wake.valid())
    fail(notes_error::kBadArgument,
         std::string("cannot start the exchange loop: ") + std::strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // the wake-up
  epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, state_->wake.get(), &event);
  thread_ = std::thread([this] { run(); });
}

ExchangeLoop::~ExchangeLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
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

void ExchangeLoop::wake() {
  std::uint64_t one = 1;
  ssize_t n = write(state_->wake.get(), &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

void ExchangeLoop::run() {
  epoll_event events[256];
  for (;;) {
    take_requests();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    int ready = epoll_wait(state_->epoll.get(), events, 256, wait_ms());
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == 0) {
        std::uint64_t count = 0;
        ssize_t n = read(state_->wake.get(), &count, sizeof count);
        (void)n;
        continue;
      }
      auto it = state_->connections.find(events[i].data.u64);
      if (it != state_->connections.end()) resume(*it->second, events[i].events);
    }
    poll_lookups();
    expire_deadlines();
  }
  // Dropped, not finished: every socket closed, every waiter told.
  for (auto& [id, connection] : state_->connections) drop(connection->job.get());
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
      state_->connections.erase(connection);  // closes its socket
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
  if (!state_->resolving.empty() && (wait < 0 || wait > kLookupPollMs)) wait = kLookupPollMs;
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
    finish(connection, -1, "server '" + check.server + "'");
    return;
  }
  connection.endpoint = *endpoint;
  connection.request =
      probe ? probe_request(check.server) : console_request(check.server, check.commands[index]);
  Lookup lookup = look_up(connection.endpoint);
  if (!lookup.done) {
    state_->resolving.push_back(connection.id);
    return;
  }
  if (lookup.code != 0) {
    finish(connection, static_cast<int>(Outcome::kUnreachable),
           lookup_failure_text(lookup.code, false));
    return;
  }
  connection.addresses = lookup.addresses;
  connection.next_address = connection.addresses.get();
  connect_next(connection);
}

void ExchangeLoop::poll_lookups() {
  std::vector<std::uint64_t> still;
  std::vector<std::uint64_t> resolving;
  resolving.swap(state_->resolving);
  for (std::uint64_t id : resolving) {
    auto it = state_->connections.find(id);
    if (it == state_->connections.end()) continue;
    Connection& connection = *it->second;
    Lookup lookup = look_up(connection.endpoint);
    if (!lookup.done) {
      still.push_back(id);
    } else if (lookup.code != 0) {
      finish(connection, static_cast<int>(Outcome::kUnreachable),
             lookup_failure_text(lookup.code, false));
    } else {
      connection.addresses = lookup.addresses;
      connection.next_address = connection.addresses.get();
      connect_next(connection);
    }
  }
  state_->resolving.insert(state_->resolving.end(), still.begin(), still.end());
}

// Tries the endpoint's addresses in turn until one connects or is on its way.
void ExchangeLoop::connect_next(Connection& connection) {
  while (connection.next_address != nullptr) {
    const addrinfo* a = connection.next_address;
    connection.next_address = a->ai_next;
    connection.socket.reset(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!connection.socket.valid()) {
      connection.why = std::string("cannot make a socket: ") + std::strerror(errno);
      continue;
    }
    if (connect(connection.socket.get(), a->ai_addr, a->ai_addrlen) == 0) {
      connection.phase = Connection::Phase::kSending;
      watch(connection, EPOLLOUT);
      send_request(connection);
      return;
    }
    int error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      connection.phase = Connection::Phase::kConnecting;
      watch(connection, EPOLLOUT);
      return;
    }
    connection.failure = error == ECONNREFUSED ? Outcome::kRefused : Outcome::kUnreachable;
    connection.why = std::strerror(error);
  }
  connection.socket.reset();
  finish(connection, static_cast<int>(connection.failure), connection.why);
}

void ExchangeLoop::watch(Connection& connection, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = connection.id;
  if (epoll_ctl(state_->epoll.get(), EPOLL_CTL_MOD, connection.socket.get(), &event) != 0)
    epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, connection.socket.get(), &event);
}

void ExchangeLoop::resume(Connection& connection, std::uint32_t events) {
  switch (connection.phase) {
    case Connection::Phase::kConnecting: {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(connection.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
      if (error != 0) {
        epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, connection.socket.get(), nullptr);
        connection.failure = error == ECONNREFUSED ? Outcome::kRefused : Outcome::kUnreachable;
        connection.why = std::strerror(error);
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
      (void)events;
      return;
  }
}

void ExchangeLoop::send_request(Connection& connection) {
  while (connection.sent < connection.request.size()) {
    ssize_t n = send(connection.socket.get(), connection.request.data() + connection.sent,
                     connection.request.size() - connection.sent, MSG_NOSIGNAL);
    if (n > 0) {
      connection.sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;  // the next EPOLLOUT goes on
    } else if (errno != EINTR) {
      finish(connection, static_cast<int>(Outcome::kClosed),
             std::string("cannot send: ") + std::strerror(errno));
      return;
    }
  }
  connection.phase = Connection::Phase::kReceiving;
  watch(connection, EPOLLIN);
}

void ExchangeLoop::receive(Connection& connection) {
  char chunk[65536];
  for (;;) {
    std::size_t want = connection.answer.wanted();
    ssize_t n = recv(connection.socket.get(), chunk, want < sizeof chunk ? want : sizeof chunk, 0);
    if (n > 0) {
      std::optional<Outcome> outcome = connection.answer.take(chunk, static_cast<std::size_t>(n));
      if (!outcome) continue;
      finish(connection, static_cast<int>(*outcome), connection.answer.why());
      return;
    }
    if (n == 0) {
      Outcome outcome = connection.answer.closed();
      finish(connection, static_cast<int>(outcome), connection.answer.why());
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno != EINTR) {
      finish(connection, static_cast<int>(Outcome::kClosed),
             std::string("cannot receive: ") + std::strerror(errno));
      return;
    }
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
      case Connection::Phase::kResolving:
        why = lookup_failure_text(EAI_AGAIN, true);
        break;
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
  state_->connections.erase(connection.id);
  state_->running.erase(job.get());

  int next = -1;
  if (index == kProbe) {
    if (answered && !job->commands.empty()) next = 0;
  } else if (answered && static_cast<std::size_t>(index) + 1 < job->commands.size() && job->go_on &&
             job->go_on(static_cast<std::size_t>(index), LNString(reply.text))) {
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
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  rlim_t needed = static_cast<rlim_t>(wanted) + kSpareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed ? needed : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  int fitting =
      limit.rlim_cur > kSpareDescriptors ? static_cast<int>(limit.rlim_cur - kSpareDescriptors) : 1;
  std::cerr << "parallel_checks is " << wanted << ", but the limit of " << limit.rlim_cur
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
  SessionState& session = const_cast<SessionState&>(active_session());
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
