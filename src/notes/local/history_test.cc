// The history in a real database file: recorded with the stores, rolled up, pruned, read back,
// and an older file upgraded.
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "notes/local/settings.h"
#include "notes/local/test_fixture.h"
#include "notes/notes_errors.h"
#include "notes/notes_history.h"

namespace {

constexpr std::int64_t kHour = 3600000;
// 2026-12-01T00:00:00Z, an hour's start.
constexpr std::int64_t kStart = 1796083200000;

HistoryCheck check_at(std::int64_t note, std::int64_t at_ms, std::string status,
                      std::optional<std::uint32_t> response,
                      std::vector<HistoryValue> values = {}) {
  return HistoryCheck{note, LNDatetime(at_ms), std::move(status), response, std::move(values)};
}

class HistoryTest : public NotesTest {
 protected:
  HistoryReader reader() { return HistoryReader(database_path(db_)); }
  std::vector<HistoryCheck> all_results(std::int64_t note) {
    return reader().results(note, LNDatetime(0), LNDatetime(kStart + 1000 * kHour));
  }
  std::vector<HistoryEvent> all_events(std::int64_t note) {
    return reader().events(note, LNDatetime(0), LNDatetime(kStart + 1000 * kHour));
  }
  // Stores the document of `note` unchanged but for one item, which carries what is recorded.
  void store_note(std::int64_t note) {
    LNDocument doc = open_note(note);
    LNText list;
    read_text_item(doc, "touched", list);
    set_text(list, "yes", kSetTextFlags);
    store_document(doc, kNoOptions);
  }
  std::int64_t count_rows(const char* table) {
    std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (on_postgres()) return std::stoll(other_session_text(sql));
    sqlite3* db = nullptr;
    sqlite3_open_v2(database_path(db_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    sqlite3_step(statement);
    std::int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
  }
};

// A check goes into the file with the store that follows it, and an event only when the
// state changed; a server that is not watched gets its event without a result.
TEST_F(HistoryTest, ChecksGoWithTheNextStoreAndEventsMarkChanges) {
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  record_check(db_, check_at(note, kStart + 1000, "1", 12, {{"users", 40}, {"load", 0.25}}));
  EXPECT_TRUE(all_results(note).empty()) << "nothing is written before a store";
  store_note(note);
  record_check(db_, check_at(note, kStart + 61000, "1", 15, {{"users", 41}}));
  record_check(db_, check_at(note, kStart + 121000, "99", std::nullopt));
  record_check(db_, check_at(note, kStart + 181000, "99", std::nullopt));
  record_state(db_, note, LNDatetime(kStart + 241000), "0");
  store_note(note);

  std::vector<HistoryCheck> results = all_results(note);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], check_at(note, kStart + 1000, "1", 12, {{"users", 40}, {"load", 0.25}}));
  EXPECT_EQ(results[2], check_at(note, kStart + 121000, "99", std::nullopt));
  std::vector<HistoryEvent> expected = {{LNDatetime(kStart + 1000), "1"},
                                        {LNDatetime(kStart + 121000), "99"},
                                        {LNDatetime(kStart + 241000), "0"}};
  EXPECT_EQ(all_events(note), expected);
  // A span gives its own results and starts from the state the server was in.
  auto span = reader().events(note, LNDatetime(kStart + 200000), LNDatetime(kStart + kHour));
  EXPECT_EQ(span, (std::vector<HistoryEvent>{{LNDatetime(kStart + 121000), "99"},
                                             {LNDatetime(kStart + 241000), "0"}}));
  EXPECT_EQ(reader().results(note, LNDatetime(kStart + 61000), LNDatetime(kStart + 121000)).size(),
            1u);
}

// An ended hour is rolled up and its results packed, and both read back as they were; the
// current hour stays raw, and its figures are made from the results when asked.
TEST_F(HistoryTest, AnEndedHourIsRolledUpAndStillReadsRaw) {
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  // Awkward values: fractions, negatives, huge and tiny numbers, a status that is no code.
  std::vector<HistoryCheck> checks = {
      check_at(note, kStart + 0, "1", 10, {{"users", 5}, {"ratio", -0.125}}),
      check_at(note, kStart + 600000, "66", 30, {{"users", 1e300}, {"ratio", 1e-300}}),
      check_at(note, kStart + 1200000, "99", std::nullopt),
      check_at(note, kStart + 1800000, "007 odd", 20, {{"users", -123456789012}}),
      check_at(note, kStart + kHour + 5000, "1", 8),
  };
  for (const auto& check : checks) record_check(db_, check);
  HistoryUpkeep upkeep = keep_history(db_, LNDatetime(kStart + kHour + 60000), 5000);
  EXPECT_TRUE(upkeep.finished);
  EXPECT_EQ(upkeep.written, 5);
  EXPECT_EQ(upkeep.rolled_up, 4);
  EXPECT_EQ(count_rows("history_recent"), 1);
  EXPECT_EQ(count_rows("history_raw"), 1);
  EXPECT_EQ(all_results(note), checks);

  std::vector<HistoryHour> hours =
      reader().hours(note, LNDatetime(kStart), LNDatetime(kStart + 2 * kHour));
  ASSERT_EQ(hours.size(), 2u);
  const HistoryHour& first = hours[0];
  EXPECT_EQ(first.start.epoch_ms(), kStart);
  EXPECT_EQ(first.checks, 4);
  EXPECT_EQ(first.answered, 3);
  EXPECT_DOUBLE_EQ(first.least_ms, 10);
  EXPECT_DOUBLE_EQ(first.mean_ms, 20);
  EXPECT_DOUBLE_EQ(first.greatest_ms, 30);
  // Four results 10 minutes apart: each holds 10 minutes, the last until twice the mean gap.
  EXPECT_EQ(first.covered_ms, 3 * 600000 + 1200000);
  EXPECT_EQ(first.up_ms, 2 * 600000 + 1200000);
  ASSERT_EQ(first.statistics.size(), 2u);
  EXPECT_EQ(first.statistics[0].name, "users");
  EXPECT_EQ(first.statistics[0].count, 3);
  EXPECT_DOUBLE_EQ(first.statistics[0].least, -123456789012);
  EXPECT_DOUBLE_EQ(first.statistics[0].greatest, 1e300);
  EXPECT_EQ(hours[1].checks, 1) << "the hour under way, from its results";
  // Nothing more to do until the next hour ends.
  EXPECT_EQ(keep_history(db_, LNDatetime(kStart + kHour + 120000), 5000).rolled_up, 0);
}

// What ages out goes: raw results after history_raw_hours (their rollups stay), rollups and
// events after history_days, but never a server's latest event.
TEST_F(HistoryTest, PruningKeepsTheTiers) {
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  std::vector<HistoryCheck> checks;
  // Three days, a check every 10 minutes; down for the first hour.
  for (std::int64_t at = kStart; at < kStart + 72 * kHour; at += 600000)
    checks.push_back(at < kStart + kHour ? check_at(note, at, "99", std::nullopt)
                                         : check_at(note, at, "1", 5));
  const LNDatetime filled(kStart + 72 * kHour);
  fill_history(db_, checks, filled);
  EXPECT_EQ(count_rows("history_raw"), 48) << "the default 48 hours";
  EXPECT_EQ(count_rows("history_hourly"), 72);
  EXPECT_EQ(reader().results(note, LNDatetime(kStart), filled).size(), 48u * 6);

  // 400 days after the last check only the latest event is left.
  const LNDatetime later(kStart + 404LL * 24 * kHour);
  HistoryUpkeep upkeep = keep_history(db_, later, 10000);
  EXPECT_TRUE(upkeep.finished);
  EXPECT_EQ(upkeep.pruned, 48 + 72 + 1);
  EXPECT_EQ(count_rows("history_raw"), 0);
  EXPECT_EQ(count_rows("history_hourly"), 0);
  EXPECT_EQ(all_events(note), (std::vector<HistoryEvent>{{LNDatetime(kStart + kHour), "1"}}));
}

// history = off records nothing; the settings are checked as the others are.
class HistoryOffTest : public HistoryTest {
 protected:
  void SetUp() override {
    settings_ = "history = off\nhistory_raw_hours = 2\nhistory_days = 1\n";
    HistoryTest::SetUp();
  }
};

TEST_F(HistoryOffTest, RecordsNothing) {
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  EXPECT_FALSE(history_recording());
  record_check(db_, check_at(note, kStart, "1", 3));
  store_note(note);
  EXPECT_TRUE(all_results(note).empty());
  EXPECT_TRUE(all_events(note).empty());
}

TEST(HistorySettings, BadValuesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"history = maybe\n", "notes.conf:1: 'history' must be on or off, got 'maybe'"},
      {"history_raw_hours = 0\n",
       "notes.conf:1: 'history_raw_hours' must be a whole number of hours from 1 to 8784, got '0'"},
      {"history_days = 36601\n",
       "notes.conf:1: 'history_days' must be a whole number of days from 1 to 36600, got '36601'"},
      {"history_days = 1\nhistory_raw_hours = 25\n",
       "notes.conf:2: 'history_raw_hours' (25) must be at most the hours of 'history_days' (24)"},
  };
  for (const Case& c : cases) {
    notes_local::Settings settings;
    std::vector<std::string> errors;
    EXPECT_FALSE(notes_local::parse_settings(c.text, "notes.conf", &settings, &errors)) << c.text;
    EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.text;
  }
  notes_local::Settings settings;
  std::vector<std::string> errors;
  ASSERT_TRUE(
      notes_local::parse_settings("history = off\nhistory_raw_hours = 24\nhistory_days = 1\n",
                                  "notes.conf", &settings, &errors));
  EXPECT_FALSE(settings.history);
  EXPECT_EQ(settings.history_raw_hours, 24);
  EXPECT_EQ(settings.history_days, 1);
}

// A file made before history was kept (or page records): read as it is by a read-only open (an
// empty history), upgraded by a read-write one, in one go, keeping its documents.
TEST_F(HistoryTest, AnOlderFileIsUpgradedByAReadWriteOpen) {
  FILE_STORE_ONLY();
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  close_database(db_);
  const std::string path = dir_.path() + "/monitor.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "DROP TABLE history_statistics; DROP TABLE history_recent; DROP TABLE history_raw; "
        "DROP TABLE history_hourly; DROP TABLE history_events; DROP TABLE pages; "
        "UPDATE sentrel_meta SET value = '1' WHERE key = 'format';";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  LNDatabase old;
  find_database("monitor.db", "", old);
  open_database_read_only(old);
  EXPECT_TRUE(HistoryReader(path).results(note, LNDatetime(0), LNDatetime(kStart)).empty());
  EXPECT_EQ(count_rows("sentrel_meta WHERE value = '1'"), 1) << "a reader changes nothing";
  close_database(old);

  open_database(db_);
  EXPECT_EQ(count_rows("sentrel_meta WHERE key = 'format' AND value = '2'"), 1);
  record_check(db_, check_at(note, kStart, "1", 3));
  store_note(note);
  EXPECT_EQ(all_results(note).size(), 1u);
  LNDocument doc = open_note(note);
  EXPECT_EQ(text_of(doc, "server"), "mail1");
}

// A backup carries the history, and a restore puts it back with the documents.
TEST_F(HistoryTest, BackupAndRestoreCarryTheHistory) {
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  record_check(db_, check_at(note, kStart, "1", 3));
  store_note(note);
  backup_database(db_, "copy.db");
  record_check(db_, check_at(note, kStart + 60000, "99", std::nullopt));
  store_note(note);
  ASSERT_EQ(all_results(note).size(), 2u);
  restore_database(db_, "copy.db");
  EXPECT_EQ(all_results(note), (std::vector<HistoryCheck>{check_at(note, kStart, "1", 3)}));
}

// The latest change of state that each check is compared with is known between stores, not
// read back, and stays right: a write transaction ended without its commit gives its states
// back to the next store, and a restore (through this handle, or by another writer while the
// database is open here) brings back the copy's latest state.
TEST_F(HistoryTest, TheLatestStateComparedWithFollowsRollbacksAndRestores) {
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  auto state_at = [&](std::int64_t minute, const char* status) {
    record_state(db_, note, LNDatetime(kStart + minute * 60000), status);
    store_note(note);
  };
  auto event = [](std::int64_t minute, const char* status) {
    return HistoryEvent{LNDatetime(kStart + minute * 60000), status};
  };
  state_at(0, "1");
  {
    WriteTransaction transaction(db_);
    state_at(1, "0");
  }
  state_at(2, "1");
  EXPECT_EQ(all_events(note), (std::vector<HistoryEvent>{event(0, "1"), event(1, "0"),
                                                         event(2, "1")}));
  backup_database(db_, "copy.db");
  state_at(3, "0");
  restore_database(db_, "copy.db");
  state_at(4, "0");
  backup_database(db_, "copy2.db");
  state_at(5, "1");
  {
    LNDatabase other;
    find_database("monitor.db", "", other);
    open_database(other);
    restore_database(other, "copy2.db");
    close_database(other);
  }
  state_at(6, "1");
  EXPECT_EQ(all_events(note), (std::vector<HistoryEvent>{event(0, "1"), event(1, "0"),
                                                         event(2, "1"), event(4, "0"),
                                                         event(6, "1")}));
}

// A copy made before history was kept (a file of the earlier format) is restored up to date,
// in the file or in PostgreSQL: its documents, an empty history, and the history goes on.
TEST_F(HistoryTest, ACopyOfTheFormatBeforeTheHistoryIsRestoredUpToDate) {
  std::int64_t note = add_server({{"form", "server"}, {"server", "mail1"}});
  record_check(db_, check_at(note, kStart, "1", 3));
  store_note(note);
  backup_database(db_, "copy.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "/copy.db").c_str(), &db), SQLITE_OK);
    const char* sql =
        "DROP TABLE history_statistics; DROP TABLE history_recent; DROP TABLE history_raw; "
        "DROP TABLE history_hourly; DROP TABLE history_events; DROP TABLE pages; "
        "UPDATE sentrel_meta SET value = '1' WHERE key = 'format';";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  restore_database(db_, "copy.db");
  EXPECT_TRUE(all_results(note).empty());
  LNDocument doc = open_note(note);
  EXPECT_EQ(text_of(doc, "server"), "mail1");
  record_check(db_, check_at(note, kStart + 60000, "99", std::nullopt, {{"users", 2}}));
  store_note(note);
  EXPECT_EQ(all_results(note),
            (std::vector<HistoryCheck>{check_at(note, kStart + 60000, "99", std::nullopt,
                                                {{"users", 2}})}));
}

}  // namespace
