// The client side of the server line protocol (docs/protocol.md), shared by the exchanges
// done one at a time (probe_server, console_command) and those run ahead of their turn by the
// exchange thread (early exchanges): the request texts, and a reader that takes the answer as
// it arrives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "notes/local/settings.h"

namespace notes_local {

// The longest console reply the layer accepts; a longer one is refused before it is read.
constexpr std::size_t kMaxReply = 1048576;

enum class Outcome { kAnswered, kRefused, kUnreachable, kTimeout, kClosed, kTooLong };

std::string probe_request(std::string_view server);
std::string console_request(std::string_view server, std::string_view command);

// "host:port", or "[address]:port" for IPv6.
std::string address_text(const Endpoint& endpoint);

// The Notes error of a console exchange that ended with `outcome` (not kAnswered).
unsigned long console_error_code(Outcome outcome);

// Reads one answer: "OK" for a probe, "REPLY <length>" and the reply for a console command.
class AnswerReader {
 public:
  explicit AnswerReader(bool console) : console_(console) {}

  // The most bytes the next read may take: the first line is read in small pieces, the reply
  // no further than its announced length, so that nothing past the answer is ever taken.
  std::size_t wanted() const;
  // Takes bytes just received. Returns nothing while the answer is incomplete, else kAnswered
  // or the fault (why() then says what went wrong).
  std::optional<Outcome> take(const char* bytes, std::size_t count);
  // The connection ended in order before the whole answer.
  Outcome closed();

  const std::string& why() const { return why_; }
  // Whether the console answer's first line was read, and the reply length it announced.
  bool in_body() const { return in_body_; }
  std::size_t announced() const { return length_; }
  // The reply of a console answer, once take() gave kAnswered.
  std::string& reply() { return body_; }

 private:
  std::optional<Outcome> header_complete(std::size_t end);
  Outcome fault(Outcome outcome, std::string why);

  bool console_;
  bool in_body_ = false;
  std::size_t length_ = 0;
  std::string header_;
  std::string body_;
  std::string why_;
};

}  // namespace notes_local
