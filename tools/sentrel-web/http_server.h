// The HTTP side of sentrel-web, on GNU libmicrohttpd: a few threads that each run an epoll
// loop over every connection, so that slow or idle clients hold a connection slot and a
// little memory, never a thread. Every request is read whole (request line and headers) by
// the library before the handler sees it; the handler runs on one of those threads and must
// be safe to call from several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "password_file.h"

struct MHD_Daemon;

namespace web {

struct Request {
  std::string path;  // percent-decoded (it may hold zero bytes), without the query
  // The decoded value of a query argument; nullopt when it is absent.
  std::function<std::optional<std::string>(const char* name)> argument;
};

struct Response {
  int status = 200;
  std::string content_type;  // "text/html; charset=utf-8", ...
  std::string body;
  // Whether the body gets an ETag and a matching If-None-Match a 304 Not Modified.
  bool etag = true;
  std::string cache_control = "no-cache";
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

// Where to listen: a numeric IPv4 or IPv6 address and a port (0: any free port).
struct ListenAddress {
  std::string host;  // "127.0.0.1", "::1", ...
  std::uint16_t port = 0;
  bool ipv6 = false;
  bool loopback = false;
};

// Reads "HOST:PORT", "[V6]:PORT" or "localhost:PORT" (as 127.0.0.1). False for anything
// else, with the reason in *error.
bool parse_listen_address(const std::string& text, ListenAddress* address, std::string* error);

// Which names a request's Host header may give. A page on loopback that asks for no
// password is open to every program of the machine, but not to web sites: a site whose name
// an attacker points at 127.0.0.1 (DNS rebinding) would have the visitor's browser read the
// page as that site. The browser sends the site's name as Host, which is refused.
struct HostCheck {
  bool enabled = false;
  // Names allowed besides localhost and numeric loopback addresses (any port).
  std::vector<std::string> names;
};

// Whether the Host header's value names this machine's loopback or one of `check.names`.
bool host_allowed(const HostCheck& check, const std::string& host);

struct Limits {
  unsigned connections = 1000;        // open at once; more are accepted and closed at once
  unsigned idle_seconds = 10;         // a connection with no byte in or out that long is closed
  std::size_t request_bytes = 16384;  // request line and headers together
  unsigned threads = 4;               // event loops
};

// The headers that every answer carries, the errors' included.
extern const std::vector<std::pair<std::string, std::string>> kSecurityHeaders;

// A quoted strong entity tag of the body.
std::string entity_tag(const std::string& body);
// Whether an If-None-Match header's value matches the tag ("*", or the tag in its list,
// weak or strong).
bool none_match_hits(const std::string& header, const std::string& tag);

class HttpServer {
 public:
  // Starts listening and answering. Only GET and HEAD reach the handler (any other method:
  // 405, a request with a body: 413, a Host the check refuses: 421); with `passwords` every
  // request must carry a user and password of it (HTTP Basic), else 401. Throws
  // std::runtime_error when it cannot listen.
  HttpServer(const ListenAddress& address, const Limits& limits, Handler handler,
             std::shared_ptr<const PasswordFile> passwords, HostCheck hosts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  std::uint16_t port() const { return port_; }

  struct Context;  // what the library's callbacks reach

 private:
  std::unique_ptr<Context> context_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace web
