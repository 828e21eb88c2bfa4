// Sockets on Windows: Winsock, started once for the process.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <utility>

#include "platform/socket.h"
#include "platform/text-win32.h"
#include "platform/winsock-win32.h"

namespace platform {
namespace {

// All bits set, the value of INVALID_SOCKET; it must match the initial value of native_ in the
// header. NativeSocket is unsigned here, so a test for a negative value would not work.
constexpr NativeSocket kNoSocket = ~NativeSocket{0};

// Takes a Winsock or Windows error code, which strerror would not know; system_error_text falls
// back to the number when the system has no words for it.
SocketResult failed(SocketStatus status, const char* what, int error) {
  SocketResult result;
  result.status = status;
  result.why = what;
  result.why += system_error_text(static_cast<unsigned long>(error));
  return result;
}

SocketResult connect_failure(int error) {
  return failed(error == WSAECONNREFUSED ? SocketStatus::kRefused : SocketStatus::kFailed, "",
                error);
}

SOCKET raw(const Socket& socket) { return static_cast<SOCKET>(socket.native()); }

}  // namespace

bool start_winsock(std::string* why) {
  // The static is initialised by the first call alone, while other threads arriving then wait for
  // it. A failure is kept too: later calls report the same code without trying again.
  static int started = [] {
    WSADATA data;
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before
    // Winsock has started.
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0 && why) *why = "cannot start Winsock: " + system_error_text(started);
  return started == 0;
}

// The source gets the no-socket value, so only the new owner closes the handle.
Socket::Socket(Socket&& other) noexcept : native_(std::exchange(other.native_, kNoSocket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The handle held so far has no other owner, so it is closed before being overwritten.
    close();
    native_ = std::exchange(other.native_, kNoSocket);
  }
  return *this;
}

bool Socket::valid() const { return native_ != kNoSocket; }

void Socket::close() {
  // Sockets need closesocket; CloseHandle is not the call for them.
  if (native_ != kNoSocket) ::closesocket(static_cast<SOCKET>(native_));
  native_ = kNoSocket;
}

Socket Socket::open_for(const SocketAddress& address, std::string* why) {
  // Winsock must be running before any socket can be made; on failure start_winsock has already
  // filled in why.
  if (!start_winsock(why)) return Socket();
  // Not inherited by programs started later (agents, command files), like CLOEXEC.
  SOCKET s = WSASocketW(address.family, address.socket_type, address.protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    if (why) {
      *why = "cannot make a socket: " +
             system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    }
    return Socket();
  }
  // WSASocketW has no flag for non-blocking mode, so it takes a second call, which can fail on its
  // own.
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    // The error is read before closesocket, which may replace the thread's last error.
    if (why) {
      *why = "cannot make a socket: " +
             system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    }
    // No Socket owns the handle yet, so no destructor would close it on this path.
    closesocket(s);
    return Socket();
  }
  return Socket(static_cast<NativeSocket>(s));
}

SocketResult start_connect(const Socket& socket, const SocketAddress& address) {
  if (::connect(raw(socket), reinterpret_cast<const sockaddr*>(address.bytes),
                static_cast<int>(address.length)) == 0)
    return SocketResult();
  int error = WSAGetLastError();
  // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, where POSIX uses
  // EINPROGRESS.
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEINTR)
    return SocketResult{SocketStatus::kWouldBlock, 0, {}};
  return connect_failure(error);
}

SocketResult finish_connect(const Socket& socket) {
  int error = 0;
  int length = sizeof error;
  // When getsockopt itself fails, its own error stands in for the connect's, so the failure is not
  // taken for a connection.
  if (getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    error = WSAGetLastError();
  if (error == 0) return SocketResult();
  return connect_failure(error);
}

SocketResult send_some(const Socket& socket, const char* bytes, std::size_t size) {
  // A send to a peer that went away fails; Windows raises no signal for it.
  int chunk = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  // Winsock takes the length as an int. A size of 0xC0000000 would turn negative, so one call
  // offers at most 0x40000000 bytes and count tells the caller where to go on.
  int n = ::send(raw(socket), bytes, chunk, 0);
  if (n >= 0) return SocketResult{SocketStatus::kDone, static_cast<std::size_t>(n), {}};
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return SocketResult{SocketStatus::kWouldBlock, 0, {}};
  return failed(SocketStatus::kFailed, "cannot send: ", error);
}

SocketResult send_two(const Socket& socket, const char* first, std::size_t first_size,
                      const char* second, std::size_t second_size) {
  auto chunk = [](std::size_t size) { return size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size); };
  WSABUF parts[2];
  DWORD count = 0;
  // WSABUF holds the length first and the pointer second, the reverse of iovec. The const_cast is
  // needed because the same struct serves receiving; sending only reads the bytes.
  if (first_size > 0) parts[count++] = {chunk(first_size), const_cast<char*>(first)};
  if (second_size > 0) parts[count++] = {chunk(second_size), const_cast<char*>(second)};
  DWORD sent = 0;
  // With no OVERLAPPED structure and no completion routine, the call finishes before it returns,
  // so sent is valid at once and parts may live on the stack.
  if (WSASend(raw(socket), parts, count, &sent, 0, nullptr, nullptr) == 0)
    return SocketResult{SocketStatus::kDone, sent, {}};
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return SocketResult{SocketStatus::kWouldBlock, 0, {}};
  return failed(SocketStatus::kFailed, "cannot send: ", error);
}

// Only the sending half ends; receive_some can still read what the peer sends, and the handle
// stays open until close.
void shutdown_sending(const Socket& socket) { ::shutdown(raw(socket), SD_SEND); }

void reset_on_close(const Socket& socket) {
  linger at_once{1, 0};
  // A refusal only leaves the ordinary close.
  (void)setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&at_once),
                   sizeof at_once);
}

SocketResult receive_some(const Socket& socket, char* buffer, std::size_t size) {
  // Capped for the same int length as in send_some; a larger buffer is just filled over several
  // calls.
  int chunk = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  int n = ::recv(raw(socket), buffer, chunk, 0);
  if (n >= 0) return SocketResult{SocketStatus::kDone, static_cast<std::size_t>(n), {}};
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return SocketResult{SocketStatus::kWouldBlock, 0, {}};
  return failed(SocketStatus::kFailed, "cannot receive: ", error);
}

}  // namespace platform
