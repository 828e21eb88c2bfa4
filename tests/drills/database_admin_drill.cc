// Administration at the wrong moment: two sentrel-admin init of one file at once, and a full
// disk under the database.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>


#include "drills/drill_support.h"

namespace {

using testing_support::CommandResult;
using testing_support::TempDir;

CommandResult admin(const std::string& data, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), testing_support::bin_path("sentrel-admin"));
  return testing_support::run_command(arguments, "", {{"NOTES_DATA", data}}, 30000);
}

// Each round starts two init of a new file at once: exactly one reports it made, the other
// that it exists, and the file that the winner reported is there and whole.
TEST(DatabaseAdminDrill, TwoInitsOfOneFileAtOnceLoseNothing) {
  TempDir dir;
  const int rounds = drills::scaled(100);
  int losses = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string name = "race-" + std::to_string(round) + ".db";
    CommandResult first, second;
    std::thread other([&] { second = admin(dir.path(), {"init", name}); });
    first = admin(dir.path(), {"init", name});
    other.join();
    int made = (first.status == 0) + (second.status == 0);
    const CommandResult& loser = first.status == 0 ? second : first;
    bool refused = loser.err.find("database file already exists") != std::string::npos;
    bool whole = admin(dir.path(), {"check", name}).out == "ok\n";
    if ((made != 1 || !refused || !whole) && ++losses <= 5)
      ADD_FAILURE() << "round " << round << ": made " << made << ", " << first.err << " / "
                    << second.err;
  }
  EXPECT_EQ(losses, 0);
  std::printf("[ drill    ] %d rounds of two inits, losses: %d\n", rounds, losses);
}

// sentrel checks every second while the administrator restores a backup again and again: the
// monitor goes on without a Notes error, and the file stays whole.
TEST(DatabaseAdminDrill, RestoresUnderARunningMonitorKeepTheFileWhole) {
  TempDir dir;
  drills::Layer layer(dir.path());
  testing_support::NotesSim sim(dir.file("farm.json"),
                                R"({"servers": {"mail1": {"delay_ms": 30}, "mail2": {}}})");
  drills::write_settings(dir, "", "* = " + sim.address() + "\n");
  layer.add_before("mail1");
  layer.add_before("mail2");
  ASSERT_EQ(admin(dir.path(), {"backup", "monitor.db", "copy.db"}).status, 0);
  drills::Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 1));
  ASSERT_TRUE(monitor.shows("mail2 responded in")) << monitor.out();
  const int rounds = drills::scaled(40);
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    CommandResult restored = admin(dir.path(), {"restore", "monitor.db", "copy.db"});
    if (restored.status != 0 && ++failed <= 3) ADD_FAILURE() << restored.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + round % 7 * 20));
  }
  int cycles = monitor.count("Checking servers at ");
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return monitor.count("Checking servers at ") > cycles + 1; }, 30000));
  monitor.send_signal(SIGTERM);
  ASSERT_EQ(monitor.wait_exit(), 0);
  EXPECT_EQ(monitor.out().find("Notes error"), std::string::npos) << monitor.out();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
  EXPECT_EQ(admin(dir.path(), {"check", "monitor.db"}).out, "ok\n");
  std::printf("[ drill    ] %d restores under a running monitor, failures: %d\n", rounds, failed);
}

// During the wait between two cycles the administrator puts an earlier copy back over the
// database, by a copy in place or by a move: the next cycle checks the copy's servers, and
// show and SQLite itself read the copy with the monitor's new results, never another file's
// log. The monitor says so once on standard error, and the next add gets an id never given.
TEST(DatabaseAdminDrill, ACopyPutBackDuringTheWaitIsTheFileOfTheNextCycle) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "mv" : "cp");
    TempDir dir;
    drills::Layer layer(dir.path());
    testing_support::NotesSim sim(dir.file("farm.json"),
                                  R"({"servers": {"mail1": {}, "mail2": {}, "hub": {}, "edge": {}}})");
    drills::write_settings(dir, "", "* = " + sim.address() + "\n");
    std::int64_t mail1 = layer.add_before("mail1");
    layer.add_before("mail2");
    ASSERT_EQ(admin(dir.path(), {"backup", "monitor.db", "copy.db"}).status, 0);
    std::string hub = admin(dir.path(), {"add", "monitor.db", "server=hub", "status=1"}).out;
    std::string wal = layer.path() + "-wal";
    drills::Child monitor(dir.path(), drills::sentrel_argv("monitor.db", 3));
    ASSERT_TRUE(monitor.shows("hub responded in")) << monitor.out();
    // The cycle is over once its log is gone: the wait has begun.
    ASSERT_TRUE(testing_support::wait_until([&] { return access(wal.c_str(), F_OK) != 0; }))
        << "the monitor holds a log during its wait";
    ASSERT_EQ(monitor.count("Checking servers at "), 1) << monitor.out();
    std::int64_t put_back_ms = current_time().epoch_ms();
    if (moved) {
      ASSERT_EQ(std::rename(dir.file("copy.db").c_str(), layer.path().c_str()), 0);
    } else {
      std::ofstream(layer.path(), std::ios::binary | std::ios::trunc) << dir.read("copy.db");
    }
    ASSERT_TRUE(testing_support::wait_until([&] { return monitor.count("mail2 responded") == 2; }))
        << monitor.out();
    ASSERT_TRUE(testing_support::wait_until([&] { return access(wal.c_str(), F_OK) != 0; }));
    std::string second_cycle = monitor.out().substr(monitor.out().rfind("Checking servers at "));
    EXPECT_EQ(second_cycle.find("hub"), std::string::npos) << second_cycle;

    EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
    EXPECT_EQ(drills::note_count(layer.path()), 2);
    EXPECT_GT(layer.read(mail1).check_ms, put_back_ms) << "the copy did not get the results";
    CommandResult shown = admin(dir.path(), {"show", "monitor.db"});
    EXPECT_NE(shown.out.find("mail2"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("hub"), std::string::npos) << shown.out;
    std::string next = admin(dir.path(), {"add", "monitor.db", "server=edge"}).out;
    EXPECT_GT(std::stoll(next), std::stoll(hub)) << "a note id given again";

    ASSERT_TRUE(monitor.shows("edge responded in", 10000)) << monitor.out();
    monitor.send_signal(SIGTERM);
    ASSERT_EQ(monitor.wait_exit(), 0);
    EXPECT_EQ(monitor.out().find("Notes error"), std::string::npos) << monitor.out();
    std::string err = monitor.err_tail();
    const std::string said = "database file changed between cycles";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
  }
}

// In a mount namespace of its own, a child fills a small file system under the database: the
// write that finds no room says the disk is full, nothing stored is lost, and show and check
// still read the database. Skipped where no file system can be mounted.
TEST(DatabaseAdminDrill, AFullDiskSaysSoAndShowStillReads) {
  TempDir dir;
  std::string mount_point = dir.file("small");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto report = [&](const std::string& text, int status) {
      if (write(pipe_fds[1], text.data(), text.size()) < 0) _exit(3);
      _exit(status);
    };
    mkdir(mount_point.c_str(), 0700);
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      report("no mount namespace", 2);
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0)
      report("tmpfs cannot be mounted", 2);
    if (admin(mount_point, {"init", "m.db"}).status != 0) report("init failed", 1);
    if (admin(mount_point, {"add", "m.db", "server=mail1", "status=1"}).status != 0)
      report("add failed", 1);
    {
      std::ofstream fill(mount_point + "/fill", std::ios::binary);
      std::string block(4096, 'f');
      while (fill.write(block.data(), block.size())) {
      }
    }
    std::string full_error;
    for (int i = 0; i < 200 && full_error.empty(); ++i) {
      // Built by appending: GCC 12 at -O3 takes "text" + std::string inside this list for
      // a copy out of bounds (-Warray-bounds).
      std::string server = "server=x";
      server.append(std::to_string(i));
      std::string big = "big=";
      big.append(3000, 'x');
      CommandResult added = admin(mount_point, {"add", "m.db", server, big});
      if (added.status != 0) full_error = added.err;
    }
    if (full_error.find("disk or file system of the database is full") == std::string::npos)
      report("the failed write said: " + full_error, 1);
    CommandResult shown = admin(mount_point, {"show", "m.db"});
    if (shown.status != 0 || shown.out.find("mail1") == std::string::npos)
      report("show failed: " + shown.err, 1);
    CommandResult checked = admin(mount_point, {"check", "m.db"});
    if (checked.out != "ok\n") report("check failed: " + checked.err, 1);
    report(full_error, 0);
  }
  close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  std::printf("[ drill    ] full disk: %s", said.c_str());
}

}  // namespace
