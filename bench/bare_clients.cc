// The floor of a check cycle on a real network: the exchanges of a cycle over servers that all
// answer (per server a probe, then its statistics' console commands one after another, each
// exchange its own TCP connection, as docs/protocol.md says), with no database work, done by
// a plain client.
//
//   bare_clients HOST:PORT SERVERS STATISTICS SLOTS
//
// SLOTS 1 is the blocking client: one exchange after another with blocking sockets. Above 1
// it is the parallel client: one epoll loop with up to SLOTS servers in flight, each server's
// exchanges in order, a new server started as soon as one finishes. Servers are named as the
// benchmarks name them (srv100000, srv100001, ...) and the commands are "show stat Stat1",
// "show stat Stat2", ...
//
// Prints one line: the wall time, the exchanges done, the mean time of one exchange (from its
// connect to the end of its answer) and the exchanges that failed. Exits 1 when any failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  sockaddr_in address{};
  int servers = 0;
  int statistics = 0;
  int slots = 1;
};

std::string server_name(int i) { return "srv" + std::to_string(100000 + i); }

// Exchange `step` of a server: 0 is the probe, then one console command per statistic.
std::string request(int server, int step) {
  if (step == 0) return "PROBE " + server_name(server) + "\n";
  return "CONSOLE " + server_name(server) + "\tshow stat Stat" + std::to_string(step) + "\n";
}

// Whether a whole answer, read to the server's end of the connection, is the right one.
bool answered(int step, const std::string& answer) {
  if (step == 0) return answer == "OK\n";
  std::size_t end = answer.find('\n');
  if (answer.rfind("REPLY ", 0) != 0 || end == std::string::npos) return false;
  return answer.size() - end - 1 == std::strtoul(answer.c_str() + 6, nullptr, 10);
}

struct Totals {
  long exchanges = 0;
  long failed = 0;
  double exchange_seconds = 0;
};

void count(Totals& totals, bool ok, Clock::time_point start) {
  ++totals.exchanges;
  if (!ok) ++totals.failed;
  totals.exchange_seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

bool blocking_exchange(const Setup& setup, const std::string& text, int step) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  std::string answer;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&setup.address),
                    sizeof setup.address) == 0 &&
            send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  char buffer[4096];
  ssize_t got = 0;
  while (ok && (got = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
  close(fd);
  return ok && got == 0 && answered(step, answer);
}

Totals run_blocking(const Setup& setup) {
  Totals totals;
  for (int server = 0; server < setup.servers; ++server) {
    for (int step = 0; step <= setup.statistics; ++step) {
      auto start = Clock::now();
      bool ok = blocking_exchange(setup, request(server, step), step);
      count(totals, ok, start);
      if (!ok) break;  // as the monitor: no console commands for a server that did not answer
    }
  }
  return totals;
}

// One server in flight in the parallel client.
struct Slot {
  int fd = -1;
  int server = -1;
  int step = 0;
  bool sent = false;
  std::string answer;
  Clock::time_point start;
};

bool start_exchange(const Setup& setup, int epoll, Slot& slot) {
  slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (slot.fd < 0) return false;
  slot.sent = false;
  slot.answer.clear();
  slot.start = Clock::now();
  if (connect(slot.fd, reinterpret_cast<const sockaddr*>(&setup.address),
              sizeof setup.address) != 0 &&
      errno != EINPROGRESS)
    return false;
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLIN;
  event.data.ptr = &slot;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, slot.fd, &event) == 0;
}

// Handles readiness of `slot`; returns true once its exchange has ended (well or not), with
// `ok` telling which.
bool advance(Slot& slot, bool& ok) {
  if (!slot.sent) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    std::string text = request(slot.server, slot.step);
    if (error != 0 ||
        send(slot.fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
      return ok = false, true;
    slot.sent = true;
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = recv(slot.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      slot.answer.append(buffer, got);
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ok = got == 0 && answered(slot.step, slot.answer);
    return true;
  }
}

Totals run_parallel(const Setup& setup) {
  Totals totals;
  int epoll = epoll_create1(0);
  std::vector<Slot> slots(setup.slots);
  int next_server = 0;
  int in_flight = 0;
  auto start_next = [&](Slot& slot) {
    while (next_server < setup.servers) {
      slot.server = next_server++;
      slot.step = 0;
      if (start_exchange(setup, epoll, slot)) return ++in_flight, void();
      if (slot.fd >= 0) close(slot.fd), slot.fd = -1;
      count(totals, false, slot.start);
    }
  };
  for (Slot& slot : slots) start_next(slot);
  std::vector<epoll_event> events(setup.slots);
  while (in_flight > 0) {
    int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < ready; ++i) {
      Slot& slot = *static_cast<Slot*>(events[i].data.ptr);
      bool ok = false;
      if (!advance(slot, ok)) {
        if (slot.sent) {  // the request is out: from now on only the answer matters
          epoll_event event{};
          event.events = EPOLLIN;
          event.data.ptr = &slot;
          epoll_ctl(epoll, EPOLL_CTL_MOD, slot.fd, &event);
        }
        continue;
      }
      close(slot.fd);
      slot.fd = -1;
      --in_flight;
      count(totals, ok, slot.start);
      if (ok && slot.step < setup.statistics) {
        ++slot.step;
        if (start_exchange(setup, epoll, slot)) {
          ++in_flight;
          continue;
        }
        if (slot.fd >= 0) close(slot.fd), slot.fd = -1;
        count(totals, false, slot.start);
      }
      start_next(slot);
    }
  }
  close(epoll);
  return totals;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  std::string where = argc == 5 ? argv[1] : "";
  std::size_t colon = where.rfind(':');
  if (argc != 5 || colon == std::string::npos ||
      inet_pton(AF_INET, where.substr(0, colon).c_str(), &setup.address.sin_addr) != 1) {
    std::fprintf(stderr, "usage: bare_clients IPV4:PORT SERVERS STATISTICS SLOTS\n");
    return 2;
  }
  setup.address.sin_family = AF_INET;
  setup.address.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1)));
  setup.servers = std::atoi(argv[2]);
  setup.statistics = std::atoi(argv[3]);
  setup.slots = std::atoi(argv[4]);
  if (setup.servers < 1 || setup.statistics < 0 || setup.slots < 1) {
    std::fprintf(stderr, "bare_clients: SERVERS and SLOTS must be at least 1\n");
    return 2;
  }
  auto start = Clock::now();
  Totals totals = setup.slots == 1 ? run_blocking(setup) : run_parallel(setup);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s slots=%d wall_ms=%.1f exchanges=%ld mean_exchange_ms=%.2f failed=%ld\n",
              setup.slots == 1 ? "blocking" : "parallel", setup.slots, seconds * 1000,
              totals.exchanges,
              totals.exchanges ? totals.exchange_seconds * 1000 / totals.exchanges : 0.0,
              totals.failed);
  return totals.failed == 0 ? 0 : 1;
}
