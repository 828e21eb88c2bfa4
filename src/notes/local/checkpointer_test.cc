#include "notes/local/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "notes/local/test_fixture.h"

namespace {

using notes_local::Checkpointer;

// The log's pages at 4 KiB pages: each frame is a page and its 24-byte header.
std::uintmax_t log_pages(const std::string& path) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(path + "-wal", error);
  return error ? 0 : size / (4096 + 24);
}

// Stores `count` changes of one document, one store each, and gives the largest size the
// log had after a store.
std::uintmax_t store_changes(LNDocument& doc, int count, const std::string& path) {
  std::uintmax_t largest = 0;
  for (int i = 0; i < count; ++i) {
    LNText value;
    read_text_item(doc, "server_response_ms", value);
    set_text(value, std::to_string(i), kSetTextFlags);
    store_document(doc, kNoOptions);
    largest = std::max(largest, log_pages(path));
  }
  return largest;
}

// The first value of item `name` of note `id` as another program reads the file.
std::string stored_text(const std::string& path, std::int64_t id, const char* name) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(raw, "SELECT first_text FROM items WHERE note_id = ? AND name = ?", -1,
                     &row, nullptr);
  sqlite3_bind_int64(row, 1, id);
  sqlite3_bind_text(row, 2, name, -1, SQLITE_STATIC);
  std::string text;
  if (sqlite3_step(row) == SQLITE_ROW)
    text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
  sqlite3_finalize(row);
  sqlite3_close(raw);
  return text;
}

// Checkpoints run beside the monitor's stores; the log still starts again, so that it stays
// bounded however many stores follow one another, and every store is in the file.
TEST_F(NotesTest, TheLogStaysBoundedThroughStoreAfterStore) {
  std::string path = dir_.file("monitor.db");
  std::int64_t id = add_server({{"server", "mail1"}, {"server_response_ms", ""}});
  LNDocument doc = open_note(id);
  std::uintmax_t largest = store_changes(doc, 3 * Checkpointer::kLogLimit, path);
  EXPECT_LE(largest, 2u * Checkpointer::kLogLimit + 16);
  EXPECT_EQ(stored_text(path, id, "server_response_ms"),
            std::to_string(3 * Checkpointer::kLogLimit - 1));
}

// A reader of an older moment (an administrator's long read) keeps the log from starting
// again: the stores go on all the same, and once it ends the log starts again.
TEST_F(NotesTest, AReaderOfAnOlderMomentHoldsTheLogBackButNoStore) {
  std::string path = dir_.file("monitor.db");
  std::int64_t id = add_server({{"server", "mail1"}, {"server_response_ms", ""}});
  LNDocument doc = open_note(id);
  store_changes(doc, 10, path);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM items", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::uintmax_t held = store_changes(doc, 2 * Checkpointer::kLogLimit + 500, path);
  EXPECT_GT(held, 2u * Checkpointer::kLogLimit);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  store_changes(doc, 10, path);
  // The log holds only the stores since it started again (PRAGMA wal_checkpoint gives the
  // pages in the log second).
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA wal_checkpoint(PASSIVE)", -1, &row, nullptr);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_LT(sqlite3_column_int(row, 1), 16);
  sqlite3_finalize(row);
  sqlite3_close(raw);
  EXPECT_EQ(stored_text(path, id, "server_response_ms"), "9");
}

void run_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  sqlite3_free(message);
}

// A file moved over the path between the writer's open and the checkpoints' own: their
// connection must not take the writer's log and its index for the other file's, and so
// copy the writer's pages into the file moved there.
TEST(CheckpointerTest, AFileMovedOverThePathGetsNoneOfTheWritersLog) {
  testing_support::TempDir dir;
  std::string path = dir.file("monitor.db");
  std::string other = dir.file("copy.db");
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &copy), SQLITE_OK);
  run_sql(copy, "PRAGMA journal_mode=WAL; CREATE TABLE kept(x); INSERT INTO kept VALUES(1)");
  sqlite3_close(copy);
  std::string before = dir.read("copy.db");

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  run_sql(writer,
          "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE written(y); "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
          "INSERT INTO written SELECT randomblob(2000) FROM n");
  platform::FileIdentity opened;
  ASSERT_TRUE(platform::file_identity(path, &opened));
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  std::filesystem::create_hard_link(path, other);  // the copy stays at hand
  { Checkpointer checkpointer(writer, path, opened); }
  // The writer goes on with its own log and index.
  run_sql(writer, "INSERT INTO written VALUES(1)");
  sqlite3_stmt* row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer, "SELECT count(*) FROM written", -1, &row, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(row, 0), 51);
  sqlite3_finalize(row);
  sqlite3_close(writer);
  EXPECT_TRUE(dir.read("copy.db") == before) << "the writer's pages went into the copy";
}

}  // namespace
