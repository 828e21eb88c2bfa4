// Page records: kept with the store of their document, marked done, forgotten within bounds,
// and the files made before them.
#include "notes/page_records.h"

#include <sqlite3.h>

#include <set>

#include "notes/local/test_fixture.h"
#include "notes/notes_errors.h"

namespace {

PageRecord page(const std::string& id, const std::string& server = "mail1") {
  PageRecord record;
  record.id = id;
  record.decided_ms = 1767150000123;
  record.server = server;
  record.agent = "(Server Alert)";
  record.command = "serveralert.cmd " + server + " 9:05:03";
  record.message = "server";
  return record;
}

std::vector<std::string> ids_of(const std::vector<PageRecord>& pages) {
  std::vector<std::string> ids;
  for (const PageRecord& record : pages) ids.push_back(record.id);
  return ids;
}

// Runs SQL on the file through a connection of its own.
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string format_of(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM sentrel_meta WHERE key = 'format'", -1, &statement,
                     nullptr);
  std::string format;
  if (sqlite3_step(statement) == SQLITE_ROW)
    format = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return format;
}

// The file as the format before page records and the history made it.
constexpr const char* kToFormatOne =
    "DROP TABLE pages; DROP TABLE history_statistics; DROP TABLE history_recent; "
    "DROP TABLE history_raw; DROP TABLE history_hourly; DROP TABLE history_events; "
    "UPDATE sentrel_meta SET value = '1' WHERE key = 'format';";

TEST(PageIdTest, IdsAre128RandomBitsInHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 10000; ++i) {
    std::string id = new_page_id();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 10000u);
}

class PageRecordsTest : public NotesTest {
 protected:
  std::string status_of(std::int64_t id) {
    LNDocument doc = open_note(id);
    return text_of(doc, "status");
  }
  void set_status(LNDocument& doc, const char* value) {
    LNText list;
    append_text(list, value);
    add_item(doc, "status", list, 0, kItemReplace, kReserved);
  }
};

// A record is stored with its document's store or not at all, and pending until marked.
TEST_F(PageRecordsTest, APageIsRecordedInItsDocumentsStoreOrNotAtAll) {
  std::int64_t id = add_server({{"server", "mail1"}});
  LNDocument doc = open_note(id);
  set_status(doc, "99");
  store_document_with_pages(doc, {page("a1"), page("a2")}, {});
  EXPECT_EQ(status_of(id), "99");
  std::vector<PageRecord> pending = pending_pages(db_);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], page("a1"));
  EXPECT_EQ(ids_of(pending), (std::vector<std::string>{"a1", "a2"}));

  // An id recorded already fails the whole store: the document's change is not written.
  set_status(doc, "1");
  EXPECT_EQ(thrown_code([&] { store_document_with_pages(doc, {page("a3"), page("a1")}, {"a2"}); }),
            notes_error::kBadArgument);
  EXPECT_EQ(status_of(id), "99");
  EXPECT_EQ(ids_of(pending_pages(db_)), (std::vector<std::string>{"a1", "a2"}));

  // A document deleted meanwhile: no store, no record.
  std::int64_t gone_id = add_server({{"server", "gone"}});
  LNDocument gone = open_note(gone_id);
  LNDocument other = open_note(gone_id);
  remove_document(other);
  EXPECT_EQ(thrown_code([&] { store_document_with_pages(gone, {page("b1")}, {"a1"}); }),
            notes_error::kDocumentNotFound);
  EXPECT_EQ(page_record_counts(db_).pending, 2);

  // Marks ride along with a store; unknown ids are passed over.
  store_document_with_pages(doc, {page("c1")}, {"a1", "nobody"});
  EXPECT_EQ(ids_of(pending_pages(db_)), (std::vector<std::string>{"a2", "c1"}));
  mark_pages_done(db_, {"a2", "c1"});
  EXPECT_TRUE(pending_pages(db_).empty());
  EXPECT_EQ(page_record_counts(db_).done, 3);
}

// Done records are forgotten beyond the newest `count` and past `for_ms`; pending ones never.
TEST_F(PageRecordsTest, DoneRecordsAreForgottenWithinTheirBounds) {
  LNDocument doc = open_note(add_server({{"server", "mail1"}}));
  std::vector<PageRecord> pages;
  for (int i = 0; i < 30; ++i) pages.push_back(page("p" + std::to_string(i)));
  store_document_with_pages(doc, pages, {});
  std::vector<std::string> first_twenty;
  for (int i = 0; i < 20; ++i) first_twenty.push_back("p" + std::to_string(i));
  mark_pages_done(db_, first_twenty, DonePagesKept{5, 3600 * 1000});
  PageRecordCounts counts = page_record_counts(db_);
  EXPECT_EQ(counts.pending, 10);
  EXPECT_EQ(counts.done, 5);
  // The ones kept are the newest.
  mark_pages_done(db_, {"p29"}, DonePagesKept{2, 3600 * 1000});
  EXPECT_EQ(page_record_counts(db_).done, 2);
  EXPECT_EQ(pending_pages(db_).front().id, "p20");

  // By age: once the clock has moved past them, every done record goes.
  std::int64_t marked = current_time().epoch_ms();
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return current_time().epoch_ms() > marked + 2; }));
  mark_pages_done(db_, {}, DonePagesKept{100, 1});
  counts = page_record_counts(db_);
  EXPECT_EQ(counts.done, 0);
  EXPECT_EQ(counts.pending, 9);
}

// A file of the format before page records: read as it is when opened read-only, brought up to
// date in one transaction by a read-write open; a format after ours is refused, untouched.
TEST_F(PageRecordsTest, AFileOfTheFormatBeforePageRecordsIsReadAndUpgraded) {
  std::int64_t id = add_server({{"server", "mail1"}, {"status", "1"}});
  close_database(db_);
  const std::string path = dir_.file("monitor.db");
  run_sql(path, kToFormatOne);
  ASSERT_EQ(format_of(path), "1");

  LNDatabase reader;
  find_database("monitor.db", "", reader);
  open_database_read_only(reader);
  check_database(reader);
  EXPECT_TRUE(pending_pages(reader).empty());
  LNDocument doc;
  open_document_by_id(reader, id, doc);
  EXPECT_EQ(text_of(doc, "status"), "1");
  close_database(reader);
  EXPECT_EQ(format_of(path), "1");

  open_database(db_);
  EXPECT_EQ(format_of(path), "2");
  EXPECT_EQ(status_of(id), "1");
  store_document_with_pages(doc = open_note(id), {page("u1")}, {});
  EXPECT_EQ(ids_of(pending_pages(db_)), (std::vector<std::string>{"u1"}));
  check_database(db_);
  close_database(db_);

  run_sql(path, "UPDATE sentrel_meta SET value = '3' WHERE key = 'format'");
  EXPECT_EQ(thrown_code([&] { open_database(db_); }), notes_error::kNotADatabase);
  EXPECT_NE(message(notes_error::kNotADatabase).find("unknown format"), std::string::npos);
  EXPECT_EQ(format_of(path), "3");
  run_sql(path, "UPDATE sentrel_meta SET value = '2' WHERE key = 'format'");
  open_database(db_);  // for TearDown
}

// A copy made before page records, restored, comes in in the current format.
TEST_F(PageRecordsTest, ACopyOfTheFormatBeforePageRecordsIsRestoredUpToDate) {
  add_server({{"server", "mail1"}});
  backup_database(db_, "copy.db");
  run_sql(dir_.file("copy.db"), kToFormatOne);
  LNDocument doc = open_note(add_server({{"server", "mail2"}}));
  store_document_with_pages(doc, {page("r1")}, {});
  restore_database(db_, "copy.db");
  EXPECT_EQ(format_of(dir_.file("monitor.db")), "2");
  EXPECT_TRUE(pending_pages(db_).empty());  // the copy's, which had none
  doc = open_note(testing_support::add_server_document(db_, {{"server", "mail3"}}));
  store_document_with_pages(doc, {page("r2")}, {});
  EXPECT_EQ(ids_of(pending_pages(db_)), (std::vector<std::string>{"r2"}));
}

}  // namespace
