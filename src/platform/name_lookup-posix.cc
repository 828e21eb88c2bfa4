// Name lookups through glibc's getaddrinfo_a, its notice on a thread of its own.
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>

#include "platform/name_lookup.h"
#include "platform/socket_internal.h"

namespace platform {
namespace {

// One lookup at the resolver, kept alive until its notice came.
struct Request {
  std::string host;
  std::string port;
  addrinfo hints{};
  // Holds pointers to the host, port and hints above, so a Request must stay at one place in
  // memory from the time they are set until the lookup has ended.
  gaicb control{};
  std::function<void(LookupResult)> ended;
};

// `list` is read only when `code` is 0, so a failed lookup may pass null.
LookupResult result_of(int code, const addrinfo* list) {
  LookupResult result;
  result.ok = code == 0;
  if (code == 0) {
    socket_internal::append_addresses(list, &result.addresses);
  } else {
    result.why = gai_strerror(code);
  }
  return result;
}

void lookup_ended(sigval value) {
  // Takes back the ownership that start_lookup gave up, so the Request is freed once the callback
  // has returned.
  std::unique_ptr<Request> request(static_cast<Request*>(value.sival_ptr));
  int code = gai_error(&request->control);
  LookupResult result = result_of(code, request->control.ar_result);
  if (request->control.ar_result) freeaddrinfo(request->control.ar_result);
  request->ended(std::move(result));
}

}  // namespace

bool numeric_address(const std::string& host, int port, LookupResult* result) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (code == EAI_NONAME) return false;
  *result = result_of(code, list);
  if (list) freeaddrinfo(list);
  return true;
}

// `ended` runs on the notice's thread or, when the lookup cannot be queued, on the caller's own
// before this returns. A caller must therefore not hold a lock that `ended` takes.
void start_lookup(const std::string& host, int port, std::function<void(LookupResult)> ended) {
  auto request = std::make_unique<Request>();
  request->host = host;
  request->port = std::to_string(port);
  request->hints.ai_family = AF_UNSPEC;
  request->hints.ai_socktype = SOCK_STREAM;
  request->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  // Points into the Request's own copy, since the caller's string may be gone before the lookup
  // ends.
  request->control.ar_name = request->host.c_str();
  request->control.ar_service = request->port.c_str();
  request->control.ar_request = &request->hints;
  request->ended = std::move(ended);
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = &lookup_ended;
  notice.sigev_value.sival_ptr = request.get();
  gaicb* list[1] = {&request->control};
  int code = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice);
  if (code == 0) {
    // The notice may already have run and freed the Request, so nothing may read it from here on;
    // release() touches only the pointer.
    request.release();  // the notice owns it now
    return;
  }
  request->ended(result_of(code, nullptr));
}

}  // namespace platform
