// The server operations of the local layer done one at a time: probe_server and
// console_command, each one request on its own TCP connection in the line protocol of
// docs/protocol.md.
//
// Every socket is non-blocking and every wait is a poll bounded by one deadline for the whole
// exchange (name lookup, connect, send and receive together), so a silent or slow server
// costs at most the time-out of the settings.
#include <chrono>
#include <string>

#include "notes/local/resolver.h"
#include "notes/local/server_protocol.h"
#include "notes/local/session.h"
#include "notes/local/settings.h"
#include "notes/notes.h"
#include "platform/poller.h"
#include "platform/printable.h"
#include "platform/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using notes_local::Outcome;
using platform::Readiness;
using platform::Socket;
using platform::SocketResult;
using platform::SocketStatus;

// Milliseconds left until `deadline`, rounded up so that a wait never ends just short of it.
int remaining_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for `readiness` of `socket`. False when the deadline passed first.
bool wait_for(const Socket& socket, Readiness readiness, Clock::time_point deadline) {
  for (;;) {
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    if (platform::wait_for_socket(socket, readiness, left)) return true;
  }
}

struct Exchange {
  const std::string& server;
  const notes_local::Endpoint& endpoint;
  Clock::time_point deadline;
  int timeout_ms;
  bool probe;       // a probe: a failed lookup is said on standard error
  std::string why;  // what went wrong, for the error's detail

  std::string within() const { return "within " + std::to_string(timeout_ms) + " ms"; }

  Outcome fault(Outcome outcome, const std::string& what) {
    why = what;
    return outcome;
  }
};

// Connects to the first address of the endpoint that accepts.
Outcome connect_to(Exchange& exchange, Socket* socket) {
  notes_local::Lookup lookup = notes_local::look_up_until(
      exchange.endpoint, exchange.probe ? std::string_view(exchange.server) : std::string_view(),
      exchange.deadline);
  if (!lookup.ok) {
    if (exchange.probe) notes_local::report_lookup_failure(exchange.endpoint, lookup);
    return exchange.fault(Outcome::kUnreachable, notes_local::lookup_failure_text(lookup));
  }
  Outcome outcome = Outcome::kUnreachable;
  for (const platform::SocketAddress& address : *lookup.addresses) {
    *socket = Socket::open_for(address, &exchange.why);
    if (!socket->valid()) continue;
    SocketResult result = platform::start_connect(*socket, address);
    if (result.status == SocketStatus::kWouldBlock) {
      if (!wait_for(*socket, Readiness::kWritable, exchange.deadline))
        return exchange.fault(Outcome::kTimeout, "no connection " + exchange.within());
      result = platform::finish_connect(*socket);
    }
    if (result.status == SocketStatus::kDone) return Outcome::kAnswered;
    outcome = result.status == SocketStatus::kRefused ? Outcome::kRefused : Outcome::kUnreachable;
    exchange.why = result.why;
  }
  socket->close();
  return outcome;
}

Outcome send_all(Exchange& exchange, const Socket& socket, const std::string& request) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    SocketResult result = platform::send_some(socket, request.data() + sent, request.size() - sent);
    if (result.status == SocketStatus::kDone) {
      sent += result.count;
    } else if (result.status == SocketStatus::kWouldBlock) {
      if (!wait_for(socket, Readiness::kWritable, exchange.deadline))
        return exchange.fault(Outcome::kTimeout, "request not taken " + exchange.within());
    } else {
      return exchange.fault(Outcome::kClosed, result.why);
    }
  }
  return Outcome::kAnswered;
}

Outcome receive_answer(Exchange& exchange, const Socket& socket,
                       notes_local::AnswerReader* answer) {
  char chunk[65536];
  for (;;) {
    std::size_t want = answer->wanted();
    SocketResult result =
        platform::receive_some(socket, chunk, want < sizeof chunk ? want : sizeof chunk);
    if (result.status == SocketStatus::kDone && result.count > 0) {
      std::optional<Outcome> outcome = answer->take(chunk, result.count);
      if (!outcome) continue;
      if (*outcome != Outcome::kAnswered) exchange.why = answer->why();
      return *outcome;
    }
    if (result.status == SocketStatus::kDone) {
      Outcome outcome = answer->closed();
      exchange.why = answer->why();
      return outcome;
    }
    if (result.status == SocketStatus::kWouldBlock) {
      if (!wait_for(socket, Readiness::kReadable, exchange.deadline))
        return exchange.fault(Outcome::kTimeout, "no complete answer " + exchange.within());
    } else {
      return exchange.fault(Outcome::kClosed, result.why);
    }
  }
}

// Sends `request` and reads the answer: "OK" for a probe (`reply` null), a length-prefixed
// reply otherwise.
Outcome run_exchange(Exchange& exchange, const std::string& request, std::string* reply) {
  Socket socket;
  Outcome outcome = connect_to(exchange, &socket);
  if (outcome != Outcome::kAnswered) return outcome;
  outcome = send_all(exchange, socket, request);
  if (outcome != Outcome::kAnswered) return outcome;
  notes_local::AnswerReader answer(reply != nullptr);
  outcome = receive_answer(exchange, socket, &answer);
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
    if (endpoint == nullptr) {
      notes_local::report_missing_address(session.settings, server.str());
      return false;
    }
    Exchange exchange{server.str(),
                      *endpoint,
                      Clock::now() + std::chrono::milliseconds(session.settings.probe_timeout_ms),
                      session.settings.probe_timeout_ms,
                      true,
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
    notes_local::fail(notes_error::kServerUnknown,
                      "server '" + platform::printable(server.str()) + "'");
  Exchange exchange{server.str(),
                    *endpoint,
                    Clock::now() + std::chrono::milliseconds(session.settings.console_timeout_ms),
                    session.settings.console_timeout_ms,
                    false,
                    {}};
  std::string text;
  Outcome outcome =
      run_exchange(exchange, notes_local::console_request(server.str(), command.str()), &text);
  if (outcome != Outcome::kAnswered)
    notes_local::fail(notes_local::console_error_code(outcome), detail(exchange));
  reply = LNString(std::move(text));
}
