#include "event_loop.h"

#include <cstdio>

#include "platform/listener.h"
#include "request.h"

namespace notes_sim {
namespace {

using std::chrono::milliseconds;

// A client that has not sent its whole request by then is dropped.
constexpr milliseconds kRequestTimeout(10000);
// A silent server holds a connection at most this long (far past any client's time-out).
constexpr milliseconds kSilentLimit(600000);
// After the answer the connection waits this long for the client to close its end.
constexpr milliseconds kDrainLimit(2000);
// Out of descriptors: stop accepting for a moment rather than spin on the listener.
constexpr milliseconds kAcceptPause(100);
// Connections one loop takes per round: the others get the rest, and its own connections are
// not kept waiting behind a long queue.
constexpr int kAcceptBatch = 64;

// The poller token of the listener; connections count from 2.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kFirstConnectionId = 2;
constexpr int kEventsPerWait = 256;

int report(const std::string& what) {
  std::fprintf(stderr, "notes-sim: %s\n", what.c_str());
  return 1;
}

Answer text_answer(std::string text) { return Answer{std::move(text), nullptr}; }

}  // namespace

EventLoop::EventLoop(const SharedFarm& farm)
    : shared_farm_(farm),
      farm_(farm.newer_than(&farm_generation_)),
      poller_(platform::Poller::open(&poller_error_)),
      next_id_(kFirstConnectionId) {}

void EventLoop::stop() {
  stopping_ = true;
  if (poller_) poller_->wake();
}

int EventLoop::run(const platform::Socket& listener) {
  if (!poller_) return report("cannot make a poller: " + poller_error_);
  listener_ = &listener;
  std::string why;
  if (!poller_->add_listener(listener, kListenerId, &why)) return report(why);
  std::vector<platform::PollEvent> events(kEventsPerWait);
  while (!stopping_) {
    int n = poller_->wait(wait_ms(), events.data(), static_cast<int>(events.size()));
    if (stopping_) break;
    if (auto newer = shared_farm_.newer_than(&farm_generation_)) farm_ = std::move(newer);
    for (int i = 0; i < n; ++i) dispatch(events[i].token);
    run_timers();
  }
  return 0;
}

// Watches the connection's socket for `watch` (or not at all), when it does not already.
void EventLoop::watch(uint64_t id, Connection& connection, Watch watch) {
  if (connection.watch == watch) return;
  Watch was = connection.watch;
  connection.watch = watch;
  if (watch == Watch::kNothing) return poller_->remove(connection.socket);
  auto readiness =
      watch == Watch::kReadable ? platform::Readiness::kReadable : platform::Readiness::kWritable;
  bool watched = was == Watch::kNothing
                     ? poller_->add(connection.socket, id, readiness, nullptr)
                     : poller_->change(connection.socket, id, readiness, nullptr);
  if (!watched) connection.watch = Watch::kNothing;  // its timer lets it go
}

// Until the next timer; forever without one.
int EventLoop::wait_ms() const {
  if (!accept_paused_ && timers_.empty()) return -1;
  Clock::time_point next = timers_.empty() ? accept_resume_ : timers_.begin()->first;
  if (accept_paused_ && accept_resume_ < next) next = accept_resume_;
  auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void EventLoop::dispatch(uint64_t token) {
  if (token == kListenerId) return accept_some();
  auto it = connections_.find(token);
  if (it == connections_.end()) return;
  Connection& connection = *it->second;
  // A fault or a hang-up while writing shows as writable: the send then fails and drops it.
  if (connection.phase == Phase::kWriting) return flush(it->first, connection);
  if (connection.phase == Phase::kReading) return read_request(it->first, connection);
  discard_input(it->first, connection);
}

void EventLoop::accept_some() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    platform::Socket socket;
    std::string why;
    platform::AcceptStatus accepted = platform::accept_connection(*listener_, &socket, &why);
    if (accepted == platform::AcceptStatus::kOutOfResources) pause_accepting(why);
    // None waiting: another loop may have taken it, or a connection died queued.
    if (accepted != platform::AcceptStatus::kAccepted) return;
    uint64_t id = next_id_++;
    auto connection = std::make_unique<Connection>(std::move(socket));
    // A hang-up makes the socket readable too: the read then sees the end.
    if (!poller_->add(connection->socket, id, platform::Readiness::kReadable, nullptr))
      continue;  // closed by its owner
    set_timer(id, *connection, Clock::now() + kRequestTimeout);
    Connection& added = *connection;
    connections_.emplace(id, std::move(connection));
    read_request(id, added);  // the request is usually there already
  }
}

void EventLoop::pause_accepting(const std::string& why) {
  std::fprintf(stderr, "notes-sim: accept: %s; pausing\n", why.c_str());
  poller_->remove(*listener_);
  accept_paused_ = true;
  accept_resume_ = Clock::now() + kAcceptPause;
}

void EventLoop::set_timer(uint64_t id, Connection& connection, Clock::time_point when) {
  timers_.erase(Timer(connection.deadline, id));
  connection.deadline = when;
  timers_.emplace(when, id);
}

void EventLoop::drop(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  timers_.erase(Timer(it->second->deadline, id));
  // Out of the poller as the socket closes.
  if (it->second->watch != Watch::kNothing) poller_->forget(it->second->socket);
  connections_.erase(it);
}

// Input after the request is not part of the protocol; it is read and thrown away, and only
// tells when the client has gone.
void EventLoop::discard_input(uint64_t id, Connection& connection) {
  Input input = read_input(connection, nullptr);
  if (input == Input::kWaiting) return;
  if (input == Input::kEnded && connection.phase == Phase::kDelaying) {
    // Only the client's sending half may be closed; it can still take the answer.
    watch(id, connection, Watch::kNothing);
    return;
  }
  drop(id);
}

void EventLoop::read_request(uint64_t id, Connection& connection) {
  size_t scanned = connection.input.size();
  Input input = read_input(connection, &connection.input);
  if (input == Input::kFailed) return drop(id);
  size_t end = connection.input.find('\n', scanned);
  if (end != std::string::npos)
    return serve(id, connection, std::string_view(connection.input).substr(0, end));
  if (input == Input::kEnded) return drop(id);
  if (connection.input.size() > kMaxRequestLine)
    answer(id, connection, text_answer("ERROR request line too long\n"), 0);
}

void EventLoop::serve(uint64_t id, Connection& connection, std::string_view line) {
  Request request;
  std::string error;
  if (!parse_request(line, &request, &error))
    return answer(id, connection, text_answer("ERROR " + error + "\n"), 0);
  const SimServer* found = farm_->find(request.server);
  if (!found || found->state == ServerState::kDown) return drop(id);
  const SimServer& server = *found;
  if (server.state == ServerState::kSilent) {
    connection.phase = Phase::kSilent;
    connection.input.clear();
    set_timer(id, connection, Clock::now() + kSilentLimit);
    return;
  }
  if (!request.console) return answer(id, connection, text_answer("OK\n"), server.delay_ms);
  auto reply = shared_console_reply(farm_, server, request.command);
  answer(id, connection, Answer{"REPLY " + std::to_string(reply->size()) + "\n", reply},
         server.delay_ms);
}

void EventLoop::answer(uint64_t id, Connection& connection, Answer answer, int delay_ms) {
  connection.input.clear();
  connection.input.shrink_to_fit();
  connection.output = std::move(answer);
  if (delay_ms > 0) {
    connection.phase = Phase::kDelaying;
    set_timer(id, connection, Clock::now() + milliseconds(delay_ms));
    return;
  }
  start_writing(id, connection);
}

void EventLoop::start_writing(uint64_t id, Connection& connection) {
  connection.phase = Phase::kWriting;
  // A writer gets the request time-out again: a client that never reads is let go.
  set_timer(id, connection, Clock::now() + kRequestTimeout);
  flush(id, connection);
}

void EventLoop::flush(uint64_t id, Connection& connection) {
  Output output = send_output(connection);
  if (output == Output::kFailed) return drop(id);
  if (output == Output::kBlocked) {
    watch(id, connection, Watch::kWritable);
    return;
  }
  // All sent: close our half and let the client close first, so that nothing it might
  // still send makes us reset the connection under its unread reply.
  platform::shutdown_sending(connection.socket);
  connection.phase = Phase::kDraining;
  connection.output = Answer();
  watch(id, connection, Watch::kReadable);
  set_timer(id, connection, Clock::now() + kDrainLimit);
}

void EventLoop::run_timers() {
  Clock::time_point now = Clock::now();
  if (accept_paused_ && now >= accept_resume_) {
    accept_paused_ = false;
    poller_->add_listener(*listener_, kListenerId, nullptr);
  }
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto [when, id] = *timers_.begin();
    timers_.erase(timers_.begin());
    auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    if (it->second->phase == Phase::kDelaying)
      start_writing(id, *it->second);
    else
      drop(id);
  }
}

}  // namespace notes_sim
