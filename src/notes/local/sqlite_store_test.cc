// The SQLite file's store as files on the disk: the modes it makes them with, and what a
// reader leaves beside them.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "notes/local/test_fixture.h"
#include "notes/notes_errors.h"

namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The permission bits of the file at `path`, or -1 when there is none.
int mode_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Sets the process's umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// A database, its log and index while it is open, and a backup of it are made readable and
// writable by the owner and the group at most, less the umask: never by everyone, since the
// agents' programs and arguments are inside.
TEST_F(NotesTest, FilesAreMadeForTheOwnerAndGroupLessTheUmask) {
  FILE_STORE_ONLY();
  struct Case {
    mode_t umask;
    int mode;
  };
  for (const Case& c : {Case{0, 0660}, Case{022, 0640}, Case{077, 0600}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    std::string name = "u" + std::to_string(c.umask) + ".db";
    std::string copy = "copy-" + name;
    {
      ScopedUmask mask(c.umask);
      create_database(name.c_str());
      LNDatabase db;
      find_database(name.c_str(), "", db);
      open_database(db);
      LNDocument doc;
      create_document(db, doc);
      store_document(doc, kNoOptions);
      for (const char* end : {"", "-wal", "-shm"})
        EXPECT_EQ(mode_of(dir_.file(name + end)), c.mode) << std::oct << end;
      backup_database(db, copy.c_str());
      close_database(db);
    }
    EXPECT_EQ(mode_of(dir_.file(name)), c.mode);
    EXPECT_EQ(mode_of(dir_.file(copy)), c.mode);
  }
}

// sqlite3's readers make the log and its index when there are none, and leave them: a
// read-only use of a database that no one else has open leaves none behind; one that
// another connection has open leaves that connection's files alone.
TEST_F(NotesTest, AReaderLeavesNoLogBehindWhenNoOneElseHasTheFileOpen) {
  FILE_STORE_ONLY();
  testing_support::add_server_document(db_, {{"server", "mail1"}});
  close_database(db_);
  const std::string path = dir_.file("monitor.db");
  ASSERT_FALSE(exists(path + "-wal"));
  auto read = [&] {
    LNDatabase reader;
    find_database("monitor.db", "", reader);
    open_database_read_only(reader);
    check_database(reader);
    LNViewFolder view;
    open_view(reader, "(servers)", view);
    refresh_view(view, kNoOptions);
    EXPECT_EQ(view_entry_count(view), 1u);
    close_database(reader);
  };
  read();
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));

  find_database("monitor.db", "", db_);
  open_database(db_);
  testing_support::add_server_document(db_, {{"server", "mail2"}});
  ASSERT_TRUE(exists(path + "-wal"));
  {
    LNDatabase reader;
    find_database("monitor.db", "", reader);
    open_database_read_only(reader);
    check_database(reader);
    close_database(reader);
  }
  EXPECT_TRUE(exists(path + "-wal")) << "the writer's log was taken from under it";
  EXPECT_TRUE(exists(path + "-shm"));
  close_database(db_);
  EXPECT_FALSE(exists(path + "-wal"));
}

// busy_timeout_ms is short so that a wait past it shows quickly.
class ExclusiveLockTest : public NotesTest {
 protected:
  ExclusiveLockTest() { settings_ = "busy_timeout_ms = 50\n"; }

  // Another connection takes the whole file in exclusive locking mode, with a write: no
  // other connection may read it until that one closes.
  void hold_exclusive_lock() {
    ASSERT_EQ(sqlite3_open(dir_.file("monitor.db").c_str(), &other_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other_,
                           "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; "
                           "INSERT INTO notes DEFAULT VALUES; COMMIT",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other_);
  }
  void TearDown() override {
    if (other_) sqlite3_close(other_);
    NotesTest::TearDown();
  }

  sqlite3* other_ = nullptr;
};

// With a stop set (the monitor's key and signals), a read that meets an exclusive lock waits
// past the busy time-out until the lock is let go, and says so once; the stop ends the wait.
// Without one (sentrel-admin) the read fails at the time-out, and a store's wait for the
// write lock ends at the time-out even with a stop, for its caller to try again.
TEST_F(ExclusiveLockTest, AReadWaitsOutTheLockUntilItIsFreeOrTheStopComes) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}});
  close_database(db_);

  // The lock is let go once the read has waited ten times the time-out, not before.
  std::atomic<bool> release{false};
  std::atomic<int> asked{0};
  auto waiting_since = std::chrono::steady_clock::now();
  find_database("monitor.db", "", db_);
  set_busy_stop(db_, [&] {
    if (asked++ == 0) waiting_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - waiting_since > std::chrono::milliseconds(500))
      release = true;
    return false;
  });
  hold_exclusive_lock();
  std::thread owner([&] {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!release && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sqlite3_close(other_);
    other_ = nullptr;
  });
  testing::internal::CaptureStderr();
  LNDocument doc;
  unsigned long code = thrown_code([&] {
    open_database(db_);  // the monitor's open at each cycle
    doc = open_note(id);
  });
  std::string said = testing::internal::GetCapturedStderr();
  owner.join();
  ASSERT_EQ(code, 0u) << message(code);
  EXPECT_TRUE(release) << "the read did not wait for the lock";
  EXPECT_EQ(text_of(doc, "status"), "1");
  EXPECT_EQ(said, dir_.file("monitor.db") +
                      ": the database is busy (a lock held by another process) for 0.05 s; "
                      "reading waits until it is free (a key or a stop signal ends the wait)\n");
  close_document(doc);
  close_database(db_);

  // The stop ends the wait, and says how long it was.
  std::atomic<bool> stop{false};
  find_database("monitor.db", "", db_);
  set_busy_stop(db_, [&] { return stop.load(); });
  hold_exclusive_lock();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  testing::internal::CaptureStderr();
  code = thrown_code([&] { open_database(db_); });
  said = testing::internal::GetCapturedStderr();
  stopper.join();
  EXPECT_EQ(code, notes_error::kDatabaseBusy);
  EXPECT_NE(said.find("stayed busy (a lock held by another process) for "), std::string::npos)
      << said;
  EXPECT_NE(said.find(" s until the stop"), std::string::npos) << said;

  // Without a stop, a read fails at the time-out.
  set_busy_stop(db_, {});
  EXPECT_EQ(thrown_code([&] { open_database(db_); }), notes_error::kDatabaseBusy);
  sqlite3_close(other_);
  other_ = nullptr;

  // A store's wait for the write lock ends at the time-out, stop or not.
  stop = false;
  set_busy_stop(db_, [&] { return stop.load(); });
  open_database(db_);
  LNDocument store = open_note(id);
  ASSERT_EQ(sqlite3_open(dir_.file("monitor.db").c_str(), &other_), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown_code([&] { store_document(store, kNoOptions); }), notes_error::kDatabaseBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace

namespace {

// Writes one change to the database file at `path` through a connection of SQLite's own that
// never checkpoints, and copies the log it leaves to `log_copy` while the change is in it.
void change_keeping_log(const std::string& path, const std::string& log_copy) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "PRAGMA wal_autocheckpoint = 0; INSERT INTO sentrel_meta (key, value) "
                         "VALUES ('a change', 'in the log')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::filesystem::copy_file(path + "-wal", log_copy,
                             std::filesystem::copy_options::overwrite_existing);
  sqlite3_close(raw);
}

std::vector<std::string> set_aside_logs(const testing_support::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.find("-wal.not-of-this-database-") != std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace

// A log moved over the database's own before it is opened. Another database's log, with which
// the file reads as damaged, is named and set aside beside it (never removed), and the file is
// whole without it; a log that leaves the file whole (here an older log of the same database)
// cannot be told from the file's own, and is replayed as SQLite would.
TEST_F(NotesTest, ALogOfAnotherDatabaseIsSetAsideRatherThanCalledDamage) {
  FILE_STORE_ONLY();
  close_database(db_);
  // The database: many documents, so that a small database's log cuts its tree.
  {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    for (int i = 0; i < 300; ++i)
      testing_support::add_server_document(
          db, {{"server", "mail" + std::to_string(i)}, {"stat_name", std::string(200, 'n')}});
    close_database(db);
  }
  create_database("other.db");
  change_keeping_log(dir_.file("other.db"), dir_.file("other.log"));
  std::string foreign = dir_.read("other.log");
  dir_.write("monitor.db-wal", foreign);

  testing::internal::CaptureStderr();
  LNDatabase db;
  find_database("monitor.db", "", db);
  open_database(db);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NO_THROW(check_database(db));
  LNDocument last;
  EXPECT_NO_THROW(open_document_by_id(db, 300, last));
  close_database(db);
  std::vector<std::string> aside = set_aside_logs(dir_);
  ASSERT_EQ(aside.size(), 1u) << err;
  EXPECT_EQ(dir_.read(aside[0]), foreign);
  EXPECT_EQ(err, dir_.file("monitor.db-wal") + " is not the log of " + dir_.file("monitor.db") +
                     " (the file is whole without it and damaged with it): set aside as " +
                     dir_.file(aside[0]) + ", not replayed; " + dir_.file("monitor.db") +
                     " is opened without it\n");

  // An older log of the same database: its frames are pages of this file.
  std::filesystem::remove(dir_.file(aside[0]));
  change_keeping_log(dir_.file("monitor.db"), dir_.file("older.log"));
  dir_.write("monitor.db-wal", dir_.read("older.log"));
  testing::internal::CaptureStderr();
  find_database("monitor.db", "", db);
  open_database(db);
  EXPECT_NO_THROW(check_database(db));
  close_database(db);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(set_aside_logs(dir_), std::vector<std::string>{});
  find_database("monitor.db", "", db_);
  open_database(db_);
}
