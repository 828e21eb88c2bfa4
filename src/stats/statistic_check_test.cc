// The statistic check against the real Notes layer: a SQLite database in a temporary data
// directory, a notes-sim on loopback whose farm holds the replies, and a real agent that
// records every statistic alert it is run for.
#include "stats/statistic_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/testing.h"

namespace {

using testing_support::TempDir;
using Texts = std::vector<std::string>;

// Has to match the key under "servers" in kFarm; the failure test uses another name, "nowhere", to
// get a closed connection instead of a reply.
constexpr const char* kServer = "stats";

// Statistics known to the stand-in server, and replies given word for word.
constexpr const char* kFarm = R"({"servers": {"stats": {
  "stats": {"Twelve": "12", "Low": "99.9", "Quarter": "0.25", "Million": "1000000",
            "Quarter.Million": "1250000", "Negative": "-3.9", "Hundred": "100",
            "Bytes": "5000000000", "Word": "abc"},
  "replies": {"show stat LineFeed": "LineFeed = 97\n", "show stat Bare": "Bare = 97",
              "show stat Lines": "Header\r\nLines = 5\r\nOther = 6\r\n",
              "show stat EqualsFirst": "=5\r\n", "show stat EqualsLineFeed": "EqualsLineFeed =\n"}
}}})";

// Holds what the tests of this process share: the data directory, the simulated server, the agent
// script and the Notes session. Each test adds its own database to the directory.
class StatisticsEnvironment : public testing::Environment {
 public:
  // The order matters: the directory has to exist before NOTES_DATA names it and the farm file
  // goes into it, and the simulator has to run before its address can be written to notes.conf.
  // The session starts last, when its environment and configuration are in place.
  void SetUp() override {
    data_ = std::make_unique<TempDir>();
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", data_->path());
    sim_ = std::make_unique<testing_support::NotesSim>(data_->file("farm.json"), kFarm);
    data_->write("notes.conf", "[connections]\n* = " + sim_->address() + "\n");
    // The agent appends its standard input to the log, and the echo ends it with a line feed, so
    // that two runs cannot share a line. Input that already ends with a line feed leaves a blank
    // line, which alert_messages skips.
    data_->write("agent.sh",
                 "#!/bin/sh\ncat >> '" + alerts_log() + "'\necho >> '" + alerts_log() + "'\n",
                 true);
    start_session(session_, 0, 0, nullptr, kReserved);
  }
  // Takes things down in the reverse order: the session ends while the simulator and NOTES_DATA
  // are still there, and the directory goes last because the others use it.
  void TearDown() override {
    end_session(session_, kReserved);
    sim_.reset();
    env_.reset();
    data_.reset();
  }
  // Usable only between SetUp and TearDown, since data_ is null outside them.
  static std::string alerts_log() { return data_->file("alerts.log"); }
  static std::string agent_program() { return data_->file("agent.sh"); }

 private:
  LNNotesSession session_;
  // Static, unlike the other members, because the static path functions read it without having the
  // environment object.
  static inline std::unique_ptr<TempDir> data_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  std::unique_ptr<testing_support::NotesSim> sim_;
};

// Initialising a namespace-scope variable registers the environment before main runs the tests.
// GoogleTest takes ownership of the object and deletes it.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new StatisticsEnvironment);

// An item to put in a test document. Empty `values` still adds the item, with no entries, which
// the check treats differently from an item that is missing.
struct Item {
  std::string name;
  Texts values;
};

// Gives each test a new database with the alert agent set in it, and no alert log left from the
// test before.
class CheckStatisticsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Static, so the number goes on rising across the fixture objects and no two tests of a
    // process share a database file in the common directory.
    static int counter = 0;
    std::string file = "stats" + std::to_string(++counter) + ".db";
    create_database(file);
    find_database(file, "", database_);
    open_database(database_);
    // The name has to be the one the dispatch runs for a statistic alert, the same text as
    // agent_name::kStatisticAlert; under another name the agent would not run and the log would
    // stay empty.
    set_agent(database_, "(Statistic Alert)", StatisticsEnvironment::agent_program(), {});
    std::remove(StatisticsEnvironment::alerts_log().c_str());
  }
  void TearDown() override { close_database(database_); }

  // A server document with the alert agent switched on, "status" "1" and these items.
  LNDocument document_with(const std::vector<Item>& items) {
    LNDocument document;
    create_document(database_, document);
    std::vector<Item> all = {
        {item::kServer, {kServer}}, {item::kStatus, {"1"}}, {item::kAgentEnabled, {"1"}}};
    // The caller's items go after the defaults, so one with the same name as a default is written
    // later.
    all.insert(all.end(), items.begin(), items.end());
    for (const auto& [name, values] : all) {
      LNText list;
      for (const auto& value : values) append_text(list, value);
      add_item(document, name, list, kItemFlags, kItemReplace, kReserved);
    }
    return document;
  }
  // The three lists may differ in length; the tests of where a list ends depend on that.
  LNDocument statistics(const Texts& names, const Texts& targets, const Texts& comparisons) {
    return document_with(
        {{item::kStatName, names}, {item::kStatValue, targets}, {item::kStatCompare, comparisons}});
  }

  // Runs the check on `server`; *out gets its standard output and *err, when given, its
  // standard error.
  bool check(LNDocument document, std::string* out, std::string* err = nullptr,
             const char* server = kServer) {
    // Without `err` standard error is not captured, so the reason for a failed check shows up in
    // the test's own output.
    testing::internal::CaptureStdout();
    if (err) testing::internal::CaptureStderr();
    // Leaves out the policy and the memory: under the default policy each statistic beyond its
    // target alerts, and none is held back as raised already.
    bool result = check_statistics(server, database_, document);
    if (err) *err = testing::internal::GetCapturedStderr();
    *out = testing::internal::GetCapturedStdout();
    return result;
  }

  // The marker "(absent)" keeps a missing item apart from an item without values, {}, and from one
  // holding a single empty value, {""}.
  static Texts values(LNDocument document, const char* name) {
    if (!item_exists(document, name)) return {"(absent)"};
    LNText list;
    read_text_item(document, name, list);
    Texts texts;
    for (unsigned long i = 0; i < text_count(list); ++i) texts.push_back(text_value(list, i).str());
    return texts;
  }
  // The "stat_alert" of every alert document the agent was run on, in order.
  static Texts alert_messages() {
    // If no agent ran there is no log file; the stream then fails to open, the loop does not run
    // and the result is empty.
    std::ifstream in(StatisticsEnvironment::alerts_log());
    Texts messages;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto input = nlohmann::json::parse(line);
      // Input without this text makes the JSON library throw, so a change in what the agent
      // receives fails the test instead of passing as no alert.
      messages.push_back(input["items"]["stat_alert"]["values"][0]);
    }
    return messages;
  }

  LNDatabase database_;
};

// One statistic and what its check must leave behind. `alert` decides the expected return value,
// status and agent message, and `result` is also the number in that message.
struct StatisticCase {
  const char* name;
  const char* comparison;
  const char* target;
  std::string line;  // without the four leading spaces; empty: no line
  const char* result;
  bool alert;
};

// Each row is a document with one statistic. For Low, 99.9 is compared and printed in full, but
// the recorded value and the message hold the whole part, "99" and "Low is 99". The reply
// "LineFeed = 97\n" gives 9, because the character before the line feed is dropped as if it were a
// carriage return. EqualsFirst and Missing give no value, so they print nothing and record an
// empty text.
TEST_F(CheckStatisticsTest, PrintsComparesAndRecordsEachValue) {
  const StatisticCase cases[] = {
      {"Twelve", "<", "100", "statistic Twelve 12 [target < 100] ** STATISTIC ALERT **", "12",
       true},
      {"Low", "<", "100", "statistic Low 99.9 [target < 100] ** STATISTIC ALERT **", "99", true},
      {"Quarter", ">", "0.5", "statistic Quarter 0.25 [target > 0.5]", "0", false},
      {"Million", ">", "1e6", "statistic Million 1e+06 [target > 1e+06]", "1000000", false},
      {"Quarter.Million", ">", "1000000",
       "statistic Quarter.Million 1.25e+06 [target > 1e+06] ** STATISTIC ALERT **", "1250000",
       true},
      {"Negative", "<", "-1", "statistic Negative -3.9 [target < -1] ** STATISTIC ALERT **", "-3",
       true},
      {"Negative", ">", "-1", "statistic Negative -3.9 [target > -1]", "-3", false},
      // Equal to the target is never beyond it.
      {"Hundred", ">", "100", "statistic Hundred 100 [target > 100]", "100", false},
      {"Hundred", "<", "100", "statistic Hundred 100 [target < 100]", "100", false},
      // Any other comparison records the value and never alerts.
      {"Hundred", ">=", "1", "statistic Hundred 100 [target >= 1]", "100", false},
      {"Hundred", "=", "100", "statistic Hundred 100 [target = 100]", "100", false},
      {"Hundred", "above", "1", "statistic Hundred 100 [target above 1]", "100", false},
      {"Hundred", " >", "1", "statistic Hundred 100 [target  > 1]", "100", false},
      // Past the 32-bit range the whole part is kept, never wrapped.
      {"Bytes", ">", "1e9", "statistic Bytes 5e+09 [target > 1e+09] ** STATISTIC ALERT **",
       "5000000000", true},
      // The value of replies of every shape, as the server sends them.
      {"LineFeed", ">", "1", "statistic LineFeed 9 [target > 1] ** STATISTIC ALERT **", "9", true},
      {"Bare", "<", "1", "statistic Bare 97 [target < 1]", "97", false},
      {"Lines", "<", "1", "statistic Lines 5 [target < 1]", "5", false},
      {"EqualsFirst", ">", "1", "", "", false},
      {"Missing", ">", "1", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.comparison + " " + c.target);
    // SetUp runs once for the whole table, so the log is cleared here too; otherwise a row would
    // also see the alerts of the rows before it.
    std::remove(StatisticsEnvironment::alerts_log().c_str());
    LNDocument document = statistics({c.name}, {c.target}, {c.comparison});
    std::string out;
    EXPECT_EQ(check(document, &out), c.alert);
    EXPECT_EQ(out, c.line.empty() ? "" : "    " + c.line + "\n");
    // The leading empty text comes from the reset at the start of a check, and values are appended
    // after it. A statistic without a value therefore leaves two empty texts.
    EXPECT_EQ(values(document, item::kStatResult), (Texts{"", c.result}));
    // The "1" is what document_with put there; the check writes the status only when it reaches
    // its end with an alert.
    EXPECT_EQ(values(document, item::kStatus), (Texts{c.alert ? "66" : "1"}));
    Texts expected_messages;
    if (c.alert) expected_messages.push_back(std::string(c.name) + " is " + c.result);
    EXPECT_EQ(alert_messages(), expected_messages);
  }
}

// A statistic that cannot be compared or read ends the check there: the console keeps its
// fixed line, and standard error says which server, which statistic and why.
TEST_F(CheckStatisticsTest, AFailureEndsTheCheckAndStandardErrorSaysWhy) {
  // The unread count is what follows the failing statistic: "Hundred" is at index 2 of 4, so 4 - 2
  // - 1 = 1 is reported. "Word" is the last of its list, so its line ends at the reason. A failing
  // statistic adds nothing to the result list, which is why `result` stops at the one before it.
  struct {
    const char* server;
    Texts names, targets;
    const char* printed;  // the statistic lines before the failure
    Texts result;
    bool alerted;
    const char* reason;
  } cases[] = {
      {kServer,
       {"Twelve", "Word"},
       {"1", "1"},
       "    statistic Twelve 12 [target > 1] ** STATISTIC ALERT **\n",
       {"", "12"},
       true,
       "statistic could not be checked for stats: Word: the value the server gave, \" abc\", is "
       "not a number\n"},
      // A line feed right after the "=" leaves no value at all.
      {kServer,
       {"EqualsLineFeed"},
       {"1"},
       "",
       {""},
       false,
       "statistic could not be checked for stats: EqualsLineFeed: the value the server gave, "
       "\"\", is not a number\n"},
      {kServer,
       {"Twelve", "Quarter", "Hundred", "Low"},
       {"100", "1", "not a number", "1"},
       "    statistic Twelve 12 [target > 100]\n"
       "    statistic Quarter 0.25 [target > 1]\n",
       {"", "12", "0"},
       false,
       "statistic could not be checked for stats: Hundred: its target (stat_value) \"not a "
       "number\" is not a number; the 1 statistic after it was not read\n"},
      // A farm that does not know the server closes the connection unanswered.
      {"nowhere",
       {"Twelve", "Low", "Hundred"},
       {"1", "1", "1"},
       "",
       {""},
       false,
       "statistic could not be checked for nowhere: Twelve: server closed the connection "
       "without a complete reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each statistic gets ">", so only Twelve against the target 1 in the first row raises an
    // alert.
    LNDocument document = statistics(c.names, c.targets, Texts(c.names.size(), std::string(">")));
    std::string out, err;
    EXPECT_EQ(check(document, &out, &err, c.server), c.alerted);
    EXPECT_EQ(out, std::string(c.printed) + "statistic could not be checked\n");
    // Only the start is compared: the row for "nowhere" leaves out the end of its line, where the
    // count of unread statistics follows the error text.
    EXPECT_TRUE(err.starts_with(c.reason)) << err;
    // Exactly one line feed shows that the whole failure fits one line of the log, whatever the
    // reply or the document held.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(values(document, item::kStatResult), c.result);
    EXPECT_EQ(values(document, item::kStatus), Texts{"1"});  // never "66" after a failure
  }
}

// The return value and the status part ways here: the alert for Twelve was sent before Hundred
// failed, so the check returns true, yet "66" is written only after the loop and the status stays
// "1".
TEST_F(CheckStatisticsTest, AFailureAtTheThirdKeepsWhatCameBeforeButNotTheStatus) {
  LNDocument document =
      statistics({"Twelve", "Quarter", "Hundred"}, {"100", "1", "not a number"}, {"<", ">", ">"});
  std::string out;
  EXPECT_TRUE(check(document, &out));
  EXPECT_EQ(out,
            "    statistic Twelve 12 [target < 100] ** STATISTIC ALERT **\n"
            "    statistic Quarter 0.25 [target > 1]\n"
            "statistic could not be checked\n");
  EXPECT_EQ(values(document, item::kStatResult), (Texts{"", "12", "0"}));
  EXPECT_EQ(values(document, item::kStatus), Texts{"1"});
  EXPECT_EQ(alert_messages(), Texts{"Twelve is 12"});
}

// Alerts are sent inside the loop as each value is compared, not gathered for the end, so the
// agent's log follows the list order. Quarter, within its target, stands between the two to show
// that it neither stops the run nor sends a message.
TEST_F(CheckStatisticsTest, TwoAlertsInOneRunAreDispatchedInListOrder) {
  LNDocument document =
      statistics({"Low", "Quarter", "Negative"}, {"100", "1", "0"}, {"<", ">", "<"});
  std::string out;
  EXPECT_TRUE(check(document, &out));
  EXPECT_EQ(out,
            "    statistic Low 99.9 [target < 100] ** STATISTIC ALERT **\n"
            "    statistic Quarter 0.25 [target > 1]\n"
            "    statistic Negative -3.9 [target < 0] ** STATISTIC ALERT **\n");
  EXPECT_EQ(values(document, item::kStatResult), (Texts{"", "99", "0", "-3"}));
  EXPECT_EQ(values(document, item::kStatus), Texts{"66"});
  EXPECT_EQ(alert_messages(), (Texts{"Low is 99", "Negative is -3"}));
}

// The loop runs over the targets, and a name or comparison missing at an index reads as empty,
// which ends the list. With three targets and one name, only "Twelve" is read. An empty entry ends
// the list instead of being skipped: in the rows with an empty target or comparison, Quarter at
// 0.25 would be below 1 and alert if the check went on, so the false return proves it too.
TEST_F(CheckStatisticsTest, TheListsEndAtTheFirstEmptyOrMissingValue) {
  struct {
    const char* label;
    Texts names, targets, comparisons, result;
  } cases[] = {
      {"no targets", {"Twelve"}, {}, {">"}, {""}},
      {"fewer targets",
       {"Twelve", "Hundred", "Quarter"},
       {"1", "1"},
       {"<", "<", ">"},
       {"", "12", "100"}},
      {"fewer names", {"Twelve"}, {"1", "1", "1"}, {"<", "<", "<"}, {"", "12"}},
      {"fewer comparisons", {"Twelve", "Hundred"}, {"1", "1"}, {"<"}, {"", "12"}},
      {"empty target",
       {"Twelve", "Hundred", "Quarter"},
       {"1", "", "1"},
       {"<", "<", "<"},
       {"", "12"}},
      {"empty comparison",
       {"Twelve", "Hundred", "Quarter"},
       {"1", "1", "1"},
       {"<", "", "<"},
       {"", "12"}},
      {"empty name first", {"", "Hundred"}, {"1", "1"}, {"<", "<"}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LNDocument document = statistics(c.names, c.targets, c.comparisons);
    std::string out;
    EXPECT_FALSE(check(document, &out));
    EXPECT_EQ(values(document, item::kStatResult), c.result);
  }
}

TEST_F(CheckStatisticsTest, EveryRunStartsTheResultListAfresh) {
  // One document that had results, one that never had "stat_result": both end alike, and
  // the added item is stored with the document.
  LNDocument earlier = document_with({{item::kStatName, {"Twelve"}},
                                      {item::kStatValue, {"1"}},
                                      {item::kStatCompare, {"<"}},
                                      {item::kStatResult, {"old", "1", "2", "3"}}});
  // This document has no "stat_result", so the check has to add the item before it can reset it
  // and append to it.
  LNDocument fresh = statistics({"Twelve"}, {"1"}, {"<"});
  std::string out;
  check(earlier, &out);
  check(fresh, &out);
  EXPECT_EQ(values(earlier, item::kStatResult), (Texts{"", "12"}));
  EXPECT_EQ(values(fresh, item::kStatResult), (Texts{"", "12"}));
  // The check changes only the open document and leaves storing to its caller, so the test stores
  // it here. Reading it back by its id then shows that the values went into the document's item
  // and not just into a list in memory.
  store_document(fresh, kNoOptions);
  LNDocument reread;
  open_document_by_id(database_, note_id(fresh), reread);
  EXPECT_EQ(values(reread, item::kStatResult), (Texts{"", "12"}));
}

// The results depend on the order of reading: the three lists come first, so a missing one ends
// the check before "stat_result" is added, while the status is read after that. These are plain
// returns, not failures, so not even the fixed failure line is printed. Twelve is below 100 and
// would alert, so the empty message list shows that the check stopped.
TEST_F(CheckStatisticsTest, MissingItemsEndTheCheckSilently) {
  // Without a required list nothing changes; without "status" only the result list is added.
  struct {
    const char* missing;
    Texts result;
  } cases[] = {{item::kStatName, {"(absent)"}},
               {item::kStatValue, {"(absent)"}},
               {item::kStatCompare, {"(absent)"}},
               {item::kStatus, {""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    LNDocument document = statistics({"Twelve"}, {"100"}, {"<"});
    // Takes one item out of an otherwise complete document, so the outcome can only come from that
    // item.
    drop_item(document, c.missing);
    std::string out;
    EXPECT_FALSE(check(document, &out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(values(document, item::kStatResult), c.result);
    EXPECT_EQ(alert_messages(), Texts{});
  }
}

// A reply read beside its statistic, as a value: no document, no server.
TEST(ReadStatistic, GivesTheValueBesideItsTargetOrWhyItCannot) {
  using Kind = StatisticReading::Kind;
  struct {
    ListedStatistic statistic;
    const char* reply;
    StatisticReading reading;
  } cases[] = {
      {{"Users", "100", ">"}, "Users = 120\r\n", {Kind::kValue, 120, 100, true, ""}},
      {{"Users", "100", "<"}, "Users = 120\r\n", {Kind::kValue, 120, 100, false, ""}},
      {{"Users", "120", ">"}, "Users = 120", {Kind::kValue, 120, 120, false, ""}},
      {{"Users", "100", ">="}, "Users = 120", {Kind::kValue, 120, 100, false, ""}},
      {{"Users", "100", ">"}, "no such statistic", {}},
      {{"Users", "100", ">"}, "=120", {}},
      {{"Users", "lots", ">"},
       "Users = 120",
       {Kind::kCannotCompare, 0, 0, false, "its target (stat_value) \"lots\" is not a number"}},
      {{"Users", "100", ">"},
       "Users = many\r\n",
       {Kind::kCannotCompare, 0, 100, false,
        "the value the server gave, \" many\", is not a number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(read_statistic(c.statistic, c.reply), c.reading);
  }
}

// The check on lists already read needs no database while no reaction runs an agent: the
// results, the alert and the lines come from the lists and the replies alone.
TEST(CheckListedStatistics, RunsFromTheListsAsReadWithoutADatabase) {
  AlertAddressee addressee{
      .has_server = true, .server = kServer, .agent_enabled = false, .cmd_enabled = false};
  std::vector<ListedStatistic> listed = {
      {"Twelve", "100", "<"}, {"Missing", "1", ">"}, {"Hundred", "100", ">"}};
  unsigned long long raised = alert_counts().raised;
  testing::internal::CaptureStdout();
  StatisticRun run = check_listed_statistics(kServer, LNDatabase(), addressee, listed,
                                             ServerExchanges(), AlertPolicy(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "    statistic Twelve 12 [target < 100] ** STATISTIC ALERT **\n"
            "    statistic Hundred 100 [target > 100]\n");
  std::vector<LNString> expected = {"", "12", "", "100"};
  EXPECT_EQ(run.results, expected);
  EXPECT_TRUE(run.alerted);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(alert_counts().raised, raised + 1);
}

}  // namespace
