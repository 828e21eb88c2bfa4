// The reachability check of one server document against a real notes-sim: what it prints,
// what it stores, and when exchanges started ahead of its turn may serve it.
#include "monitor/server_check.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::NotesSim;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TextItems;

// Standard output gathered for the scope.
class CapturedOutput {
 public:
  CapturedOutput() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CapturedOutput() { std::cout.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

class ServerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator comes first because notes.conf below needs its address. It knows mail1, whose
    // Users statistic is 120, and hub, which is down.
    sim_ = std::make_unique<NotesSim>(
        dir_.file("farm.json"),
        R"({"servers": {"mail1": {"stats": {"Users": "120"}}, "hub": {"state": "down"}}})");
    // Written before start_session, so the configuration is in place when the session begins.
    dir_.write("notes.conf", "parallel_checks = 4\n[connections]\n* = " + sim_->address() + "\n");
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    find_database("monitor.db", "", db_);
    open_database(db_);
    open_view(db_, "(servers)", view_);
  }
  void TearDown() override {
    close_database(db_);
    end_session(session_, kReserved);
  }

  // Checks the one document of the view; returns what it printed.
  std::string check(AheadCheck ahead = AheadCheck()) {
    // Brings documents added or removed since the last check into the view, so that entry 0 is the
    // test's single document.
    refresh_view(view_, kNoOptions);
    CapturedOutput output;
    // Figures, policy and unstored results keep their defaults, so no problem memory is read and a
    // full disk would throw.
    check_server_entry(db_, view_entry(view_, 0), document_, std::move(ahead));
    return output.text();
  }

  // Opens the document afresh by its id, so the tests see what was stored and not what document_
  // still holds. A missing item gives empty values, which lets the callers simply count them.
  ItemValues item(std::int64_t id, const char* name) {
    LNDocument doc;
    open_document_by_id(db_, id, doc);
    return item_exists(doc, name) ? item_values(doc, name) : ItemValues();
  }

  // Exchanges started the way the cycle starts them, from the document as it is now.
  AheadCheck ahead_of(std::int64_t id) {
    AheadCheck ahead;
    LNDocument doc;
    open_document_by_id(db_, id, doc);
    // Only the snapshot and the exchanges are filled in, not the document read ahead. The check
    // therefore opens the document itself and compares its snapshot with this one.
    ahead.snapshot = read_snapshot(doc);
    start_early_exchanges(
        ahead.snapshot.server, {"show stat Users"},
        [](std::size_t, const LNString&) { return true; }, ahead.check);
    return ahead;
  }

  TempDir dir_;
  std::unique_ptr<NotesSim> sim_;
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
  LNDatabase db_;
  LNViewFolder view_;
  LNDocument document_;
};

// Each case runs one path: an answer, no answer with an old response time to drop, a statistic
// over its target (120 > 100, status "66"), a document without a server name, and an unwatched one
// that returns before anything is stamped.
TEST_F(ServerCheckTest, WritesWhatTheProbeFoundAndStoresOnce) {
  struct Case {
    TextItems items;
    const char* line;  // the start of the first line printed
    std::string status;
    // Whether server_response_ms must exist after the check.
    bool response;
  };
  const Case cases[] = {
      {{{"server", "mail1"}, {"status", "99"}}, "mail1 responded in ", "1", true},
      {{{"server", "hub"}, {"status", "1"}, {"server_response_ms", "7"}},
       "hub **not responding**\n",
       "99",
       false},
      {{{"server", "mail1"},
        {"status", "1"},
        {"stat_name", "Users"},
        {"stat_value", "100"},
        {"stat_compare", ">"}},
       "mail1 responded in ",
       "66",
       true},
      {{{"status", "1"}}, "no name **not responding**\n", "99", false},
      {{{"server", "mail1"}, {"status", "0"}}, "", "0", false},
  };
  for (const Case& c : cases) {
    std::int64_t id = testing_support::add_server_document(db_, c.items);
    std::string out = check();
    // Only the start is compared, since the response time that follows varies. Every text starts
    // with "", so the silent case needs the exact comparison below.
    EXPECT_TRUE(out.starts_with(c.line)) << out;
    if (*c.line == '\0') {
      EXPECT_EQ(out, "") << "status 0: nothing printed";
    }
    // Asserted, because the next line reads the first value.
    ASSERT_EQ(item(id, "status").texts.size(), 1u);
    EXPECT_EQ(item(id, "status").texts[0], c.status) << out;
    EXPECT_EQ(item(id, "server_response_ms").numbers.size(), c.response ? 1u : 0u) << out;
    EXPECT_EQ(item(id, "server_check_dt").datetimes.size(), c.status == "0" ? 0u : 1u) << out;
    LNDocument doc;
    open_document_by_id(db_, id, doc);
    // Removes the document so that entry 0 is the next case's own.
    remove_document(doc);
  }
}

TEST_F(ServerCheckTest, EarlyExchangesServeOnlyWhileTheDocumentStillAsksForThem) {
  std::int64_t id = testing_support::add_server_document(db_, {{"server", "mail1"},
                                                               {"status", "1"},
                                                               {"stat_name", "Users"},
                                                               {"stat_value", "100"},
                                                               {"stat_compare", ">"}});
  AheadCheck ahead = ahead_of(id);
  LNDatetime early;
  // Makes sure that the early probe was answered, and takes its time for the comparison below.
  ASSERT_TRUE(early_exchanges_probe(ahead.check, &early, nullptr));
  std::string out = check(ahead);
  EXPECT_NE(out.find("    statistic Users 120 [target > 100] ** STATISTIC ALERT **\n"),
            std::string::npos)
      << out;
  // A probe made during the check would have stamped its own time; the early one shows that the
  // exchanges served.
  EXPECT_EQ(item(id, "server_check_dt").datetimes[0], early) << "the check began with its probe";

  // Renamed meanwhile to a server that is down: the early answer of mail1 must not count.
  ahead = ahead_of(id);
  // Proves that an early answer of mail1 exists, so the result for hub below cannot come from
  // having none.
  ASSERT_TRUE(early_exchanges_probe(ahead.check, nullptr, nullptr));
  LNDocument doc;
  open_document_by_id(db_, id, doc);
  LNText server;
  read_text_item(doc, "server", server);
  set_text(server, "hub", kSetTextFlags);
  // The rename has to be stored, because the check reads the document from the database.
  store_document(doc, kNoOptions);
  out = check(ahead);
  // The snapshots differ now, so the early exchanges are cancelled and hub is probed. The whole
  // output is compared: no statistic line may follow, as an unanswered check runs no statistics.
  EXPECT_EQ(out, "hub **not responding**\n");
  EXPECT_EQ(item(id, "status").texts[0], "99");
}

}  // namespace

// Each check's result goes into the history with its document's store: the status it left,
// the response time of a server that answered and each statistic read as a number; a server
// not watched gets only its state.
TEST_F(ServerCheckTest, EachCheckIsRecordedInTheHistoryWithItsStore) {
  std::int64_t up = testing_support::add_server_document(db_, {{"server", "mail1"},
                                                               {"status", "1"},
                                                               {"stat_name", "Users"},
                                                               {"stat_value", "100"},
                                                               {"stat_compare", ">"}});
  check();
  std::int64_t down =
      testing_support::add_server_document(db_, {{"server", "hub"}, {"status", "1"}});
  LNDocument first;
  open_document_by_id(db_, up, first);
  remove_document(first);  // the view's one entry is then hub's
  check();
  std::int64_t off =
      testing_support::add_server_document(db_, {{"server", "hub"}, {"status", "0"}});
  LNDocument second;
  open_document_by_id(db_, down, second);
  remove_document(second);
  check();
  keep_history(db_, current_time(), 1000);  // what no store carried (the unwatched state)

  HistoryReader reader(database_path(db_));
  const LNDatetime from(0), to(current_time().epoch_ms() + 1);
  std::vector<HistoryCheck> results = reader.results(up, from, to);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "66");
  EXPECT_TRUE(results[0].response_ms.has_value());
  EXPECT_EQ(results[0].statistics, (std::vector<HistoryValue>{{"Users", 120}}));
  results = reader.results(down, from, to);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "99");
  EXPECT_FALSE(results[0].response_ms.has_value());
  EXPECT_TRUE(reader.results(off, from, to).empty());
  std::vector<HistoryEvent> events = reader.events(off, from, to);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "0");
}

// A page held back is kept in the history as a hold with its reason, once however many
// checks hold it, and the state changes stay as they are.
TEST_F(ServerCheckTest, AHeldPageIsRecordedOnceInTheHistory) {
  std::int64_t id = testing_support::add_server_document(db_, {{"server", "hub"}, {"status", "1"}});
  LNDocument doc;
  open_document_by_id(db_, id, doc);
  LNDatetimes until;
  set_datetimes(until, LNDatetime(current_time().epoch_ms() + 3600000));
  add_item(doc, "maintenance_until", until, 0, kItemReplace, kReserved);
  store_document(doc, 0);
  for (int i = 0; i < 3; ++i) check();
  keep_history(db_, current_time(), 1000);

  HistoryReader reader(database_path(db_));
  const LNDatetime from(0), to(current_time().epoch_ms() + 1);
  std::vector<HistoryEvent> holds = reader.holds(id, from, to);
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].status.rfind("maintenance until ", 0), 0u) << holds[0].status;
  std::vector<HistoryEvent> events = reader.events(id, from, to);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "99");
}
