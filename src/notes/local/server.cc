// The server operations of the local layer: probe_server and console_command, each one
// request on its own TCP connection in the line protocol of docs/protocol.md.
//
// Every socket is non-blocking and every wait is a poll bounded by one deadline for the whole
// exchange (connect, send and receive together), so a silent or slow server costs at most
// the time-out of the settings.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "notes/local/session.h"
#include "notes/local/settings.h"
#include "notes/notes.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest reply the layer accepts; a longer one is refused before it is read.
constexpr size_t kMaxReply = 1048576;
// "REPLY 1048576" and the like; a longer first line is not this protocol.
constexpr size_t kMaxHeader = 64;

enum class Outcome { kAnswered, kRefused, kUnreachable, kTimeout, kClosed, kTooLong };

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(-1); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

class AddressList {
 public:
  AddressList() = default;
  ~AddressList() {
    if (list_ != nullptr) freeaddrinfo(list_);
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  addrinfo** out() { return &list_; }
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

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

std::string address_text(const notes_local::Endpoint& endpoint) {
  bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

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

// A name lookup that may outlive the wait for it: the resolver's own thread tells it when it
// is done, and whichever of the two lets go of it last frees it.
struct Lookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
  std::atomic<int> owners{2};  // the waiter and the resolver's notice

  void release() {
    if (owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    delete this;
  }
  static void done(sigval value) { static_cast<Lookup*>(value.sival_ptr)->release(); }
};

// Resolves a host that is not an address, waiting no longer than the exchange's deadline: a
// slow name server must not hold a probe past its time-out. Returns the resolver's code, or
// EAI_AGAIN when the deadline came first.
int resolve_name(const notes_local::Endpoint& endpoint, Clock::time_point deadline,
                 AddressList* addresses) {
  auto* lookup = new Lookup;
  lookup->host = endpoint.host;
  lookup->port = std::to_string(endpoint.port);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = &Lookup::done;
  notice.sigev_value.sival_ptr = lookup;
  gaicb* list[1] = {&lookup->request};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice);
  if (rc != 0) {
    delete lookup;  // nothing was started, so no notice will come
    return rc;
  }
  for (;;) {
    rc = gai_error(&lookup->request);
    if (rc != EAI_INPROGRESS) break;
    int left = remaining_ms(deadline);
    if (left == 0) break;
    timespec wait = {left / 1000, (left % 1000) * 1000000L};
    const gaicb* waiting[1] = {&lookup->request};
    gai_suspend(waiting, 1, &wait);
  }
  if (rc == 0) {
    *addresses->out() = lookup->request.ar_result;
    lookup->request.ar_result = nullptr;
  } else if (rc == EAI_INPROGRESS) {
    rc = EAI_AGAIN;  // left to finish on its own; its notice frees it
  }
  lookup->release();
  return rc;
}

bool resolve(const notes_local::Endpoint& endpoint, Clock::time_point deadline,
             AddressList* addresses, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Addresses are the common case and never touch a resolver; names fall back to it.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string port = std::to_string(endpoint.port);
  int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, addresses->out());
  if (rc == EAI_NONAME) rc = resolve_name(endpoint, deadline, addresses);
  if (rc != 0) {
    *why = rc == EAI_AGAIN && remaining_ms(deadline) == 0
               ? "no answer from the name server in time"
               : std::string("cannot resolve host: ") + gai_strerror(rc);
    return false;
  }
  return true;
}

// Connects to the first address of the endpoint that accepts.
Outcome connect_to(Exchange& exchange, Socket* socket) {
  AddressList addresses;
  std::string why;
  if (!resolve(exchange.endpoint, exchange.deadline, &addresses, &why))
    return exchange.fault(Outcome::kUnreachable, why);
  Outcome outcome = Outcome::kUnreachable;
  for (const addrinfo* a = addresses.first(); a != nullptr; a = a->ai_next) {
    socket->reset(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (socket->fd() < 0) {
      exchange.why = std::string("cannot make a socket: ") + std::strerror(errno);
      continue;
    }
    int error = 0;
    if (connect(socket->fd(), a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        if (!wait_for(socket->fd(), POLLOUT, exchange.deadline))
          return exchange.fault(Outcome::kTimeout, "no connection " + exchange.within());
        socklen_t length = sizeof error;
        if (getsockopt(socket->fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    if (error == 0) return Outcome::kAnswered;
    outcome = error == ECONNREFUSED ? Outcome::kRefused : Outcome::kUnreachable;
    exchange.why = std::strerror(error);
  }
  socket->reset(-1);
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

// Reads more bytes into *buffer; kAnswered when some came. An orderly end is kClosed.
Outcome receive_some(Exchange& exchange, int fd, std::string* buffer, size_t want) {
  char chunk[65536];
  size_t size = want < sizeof chunk ? want : sizeof chunk;
  for (;;) {
    ssize_t n = recv(fd, chunk, size, 0);
    if (n > 0) {
      buffer->append(chunk, static_cast<size_t>(n));
      return Outcome::kAnswered;
    }
    if (n == 0) return exchange.fault(Outcome::kClosed, "connection closed before the reply");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, exchange.deadline))
        return exchange.fault(Outcome::kTimeout, "no complete answer " + exchange.within());
    } else if (errno != EINTR) {
      return exchange.fault(Outcome::kClosed,
                            std::string("cannot receive: ") + std::strerror(errno));
    }
  }
}

// Reads the first line of the answer; *rest gets whatever came after it.
Outcome receive_header(Exchange& exchange, int fd, std::string* header, std::string* rest) {
  std::string buffer;
  for (;;) {
    size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      *header = buffer.substr(0, end);
      *rest = buffer.substr(end + 1);
      return Outcome::kAnswered;
    }
    if (buffer.size() > kMaxHeader) return exchange.fault(Outcome::kClosed, "garbled answer");
    Outcome outcome = receive_some(exchange, fd, &buffer, kMaxHeader + 1);
    if (outcome != Outcome::kAnswered) return outcome;
  }
}

// "REPLY <length>": the decimal length of the bytes that follow.
bool parse_reply_length(const std::string& header, size_t* length) {
  static const std::string kPrefix = "REPLY ";
  if (header.compare(0, kPrefix.size(), kPrefix) != 0 || header.size() == kPrefix.size())
    return false;
  size_t value = 0;
  for (size_t i = kPrefix.size(); i < header.size(); ++i) {
    char c = header[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
    if (value > kMaxReply + 1) value = kMaxReply + 1;  // saturate: only "too long" matters
  }
  *length = value;
  return true;
}

Outcome refused_request(Exchange& exchange, const std::string& header) {
  if (header.rfind("ERROR ", 0) == 0)
    return exchange.fault(Outcome::kClosed, "server said: " + header.substr(6));
  return exchange.fault(Outcome::kClosed, "garbled answer");
}

// Sends `request` and reads the answer: "OK" for a probe (`reply` null), a length-prefixed
// reply otherwise.
Outcome run_exchange(Exchange& exchange, const std::string& request, std::string* reply) {
  Socket socket;
  Outcome outcome = connect_to(exchange, &socket);
  if (outcome != Outcome::kAnswered) return outcome;
  outcome = send_all(exchange, socket.fd(), request);
  if (outcome != Outcome::kAnswered) return outcome;
  std::string header;
  std::string body;
  outcome = receive_header(exchange, socket.fd(), &header, &body);
  if (outcome != Outcome::kAnswered) return outcome;
  if (reply == nullptr)
    return header == "OK" ? Outcome::kAnswered : refused_request(exchange, header);
  size_t length = 0;
  if (!parse_reply_length(header, &length)) return refused_request(exchange, header);
  if (length > kMaxReply)
    return exchange.fault(Outcome::kTooLong, "announced " + header.substr(6) + " bytes");
  if (body.size() > length) return exchange.fault(Outcome::kClosed, "more bytes than announced");
  body.reserve(length);
  while (body.size() < length) {
    outcome = receive_some(exchange, socket.fd(), &body, length - body.size());
    if (outcome != Outcome::kAnswered) return outcome;
  }
  *reply = std::move(body);
  return Outcome::kAnswered;
}

std::string detail(const Exchange& exchange) {
  std::string text = "server '" + exchange.server + "' at " + address_text(exchange.endpoint);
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
    return run_exchange(exchange, "PROBE " + escape(server.str()) + "\n", nullptr) ==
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
  std::string request = "CONSOLE " + escape(server.str()) + "\t" + escape(command.str()) + "\n";
  switch (run_exchange(exchange, request, &text)) {
    case Outcome::kAnswered:
      reply = LNString(std::move(text));
      return;
    case Outcome::kRefused:
      notes_local::fail(notes_error::kServerRefused, detail(exchange));
    case Outcome::kUnreachable:
      notes_local::fail(notes_error::kServerUnreachable, detail(exchange));
    case Outcome::kTimeout:
      notes_local::fail(notes_error::kServerTimeout, detail(exchange));
    case Outcome::kTooLong:
      notes_local::fail(notes_error::kServerReplyTooLong, detail(exchange));
    case Outcome::kClosed:
      notes_local::fail(notes_error::kServerClosed, detail(exchange));
  }
  notes_local::fail(notes_error::kServerClosed, detail(exchange));
}
