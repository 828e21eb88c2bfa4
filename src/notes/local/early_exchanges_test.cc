// Early exchanges run by the exchange thread against a real notes-sim on loopback: the same
// outcomes as probe_server and console_command, each server's exchanges in their order, and
// nothing left open when checks are dropped.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "notes/notes.h"
#include "support/private_resolver.h"
#include "support/testing.h"

namespace {

using nlohmann::json;
using testing_support::NotesSim;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;

// The sockets this process holds open.
int open_sockets() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* entry = readdir(fds)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n).rfind("socket:", 0) == 0) ++count;
  }
  closedir(fds);
  return count;
}

// A server of the test's own that answers no console command until `together` of them are
// open at once, so a client that sent them one after another would see its first time out.
// The command says what becomes of its connection: "close" closes it unanswered, "hold" keeps
// it open unanswered, any other is answered "reply to <command>". It counts the held
// connections that their client closed.
class GatheringServer {
 public:
  explicit GatheringServer(int together) : together_(together) {
    listener_ = testing_support::listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~GatheringServer() {
    stopping_ = true;
    thread_.join();
    for (int fd : waiting_) close(fd);
    for (int fd : held_) close(fd);
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int most_at_once() const { return most_; }
  int closed_by_client() const { return closed_; }

 private:
  static std::string read_line(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
  }
  static void answer(int fd, const std::string& text) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    close(fd);
  }

  void serve() {
    while (!stopping_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (int fd : held_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char byte;
        if (recv(fds[i].fd, &byte, 1, 0) > 0) continue;
        close(fds[i].fd);
        held_.erase(std::find(held_.begin(), held_.end(), fds[i].fd));
        ++closed_;
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request = read_line(client);
      if (request.rfind("PROBE ", 0) == 0) {
        answer(client, "OK\n");
        continue;
      }
      waiting_.push_back(client);
      commands_.push_back(request.substr(request.find('\t') + 1));
      most_ = std::max<int>(most_, static_cast<int>(waiting_.size()));
      if (static_cast<int>(waiting_.size()) < together_) continue;
      for (std::size_t i = 0; i < waiting_.size(); ++i) {
        const std::string& command = commands_[i];
        if (command == "close") {
          close(waiting_[i]);
        } else if (command == "hold") {
          held_.push_back(waiting_[i]);
        } else {
          std::string reply = "reply to " + command;
          answer(waiting_[i], "REPLY " + std::to_string(reply.size()) + "\n" + reply);
        }
      }
      waiting_.clear();
      commands_.clear();
    }
  }

  const int together_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> waiting_;  // console connections not yet answered, with their commands
  std::vector<std::string> commands_;
  std::vector<int> held_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> most_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

LNReplyRule always() {
  return [](std::size_t, const LNString&) { return true; };
}

class EarlyExchangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json farm = {{"servers",
                  {{"mail1", {{"stats", {{"A", "1"}, {"B", "2"}, {"C", "3"}}}}},
                   {"hub", {{"state", "down"}}},
                   {"quiet", {{"state", "silent"}}},
                   {"slow", {{"delay_ms", 150}}}}}};
    sim_ = std::make_unique<NotesSim>(dir_.file("farm.json"), farm.dump());
    gathering_ = std::make_unique<GatheringServer>(3);
    dir_.write("notes.conf", "probe_timeout_ms = " + std::to_string(timeout_ms_) +
                                 "\nconsole_timeout_ms = " + std::to_string(timeout_ms_) +
                                 "\n"
                                 "parallel_checks = 64\n[connections]\nmail1 = " +
                                 sim_->address() + "\nhub = " + sim_->address() + "\nquiet = " +
                                 sim_->address() + "\nslow = " + sim_->address() +
                                 "\ngather = " + gathering_->address() + "\n");
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
  }
  void TearDown() override { end_session(session_, kReserved); }

  // Far past the slow server's delay and any stall of a loaded machine; a silent server's
  // exchange stays open this long.
  int timeout_ms_ = 1000;
  TempDir dir_;
  std::unique_ptr<NotesSim> sim_;
  std::unique_ptr<GatheringServer> gathering_;  // "gather": answers 3 commands at once
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
};

TEST_F(EarlyExchangesTest, OutcomesAreThoseOfTheExchangesDoneOneAtATime) {
  struct Case {
    const char* server;
    bool answers;
  };
  for (const Case& c : {Case{"mail1", true}, Case{"slow", true}, Case{"hub", false},
                        Case{"quiet", false}, Case{"unlisted", false}}) {
    LNEarlyExchanges check;
    LNDatetime before = current_time();
    start_early_exchanges(c.server, {"show stat A", "show stat Nope"}, always(), check);
    LNDatetime started;
    std::uint32_t response_ms = 0;
    EXPECT_EQ(early_exchanges_probe(check, &started, &response_ms), c.answers) << c.server;
    LNDatetime collected = current_time();
    EXPECT_EQ(probe_server(c.server), c.answers) << c.server;
    // `started` is when the probe began: after the hand-over, before its outcome; and for the
    // silent server, whose probe runs its whole time-out, that far before the outcome (a time
    // taken when the probe ended would be close to it). No bound here depends on how loaded
    // the machine is.
    EXPECT_GE(started.epoch_ms(), before.epoch_ms()) << c.server;
    EXPECT_LE(started.epoch_ms(), collected.epoch_ms()) << c.server;
    if (std::string(c.server) == "quiet") {
      EXPECT_GE(collected.epoch_ms() - started.epoch_ms(), timeout_ms_ / 2) << c.server;
    }
    LNString early, now;
    if (!c.answers) {
      EXPECT_FALSE(early_exchanges_reply(check, 0, early)) << "nothing is sent after no answer";
      continue;
    }
    if (std::string(c.server) == "slow") {
      EXPECT_GE(response_ms, 150u);
    }
    ASSERT_TRUE(early_exchanges_reply(check, 1, early));
    console_command(c.server, "show stat Nope", now);
    EXPECT_EQ(early, now);
    EXPECT_TRUE(early_exchanges_done(check));
  }
}

TEST_F(EarlyExchangesTest, FailuresAreThrownAtCollectionAsTheConsoleWouldThrowThem) {
  // The reply rule sees each reply in turn and ends the check where it says so.
  auto seen = std::make_shared<std::vector<std::string>>();
  LNEarlyExchanges check;
  start_early_exchanges(
      "mail1", {"show stat A", "show stat B", "show stat C"},
      [seen](std::size_t index, const LNString& reply) {
        seen->push_back(reply.str());
        return index < 1;
      },
      check);
  LNString reply;
  ASSERT_TRUE(early_exchanges_reply(check, 1, reply));
  EXPECT_EQ(reply.str(), "  B = 2\r\n");
  EXPECT_FALSE(early_exchanges_reply(check, 2, reply)) << "the rule ended the check";
  EXPECT_EQ(seen->size(), 2u);

  // A console exchange that fails throws its code, with its detail, on this thread, and ends
  // the check there.
  sim_->write_farm(
      json{{"servers", {{"mail1", {{"replies", {{"show stat Big", std::string(1048577, 'x')}}}}}}}}
          .dump());
  ASSERT_TRUE(wait_until([] {
    LNString text;
    try {
      console_command("mail1", "show stat Big", text);
    } catch (unsigned long code) {
      return code == notes_error::kServerReplyTooLong;
    }
    return false;
  }));
  LNEarlyExchanges failing;
  start_early_exchanges("mail1", {"show stat Big", "show stat A"}, always(), failing);
  unsigned long code = 0;
  try {
    early_exchanges_reply(failing, 0, reply);
  } catch (unsigned long thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, notes_error::kServerReplyTooLong);
  char text[512];
  error_text(code, text, sizeof text, kReserved);
  EXPECT_NE(std::string(text).find("server 'mail1' at 127.0.0.1:"), std::string::npos) << text;
  EXPECT_FALSE(early_exchanges_reply(failing, 1, reply)) << "nothing after a failed exchange";
}

TEST_F(EarlyExchangesTest, ACheckSendsItsCommandsTogetherAndTellsTheirRepliesInOrder) {
  // The server answers once all three are open at once: sent one after another, the first
  // would time out.
  auto seen = std::make_shared<std::vector<std::size_t>>();
  LNEarlyExchanges check;
  start_early_exchanges(
      "gather", {"a", "b", "c"},
      [seen](std::size_t index, const LNString&) {
        seen->push_back(index);
        return true;
      },
      check);
  ASSERT_TRUE(early_exchanges_probe(check, nullptr, nullptr));
  for (std::size_t i = 0; i < 3; ++i) {
    LNString reply;
    ASSERT_TRUE(early_exchanges_reply(check, i, reply)) << i;
    EXPECT_EQ(reply.str(), std::string("reply to ") + "abc"[i]);
  }
  EXPECT_EQ(gathering_->most_at_once(), 3);
  EXPECT_EQ(*seen, (std::vector<std::size_t>{0, 1}));  // in order; none after the last
}

TEST_F(EarlyExchangesTest, AFailedCommandEndsTheCheckThereAndWhatCameAfterIsThrownAway) {
  // All three commands are answered (or fail) at the same moment, so a later one's outcome
  // is often in hand before the failing one's: it must not be used.
  struct Case {
    std::vector<LNString> commands;
    bool rule;                 // what the rule says after the first reply
    std::size_t failing;       // the command that throws; 3: none
    unsigned long code;        // what it throws
    std::size_t told;          // the commands whose outcome is given
  };
  for (const Case& c : {Case{{"a", "close", "c"}, true, 1, notes_error::kServerClosed, 2},
                        Case{{"close", "b", "c"}, true, 0, notes_error::kServerClosed, 1},
                        Case{{"a", "hold", "c"}, true, 1, notes_error::kServerTimeout, 2},
                        Case{{"a", "b", "c"}, false, 3, 0, 1}}) {
    SCOPED_TRACE(c.commands[1].str() + ", rule " + (c.rule ? "on" : "off"));
    LNEarlyExchanges check;
    bool rule = c.rule;
    start_early_exchanges(
        "gather", c.commands, [rule](std::size_t, const LNString&) { return rule; }, check);
    for (std::size_t i = 0; i < 3; ++i) {
      LNString reply;
      unsigned long code = 0;
      bool told = false;
      try {
        told = early_exchanges_reply(check, i, reply);
      } catch (unsigned long thrown) {
        code = thrown;
        told = true;
      }
      EXPECT_EQ(told, i < c.told) << i;
      EXPECT_EQ(code, i == c.failing ? c.code : 0ul) << i;
      if (told && code == 0) {
        EXPECT_EQ(reply.str(), "reply to " + c.commands[i].str()) << i;
      }
    }
    EXPECT_TRUE(early_exchanges_done(check));
  }
}

// Exchanges that would wait far longer than the test does: a socket closed within the test's
// wait was closed by the cancel or the drop, not by a time-out.
class LongWaitChecksTest : public EarlyExchangesTest {
 protected:
  LongWaitChecksTest() { timeout_ms_ = 600000; }
  // The sim goes first: should a check be left running, its socket then ends now rather than
  // at its time-out.
  void TearDown() override {
    sim_->stop();
    EarlyExchangesTest::TearDown();
  }
};

TEST_F(LongWaitChecksTest, SilentServersTakeWhateverSlotIsFree) {
  // Every fourth check is of a silent server. Handed to the loops in turn, they would all
  // land on one loop and wait for its share of the slots; from one queue they take any.
  // (Their time-out is far past the wait, so that none ends before the last has started.)
  int before = open_sockets();
  std::vector<LNEarlyExchanges> checks(128);
  for (std::size_t i = 0; i < checks.size(); ++i)
    start_early_exchanges(i % 4 == 3 ? "quiet" : "mail1", {}, always(), checks[i]);
  EXPECT_TRUE(wait_until([&] { return open_sockets() >= before + 32; }))
      << "the 32 silent servers at once: " << open_sockets() - before;
}

TEST_F(LongWaitChecksTest, CancelledAndDroppedChecksCloseTheirSockets) {
  int before = open_sockets();
  {
    std::vector<LNEarlyExchanges> checks(300);
    for (LNEarlyExchanges& check : checks) start_early_exchanges("quiet", {}, always(), check);
    ASSERT_TRUE(wait_until([&] { return open_sockets() >= before + 64; }))
        << "64 checks run at once";
    EXPECT_LE(open_sockets(), before + 64) << "never more than parallel_checks";
    // Cancelled while their handles are kept: the running ones are closed, and the queued
    // ones never start.
    for (LNEarlyExchanges& check : checks) cancel_early_exchanges(check);
    ASSERT_TRUE(wait_until([&] { return open_sockets() == before; })) << open_sockets();
  }
  {
    std::vector<LNEarlyExchanges> checks(300);
    for (LNEarlyExchanges& check : checks) start_early_exchanges("quiet", {}, always(), check);
    ASSERT_TRUE(wait_until([&] { return open_sockets() >= before + 64; }));
  }  // the last handles go: every check is dropped
  // (Should they be left running, the checks below would queue behind them: hence the end.)
  ASSERT_TRUE(wait_until([&] { return open_sockets() == before; })) << open_sockets();
  // A check cancelled while its commands are in flight together closes every one of them.
  {
    LNEarlyExchanges check;
    start_early_exchanges("gather", {"hold", "hold", "hold"}, always(), check);
    ASSERT_TRUE(wait_until([&] { return gathering_->most_at_once() == 3; }));
    cancel_early_exchanges(check);
    EXPECT_TRUE(wait_until([&] { return gathering_->closed_by_client() == 3; }))
        << gathering_->closed_by_client();
  }
  // Done checks leave nothing either.
  {
    std::vector<LNEarlyExchanges> checks(100);
    for (LNEarlyExchanges& check : checks)
      start_early_exchanges("mail1", {"show stat A"}, always(), check);
    for (LNEarlyExchanges& check : checks) {
      LNString reply;
      EXPECT_TRUE(early_exchanges_reply(check, 0, reply));
    }
  }
  EXPECT_TRUE(wait_until([&] { return open_sockets() == before; })) << open_sockets();
}

TEST_F(EarlyExchangesTest, ChecksStartedOnSeveralThreadsAtOnceAllRun) {
  // The first checks of a session start its exchange loops: threads that start theirs at the
  // same moment share the one set of loops, and no check is lost with a second set.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0}, ready{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      std::vector<LNEarlyExchanges> checks(20);
      for (LNEarlyExchanges& check : checks) start_early_exchanges("mail1", {}, always(), check);
      for (LNEarlyExchanges& check : checks) answered += early_exchanges_probe(check, nullptr, nullptr);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, 160);
}

TEST_F(EarlyExchangesTest, ARuleThatThrowsEndsItsCheckAndNothingElse) {
  LNEarlyExchanges check;
  start_early_exchanges(
      "mail1", {"show stat A", "show stat B"},
      [](std::size_t, const LNString&) -> bool { throw std::runtime_error("a faulty rule"); },
      check);
  LNString reply;
  ASSERT_TRUE(early_exchanges_reply(check, 0, reply));
  EXPECT_EQ(reply.str(), "  A = 1\r\n");
  EXPECT_FALSE(early_exchanges_reply(check, 1, reply)) << "the rule ended the check";
  // The loops go on serving.
  LNEarlyExchanges next;
  start_early_exchanges("mail1", {"show stat C"}, always(), next);
  ASSERT_TRUE(early_exchanges_reply(next, 0, reply));
  EXPECT_EQ(reply.str(), "  C = 3\r\n");
}

// Host names in both paths, with names of the test's own: one in /etc/hosts, one from the
// name server, one it does not know and one it never answers.
class HostNameChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::PrivateResolver::Names names;
    names.hosts["mapped.farm.test"] = "127.0.0.1";
    names.dns["farm.dns.test"] = "127.0.0.1";
    names.stalled.insert("stalled.farm.test");
    std::string why;
    resolver_ = testing_support::PrivateResolver::make(dir_, names, &why);
    if (!resolver_) GTEST_SKIP() << why;
    sim_ = std::make_unique<NotesSim>(
        dir_.file("farm.json"),
        json{{"servers", {{"mail1", {{"stats", {{"A", "1"}}}}}, {"hub", {{"state", "down"}}}}}}
            .dump());
    std::string port = std::to_string(sim_->port());
    dir_.write("notes.conf",
               "probe_timeout_ms = 1000\nconsole_timeout_ms = 1000\n"
               "parallel_checks = 64\n[connections]\n"
               "by-localhost = localhost:" +
                   port + "\nby-hosts = mapped.farm.test:" + port +
                   "\nby-dns = farm.dns.test:" + port + "\nby-unknown = nowhere.farm.test:" + port +
                   "\nby-stalled = stalled.farm.test:" + port + "\n* = farm.dns.test:" + port +
                   "\n");
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
  }
  void TearDown() override {
    if (resolver_) end_session(session_, kReserved);
  }

  TempDir dir_;
  std::unique_ptr<testing_support::PrivateResolver> resolver_;
  std::unique_ptr<NotesSim> sim_;
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
};

TEST_F(HostNameChecksTest, EachNameGivesTheOutcomeOfTheExchangesDoneOneAtATime) {
  // notes-sim serves by the server name in the request: every name here is a server of the
  // farm, so "answered" means that the host name led to notes-sim.
  sim_->write_farm(json{{"servers",
                         {{"by-localhost", json::object()},
                          {"by-hosts", json::object()},
                          {"by-dns", json::object()},
                          {"by-unknown", json::object()},
                          {"by-stalled", json::object()}}}}
                       .dump());
  ASSERT_TRUE(wait_until([] { return probe_server("by-localhost"); }));
  struct Case {
    const char* server;
    bool answers;
    const char* why;  // in the console exchange's error and on standard error
  };
  for (const Case& c : {Case{"by-localhost", true, ""}, Case{"by-hosts", true, ""},
                        Case{"by-dns", true, ""}, Case{"by-unknown", false, "cannot resolve host"},
                        Case{"by-stalled", false, "no answer from the name server in time"}}) {
    ::testing::internal::CaptureStderr();
    LNEarlyExchanges check;
    start_early_exchanges(c.server, {"show stat A"}, always(), check);
    bool early = early_exchanges_probe(check, nullptr, nullptr);
    bool now = probe_server(c.server);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(early, c.answers) << c.server;
    EXPECT_EQ(now, c.answers) << c.server;
    LNString reply;
    unsigned long code = 0;
    try {
      console_command(c.server, "show stat A", reply);
    } catch (unsigned long thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, c.answers ? 0u : notes_error::kServerUnreachable) << c.server;
    if (c.answers) {
      EXPECT_EQ(err, "") << c.server;
      continue;
    }
    char text[512];
    error_text(code, text, sizeof text, kReserved);
    EXPECT_NE(std::string(text).find(c.why), std::string::npos) << text;
    // Said once, though both paths met it.
    std::string host = std::string(c.server) == "by-unknown" ? "nowhere" : "stalled";
    EXPECT_EQ(err.find("cannot resolve host '" + host + ".farm.test'"), 0u) << err;
    EXPECT_NE(err.find(c.why[0] == 'c' ? "" : c.why), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(HostNameChecksTest, OneLookupPerHostPerCycleInBothPaths) {
  // A cycle probes each server once. 40 servers share the one name of the "*" line: each
  // cycle asks the name server about it once, whichever path runs the exchanges.
  std::vector<std::string> servers;
  json farm = json::object();
  for (int i = 0; i < 40; ++i) {
    servers.push_back("s");
    servers.back() += std::to_string(i);
    farm[servers.back()] = {{"stats", {{"A", "1"}, {"B", "2"}}}};
  }
  sim_->write_farm(json{{"servers", farm}}.dump());
  ASSERT_TRUE(wait_until([] { return probe_server("s0"); }));
  int before = resolver_->questions("farm.dns.test");
  ASSERT_GT(before, 0);
  auto parallel_cycle = [&] {
    std::vector<LNEarlyExchanges> checks(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
      start_early_exchanges(servers[i], {"show stat A", "show stat B"}, always(), checks[i]);
    for (LNEarlyExchanges& check : checks) {
      LNString reply;
      EXPECT_TRUE(early_exchanges_reply(check, 1, reply));
    }
  };
  auto one_at_a_time_cycle = [&] {
    for (const std::string& server : servers) {
      EXPECT_TRUE(probe_server(server)) << server;
      LNString reply;
      console_command(server, "show stat A", reply);
      console_command(server, "show stat B", reply);
    }
  };
  parallel_cycle();
  int per_lookup = resolver_->questions("farm.dns.test") - before;
  EXPECT_GT(per_lookup, 0) << "s0's second probe began a new cycle";
  EXPECT_LE(per_lookup, 2) << "one lookup: an A and an AAAA question at most";
  one_at_a_time_cycle();
  EXPECT_EQ(resolver_->questions("farm.dns.test"), before + 2 * per_lookup);
  parallel_cycle();
  EXPECT_EQ(resolver_->questions("farm.dns.test"), before + 3 * per_lookup);
}

TEST_F(HostNameChecksTest, ANameThatStopsResolvingIsNotRespondingFromTheNextCycle) {
  sim_->write_farm(json{{"servers", {{"by-dns", json::object()}}}}.dump());
  ASSERT_TRUE(wait_until([] { return probe_server("by-dns"); })) << "resolved in this cycle";
  resolver_->forget("farm.dns.test");
  ::testing::internal::CaptureStderr();
  // The next cycle's probes, one at a time and then ahead: a new lookup, which fails, and is
  // remembered as failed for the second.
  EXPECT_FALSE(probe_server("by-dns"));
  LNEarlyExchanges next;
  start_early_exchanges("by-dns", {}, always(), next);
  EXPECT_FALSE(early_exchanges_probe(next, nullptr, nullptr));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err.find("cannot resolve host 'farm.dns.test' (port " + std::to_string(sim_->port()) + "): "),
      0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one failed lookup: " << err;
}

}  // namespace
