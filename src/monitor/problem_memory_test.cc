// The alert memory read back from a server document: what the monitor writes comes back
// exactly, counters included up to 2^53, and garbage is forgotten item by item with one
// line naming the server and the item, so that it can decide no alert.
#include "monitor/problem_memory.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "schema/server_document.h"
#include "support/testing.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Standard error gathered for the scope.
class CapturedErrors {
 public:
  // Points std::cerr at text_'s buffer and keeps the one it had. Members are initialised in
  // declaration order, so text_ has to stay declared above saved_: the other way round, its buffer
  // would be taken before the stream was constructed.
  CapturedErrors() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  // Runs before the members are destroyed, so std::cerr has its own buffer back before text_ goes
  // and is not left writing to a dead one.
  ~CapturedErrors() { std::cerr.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  // Not owned: only held so that the destructor can put it back.
  std::streambuf* saved_;
};

// Several values make one item with several numbers, which the reader must refuse for a count; the
// "two values" case is built this way.
ItemValues numbers(std::vector<double> values) {
  ItemValues item;
  item.kind = ItemKind::kNumber;
  item.numbers = std::move(values);
  return item;
}

ItemValues texts(std::vector<std::string> values) {
  ItemValues item;
  item.kind = ItemKind::kText;
  item.texts = std::move(values);
  return item;
}

// One item to set on a document before it is read. The name is a bare pointer, so it must outlive
// the list; the item:: constants do.
struct Item {
  const char* name;
  ItemValues values;
};

class ProblemMemoryTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the data directory is named before the session starts, and the
  // file is created before it is found and opened through db_.
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("NOTES_DATA", dir_.path());
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    find_database("monitor.db", "", db_);
    open_database(db_);
  }
  // Closes in the reverse order of SetUp, the database while its session still runs. The tests'
  // documents are locals of the test body and are already gone by then.
  void TearDown() override {
    close_database(db_);
    end_session(session_, kReserved);
  }

  // A document of mail1 holding `items`.
  LNDocument document(const std::vector<Item>& items) {
    // The server item is set so that forget() has a name to print; without it the line would say
    // "no name". The items are set in list order, and the case that gives checked_cycles twice
    // relies on the later 1e300 being read, not the 10 from the outage.
    LNDocument document;
    create_document(db_, document);
    set_item_values(document, item::kServer, texts({"mail1"}));
    for (const Item& item : items) set_item_values(document, item.name, item.values);
    return document;
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  LNNotesSession session_;
  LNDatabase db_;
};

// What a memory reads as: "checked failed alert name:cycle ...".
std::string shown(const ProblemMemory& memory) {
  // The three counters are printed even when 0, and a 0 in third place means no server alert is
  // remembered. Checks 10, failed 3, alert at 9 and two statistics give "10 3 9 Users:1
  // Mem.Free:10".
  std::string text = std::to_string(memory.checked_cycles) + " " +
                     std::to_string(memory.failed_checks) + " " +
                     std::to_string(memory.server_alert_cycle);
  for (const StatisticProblem& problem : memory.statistics)
    text += " " + problem.name + ":" + std::to_string(problem.alert_cycle);
  return text;
}

// The lines in `said` leave out the "alert memory of mail1: " prefix, which the loop below adds to
// each of them.
struct GarbageCase {
  const char* name;
  std::vector<Item> items;
  const char* memory;  // as shown()
  const char* said;    // standard error, "" for nothing
};

TEST_F(ProblemMemoryTest, GarbageIsForgottenItemByItemWithOneLineNamingTheServerAndTheItem) {
  // A consistent base: 10 checks, the last 3 failed, so the outage began at check 10 - 3 + 1 = 8.
  // An alert cycle from 8 to 10 is kept, hence 9 in the good case, while 7 and 50 fall just before
  // and well after the range.
  const std::vector<Item> outage = {{item::kCheckedCycles, numbers({10})},
                                    {item::kFailedChecks, numbers({3})}};
  // Works on a copy, so no case alters the base for the next.
  auto with = [&](std::vector<Item> more) {
    std::vector<Item> items = outage;
    items.insert(items.end(), more.begin(), more.end());
    return items;
  };
  const std::string of = "alert memory of mail1: ";
  // The memory column shows how far the damage spreads. A bad checked_cycles gives "0 0 0" and a
  // single line, since reading stops there; a bad statistics list leaves "10 3 0", the counters
  // untouched. Where two lines are expected they stand in the order of reading, failed_checks
  // before server_alert_cycle.
  const GarbageCase cases[] = {
      {"nothing remembered", {}, "0 0 0", ""},
      {"what the monitor writes",
       with({{item::kServerAlertCycle, numbers({9})},
             {item::kStatAlertNames, texts({"Users", "Mem.Free"})},
             {item::kStatAlertCycles, texts({"1", "10"})}}),
       "10 3 9 Users:1 Mem.Free:10", ""},
      {"the largest exact count",
       {{item::kCheckedCycles, numbers({9007199254740991.0})}},
       "9007199254740991 0 0",
       ""},
      {"a count past 2^53 - 1",
       {{item::kCheckedCycles, numbers({9007199254740992.0})}},
       "0 0 0",
       "checked_cycles is not one whole number from 0 to 9007199254740991; forgotten\n"},
      {"checked_cycles huge, with the rest", with({{item::kCheckedCycles, numbers({1e300})}}),
       "0 0 0", "checked_cycles is not one whole number from 0 to 9007199254740991; forgotten\n"},
      {"checked_cycles as text",
       {{item::kCheckedCycles, texts({"5"})}},
       "0 0 0",
       "checked_cycles is not one whole number from 0 to 9007199254740991; forgotten\n"},
      {"checked_cycles negative",
       {{item::kCheckedCycles, numbers({-1})}},
       "0 0 0",
       "checked_cycles is not one whole number from 0 to 9007199254740991; forgotten\n"},
      {"checked_cycles a fraction",
       {{item::kCheckedCycles, numbers({2.5})}},
       "0 0 0",
       "checked_cycles is not one whole number from 0 to 9007199254740991; forgotten\n"},
      {"checked_cycles two values",
       {{item::kCheckedCycles, numbers({2, 3})}},
       "0 0 0",
       "checked_cycles is not one whole number from 0 to 9007199254740991; forgotten\n"},
      {"failed_checks above checked_cycles",
       {{item::kCheckedCycles, numbers({10})},
        {item::kFailedChecks, numbers({11})},
        {item::kServerAlertCycle, numbers({10})}},
       "10 0 0",
       "failed_checks is not one whole number from 0 to checked_cycles (10); forgotten\n"
       "server_alert_cycle cannot be placed without failed_checks; forgotten\n"},
      {"an alert cycle on a healthy server",
       {{item::kCheckedCycles, numbers({10})}, {item::kServerAlertCycle, numbers({5})}},
       "10 0 0",
       "server_alert_cycle is set while no outage goes on; forgotten\n"},
      {"an alert cycle above checked_cycles", with({{item::kServerAlertCycle, numbers({50})}}),
       "10 3 0",
       "server_alert_cycle is not one whole number from the outage's first check (8) to "
       "checked_cycles (10); forgotten\n"},
      {"an alert cycle before the outage", with({{item::kServerAlertCycle, numbers({7})}}),
       "10 3 0",
       "server_alert_cycle is not one whole number from the outage's first check (8) to "
       "checked_cycles (10); forgotten\n"},
      {"lists of unequal length",
       with({{item::kStatAlertNames, texts({"Users"})},
             {item::kStatAlertCycles, texts({"4", "5"})}}),
       "10 3 0", "stat_alert_cycles is not as long as stat_alert_names; forgotten\n"},
      {"a statistic's cycle above checked_cycles",
       with({{item::kStatAlertNames, texts({"Users"})}, {item::kStatAlertCycles, texts({"11"})}}),
       "10 3 0",
       "stat_alert_cycles holds a value that is not a check from 1 to checked_cycles (10); "
       "forgotten\n"},
      // A statistic's alert came at one of the server's checks, the first of which is 1: a
      // cycle of 0 is no alert the monitor raised, and would make the next check page again
      // (or, alerting once per problem, never).
      {"a statistic's cycle of 0",
       with({{item::kStatAlertNames, texts({"Users"})}, {item::kStatAlertCycles, texts({"0"})}}),
       "10 3 0",
       "stat_alert_cycles holds a value that is not a check from 1 to checked_cycles (10); "
       "forgotten\n"},
      {"a statistic's cycle not in digits",
       with({{item::kStatAlertNames, texts({"Users"})}, {item::kStatAlertCycles, texts({"1e1"})}}),
       "10 3 0",
       "stat_alert_cycles holds a value that is not a check from 1 to checked_cycles (10); "
       "forgotten\n"},
      {"names of another kind",
       with({{item::kStatAlertNames, numbers({1})}, {item::kStatAlertCycles, texts({"4"})}}),
       "10 3 0", "stat_alert_names is not a text list; forgotten\n"},
      {"a name twice",
       with({{item::kStatAlertNames, texts({"Users", "Users"})},
             {item::kStatAlertCycles, texts({"4", "5"})}}),
       "10 3 0", "stat_alert_names does not hold distinct names; forgotten\n"},
  };
  for (const GarbageCase& c : cases) {
    SCOPED_TRACE(c.name);
    LNDocument garbage = document(c.items);
    // Starts after the document is built and is new for each case, so it holds only what this one
    // read says.
    CapturedErrors errors;
    ProblemMemory memory = read_problem_memory(garbage);
    EXPECT_EQ(shown(memory), c.memory);
    std::string said = c.said;
    // Each line names the server first.
    std::string expected;
    // Cuts `said` after each newline and puts the prefix before each piece, so a case with two
    // lines gets it twice. Every non-empty `said` must end in a newline: without one, find gives
    // npos, adding 1 wraps `end` to 0, and the loop never finishes.
    for (std::size_t at = 0; at < said.size();) {
      std::size_t end = said.find('\n', at) + 1;
      expected += of + said.substr(at, end - at);
      at = end;
    }
    // Compared whole, so an empty `said` also demands that a good memory is read in silence.
    EXPECT_EQ(errors.text(), expected);
  }
}

TEST_F(ProblemMemoryTest, CountersStayExactPastFifteenDigits) {
  // Once read back as 15-digit text, 1e15 + 1 came back as 1e15 and the counter froze.
  AlertPolicy policy{1, 0, false};
  LNDocument server = document({{item::kCheckedCycles, numbers({1e15})}});
  // Each round is one check as the monitor makes it: read, decide for a server that answered,
  // write back. The count must rise by exactly one each time, and it lives only in the document
  // between rounds.
  for (long long expected = 1000000000000001; expected <= 1000000000000003; ++expected) {
    ProblemMemory memory = read_problem_memory(server);
    decide_server(policy, true, &memory);
    // The policy must not be the default one, for which this call removes the items and the next
    // read would give 0.
    write_problem_memory(server, policy, memory);
    EXPECT_EQ(read_problem_memory(server).checked_cycles, expected);
  }
  // The last exact count is kept; the one after it starts the memory again, with a line.
  server = document({{item::kCheckedCycles, numbers({9007199254740990.0})}});
  ProblemMemory memory = read_problem_memory(server);
  decide_server(policy, true, &memory);
  write_problem_memory(server, policy, memory);
  // 2^53 - 2 plus one check is 2^53 - 1, the largest count the reader accepts.
  EXPECT_EQ(read_problem_memory(server).checked_cycles, 9007199254740991);
  memory = read_problem_memory(server);
  decide_server(policy, true, &memory);
  // Writes 2^53, which a double still holds exactly, but the reader's limit refuses it. The write
  // does not complain; the following read does, and starts again from 0.
  write_problem_memory(server, policy, memory);
  // Capturing begins only now, so the line found below comes from this last read and not from an
  // earlier step.
  CapturedErrors errors;
  EXPECT_EQ(read_problem_memory(server).checked_cycles, 0);
  EXPECT_NE(errors.text().find("checked_cycles"), std::string::npos);
}

// Random garbage of every kind in every item: whatever is read is a memory the monitor could
// have written, so no alert is decided from garbage, and nothing throws.
TEST_F(ProblemMemoryTest, WhateverTheItemsHoldTheMemoryReadIsConsistent) {
  // A fixed seed: the standard defines this generator's sequence, so a failing round can be run
  // again with the same items.
  std::mt19937 random(20261221);
  // Mixes counts that pass with ones refused for sign, fraction or size. The list has 11 entries,
  // and the modulus that picks from it is written out as 11, so the two must change together.
  const double numbers_to_try[] = {0, 1, 2, 3, 7, 10, -1, 0.5, 1e15, 1e300, 9007199254740992.0};
  // The 17-digit text is refused by its length alone, before any digit is added up, so the sum
  // cannot overflow. "-1" and "1e1" fail at their first character that is not a digit.
  const char* texts_to_try[] = {"", "0", "1", "3", "10", "x", "-1", "1e1", "99999999999999999",
                                "Users"};
  auto pick_values = [&]() {
    ItemValues values;
    // Gives 0, 1 or 2 values: none or two make a count item garbage, while two in both lists let a
    // pair of statistics match in length.
    std::size_t count = random() % 3;
    if (random() % 2) {
      values.kind = ItemKind::kNumber;
      for (std::size_t i = 0; i < count; ++i)
        values.numbers.push_back(numbers_to_try[random() % 11]);
    } else {
      values.kind = ItemKind::kText;
      for (std::size_t i = 0; i < count; ++i)
        values.texts.push_back(texts_to_try[random() % std::size(texts_to_try)]);
    }
    return values;
  };
  // One capture for all rounds keeps their many lines out of the test's output; its text is not
  // examined.
  CapturedErrors errors;
  for (int round = 0; round < 2000; ++round) {
    std::vector<Item> items;
    for (const char* name : {item::kCheckedCycles, item::kFailedChecks, item::kServerAlertCycle,
                             item::kStatAlertNames, item::kStatAlertCycles}) {
      // Leaves out about one item in four, so that absent items are mixed with good and bad ones.
      if (random() % 4 != 0) items.push_back({name, pick_values()});
    }
    LNDocument garbage = document(items);
    ProblemMemory memory = read_problem_memory(garbage);
    SCOPED_TRACE(round);
    EXPECT_GE(memory.checked_cycles, 0);
    EXPECT_LE(memory.failed_checks, memory.checked_cycles);
    // 0 is no alert, for which the range of the outage does not apply.
    if (memory.server_alert_cycle != 0) {
      EXPECT_GT(memory.failed_checks, 0);
      // The same bound as the reader's first failed check: with 10 checks and 3 failed, above 7
      // means 8 or later.
      EXPECT_GT(memory.server_alert_cycle, memory.checked_cycles - memory.failed_checks);
      EXPECT_LE(memory.server_alert_cycle, memory.checked_cycles);
    }
    for (const StatisticProblem& problem : memory.statistics) {
      EXPECT_FALSE(problem.name.empty());
      EXPECT_GE(problem.alert_cycle, 1);
      // When checked_cycles is 0 no cycle can be from 1 to it, so any statistic kept would fail
      // here.
      EXPECT_LE(problem.alert_cycle, memory.checked_cycles);
    }
  }
}

}  // namespace
