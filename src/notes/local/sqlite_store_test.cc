// The SQLite file's store as files on the disk: the modes it makes them with, and what a
// reader leaves beside them.
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
