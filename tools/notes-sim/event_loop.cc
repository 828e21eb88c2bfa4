#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The epoll ids of the two descriptors that are not connections; connections count from 2.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kStopId = 1;

int report_errno(const char* what) {
  std::fprintf(stderr, "notes-sim: %s: %s\n", what, std::strerror(errno));
  return 1;
}

Answer text_answer(std::string text) { return Answer{std::move(text), nullptr}; }

}  // namespace

EventLoop::EventLoop(const SharedFarm& farm)
    : shared_farm_(farm),
      farm_(farm.newer_than(&farm_generation_)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      next_id_(kStopId + 1) {}

int EventLoop::run(int listener, int stop) {
  if (!epoll_.valid()) return report_errno("epoll_create1");
  listener_ = listener;
  // Exclusive: a new connection wakes one waiting loop, not all of them.
  if (!watch(listener, EPOLLIN | EPOLLEXCLUSIVE, kListenerId, EPOLL_CTL_ADD) ||
      !watch(stop, EPOLLIN, kStopId, EPOLL_CTL_ADD))
    return report_errno("epoll_ctl");
  std::vector<epoll_event> events(256);
  while (!stopping_) {
    int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms());
    if (n < 0 && errno != EINTR) return report_errno("epoll_wait");
    if (auto newer = shared_farm_.newer_than(&farm_generation_)) farm_ = std::move(newer);
    for (int i = 0; i < n; ++i) dispatch(events[i]);
    run_timers();
  }
  return 0;
}

bool EventLoop::watch(int fd, uint32_t events, uint64_t id, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
}

// Until the next timer; forever without one.
int EventLoop::wait_ms() const {
  if (!accept_paused_ && timers_.empty()) return -1;
  Clock::time_point next = timers_.empty() ? accept_resume_ : timers_.begin()->first;
  if (accept_paused_ && accept_resume_ < next) next = accept_resume_;
  auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void EventLoop::dispatch(const epoll_event& event) {
  if (event.data.u64 == kListenerId) return accept_some();
  if (event.data.u64 == kStopId) {
    stopping_ = true;
    return;
  }
  auto it = connections_.find(event.data.u64);
  if (it == connections_.end()) return;
  Connection& connection = *it->second;
  if (connection.phase == Phase::kWriting) {
    if (event.events & (EPOLLERR | EPOLLHUP)) return drop(it->first);
    return flush(it->first, connection);
  }
  if (connection.phase == Phase::kReading) return read_request(it->first, connection);
  discard_input(it->first, connection);
}

void EventLoop::accept_some() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pause_accepting();
      return;  // EAGAIN (another loop may have taken it), or a connection that died queued
    }
    uint64_t id = next_id_++;
    auto connection = std::make_unique<Connection>(fd);
    if (!watch(fd, EPOLLIN | EPOLLRDHUP, id, EPOLL_CTL_ADD)) continue;  // closed by owner
    set_timer(id, *connection, Clock::now() + kRequestTimeout);
    Connection& added = *connection;
    connections_.emplace(id, std::move(connection));
    read_request(id, added);  // the request is usually there already
  }
}

void EventLoop::pause_accepting() {
  std::fprintf(stderr, "notes-sim: accept: %s; pausing\n", std::strerror(errno));
  // An exclusive watch cannot be modified, only taken away and added again.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr);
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
  connections_.erase(it);
}

// Input after the request is not part of the protocol; it is read and thrown away, and only
// tells when the client has gone.
void EventLoop::discard_input(uint64_t id, Connection& connection) {
  Input input = read_input(connection, nullptr);
  if (input == Input::kWaiting) return;
  if (input == Input::kEnded && connection.phase == Phase::kDelaying) {
    // Only the client's sending half may be closed; it can still take the answer.
    watch(connection.socket.get(), 0, id, EPOLL_CTL_MOD);
    connection.input_ended = true;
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
  auto it = farm_->servers.find(request.server);
  if (it == farm_->servers.end() || it->second.state == ServerState::kDown) return drop(id);
  const SimServer& server = it->second;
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
    if (!connection.watching_output) watch(connection.socket.get(), EPOLLOUT, id, EPOLL_CTL_MOD);
    connection.watching_output = true;
    return;
  }
  // All sent: close our half and let the client close first, so that nothing it might
  // still send makes us reset the connection under its unread reply.
  shutdown(connection.socket.get(), SHUT_WR);
  connection.phase = Phase::kDraining;
  connection.output = Answer();
  if (connection.watching_output || connection.input_ended)
    watch(connection.socket.get(), EPOLLIN | EPOLLRDHUP, id, EPOLL_CTL_MOD);
  set_timer(id, connection, Clock::now() + kDrainLimit);
}

void EventLoop::run_timers() {
  Clock::time_point now = Clock::now();
  if (accept_paused_ && now >= accept_resume_) {
    accept_paused_ = false;
    watch(listener_, EPOLLIN | EPOLLEXCLUSIVE, kListenerId, EPOLL_CTL_ADD);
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
