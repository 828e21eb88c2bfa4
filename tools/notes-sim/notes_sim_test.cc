// notes-sim itself, run as a process and spoken to in raw bytes of its protocol over loopback:
// its answers, its farm file and how it holds up under many clients at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using platform::UniqueFd;
using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::NotesSimOptions;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr size_t kMiB = 1048576;

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A notes-sim serving dir/farm.json, with `arguments` on its command line.
NotesSim start_sim(const TempDir& dir, const json& farm,
                   const std::vector<std::string>& arguments = {}) {
  NotesSimOptions options;
  options.arguments = arguments;
  return NotesSim(dir.file("farm.json"), farm.dump(), options);
}

// A blocking client connection to 127.0.0.1:port; not valid when refused.
UniqueFd connect_to(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct Received {
  std::string bytes;
  bool closed = false;  // the sim closed its end; otherwise the time-out passed first
};

// Everything the sim sends on `fd` until it closes or `timeout_ms` passes.
Received receive(int fd, int timeout_ms) {
  Received received;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry = {fd, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) return received;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      received.closed = true;
      return received;
    }
    received.bytes.append(buffer, static_cast<size_t>(n));
  }
}

// One exchange of the protocol: connect, send `request`, take what comes back.
Received exchange(int port, const std::string& request, int timeout_ms = 5000) {
  UniqueFd fd = connect_to(port);
  if (!fd.valid() || !send_all(fd.get(), request)) return Received{"(cannot send)", true};
  return receive(fd.get(), timeout_ms);
}

bool answers_probe(int port, const std::string& server, int timeout_ms = 5000) {
  Received received = exchange(port, "PROBE " + server + "\n", timeout_ms);
  return received.closed && received.bytes == "OK\n";
}

// /proc/PID/status's VmRSS, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

size_t open_descriptors(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Puts something other than a readable farm at `path`: a FIFO nobody writes, a symbolic link
// to an endless device, a directory, or a farm past the size bound (one that would parse and
// turn mail1 down). Returns what notes-sim's message says of it.
std::string make_unreadable_farm(const std::string& kind, const std::string& path) {
  std::filesystem::remove(path);
  if (kind == "fifo") {
    if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
    return "cannot read: a FIFO, not a regular file";
  }
  if (kind == "device") {
    std::filesystem::create_symlink("/dev/zero", path);
    return "cannot read: a device, not a regular file";
  }
  if (kind == "directory") {
    std::filesystem::create_directory(path);
    return "cannot read: a directory, not a regular file";
  }
  std::ofstream out(path, std::ios::binary);
  out << R"({"servers": {"mail1": {"state": "down"}}})" << std::string(16 * kMiB, ' ');
  return "too big: a farm file holds at most 16 MiB";
}

const char* const kUnreadableKinds[] = {"fifo", "device", "directory", "too big"};

json standard_farm() {
  json farm;
  farm["servers"]["mail1"] = {
      {"stats", {{"Server.Users", "42"}}},
      {"replies", {{"show tasks", "Task A\r\nTask B\r\n"}, {"odd\tcommand", "=5\n"}}}};
  farm["servers"]["mail 2/east"] = {{"delay_ms", 50}};
  farm["servers"]["Down"] = {{"state", "down"}};
  farm["servers"]["Quiet"] = {{"state", "silent"}};
  return farm;
}

// Whether `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool has_ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// What /proc/PID/fd/FD names (such as "pipe:[1234]").
std::string descriptor_target(pid_t pid, int fd) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "" : target.string();
}

// A test that crashes takes its sim with it, and the sim holds nothing that the crashed
// test's waiter reads to its end: the death test's status pipe here, ctest's output pipes in
// a run. A sim that kept either would make EXPECT_DEATH (or ctest) wait for as long as the
// sim lives.
TEST(NotesSimDeathTest, TheSimOfATestThatCrashesEndsWithIt) {
  // "fast": the child goes on from here, with this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  std::string pid_file = dir.file("sim.pid");
  EXPECT_DEATH(
      {
        NotesSim sim = start_sim(dir, standard_farm());
        std::ofstream(pid_file) << sim.pid() << std::endl;
        std::abort();
      },
      "");
  pid_t pid = static_cast<pid_t>(std::atol(dir.read("sim.pid").c_str()));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until([&] { return has_ended(pid); }, 20000)) << "notes-sim " << pid;
}

TEST(NotesSimTest, ASimMadeOnAThreadOutlivesTheThread) {
  TempDir dir;
  std::unique_ptr<NotesSim> sim;
  std::thread([&] {
    sim = std::make_unique<NotesSim>(dir.file("farm.json"), standard_farm().dump());
  }).join();
  EXPECT_TRUE(answers_probe(sim->port(), "mail1"));
  EXPECT_EQ(sim->stop(), 0);
}

TEST(NotesSimTest, TheSimHoldsNoneOfTheTestsDescriptors) {
  // A pipe that a child inherits unless it closes it, as ctest's output pipes are.
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);
  UniqueFd read_end(inherited[0]), write_end(inherited[1]);
  TempDir dir;
  NotesSim sim = start_sim(dir, standard_farm());
  std::vector<std::string> ours = {descriptor_target(getpid(), 0), descriptor_target(getpid(), 1),
                                   descriptor_target(getpid(), 2),
                                   descriptor_target(getpid(), inherited[0])};
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(sim.pid()) + "/fd", error),
       end;
       !error && it != end; it.increment(error)) {
    std::string target = descriptor_target(sim.pid(), std::atoi(it->path().filename().c_str()));
    for (const std::string& own : ours)
      EXPECT_TRUE(target.empty() || target != own || own == "/dev/null")
          << it->path() << " is the test's " << own;
  }
  EXPECT_EQ(descriptor_target(sim.pid(), 2), sim.err_path());
  EXPECT_EQ(getpgid(sim.pid()), sim.pid()) << "a process group of its own";
}

// A script stops the sim by the id in its pid file: written by the time it listens.
TEST(NotesSimTest, ThePidFileNamesTheListeningProcess) {
  TempDir dir;
  testing_support::NotesSimOptions options;
  options.arguments = {"--pid-file", dir.file("sim.pid")};
  NotesSim sim(dir.file("farm.json"), standard_farm().dump(), options);
  std::ifstream in(dir.file("sim.pid"));
  pid_t written = 0;
  ASSERT_TRUE(in >> written);
  EXPECT_EQ(written, sim.pid());
  EXPECT_TRUE(answers_probe(sim.port(), "mail1"));
}

TEST(NotesSimTest, AnswersEachRequestAsTheProtocolSays) {
  TempDir dir;
  NotesSim sim = start_sim(dir, standard_farm());
  struct Case {
    std::string request, answer;
    bool closed;  // false: the connection is kept open, unanswered
  } cases[] = {
      {"PROBE mail1\n", "OK\n", true},
      {"PROBE mail1\r\n", "OK\n", true},
      {"PROBE mail 2/east\n", "OK\n", true},
      {"PROBE mail%202/east\n", "OK\n", true},
      {"CONSOLE mail1\tshow stat Server.Users\n", "REPLY 21\n  Server.Users = 42\r\n", true},
      {"CONSOLE mail1\tSHOW STAT Nope\n", "REPLY 26\nStatistic Nope not found\r\n", true},
      {"CONSOLE mail1\tshow tasks\n", "REPLY 16\nTask A\r\nTask B\r\n", true},
      {"CONSOLE mail1\todd%09command\n", "REPLY 3\n=5\n", true},
      {"CONSOLE mail1\trestart\n", "REPLY 17\nUnknown command\r\n", true},
      {"PROBE Down\n", "", true},
      {"PROBE Ghost\n", "", true},
      {"PROBE Quiet\n", "", false},
      {"PROBE mail%1\n", "ERROR bad %XX escape in request\n", true},
      {"PROBE ma\x01il1\n", "ERROR raw control character in request (escape it as %XX)\n", true},
      {"CONSOLE mail1\n", "ERROR CONSOLE needs <server> TAB <command>\n", true},
      {"probe mail1\n", "ERROR unknown request (expected PROBE or CONSOLE)\n", true},
      {std::string(70000, 'A'), "ERROR request line too long\n", true},
  };
  for (const Case& c : cases) {
    Received received = exchange(sim.port(), c.request, c.closed ? 5000 : 300);
    EXPECT_EQ(received.bytes, c.answer) << c.request.substr(0, 40);
    EXPECT_EQ(received.closed, c.closed) << c.request.substr(0, 40);
  }
}

// A generated group serves every name of its range, and only those: listed servers go first,
// then the groups in their order.
TEST(NotesSimTest, GeneratedServersAnswerByTheirNames) {
  TempDir dir;
  json farm = json::parse(R"({
    "servers": {"srv0007": {"stats": {"Server.Users": "7"}}},
    "generated": [
      {"prefix": "srv", "count": 10000, "digits": 4,
       "server": {"stats": {"Server.Users": "42"}}},
      {"prefix": "srv", "count": 20000, "server": {"state": "silent"}},
      {"prefix": "down", "count": 3, "server": {"state": "down"}},
      {"prefix": "", "count": 10}
    ]})");
  NotesSim sim = start_sim(dir, farm);
  struct Case {
    std::string request, answer;
    bool closed;
  } cases[] = {
      {"PROBE srv0000\n", "OK\n", true},
      {"PROBE srv9999\n", "OK\n", true},
      {"CONSOLE srv0007\tshow stat Server.Users\n", "REPLY 20\n  Server.Users = 7\r\n", true},
      {"CONSOLE srv0123\tshow stat Server.Users\n", "REPLY 21\n  Server.Users = 42\r\n", true},
      {"PROBE srv19999\n", "", false},  // the second group: five digits
      {"PROBE srv20000\n", "", true},   // past both groups: not in the farm
      {"PROBE srv123\n", "", true},     // too few digits for either
      {"PROBE srv-123\n", "", true},
      {"PROBE down2\n", "", true},
      {"PROBE 7\n", "OK\n", true},  // an empty prefix
      {"PROBE 07\n", "", true},
  };
  for (const Case& c : cases) {
    Received received = exchange(sim.port(), c.request, c.closed ? 5000 : 300);
    EXPECT_EQ(received.bytes, c.answer) << c.request;
    EXPECT_EQ(received.closed, c.closed) << c.request;
  }
}

TEST(NotesSimTest, SilentAndIdleClientsDoNotHoldUpOtherServers) {
  TempDir dir;
  NotesSim sim = start_sim(dir, standard_farm());
  std::vector<UniqueFd> parked;
  for (int i = 0; i < 50; ++i) {
    UniqueFd fd = connect_to(sim.port());
    ASSERT_TRUE(fd.valid());
    // Some ask the silent server, some never finish a request, some send garbage and leave.
    std::string request = i % 3 == 0 ? "PROBE Quiet\n" : i % 3 == 1 ? "PROBE mail1" : "\x01\xff\n";
    ASSERT_TRUE(send_all(fd.get(), request));
    if (i % 3 != 2) parked.push_back(std::move(fd));
  }
  UniqueFd flooder = connect_to(sim.port());
  (void)send_all(flooder.get(), std::string(200000, 'A'));  // past any sane request line
  // Both take a few milliseconds. A parked client that held the others up would keep them
  // at least the sim's 10 s wait for a whole request (a silent server's far longer), past the
  // bound; the exchanges themselves wait longer still, so that the bound is what tells.
  auto begin = Clock::now();
  EXPECT_TRUE(answers_probe(sim.port(), "mail1", 30000));
  EXPECT_EQ(exchange(sim.port(), "CONSOLE mail1\tshow stat Server.Users\n", 30000).bytes,
            "REPLY 21\n  Server.Users = 42\r\n");
  EXPECT_LT(elapsed_ms(begin), 5000);
  flooder.reset();
  parked.clear();
  EXPECT_TRUE(answers_probe(sim.port(), "mail1"));
}

// The soft limit on descriptors of this process for the scope.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The monitor may run thousands of exchanges at once against one notes-sim, many of them with
// servers that never answer or answer late: each is a parked socket and a timer there.
TEST(NotesSimTest, ThousandsOfSilentAndSlowConnectionsHoldUpNoOtherServer) {
  constexpr int kParked = 2000;
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kParked + 200)
    GTEST_SKIP() << "the hard limit on descriptors is " << limit.rlim_max;
  json farm = standard_farm();
  farm["servers"]["Slow"] = {{"delay_ms", 600000}};
  TempDir dir;
  std::unique_ptr<NotesSim> sim;
  {
    // Started under the soft limit a shell gives by default: it must raise its own.
    ScopedDescriptorLimit low(1024);
    sim = std::make_unique<NotesSim>(dir.file("farm.json"), farm.dump());
  }
  ScopedDescriptorLimit high(limit.rlim_max);
  std::vector<UniqueFd> parked;
  for (int i = 0; i < kParked; ++i) {
    UniqueFd fd = connect_to(sim->port());
    ASSERT_TRUE(fd.valid()) << "connection " << i << " refused";
    ASSERT_TRUE(send_all(fd.get(), i % 4 == 0 ? "CONSOLE Slow\tshow stat X\n" : "PROBE Quiet\n"));
    parked.push_back(std::move(fd));
  }
  EXPECT_TRUE(wait_until([&] { return open_descriptors(sim->pid()) >= kParked; }))
      << "notes-sim holds " << open_descriptors(sim->pid()) << " descriptors";
  // Each probe takes a few milliseconds; held up behind the parked ones it would wait for
  // the slow or silent servers' ten minutes.
  for (int i = 0; i < 20; ++i) {
    auto begin = Clock::now();
    ASSERT_TRUE(answers_probe(sim->port(), "mail1", 20000)) << "probe " << i;
    EXPECT_LT(elapsed_ms(begin), 5000) << "probe " << i;
  }
  EXPECT_EQ(exchange(sim->port(), "CONSOLE mail1\tshow stat Server.Users\n").bytes,
            "REPLY 21\n  Server.Users = 42\r\n");
  EXPECT_EQ(sim->stop(), 0) << "SIGTERM with thousands of connections open";
}

// A client that asks for a big reply and never reads it keeps its connection in the middle of
// sending; two hundred of them must not make two hundred copies of the reply.
TEST(NotesSimTest, SlowReadersOfABigReplyShareOneCopyOfIt) {
  std::string big;
  for (size_t i = 0; big.size() < 4 * kMiB; ++i) big += "line " + std::to_string(i) + "\r\n";
  big.resize(4 * kMiB);
  json farm = standard_farm();
  farm["servers"]["Big"] = {{"replies", {{"show all", big}}}};
  TempDir dir;
  NotesSim sim = start_sim(dir, farm, {"--threads", "4"});
  std::string whole = "REPLY " + std::to_string(big.size()) + "\n" + big;
  ASSERT_EQ(exchange(sim.port(), "CONSOLE Big\tshow all\n").bytes, whole);
  long before = resident_kib(sim.pid());
  std::vector<UniqueFd> readers;
  for (int i = 0; i < 200; ++i) {
    readers.push_back(connect_to(sim.port()));
    ASSERT_TRUE(send_all(readers.back().get(), "CONSOLE Big\tshow all\n"));
  }
  // Every reader has the start of its answer waiting unread: the sim is sending to each.
  EXPECT_TRUE(wait_until([&] {
    for (const UniqueFd& reader : readers) {
      int pending = 0;
      if (ioctl(reader.get(), FIONREAD, &pending) != 0 || pending == 0) return false;
    }
    return true;
  }));
  long grown_mib = (resident_kib(sim.pid()) - before) / 1024;
  EXPECT_LT(grown_mib, 64) << "200 copies would be 800 MiB";
  EXPECT_EQ(exchange(sim.port(), "CONSOLE Big\tshow all\n").bytes, whole)
      << "a reader that reads still gets the whole reply";
  readers.clear();
  EXPECT_EQ(sim.stop(), 0);
}

TEST(NotesSimTest, FarmChangesAreServedWithoutARestart) {
  TempDir dir;
  NotesSim sim = start_sim(dir, standard_farm());
  ASSERT_TRUE(answers_probe(sim.port(), "mail1"));
  json farm = standard_farm();
  farm["servers"]["mail1"]["state"] = "down";
  farm["servers"]["Ghost"] = json::object();
  sim.write_farm(farm.dump());
  EXPECT_TRUE(wait_until([&] { return !answers_probe(sim.port(), "mail1"); }));
  EXPECT_TRUE(wait_until([&] { return answers_probe(sim.port(), "Ghost"); }));
}

// Probes from several client threads at once, so that every event loop of the sim gets some;
// how many of them found the server up.
int concurrent_probes_up(int port, const std::string& server) {
  std::atomic<int> up{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (answers_probe(port, server)) ++up;
    });
  for (auto& client : clients) client.join();
  return up;
}

// With several event loops, one reload serves them all: a bad farm is reported once, and
// after a good one no loop answers from the old farm.
TEST(NotesSimTest, ABadFarmAtReloadKeepsTheLastGoodOne) {
  TempDir dir;
  NotesSim sim = start_sim(dir, standard_farm(), {"--threads", "4"});
  ASSERT_EQ(concurrent_probes_up(sim.port(), "mail1"), 200);
  sim.write_farm("{\"servers\": {\"mail1\": {\"state\": \"down\"");  // cut short
  EXPECT_TRUE(wait_until([&] {
    return sim.err().find("keeping the last good farm") != std::string::npos;
  })) << sim.err();
  EXPECT_NE(sim.err().find(sim.farm_path()), std::string::npos) << sim.err();
  EXPECT_EQ(concurrent_probes_up(sim.port(), "mail1"), 200);
  sim.write_farm(R"({"servers": {"mail1": {"state": "down"}}})");
  EXPECT_TRUE(wait_until([&] { return !answers_probe(sim.port(), "mail1"); }));
  EXPECT_EQ(concurrent_probes_up(sim.port(), "mail1"), 0);
  std::string err = sim.err();
  EXPECT_EQ(count_of(err, "keeping the last good farm"), 1u) << err;
  EXPECT_EQ(count_of(err, "farm reloaded"), 1u) << err;
}

// Whatever is put in the farm's place, notes-sim never waits on it or reads without end: it
// says what it found, keeps serving the last good farm, and stops at SIGTERM.
TEST(NotesSimTest, AnUnreadableFarmAtReloadIsRefusedAndTheLastGoodOneKept) {
  for (const std::string kind : kUnreadableKinds) {
    TempDir dir;
    NotesSim sim = start_sim(dir, standard_farm());
    ASSERT_TRUE(answers_probe(sim.port(), "mail1"));
    std::string said = make_unreadable_farm(kind, dir.file("farm.next"));
    std::filesystem::remove(sim.farm_path());
    std::filesystem::rename(dir.file("farm.next"), sim.farm_path());
    std::string expected = sim.farm_path() + ": " + said;
    EXPECT_TRUE(wait_until([&] {
      std::string err = sim.err();
      return err.find(expected) != std::string::npos &&
             err.find("keeping the last good farm") != std::string::npos;
    })) << kind
        << ": " << sim.err();
    EXPECT_TRUE(answers_probe(sim.port(), "mail1")) << kind;
    EXPECT_LT(resident_kib(sim.pid()), 256 * 1024) << kind;
    EXPECT_EQ(sim.stop(), 0) << kind << ": SIGTERM must stop it";
  }
}

TEST(NotesSimTest, ABadFarmAtStartEndsWithStatus1) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* farm;  // nullptr: no file at all
  } cases[] = {
      {"missing.json", nullptr},
      {"not-json.json", "{\"servers\": "},
      {"no-servers.json", "{\"server\": {}}"},
      {"bad-state.json", R"({"servers": {"A": {"state": "sleeping"}}})"},
      {"bad-delay.json", R"({"servers": {"A": {"delay_ms": -1}}})"},
      {"typo.json", R"({"servers": {"A": {"delay": 5}}})"},
      {"bad-reply.json", R"({"servers": {"A": {"replies": {"x": 5}}}})"},
      {"huge-number.json", R"({"servers": {"A": {"stats": {"S": 1e400}}}})"},
      {"no-count.json", R"({"generated": [{"prefix": "s"}]})"},
      {"zero-count.json", R"({"generated": [{"prefix": "s", "count": 0}]})"},
      {"huge-count.json", R"({"generated": [{"prefix": "s", "count": 100000001}]})"},
      {"few-digits.json", R"({"generated": [{"prefix": "s", "count": 11, "digits": 1}]})"},
      {"group-typo.json", R"({"generated": [{"prefix": "s", "count": 1, "state": "up"}]})"},
      {"bad-group.json", R"({"generated": [{"prefix": "s", "count": 1, "server": {"x": 1}}]})"},
      {"not-a-list.json", R"({"generated": {"prefix": "s", "count": 1}})"},
  };
  for (const Case& c : cases) {
    if (c.farm != nullptr) dir.write(c.name, c.farm);
    auto result = testing_support::run_command(
        {bin_path("notes-sim"), "--listen", "127.0.0.1:0", "--farm", dir.file(c.name)}, "", {},
        20000);
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_NE(result.err.find(dir.file(c.name)), std::string::npos) << result.err;
  }
  for (const std::string kind : kUnreadableKinds) {
    std::string said = make_unreadable_farm(kind, dir.file("unreadable"));
    auto result = testing_support::run_command(
        {bin_path("notes-sim"), "--listen", "127.0.0.1:0", "--farm", dir.file("unreadable")}, "",
        {}, 20000);
    EXPECT_EQ(result.status, 1) << kind << ": " << result.err;
    EXPECT_NE(result.err.find(dir.file("unreadable") + ": " + said), std::string::npos)
        << result.err;
  }
  for (const char* bad : {"--bogus", "--threads=0", "--threads=257", "--threads=2x", "--threads"}) {
    auto usage = testing_support::run_command(
        {bin_path("notes-sim"), "--farm", dir.file("not-json.json"), bad});
    EXPECT_EQ(usage.status, 2) << bad;
    EXPECT_NE(usage.err.find("usage: notes-sim"), std::string::npos) << bad;
  }
}

}  // namespace
