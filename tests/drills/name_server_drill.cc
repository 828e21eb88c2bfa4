// A name server that never answers: sentrel probes 50 servers by host names that only a name
// server could resolve, with probe time-outs far shorter than the resolver's, for a minute at
// a time. The lookups given up at each probe's deadline must not pile up, so the resident
// size stays flat after a warm-up while the cycles go on.
//
// The monitor runs in a mount namespace of its own where /etc/resolv.conf names 127.0.0.1,
// and the drill holds a UDP socket there on port 53 that reads every query and answers none.
// Skipped where port 53 is taken or the namespace cannot be made (it needs CAP_SYS_ADMIN).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drills/drill_support.h"

namespace {

using drills::Child;
using drills::elapsed_ms;
using testing_support::TempDir;

constexpr int kServers = 50;
constexpr long kGrowthBoundKiB = 256;

std::string server_name(int i) {
  return "dns-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

// A UDP socket on 127.0.0.1:53 that takes every query and never answers.
class SilentNameServer {
 public:
  // "" when it listens; otherwise why it cannot.
  std::string listen() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("no UDP socket: ") + std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return std::string("127.0.0.1:53 cannot be bound: ") + std::strerror(errno);
    reader_ = std::thread([this] { read_all(); });
    return "";
  }
  ~SilentNameServer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  long queries() const { return queries_; }

 private:
  void read_all() {
    while (!stop_) {
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      if (recv(fd_, buffer, sizeof buffer, 0) > 0) ++queries_;
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> queries_{0};
  std::thread reader_;
};

// Starts `argv` in a mount namespace where `resolv_conf` lies over /etc/resolv.conf. The
// namespace is made by a thread of its own (a mount namespace belongs to a thread, and the
// child forked from it inherits it), so the drill itself keeps the real file. On failure,
// `*failure` says why and nothing is started.
std::unique_ptr<Child> start_with_resolv_conf(const std::string& directory,
                                              const std::vector<std::string>& argv,
                                              const std::string& resolv_conf,
                                              std::string* failure) {
  std::unique_ptr<Child> child;
  std::thread maker([&] {
    if (unshare(CLONE_NEWNS) != 0) {
      *failure = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *failure = std::string("/ cannot be made private: ") + std::strerror(errno);
      return;
    }
    if (mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      *failure = std::string("/etc/resolv.conf cannot be covered: ") + std::strerror(errno);
      return;
    }
    std::ifstream seen("/etc/resolv.conf");
    std::string first_line;
    std::getline(seen, first_line);
    if (first_line != "nameserver 127.0.0.1") {
      *failure = "the covered /etc/resolv.conf reads \"" + first_line + "\"";
      return;
    }
    try {
      child = std::make_unique<Child>(directory, argv);
    } catch (const std::exception& error) {
      *failure = error.what();
    }
  });
  maker.join();
  return child;
}

// The resident size of a process in KiB, all of it and its anonymous part (the heap and the
// threads' stacks, where a leak shows); -1 where it cannot be read. The bound is put on the
// anonymous part: the pages of the program and its libraries come and go with the memory
// pressure of the machine, and their going could hide a growth.
struct Resident {
  long all_kib = -1;
  long anonymous_kib = -1;
};

Resident resident(pid_t pid) {
  Resident size;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) size.all_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("RssAnon:", 0) == 0)
      size.anonymous_kib = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return size;
}

// The newest server_check_dt among the documents.
std::int64_t newest_check_ms(drills::Layer& layer, const std::vector<std::int64_t>& ids) {
  std::int64_t newest = 0;
  for (std::int64_t id : ids) newest = std::max(newest, layer.read(id).check_ms);
  return newest;
}

void run_drill(int parallel_checks) {
  SilentNameServer name_server;
  if (std::string failure = name_server.listen(); !failure.empty()) GTEST_SKIP() << failure;
  TempDir dir;
  // The resolver's usual patience (two tries of 5 s) is what makes a silent name server
  // costly: the background lookups are served a few at a time, so lookups started faster
  // than they time out wait in its queue, and only "one per name in flight" bounds that.
  dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  drills::Layer layer(dir.path());
  std::string connections;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kServers; ++i) {
    ids.push_back(layer.add_before(server_name(i)));
    connections += server_name(i) + " = host-" + std::to_string(i) + ".invalid-drill:7100\n";
  }
  drills::write_settings(
      dir, "probe_timeout_ms = 20\nparallel_checks = " + std::to_string(parallel_checks) + "\n",
      connections);

  std::string failure;
  std::unique_ptr<Child> monitor = start_with_resolv_conf(
      dir.path(), drills::sentrel_argv("monitor.db", 1), dir.file("resolv.conf"), &failure);
  if (!monitor) GTEST_SKIP() << failure;

  const long long run_ms = drills::scaled(60) * 1000LL;
  const long long warm_up_ms = std::min(15000LL, run_ms / 4);
  const long long sample_ms = 2000;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing_support::wait_until([&] { return elapsed_ms(started) >= warm_up_ms; },
                                          static_cast<int>(warm_up_ms) + 1000));
  Resident warm = resident(monitor->pid());
  ASSERT_GT(warm.anonymous_kib, 0) << monitor->err_tail();
  int warm_cycles = monitor->count("Checking servers at ");
  std::int64_t warm_check_ms = newest_check_ms(layer, ids);
  long queries_at_warm = name_server.queries();

  std::vector<Resident> samples = {warm};
  for (long long next = warm_up_ms + sample_ms; next <= run_ms; next += sample_ms) {
    testing_support::wait_until([&] { return elapsed_ms(started) >= next; },
                                static_cast<int>(sample_ms) + 1000);
    ASSERT_TRUE(monitor->running()) << monitor->out().substr(0, 2000) << monitor->err_tail();
    samples.push_back(resident(monitor->pid()));
  }
  Resident end = samples.back();
  long peak_anonymous_kib = warm.anonymous_kib;
  for (const Resident& sample : samples)
    peak_anonymous_kib = std::max(peak_anonymous_kib, sample.anonymous_kib);
  int cycles = monitor->count("Checking servers at ");
  std::int64_t end_check_ms = newest_check_ms(layer, ids);
  long queries = name_server.queries();

  monitor->send_signal(SIGTERM);
  EXPECT_EQ(monitor->wait_exit(), 0) << monitor->err_tail();
  EXPECT_GT(monitor->count("program stopped"), 0) << monitor->err_tail();
  EXPECT_EQ(monitor->out().find("Notes error"), std::string::npos) << monitor->err_tail();

  EXPECT_GT(cycles, warm_cycles + 1) << "the cycles did not go on";
  EXPECT_GT(end_check_ms, warm_check_ms) << "no check was stored after the warm-up";
  EXPECT_GT(queries, queries_at_warm) << "no lookup reached the name server after the warm-up";
  EXPECT_LE(peak_anonymous_kib - warm.anonymous_kib, kGrowthBoundKiB)
      << "anonymous resident size grew from " << warm.anonymous_kib << " KiB to a peak of "
      << peak_anonymous_kib << " KiB";

  std::ostringstream figures;
  for (const Resident& sample : samples)
    figures << ' ' << sample.all_kib << '/' << sample.anonymous_kib;
  std::printf(
      "[ drill    ] parallel_checks %d, %lld s: %d cycles (%d after the warm-up), %ld queries "
      "unanswered; resident %ld KiB (anonymous %ld) after %lld s, %ld KiB (anonymous %ld) at "
      "the end, anonymous peak %ld KiB\n"
      "[ drill    ] samples (all/anonymous KiB):%s\n",
      parallel_checks, run_ms / 1000, cycles, cycles - warm_cycles, queries, warm.all_kib,
      warm.anonymous_kib, warm_up_ms / 1000, end.all_kib, end.anonymous_kib, peak_anonymous_kib,
      figures.str().c_str());
}

TEST(NameServerDrill, ResidentSizeStaysFlatOneServerAtATime) { run_drill(1); }

TEST(NameServerDrill, ResidentSizeStaysFlatSixteenServersAtOnce) { run_drill(16); }

}  // namespace
