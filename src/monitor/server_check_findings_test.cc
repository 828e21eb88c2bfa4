// What a check decides from a server document as read: the status and results it writes and
// the metrics' figures, as values with no database; then, on real documents, that writing
// the findings and reading the figures from the value give what the document read back
// gives.
#include "monitor/server_check_findings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using Texts = std::vector<std::string>;

// A watched document of mail1 as read: `status` (nullopt: no such item) and the three
// statistic lists (empty names: no lists at all).
ServerReading reading_of(std::optional<std::string> status, const Texts& names = {},
                         const Texts& targets = {}, const Texts& comparisons = {}) {
  ServerReading reading;
  reading.asks.server = "mail1";
  reading.named = true;
  reading.asks.has_status = status.has_value();
  reading.status = status.value_or("1");
  if (!names.empty()) {
    reading.asks.names = names;
    reading.asks.targets = targets;
    reading.asks.comparisons = comparisons;
  }
  return reading;
}

std::optional<std::string> status_written(const ServerFindings& findings) {
  if (!findings.status) return std::nullopt;
  return findings.status->str();
}

Texts texts(const std::vector<LNString>& values) {
  Texts out;
  for (const LNString& value : values) out.push_back(value.str());
  return out;
}

StatisticRun run_of(const Texts& results, bool alerted, bool finished) {
  StatisticRun run;
  for (const std::string& value : results) run.results.push_back(value);
  run.alerted = alerted;
  run.finished = finished;
  return run;
}

TEST(ServerFindings, TheStatusWrittenFollowsTheOutcomeAndWhatWasRead) {
  struct Case {
    const char* name;
    std::optional<std::string> status;  // as read
    bool answered;
    StatisticRun run;
    std::optional<std::string> written;  // nullopt: left as it is
  };
  const Texts lists = {"Users"};
  const Case cases[] = {
      {"answered, already 1", "1", true, run_of({"", "5"}, false, true), std::nullopt},
      {"answered after an outage", "99", true, run_of({"", "5"}, false, true), "1"},
      {"answered, an empty status", "", true, run_of({"", "5"}, false, true), "1"},
      {"answered, no status item", std::nullopt, true, {}, std::nullopt},
      {"a statistic alert", "1", true, run_of({"", "120"}, true, true), "66"},
      // A check that failed after an alert does not write 66.
      {"an alert, then a failure", "99", true, run_of({"", "120"}, true, false), "1"},
      {"not answered", "1", false, {}, "99"},
      {"not answered, no status item", std::nullopt, false, {}, "99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerReading reading = reading_of(c.status, lists, {"100"}, {">"});
    ServerFindings findings;
    if (c.answered) {
      findings = answered_findings(reading, LNDatetime(1000), 7, reading.memory);
      add_statistics(reading, c.run, &findings);
    } else {
      findings = unanswered_findings(LNDatetime(1000), reading.memory);
    }
    EXPECT_EQ(status_written(findings), c.written);
    EXPECT_EQ(findings.answered, c.answered);
    EXPECT_EQ(findings.check_time, LNDatetime(1000));
  }
}

TEST(ServerFindings, StatResultIsTheStatisticChecksWhenItRan) {
  StatisticRun run = run_of({"", "12", ""}, false, false);
  // All three lists and a status: the check's results, a failed check's partial ones too.
  ServerReading reading = reading_of("1", {"A", "B", "C"}, {"1", "2", "3"}, {">", ">", ">"});
  ServerFindings findings = answered_findings(reading, LNDatetime(), 0, reading.memory);
  add_statistics(reading, run, &findings);
  ASSERT_TRUE(findings.stat_result);
  EXPECT_EQ(texts(*findings.stat_result), (Texts{"", "12", ""}));

  // A list missing: no check, "stat_result" left alone.
  reading.asks.comparisons.reset();
  findings = answered_findings(reading, LNDatetime(), 0, reading.memory);
  add_statistics(reading, {}, &findings);
  EXPECT_FALSE(findings.stat_result);

  // The lists but no "status": only an absent "stat_result" is made, holding one empty value.
  reading = reading_of(std::nullopt, {"A"}, {"1"}, {">"});
  findings = answered_findings(reading, LNDatetime(), 0, reading.memory);
  add_statistics(reading, {}, &findings);
  ASSERT_TRUE(findings.stat_result);
  EXPECT_EQ(texts(*findings.stat_result), (Texts{""}));
  reading.stat_result = std::vector<LNString>{"", "9"};
  findings = answered_findings(reading, LNDatetime(), 0, reading.memory);
  add_statistics(reading, {}, &findings);
  EXPECT_FALSE(findings.stat_result);
  EXPECT_TRUE(statistics_to_check(reading).empty());
}

TEST(ServerFigures, AreTheServerAsItsDocumentHoldsItAfterTheCheck) {
  // Up, with this check's values; a repeated name and comparison and a target that is no
  // number.
  ServerReading reading = reading_of("99", {"Users", "Users", "Mem", "Disk"},
                                     {"100", "50", "x", "7"}, {">", ">", "<", "<"});
  ServerFindings findings = answered_findings(reading, LNDatetime(), 47, reading.memory);
  add_statistics(reading, run_of({"", "120", "3", "", "5"}, true, true), &findings);
  std::optional<ServerFigures> up = server_figures(reading, findings);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "mail1");
  EXPECT_TRUE(up->up);
  EXPECT_EQ(up->status, 66);
  EXPECT_EQ(up->response_ms, 47);
  ASSERT_EQ(up->statistics.size(), 3u);
  EXPECT_EQ(up->statistics[0].name, "Users");
  EXPECT_EQ(up->statistics[0].value, 120);
  EXPECT_EQ(up->statistics[0].target, 100);
  EXPECT_EQ(up->statistics[1].name, "Mem");
  EXPECT_EQ(up->statistics[1].target, std::nullopt);
  EXPECT_EQ(up->statistics[1].value, std::nullopt) << "the reply held no value";
  EXPECT_EQ(up->statistics[2].name, "Disk");
  EXPECT_EQ(up->statistics[2].value, 5);

  // Down: no response time, the statistics without values (last cycle's are stale).
  reading.stat_result = std::vector<LNString>{"", "120"};
  std::optional<ServerFigures> down =
      server_figures(reading, unanswered_findings(LNDatetime(), reading.memory));
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->up);
  EXPECT_EQ(down->status, 99);
  EXPECT_EQ(down->response_ms, std::nullopt);
  ASSERT_EQ(down->statistics.size(), 3u);
  EXPECT_EQ(down->statistics[0].value, std::nullopt);

  // Answered without a "status" item: not up, as the document reads.
  ServerReading no_status = reading_of(std::nullopt);
  std::optional<ServerFigures> unknown =
      server_figures(no_status, answered_findings(no_status, LNDatetime(), 3, no_status.memory));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->up);
  EXPECT_EQ(unknown->status, std::nullopt);

  // No name: checked, no series; of two documents of one name the first gives the series.
  CycleFigures cycle;
  ServerReading nameless = reading_of("1");
  nameless.named = false;
  EXPECT_FALSE(server_figures(nameless, findings));
  record_figures(cycle, nameless, findings);
  record_figures(cycle, reading, findings);
  record_figures(cycle, reading, unanswered_findings(LNDatetime(), reading.memory));
  EXPECT_EQ(cycle.servers_checked, 3);
  ASSERT_EQ(cycle.servers.size(), 1u);
  EXPECT_TRUE(cycle.servers[0].up);
}

// On real documents: what write_findings leaves in the document is what the findings say,
// and the metrics' reading of that document (record_server) gives the figures of the value.
class WrittenFindingsTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    find_database("monitor.db", "", db_);
    open_database(db_);
  }
  void TearDown() override {
    close_database(db_);
    end_session(session_, kReserved);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  LNNotesSession session_;
  LNDatabase db_;
};

void expect_same(const ServerFigures& value, const ServerFigures& document) {
  EXPECT_EQ(value.name, document.name);
  EXPECT_EQ(value.up, document.up);
  EXPECT_EQ(value.status, document.status);
  EXPECT_EQ(value.response_ms, document.response_ms);
  ASSERT_EQ(value.statistics.size(), document.statistics.size());
  for (std::size_t i = 0; i < value.statistics.size(); ++i) {
    EXPECT_EQ(value.statistics[i].name, document.statistics[i].name);
    EXPECT_EQ(value.statistics[i].compare, document.statistics[i].compare);
    EXPECT_EQ(value.statistics[i].target, document.statistics[i].target);
    EXPECT_EQ(value.statistics[i].value, document.statistics[i].value);
  }
}

TEST_F(WrittenFindingsTest, TheDocumentWrittenReadsBackAsTheFindingsAndTheirFigures) {
  using testing_support::TextItems;
  struct Case {
    const char* name;
    TextItems items;
    bool answered;
    StatisticRun run;
  };
  const TextItems lists = {{"stat_name", "Users"}, {"stat_name", "Mem"},  {"stat_value", "100"},
                           {"stat_value", "5"},    {"stat_compare", ">"}, {"stat_compare", "<"}};
  auto with = [&](TextItems items) {
    items.insert(items.end(), lists.begin(), lists.end());
    return items;
  };
  const Case cases[] = {
      {"an alert", with({{"server", "mail1"}, {"status", "1"}}), true,
       run_of({"", "120", "9"}, true, true)},
      {"a failed check", with({{"server", "mail1"}, {"status", "99"}, {"stat_result", ""}}), true,
       run_of({"", "120"}, true, false)},
      {"down",
       with({{"server", "mail1"}, {"status", "1"}, {"server_response_ms", "4"}}),
       false,
       {}},
      {"no status", with({{"server", "mail1"}}), true, {}},
      {"no lists", {{"server", "mail1"}, {"status", "66"}}, true, run_of({""}, false, true)},
      {"an empty name", {{"status", "1"}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = testing_support::add_server_document(db_, c.items);
    LNDocument document;
    open_document_by_id(db_, id, document);
    AlertPolicy policy;
    ServerReading reading = read_server_document(document, policy);
    if (std::string(c.name) == "an empty name") {
      set_item_values(document, item::kServer, ItemValues());
      reading = read_server_document(document, policy);
    }
    ServerFindings findings = unanswered_findings(LNDatetime(5000), reading.memory);
    if (c.answered) {
      findings = answered_findings(reading, LNDatetime(5000), 31, reading.memory);
      add_statistics(reading, c.run, &findings);
    }
    write_findings(document, reading, findings, policy);

    ServerReading after = read_server_document(document, policy);
    EXPECT_EQ(item_values(document, item::kServerCheckDt).datetimes,
              std::vector<LNDatetime>{LNDatetime(5000)});
    EXPECT_EQ(after.has_response_ms, c.answered);
    if (findings.status) {
      EXPECT_EQ(after.status, *findings.status);
    }
    if (findings.stat_result) {
      EXPECT_EQ(after.stat_result, findings.stat_result);
    }

    CycleFigures from_document, from_value;
    record_server(from_document, document);
    record_figures(from_value, reading, findings);
    EXPECT_EQ(from_value.servers_checked, from_document.servers_checked);
    ASSERT_EQ(from_value.servers.size(), from_document.servers.size());
    if (!from_value.servers.empty()) expect_same(from_value.servers[0], from_document.servers[0]);
    close_document(document);
  }
}

// Items of every kind read as a text list from the item reads them.
TEST_F(WrittenFindingsTest, TheReadingTakesItemsOfEveryKindAsTheirTexts) {
  LNDocument document;
  create_document(db_, document);
  ItemValues numbers;
  numbers.kind = ItemKind::kNumber;
  numbers.numbers = {100, 2.5};
  ItemValues when;
  when.kind = ItemKind::kDatetime;
  when.datetimes = {LNDatetime(86400000)};
  ItemValues no_value;  // a text item without a value
  set_item_values(document, item::kServer, no_value);
  set_item_values(document, item::kStatus, numbers);
  set_item_values(document, item::kStatName, when);
  set_item_values(document, item::kStatValue, numbers);
  set_item_values(document, item::kStatResult, numbers);
  auto as_list = [&](const char* name) {
    LNText list;
    read_text_item(document, name, list);
    Texts values;
    for (unsigned long i = 0; i < text_count(list); ++i)
      values.push_back(text_value(list, i).str());
    return values;
  };
  ServerReading reading = read_server_document(document, AlertPolicy());
  EXPECT_EQ(reading.asks.server, LNString(""));
  EXPECT_FALSE(reading.named);
  EXPECT_TRUE(reading.addressee.has_server);
  EXPECT_EQ(reading.status, LNString("100"));
  EXPECT_EQ(reading.asks.names, as_list(item::kStatName));
  EXPECT_EQ(reading.asks.targets, (Texts{"100", "2.5"}));
  EXPECT_EQ(reading.asks.targets, as_list(item::kStatValue));
  EXPECT_FALSE(reading.asks.comparisons);
  ASSERT_TRUE(reading.stat_result);
  EXPECT_EQ(texts(*reading.stat_result), as_list(item::kStatResult));
  EXPECT_EQ(item_texts(document, item::kStatName), as_list(item::kStatName));
  EXPECT_EQ(item_texts(document, item::kStatCompare), std::nullopt);
  // The first value alone, as the list gives it: of a number, of an item without a value,
  // of no item.
  for (const char* name : {item::kStatus, item::kStatName, item::kServer, item::kStatCompare}) {
    SCOPED_TRACE(name);
    FirstText first = first_text(document, name);
    std::optional<Texts> list = item_texts(document, name);
    EXPECT_EQ(first.exists, list.has_value());
    EXPECT_EQ(first.has_value, list && !list->empty());
    EXPECT_EQ(first.text, list && !list->empty() ? list->front() : "");
  }
}

}  // namespace
