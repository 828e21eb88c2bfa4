// A monitoring database that cannot grow (a full disk, a file size limit) or that another
// process holds locked: the run goes on (the lock is waited out until the stop), says on
// standard error what it could not store, and the file and every document in it stay whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "drills/drill_support.h"
#include "notes/notes_admin.h"

namespace {

using drills::Child;
using testing_support::NotesSim;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr int kServers = 20;

// Two digits, so that the view's order (by name) is the order of the numbers.
std::string server_name(int i) {
  return "db-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

// A small tmpfs mounted on `path` for the scope, where the machine lets us mount one.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    mkdir(path.c_str(), 0755);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=2m") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Fills what is left of the disk with the file "filler"; returns the bytes written.
  std::size_t fill() {
    int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t total = 0;
    std::string chunk(65536, 'f');
    for (std::size_t size = chunk.size(); fd >= 0 && size >= 512; size /= 8) {
      while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) total += size;
    }
    if (fd >= 0) close(fd);
    return total;
  }
  void unfill() { unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// The write lock of the file, held by a connection of SQLite itself with a write under way.
class ForeignWriter {
 public:
  explicit ForeignWriter(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 10000);
    held_ = sqlite3_exec(db_,
                         "BEGIN IMMEDIATE; INSERT OR REPLACE INTO sentrel_meta "
                         "VALUES('drill', 'a write under way')",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ForeignWriter() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  ForeignWriter(const ForeignWriter&) = delete;
  ForeignWriter& operator=(const ForeignWriter&) = delete;
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

enum class Fault { kFullDisk, kFileSizeLimit, kForeignLock };

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string error_line;  // the "Notes error: " line, empty when the run went on
  std::string err;
};

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(DatabaseFaultsDrill, RunGoesOnAndNothingIsDamaged) {
  struct Case {
    const char* what;
    Fault fault;
  };
  const Case cases[] = {{"full disk", Fault::kFullDisk},
                        {"file size limit", Fault::kFileSizeLimit},
                        {"foreign lock", Fault::kForeignLock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    TempDir dir;
    std::string data = dir.path();
    std::unique_ptr<SmallDisk> disk;
    if (c.fault == Fault::kFullDisk) {
      disk = std::make_unique<SmallDisk>(dir.file("disk"));
      if (!disk->mounted()) {
        // The file size limit below stands for the full disk on such machines.
        std::printf("[ drill    ] full disk: no tmpfs here (%s)\n", disk->error().c_str());
        continue;
      }
      data = dir.file("disk");
    }
    std::string farm = "{\"servers\": {";
    for (int i = 0; i < kServers; ++i) {
      farm += (i ? ", \"" : "\"") + server_name(i) + R"(": {"stats": {"Mem.Free": "42"}})";
    }
    NotesSim sim(dir.file("farm.json"), farm + "}}");
    {
      std::ofstream settings(data + "/notes.conf");
      // Under the file size limit one check at a time, so that each document is a store of
      // its own: the parallel cycle's grouped stores put a cycle in less room than it leaves.
      settings << "busy_timeout_ms = 200\n"
               << (c.fault == Fault::kFileSizeLimit ? "parallel_checks = 1\n" : "")
               << "[connections]\n* = " << sim.address() << "\n";
    }
    drills::Layer layer(data);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kServers; ++i) {
      ids.push_back(layer.add_before(
          server_name(i),
          {{"stat_name", "Mem.Free"}, {"stat_value", "10"}, {"stat_compare", "<"}}));
    }
    std::int64_t since = current_time().epoch_ms();
    Child::Options options;
    // Room in the write-ahead log (emptied after each cycle) for a few stores, not a cycle's.
    if (c.fault == Fault::kFileSizeLimit) {
      struct stat info;
      ASSERT_EQ(stat(layer.path().c_str(), &info), 0);
      options.file_size_limit = static_cast<std::uint64_t>(info.st_size) + 20000;
    }
    Outcome outcome;
    std::int64_t fault_ms = 0;
    {
      Child monitor(data, drills::sentrel_argv("monitor.db", 1), options);
      std::unique_ptr<ForeignWriter> lock;
      if (c.fault != Fault::kFileSizeLimit) {
        // The fault comes after a first whole cycle, while the monitor waits or checks again.
        ASSERT_TRUE(monitor.shows(server_name(kServers - 1) + " responded in")) << monitor.out();
        ASSERT_TRUE(wait_until([&] { return layer.read(ids.back()).check_ms > since; }));
        fault_ms = current_time().epoch_ms();
        if (disk) {
          std::printf("[ drill    ] full disk: %zu bytes of filler\n", disk->fill());
        } else {
          lock = std::make_unique<ForeignWriter>(layer.path());
          ASSERT_TRUE(lock->held());
        }
      }
      if (c.fault == Fault::kForeignLock) {
        // The next check's store waits for the lock, until the stop.
        int checked = monitor.count(" responded in ");
        EXPECT_TRUE(wait_until([&] { return monitor.count(" responded in ") > checked; }, 30000));
      } else {
        // Four more cycles, unless the run stops first.
        int cycles = monitor.count("Checking servers at ");
        EXPECT_TRUE(wait_until(
            [&] { return !monitor.running() || monitor.count("Checking servers at ") >= cycles + 4; },
            30000));
      }
      monitor.send_signal(SIGTERM);
      outcome.status = monitor.wait_exit(10000);
      outcome.out = monitor.out();
      outcome.err = monitor.err_tail(100000);
    }
    if (disk) disk->unfill();
    auto error_at = outcome.out.find("Notes error: ");
    if (error_at != std::string::npos)
      outcome.error_line =
          outcome.out.substr(error_at, outcome.out.find('\n', error_at) - error_at);

    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("program stopped\n")) << outcome.out;
    // Neither a lock, a full disk nor the file size limit ends the run.
    EXPECT_EQ(outcome.error_line, "") << outcome.out;
    if (c.fault == Fault::kForeignLock) {
      EXPECT_NE(outcome.err.find("the database stayed busy"), std::string::npos) << outcome.err;
    } else {
      // One line a cycle at most for the stores that found no room.
      int said = count_of(outcome.err, "could not be stored in this cycle");
      EXPECT_GE(said, 1) << outcome.err;
      EXPECT_LE(said, count_of(outcome.out, "Checking servers at ")) << outcome.err;
    }
    EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
    EXPECT_EQ(drills::note_count(layer.path()), kServers);
    for (std::int64_t id : ids) {
      drills::CheckState state = layer.read(id);
      EXPECT_EQ(drills::whole_problem(state, since), "") << "note " << id;
      if (c.fault == Fault::kForeignLock) {
        EXPECT_LE(state.modified_ms, fault_ms) << "note " << id << " was stored under the lock";
      }
    }
    std::printf("[ drill    ] %s: %s, %lld ms\n", c.what,
                outcome.error_line.empty() ? "the run went on" : outcome.error_line.c_str(),
                drills::elapsed_ms(started));
  }
}

// The monitor started on a disk that is already full, during an outage: it checks and pages
// as usual, the unanswered checks count on in memory (so the confirmed alert and its
// reminders go out although nothing can be stored), and once there is room again the kept
// results go in.
TEST(DatabaseFaultsDrill, AFullDiskFromTheStartStillPagesAndStoresOnceThereIsRoom) {
  TempDir dir;
  SmallDisk disk(dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here: " << disk.error();
  std::string data = dir.file("disk");
  NotesSim sim(dir.file("farm.json"), R"({"servers": {"mail1": {}, "dead": {"state": "down"}}})");
  {
    std::ofstream settings(data + "/notes.conf");
    settings << "alert_after_failures = 2\nbusy_timeout_ms = 200\n[connections]\n* = "
             << sim.address() << "\n";
  }
  std::string pages = dir.file("pages.log");  // beside the small disk, where there is room
  {
    std::ofstream command(data + "/serveralert.cmd");
    command << "#!/bin/sh\necho \"$1\" >> '" << pages << "'\n";
  }
  chmod((data + "/serveralert.cmd").c_str(), 0755);
  drills::Layer layer(data);
  std::int64_t mail1 = layer.add_before("mail1");
  std::int64_t dead = layer.add_before("dead", {{"cmd_enabled", "1"}});
  std::int64_t since = current_time().epoch_ms();
  std::printf("[ drill    ] full disk: %zu bytes of filler\n", disk.fill());
  auto page_count = [&] {
    std::ifstream in(pages);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += line == "dead";
    return lines;
  };

  Child monitor(data, drills::sentrel_argv("monitor.db", 1));
  // Checks 1 to 4 of "dead" unanswered: its alert waits for the second, then every check.
  ASSERT_TRUE(wait_until([&] { return monitor.count("Checking servers at ") >= 5; }, 30000))
      << monitor.out() << monitor.err_tail();
  EXPECT_TRUE(wait_until([&] { return page_count() >= 3; })) << page_count() << " pages";
  EXPECT_EQ(monitor.out().find("Notes error"), std::string::npos) << monitor.out();
  EXPECT_EQ(layer.read(dead).check_ms, drills::kOldCheckMs) << "stored on a full disk";
  std::string err = monitor.err_tail(100000);
  EXPECT_GE(count_of(err, "could not be stored in this cycle"), 3) << err;

  disk.unfill();
  ASSERT_TRUE(wait_until([&] { return layer.read(mail1).check_ms > since; }, 30000))
      << monitor.err_tail();
  int failed = 0;
  {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database_read_only(db);
    LNDocument doc;
    open_document_by_id(db, dead, doc);
    ItemValues counter = item_values(doc, "failed_checks");
    if (!counter.numbers.empty()) failed = static_cast<int>(counter.numbers[0]);
  }
  monitor.send_signal(SIGTERM);
  ASSERT_EQ(monitor.wait_exit(10000), 0);
  // The counter went on through the checks that could not be stored.
  EXPECT_GE(failed, 5);
  EXPECT_EQ(layer.read(dead).status, "99");
  EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
  std::printf("[ drill    ] full disk from the start: %d pages, failed_checks %d once stored\n",
              page_count(), failed);
}

}  // namespace
