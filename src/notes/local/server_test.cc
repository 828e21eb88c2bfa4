// probe_server and console_command against a real notes-sim on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "notes/notes.h"
#include "support/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::NotesSimOptions;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The probe and console time-out of these tests: long enough that a loaded machine still
// answers well within it, short enough that the tests of a silent server stay quick.
constexpr int kTimeoutMs = 1000;
// A wait that ends at its time-out is over within this, however loaded the machine; a wait
// that ran past it (to Sleepy's late answer, or a silent server's end) would take far longer.
constexpr int kEndsByMs = 10 * kTimeoutMs;
// The same number as kMaxReply in server_protocol.h, so the farm's replies of kMiB and kMiB + 1
// bytes fall on either side of the longest accepted reply; the two constants must change together.
constexpr size_t kMiB = 1048576;

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string message_of(unsigned long code) {
  char buffer[512];
  error_text(code, buffer, sizeof buffer, kReserved);
  return buffer;
}

// The code console_command throws, or 0 when it answered.
unsigned long console_error(const std::string& server, const std::string& command,
                            LNString* reply) {
  try {
    console_command(LNString(server), LNString(command), *reply);
  } catch (unsigned long code) {
    return code;
  }
  return 0;
}

// A port on which nothing listens: bound once, then freed.
int closed_port() {
  // listen_on_loopback puts the port it got into `port`; closing the descriptor it returns leaves
  // a port number where a connection is refused at once instead of timing out.
  int port = 0;
  close(testing_support::listen_on_loopback(&port));
  return port;
}

// A server on loopback that answers one connection with fixed bytes, whatever it is asked.
class GarbledServer {
 public:
  // The listener is bound and listening before the thread starts, so a client may connect as soon
  // as the constructor returns, even if accept() has not run yet: the kernel queues the
  // connection.
  explicit GarbledServer(std::string answer) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    // The port was left at 0, so the kernel chose a free one; getsockname reads it back for the
    // notes.conf line.
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      (void)!read(fd, buffer, sizeof buffer);
      (void)!write(fd, answer.data(), answer.size());
      // Only the sending side is closed here; the loop then drains input until the client hangs
      // up. Closing with unread bytes could make the kernel send a reset, and the client might
      // lose the answer before reading it.
      shutdown(fd, SHUT_WR);
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      close(fd);
    });
  }
  ~GarbledServer() {
    // The shutdown wakes a thread still blocked in accept(), without which join() would wait
    // forever. The descriptor is closed only after the join, so its number cannot be reused while
    // the thread may still use it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

json standard_farm() {
  json farm;
  // The last reply is built with its length, 6 + 1 + 5 + 2 = 14 bytes, because a plain literal
  // would end at the NUL after "binary".
  farm["servers"]["mail1"] = {
      {"stats", {{"Server.Users", "42"}}},
      {"replies",
       {{"show tasks", "Task A\r\nTask B\r\n\r\n"},
        {"show stat Odd", "=5\n"},
        {"odd\tcommand\r\nwith 100%", std::string("binary\0reply\r\n", 14)}}}};
  // A space and a slash in the name check that it survives the request line; the 50 ms delay is
  // far below the 1000 ms time-out, so this server still counts as up.
  farm["servers"]["mail 2/east"] = {{"state", "up"}, {"delay_ms", 50}};
  farm["servers"]["Down"] = {{"state", "down"}};
  farm["servers"]["Quiet"] = {{"state", "silent"}};
  // Answers, but long after the time-out (and after kEndsByMs): a wait for its answer shows.
  farm["servers"]["Sleepy"] = {{"delay_ms", 60 * kTimeoutMs}};
  farm["servers"]["Huge"] = {
      {"replies",
       {{"at limit", std::string(kMiB, 'x')}, {"past limit", std::string(kMiB + 1, 'x')}}}};
  return farm;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), standard_farm().dump());
  }

  void TearDown() override {
    if (started_) end_session(session_, kReserved);
  }

  // Starts the session with a notes.conf that sends every name in `names` to the sim.
  void start(const std::vector<std::string>& names, const std::string& extra = "") {
    // `extra` is appended after the [connections] header, so it can hold connection lines but no
    // settings keys. The file must be written before start_session, which reads it once.
    std::string conf = "probe_timeout_ms = " + std::to_string(kTimeoutMs) +
                       "\nconsole_timeout_ms = " + std::to_string(kTimeoutMs) + "\n[connections]\n";
    for (const auto& name : names) conf += name + " = " + sim_->address() + "\n";
    conf += extra;
    dir_.write("notes.conf", conf);
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    started_ = true;
  }

  void start_all(const std::string& extra = "") {
    // Ghost gets a connection line although the farm does not define it, so the request reaches
    // the sim and the failure comes from there rather than from a missing address.
    start({"mail1", "mail 2/east", "Down", "Quiet", "Sleepy", "Huge", "Ghost"}, extra);
  }

  // Order matters: data_ and the sim's farm file use dir_, so it is declared first and, members
  // being destroyed in reverse, goes last.
  TempDir dir_;
  ScopedEnv data_{"NOTES_DATA", dir_.path()};
  std::unique_ptr<NotesSim> sim_;
  LNNotesSession session_;
  bool started_ = false;
};

TEST_F(ServerTest, ProbeAnswersOnlyForAServerThatIsUp) {
  GarbledServer garbled("HELLO\n");
  start_all("Closed = 127.0.0.1:" + std::to_string(closed_port()) + "\nGarbled = 127.0.0.1:" +
            std::to_string(garbled.port()) + "\nBroadcast = 255.255.255.255:7100\n");
  EXPECT_TRUE(probe_server("mail1"));
  EXPECT_TRUE(probe_server("mail 2/east"));
  EXPECT_FALSE(probe_server("Down"));
  EXPECT_FALSE(probe_server("Ghost")) << "a name missing from the farm is down";
  EXPECT_FALSE(probe_server("Closed"));
  EXPECT_FALSE(probe_server("Garbled"));
  EXPECT_FALSE(probe_server("Broadcast"));
  EXPECT_FALSE(probe_server("Nobody")) << "no connection line and no '*'";
  EXPECT_FALSE(probe_server("MAIL1")) << "names are matched exactly";
  // mail1 answered just before, so the probe after the stop would expose an answer that was
  // remembered instead of asked for anew.
  EXPECT_EQ(sim_->stop(), 0) << "SIGTERM is a clean stop";
  EXPECT_FALSE(probe_server("mail1"));
}

TEST_F(ServerTest, ProbeOfASilentOrSlowServerEndsAtItsTimeout) {
  start_all();
  for (const char* name : {"Quiet", "Sleepy"}) {
    auto begin = Clock::now();
    EXPECT_FALSE(probe_server(name)) << name;
    long long took = elapsed_ms(begin);
    // The result must lie between 980 and 9999 ms: the lower bound catches a probe that gives up
    // at once, with 20 ms of slack for timing, and the upper one a wait for Sleepy's answer after
    // 60000 ms.
    EXPECT_GE(took, kTimeoutMs - 20) << name;
    EXPECT_LT(took, kEndsByMs) << name;
  }
}

TEST_F(ServerTest, ProbeWithoutASessionAnswersFalse) { EXPECT_FALSE(probe_server("mail1")); }

TEST_F(ServerTest, ConsoleRepliesArriveByteForByte) {
  start_all();
  struct Case {
    std::string server, command, reply;
  } cases[] = {
      {"mail1", "show stat Server.Users", "  Server.Users = 42\r\n"},
      {"mail1", "show stat Nope", "Statistic Nope not found\r\n"},
      {"mail1", "show stat Odd", "=5\n"},
      {"mail1", "show tasks", "Task A\r\nTask B\r\n\r\n"},
      {"mail1", "restart server", "Unknown command\r\n"},
      // TAB, CR, LF and '%' in a command must not break the request's framing.
      {"mail1", "odd\tcommand\r\nwith 100%", std::string("binary\0reply\r\n", 14)},
      {"mail 2/east", "show stat X", "Statistic X not found\r\n"},
      {"Huge", "at limit", std::string(kMiB, 'x')},
  };
  for (const Case& c : cases) {
    LNString reply;
    EXPECT_EQ(console_error(c.server, c.command, &reply), 0u) << c.command;
    EXPECT_EQ(reply.str(), c.reply) << c.command;
  }
}

TEST_F(ServerTest, ConsoleFailuresHaveTheirOwnCodes) {
  // The length after REPLY is not a number; the test expects this to be reported as kServerClosed,
  // like a connection dropped without an answer.
  GarbledServer garbled("REPLY x\n");
  int refused = closed_port();
  start_all("Closed = 127.0.0.1:" + std::to_string(refused) + "\nGarbled = 127.0.0.1:" +
            std::to_string(garbled.port()) + "\nBroadcast = 255.255.255.255:7100\n");
  struct Case {
    std::string server, command;
    unsigned long code;
  } cases[] = {
      {"Nobody", "show stat X", notes_error::kServerUnknown},
      {"Closed", "show stat X", notes_error::kServerRefused},
      {"Broadcast", "show stat X", notes_error::kServerUnreachable},
      {"Quiet", "show stat X", notes_error::kServerTimeout},
      {"Sleepy", "show stat X", notes_error::kServerTimeout},
      {"Huge", "past limit", notes_error::kServerReplyTooLong},
      {"Down", "show stat X", notes_error::kServerClosed},
      {"Ghost", "show stat X", notes_error::kServerClosed},
      {"Garbled", "show stat X", notes_error::kServerClosed},
  };
  for (const Case& c : cases) {
    LNString reply("before");
    auto begin = Clock::now();
    EXPECT_EQ(console_error(c.server, c.command, &reply), c.code) << c.server;
    EXPECT_LT(elapsed_ms(begin), kEndsByMs) << c.server;
    EXPECT_EQ(reply.str(), "before") << "reply changed on failure: " << c.server;
    EXPECT_NE(message_of(c.code).find("'" + c.server + "'"), std::string::npos)
        << message_of(c.code);
  }
  // Other codes have been thrown since the Closed case, so this also checks that the detail of
  // kServerRefused outlives later failures with different codes.
  EXPECT_NE(message_of(notes_error::kServerRefused).find("127.0.0.1:" + std::to_string(refused)),
            std::string::npos)
      << message_of(notes_error::kServerRefused);
}

TEST_F(ServerTest, ConsoleWithoutASessionThrows) {
  LNString reply;
  EXPECT_EQ(console_error("mail1", "show stat X", &reply), notes_error::kSessionNotStarted);
}

TEST_F(ServerTest, TheDefaultConnectionServesEveryOtherName) {
  start({"Down"}, "* = " + sim_->address() + "\n");
  EXPECT_TRUE(probe_server("mail1"));
  EXPECT_FALSE(probe_server("Down"));
  LNString reply;
  EXPECT_EQ(console_error("mail 2/east", "x", &reply), 0u);
  EXPECT_EQ(reply.str(), "Unknown command\r\n");
}

bool has_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST_F(ServerTest, ReachesServersOverIpv6) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  NotesSimOptions on_ipv6;
  on_ipv6.listen = "[::1]:0";
  NotesSim sim6(dir_.file("farm6.json"), standard_farm().dump(), on_ipv6);
  // The empty name list keeps the fixture's own sim out of notes.conf, so an answer can only come
  // from sim6. Its address must be in brackets, as parse_endpoint refuses a bare IPv6 one.
  start({}, "mail1 = " + sim6.address() + "\n");
  EXPECT_TRUE(probe_server("mail1"));
  LNString reply;
  EXPECT_EQ(console_error("mail1", "show stat Server.Users", &reply), 0u);
  EXPECT_EQ(reply.str(), "  Server.Users = 42\r\n");
}

// Built with ThreadSanitizer (SENTREL_SANITIZE_THREAD)?
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through __SANITIZE_THREAD__. The feature
// test is nested because a preprocessor without __has_feature could not parse it in the same
// condition.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(ServerTest, HostNamesAreLookedUpAndUnknownOnesAreUnreachable) {
  // glibc looks a name up on a helper thread of its own, started where ThreadSanitizer does
  // not see it, so that it reports the lookup's own memory as raced.
  if (kThreadSanitizer) GTEST_SKIP() << "glibc's name lookup is opaque to ThreadSanitizer";
  // The .invalid domain is reserved and never resolves, so Ghost fails in the lookup, before a
  // connection is tried; a console command reports that as kServerUnreachable.
  start({}, "mail1 = localhost:" + std::to_string(sim_->port()) +
                "\nGhost = no-such-host.invalid:7100\n");
  EXPECT_TRUE(probe_server("mail1"));
  EXPECT_FALSE(probe_server("Ghost"));
  LNString reply;
  EXPECT_EQ(console_error("Ghost", "show stat Server.Users", &reply),
            notes_error::kServerUnreachable);
}

}  // namespace
