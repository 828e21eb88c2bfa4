#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/socket.h"

namespace platform {
namespace {

// The caller passes errno by value, so the string work here cannot change the code before strerror
// reads it.
SocketResult failed(SocketStatus status, const char* what, int error) {
  SocketResult result;
  result.status = status;
  result.why = what;
  result.why += std::strerror(error);
  return result;
}

SocketResult connect_failure(int error) {
  return failed(error == ECONNREFUSED ? SocketStatus::kRefused : SocketStatus::kFailed, "", error);
}

}  // namespace

// The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
Socket::Socket(Socket&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

bool Socket::valid() const { return native_ >= 0; }

void Socket::close() {
  if (native_ >= 0) ::close(native_);
  // Forgetting the number makes a second close harmless; the system may already have given it to
  // another file.
  native_ = -1;
}

Socket Socket::open_for(const SocketAddress& address, std::string* why) {
  // Both flags are set as the socket is made, so no program started from another thread in between
  // can inherit it.
  int fd = ::socket(address.family, address.socket_type | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.protocol);
  if (fd < 0 && why) *why = std::string("cannot make a socket: ") + std::strerror(errno);
  return Socket(fd);
}

SocketResult start_connect(const Socket& socket, const SocketAddress& address) {
  if (::connect(socket.native(), reinterpret_cast<const sockaddr*>(address.bytes),
                static_cast<socklen_t>(address.length)) == 0)
    return SocketResult();
  int error = errno;
  // Interrupted, a connect goes on in the background just as one in progress.
  if (error == EINPROGRESS || error == EINTR) return SocketResult{SocketStatus::kWouldBlock, 0, {}};
  return connect_failure(error);
}

SocketResult finish_connect(const Socket& socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR hands over the connect's stored outcome and clears it, so a second call would not see
  // the same error.
  if (getsockopt(socket.native(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) return SocketResult();
  return connect_failure(error);
}

SocketResult send_some(const Socket& socket, const char* bytes, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(socket.native(), bytes, size, MSG_NOSIGNAL);
    if (n >= 0) return SocketResult{SocketStatus::kDone, static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return SocketResult{SocketStatus::kWouldBlock, 0, {}};
    // An interrupted send moved nothing, so the loop simply repeats it.
    if (errno != EINTR) return failed(SocketStatus::kFailed, "cannot send: ", errno);
  }
}

SocketResult send_two(const Socket& socket, const char* first, std::size_t first_size,
                      const char* second, std::size_t second_size) {
  iovec parts[2];
  int count = 0;
  // An empty part takes no slot: with sizes 0 and 500, second becomes parts[0] and count is 1.
  if (first_size > 0) parts[count++] = {const_cast<char*>(first), first_size};
  if (second_size > 0) parts[count++] = {const_cast<char*>(second), second_size};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    ssize_t n = ::sendmsg(socket.native(), &message, MSG_NOSIGNAL);
    // The count spans both parts: with sizes 100 and 5000, a count of 3000 means all of first and
    // 2900 bytes of second.
    if (n >= 0) return SocketResult{SocketStatus::kDone, static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return SocketResult{SocketStatus::kWouldBlock, 0, {}};
    if (errno != EINTR) return failed(SocketStatus::kFailed, "cannot send: ", errno);
  }
}

void shutdown_sending(const Socket& socket) { ::shutdown(socket.native(), SHUT_WR); }

void reset_on_close(const Socket& socket) {
  linger at_once{1, 0};
  // A refusal only leaves the ordinary close.
  (void)setsockopt(socket.native(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
}

SocketResult receive_some(const Socket& socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket.native(), buffer, size, 0);
    // Zero means the peer ended its stream only if size was above zero.
    if (n >= 0) return SocketResult{SocketStatus::kDone, static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return SocketResult{SocketStatus::kWouldBlock, 0, {}};
    if (errno != EINTR) return failed(SocketStatus::kFailed, "cannot receive: ", errno);
  }
}

}  // namespace platform
