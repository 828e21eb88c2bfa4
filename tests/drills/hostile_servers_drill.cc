// A farm of servers that each misbehave in their own way, all at once: silent, slow to a byte a
// second, 100 MB floods, NUL bytes, invalid UTF-8, terminal controls, resets, half-closes,
// replies of another length or to another request. Every cycle ends within its bound, the
// monitor's resident memory stays small, and every console line stays printable text.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drills/drill_support.h"

namespace {

using drills::Child;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr std::size_t kFlood = 100u * 1024 * 1024;

// What a hostile server does with a connection. A probe phase behaviour misbehaves at the
// probe; the others answer the probe "OK" and misbehave at the console command.
enum class Act {
  kSilent,          // reads the request, never answers
  kCloseAtOnce,     // closes as soon as it accepted
  kNeverAccept,     // a listener that never accepts: the kernel's backlog holds the client
  kDrip,            // the answer one byte a second
  kFlood,           // 100 MB without a newline as the answer
  kHalfClose,       // ends its side for writing, answers nothing, waits for the client
  kAnswer,          // sends `text` as the whole answer, then closes
  kResetMidReply,   // sends `text`, then resets the connection
};

struct Behaviour {
  const char* name;
  bool at_probe;     // misbehaves at the probe (else at the console command)
  Act act;
  std::string text;  // the answer of kAnswer and kResetMidReply; a dripped answer
};

std::string reply(const std::string& body) {
  return "REPLY " + std::to_string(body.size()) + "\n" + body;
}

const std::vector<Behaviour>& behaviours() {
  static const std::vector<Behaviour> table = {
      {"silent-after-accept", true, Act::kSilent, ""},
      {"close-at-once", true, Act::kCloseAtOnce, ""},
      {"never-accepted", true, Act::kNeverAccept, ""},
      {"probe-byte-a-second", true, Act::kDrip, "OK\n"},
      {"probe-100mb-no-newline", true, Act::kFlood, ""},
      {"probe-half-close", true, Act::kHalfClose, ""},
      {"probe-answered-as-console", true, Act::kAnswer, reply("  Mem.Free = 5\r\n")},
      {"probe-garbage", true, Act::kAnswer, "OK\x1b[2J\x1b]0;owned\x07\xff\n"},
      {"console-silent", false, Act::kSilent, ""},
      {"console-byte-a-second", false, Act::kDrip, reply("  Mem.Free = 5\r\n")},
      {"reply-100mb-no-newline", false, Act::kFlood, "REPLY 104857600\n"},
      {"header-100mb-no-newline", false, Act::kFlood, "REPLY 1"},
      {"nul-bytes", false, Act::kAnswer, reply(std::string("  Mem.Free = 1\0\0002\r\n\0", 20))},
      {"invalid-utf8", false, Act::kAnswer, reply("  Mem.Free = \xff\xfe\xc0\xaf 7\r\n\xed\xa0\x80\r\n")},
      {"esc-csi", false, Act::kAnswer,
       reply("\x1b[2J\x1b[H\x1b]0;owned\x07  Mem.Free = \x1b[31m9\x1b[0m\r\n")},
      {"c1-csi", false, Act::kAnswer, reply("\xc2\x9b" "2J\x9b" "2J  Mem.Free = 3\x85\r\n")},
      {"reset-mid-reply", false, Act::kResetMidReply, "REPLY 64\n  Mem.Free = 1234"},
      {"longer-than-said", false, Act::kAnswer, "REPLY 10\n  Mem.Free = 5\r\nup9 responded in 0ms\n"},
      {"shorter-than-said", false, Act::kAnswer, "REPLY 100\n  Mem.Free = 5\r\n"},
      {"another-request", false, Act::kAnswer, reply("  Server.Users = 12\r\n")},
      {"huge-line-count", false, Act::kAnswer, reply(std::string(1000000, '\n'))},
      {"length-past-any-size", false, Act::kAnswer, "REPLY 99999999999999999999999\n"},
  };
  return table;
}

// One hostile server on its own port of 127.0.0.1, a thread for each connection.
class HostileServer {
 public:
  explicit HostileServer(const Behaviour& behaviour) : behaviour_(behaviour) {
    listener_ = testing_support::listen_on_loopback(&port_, 64);
    if (behaviour.act != Act::kNeverAccept || !behaviour.at_probe)
      acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HostileServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) connection.join();
    close(listener_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t sent() const { return sent_; }
  int connections() const { return accepted_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd ready = {listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, connection] {
        serve(connection);
        close(connection);
      });
    }
  }

  // Waits up to `ms` milliseconds in small steps, false once the drill ends.
  bool pause(int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !stop_;
  }

  std::string read_line(int connection) {
    std::string line;
    char c = 0;
    while (!stop_ && line.size() < 65536) {
      pollfd ready = {connection, POLLIN, 0};
      int events = poll(&ready, 1, 50);
      if (events == 0) continue;
      if (events < 0 || read(connection, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // Sends all of `text` unless the client goes away or the drill ends.
  bool send_all(int connection, const char* data, std::size_t size) {
    while (size > 0 && !stop_) {
      pollfd ready = {connection, POLLOUT, 0};
      int events = poll(&ready, 1, 50);
      if (events == 0) continue;
      if (events < 0 || (ready.revents & (POLLERR | POLLHUP))) return false;
      ssize_t n = send(connection, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      sent_ += static_cast<std::size_t>(n);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return size == 0;
  }
  bool send_all(int connection, const std::string& text) {
    return send_all(connection, text.data(), text.size());
  }

  // Holds the connection until the client closes it or the drill ends.
  void hold(int connection) {
    char buffer[4096];
    while (!stop_) {
      pollfd ready = {connection, POLLIN, 0};
      int events = poll(&ready, 1, 50);
      if (events < 0) return;
      if (events > 0 && read(connection, buffer, sizeof buffer) <= 0) return;
    }
  }

  void serve(int connection) {
    const Behaviour& b = behaviour_;
    if (b.act == Act::kCloseAtOnce && b.at_probe) return;
    std::string request = read_line(connection);
    bool probe = request.rfind("PROBE ", 0) == 0;
    if (probe != b.at_probe) {
      // The phase this server is well behaved in.
      send_all(connection, probe ? std::string("OK\n") : reply("  Mem.Free = 5\r\n"));
      shutdown(connection, SHUT_WR);
      hold(connection);
      return;
    }
    switch (b.act) {
      case Act::kSilent:
      case Act::kNeverAccept:
      case Act::kCloseAtOnce:
        if (b.act == Act::kSilent) hold(connection);
        return;
      case Act::kDrip:
        for (char c : b.text) {
          if (!send_all(connection, &c, 1) || !pause(1000)) return;
        }
        hold(connection);
        return;
      case Act::kFlood: {
        if (!send_all(connection, b.text)) return;
        // A header of digits that never ends, or text.
        std::string chunk(65536, b.text == "REPLY 1" ? '9' : 'x');
        for (std::size_t sent = b.text.size(); sent < kFlood; sent += chunk.size()) {
          if (!send_all(connection, chunk)) return;
        }
        hold(connection);
        return;
      }
      case Act::kHalfClose:
        shutdown(connection, SHUT_WR);
        hold(connection);
        return;
      case Act::kAnswer:
        send_all(connection, b.text);
        shutdown(connection, SHUT_WR);
        hold(connection);
        return;
      case Act::kResetMidReply: {
        send_all(connection, b.text);
        linger reset = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return;
      }
    }
  }

  const Behaviour& behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::list<std::thread> connections_;  // only the acceptor adds to it
};

// The first byte of `text` that is not printable text: invalid UTF-8, a C0 control other
// than the newline, DEL or a C1 control. npos when there is none.
std::size_t first_unprintable(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
      ++i;
      continue;
    }
    int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return i;
    unsigned code = c & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      code = code << 6 | (next & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
        (code >= 0x80 && code <= 0x9F))
      return i;
    i += length;
  }
  return std::string::npos;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(HostileServersDrill, NoHangNoGrowthAndPrintableLinesWhateverTheServersSend) {
  TempDir dir;
  drills::Layer layer(dir.path());
  std::vector<std::unique_ptr<HostileServer>> servers;
  std::string connections;
  for (const Behaviour& b : behaviours()) {
    servers.push_back(std::make_unique<HostileServer>(b));
    connections.append(b.name).append(" = ").append(servers.back()->address()).append("\n");
  }
  // A well-behaved server among them, whose lines must come every cycle.
  testing_support::NotesSim sim(dir.file("farm.json"),
                                R"({"servers": {"steady": {"stats": {"Mem.Free": "500"}}}})");
  connections.append("steady = ").append(sim.address()).append("\n");
  constexpr int kTimeoutMs = 500;
  drills::write_settings(dir,
                         "probe_timeout_ms = " + std::to_string(kTimeoutMs) +
                             "\nconsole_timeout_ms = " + std::to_string(kTimeoutMs) + "\n",
                         connections);
  std::map<std::string, std::string> stat = {
      {"stat_name", "Mem.Free"}, {"stat_value", "100"}, {"stat_compare", "<"}};
  for (const Behaviour& b : behaviours()) layer.add_before(b.name, stat);
  layer.add_before("steady", stat);

  const int cycles = drills::scaled(3);
  // A cycle is at most a probe's and a console command's time-out for each server (all at
  // once), then the wait of 1 s: 4 s between two banners is a hang.
  constexpr long long kBoundMs = 1000 + 2 * kTimeoutMs + 2500;
  Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));
  auto last = std::chrono::steady_clock::now();
  long long longest = 0;
  long peak_rss = 0;
  for (int cycle = 1; cycle <= cycles + 1; ++cycle) {
    ASSERT_TRUE(wait_until(
        [&] {
          peak_rss = std::max(peak_rss, status_kib(monitor.pid(), "VmRSS"));
          return monitor.count("Checking servers at ") >= cycle || !monitor.running();
        },
        30000))
        << monitor.out();
    ASSERT_TRUE(monitor.running()) << monitor.out();
    if (cycle > 1) {
      long long took = drills::elapsed_ms(last);
      longest = std::max(longest, took);
      EXPECT_LT(took, kBoundMs) << "cycle " << cycle - 1 << " took " << took << " ms";
    }
    last = std::chrono::steady_clock::now();
  }
  long hwm = status_kib(monitor.pid(), "VmHWM");
  long rss = status_kib(monitor.pid(), "VmRSS");
  long anonymous = status_kib(monitor.pid(), "RssAnon");
  monitor.send_signal(SIGTERM);
  ASSERT_EQ(monitor.wait_exit(), 0);
  std::string out = monitor.out();
  std::string err = monitor.err_tail(1u << 20);
  EXPECT_TRUE(out.ends_with("program stopped\n")) << out;
  EXPECT_EQ(out.find("Notes error"), std::string::npos) << out;
  // Every server has its line in every whole cycle.
  for (const Behaviour& b : behaviours()) {
    int lines = monitor.count(std::string("\n") + b.name + " responded in ") +
                monitor.count(std::string("\n") + b.name + " **not responding**\n");
    EXPECT_GE(lines, cycles) << b.name << ":\n" << out;
  }
  EXPECT_GE(monitor.count("    statistic Mem.Free 500 [target < 100]\n"), cycles) << out;
  std::size_t bad = first_unprintable(out);
  EXPECT_EQ(bad, std::string::npos)
      << "standard output holds an unprintable byte: "
      << out.substr(bad == std::string::npos ? 0 : (bad < 200 ? 0 : bad - 200), 400);
  std::size_t bad_err = first_unprintable(err);
  EXPECT_EQ(bad_err, std::string::npos)
      << "standard error holds an unprintable byte: "
      << err.substr(bad_err == std::string::npos ? 0 : (bad_err < 200 ? 0 : bad_err - 200), 400);
  // The monitor reads at most 1 MiB of a reply; three floods of 100 MB at once must not make it
  // big. Its peak is that of the whole run, start included.
  EXPECT_LT(hwm, 64 * 1024) << "KiB at the peak";
  EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
  if (std::getenv("DRILL_SHOW")) std::fwrite(out.data(), 1, out.size(), stdout);

  std::size_t flooded = 0;
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (behaviours()[i].act == Act::kFlood) flooded += servers[i]->sent();
  std::printf(
      "[ drill    ] %zu hostile servers, %d cycles, the longest %lld ms (bound %lld), resident "
      "%ld KiB at the end (%ld of it anonymous), %ld KiB at the peak (%ld seen by the drill), the "
      "three floods sent %zu bytes in all; %s build\n",
      behaviours().size(), cycles, longest, kBoundMs, rss, anonymous, hwm, peak_rss, flooded,
      SENTREL_DRILL_BUILD_TYPE);
}

}  // namespace
