// The real sentrel checking one farm with parallel_checks 1 and 64: the console output, the
// stored documents and the alerts must be those of the one-at-a-time cycle, whatever state
// each server is in. A byte waiting on standard input ends each run after its first cycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/private_resolver.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using nlohmann::json;
using testing_support::bin_path;
using testing_support::NotesSim;
using testing_support::replace_matches;
using testing_support::run_admin;
using testing_support::run_command;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TextItems;
using testing_support::wait_until;

constexpr int kServers = 200;
// The servers with reactions (their agent and command file), the first of the farm: every
// state a server can be in, six times over. The checks of a cycle wait 5 s in all for their
// own reactions; past that the reactions queue, and those not started by the end of the
// checks do not run in that cycle. The reactions of a run (some 40) stay well within it where
// each costs the monitor 20 to 60 ms (a sanitizer build on a loaded machine), so that the two
// runs differ only by the checks in flight, never by the machine's speed.
constexpr int kReactingServers = 60;

// Server i of the farm and of the database: every state a server can be in, in turn.
void describe_server(int i, json* farm, TextItems* items) {
  std::string name = "s" + std::to_string(1000 + i);
  json server = json::object();
  const std::string reacting = i < kReactingServers ? "1" : "0";
  *items = {
      {"server", name}, {"status", "1"}, {"agent_enabled", reacting}, {"cmd_enabled", reacting}};
  auto stats = [&](std::vector<std::vector<std::string>> list) {
    for (auto& s : list) items->push_back({"stat_name", s[0]});
    for (auto& s : list) items->push_back({"stat_value", s[1]});
    for (auto& s : list) items->push_back({"stat_compare", s[2]});
  };
  switch (i % 10) {
    case 0:  // up, one statistic within its target and one beyond it
      server = {{"stats", {{"A", "5"}, {"B", "200.5"}}}};
      stats({{"A", "10", ">"}, {"B", "100", ">"}});
      break;
    case 1:  // up, nothing to read; its status was "99"
      server = json::object();
      (*items)[1].second = "99";
      break;
    case 2:  // down
      server = {{"state", "down"}};
      items->push_back({"server_response_ms", "12"});
      break;
    case 3:  // silent: accepts and never answers
      server = {{"state", "silent"}};
      break;
    case 4:  // slow, beyond a "<" target
      server = {{"delay_ms", 20}, {"stats", {{"A", "-3.5"}, {"Z", "1e7"}}}};
      stats({{"A", "0", "<"}, {"Z", "1", ">="}});
      break;
    case 5:  // a reply without "=", then a statistic that is read
      server = {{"replies", {{"show stat A", "nothing to see\r\n"}}}, {"stats", {{"B", "7"}}}};
      stats({{"A", "1", ">"}, {"B", "1", ">"}});
      break;
    case 6:  // the second of three statistics fails: the third is never asked
      server = {{"replies", {{"show stat X", "X = abc\r\n"}}}, {"stats", {{"A", "1"}, {"B", "9"}}}};
      stats({{"A", "0", ">"}, {"X", "1", ">"}, {"B", "1", ">"}});
      break;
    case 7:  // not watched
      (*items)[1].second = "0";
      server = json::object();
      break;
    case 8:  // no "status" item; a misspelled statistic; no command reaction
      items->erase(items->begin() + 1);
      items->back().second = "0";
      server = {{"stats", {{"A", "1"}}}};
      stats({{"A", "5", "<"}, {"Missing", "5", "<"}});
      break;
    case 9:  // not in the farm (down), and every other one without a "server" item
      if (i % 20 == 19) items->erase(items->begin());
      return;
  }
  (*farm)[name] = server;
}

struct Outcome {
  std::string out;
  std::string err;
  std::vector<json> documents;
  std::string agent_log;
  std::vector<std::string> command_lines;
};

class ParallelChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Host names of the test's own where it may have them; localhost everywhere.
    testing_support::PrivateResolver::Names names;
    names.hosts["mapped.farm.test"] = "127.0.0.1";
    names.dns["farm.dns.test"] = "127.0.0.1";
    names.stalled.insert("stalled.farm.test");
    std::string why;
    resolver_ = testing_support::PrivateResolver::make(farm_dir_, names, &why);
    if (!resolver_) std::cerr << "only localhost as a host name: " << why << std::endl;
    json farm = json::object();
    std::vector<TextItems> documents;
    for (int i = 0; i < kServers; ++i) {
      TextItems items;
      describe_server(i, &farm, &items);
      documents.push_back(items);
    }
    sim_ = std::make_unique<NotesSim>(farm_dir_.file("farm.json"), json{{"servers", farm}}.dump());
    for (TempDir* dir : {&one_, &many_}) make_data(*dir, documents);
  }

  void make_data(TempDir& dir, const std::vector<TextItems>& documents) {
    run_admin(dir.path(), {"init", "monitor.db"});
    testing_support::with_database(dir.path(), "monitor.db", [&](LNDatabase& db) {
      for (const TextItems& items : documents) testing_support::add_server_document(db, items);
      for (const char* agent : {"(Server Alert)", "(Statistic Alert)"})
        set_agent(db, agent, dir.file("agent.sh"), {agent});
    });
    dir.write("agent.sh", "#!/bin/sh\n{ echo \"$1\"; cat; echo; } >> agent.log\n", true);
    for (const char* file : {"serveralert.cmd", "statisticalert.cmd"}) {
      dir.write(file, std::string("#!/bin/sh\necho ") + file + " \"$@\" >> commands.log\n", true);
    }
  }

  Outcome run(TempDir& dir, int parallel_checks) {
    // Servers that answer do so in milliseconds, well within the time-out on a loaded
    // machine; the silent ones (and the stalled name) cost it once each in the run of one.
    dir.write("notes.conf",
              "probe_timeout_ms = 1000\nconsole_timeout_ms = 1000\n"
              "parallel_checks = " +
                  std::to_string(parallel_checks) + "\n[connections]\n" + connections());
    char* old_directory = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    auto result = run_command({bin_path("sentrel"), "monitor.db", "1"}, "q",
                              {{"NOTES_DATA", dir.path()}}, 120000);
    EXPECT_EQ(chdir(old_directory), 0);
    free(old_directory);
    EXPECT_EQ(result.status, 0) << result.err;

    Outcome outcome;
    outcome.out = replace_matches(result.out, " responded in [0-9]+ms", " responded in Nms");
    outcome.out =
        replace_matches(outcome.out, "Checking servers at [^\n]*", "Checking servers at T");
    outcome.err = result.err;
    // Every reaction ran as its check waited for it: none was left for later.
    for (const char* late : {"    alert still running\n", "    alert queued\n"})
      EXPECT_EQ(outcome.out.find(late), std::string::npos)
          << "the reactions took longer than the checks of a cycle wait for them:\n"
          << result.err;
    // Every alert of a server with reactions starts one command file; they run on their own.
    std::size_t alerts = 0;
    bool reacting = false;
    std::istringstream out_lines(outcome.out);
    for (std::string line; std::getline(out_lines, line);) {
      // A server's lines begin with its name; the nameless ones raise nothing.
      if (line.starts_with("s1"))
        reacting = std::stoi(line.substr(1, 4)) - 1000 < kReactingServers;
      else if (line.starts_with("no name"))
        reacting = false;
      alerts += reacting && (line.find("** STATISTIC ALERT **") != std::string::npos ||
                             line.find("**not responding**") != std::string::npos);
    }
    EXPECT_TRUE(wait_until([&] {
      std::string log = dir.read("commands.log");
      return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= alerts;
    }, 60000)) << "the monitor said on standard error:\n"
               << result.err << "\ncommands:\n"
               << dir.read("commands.log");
    std::istringstream lines(dir.read("commands.log"));
    for (std::string line; std::getline(lines, line);)
      outcome.command_lines.push_back(replace_matches(line, " [0-9]+:[0-9]+:[0-9]+", " T"));
    std::sort(outcome.command_lines.begin(), outcome.command_lines.end());
    // Each page has an id of its own, in any run.
    outcome.agent_log = replace_matches(
        replace_matches(dir.read("agent.log"), dir.path(), "DATA"),
        "\"page_id\":\\{\"kind\":\"text\",\"values\":\\[\"[0-9a-f]{32}\"\\]\\}", "\"page_id\":ID");

    testing_support::with_database(dir.path(), "monitor.db", [&](LNDatabase& db) {
      for (int id = 1; id <= kServers; ++id) {
        LNDocument doc;
        open_document_by_id(db, id, doc);
        json items = json::parse(items_json(doc));
        if (items.contains("server_check_dt")) items["server_check_dt"] = "T";
        if (items.contains("server_response_ms")) items["server_response_ms"]["values"] = "N";
        outcome.documents.push_back(items);
      }
    });
    return outcome;
  }

  // Every server through a host name: most through localhost; with names of the test's own
  // a few through a name of /etc/hosts, of the name server, an unknown one and a stalled one.
  std::string connections() const {
    std::string port = std::to_string(sim_->port());
    std::string lines;
    if (resolver_)
      lines = "s1000 = mapped.farm.test:" + port + "\ns1004 = farm.dns.test:" + port +
              "\ns1010 = nowhere.farm.test:" + port + "\ns1020 = stalled.farm.test:" + port + "\n";
    return lines + "* = localhost:" + port + "\n";
  }

  TempDir farm_dir_, one_, many_;
  std::unique_ptr<testing_support::PrivateResolver> resolver_;
  std::unique_ptr<NotesSim> sim_;
};

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ParallelChecksTest, ManyInFlightGiveTheOutputDocumentsAndAlertsOfOneAtATime) {
  Outcome one = run(one_, 1);
  Outcome many = run(many_, 64);
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(many.agent_log, one.agent_log);
  EXPECT_EQ(many.command_lines, one.command_lines);
  ASSERT_EQ(many.documents.size(), one.documents.size());
  for (std::size_t i = 0; i < one.documents.size(); ++i)
    EXPECT_EQ(many.documents[i], one.documents[i]) << "note " << i + 1;
  // The farm holds every kind of outcome, so the comparison means something.
  for (const char* part : {"** STATISTIC ALERT **", "**not responding**",
                           "statistic could not be checked", "no name **not responding**"})
    EXPECT_NE(one.out.find(part), std::string::npos) << part;
  EXPECT_NE(one.agent_log.find("(Statistic Alert)"), std::string::npos);
  // The lookups end on the exchange loops' own time: the same lines, in any order.
  EXPECT_EQ(sorted_lines(many.err), sorted_lines(one.err));
  if (resolver_) {
    for (const char* up : {"s1000 responded in ", "s1004 responded in "})
      EXPECT_NE(one.out.find(up), std::string::npos) << up;
    for (const char* down : {"s1010 **not responding**", "s1020 **not responding**"})
      EXPECT_NE(one.out.find(down), std::string::npos) << down;
    EXPECT_NE(one.err.find("cannot resolve host 'nowhere.farm.test'"), std::string::npos)
        << one.err;
    EXPECT_NE(
        one.err.find("cannot resolve host 'stalled.farm.test' (port " +
                     std::to_string(sim_->port()) + "): no answer from the name server in time"),
        std::string::npos)
        << one.err;
  }
}

// A server of the test's own that answers probes with "OK" only when released, so that a
// test knows when a monitor's probe has begun and can act while it waits.
class HeldServer {
 public:
  HeldServer() {
    listener_ = testing_support::listen_on_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldServer() {
    released_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int probes() const { return probes_; }
  void release() { released_ = true; }

 private:
  void serve() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++probes_;
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      char request[256];
      ssize_t n = recv(client, request, sizeof request, 0);
      if (n > 0) send(client, "OK\n", 3, MSG_NOSIGNAL);
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<int> probes_{0};
  std::thread thread_;
};

std::string sentrel_admin(const TempDir& dir, const std::vector<std::string>& arguments) {
  return run_admin(dir.path(), arguments);
}

// The real sentrel in the background, in `dir` (its current directory and NOTES_DATA), its
// standard output in out.txt there, its standard error in err.txt. With `one_cycle` a byte waits on
// its standard input, so the run ends at its first wait; otherwise it reads /dev/null and runs
// until stopped.
class BackgroundMonitor {
 public:
  BackgroundMonitor(const TempDir& dir, bool one_cycle, const char* interval = "1") {
    int input[2] = {-1, -1};
    if (one_cycle && (pipe(input) != 0 || write(input[1], "q", 1) != 1))
      ADD_FAILURE() << "no pipe for the key";
    pid_ = fork();
    if (pid_ == 0) {
      int in = one_cycle ? input[0] : open("/dev/null", O_RDONLY);
      int out = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      setenv("NOTES_DATA", dir.path().c_str(), 1);
      execl(bin_path("sentrel").c_str(), "sentrel", "monitor.db", interval, nullptr);
      _exit(127);
    }
    if (one_cycle) close(input[0]);
    input_ = input[1];
  }
  ~BackgroundMonitor() {
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
  }
  BackgroundMonitor(const BackgroundMonitor&) = delete;
  BackgroundMonitor& operator=(const BackgroundMonitor&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or 128 + the signal that ended it.
  int wait_exit() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool ended_ = false;
};

// A cycle whose first server holds its probe: everything behind it is read ahead and its
// exchanges are done while the test edits the documents.
class HeldCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ =
        std::make_unique<NotesSim>(dir_.file("farm.json"),
                                   R"({"servers": {"b-old": {}, "c-watched": {"stats": {"A": "5"}},
                        "d-stats": {"stats": {"A": "5", "B": "500"}}, "e-off": {},
                        "y-last": {}}})");
    dir_.write("notes.conf",
               "probe_timeout_ms = 20000\nparallel_checks = 8\n[connections]\n"
               "a-held = " +
                   held_.address() + "\nz-marker = " + marker_.address() +
                   "\n* = " + sim_->address() + "\n");
    sentrel_admin(dir_, {"init", "monitor.db"});
    auto add = [&](std::vector<std::string> items) {
      items.insert(items.begin(), {"add", "monitor.db"});
      return sentrel_admin(dir_, items);
    };
    add({"server=a-held", "status=1"});
    add({"server=b-old", "status=1"});
    add({"server=c-watched", "status=1", "stat_name=A", "stat_value=1", "stat_compare=>"});
    add({"server=d-stats", "status=1", "stat_name=A", "stat_value=10", "stat_compare=>"});
    add({"server=e-off", "status=0"});
    add({"server=z-marker", "status=1"});
    marker_.release();
  }

  // Starts sentrel with a byte waiting on its standard input (one cycle), and waits until the
  // last document's probe began: every document was read ahead by then.
  void start_monitor() {
    monitor_ = std::make_unique<BackgroundMonitor>(dir_, true);
    ASSERT_TRUE(wait_until([&] { return marker_.probes() > 0 && held_.probes() > 0; }));
  }

  int wait_exit() { return monitor_->wait_exit(); }

  json items(const std::string& server) {
    return json::parse(sentrel_admin(dir_, {"show", "monitor.db", server, "--json"}))["items"];
  }

  TempDir dir_;
  HeldServer held_, marker_;
  std::unique_ptr<NotesSim> sim_;
  std::unique_ptr<BackgroundMonitor> monitor_;
};

TEST_F(HeldCycleTest, EditsMadeWhileExchangesRunAheadAreHonouredAtTheDocumentsTurn) {
  start_monitor();
  sentrel_admin(dir_, {"set", "monitor.db", "b-old", "server=b-new"});  // not in the farm
  sentrel_admin(dir_, {"set", "monitor.db", "c-watched", "status=0"});
  sentrel_admin(dir_, {"set", "monitor.db", "d-stats", "stat_name=A", "stat_name=B",
                       "stat_value=10", "stat_value=100", "stat_compare=>", "stat_compare=>"});
  sentrel_admin(dir_, {"set", "monitor.db", "e-off", "status=1"});
  held_.release();
  EXPECT_EQ(wait_exit(), 0);
  std::string out = replace_matches(dir_.read("out.txt"), "[0-9]+ms", "Nms");
  EXPECT_NE(out.find("a-held responded in Nms\n"
                     "b-new **not responding**\n"
                     "d-stats responded in Nms\n"
                     "    statistic A 5 [target > 10]\n"
                     "    statistic B 500 [target > 100] ** STATISTIC ALERT **\n"
                     "e-off responded in Nms\n"
                     "z-marker responded in Nms\n"
                     "program stopped\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(items("c-watched").contains("server_check_dt")) << "status 0 is never written";
  EXPECT_EQ(items("d-stats")["status"]["values"], json({"66"}));
  EXPECT_EQ(items("b-new")["status"]["values"], json({"99"}));
}

TEST_F(HeldCycleTest, AStopDuringTheCycleFinishesTheDocumentUnderWorkAndNoOther) {
  start_monitor();
  kill(monitor_->pid(), SIGTERM);
  held_.release();
  EXPECT_EQ(wait_exit(), 0);
  std::string out = dir_.read("out.txt");
  EXPECT_NE(out.find("a-held responded in "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("ms\nprogram stopped\n")) << out;
  EXPECT_TRUE(items("a-held").contains("server_check_dt"));
  for (const char* server : {"b-old", "c-watched", "d-stats", "z-marker"})
    EXPECT_FALSE(items(server).contains("server_check_dt")) << server;
}

// More slots than the limit of open files allows: the soft limit is raised to the hard one,
// the checks run with what fits, and standard error says so once.
TEST(DescriptorLimitTest, FewerSlotsThanAskedAreSaidOnce) {
  TempDir dir;
  NotesSim sim(dir.file("farm.json"), R"({"servers": {"mail1": {}, "hub": {"state": "down"}}})");
  dir.write("notes.conf", "parallel_checks = 4096\n[connections]\n* = " + sim.address() + "\n");
  sentrel_admin(dir, {"init", "monitor.db"});
  sentrel_admin(dir, {"add", "monitor.db", "server=mail1", "status=1"});
  sentrel_admin(dir, {"add", "monitor.db", "server=hub", "status=1"});
  // One cycle: the byte on standard input ends the run at its wait.
  auto result =
      run_command({"/bin/sh", "-c", "ulimit -Sn 100 && ulimit -Hn 300 && exec \"$0\" monitor.db 1",
                   bin_path("sentrel")},
                  "q", {{"NOTES_DATA", dir.path()}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("hub **not responding**\nmail1 responded in "), std::string::npos)
      << result.out;
  EXPECT_EQ(result.err,
            "parallel_checks is 4096, but the limit of 300 open files leaves room for 236 "
            "connections: checking 236 servers at once\n");
}

// Fewer connections than the checks' commands: every check still has its slot's connection,
// the commands beyond go out as connections come free, and the cycle shows what the
// one-at-a-time cycle shows.
TEST(DescriptorLimitTest, CommandsBeyondTheConnectionsWaitAndChangeNothing) {
  TempDir dir;
  json servers = json::object();
  std::vector<std::vector<std::string>> adds;
  for (int i = 0; i < 12; ++i) {
    std::string name = "mail";
    name += std::to_string(i);
    servers[name] = {{"stats", {{"A", std::to_string(i)}, {"B", "5"}, {"C", "7"}}}};
    if (i % 4 == 3) servers[name]["replies"] = {{"show stat B", "no such statistic"}};
    adds.push_back({"add", "monitor.db", "server=" + name, "status=1", "stat_name=A",
                    "stat_name=B", "stat_name=C", "stat_value=6", "stat_value=4",
                    "stat_value=9", "stat_compare=>", "stat_compare=>", "stat_compare=<"});
  }
  NotesSim sim(dir.file("farm.json"), json{{"servers", servers}}.dump());
  sentrel_admin(dir, {"init", "monitor.db"});
  for (const auto& add : adds) sentrel_admin(dir, add);
  auto cycle = [&](int parallel_checks, const char* limits) {
    dir.write("notes.conf", "parallel_checks = " + std::to_string(parallel_checks) +
                                "\n[connections]\n* = " + sim.address() + "\n");
    auto result = run_command(
        {"/bin/sh", "-c", std::string(limits) + "exec \"$0\" monitor.db 1", bin_path("sentrel")},
        "q", {{"NOTES_DATA", dir.path()}});
    EXPECT_EQ(result.status, 0) << result.err;
    // Standard error says only which servers do not know statistic B, in view order.
    std::string unknown;
    for (const char* name : {"mail11", "mail3", "mail7"}) {
      unknown += std::string(name) +
                 ": statistic B is unknown to the server (it answered \"no such statistic\"); "
                 "recorded as an empty value until it is known\n";
    }
    EXPECT_EQ(result.err, unknown);
    std::string out = replace_matches(result.out, "[0-9]+ms", "Nms");
    return replace_matches(out, "Checking servers at [^\n]*", "Checking servers at T");
  };
  // 72 open files leave 8 connections for the 8 slots: one each.
  std::string tight = cycle(8, "ulimit -Sn 72 && ulimit -Hn 72 && ");
  std::string one = cycle(1, "");
  EXPECT_EQ(tight, one);
  EXPECT_NE(one.find("** STATISTIC ALERT **"), std::string::npos) << one;
  EXPECT_NE(one.find("statistic C "), std::string::npos) << one;
}

// A server retired while the monitor runs: the cycle passes over its entry and goes on, with
// one check at a time and with several.
TEST(RetiredServerTest, ADocumentRemovedDuringACycleIsPassedOver) {
  for (int parallel_checks : {1, 8}) {
    TempDir dir;
    HeldServer held;
    NotesSim sim(dir.file("farm.json"), R"({"servers": {"b-retired": {}, "c-kept": {}}})");
    dir.write("notes.conf", "parallel_checks = " + std::to_string(parallel_checks) +
                                "\n[connections]\na-held = " + held.address() +
                                "\n* = " + sim.address() + "\n");
    sentrel_admin(dir, {"init", "monitor.db"});
    for (const char* server : {"a-held", "b-retired", "c-kept"})
      sentrel_admin(dir, {"add", "monitor.db", std::string("server=") + server, "status=1"});
    BackgroundMonitor monitor(dir, true);
    ASSERT_TRUE(wait_until([&] { return held.probes() > 0; }));
    sentrel_admin(dir, {"remove", "monitor.db", "b-retired"});
    held.release();
    EXPECT_EQ(monitor.wait_exit(), 0);
    std::string out = replace_matches(dir.read("out.txt"), "[0-9]+ms", "Nms");
    EXPECT_NE(out.find("a-held responded in Nms\nc-kept responded in Nms\nprogram stopped\n"),
              std::string::npos)
        << parallel_checks << ":\n"
        << out;
    EXPECT_EQ(out.find("Notes error"), std::string::npos) << out;
  }
}

// A stop signal during a server's statistic check ends that check as a failure would, so a
// stop never waits for every slow statistic: one at a time, after the exchange in flight; with
// checks ahead, whose commands are in flight together, after the replies in hand.
TEST(StopDuringStatisticsTest, EndsTheCheckAfterTheExchangeInFlight) {
  struct Case {
    int parallel_checks;
    const char* stop_after;  // the line whose showing sends the stop
    const char* never;       // a statistic that the stop keeps from being shown
    std::size_t results;     // stat_result values at least: the empty first and those shown
  };
  // Each answer takes a second: one at a time, the stop, sent once S1 is shown, has three of
  // them to end the check before S5; ahead, the stop sent once the probe is shown comes while
  // all the commands wait for their answers, which come together a second later.
  for (const Case& c : {Case{1, "statistic S1 ", "statistic S5 ", 3},
                        Case{64, "slow responded in ", "statistic S1 ", 2}}) {
    SCOPED_TRACE(c.parallel_checks);
    TempDir dir;
    json stats = json::object();
    std::vector<std::string> items = {"add", "monitor.db", "server=slow", "status=1"};
    for (int i = 0; i < 10; ++i) {
      // Appended rather than "S" + to_string(i), which GCC 12 at -O3 takes for an oversized
      // copy.
      std::string name = "S";
      name += std::to_string(i);
      stats[name] = "500";
      items.push_back("stat_name=");
      items.back() += name;
    }
    for (int i = 0; i < 10; ++i) items.push_back(i == 0 ? "stat_value=100" : "stat_value=1000");
    for (int i = 0; i < 10; ++i) items.push_back("stat_compare=>");
    NotesSim sim(dir.file("farm.json"),
                 json{{"servers", {{"slow", {{"delay_ms", 1000}, {"stats", stats}}}}}}.dump());
    dir.write("notes.conf", "console_timeout_ms = 5000\nparallel_checks = " +
                                std::to_string(c.parallel_checks) + "\n[connections]\n* = " +
                                sim.address() + "\n");
    sentrel_admin(dir, {"init", "monitor.db"});
    sentrel_admin(dir, items);
    BackgroundMonitor monitor(dir, false, "60");
    ASSERT_TRUE(
        wait_until([&] { return dir.read("out.txt").find(c.stop_after) != std::string::npos; }));
    kill(monitor.pid(), SIGTERM);
    EXPECT_EQ(monitor.wait_exit(), 0);
    std::string out = dir.read("out.txt");
    EXPECT_NE(out.find("statistic could not be checked\nprogram stopped\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(c.never), std::string::npos) << "the check did not wait: " << out;
    json stored =
        json::parse(sentrel_admin(dir, {"show", "monitor.db", "slow", "--json"}))["items"];
    EXPECT_EQ(stored["status"]["values"], json({"1"})) << "not 66: the check did not end";
    std::vector<std::string> results = stored["stat_result"]["values"];
    EXPECT_GE(results.size(), c.results);
    if (results.size() > 1) {
      EXPECT_EQ(results[1], "500");
    }
  }
}

// A server with no address looks like any server that does not answer, on the console and in
// its alerts; standard error says why, once per run, in both paths and without a settings
// file at all.
TEST(NoAddressTest, SaidOncePerRunBesideTheUsualNotResponding) {
  struct Case {
    const char* settings;  // null: no notes.conf
    const char* why;
  };
  TempDir farm_dir;
  NotesSim sim(farm_dir.file("farm.json"), R"({"servers": {"mail1": {}}})");
  for (const Case& c :
       {Case{"parallel_checks = 1\n", "hub: no address in notes.conf [connections] (file "},
        Case{"parallel_checks = 64\n", "hub: no address in notes.conf [connections] (file "},
        Case{nullptr, "hub: no address: there is no settings file ("}}) {
    TempDir dir;
    if (c.settings)
      dir.write("notes.conf",
                std::string(c.settings) + "[connections]\nmail1 = " + sim.address() + "\n");
    sentrel_admin(dir, {"init", "monitor.db"});
    sentrel_admin(dir, {"add", "monitor.db", "server=hub", "status=1"});
    if (c.settings) sentrel_admin(dir, {"add", "monitor.db", "server=mail1", "status=1"});
    dir.write("serveralert.cmd", "#!/bin/sh\necho \"$@\" >> alerts.log\n", true);
    sentrel_admin(dir, {"set", "monitor.db", "hub", "cmd_enabled=1"});
    BackgroundMonitor monitor(dir, false);
    ASSERT_TRUE(wait_until([&] {
      std::string out = dir.read("out.txt");
      std::size_t first = out.find("Checking servers at ");
      return first != std::string::npos &&
             out.find("hub **not responding**", out.find("Checking servers at ", first + 1)) !=
                 std::string::npos;
    })) << dir.read("out.txt");
    kill(monitor.pid(), SIGTERM);
    EXPECT_EQ(monitor.wait_exit(), 0);
    std::string err = dir.read("err.txt");
    std::string file = dir.file("notes.conf");
    EXPECT_EQ(err, c.why + file + (c.settings ? ")\n" : " does not exist), so no [connections]\n"))
        << "two cycles, one line: " << err;
    if (c.settings) {
      EXPECT_NE(dir.read("out.txt").find("mail1 responded in "), std::string::npos);
    }
    EXPECT_TRUE(wait_until([&] { return !dir.read("alerts.log").empty(); }))
        << "the server alert runs as before";
  }
}

// A server of the test's own whose every console reply is 1,000,000 bytes ("  A = 5" and
// padding); a thread per connection, so that replies the monitor does not read yet wait in
// the sockets, not in this server.
class LongReplyServer {
 public:
  LongReplyServer() {
    listener_ = testing_support::listen_on_loopback(&port_, 4096);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~LongReplyServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int client : clients_) shutdown(client, SHUT_RDWR);
    }
    for (std::thread& thread : threads_) thread.join();
    for (int client : clients_) close(client);
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_all() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(client);
      threads_.emplace_back([client] { serve(client); });
    }
  }
  static void serve(int client) {
    std::string request;
    char byte = 0;
    while (recv(client, &byte, 1, 0) == 1 && byte != '\n') request.push_back(byte);
    std::string answer = "OK\n";
    if (request.rfind("CONSOLE ", 0) == 0) {
      std::string reply = "  A = 5\r\n";
      reply.resize(1000000, '.');
      answer = "REPLY " + std::to_string(reply.size()) + "\n" + reply;
    }
    for (std::size_t sent = 0; sent < answer.size();) {
      ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(client, SHUT_WR);
    while (recv(client, &byte, 1, 0) > 0) {
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
};

// The replies read ahead are bounded in bytes: behind a silent server that holds the cycle
// for its whole time-out, 1,023 slots run ahead, and each server's reply is 1 MB long.
TEST(ReadAheadMemoryTest, LongRepliesBehindASilentServerStayFarBelowTheirSum) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory hides the monitor's resident size";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's own memory hides the monitor's resident size";
#endif
#endif
  constexpr int kServers = 1200;  // 1.2 GB of replies in one cycle
  TempDir dir;
  LongReplyServer replies;
  int silent_port = 0;
  int silent = testing_support::listen_on_loopback(&silent_port);  // never accepts
  dir.write("notes.conf",
            // The probes wait behind a thousand 1 MiB replies: a loaded machine needs time.
            "probe_timeout_ms = 10000\nconsole_timeout_ms = 60000\n"
            "parallel_checks = 1024\n[connections]\na-silent = 127.0.0.1:" +
                std::to_string(silent_port) + "\n* = " + replies.address() + "\n");
  sentrel_admin(dir, {"init", "monitor.db"});
  testing_support::with_database(dir.path(), "monitor.db", [&](LNDatabase& db) {
    testing_support::add_server_document(db, {{"server", "a-silent"}, {"status", "1"}});
    for (int i = 0; i < kServers; ++i) {
      std::string name = "s";
      name += std::to_string(10000 + i);
      testing_support::add_server_document(db, {{"server", name},
                                                {"status", "1"},
                                                {"stat_name", "A"},
                                                {"stat_value", "10"},
                                                {"stat_compare", ">"}});
    }
  });
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "q", 1), 1);  // one cycle
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(input[0], 0);
    dup2(out, 1);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    setenv("NOTES_DATA", dir.path().c_str(), 1);
    execl(bin_path("sentrel").c_str(), "sentrel", "monitor.db", "1", nullptr);
    _exit(127);
  }
  close(input[0]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  close(input[1]);
  close(silent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string out = dir.read("out.txt");
  EXPECT_NE(out.find("a-silent **not responding**\n"), std::string::npos);
  EXPECT_EQ(static_cast<int>(std::count(out.begin(), out.end(), '[')), kServers)
      << "every statistic was read: " << out.substr(0, 2000);
  long peak_mib = usage.ru_maxrss / 1024;  // ru_maxrss is in KiB
  EXPECT_LT(peak_mib, 200) << "resident size at its peak";
  std::cerr << "peak resident size: " << peak_mib << " MiB" << std::endl;
}

}  // namespace
