// The server operations of the local layer done one at a time: probe_server and
// console_command, each one request on its own TCP connection in the line protocol of
// docs/protocol.md.
//
// Every socket is non-blocking and every wait is a poll bounded by one deadline for the whole
// exchange (name lookup, connect, send and receive together), so a silent or slow server
// costs at most the time-out of the settings.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "notes/local/resolver.h"
#include "notes/local/server_protocol.h"
#include "notes/local/session.h"
#include "notes/local/settings.h"
#include "notes/notes.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using notes_local::Outcome;

// Milliseconds left until `deadline`, rounded up so that a wait never ends just short of it.
int remaining_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for `events` on `fd`. False when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd entry = {fd, events, 0};
    int ready = poll(&entry, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next call on fd reports the fault
  }
}

struct Exchange {
  const std::string& server;
  const notes_local::Endpoint& endpoint;
  Clock::time_point deadline;
  int timeout_ms;
  std::string why;  // what went wrong, for the error's detail

  std::string within() const { return "within " + std::to_string(timeout_ms) + " ms"; }

  Outcome fault(Outcome outcome, const std::string& what) {
    why = what;
    return outcome;
  }
};

// Connects to the first address of the endpoint that accepts.
Outcome connect_to(Exchange& exchange, platform::UniqueFd* socket) {
  notes_local::Lookup lookup = notes_local::look_up_until(exchange.endpoint, exchange.deadline);
  if (lookup.code != 0) {
    bool late = Clock::now() >= exchange.deadline;
    return exchange.fault(Outcome::kUnreachable,
                          notes_local::lookup_failure_text(lookup.code, late));
  }
  Outcome outcome = Outcome::kUnreachable;
  for (const addrinfo* a = lookup.addresses.get(); a != nullptr; a = a->ai_next) {
    socket->reset(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!socket->valid()) {
      exchange.why = std::string("cannot make a socket: ") + std::strerror(errno);
      continue;
    }
    int error = 0;
    if (connect(socket->get(), a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        if (!wait_for(socket->get(), POLLOUT, exchange.deadline))
          return exchange.fault(Outcome::kTimeout, "no connection " + exchange.within());
        socklen_t length = sizeof error;
        if (getsockopt(socket->get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    if (error == 0) return Outcome::kAnswered;
    outcome = error == ECONNREFUSED ? Outcome::kRefused : Outcome::kUnreachable;
    exchange.why = std::strerror(error);
  }
  socket->reset();
  return outcome;
}

Outcome send_all(Exchange& exchange, int fd, const std::string& request) {
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLOUT, exchange.deadline))
        return exchange.fault(Outcome::kTimeout, "request not taken " + exchange.within());
    } else if (errno != EINTR) {
      return exchange.fault(Outcome::kClosed, std::string("cannot send: ") + std::strerror(errno));
    }
  }
  return Outcome::kAnswered;
}

Outcome receive_answer(Exchange& exchange, int fd, notes_local::AnswerReader* answer) {
  char chunk[65536];
  for (;;) {
    size_t want = answer->wanted();
    ssize_t n = recv(fd, chunk, want < sizeof chunk ? want : sizeof chunk, 0);
    if (n > 0) {
      std::optional<Outcome> outcome = answer->take(chunk, static_cast<size_t>(n));
      if (!outcome) continue;
      if (*outcome != Outcome::kAnswered) exchange.why = answer->why();
      return *outcome;
    }
    if (n == 0) {
      Outcome outcome = answer->closed();
      exchange.why = answer->why();
      return outcome;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, exchange.deadline))
        return exchange.fault(Outcome::kTimeout, "no complete answer " + exchange.within());
    } else if (errno != EINTR) {
      return exchange.fault(Outcome::kClosed,
                            std::string("cannot receive: ") + std::strerror(errno));
    }
  }
}

// Sends `request` and reads the answer: "OK" for a probe (`reply` null), a length-prefixed
// reply otherwise.
Outcome run_exchange(Exchange& exchange, const std::string& request, std::string* reply) {
  platform::UniqueFd socket;
  Outcome outcome = connect_to(exchange, &socket);
  if (outcome != Outcome::kAnswered) return outcome;
  outcome = send_all(exchange, socket.get(), request);
  if (outcome != Outcome::kAnswered) return outcome;
  notes_local::AnswerReader answer(reply != nullptr);
  outcome = receive_answer(exchange, socket.get(), &answer);
  if (outcome == Outcome::kAnswered && reply != nullptr) *reply = std::move(answer.reply());
  return outcome;
}

std::string detail(const Exchange& exchange) {
  std::string text =
      "server '" + exchange.server + "' at " + notes_local::address_text(exchange.endpoint);
  if (!exchange.why.empty()) text += ": " + exchange.why;
  return text;
}

}  // namespace

bool probe_server(const LNString& server) {
  try {
    const notes_local::SessionState& session = notes_local::active_session();
    const notes_local::Endpoint* endpoint =
        notes_local::find_endpoint(session.settings, server.str());
    if (endpoint == nullptr) return false;
    Exchange exchange{server.str(),
                      *endpoint,
                      Clock::now() + std::chrono::milliseconds(session.settings.probe_timeout_ms),
                      session.settings.probe_timeout_ms,
                      {}};
    return run_exchange(exchange, notes_local::probe_request(server.str()), nullptr) ==
           Outcome::kAnswered;
  } catch (...) {
    // A probe answers; it never fails (not even for want of a session or of memory).
    return false;
  }
}

void console_command(const LNString& server, const LNString& command, LNString& reply) {
  const notes_local::SessionState& session = notes_local::active_session();
  const notes_local::Endpoint* endpoint =
      notes_local::find_endpoint(session.settings, server.str());
  if (endpoint == nullptr)
    notes_local::fail(notes_error::kServerUnknown, "server '" + server.str() + "'");
  Exchange exchange{server.str(),
                    *endpoint,
                    Clock::now() + std::chrono::milliseconds(session.settings.console_timeout_ms),
                    session.settings.console_timeout_ms,
                    {}};
  std::string text;
  Outcome outcome =
      run_exchange(exchange, notes_local::console_request(server.str(), command.str()), &text);
  if (outcome != Outcome::kAnswered)
    notes_local::fail(notes_local::console_error_code(outcome), detail(exchange));
  reply = LNString(std::move(text));
}
