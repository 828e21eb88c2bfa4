// Listening sockets on Windows: Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <memory>

#include "platform/listener.h"
#include "platform/socket_internal.h"
#include "platform/text-win32.h"
#include "platform/winsock-win32.h"

namespace platform {
namespace {

// To be called straight after the Winsock call that failed, since a later call may replace the
// thread's error code.
std::string last_error() {
  return system_error_text(static_cast<unsigned long>(WSAGetLastError()));
}

}  // namespace

Socket listen_on(const std::string& host, const std::string& port, int backlog,
                 std::string* why) {
  // Winsock has to be started before any other call to it, getaddrinfo() included.
  if (!start_winsock(why)) return Socket();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  // On Windows getaddrinfo() returns a Winsock error code itself, so the code goes to
  // system_error_text directly and last_error() is not needed.
  if (rc != 0) {
    *why = "cannot resolve: " + system_error_text(static_cast<unsigned long>(rc));
    return Socket();
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);
  why->clear();
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // The flag against inheritance works from the moment the socket exists, so a program started
    // by another thread meanwhile cannot receive the handle.
    SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      *why = last_error();
      continue;
    }
    Socket listener = Socket::adopt(static_cast<NativeSocket>(s));
    // Not SO_REUSEADDR, which on Windows lets another program take the same port: the port
    // stays ours alone.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    u_long non_blocking = 1;
    // The order matters: the socket is non-blocking before it can hold a connection, and bound
    // before it listens. The chain stops at the first call that fails, so last_error() below words
    // that call's error. The loop then goes on to the next address.
    if (ioctlsocket(s, FIONBIO, &non_blocking) == 0 &&
        bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 &&
        listen(s, backlog > SOMAXCONN ? SOMAXCONN : backlog) == 0)
      return listener;
    *why = last_error();
  }
  return Socket();
}

AcceptStatus accept_connection(const Socket& listener, Socket* accepted, std::string* why) {
  SOCKET s = accept(static_cast<SOCKET>(listener.native()), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    // The new socket takes the listener's non-blocking mode; it is kept from programs
    // started later as every socket of the process.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    *accepted = Socket::adopt(static_cast<NativeSocket>(s));
    return AcceptStatus::kAccepted;
  }
  // Read before anything else can change it. last_error() below fetches the code a second time,
  // with no Winsock call in between.
  int error = WSAGetLastError();
  if (error == WSAEMFILE || error == WSAENOBUFS) {
    *why = last_error();
    return AcceptStatus::kOutOfResources;
  }
  // Reached for WSAEWOULDBLOCK, when the queue is empty, and for each other error not named above.
  // *why is left as it was, so it says nothing here.
  return AcceptStatus::kNoneWaiting;
}

std::string local_address(const Socket& socket) {
  sockaddr_storage address{};
  // Goes in as the room in the buffer and comes back as the size of the address.
  int length = sizeof address;
  if (getsockname(static_cast<SOCKET>(socket.native()), reinterpret_cast<sockaddr*>(&address),
                  &length) != 0)
    return "?";
  return socket_internal::address_text(address);
}

}  // namespace platform
