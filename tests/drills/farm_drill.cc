// The farm changes under the monitor every cycle: servers go down, silent, slow and back up,
// and their replies turn into garbage. Two more servers stand behind a peer of this drill that
// resets the connection in the middle of its answer. The run must go on, every cycle must
// account for every server, and every document must stay whole.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drills/drill_support.h"

namespace {

using drills::Child;
using nlohmann::json;
using testing_support::contains_match;
using testing_support::NotesSim;
using testing_support::TempDir;
using testing_support::wait_until;

// A server on 127.0.0.1 that answers a probe and then resets the connection halfway through
// the reply of every console command; for a server whose name holds "early" it resets the
// probe itself after one byte of its answer.
class ResettingPeer {
 public:
  ResettingPeer() {
    listener_ = testing_support::listen_on_loopback(&port_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResettingPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  ResettingPeer(const ResettingPeer&) = delete;
  ResettingPeer& operator=(const ResettingPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int resets() const { return resets_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready = {listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection, read_line(connection));
    }
  }

  static std::string read_line(int connection) {
    std::string line;
    char c = 0;
    while (line.size() < 65536) {
      pollfd ready = {connection, POLLIN, 0};
      if (poll(&ready, 1, 2000) <= 0 || read(connection, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  void answer(int connection, const std::string& request) {
    bool probe = request.rfind("PROBE ", 0) == 0;
    if (probe && request.find("early") == std::string::npos) {
      send_all(connection, "OK\n");
      shutdown(connection, SHUT_WR);
      read_line(connection);  // the client's close
      close(connection);
      return;
    }
    send_all(connection, probe ? "O" : "REPLY 64\n  Mem.Free = 12345678901234");
    linger reset = {1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(connection);
    ++resets_;
  }

  static void send_all(int connection, const std::string& text) {
    ssize_t sent = send(connection, text.data(), text.size(), MSG_NOSIGNAL);
    (void)sent;  // a client that went away is no concern of the peer
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> resets_{0};
  std::thread thread_;
};

constexpr std::size_t kMiB = 1048576;
constexpr int kChaos = 6;
const char kStat[] = "show stat Mem.Free";

// `count` random characters from U+0001 to U+07FF as UTF-8 (a farm is JSON, so its texts are
// Unicode): control characters, CR, LF, "=" and bytes above 0x7F among them.
std::string random_text(std::mt19937& random, std::size_t count) {
  std::uniform_int_distribution<int> code(1, 0x7FF);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    int c = code(random);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

json reply(const std::string& text) { return {{"replies", {{kStat, text}}}}; }

// What a chaos server can turn into from one cycle to the next.
std::vector<json> behaviours(std::mt19937& random) {
  std::string line = "  Mem.Free = 7\r\n";
  return {
      {{"stats", {{"Mem.Free", "250"}}}},
      {{"state", "down"}},
      {{"state", "silent"}},
      {{"delay_ms", 150}, {"stats", {{"Mem.Free", "80"}}}},
      {{"delay_ms", 900}},  // past both time-outs
      reply(random_text(random, 4096)),
      reply("Mem.Free is 12\r\n"),
      reply(line + std::string(kMiB - line.size(), 'x')),      // 1 MiB: still read
      reply(line + std::string(kMiB + 1 - line.size(), 'x')),  // one byte too long
      reply(""),
      reply("=5\r\n"),
      reply("  Mem.Free = twelve\r\n"),
  };
}

std::string farm_for(int cycle, const std::vector<json>& states) {
  json servers = {{"steady", {{"stats", {{"Mem.Free", "500"}}}}}};
  for (int i = 0; i < kChaos; ++i) {
    servers["chaos-" + std::to_string(i)] = states[(cycle + i) % states.size()];
  }
  return json{{"servers", servers}}.dump();
}

std::vector<std::string> server_names() {
  std::vector<std::string> names = {"steady", "reset-console", "reset-early"};
  for (int i = 0; i < kChaos; ++i) names.push_back("chaos-" + std::to_string(i));
  return names;
}

// The outcome lines of one cycle's output for `server`.
int outcome_lines(const std::string& cycle, const std::string& server) {
  int lines = 0;
  for (const char* outcome : {" responded in ", " **not responding**\n"}) {
    std::string text = "\n" + server + std::string(outcome);
    for (auto at = cycle.find(text); at != std::string::npos; at = cycle.find(text, at + 1))
      ++lines;
  }
  return lines;
}

TEST(FarmDrill, RunGoesOnWhileTheFarmChangesUnderItEveryCycle) {
  TempDir dir;
  drills::Layer layer(dir.path());
  unsigned seed = drills::drill_seed();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<json> states = behaviours(random);
  NotesSim sim(dir.file("farm.json"), farm_for(0, states));
  ResettingPeer peer;
  drills::write_settings(dir, "probe_timeout_ms = 400\nconsole_timeout_ms = 400\n",
                         "reset-console = " + peer.address() + "\nreset-early = " + peer.address() +
                             "\n* = " + sim.address() + "\n");
  std::map<std::string, std::int64_t> ids;
  for (const std::string& name : server_names()) {
    ids[name] = layer.add_before(
        name, {{"stat_name", "Mem.Free"}, {"stat_value", "100"}, {"stat_compare", "<"}});
  }
  std::int64_t since = current_time().epoch_ms();
  auto started = std::chrono::steady_clock::now();
  Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));
  const int cycles = drills::scaled(static_cast<int>(states.size()));
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    ASSERT_TRUE(wait_until(
        [&] { return monitor.count("Checking servers at ") >= cycle || !monitor.running(); },
        60000));
    ASSERT_TRUE(monitor.running()) << monitor.out();
    sim.write_farm(farm_for(cycle, states));
    // Whatever the monitor is doing, no document may be caught half stored.
    for (const auto& [name, id] : ids) {
      ASSERT_EQ(drills::whole_problem(layer.read(id), since), "") << name << " cycle " << cycle;
    }
  }
  monitor.send_signal(SIGTERM);
  ASSERT_EQ(monitor.wait_exit(), 0);
  long long run_ms = drills::elapsed_ms(started);
  std::string out = monitor.out();
  EXPECT_TRUE(out.ends_with("program stopped\n")) << out.substr(out.size() - 2000);
  EXPECT_EQ(out.find("Notes error"), std::string::npos) << out;

  // Every whole cycle (each but the last, which the stop may cut) has one line per server.
  std::vector<std::string> parts;
  for (std::size_t at = out.find("Checking servers at "); at != std::string::npos;) {
    std::size_t next = out.find("Checking servers at ", at + 1);
    parts.push_back(out.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_GE(static_cast<int>(parts.size()), cycles);
  for (std::size_t c = 0; c + 1 < parts.size(); ++c) {
    for (const std::string& name : server_names()) {
      EXPECT_EQ(outcome_lines(parts[c], name), 1) << name << " in cycle " << c << ":\n" << parts[c];
    }
    EXPECT_NE(parts[c].find("\nsteady responded in "), std::string::npos) << parts[c];
    EXPECT_NE(parts[c].find("    statistic Mem.Free 500 [target < 100]\n"), std::string::npos);
    EXPECT_NE(parts[c].find("\nreset-early **not responding**\n"), std::string::npos);
    EXPECT_TRUE(contains_match(parts[c],
                               "\nreset-console responded in [0-9]+ms\nstatistic could not be "
                               "checked\n"))
        << parts[c];
  }
  // The garbage was seen: a 1 MiB reply read, statistics that could not be checked.
  EXPECT_NE(out.find("    statistic Mem.Free 7 [target < 100] ** STATISTIC ALERT **"),
            std::string::npos);
  EXPECT_GT(peer.resets(), cycles);

  EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
  for (const auto& [name, id] : ids) {
    EXPECT_EQ(drills::whole_problem(layer.read(id), since), "") << name;
  }
  drills::CheckState steady = layer.read(ids["steady"]);
  EXPECT_EQ(steady.status, "1");
  EXPECT_EQ(steady.stat_result, (std::vector<std::string>{"", "500"}));
  drills::CheckState reset = layer.read(ids["reset-console"]);
  EXPECT_EQ(reset.status, "1");
  EXPECT_EQ(reset.stat_result, (std::vector<std::string>{""}));
  EXPECT_EQ(layer.read(ids["reset-early"]).status, "99");
  std::printf("[ drill    ] %zu cycles in %lld ms, %d connections reset\n", parts.size(), run_ms,
              peer.resets());
}

}  // namespace
