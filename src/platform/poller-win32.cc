// The poller on Windows: WSAPoll over the sockets watched, and a loopback datagram socket
// connected to itself in the set for the wake-up.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cassert>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/poller.h"
#include "platform/text-win32.h"
#include "platform/winsock-win32.h"

namespace platform {
namespace {

short events_of(Readiness readiness) {
  return readiness == Readiness::kReadable ? POLLRDNORM : POLLWRNORM;
}

std::string last_error() {
  return system_error_text(static_cast<unsigned long>(WSAGetLastError()));
}

}  // namespace

struct Poller::Impl {
  SOCKET wake = INVALID_SOCKET;
  // The sockets watched, in the order of `fds` (the wake-up socket first), and each one's
  // place in it.
  std::vector<WSAPOLLFD> fds;
  std::vector<std::uint64_t> tokens;
  std::unordered_map<SOCKET, std::size_t> places;
  // The three agree, and the wake-up socket, first, has no place: it is never removed.
  bool consistent() const {
    return !fds.empty() && fds[0].fd == wake && tokens.size() == fds.size() &&
           places.size() + 1 == fds.size() && places.count(wake) == 0;
  }
  ~Impl() {
    if (wake != INVALID_SOCKET) closesocket(wake);
  }
};

Poller::Poller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Poller::~Poller() = default;

std::unique_ptr<Poller> Poller::open(std::string* why) {
  if (!start_winsock(why)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->wake = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long non_blocking = 1;
  if (impl->wake == INVALID_SOCKET ||
      bind(impl->wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(impl->wake, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(impl->wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ioctlsocket(impl->wake, FIONBIO, &non_blocking) != 0) {
    if (why) *why = "cannot make the wake-up socket: " + last_error();
    return nullptr;
  }
  impl->fds.push_back(WSAPOLLFD{impl->wake, POLLRDNORM, 0});
  impl->tokens.push_back(0);
  return std::unique_ptr<Poller>(new Poller(std::move(impl)));
}

bool Poller::add(const Socket& socket, std::uint64_t token, Readiness readiness, std::string* why) {
  SOCKET s = static_cast<SOCKET>(socket.native());
  if (impl_->places.count(s) != 0) {
    if (why) *why = "cannot watch the socket: it is watched already";
    return false;
  }
  impl_->places[s] = impl_->fds.size();
  impl_->fds.push_back(WSAPOLLFD{s, events_of(readiness), 0});
  impl_->tokens.push_back(token);
  assert(impl_->consistent());
  return true;
}

bool Poller::change(const Socket& socket, std::uint64_t token, Readiness readiness,
                    std::string* why) {
  auto place = impl_->places.find(static_cast<SOCKET>(socket.native()));
  if (place == impl_->places.end()) {
    if (why) *why = "cannot watch the socket: it is not watched";
    return false;
  }
  impl_->fds[place->second].events = events_of(readiness);
  impl_->tokens[place->second] = token;
  return true;
}

// WSAPoll has no way to wake one waiter alone: every poller sees the connection, and those
// that find none left to accept go back to waiting.
bool Poller::add_listener(const Socket& socket, std::uint64_t token, std::string* why) {
  return add(socket, token, Readiness::kReadable, why);
}

void Poller::forget(const Socket& socket) { remove(socket); }

void Poller::remove(const Socket& socket) {
  auto place = impl_->places.find(static_cast<SOCKET>(socket.native()));
  if (place == impl_->places.end()) return;
  // The last entry takes the place of the one removed.
  std::size_t at = place->second;
  std::size_t last = impl_->fds.size() - 1;
  impl_->places.erase(place);
  if (at != last) {
    impl_->fds[at] = impl_->fds[last];
    impl_->tokens[at] = impl_->tokens[last];
    impl_->places[impl_->fds[at].fd] = at;
  }
  impl_->fds.pop_back();
  impl_->tokens.pop_back();
  assert(impl_->consistent());
}

int Poller::wait(int timeout_ms, PollEvent* events, int capacity) {
  assert(capacity > 0);
  for (WSAPOLLFD& entry : impl_->fds) entry.revents = 0;
  int ready = WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), timeout_ms);
  if (ready <= 0) return 0;
  int count = 0;
  if (impl_->fds[0].revents != 0) {
    char drained[64];
    while (recv(impl_->wake, drained, sizeof drained, 0) > 0) {
    }
  }
  // A fault or a hang-up counts as ready: the next call on the socket reports it.
  for (std::size_t i = 1; i < impl_->fds.size() && count < capacity; ++i) {
    if (impl_->fds[i].revents != 0) events[count++].token = impl_->tokens[i];
  }
  return count;
}

void Poller::wake() {
  char one = 1;
  send(impl_->wake, &one, 1, 0);  // a full buffer already wakes the wait
}

bool wait_for_socket(const Socket& socket, Readiness readiness, int timeout_ms) {
  WSAPOLLFD entry{static_cast<SOCKET>(socket.native()), events_of(readiness), 0};
  int ready = WSAPoll(&entry, 1, timeout_ms);
  if (ready > 0) return true;
  return ready < 0;  // a fault: the next call on the socket reports it
}

}  // namespace platform
