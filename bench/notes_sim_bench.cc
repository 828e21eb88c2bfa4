// Round trips of probe_server and console_command, and console requests per second, against
// a real notes-sim on loopback. Every request is its own TCP connection, as in the monitor.
// Then notes-sim under a parallel monitor's load: a round trip beside thousands of parked
// connections to a silent server, and thousands of probes in flight at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "platform/unique_fd.h"
#include "support/testing.h"

namespace {

const char kFarm[] =
    R"({"servers": {"mail1": {"stats": {"Server.Users": "42"}}, "Quiet": {"state": "silent"}}})";

// One notes-sim and one session for the whole run, made by the first benchmark that needs
// them (thread-safe: several threads of one benchmark may get here at once).
struct Setup {
  testing_support::TempDir dir;
  testing_support::ScopedEnv data{"NOTES_DATA", dir.path()};
  testing_support::NotesSim sim{dir.file("farm.json"), kFarm};
  LNNotesSession session;

  Setup() {
    dir.write("notes.conf", "[connections]\nmail1 = " + sim.address() + "\n");
    start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
  }
  ~Setup() { end_session(session, kReserved); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ProbeRoundTrip(benchmark::State& state) {
  setup();
  LNString server("mail1");
  for (auto _ : state) {
    if (!probe_server(server)) state.SkipWithError("probe failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeRoundTrip)->Unit(benchmark::kMicrosecond);

void console_requests(benchmark::State& state) {
  LNString server("mail1");
  LNString command("show stat Server.Users");
  LNString reply;
  for (auto _ : state) {
    try {
      console_command(server, command, reply);
    } catch (unsigned long) {
      state.SkipWithError("console command failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

// One client, one request after another: the round trip of one console command.
void BM_ConsoleRoundTrip(benchmark::State& state) {
  setup();
  console_requests(state);
}
BENCHMARK(BM_ConsoleRoundTrip)->Unit(benchmark::kMicrosecond);

// Several clients at once: the requests per second one notes-sim serves (items_per_second).
void BM_ConsoleThroughput(benchmark::State& state) {
  setup();
  console_requests(state);
}
BENCHMARK(BM_ConsoleThroughput)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

// Enough descriptors for thousands of client sockets in this process.
void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

sockaddr_in sim_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(setup().sim.port()));
  return address;
}

// `count` connections that asked the silent server and wait: notes-sim parks each.
std::vector<platform::UniqueFd> park_silent(int count) {
  std::vector<platform::UniqueFd> parked;
  sockaddr_in address = sim_address();
  const std::string request = "PROBE Quiet\n";
  for (int i = 0; i < count; ++i) {
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
      break;
    parked.push_back(std::move(fd));
  }
  return parked;
}

// A probe round trip while range(0) connections to a silent server are held open.
void BM_ProbeBesideParkedConnections(benchmark::State& state) {
  setup();
  raise_descriptor_limit();
  auto parked = park_silent(static_cast<int>(state.range(0)));
  if (parked.size() != static_cast<size_t>(state.range(0)))
    return state.SkipWithError("cannot park the connections");
  LNString server("mail1");
  for (auto _ : state) {
    if (!probe_server(server)) state.SkipWithError("probe failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeBesideParkedConnections)->Arg(0)->Arg(4000)->Unit(benchmark::kMicrosecond);

// One probe of a burst: its socket and how far it has come.
struct BurstProbe {
  platform::UniqueFd socket;
  bool sent = false;
  std::string answer;
};

// Starts `count` probes at once and runs them to their end on one thread with epoll, as a
// monitor's exchange loop does. Returns how many were answered "OK".
int probe_burst(int count) {
  platform::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  std::vector<BurstProbe> probes(static_cast<size_t>(count));
  sockaddr_in address = sim_address();
  for (int i = 0; i < count; ++i) {
    BurstProbe& probe = probes[static_cast<size_t>(i)];
    probe.socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int rc = connect(probe.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) return -1;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll.get(), EPOLL_CTL_ADD, probe.socket.get(), &event);
  }
  int open = count, answered = 0;
  std::vector<epoll_event> events(1024);
  while (open > 0) {
    int n = epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 10000);
    if (n <= 0) return -1;  // nothing for 10 s: notes-sim fell behind
    for (int e = 0; e < n; ++e) {
      BurstProbe& probe = probes[events[e].data.u32];
      if (!probe.sent) {
        probe.sent = send(probe.socket.get(), "PROBE mail1\n", 12, MSG_NOSIGNAL) == 12;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = events[e].data.u32;
        epoll_ctl(epoll.get(), EPOLL_CTL_MOD, probe.socket.get(), &event);
        continue;
      }
      char buffer[64];
      ssize_t got = read(probe.socket.get(), buffer, sizeof buffer);
      if (got > 0) {
        probe.answer.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EAGAIN) continue;
      answered += probe.answer == "OK\n";
      probe.socket.reset();  // also leaves the epoll set
      --open;
    }
  }
  return answered;
}

// range(0) probes in flight at once against one notes-sim: the monitor's most parallel
// exchanges. items_per_second is answers per second.
void BM_ProbeBurst(benchmark::State& state) {
  setup();
  raise_descriptor_limit();
  int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (probe_burst(count) != count) state.SkipWithError("a probe of the burst went unanswered");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ProbeBurst)->Arg(256)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
