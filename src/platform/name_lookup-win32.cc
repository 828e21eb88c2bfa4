// Name lookups on Windows: getaddrinfo on a thread of its own per lookup, since Winsock's
// own asynchronous form (GetAddrInfoExW) wants an overlapped structure per call and Wine has
// it only in part.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <system_error>
#include <thread>

#include "platform/name_lookup.h"
#include "platform/socket_internal.h"
#include "platform/text-win32.h"
#include "platform/winsock-win32.h"

namespace platform {
namespace {

LookupResult result_of(int code, const addrinfo* list) {
  LookupResult result;
  result.ok = code == 0;
  if (code != 0) {
    result.why = system_error_text(static_cast<unsigned long>(code));
    return result;
  }
  socket_internal::append_addresses(list, &result.addresses);
  return result;
}

// The lookup's result; *code (when given) is getaddrinfo's own.
LookupResult look_up(const std::string& host, const std::string& service, int flags,
                     int* code_out = nullptr) {
  std::string why;
  if (!start_winsock(&why)) {
    LookupResult failed;
    failed.why = why;
    return failed;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (code_out) *code_out = code;
  LookupResult result = result_of(code, list);
  if (list) freeaddrinfo(list);
  return result;
}

}  // namespace

bool numeric_address(const std::string& host, int port, LookupResult* result) {
  int code = 0;
  LookupResult found = look_up(host, std::to_string(port), AI_NUMERICHOST | AI_NUMERICSERV, &code);
  if (code == EAI_NONAME) return false;  // a name, not an address
  *result = std::move(found);
  return true;
}

void start_lookup(const std::string& host, int port, std::function<void(LookupResult)> ended) {
  std::string service = std::to_string(port);
  auto notice = std::make_shared<std::function<void(LookupResult)>>(std::move(ended));
  try {
    std::thread([host, service, notice] {
      (*notice)(look_up(host, service, AI_NUMERICSERV | AI_ADDRCONFIG));
    }).detach();
  } catch (const std::system_error& error) {
    LookupResult failed;
    failed.why = std::string("cannot start the lookup: ") + error.what();
    (*notice)(std::move(failed));
  }
}

}  // namespace platform
