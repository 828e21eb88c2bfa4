/*
 * Answers HTTP requests through libmicrohttpd. In answer_request a request passes the password,
 * method, body and host checks, in that order, before the handler sees it. The handler's Response
 * then gets an entity tag where one applies and becomes a library response that carries the
 * security headers. The constructor gives the daemon a pointer to the Context, which its threads
 * share until the destructor stops them.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "escape.h"

namespace web {

const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    // Scripts, styles and images only from the program itself, none inline; nothing framed,
    // nothing sent elsewhere.
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

// Read by several threads at once without a lock, so nothing in it may change while the daemon
// runs. A null passwords pointer means that no password is asked for.
struct HttpServer::Context {
  Handler handler;
  std::shared_ptr<const PasswordFile> passwords;
  HostCheck hosts;
};

namespace {

constexpr const char* kRealm = "sentrel";

// Takes decimal digits alone: from_chars accepts no sign or blank here, and the end check refuses
// leftovers such as the x of "80x". 70000 is caught by the range test before the cast could cut it
// to 4464. *port is written only on success.
bool parse_port(const std::string& text, std::uint16_t* port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535)
    return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

MHD_Response* make_response(const Response& answer) {
  // The library copies the body, since the Response may be gone before the bytes are sent.
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return nullptr;
  for (const auto& [name, value] : kSecurityHeaders)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  if (!answer.content_type.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  if (!answer.cache_control.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, answer.cache_control.c_str());
  for (const auto& [name, value] : answer.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  return response;
}

MHD_Result queue(MHD_Connection* connection, const Response& answer) {
  MHD_Response* response = make_response(answer);
  if (response == nullptr) return MHD_NO;
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Queuing takes a reference of its own, so this one is dropped whether or not it worked;
  // otherwise every answer would leak.
  MHD_destroy_response(response);
  return queued;
}

Response plain(int status, const std::string& text) {
  Response answer;
  answer.status = status;
  answer.content_type = "text/plain; charset=utf-8";
  answer.body = text + "\n";
  answer.etag = false;
  return answer;
}

// The Basic authentication calls of libmicrohttpd 0.9.75 (Debian 12); later versions keep
// them, deprecated, beside newer ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool authorized(MHD_Connection* connection, const PasswordFile& passwords) {
  // The library allocates both strings and they are freed here. Either may be null, as when the
  // request has no Basic credentials, and the answer is then false.
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  bool accepted = false;
  if (user != nullptr && password != nullptr) accepted = passwords.accepts(user, password);
  if (password != nullptr) {
    std::memset(password, 0, std::strlen(password));
    MHD_free(password);
  }
  if (user != nullptr) MHD_free(user);
  return accepted;
}

// Sends status 401 with a WWW-Authenticate header naming the realm, which makes a browser ask for
// a password; queue alone would not add that header.
MHD_Result queue_unauthorized(MHD_Connection* connection, MHD_Response* response) {
  return MHD_queue_basic_auth_fail_response(connection, kRealm, response);
}
#pragma GCC diagnostic pop

// May run on several threads at once for different connections. *request_state is null on a
// request's first call and serves only as a mark that the request was seen: the context pointer is
// stored because it is not null, and nothing has to be freed for it.
MHD_Result answer_request(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char* /*version*/, const char* /*upload*/,
                          size_t* upload_size, void** request_state) {
  auto* context = static_cast<HttpServer::Context*>(cls);
  // The first call comes with the headers alone: the answer is made then, so that no body is
  // ever read (a body that was sent is left unread and the connection closed).
  if (*request_state != nullptr) {
    *upload_size = 0;
    return MHD_YES;
  }
  *request_state = context;

  // The password comes first, so that a client without one learns nothing from the later checks or
  // the handler.
  if (context->passwords != nullptr && !authorized(connection, *context->passwords)) {
    MHD_Response* response = make_response(plain(401, "a user and password are needed"));
    if (response == nullptr) return MHD_NO;
    const MHD_Result queued = queue_unauthorized(connection, response);
    MHD_destroy_response(response);
    return queued;
  }
  // HEAD runs the handler just as GET does; the library then leaves the body out of what it sends.
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (!get && !head) {
    Response answer = plain(405, "only GET and HEAD are answered here");
    answer.headers.emplace_back("Allow", "GET, HEAD");
    return queue(connection, answer);
  }
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const char* encoding =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  // A Transfer-Encoding announces a body, and so does a Content-Length other than exactly "0"; a
  // GET that sends "Content-Length: 0" passes.
  if (encoding != nullptr || (length != nullptr && std::strcmp(length, "0") != 0))
    return queue(connection, plain(413, "a request here carries no body"));

  if (context->hosts.enabled) {
    const char* host =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (host == nullptr || !host_allowed(context->hosts, host))
      return queue(connection, plain(421,
                                     "this page answers to localhost and loopback addresses "
                                     "only (see --host-name)"));
  }

  Request request;
  request.path = percent_decoded(url);
  // The lambda reads from the connection, so the handler must call it before returning and must
  // not keep the Request for later.
  request.argument = [connection](const char* name) -> std::optional<std::string> {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    if (value == nullptr) return std::nullopt;
    return percent_decoded(value);
  };
  Response answer;
  // An exception must not unwind into the C library that made this call. Its text goes to standard
  // error and the client gets a fixed sentence instead.
  try {
    answer = context->handler(request);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sentrel-web: %s\n", error.what());
    answer = plain(500, "the page could not be made; the program's standard error says why");
  }
  // The tag is taken from the whole body before a 304 empties it. A 304 saves sending the page,
  // not making it, since the handler has already run.
  if (answer.etag && answer.status == 200) {
    const std::string tag = entity_tag(answer.body);
    answer.headers.emplace_back("ETag", tag);
    const char* match =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    if (match != nullptr && none_match_hits(match, tag)) {
      answer.status = 304;
      answer.body.clear();
      answer.content_type.clear();
    }
  }
  return queue(connection, answer);
}

// The library's own decoding of the path and the query would end each at a %00; they are
// left as they came ('+' in the query already a blank) and decoded here, zero bytes and all.
size_t leave_escaped(void* /*cls*/, MHD_Connection* /*connection*/, char* text) {
  return std::strlen(text);
}

void log_error(void* /*cls*/, const char* format, va_list arguments) {
  std::fputs("sentrel-web: ", stderr);
  std::vfprintf(stderr, format, arguments);
}

}  // namespace

// *address is written only when the whole text is right, and *error only when it is not.
bool parse_listen_address(const std::string& text, ListenAddress* address, std::string* error) {
  ListenAddress parsed;
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    // In "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. "[::1]" alone fails, as no colon follows the bracket.
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "an IPv6 address is written [ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "expected HOST:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!parse_port(port, &parsed.port)) {
    *error = "the port must be a number from 0 to 65535";
    return false;
  }
  // Made numeric here because the constructor hands the host to inet_pton, which looks up no
  // names.
  if (host == "localhost") host = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    parsed.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    parsed.ipv6 = true;
    parsed.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    *error = "the host must be a numeric IPv4 or IPv6 address or localhost";
    return false;
  }
  parsed.host = host;
  *address = parsed;
  return true;
}

// Drops the port and compares whole names without regard to case: "LOCALHOST:8080" passes as
// "localhost", while "localhost.example:8080" passes only if check.names has "localhost.example".
// Whether the check is enabled is for the caller to test.
bool host_allowed(const HostCheck& check, const std::string& host) {
  std::string name = host;
  if (!name.empty() && name[0] == '[') {
    const auto close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  for (const auto& allowed : check.names) {
    std::string lower = allowed;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == lower) return true;
  }
  return false;
}

// Depends on the bytes of the body alone, so an unchanged page keeps its tag across restarts and a
// browser's copy stays usable.
std::string entity_tag(const std::string& body) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a, 64 bits
  for (unsigned char c : body) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  // Two quotes, 16 hexadecimal digits and the ending zero take 19 of these characters. The quotes
  // belong to the tag, and none_match_hits compares them too.
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return text;
}

// Splits the header at commas, which is enough because the tags of entity_tag hold none. From
// W/"aa", "bb" it tries "aa", with the weak mark removed, and then "bb".
bool none_match_hits(const std::string& header, const std::string& tag) {
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    std::size_t end = header.find(',', i);
    if (end == std::string::npos) end = header.size();
    std::string candidate = header.substr(i, end - i);
    while (!candidate.empty() && (candidate.back() == ' ' || candidate.back() == '\t'))
      candidate.pop_back();
    if (candidate == "*") return true;
    if (candidate.rfind("W/", 0) == 0) candidate.erase(0, 2);
    if (candidate == tag) return true;
    i = end;
  }
  return false;
}

HttpServer::HttpServer(const ListenAddress& address, const Limits& limits, Handler handler,
                       std::shared_ptr<const PasswordFile> passwords, HostCheck hosts)
    : context_(std::make_unique<Context>(
          Context{std::move(handler), std::move(passwords), std::move(hosts)})) {
  // Both are declared out here because socket_address points into one of them and must stay valid
  // until MHD_start_daemon returns.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* socket_address;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (address.ipv6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &v6.sin6_addr);
    socket_address = reinterpret_cast<const sockaddr*>(&v6);
    flags |= MHD_USE_IPv6;
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &v4.sin_addr);
    socket_address = reinterpret_cast<const sockaddr*>(&v4);
  }
  // One option and its values a line.
  // clang-format off
  daemon_ = MHD_start_daemon(
      flags, address.port, nullptr, nullptr, &answer_request, context_.get(),
      MHD_OPTION_EXTERNAL_LOGGER, &log_error, nullptr,
      MHD_OPTION_SOCK_ADDR, socket_address,
      MHD_OPTION_UNESCAPE_CALLBACK, &leave_escaped, nullptr,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(limits.threads),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.connections),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idle_seconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.request_bytes),
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
      MHD_OPTION_END);
  // clang-format on
  if (daemon_ == nullptr)
    throw std::runtime_error("cannot listen on " + address.host + ":" +
                             std::to_string(address.port) + ": " + std::strerror(errno));
  // With port 0 the system picks the port, so the one really bound is asked for; port() returns
  // it.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : address.port;
}

HttpServer::~HttpServer() {
  // Must happen before context_ is destroyed, which follows this body: the daemon's threads use
  // the context until they have ended, and stopping waits for them.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

}  // namespace web
