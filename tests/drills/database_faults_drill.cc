// A monitoring database that cannot grow (a full disk, a file size limit) or that another
// process holds locked: the run either goes on or stops with "Notes error: " and its text and
// "program stopped", and the file and every document in it stay whole.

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

std::uint64_t file_size(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

enum class Fault { kFullDisk, kFileSizeLimit, kForeignLock };

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string error_line;  // the "Notes error: " line, empty when the run went on
};

TEST(DatabaseFaultsDrill, RunGoesOnOrStopsWithTheNotesErrorAndNothingIsDamaged) {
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
      settings << "busy_timeout_ms = 200\n[connections]\n* = " << sim.address() << "\n";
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
    // Room for about one cycle of stores in the write-ahead log, not for two.
    if (c.fault == Fault::kFileSizeLimit)
      options.file_size_limit = file_size(layer.path()) + 200000;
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
      // Four more cycles, unless the run stops first.
      int cycles = monitor.count("Checking servers at ");
      wait_until(
          [&] { return !monitor.running() || monitor.count("Checking servers at ") >= cycles + 4; },
          30000);
      monitor.send_signal(SIGTERM);
      outcome.status = monitor.wait_exit(10000);
      outcome.out = monitor.out();
    }
    if (disk) disk->unfill();
    auto error_at = outcome.out.find("Notes error: ");
    if (error_at != std::string::npos)
      outcome.error_line =
          outcome.out.substr(error_at, outcome.out.find('\n', error_at) - error_at);

    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("program stopped\n")) << outcome.out;
    if (!outcome.error_line.empty()) {
      EXPECT_TRUE(outcome.out.ends_with(outcome.error_line + "\nprogram stopped\n")) << outcome.out;
      EXPECT_GT(outcome.error_line.size(), std::strlen("Notes error: ")) << "an error without text";
    }
    if (c.fault == Fault::kForeignLock) {
      EXPECT_TRUE(outcome.error_line.starts_with("Notes error: database is busy")) << outcome.out;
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

}  // namespace
