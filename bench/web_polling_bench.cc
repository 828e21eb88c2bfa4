// The monitor's cycle while browsers watch the status page: 10,000 servers on notes-sim, two
// statistics each, checked in this process with parallel_checks 64, while the real
// sentrel-web serves the same database to 50 clients. Each client polls /api/v1/summary once
// a second and, when its ETag changed (each change of the database), loads the overview
// again, as the page's script does. The cycles alternate without and with the clients; the
// counter "ratio" is the mean cycle with them over the mean without (the goal: at most 1.05).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "farm.h"

namespace {

constexpr int kServers = 10000;
constexpr int kClients = 50;

// The real sentrel-web beside this benchmark's binary, on the farm's database.
class Web {
 public:
  explicit Web(const std::string& database) {
    char self[PATH_MAX] = {};
    ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = std::string(self, size > 0 ? size : 0);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string program = dir + "/sentrel-web";
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(program.c_str(), program.c_str(), database.c_str(), "--listen", "127.0.0.1:0",
            "--max-connections", "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // "listening on http://127.0.0.1:PORT/"
    const auto colon = line.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (port_ == 0) std::abort();
  }
  ~Web() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One GET; the value of its ETag header ("" when none or on failure).
std::string get(int port, const char* path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET ";
    request.append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, got);
    }
  }
  close(fd);
  const auto at = answer.find("ETag: ");
  if (at == std::string::npos) return "";
  return answer.substr(at + 6, answer.find('\r', at) - at - 6);
}

class Clients {
 public:
  explicit Clients(int port) {
    for (int i = 0; i < kClients; ++i) {
      threads_.emplace_back([this, port, i] {
        std::string seen;
        // Spread over the second, as browsers opened at different times are.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 1000 / kClients));
        while (!stop_) {
          const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          std::string tag = get(port, "/api/v1/summary");
          ++polls;
          if (!tag.empty() && tag != seen) {
            if (!seen.empty() && !get(port, "/").empty()) ++overviews;
            seen = tag;
          }
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  ~Clients() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  // Summaries polled, and overviews loaded again after a change (each with its ETag).
  static inline std::atomic<long> polls{0}, overviews{0};

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_CycleWhileFiftyClientsPoll(benchmark::State& state) {
  bench::Farm farm(kServers, "bench.db", bench::FarmOptions{true, 2, 0, ""});
  const int parallel = monitor_settings(farm.session()).parallel_checks;
  farm.cycle(parallel);  // warm: connections, page cache
  Web web("bench.db");
  double with_seconds = 0, without_seconds = 0;
  int turn = 0;
  for (auto _ : state) {
    const bool with_first = turn++ % 2 == 1;
    double this_with = 0;
    for (bool with : {with_first, !with_first}) {
      std::unique_ptr<Clients> clients;
      if (with) {
        clients = std::make_unique<Clients>(web.port());
        std::this_thread::sleep_for(std::chrono::seconds(1));  // every client polling
      }
      const auto start = std::chrono::steady_clock::now();
      farm.cycle(parallel);
      const double seconds = bench::seconds_since(start);
      (with ? with_seconds : without_seconds) += seconds;
      if (with) this_with = seconds;
    }
    state.SetIterationTime(this_with);
  }
  const double cycles = static_cast<double>(state.iterations());
  state.counters["with_ms"] = with_seconds * 1000 / cycles;
  state.counters["without_ms"] = without_seconds * 1000 / cycles;
  state.counters["ratio"] = with_seconds / without_seconds;
  state.counters["polls"] = static_cast<double>(Clients::polls);
  state.counters["overviews"] = static_cast<double>(Clients::overviews);
}
BENCHMARK(BM_CycleWhileFiftyClientsPoll)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
