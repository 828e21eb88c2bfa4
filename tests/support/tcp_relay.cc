/*
 * One background thread forwards bytes between each accepted loopback client and a socket it opens
 * to the target, with poll() as the point where it waits for events. The public calls only put a
 * command in command_, wake the thread through an eventfd and wait until it has taken the command.
 * The list of pairs and the frozen flag are therefore locals of loop() and need no lock; the mutex
 * covers just the command and the two counters that other threads read.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <vector>

namespace testing_support {
namespace {

// Limits what waits per direction as well as one read: with 60000 bytes pending, step() asks for
// at most 5536 more.
constexpr std::size_t kBufferSize = 65536;

// Called before connect() and listen(), because TCP settles a connection's window scale in its
// handshake. A failure is ignored and leaves the system's default buffer.
void small_window(int fd) {
  int size = TcpRelay::kReceiveWindow;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A connected, non-blocking socket to `target`; -1 when it cannot be reached.
int connect_target(const std::string& target) {
  int fd = -1;
  if (target.starts_with("/")) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too, since the copy below takes size() + 1 bytes.
    if (target.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    small_window(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
  } else {
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = target.substr(0, colon);
    std::string port = target.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    // Tries the resolved addresses in turn; setting fd back to -1 after a failed connect is what
    // lets the loop go on to the next one.
    for (addrinfo* entry = found; entry && fd < 0; entry = entry->ai_next) {
      fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
      if (fd < 0) continue;
      small_window(fd);
      if (connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
      }
    }
    freeaddrinfo(found);
    if (fd < 0) return -1;
  }
  // Made non-blocking only now, so that connect() above gives a final answer. The relay's thread
  // waits in it meanwhile and moves nothing for other pairs.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One relayed connection: side 0 the client, side 1 the target. pending[i] holds what was
// read from side i and is still to be written to the other.
struct Pair {
  std::array<int, 2> fd{-1, -1};
  std::array<std::vector<char>, 2> pending;
  std::array<bool, 2> ended{false, false};  // side i sent its end (read gave 0)
  std::array<bool, 2> shut{false, false};   // side i was told of the other's end

  ~Pair() {
    for (int descriptor : fd)
      if (descriptor >= 0) close(descriptor);
  }
  bool done() const {
    return ended[0] && ended[1] && pending[0].empty() && pending[1].empty();
  }
  // Moves what can move now; false when the connection is over (an error, or both ends
  // closed and everything delivered).
  bool step(const std::array<short, 2>& events) {
    // A reset (or another error) of either end ends the connection, as it would end one
    // without a relay.
    if ((events[0] | events[1]) & POLLERR) return false;
    for (int side = 0; side < 2; ++side) {
      int other = 1 - side;
      // A hang-up is read as well, because bytes may still lie before the end. A full buffer stops
      // the reading, so that a slow receiver in time shuts the sender's window.
      if ((events[side] & (POLLIN | POLLHUP)) && !ended[side] &&
          pending[side].size() < kBufferSize) {
        char buffer[kBufferSize];
        ssize_t got = read(fd[side], buffer, kBufferSize - pending[side].size());
        if (got > 0) {
          pending[side].insert(pending[side].end(), buffer, buffer + got);
        } else if (got == 0) {
          ended[side] = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return false;
        }
      }
      if (!pending[side].empty()) {
        // Tried without waiting for POLLOUT: a full socket gives EAGAIN, the bytes stay pending,
        // and wanted() then asks for POLLOUT on the other side.
        ssize_t sent = send(fd[other], pending[side].data(), pending[side].size(), MSG_NOSIGNAL);
        if (sent > 0) {
          // A partial send keeps the rest in order: if 4 of 10 bytes were taken, the last 6 move
          // to the front.
          pending[side].erase(pending[side].begin(), pending[side].begin() + sent);
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
          return false;
        }
      }
      // The end is passed on only after the bytes before it. Only the sending half is shut, so a
      // client that has finished its request can still receive the answer.
      if (ended[side] && pending[side].empty() && !shut[other]) {
        shutdown(fd[other], SHUT_WR);
        shut[other] = true;
      }
    }
    return !done();
  }
  // What to wait for on side i.
  short wanted(int side) const {
    short events = 0;
    if (!ended[side] && pending[side].size() < kBufferSize) events |= POLLIN;
    if (!pending[1 - side].empty()) events |= POLLOUT;
    return events;
  }
};

}  // namespace

TcpRelay::TcpRelay(std::string target) : target_(std::move(target)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so the system picks a free port, which getsockname() writes back into
  // `address`.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ >= 0) small_window(listener_);  // accepted sockets inherit it
  if (listener_ < 0 || wake_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The error text is taken before the closes, which may change errno.
    std::string why = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    if (wake_ >= 0) close(wake_);
    throw std::runtime_error("TcpRelay: cannot listen on 127.0.0.1: " + why);
  }
  port_ = ntohs(address.sin_port);
  // Started last, so that a constructor that throws leaves no thread behind and loop() finds both
  // descriptors ready.
  thread_ = std::thread([this] { loop(); });
}

TcpRelay::~TcpRelay() {
  // The thread drops its pairs and returns on kStop. The join must come before the closes, as the
  // thread polls both descriptors until then.
  send(Command::kStop);
  thread_.join();
  close(listener_);
  close(wake_);
}

void TcpRelay::freeze() { send(Command::kFreeze); }
void TcpRelay::thaw() { send(Command::kThaw); }
void TcpRelay::cut() { send(Command::kCut); }

std::size_t TcpRelay::accepted() const {
  platform::MutexLock lock(mutex_);
  return accepted_;
}

std::size_t TcpRelay::open_connections() const {
  platform::MutexLock lock(mutex_);
  return open_;
}

void TcpRelay::send(Command command) {
  // There is one command slot. The first wait keeps a second caller from overwriting a command not
  // yet taken; the last one makes the call return only after the thread has acted.
  platform::MutexLock lock(mutex_);
  while (command_ != Command::kNone) taken_.wait();
  command_ = command;
  std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
    // The counter is already set: the thread wakes all the same.
  }
  while (command_ != Command::kNone) taken_.wait();
}

void TcpRelay::loop() {
  std::list<Pair> pairs;
  bool frozen = false;
  auto count = [&] {
    platform::MutexLock lock(mutex_);
    open_ = pairs.size();
  };
  for (;;) {
    // The positions are fixed: 0 is the eventfd, 1 the listener, and pair n has its client at 2 +
    // 2n and its target at 3 + 2n. Frozen, only the eventfd is polled, so the thread sleeps until
    // the next command.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    if (!frozen) {
      fds.push_back({listener_, POLLIN, 0});
      for (const Pair& pair : pairs)
        for (int side = 0; side < 2; ++side) fds.push_back({pair.fd[side], pair.wanted(side), 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      std::uint64_t value = 0;
      if (read(wake_, &value, sizeof value) < 0) {
        // Nothing counted yet: a command is read below all the same.
      }
      Command command;
      {
        platform::MutexLock lock(mutex_);
        command = command_;
      }
      if (command == Command::kFreeze) frozen = true;
      if (command == Command::kThaw) frozen = false;
      if (command == Command::kCut || command == Command::kStop) pairs.clear();
      // Updated before command_ is cleared, so that open_connections() already gives 0 to a caller
      // returning from cut().
      count();
      {
        platform::MutexLock lock(mutex_);
        command_ = Command::kNone;
      }
      taken_.notify_all();
      if (command == Command::kStop) return;
      // The other descriptors' events may be from before the command: poll again.
      continue;
    }
    if (frozen) continue;
    size_t index = 2;
    for (auto pair = pairs.begin(); pair != pairs.end();) {
      std::array<short, 2> events{fds[index].revents, fds[index + 1].revents};
      index += 2;
      if (!pair->step(events)) {
        pair = pairs.erase(pair);
      } else {
        ++pair;
      }
    }
    // New connections come after the loop over the pairs: a pair added earlier would have no
    // entries in fds and the index would run past its end.
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        {
          platform::MutexLock lock(mutex_);
          // Counts the connection before the target is tried, so accepted() includes those closed
          // because the target could not be reached.
          ++accepted_;
        }
        int upstream = connect_target(target_);
        if (upstream < 0) {
          close(client);
          continue;
        }
        // Built in the list and filled there: a temporary Pair holding the descriptors would close
        // them in its destructor.
        pairs.emplace_back();
        pairs.back().fd = {client, upstream};
      }
    }
    count();
  }
}

}  // namespace testing_support
