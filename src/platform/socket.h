// Stream sockets for the server exchanges: non-blocking, closed on exec, each with one owner.
//
// Every call answers at once. A call that would have to wait says so (kWouldBlock); the caller
// then waits for the socket's readiness (platform/poller.h) and calls again. Nothing here
// throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// One address of a host, as the system's socket calls take it.
struct SocketAddress {
  int family = 0;
  int socket_type = 0;
  int protocol = 0;
  std::uint32_t length = 0;                  // the bytes of `bytes` in use
  alignas(8) unsigned char bytes[128] = {};  // room for any address family
};

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

class Socket {
 public:
  Socket() = default;
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const;
  NativeSocket native() const { return native_; }
  // Closes the socket (when there is one).
  void close();

  // A new socket for `address`; an invalid one (with *why set) when the system refuses.
  static Socket open_for(const SocketAddress& address, std::string* why);
  // Takes ownership of a socket the system gave (such as an accepted connection).
  static Socket adopt(NativeSocket native) { return Socket(native); }

 private:
  explicit Socket(NativeSocket native) : native_(native) {}
#ifdef _WIN32
  NativeSocket native_ = ~NativeSocket{0};
#else
  NativeSocket native_ = -1;
#endif
};

enum class SocketStatus {
  kDone,        // the call did its work (`count` bytes moved; 0 received: closed in order)
  kWouldBlock,  // wait for readiness and call again (a connect: it is on its way)
  kRefused,     // a connect the peer refused
  kFailed,      // any other fault; `why` says what
};

struct SocketResult {
  SocketStatus status = SocketStatus::kDone;
  std::size_t count = 0;
  std::string why;
};

// Starts connecting to `address`.
SocketResult start_connect(const Socket& socket, const SocketAddress& address);
// How a connect on its way ended, once the socket is writable.
SocketResult finish_connect(const Socket& socket);
// Sends what the socket takes now of `size` bytes (never raising a signal).
SocketResult send_some(const Socket& socket, const char* bytes, std::size_t size);
// Sends what the socket takes now of `first` and then `second`, in one call, so that a short
// head and the body after it leave together.
SocketResult send_two(const Socket& socket, const char* first, std::size_t first_size,
                      const char* second, std::size_t second_size);
// Ends the sending half: the peer reads the end of the stream after what was sent.
void shutdown_sending(const Socket& socket);
// Makes the socket's close end the connection with a reset instead of the closing handshake,
// for an exchange whose whole answer was read: neither end then holds the connection in the
// wait state after a close (on a farm of a million servers, some fifty thousand a second).
void reset_on_close(const Socket& socket);
// Receives at most `size` bytes.
SocketResult receive_some(const Socket& socket, char* buffer, std::size_t size);

}  // namespace platform
