#include "notes/local/server_protocol.h"

#include "notes/notes_errors.h"
#include "platform/printable.h"

namespace notes_local {
namespace {

// "REPLY 1048576" and the like; a longer first line is not this protocol.
constexpr std::size_t kMaxHeader = 64;

// Writes each '%', each control byte and DEL as %XX, so that no name or command can hold the
// TAB and LF that frame a request.
std::string escape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "REPLY <length>": the decimal length of the bytes that follow.
bool parse_reply_length(const std::string& header, std::size_t* length) {
  static const std::string kPrefix = "REPLY ";
  if (header.compare(0, kPrefix.size(), kPrefix) != 0 || header.size() == kPrefix.size())
    return false;
  std::size_t value = 0;
  for (std::size_t i = kPrefix.size(); i < header.size(); ++i) {
    char c = header[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kMaxReply + 1) value = kMaxReply + 1;  // saturate: only "too long" matters
  }
  *length = value;
  return true;
}

}  // namespace

std::string probe_request(std::string_view server) { return "PROBE " + escape(server) + "\n"; }

std::string console_request(std::string_view server, std::string_view command) {
  return "CONSOLE " + escape(server) + "\t" + escape(command) + "\n";
}

std::string address_text(const Endpoint& endpoint) {
  bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

unsigned long console_error_code(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRefused:
      return notes_error::kServerRefused;
    case Outcome::kUnreachable:
      return notes_error::kServerUnreachable;
    case Outcome::kTimeout:
      return notes_error::kServerTimeout;
    case Outcome::kTooLong:
      return notes_error::kServerReplyTooLong;
    case Outcome::kAnswered:
    case Outcome::kClosed:
      break;
  }
  return notes_error::kServerClosed;
}

std::size_t AnswerReader::wanted() const {
  return in_body_ ? length_ - body_.size() : kMaxHeader + 1;
}

std::optional<Outcome> AnswerReader::take(const char* bytes, std::size_t count) {
  if (in_body_) {
    // The room for the whole reply is taken with its first bytes, not with the first line:
    // the exchange loops read them only once the reply budget holds the announced length,
    // so a reply that waits for the budget holds no more than its first line's leftovers.
    if (body_.capacity() < length_) body_.reserve(length_);
    body_.append(bytes, count);
    if (body_.size() < length_) return std::nullopt;
    return Outcome::kAnswered;
  }
  std::size_t before = header_.size();
  header_.append(bytes, count);
  std::size_t end = header_.find('\n', before);
  if (end != std::string::npos) return header_complete(end);
  if (header_.size() > kMaxHeader) return fault(Outcome::kClosed, "garbled answer");
  return std::nullopt;
}

std::optional<Outcome> AnswerReader::header_complete(std::size_t end) {
  std::string rest = header_.substr(end + 1);
  // A CR right before the LF (a server whose lines end as a terminal's do) is part of the line
  // end, as it is in the console's replies.
  if (end > 0 && header_[end - 1] == '\r') --end;
  header_.resize(end);
  auto refused = [this] {
    if (header_.rfind("ERROR ", 0) == 0)
      return fault(Outcome::kClosed, "server said: " + platform::printable(header_.substr(6)));
    return fault(Outcome::kClosed, "garbled answer");
  };
  if (!console_) return header_ == "OK" ? Outcome::kAnswered : refused();
  if (!parse_reply_length(header_, &length_)) return refused();
  if (length_ > kMaxReply)
    return fault(Outcome::kTooLong, "announced " + header_.substr(6) + " bytes");
  if (rest.size() > length_) return fault(Outcome::kClosed, "more bytes than announced");
  in_body_ = true;
  body_ = std::move(rest);
  if (body_.size() < length_) return std::nullopt;
  return Outcome::kAnswered;
}

Outcome AnswerReader::closed() {
  return fault(Outcome::kClosed, "connection closed before the reply");
}

Outcome AnswerReader::fault(Outcome outcome, std::string why) {
  why_ = std::move(why);
  return outcome;
}

}  // namespace notes_local
