// One client connection of notes-sim: its socket, where it stands in its one exchange, and
// the reading and sending of its bytes. The event loop that accepted it owns it, watches its
// socket and keeps its timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace notes_sim {

using Clock = std::chrono::steady_clock;

enum class Phase {
  kReading,   // waiting for the request line
  kDelaying,  // answer ready, held back by delay_ms
  kSilent,    // never answered
  kWriting,   // answer partly sent
  kDraining,  // answer sent, waiting for the client to close
};

// What a connection sends: a short head made for it, then a body that may be shared with
// the farm and with every other connection sending the same reply, so that a big reply that
// many slow clients are taking is held once.
struct Answer {
  std::string head;
  std::shared_ptr<const std::string> body;  // null: the head is all
  size_t size() const { return head.size() + (body ? body->size() : 0); }
};

struct Connection {
  platform::UniqueFd socket;
  Phase phase = Phase::kReading;
  std::string input;
  Answer output;
  size_t sent = 0;               // bytes of output sent so far
  bool watching_output = false;  // the epoll mask is EPOLLOUT
  bool input_ended = false;      // the epoll mask is empty: the client closed its half
  Clock::time_point deadline;    // the one timer of the connection, for its phase
  explicit Connection(int fd) : socket(fd) {}
};

// A request line is at most this long; a longer one is answered with an error.
constexpr size_t kMaxRequestLine = 64 * 1024;

enum class Input { kWaiting, kEnded, kFailed };

// Reads all the client has sent so far into *sink, or nowhere when sink is null. Stops early
// once *sink holds a whole line or more than kMaxRequestLine bytes.
Input read_input(Connection& connection, std::string* sink);

enum class Output { kSent, kBlocked, kFailed };

// Sends as much of the connection's output as the socket takes now.
Output send_output(Connection& connection);

}  // namespace notes_sim
