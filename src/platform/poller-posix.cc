// The poller on Linux: epoll, and an eventfd in its set for the wake-up.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/poller.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// The token of the wake-up's descriptor: no socket's, as the exchange loop numbers its
// connections from 1 (and any token but this one passes through).
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};
constexpr int kMaxEvents = 256;

std::uint32_t events_of(Readiness readiness) {
  return readiness == Readiness::kReadable ? EPOLLIN : EPOLLOUT;
}

}  // namespace

struct Poller::Impl {
  UniqueFd epoll;
  UniqueFd wake;
  epoll_event events[kMaxEvents];
};

Poller::Poller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Poller::~Poller() = default;

std::unique_ptr<Poller> Poller::open(std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  // Non-blocking, so that neither the read in wait nor the write in wake can hold up its thread.
  impl->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (!impl->epoll.valid() || !impl->wake.valid() ||
      epoll_ctl(impl->epoll.get(), EPOLL_CTL_ADD, impl->wake.get(), &event) != 0) {
    if (why) *why = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<Poller>(new Poller(std::move(impl)));
}

// The token goes along on a change too, since EPOLL_CTL_MOD replaces the whole entry, token
// included.
static bool control(int epoll, int operation, const Socket& socket, std::uint64_t token,
                    Readiness readiness, std::string* why) {
  epoll_event event{};
  event.events = events_of(readiness);
  event.data.u64 = token;
  if (epoll_ctl(epoll, operation, socket.native(), &event) == 0) return true;
  if (why) *why = std::string("cannot watch the socket: ") + std::strerror(errno);
  return false;
}

bool Poller::add(const Socket& socket, std::uint64_t token, Readiness readiness, std::string* why) {
  return control(impl_->epoll.get(), EPOLL_CTL_ADD, socket, token, readiness, why);
}

bool Poller::change(const Socket& socket, std::uint64_t token, Readiness readiness,
                    std::string* why) {
  return control(impl_->epoll.get(), EPOLL_CTL_MOD, socket, token, readiness, why);
}

bool Poller::add_listener(const Socket& socket, std::uint64_t token, std::string* why) {
  epoll_event event{};
  // Of the pollers that share the listener, a connection wakes one or more, not necessarily all.
  // Linux refuses EPOLL_CTL_MOD on such an entry, so `change` does not work for a listener.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = token;
  if (epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, socket.native(), &event) == 0) return true;
  if (why) *why = std::string("cannot watch the listener: ") + std::strerror(errno);
  return false;
}

void Poller::remove(const Socket& socket) {
  epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, socket.native(), nullptr);
}

void Poller::forget(const Socket&) {
  // The socket's descriptor is never duplicated: its close ends its place in the epoll set.
}

int Poller::wait(int timeout_ms, PollEvent* events, int capacity) {
  // With no room epoll_wait fails at once, and the caller's loop would spin.
  assert(capacity > 0);
  int room = capacity < kMaxEvents ? capacity : kMaxEvents;
  int ready = epoll_wait(impl_->epoll.get(), impl_->events, room, timeout_ms);
  int count = 0;
  for (int i = 0; i < ready; ++i) {
    if (impl_->events[i].data.u64 == kWakeToken) {
      std::uint64_t wakes = 0;
      ssize_t n = read(impl_->wake.get(), &wakes, sizeof wakes);
      (void)n;  // already read by an earlier wait: nothing is lost
      continue;
    }
    events[count++].token = impl_->events[i].data.u64;
  }
  return count;
}

void Poller::wake() {
  std::uint64_t one = 1;
  // Adds to the eventfd's counter, which stays set until a wait reads it, so a wake that comes
  // before the wait is not lost.
  ssize_t n = write(impl_->wake.get(), &one, sizeof one);
  (void)n;  // a full counter already wakes the wait
}

bool wait_for_socket(const Socket& socket, Readiness readiness, int timeout_ms) {
  pollfd entry = {socket.native(),
                  static_cast<short>(readiness == Readiness::kReadable ? POLLIN : POLLOUT), 0};
  // poll reports errors and hang-ups unasked, so they too give a positive count.
  int ready = poll(&entry, 1, timeout_ms);
  if (ready > 0) return true;
  return ready < 0 && errno != EINTR;  // a fault: the next call on the socket reports it
}

}  // namespace platform
