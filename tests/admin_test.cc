// End-to-end tests of sentrel-admin: the real binary on real database files in a temporary
// data directory, read back with the tool itself and, for agents, through the Notes layer.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "notes/notes_admin.h"
#include "sentrel_version.h"
#include "support/pty_process.h"
#include "support/testing.h"

namespace {

using nlohmann::json;
using testing_support::CommandResult;
using testing_support::run_command;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class AdminTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest leave out the test body, so no test runs against a database
  // that was never made.
  void SetUp() override { ASSERT_EQ(admin({"init", "m.db"}).status, 0); }

  // Returns whatever the tool did and judges nothing, so it serves the commands that must fail or
  // warn. The argument list is taken by value because the program's path is put in front of it.
  // NOTES_DATA points the child at the temporary directory, which is why plain names such as
  // "m.db" suffice.
  CommandResult admin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), testing_support::bin_path("sentrel-admin"));
    return run_command(arguments, "", {{"NOTES_DATA", dir_.path()}});
  }

  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& arguments) {
    // Standard error must be empty as well as the status 0, so a command that succeeds with a
    // warning fails here; tests of warnings call admin() instead. EXPECT is used because gtest's
    // ASSERT macros cannot stand in a function that returns a value.
    CommandResult result = admin(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  // Adds a server document to m.db and returns its note id as text. The words are passed on as
  // they stand, so an option such as --allow-duplicate can be among the items.
  std::string add(const std::vector<std::string>& items) {
    std::vector<std::string> arguments = {"add", "m.db"};
    arguments.insert(arguments.end(), items.begin(), items.end());
    std::string out = ok(arguments);
    EXPECT_FALSE(out.empty());
    // Output "12\n" gives "12", ready to be used as a DOC argument or compared with a JSON
    // number's dump().
    return out.empty() ? out : out.substr(0, out.size() - 1);  // the note id and a newline
  }

  // Without an id the result is the array of the documents in the view; with one it is a single
  // object. Text that is not JSON makes json::parse throw, which fails the test.
  json show_json(const std::string& doc = "") {
    std::vector<std::string> arguments = {"show", "m.db"};
    // A bare number could also be the name of a server, and the tool refuses one that is both.
    // With --id the lookup stays clear whatever servers a test has added.
    if (!doc.empty()) arguments.insert(arguments.end(), {"--id", doc});  // a note id, always
    arguments.push_back("--json");
    return json::parse(ok(arguments));
  }

  // The result is a copy of its own. Looking up an absent item in it with [] gives null (and adds
  // that key), so a comparison with text_item() fails plainly instead of crashing.
  json items_of(const std::string& doc) { return show_json(doc)["items"]; }

  // Calls `use` with m.db opened through the Notes layer in this process, in a session of
  // its own, as the monitor opens it.
  void with_database(const std::function<void(LNDatabase&)>& use) {
    // The layer runs in this process here, so the process's own environment has to name the data
    // directory; the variables that admin() passes reach only its child.
    ScopedEnv data("NOTES_DATA", dir_.path());
    LNNotesSession session;
    start_session(session, kNotesApiVersion, 0, nullptr, kReserved);
    {
      // The inner block destroys the database object before end_session() is called.
      LNDatabase database;
      find_database("m.db", "", database);
      open_database(database);
      use(database);
    }
    end_session(session, kReserved);
  }

  // Stores a document of the form "alert" (which `add` cannot make) through the layer.
  void add_other_form(const std::string& server) {
    // The layer sets no rule on the form here, while the tool's add refuses form=alert. The
    // document is what lets a test see that the view leaves out other forms.
    with_database([&](LNDatabase& database) {
      LNDocument document;
      create_document(database, document);
      ItemValues form, name;
      form.texts = {"alert"};
      name.texts = {server};
      set_item_values(document, "form", form);
      set_item_values(document, "server", name);
      store_document(document, kNoOptions);
    });
  }

  // Runs the stored agent `name` through the Notes layer in this process, as the monitor
  // does; false when the database holds no such agent.
  bool run_stored_agent(const std::string& name) {
    // The callback returns nothing, so the answer comes back through this captured variable. The
    // early return below leaves only the lambda: with_database() still ends the session when there
    // is no such agent.
    bool found = false;
    with_database([&](LNDatabase& database) {
      found = agent_exists(database, name.c_str());
      if (!found) return;
      LNAgent agent;
      get_agent(database, name.c_str(), agent);
      open_agent(agent, kNoOptions);
      LNDocument alert;
      // An empty document is handed to the agent as its alert; it is never stored, so running an
      // agent adds nothing to the view.
      create_document(database, alert);
      run_agent(agent, alert, kRunAgentA, kRunAgentB, kRunAgentC);
      close_agent(agent);
    });
    return found;
  }

  // Being a member, the directory lives through SetUp, the test body and the in-process calls of
  // one test, and is not shared with another test.
  TempDir dir_;
};

// The JSON form of a text item as the tool prints it: text_item({"A", "B"}) is {"kind": "text",
// "values": ["A", "B"]}. The order of the values counts in comparisons.
json text_item(std::vector<std::string> values) { return {{"kind", "text"}, {"values", values}}; }

// ---- Changing documents ------------------------------------------------------------------

TEST_F(AdminTest, AddStoresItemsOfEveryKindAsGiven) {
  // A repeated name collects its values in the order given, and a name without a kind is text.
  // Blanks around a number are accepted: " -2.5e3 " is stored as -2500. "stat_result=" stores one
  // empty text, which is not the same as having no item.
  std::string id =
      add({"server=mail1", "stat_name=Server.Users", "stat_name=Mem.Free", "stat_value:number=100",
           "stat_value:number= -2.5e3 ", "server_check_dt:datetime=2026-12-21T08:30:00.123+01:00",
           "stat_result=", "cmd_enabled:text=1"});
  // This has to be fatal, since std::stoll below throws on text that does not begin with a number.
  ASSERT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << id;

  json doc = show_json(id);
  EXPECT_EQ(doc["note_id"], std::stoll(id));
  LNDatetime modified;
  // The time of the change differs from run to run, so only its format is checked.
  EXPECT_TRUE(LNDatetime::from_iso(doc["modified"].get<std::string>(), &modified));
  // "form" was not among the arguments: add writes it itself. The date-time comes back in UTC, so
  // 08:30:00.123+01:00 reads 07:30:00.123Z.
  json expected = {
      {"form", text_item({"server"})},
      {"server", text_item({"mail1"})},
      {"stat_name", text_item({"Server.Users", "Mem.Free"})},
      {"stat_value", {{"kind", "number"}, {"values", {100.0, -2500.0}}}},
      {"server_check_dt", {{"kind", "datetime"}, {"values", {"2026-12-21T07:30:00.123Z"}}}},
      {"stat_result", text_item({""})},
      {"cmd_enabled", text_item({"1"})},
  };
  // The whole object is compared, so an item too many fails the test just as a missing one does.
  EXPECT_EQ(doc["items"], expected) << doc.dump(2);
  // The view gives the same document.
  EXPECT_EQ(show_json(), json::array({doc}));
}

TEST_F(AdminTest, SetReplacesOnlyTheNamedItems) {
  // The set that follows covers three cases: stat_name goes from two values to one (replaced, not
  // appended to), status changes its kind from text to number, and agent_enabled is new.
  std::string id = add({"server=mail1", "status=1", "stat_name=A", "stat_name=B"});
  ok({"set", "m.db", id, "stat_name=C", "status:number=66", "agent_enabled=0"});
  json items = items_of(id);
  EXPECT_EQ(items["stat_name"], text_item({"C"}));
  EXPECT_EQ(items["status"], (json{{"kind", "number"}, {"values", {66.0}}}));
  EXPECT_EQ(items["agent_enabled"], text_item({"0"}));
  EXPECT_EQ(items["server"], text_item({"mail1"}));
  // form, server, status and stat_name were there and agent_enabled came in, which makes five. The
  // lookups above would have added a null key for any missing item, so the count comes last.
  EXPECT_EQ(items.size(), 5u) << items.dump();
}

TEST_F(AdminTest, UnsetRemovesTheNamedItems) {
  std::string id = add({"server=mail1", "status=1", "stat_result=", "stat_result=7"});
  // A name given twice is no error, although the first mention already removes the item.
  // stat_result goes with both of its values.
  ok({"unset", "m.db", id, "status", "stat_result", "status"});
  EXPECT_EQ(items_of(id),
            (json{{"form", text_item({"server"})}, {"server", text_item({"mail1"})}}));
}

TEST_F(AdminTest, RemoveDeletesTheDocumentAndNoOther) {
  std::string gone = add({"server=mail1"});
  std::string kept = add({"server=mail2"});
  ok({"remove", "m.db", "mail1"});
  json view = show_json();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0]["note_id"], std::stoll(kept));
  // The id of the removed document now finds nothing. Status 1 marks a command that was understood
  // but could not be done; a wrong command line gives 2.
  CommandResult again = admin({"show", "m.db", gone});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "sentrel-admin: no document has the note id " + gone + "\n");
}

TEST_F(AdminTest, DocIsANoteIdOrTheNameOfExactlyOneServer) {
  std::string first = add({"server=mail1", "server=Other"});
  std::string twin_a = add({"server=Twin"});
  // The option is needed to set the scene: without it the tool refuses a second document for
  // "Twin".
  std::string twin_b = add({"--allow-duplicate", "server=Twin"});
  ok({"set", "m.db", "mail1", "status=0"});
  EXPECT_EQ(items_of(first)["status"], text_item({"0"}));

  // Only the first value of "server" names the document.
  CommandResult second_value = admin({"set", "m.db", "Other", "status=1"});
  // "Other" is stored in the document, yet only as the second value of server, so the name is
  // treated as unknown.
  EXPECT_EQ(second_value.status, 1);
  EXPECT_EQ(second_value.err, "sentrel-admin: no document of (servers) has the server \"Other\"\n");

  CommandResult twins = admin({"remove", "m.db", "Twin"});
  EXPECT_EQ(twins.status, 1);
  // The message lists the note ids in the order the documents were added, so the user can go on
  // with --id.
  EXPECT_EQ(twins.err, "sentrel-admin: several documents have the server \"Twin\" (note ids " +
                           twin_a + ", " + twin_b + "); give the note id of one with --id N\n");
  EXPECT_EQ(show_json().size(), 3u);
}

// A second document for one server is checked twice by the monitor and found by no DOC of
// its name: add, set and import make one only when --allow-duplicate says it is meant. The
// cases run in order on one database; each says how many documents the view then holds.
TEST_F(AdminTest, ASecondDocumentForOneServerIsRefusedUnlessAllowed) {
  add({"server=mail1"});  // note 1
  add({"server=hub"});    // note 2
  // The name is pasted into the JSON text without escaping, so it must hold no quote, backslash or
  // control character.
  auto line = [](const std::string& server) {
    return "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"" + server + "\"]}}}\n";
  };
  dir_.write("edge.jsonl", line("edge") + line("edge"));
  dir_.write("mail1.jsonl", line("mail1") + line("mail1"));
  dir_.write("one.jsonl", line("edge"));
  // mail1 is note 1 because it was added first. Both the refused add and the refused set begin
  // their message with these words.
  const std::string mail1_exists =
      "sentrel-admin: a document for server \"mail1\" exists already (note id 1); ";
  // The cases build on each other, so their order matters. The view starts with 2 documents;
  // "other" makes 3, the allowed import of edge.jsonl adds notes 4 and 5, and the allowed add of
  // mail1 makes note 6. Refused cases leave the count as it was. A message that holds the
  // temporary path is matched in part only, with "..." in front.
  struct {
    std::vector<std::string> arguments;
    int status;
    std::string err;  // all of standard error, or (after "...") a part of it
    std::size_t documents;
  } cases[] = {
      {{"add", "m.db", "server=mail1", "status=1"},
       1,
       mail1_exists + "use set to change it, or --allow-duplicate to add a second one\n",
       2},
      {{"add", "m.db", "server=mail1", "server=mail2"}, 1, "...(note id 1)", 2},
      // Only the first value names the server.
      {{"add", "m.db", "server=other", "server=mail1"}, 0, "", 3},
      {{"set", "m.db", "hub", "server=mail1"},
       1,
       mail1_exists + "nothing was changed (--allow-duplicate gives note 2 the same server)\n",
       3},
      {{"set", "m.db", "mail1", "server=mail1", "status=0"}, 0, "", 3},  // its own name
      {{"import", "m.db", "edge.jsonl"},
       1,
       "...edge.jsonl:2: the server \"edge\" is on line 1 too: both would add a document for "
       "it (--allow-duplicate adds both); nothing was imported\n",
       3},
      {{"import", "m.db", "mail1.jsonl", "--allow-duplicate"},
       1,
       "...mail1.jsonl:2: the server \"mail1\" is on line 1 too: both would update note 1; "
       "nothing was imported",
       3},
      {{"import", "m.db", "--allow-duplicate", "edge.jsonl"}, 0, "", 5},
      {{"import", "m.db", "one.jsonl", "--allow-duplicate"},
       1,
       "...one.jsonl:1: several documents have the server \"edge\" (note ids 4, 5)",
       5},
      {{"add", "m.db", "--allow-duplicate", "server=mail1"}, 0, "", 6},
      {{"set", "m.db", "--id", "6", "status=1"}, 0, "", 6},  // a second one by choice stays
      {{"set", "m.db", "hub", "server=edge"}, 1, "...(note ids 4, 5)", 6},
      {{"set", "m.db", "hub", "server=edge", "--allow-duplicate"}, 0, "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = c.arguments;
    // The table holds short file names and they become full paths in a copy here, so the trace
    // above still prints the short ones.
    for (auto& word : arguments)
      if (word.ends_with(".jsonl")) word = dir_.file(word);
    CommandResult result = admin(arguments);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.err.starts_with("..."))
      EXPECT_NE(result.err.find(c.err.substr(3)), std::string::npos) << result.err;
    else
      EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(show_json().size(), c.documents);
  }
  // Note 1 has the "0" from the accepted set. The refused add with status=1 left no mark on it,
  // and the later status=1 went to note 6 by its id.
  EXPECT_EQ(items_of("1")["status"], text_item({"0"}));
  // The last case gave note 2 the name "edge" that notes 4 and 5 already had, so the option lifts
  // the refusal even with several documents of that name.
  EXPECT_EQ(items_of("2")["server"], text_item({"edge"}));
}

// Digits name a note id or a server; when they are both, nothing is guessed.
TEST_F(AdminTest, DigitsThatAreBothANoteIdAndAServerNameAreRefusedUntilChosen) {
  // The names are crossed on purpose: "2" is the server of note 1 and also the id of note 2. The
  // third document is note 3 with server "4711", so "4711" and "3" each have one meaning only.
  std::string one = add({"server=2"});  // note 1, server "2"
  std::string two = add({"server=1"});  // note 2, server "1"
  std::string named = add({"server=4711"});
  CommandResult ambiguous = admin({"remove", "m.db", "2"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.err,
            "sentrel-admin: \"2\" is both the note id 2 and the server \"2\" of another "
            "document; choose with --id 2 or --server 2\n");
  EXPECT_EQ(show_json().size(), 3u);
  ok({"set", "m.db", "4711", "status=0"});  // only a server name: no note 4711
  EXPECT_EQ(items_of(named)["status"], text_item({"0"}));
  ok({"set", "m.db", "3", "status=1"});  // only a note id: no server "3"
  EXPECT_EQ(items_of(named)["status"], text_item({"1"}));
  // The two options split what the bare "2" could not: --server 2 changes note 1, and --id 2
  // removes the server item of note 2. The checks below read both notes by id to show that each
  // change went to the right one.
  ok({"set", "m.db", "--server", "2", "status=99"});
  ok({"unset", "m.db", "--id", "2", "server"});
  EXPECT_EQ(items_of(one)["status"], text_item({"99"}));
  EXPECT_FALSE(items_of(two).contains("server"));
  EXPECT_TRUE(ok({"show", "m.db", "--id", one, "--json"}).find("\"99\"") != std::string::npos);
  ok({"remove", "m.db", "--server", "2"});
  EXPECT_EQ(show_json().size(), 2u);
  // Naming the document in two ways at once is a mistake in the command line, so the status is 2,
  // even where both ways mean the same document, as with --id 3 and 3.
  EXPECT_EQ(admin({"remove", "m.db", "--id", "9", "--server", "2"}).status, 2);
  EXPECT_EQ(admin({"remove", "m.db", "--id", "3", "3"}).status, 2);
}

// A target that is not a number or a comparison other than > and < is stored, as the
// administrator asked, with a warning of what the monitor will make of it.
TEST_F(AdminTest, StatisticListsTheMonitorCannotUseAreStoredWithAWarning) {
  // The expected messages are put together from these pieces: prefix, then the item with the
  // number and text of its value (counted from 1), then what the monitor will do.
  const std::string prefix = "sentrel-admin: warning: ";
  const std::string ends =
      " is not a number: the monitor's statistic check of this server ends "
      "at this statistic\n";
  const std::string never =
      " is neither > nor <: this statistic is recorded but never raises an "
      "alert\n";
  // admin() is used since ok() does not allow warnings. Of the stat_value list only "abc" is
  // reported: the empty third value draws no warning, nor does "after the end" behind it. Of the
  // comparisons only ">=" is reported.
  CommandResult added = admin({"add", "m.db", "server=mail1", "stat_value=100", "stat_value=abc",
                               "stat_value=", "stat_value=after the end", "stat_compare=>",
                               "stat_compare=>=", "stat_compare=<"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, prefix + "stat_value value 2 \"abc\"" + ends + prefix +
                           "stat_compare value 2 \">=\"" + never);
  // The warnings go to standard error, so standard output still holds just the note id and its
  // newline.
  std::string id = added.out.substr(0, added.out.find('\n'));
  EXPECT_EQ(items_of(id)["stat_value"], text_item({"100", "abc", "", "after the end"}));

  // The escape character is shown as \x1B in the warning but stored as given. A value of kind
  // number is printed without quotes, hence "value 1 1" for stat_compare.
  CommandResult set = admin({"set", "m.db", id, "stat_value=1 MB\x1b[2J", "stat_compare:number=1"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, prefix + "stat_value value 1 \"1 MB\\x1B[2J\"" + ends + prefix +
                         "stat_compare value 1 1" + never);
  EXPECT_EQ(items_of(id)["stat_value"], text_item({"1 MB\x1b[2J"}));

  dir_.write("in.jsonl",
             "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"hub\"]}}}\n"
             "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"mail1\"]}, "
             "\"stat_value\": {\"kind\": \"text\", \"values\": [\"1,5\"]}}}\n");
  // hub is added and mail1, which exists, is updated. The warning names the file and the line the
  // value came from. The stat_compare that mail1 still has from the set above is not warned of
  // again, because the imported line does not name it.
  CommandResult imported = admin({"import", "m.db", dir_.file("in.jsonl")});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "1 added, 1 updated\n");
  EXPECT_EQ(imported.err, prefix + dir_.file("in.jsonl") + ":2: stat_value value 1 \"1,5\"" + ends);
  EXPECT_EQ(items_of(id)["stat_value"], text_item({"1,5"}));
}

TEST_F(AdminTest, FormCannotBeSetOrRemoved) {
  std::string id = add({"server=mail1"});
  // In the first command a permitted change stands before the forbidden one. The comparison after
  // the loop shows that status=0 was not stored either: the command is carried out whole or not at
  // all.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"set", "m.db", id, "status=0", "form=alert"}, {"unset", "m.db", id, "form"}}) {
    CommandResult result = admin(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot change \"form\""), std::string::npos) << result.err;
  }
  EXPECT_EQ(items_of(id),
            (json{{"form", text_item({"server"})}, {"server", text_item({"mail1"})}}));
}

TEST_F(AdminTest, BackupRestoreAndCheck) {
  std::string id = add({"server=mail1", "status=1"});
  EXPECT_EQ(ok({"check", "m.db"}), "ok\n");
  ok({"backup", "m.db", "copy.db"});
  // The existing copy is left as it is, and the restores below depend on that: they expect mail1
  // with status 1.
  EXPECT_EQ(admin({"backup", "m.db", "copy.db"}).status, 1);  // never overwritten
  // A copy into a directory that is not there names the directory.
  for (const auto& [file, why] : std::vector<std::pair<std::string, std::string>>{
           {"missing/copy.db", dir_.file("missing") + " of the copy does not exist"},
           {dir_.file("m.db") + "/copy.db",
            dir_.file("m.db") + " of the copy is not a directory"}}) {
    // Two kinds of bad directory: one that does not exist, and one whose path leads through a
    // regular file (m.db/copy.db). The message tells them apart.
    CommandResult refused = admin({"backup", "m.db", file});
    EXPECT_EQ(refused.status, 1) << file;
    EXPECT_EQ(refused.err, "sentrel-admin: the directory " + why + "; nothing was written\n");
  }
  // Both changes are made after the backup, so the restore has to undo them: status goes back to
  // "1" and mail2 disappears.
  ok({"set", "m.db", id, "status=0"});
  std::string mail2 = add({"server=mail2"});
  ok({"restore", "m.db", "copy.db"});
  json view = show_json();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0]["items"]["status"], text_item({"1"}));
  EXPECT_EQ(ok({"check", "m.db"}), "ok\n");
  // The id that mail2 had is not given again, neither after this restore nor after a second
  // one of the same copy (whose own sequence still stops below it).
  std::string hub = add({"server=hub"});
  // With mail1 as note 1 and mail2 as note 2, the copy knows of ids up to 1 only. The next
  // document must still get 3 or more, or an id noted down for mail2 would come to mean another
  // server.
  EXPECT_GT(std::stoll(hub), std::stoll(mail2));
  ok({"restore", "m.db", "copy.db"});
  EXPECT_GT(std::stoll(add({"server=hub"})), std::stoll(hub));
  // The hub document just added has to go again, because the refused restores below are compared
  // with the view taken after the first restore.
  ok({"restore", "m.db", "copy.db"});
  // A copy that is not whole is refused, and the database stays as it was.
  std::string real = dir_.read("copy.db");
  std::string damaged = real;
  // The first 4096 bytes, with SQLite's file header among them, stay as they are, so the file
  // still looks like a database. Every 97th byte after them is overwritten, which makes the
  // content faulty and not the file type.
  for (std::size_t i = 4096; i < damaged.size(); i += 97) damaged[i] = static_cast<char>(i);
  dir_.write("damaged.db", damaged);
  // Three refusals: a damaged copy, one that does not exist, and the database given as its own
  // copy.
  for (const char* file : {"damaged.db", "missing.db", "m.db"}) {
    CommandResult refused = admin({"restore", "m.db", file});
    EXPECT_EQ(refused.status, 1) << file;
    EXPECT_EQ(show_json(), view) << file;
  }
  CommandResult check = admin({"check", "damaged.db"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("database file is damaged"), std::string::npos) << check.err;
}

// A copy on read-only media (a directory that no one may write) is shown, checked and
// restored: with no log beside it, the file alone is the whole copy. Root writes through
// permissions, so as root the directory is a read-only bind mount in a mount namespace of the
// command's own.
TEST_F(AdminTest, ACopyOnReadOnlyMediaIsShownCheckedAndRestored) {
  std::string id = add({"server=mail1", "status=1"});
  ASSERT_EQ(mkdir(dir_.file("media").c_str(), 0755), 0);
  ok({"backup", "m.db", "media/copy.db"});
  // This change comes after the backup, so the restore from the read-only copy shows at the end as
  // status "1" again.
  ok({"set", "m.db", id, "status=0"});
  std::vector<std::string> read_only;  // what runs a command with media/ read-only
  if (geteuid() == 0) {
    // The script mounts the directory over itself read-only, drops that argument and turns into
    // the command that follows. The "sh" after the script fills $0, so the directory is $1. The
    // mount is made in the command's own namespace, and the test itself sees media/ unchanged.
    const std::string script = "mount --bind -o ro \"$1\" \"$1\" && shift && exec \"$@\"";
    read_only = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh", dir_.file("media")};
    // The probe tries to create a file and succeeds only if it cannot. It catches both a machine
    // where the mount is refused and one where the mount does not hold off writes; in either case
    // the test is skipped. Here the directory is $0, being the first word after the script.
    std::vector<std::string> probe = read_only;
    probe.insert(probe.end(), {"/bin/sh", "-c", "! touch \"$0\"/probe 2>/dev/null",
                               dir_.file("media")});
    if (run_command(probe).status != 0)
      GTEST_SKIP() << "as root, and no read-only bind mount can be made here";
  } else {
    // An ordinary user is held back by the directory's permissions, so no mount is needed and
    // read_only stays empty.
    ASSERT_EQ(chmod(dir_.file("media").c_str(), 0555), 0);
  }
  // With read_only empty the command is simply the tool itself; as root the same words follow the
  // mounting script.
  auto admin_read_only = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> command = read_only;
    command.push_back(testing_support::bin_path("sentrel-admin"));
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, "", {{"NOTES_DATA", dir_.path()}});
  };
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"show", "media/copy.db"},
        std::vector<std::string>{"check", "media/copy.db"},
        std::vector<std::string>{"export", "media/copy.db"},
        std::vector<std::string>{"restore", "m.db", "media/copy.db"}}) {
    CommandResult result = admin_read_only(arguments);
    EXPECT_EQ(result.status, 0) << arguments[0] << ": " << result.err;
  }
  // Files in a directory can only be removed while it is writable, so the permission is put back
  // before the temporary directory is cleaned up.
  chmod(dir_.file("media").c_str(), 0755);
  EXPECT_EQ(items_of(id)["status"], text_item({"1"}));
  // Reading the copy left no SQLite log file beside it.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("media/copy.db-wal")));
}

// ---- Showing -----------------------------------------------------------------------------

TEST_F(AdminTest, ShowTableListsTheViewInOrderWithAlignedColumns) {
  // The documents are added in an order other than the view's. The table lists the one without a
  // server first, then Alpha, then Zeta.
  std::string zeta = add({"server=Zeta", "status=99", "server_check_dt:datetime=2026-01-02"});
  // The values of stat_result are joined with ";". The empty first one is shown as nothing and the
  // later empty one as (unknown), so the cell reads ";120;(unknown);-3".
  std::string alpha = add({"server=Alpha", "status=1", "server_response_ms:number=47",
                           "stat_result=", "stat_result=120", "stat_result=", "stat_result=-3"});
  std::string nameless = add({"status=0"});
  add_other_form("Hidden");  // not a document of "(servers)"

  // Columns are as wide as their longest cell or heading, with two blanks between them, and a row
  // ends at its last filled cell without padding. The spacing relies on note ids of one digit. The
  // date 2026-01-02, given without a time, is shown as midnight UTC.
  std::string expected =
      "note id  server  status  state           last check                response ms  "
      "stat_result\n" +
      nameless + "        " + "        0       not watched\n" +  //
      alpha +
      "        Alpha   1       answering                                 47           "
      ";120;(unknown);-3\n" +
      zeta + "        Zeta    99      not responding  2026-01-02T00:00:00.000Z\n";
  EXPECT_EQ(ok({"show", "m.db"}), expected);
}

TEST_F(AdminTest, ShowStateChoosesTheDocumentsOfOneState) {
  std::string answering = add({"server=mail1", "status=1"});
  std::string beyond = add({"server=mail2", "status=66"});
  std::string silent = add({"server=hub", "status=99"});
  std::string idle = add({"server=edge", "status=0"});
  // Neither this document nor the one without a status may turn up under any of the four states.
  // In particular a missing status is not taken for not_watched, which must list the one document
  // with "0".
  add({"server=odd", "status=7"});  // a code of no state: listed only without --state
  add({"server=bare"});
  for (const auto& [state, id] :
       std::vector<std::pair<std::string, std::string>>{{"answering", answering},
                                                        {"beyond_target", beyond},
                                                        {"not_responding", silent},
                                                        {"not_watched", idle}}) {
    SCOPED_TRACE(state);
    json view = json::parse(ok({"show", "m.db", "--state", state, "--json"}));
    ASSERT_EQ(view.size(), 1u) << view;
    EXPECT_EQ(view[0]["note_id"].dump(), id);
    std::string table = ok({"show", "m.db", "--state", state});
    // Two line ends: the heading and one row. The search after it begins at a line end, so the id
    // must stand in the first column and not just somewhere in the table.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table;
    EXPECT_TRUE(table.find("\n" + id + " ") != std::string::npos) << table;
  }
  EXPECT_EQ(show_json().size(), 6u);
}

// Names that would drive the terminal or turn a line around are shown escaped; plain ones,
// non-ASCII among them, as they are.
TEST_F(AdminTest, ShowTableEscapesWhatWouldDriveTheTerminal) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"mail 2/east", "mail 2/east"},
      {"Zürich-東京", "Zürich-東京"},
      {"fake\nmail1", "fake\\x0Amail1"},
      {"t\x1b]0;owned\x07", "t\\x1B]0;owned\\x07"},
      {"csi\xc2\x9b\x32J", "csi\\u009B2J"},
      {"raw\xff", "raw\\xFF"},
      {"bidi\xe2\x80\xaetxt", "bidi\\u202Etxt"},
  };
  for (const Case& c : cases) add({"server=" + c.name, "status=1"});
  std::string out = ok({"show", "m.db"});
  // The two blanks in front and the one behind come from the table's columns, so the name must
  // fill its cell exactly and not just occur in the output.
  for (const Case& c : cases) EXPECT_NE(out.find("  " + c.shown + " "), std::string::npos) << out;
  // The bytes are read as unsigned char: with a signed char the bytes of "Zürich" would be
  // negative and count as control characters.
  for (unsigned char c : out) EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0xff) << int(c);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
}

TEST_F(AdminTest, ShowDocumentListsEveryItemWithItsKind) {
  std::string id = add({"server=mail1", "stat_value:number=2.5", "stat_value:number=100"});
  std::string out = ok({"show", "m.db", id});
  // The time of the change follows here and differs in each run, so only the start of the output
  // is fixed and the table of items is searched for separately.
  EXPECT_TRUE(out.starts_with("note id   " + id + "\nmodified  ")) << out;
  EXPECT_NE(out.find("\nitem        kind    values\n"
                     "form        text    server\n"
                     "server      text    mail1\n"
                     "stat_value  number  2.5;100\n"),
            std::string::npos)
      << out;
}

TEST_F(AdminTest, EmptyViewShowsTheHeaderAndAnEmptyArray) {
  // With no rows each column is only as wide as its heading. The JSON form is an empty array, so a
  // script can loop over it as usual.
  EXPECT_EQ(ok({"show", "m.db"}),
            "note id  server  status  state  last check  response ms  stat_result\n");
  EXPECT_EQ(show_json(), json::array());
}

// ---- Agents ------------------------------------------------------------------------------

TEST_F(AdminTest, AgentIsCreatedReplacedAndRemoved) {
  // The recorder writes the arguments it was started with, one per line.
  dir_.write("record", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$NOTES_DATA/args\"\n", true);
  const std::string name = "(Server Alert)";
  // Words after "--" belong to the program, even one that looks like the tool's own --remove. The
  // recorder's file shows that "two words" arrives as one argument.
  ok({"agent", "m.db", name, "--", dir_.file("record"), "--remove", "two words", "-x"});
  // The recorder finds its directory through NOTES_DATA, which with_database() sets in this
  // process and the program inherits. Its file is read right after the call, so the program must
  // have finished by then.
  ASSERT_TRUE(run_stored_agent(name));
  EXPECT_EQ(dir_.read("args"), "--remove\ntwo words\n-x\n");

  // Storing under a name that exists replaces the program and all its arguments: the file now
  // holds only "replaced".
  ok({"agent", "m.db", name, "--", dir_.file("record"), "replaced"});
  ASSERT_TRUE(run_stored_agent(name));
  EXPECT_EQ(dir_.read("args"), "replaced\n");

  ok({"agent", "m.db", name, "--remove"});
  EXPECT_FALSE(run_stored_agent(name));
  CommandResult again = admin({"agent", "m.db", name, "--remove"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "sentrel-admin: agent not found: \"(Server Alert)\"\n");
}

// An agent of a name the monitor does not run is stored, with a warning that lists the
// names it runs.
TEST_F(AdminTest, AgentOfANameTheMonitorNeverRunsIsStoredWithAWarning) {
  const std::string known =
      "only \"(Server Alert)\", \"(Statistic Alert)\", \"(Server Recovery)\" and "
      "\"(Statistic Recovery)\"; it was stored all the same\n";
  // A name that differs from a known one only in upper and lower case gets a suggestion. One
  // without its parentheses, or with a blank at the end, gets the list of names only.
  for (const auto& [name, warning] : std::vector<std::pair<std::string, std::string>>{
           {"(Server Alert)", ""},
           {"(Statistic Alert)", ""},
           {"(Server Recovery)", ""},
           {"(Statistic Recovery)", ""},
           {"(Server alert)", " (did you mean \"(Server Alert)\"?), " + known},
           {"Server Alert", ", " + known},
           {"(Statistic Alert) ", ", " + known}}) {
    CommandResult result = admin({"agent", "m.db", name, "--", "/bin/true"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, warning.empty() ? ""
                                          : "sentrel-admin: warning: the monitor runs no "
                                            "agent named \"" +
                                                name + "\"" + warning);
    std::vector<std::string> stored;
    // The list is read back after each case, since a warning must not keep the agent from being
    // stored under the exact name given, a blank at its end included.
    for (const json& agent : json::parse(ok({"agents", "m.db", "--json"})))
      stored.push_back(agent["name"]);
    EXPECT_NE(std::find(stored.begin(), stored.end(), name), stored.end()) << name;
  }
}

// A copy whose restore would leave the monitor nothing to check, or fewer agents to run,
// goes in with a warning.
TEST_F(AdminTest, RestoreWarnsOfACopyWithoutDocumentsOrWithFewerAgents) {
  // The copies differ in what they hold: empty.db has no document and no agent, one.db has a
  // document and one agent, two.db the same document and two agents.
  ok({"backup", "m.db", "empty.db"});
  add({"server=mail1", "status=1"});
  ok({"agent", "m.db", "(Server Alert)", "--", "/bin/true"});
  ok({"backup", "m.db", "one.db"});
  ok({"agent", "m.db", "(Statistic Alert)", "--", "/bin/true"});
  ok({"backup", "m.db", "two.db"});
  const std::string prefix = "sentrel-admin: warning: the copy ";
  // The cases run in order, and each restore sets the agent count that the next is compared with:
  // 2 to 2 is silent, 2 to 1 warns, 1 to 2 is silent, and 2 to 0 warns of the agents as well as of
  // the documents.
  struct {
    const char* copy;
    std::string warnings;
  } cases[] = {
      {"two.db", ""},
      {"one.db", prefix + "one.db holds 1 agent and the database held 2: the others are gone "
                          "(agents lists those left)\n"},
      {"two.db", ""},  // more agents than the database held: nothing lost
      {"empty.db", prefix +
                       "empty.db holds no documents in (servers): the monitor now checks "
                       "no server\n" +
                       prefix +
                       "empty.db holds 0 agents and the database held 2: the others "
                       "are gone (agents lists those left)\n"},
  };
  for (const auto& c : cases) {
    // empty.db is refused without --force. The option is passed for the other copies too, where it
    // makes no difference to the warnings expected.
    CommandResult result = admin({"restore", "m.db", c.copy, "--force"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, c.warnings) << c.copy;
  }
  EXPECT_EQ(show_json(), json::array());  // restored all the same
}

// The files beside the database that restores kept it in, by name.
std::vector<std::string> kept_files(const TempDir& dir) {
  std::vector<std::string> names;
  // A directory is read in no particular order, so the names are sorted before they are returned.
  // The "m." at the start of the prefix comes from the name m.db.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("m.before-restore-"))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every restore first keeps the database as it was in a new file beside it and names it, so
// that restoring that file undoes it; a restore that does not happen keeps nothing.
TEST_F(AdminTest, RestoreKeepsTheDatabaseAsItWasAndOneRestoreUndoesIt) {
  ok({"backup", "m.db", "empty.db"});
  add({"server=mail1"});
  ok({"agent", "m.db", "(Server Alert)", "--", "/bin/true"});
  ok({"backup", "m.db", "one.db"});
  add({"server=hub"});
  // Documents and agents are both noted here, before any restore is tried, and are compared again
  // after the refused restores and after the undo at the end.
  json before = show_json();
  std::string agents = ok({"agents", "m.db"});

  // A slip of a file name: a copy with nothing to check is refused unless forced.
  CommandResult empty = admin({"restore", "m.db", "empty.db"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err,
            "sentrel-admin: the copy empty.db holds no documents in (servers): the monitor would "
            "check no server; nothing was restored (--force restores it all the same)\n");
  EXPECT_EQ(empty.out, "");
  // A copy that cannot go in restores nothing and keeps nothing.
  dir_.write("noise.db", std::string(4096, 'x'));
  // Three copies that cannot go in: a file that is no database, one that does not exist, and the
  // database itself. Their only traces would be a changed view or a kept file, and both are
  // checked below.
  for (const char* copy : {"noise.db", "missing.db", "m.db"})
    EXPECT_EQ(admin({"restore", "m.db", copy}).status, 1) << copy;
  EXPECT_EQ(show_json(), before);
  EXPECT_EQ(kept_files(dir_), std::vector<std::string>{});

  const std::regex said("the database as it was is kept in (.*); restore it to undo\n");
  // The name is made of the UTC date and time and, where needed, a number, as in
  // m.before-restore-20260102T030405Z-1.db. The number is what keeps two restores within one
  // second apart.
  const std::regex name(R"(m\.before-restore-\d{8}T\d{6}Z(-\d+)?\.db)");
  std::vector<std::string> kept;
  for (const auto& restore : std::vector<std::vector<std::string>>{
           {"restore", "m.db", "empty.db", "--force"}, {"restore", "m.db", "one.db"}}) {
    CommandResult result = admin(restore);
    EXPECT_EQ(result.status, 0) << result.err;
    std::smatch match;
    // This is fatal because the path is taken from the match next. Both restores must name their
    // kept file on standard output.
    ASSERT_TRUE(std::regex_match(result.out, match, said)) << result.out;
    std::filesystem::path path(match[1].str());
    EXPECT_EQ(path.parent_path(), std::filesystem::path(dir_.path()));
    EXPECT_TRUE(std::regex_match(path.filename().string(), name)) << path;
    // kept[0] holds the state before the first restore (two documents, one agent) and kept[1] the
    // state before the second, which is the empty database.
    kept.push_back(path.string());
  }
  EXPECT_EQ(kept_files(dir_).size(), 2u);  // never one over the other, in the same second too
  EXPECT_EQ(show_json().size(), 1u);
  // The second restore kept the empty database; the first one kept the database as it was.
  EXPECT_EQ(admin({"show", kept[1]}).status, 0);
  // ok() also demands silence on standard error. The kept file has documents and as many agents as
  // the database now holds, so neither warning is due.
  ok({"restore", "m.db", kept[0]});
  // Equal views mean that note ids and times of change came back too, not just the items.
  EXPECT_EQ(show_json(), before);
  EXPECT_EQ(ok({"agents", "m.db"}), agents);
  EXPECT_EQ(ok({"check", "m.db"}), "ok\n");
}

// ---- Bad input ---------------------------------------------------------------------------

// A database with documents to damage, and the state to compare against afterwards.
class BadInputTest : public AdminTest {
 protected:
  // The base class makes m.db first, since the documents need it. mail1 becomes note 1 and the two
  // Twins notes 2 and 3, so there is a server name that cannot be resolved.
  void SetUp() override {
    AdminTest::SetUp();
    mail1_ = add({"server=mail1", "status=1", "stat_value:number=5"});
    add({"server=Twin"});
    add({"server=Twin", "--allow-duplicate"});
    std::string real = dir_.read("m.db");
    // A file cut in the middle still begins like a database, so it must be reported as damaged, in
    // contrast to noise.db, which is not a database at all.
    dir_.write("half.db", real.substr(0, real.size() / 2));
    std::string noise;
    // A formula instead of random numbers gives the same bytes in each run. They begin with 13, so
    // the file does not start with SQLite's header.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
    dir_.write("noise.db", noise);
  }

  // Runs the command and expects its failure to change no file and no document.
  void expect_rejected(const std::vector<std::string>& arguments, int status,
                       const std::string& message) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // The state is taken before the command and compared after it. The view is read as well as the
    // bytes, because SQLite can hold committed changes in a log beside the database file, where
    // the bytes of m.db alone would not show them.
    json view = show_json();
    std::vector<std::string> files = {dir_.read("m.db"), dir_.read("half.db"),
                                      dir_.read("noise.db")};
    CommandResult result = admin(arguments);
    EXPECT_EQ(result.status, status);
    EXPECT_TRUE(result.err.starts_with("sentrel-admin: ")) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    // A command line that was not understood (status 2) gets the usage text in addition to the
    // error.
    if (status == 2) {
      EXPECT_NE(result.err.find("Usage: sentrel-admin"), std::string::npos);
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(show_json(), view);
    EXPECT_EQ(files, (std::vector<std::string>{dir_.read("m.db"), dir_.read("half.db"),
                                               dir_.read("noise.db")}));
  }

  std::string mail1_;
};

TEST_F(BadInputTest, FilesThatAreNoMonitoringDatabase) {
  // The message gives the full path, so the user sees in which directory the plain name was looked
  // for.
  expect_rejected({"show", "missing.db"}, 1, "database file not found: " + dir_.file("missing.db"));
  expect_rejected({"add", "noise.db", "server=X"}, 1, "file is not a Notes database");
  expect_rejected({"set", "half.db", "1", "status=0"}, 1, "database file is damaged");
  expect_rejected({"show", dir_.file("half.db"), "--json"}, 1, "database file is damaged");
  expect_rejected({"init", "m.db"}, 1, "database file already exists");
  // init refuses any file that is there, not only a database, and so never overwrites it.
  expect_rejected({"init", "noise.db"}, 1, "database file already exists");
}

TEST_F(BadInputTest, MalformedItemsChangeNothing) {
  struct Case {
    std::string item;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"status", "item \"status\": no \"=\""},
           {"=1", "item \"=1\": the item name is empty"},
           {":number=1", "the item name is empty"},
           {"x:foo=1", "item \"x:foo=1\": unknown kind \"foo\""},
           {"n:number=abc", "item \"n:number=abc\": \"abc\" is not a number"},
           {"n:number=", "\"\" is not a number"},
           {"n:number=1e999", "\"1e999\" is not a number"},
           {"d:datetime=yesterday", "item \"d:datetime=yesterday\": \"yesterday\" is not a date"},
       }) {
    // Each bad item comes after a good one, in add and in set. The unchanged view then shows that
    // the good item was not stored before the bad one was found. A number too large for a double,
    // such as 1e999, counts as not a number.
    expect_rejected({"add", "m.db", "server=New", c.item}, 1, c.message);
    expect_rejected({"set", "m.db", mail1_, "status=99", c.item}, 1, c.message);
  }
  // One name, two kinds.
  expect_rejected({"set", "m.db", mail1_, "stat_value=1", "stat_value:number=2"}, 1,
                  "\"stat_value\" was given as text before");
  // add makes server documents only.
  expect_rejected({"add", "m.db", "server=New", "form=alert"}, 1,
                  "\"form\" can only be \"server\"");
}

TEST_F(BadInputTest, DocumentsThatCannotBeFound) {
  expect_rejected({"set", "m.db", "Nobody", "status=0"}, 1,
                  "no document of (servers) has the server \"Nobody\"");
  expect_rejected({"set", "m.db", "Twin", "status=0"}, 1, "several documents have the server");
  expect_rejected({"remove", "m.db", "999"}, 1, "no document has the note id 999");
  // Digits too many for a 64-bit number are answered like any id that does not exist; they neither
  // wrap round to another note nor stop the tool with a conversion error.
  expect_rejected({"remove", "m.db", "99999999999999999999999"}, 1, "no document has the note id");
  expect_rejected({"show", "m.db", "0"}, 1, "no document has the note id 0");
  expect_rejected({"unset", "m.db", "", "status"}, 1, "DOC is empty");
  // One absent name keeps the present ones too.
  expect_rejected({"unset", "m.db", mail1_, "status", "nosuch"}, 1,
                  "has no item \"nosuch\"; nothing was removed");
}

TEST_F(BadInputTest, MalformedSettingsStopBeforeTheDatabase) {
  // The second line holds a setting the tool does not know, and the message must point to that
  // line.
  dir_.write("notes.conf", "probe_timeout_ms = 2000\nprobe_timeout = 5\n");
  std::string settings_error = "notes.conf:2";
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"show", "m.db"}, {"set", "m.db", mail1_, "status=0"}, {"remove", "m.db", mail1_}}) {
    // expect_rejected() cannot be used here: it runs show itself, which fails as well while this
    // settings file is in place.
    CommandResult result = admin(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("sentrel-admin: settings file is malformed: "))
        << result.err;
    EXPECT_NE(result.err.find(settings_error), std::string::npos) << result.err;
  }
  // The settings file has to go before the document can be read back.
  std::remove(dir_.file("notes.conf").c_str());
  EXPECT_EQ(items_of(mail1_)["status"], text_item({"1"}));
}

TEST_F(BadInputTest, CommandLinesItDoesNotUnderstandGetTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // All of these must end with status 2 and the usage, before anything is changed. They range from
  // missing and surplus words through unknown options and states to options that exclude each
  // other, such as --remove together with a program.
  for (const Case& c : std::vector<Case>{
           {{}, "A subcommand is required"},
           {{"drop", "m.db"}, ""},
           {{"show"}, "DB is required"},
           {{"add", "m.db"}, "ITEM is required"},
           {{"unset", "m.db", mail1_}, "NAME is required"},
           {{"remove", "m.db", mail1_, "extra"}, ""},
           {{"show", "m.db", "--bogus"}, ""},
           {{"show", "m.db", "--state", "down"},
            "no state is named \"down\"; the states are answering, beyond_target, "
            "not_responding and not_watched"},
           {{"show", "m.db", "--state", ""}, "no state is named \"\""},
           {{"show", "m.db", mail1_, "--state", "answering"}, "give it without DOC"},
           {{"agent", "m.db", "(Server Alert)"}, "either -- PROGRAM [ARG...] or --remove"},
           {{"agent", "m.db", "(Server Alert)", "--remove", "--", "/bin/true"}, "either --"},
           {{"agent", "m.db", "(Server Alert)", "--"}, "no PROGRAM after --"},
       }) {
    expect_rejected(c.arguments, 2, c.message);
  }
}

TEST_F(AdminTest, HelpForTheToolAndEachCommand) {
  for (std::string command : {"", "init", "add", "set", "unset", "remove", "show", "agent"}) {
    std::vector<std::string> arguments;
    if (!command.empty()) arguments.push_back(command);
    arguments.push_back("--help");
    CommandResult result = admin(arguments);
    EXPECT_EQ(result.status, 0) << command;
    // For the empty name the plain program is asked; for the others the usage line must name the
    // command too.
    EXPECT_NE(result.out.find("Usage: sentrel-admin" + (command.empty() ? "" : " " + command)),
              std::string::npos)
        << result.out;
  }
  // DOC stands in brackets only where it may be left out.
  for (const auto& [command, usage] : std::vector<std::pair<std::string, std::string>>{
           {"set", "set [OPTIONS] DB DOC ITEM...\n"},
           {"unset", "unset [OPTIONS] DB DOC NAME...\n"},
           {"remove", "remove [OPTIONS] DB DOC\n"},
           {"show", "show [OPTIONS] DB [DOC]\n"}}) {
    EXPECT_NE(ok({command, "--help"}).find("Usage: sentrel-admin " + usage), std::string::npos)
        << command;
  }
}

// The version of each program: one line, the same for all three (the build's own), and no
// other work done; sentrel's check of its two arguments still refuses anything else.
TEST(VersionTest, EveryProgramGivesItsNameAndTheBuildsVersion) {
  for (const char* program : {"sentrel", "sentrel-admin", "notes-sim"}) {
    CommandResult result = run_command({testing_support::bin_path(program), "--version"});
    EXPECT_EQ(result.status, 0) << program << ": " << result.err;
    // SENTREL_VERSION is a string literal that the compiler joins to its neighbours, so the line
    // expected is the program's name, a blank, the version and a line end.
    EXPECT_EQ(result.out, std::string(program) + " " SENTREL_VERSION "\n");
    EXPECT_EQ(result.err, "") << program;
  }
  // --version counts only as the sole argument of sentrel. In second place, or with further words
  // behind it, it is refused with status 1 and no version is printed.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"m.db", "--version"}, {"-v"}, {"--version", "60", "extra"}}) {
    std::vector<std::string> argv = {testing_support::bin_path("sentrel")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandResult result = run_command(argv);
    EXPECT_EQ(result.status, 1) << testing::PrintToString(arguments);
    EXPECT_EQ(result.out.find(SENTREL_VERSION), std::string::npos) << result.out;
  }
}

// ---- Agents listed, import and export, the command line's manners --------------------------

// Runs sentrel-admin in `directory` (agent's relative programs are taken from there).
CommandResult admin_in(const TempDir& data, const std::string& directory,
                       std::vector<std::string> arguments) {
  // env changes to the directory with -C and then runs the tool, so only the child's current
  // directory changes and the test's own stays as it is.
  arguments.insert(arguments.begin(),
                   {"/usr/bin/env", "-C", directory, testing_support::bin_path("sentrel-admin")});
  return run_command(arguments, "", {{"NOTES_DATA", data.path()}});
}

TEST_F(AdminTest, AgentsListsEachStoredAgentWithItsAbsoluteProgram) {
  EXPECT_EQ(ok({"agents", "m.db"}), "name  program  arguments\n");
  EXPECT_EQ(json::parse(ok({"agents", "m.db", "--json"})), json::array());

  dir_.write("page", "#!/bin/sh\nexit 0\n", true);
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  // Relative to the current directory, through a directory that is resolved on the way.
  CommandResult relative =
      admin_in(dir_, dir_.file("sub"),
               {"agent", "m.db", "(Server Alert)", "--", "../page", "two words", "", "say \"hi\""});
  ASSERT_EQ(relative.status, 0) << relative.err;
  // A bare name is found in PATH, as the monitor would find it.
  ok({"agent", "m.db", "(Statistic Alert)", "--", "sh", "-c", "exit 0"});

  // The temporary directory may itself be reached through a symbolic link, and the tool stores the
  // resolved path. realpath() allocates its result, so it is copied into a string and freed.
  char* real = realpath(dir_.path().c_str(), nullptr);
  std::string page = std::string(real) + "/page";
  free(real);
  json agents = json::parse(ok({"agents", "m.db", "--json"}));
  ASSERT_EQ(agents.size(), 2u) << agents;
  EXPECT_EQ(agents[0].dump(), json({{"name", "(Server Alert)"},
                                    {"program", page},
                                    {"arguments", {"two words", "", "say \"hi\""}}})
                                  .dump());
  std::string sh = agents[1]["program"];
  EXPECT_EQ(agents[1]["name"], "(Statistic Alert)");
  EXPECT_TRUE(sh.starts_with("/") && sh.ends_with("/sh")) << sh;
  EXPECT_EQ(agents[1]["arguments"], json({"-c", "exit 0"}));
  // In the table an argument is quoted only if it is empty or holds a blank or a quote, so -c
  // stands bare. "program" has 7 letters, hence the padding of page.size() - 7 in the heading. The
  // padding takes the path of page to be the longest in its column.
  EXPECT_EQ(ok({"agents", "m.db"}),
            "name               program" + std::string(page.size() - 7, ' ') + "  arguments\n" +
                "(Server Alert)     " + page + "  \"two words\" \"\" \"say \\\"hi\\\"\"\n" +
                "(Statistic Alert)  " + sh + std::string(page.size() - sh.size(), ' ') +
                "  -c \"exit 0\"\n");
  // The stored path works from any directory: the monitor's is not the administrator's.
  EXPECT_TRUE(run_stored_agent("(Server Alert)"));
}

TEST_F(BadInputTest, AgentProgramThatCannotRunIsRefusedAndNothingStored) {
  dir_.write("plain", "#!/bin/sh\n");  // not executable
  // Five ways in which a program cannot run: no such file, no permission to execute, a directory,
  // a path that leads through a regular file, and a bare name that PATH does not lead to.
  for (const auto& [program, message] : std::vector<std::pair<std::string, std::string>>{
           {dir_.file("missing"), "agent program " + dir_.file("missing") + " does not exist"},
           {dir_.file("plain"), " is not executable; nothing was stored"},
           {dir_.path(), " is a directory"},
           {dir_.file("plain/x"), " does not exist"},
           {"no-such-agent-program", "\"no-such-agent-program\" is not an executable file in PATH"},
       }) {
    expect_rejected({"agent", "m.db", "(Server Alert)", "--", program, "arg"}, 1, message);
  }
  EXPECT_EQ(ok({"agents", "m.db"}), "name  program  arguments\n");
}

// The items of each exported document line and each agent line: what import must bring back,
// note ids and times aside.
std::vector<json> exported_items(const std::string& lines) {
  std::vector<json> items;
  std::size_t start = 0;
  while (start < lines.size()) {
    // Each line has to end with a line end, the last one too, because the next line is taken to
    // start one character after it. The tool's exports are written that way.
    std::size_t end = lines.find('\n', start);
    json line = json::parse(lines.substr(start, end - start));
    // Agent lines are kept whole, as they carry no id or time that could differ between two
    // databases.
    items.push_back(line.contains("agent") ? line : line["items"]);
    start = end + 1;
  }
  return items;
}

TEST_F(AdminTest, ExportThenImportIntoAnEmptyDatabaseGivesTheSameDocuments) {
  add({"server=mail1", "status=1", "stat_name=Server.Users", "stat_name=Mem.Free",
       "stat_value:number=100", "stat_value:number=-2.5e-7", "stat_compare=>",
       "stat_compare=", "server_check_dt:datetime=2026-12-21T07:30:00.123Z"});
  // A server name with a quote, a backslash, a line end, a tab and a non-ASCII letter. An item is
  // split at its first "=", so "odd name:text=a=b" has the value "a=b".
  add({"server=hub \"east\"\\\n\t\xc3\xa9", "odd name:text=a=b", "notes=", "notes=x"});
  add({"status=0"});  // no server: added again, never matched
  add({"server=old", "status:number=99"});
  ok({"agent", "m.db", "(Server Alert)", "--", "/bin/echo", "two words", "", "say \"hi\""});
  ok({"agent", "m.db", "(Statistic Recovery)", "--", "/bin/true"});
  std::string exported = ok({"export", "m.db"});
  // Four documents and two agents, one line each. The line end inside the server name must
  // therefore be written as an escape, or there would be seven.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 6);
  EXPECT_TRUE(exported.starts_with("{\"note_id\":")) << exported;

  ok({"init", "copy.db"});
  // The tool is called directly because this import reads from standard input ("-"), for which
  // admin() has no parameter.
  CommandResult imported =
      run_command({testing_support::bin_path("sentrel-admin"), "import", "copy.db", "-"}, exported,
                  {{"NOTES_DATA", dir_.path()}});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "4 added, 0 updated, 2 agents set\n");
  std::string again = ok({"export", "copy.db"});
  EXPECT_EQ(exported_items(again), exported_items(exported));
  EXPECT_EQ(ok({"agents", "copy.db", "--json"}), ok({"agents", "m.db", "--json"}));
  // Imported twice: every document with a server is updated in place, the other added.
  dir_.write("servers.jsonl", exported);
  // Three documents have a server and find themselves again; the fourth has none and is added once
  // more. That makes five documents and, with the two agents, the seven lines counted below.
  EXPECT_EQ(ok({"import", "copy.db", dir_.file("servers.jsonl")}),
            "1 added, 3 updated, 2 agents set\n");
  EXPECT_EQ(exported_items(ok({"export", "copy.db"})).size(), 7u);
}

// Import reads its file a piece at a time, twice (to check it, then to write it): lines that
// span its pieces, a line longer than a piece, and standard input (kept aside for the second
// reading) give the documents and line numbers that one reading of the whole file gives.
TEST_F(AdminTest, ImportReadsLinesAcrossThePiecesOfItsFile) {
  auto line = [](const std::string& server, const std::string& notes) {
    return "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"" + server +
           "\"]}, \"notes\": {\"kind\": \"text\", \"values\": [\"" + notes + "\"]}}}\n";
  };
  // A single line of more than 3 MiB comes first, so all the short lines after it begin at places
  // that do not fit the pieces either.
  const std::string long_notes(3 * 1024 * 1024 + 17, 'x');  // longer than a piece read
  std::string lines = line("long", long_notes);
  for (int i = 0; i < 30000; ++i) lines += line("s" + std::to_string(i), std::to_string(i));
  dir_.write("many.jsonl", lines);
  ok({"init", "in.db"});
  // The long line and 30000 short ones make 30001 documents. The same text then goes into m.db
  // through standard input, and the exports of both databases must agree.
  EXPECT_EQ(ok({"import", "in.db", dir_.file("many.jsonl")}), "30001 added, 0 updated\n");
  CommandResult piped =
      run_command({testing_support::bin_path("sentrel-admin"), "import", "m.db", "-"}, lines,
                  {{"NOTES_DATA", dir_.path()}});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "30001 added, 0 updated\n");
  EXPECT_EQ(exported_items(ok({"export", "m.db"})), exported_items(ok({"export", "in.db"})));
  auto notes_of = [&](const std::string& db, const std::string& server) {
    return json::parse(ok({"show", db, "--server", server, "--json"}))["items"]["notes"];
  };
  EXPECT_EQ(notes_of("in.db", "long"), text_item({long_notes}));
  EXPECT_EQ(notes_of("m.db", "s29999"), text_item({"29999"}));

  // The errors name their lines far into the file; a line that cannot be read is said before
  // a server that an earlier line named too, as when the lines were read whole.
  dir_.write("bad.jsonl", line("new", "1") + line("new", "2") + lines + "[1]\n");
  CommandResult bad = admin({"import", "m.db", dir_.file("bad.jsonl")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("bad.jsonl:30004: not a JSON object such as show --json prints; nothing"),
            std::string::npos)
      << bad.err;
  dir_.write("twice.jsonl", lines + line("s5", "again"));
  CommandResult twice = admin({"import", "in.db", dir_.file("twice.jsonl")});
  EXPECT_NE(twice.err.find("twice.jsonl:30002: the server \"s5\" is on line 7 too: both would "
                           "update note "),
            std::string::npos)
      << twice.err;
  EXPECT_EQ(notes_of("in.db", "s5"), text_item({"5"}));
}

TEST_F(AdminTest, ImportUpdatesItemByItemAndAddsTheRest) {
  std::string mail1 = add({"server=mail1", "status=1", "stat_value=100", "server_response_ms=7"});
  // The note id 77 and the time are accepted, as an export contains them, but not used: the
  // document is found by its server and keeps its own id. The line of blanks is passed over, and
  // the last line needs no line end.
  dir_.write("in.jsonl",
             "{\"note_id\": 77, \"modified\": \"2026-01-01T00:00:00.000Z\", \"items\": {"
             "\"server\": {\"kind\": \"text\", \"values\": [\"mail1\"]}, "
             "\"status\": {\"kind\": \"text\", \"values\": [\"0\"]}, "
             "\"agent_enabled\": {\"kind\": \"number\", \"values\": [1]}}}\n"
             "   \r\n"
             "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"hub\"]}, "
             "\"form\": {\"kind\": \"text\", \"values\": [\"server\"]}}}");
  EXPECT_EQ(ok({"import", "m.db", dir_.file("in.jsonl")}), "1 added, 1 updated\n");
  json view = show_json();
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["items"]["server"], text_item({"hub"}));
  EXPECT_EQ(view[0]["items"]["form"], text_item({"server"}));
  EXPECT_EQ(view[1]["note_id"].dump(), mail1);
  json items = view[1]["items"];
  // Item by item means that status is replaced and agent_enabled added, while stat_value and
  // server_response_ms, which the line does not name, stay as they were.
  EXPECT_EQ(items["status"], text_item({"0"}));
  EXPECT_EQ(items["agent_enabled"], json({{"kind", "number"}, {"values", {1.0}}}));
  EXPECT_EQ(items["stat_value"], text_item({"100"}));
  EXPECT_EQ(items["server_response_ms"], text_item({"7"}));
}

// An import reads, checks and matches every line before it takes the write lock: while
// another process holds the lock, a file it refuses is refused for what is wrong with it, not
// for the lock, and a good one waits only to write.
TEST_F(AdminTest, ImportChecksAndMatchesEveryLineBeforeTheWriteLock) {
  // The short timeout keeps the test quick, since one import below has to wait until it gives up.
  dir_.write("notes.conf", "busy_timeout_ms = 200\n");
  add({"server=Twin"});
  add({"server=Twin", "--allow-duplicate"});
  add({"server=mail1"});
  const std::string twin =
      "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"Twin\"]}}}";
  const std::string mail1 =
      "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"mail1\"]}, "
      "\"status\": {\"kind\": \"text\", \"values\": [\"0\"]}}}";
  // In both refused files the first line is a good one, so the tool must have looked at the whole
  // file before trying to write.
  dir_.write("bad.jsonl", mail1 + "\n[1]\n");
  dir_.write("twin.jsonl", mail1 + "\n" + twin + "\n");
  dir_.write("good.jsonl", mail1 + "\n");
  {
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("m.db").c_str(), &lock), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without a change being made; other
    // processes can still read. The tool is therefore able to match servers while the lock is
    // held, but not to write.
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    CommandResult bad = admin({"import", "m.db", dir_.file("bad.jsonl")});
    EXPECT_NE(bad.err.find("bad.jsonl:2: not a JSON object"), std::string::npos) << bad.err;
    CommandResult twins = admin({"import", "m.db", dir_.file("twin.jsonl")});
    EXPECT_NE(twins.err.find("twin.jsonl:2: several documents have the server \"Twin\""),
              std::string::npos)
        << twins.err;
    CommandResult locked = admin({"import", "m.db", dir_.file("good.jsonl")});
    EXPECT_NE(locked.err.find("database is busy"), std::string::npos) << locked.err;
    // The lock has to be released before the same good file is imported again, this time with
    // success.
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
  }
  EXPECT_EQ(ok({"import", "m.db", dir_.file("good.jsonl")}), "0 added, 1 updated\n");
  // Both Twin documents come before mail1 in the view, capital letters sorting first, so mail1 is
  // at index 2.
  EXPECT_EQ(show_json()[2]["items"]["status"], text_item({"0"}));
}

TEST_F(BadInputTest, ImportRefusesTheWholeFileForOneBadLine) {
  // This server is new, so a document would appear in the view if the tool stored good lines
  // before it had checked the rest.
  const std::string good =
      "{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"new\"]}}}\n";
  auto item = [](const std::string& name, const std::string& body) {
    return "{\"items\": {\"" + name + "\": " + body + "}}";
  };
  struct Case {
    std::string line;  // the file's third line, after a good one and a blank one
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"items\": ", "f.jsonl:3: not JSON (at byte 11): syntax error"},
           {"[1, 2]", "f.jsonl:3: not a JSON object"},
           {"{\"item\": {}}", "f.jsonl:3: unknown key \"item\""},
           {"{\"note_id\": 1}", "f.jsonl:3: no \"items\" object"},
           {"{\"note_id\": -1, \"items\": {}}", "\"note_id\" is not a whole number"},
           {"{\"modified\": \"today\", \"items\": {}}", "\"modified\" is not a date-time"},
           {item("status", "[\"1\"]"), "item \"status\": not an object of \"kind\" and \"values\""},
           {item("status", "{\"kind\": \"texts\", \"values\": []}"), "\"kind\" is not \"text\""},
           {item("status", "{\"kind\": \"text\", \"values\": \"1\"}"),
            "\"values\" is not an array"},
           {item("status", "{\"kind\": \"text\", \"values\": [\"1\", 1]}"),
            "item \"status\": value 2 is not a JSON string"},
           {item("n", "{\"kind\": \"number\", \"values\": [\"1\"]}"),
            "value 1 is not a JSON number"},
           {item("n", "{\"kind\": \"number\", \"values\": [1e999]}"),
            "f.jsonl:3: not JSON that can be read: number overflow parsing '1e999'"},
           {item("d", "{\"kind\": \"datetime\", \"values\": [\"2026-02-30\"]}"),
            "value 1 is not a date-time text"},
           {item("", "{\"kind\": \"text\", \"values\": []}"), "an item name is empty"},
           {item("form", "{\"kind\": \"text\", \"values\": [\"alert\"]}"),
            "only \"server\" documents can be imported"},
           {item("s", "{\"kind\": \"text\", \"kind\": \"text\", \"values\": []}"),
            "the key \"kind\" is given twice"},
           {"{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"new\"]}}}",
            "f.jsonl:3: the server \"new\" is on line 1 too"},
           {"{\"items\": {\"server\": {\"kind\": \"text\", \"values\": [\"Twin\"]}}}",
            "f.jsonl:3: several documents have the server \"Twin\" (note ids "},
           {"{\"items\": {}} \xff", "f.jsonl:3: not JSON"},
           {"{\"agent\": {\"name\": \"(Server Alert)\", \"program\": \"page\", \"arguments\": []}}",
            "f.jsonl:3: agent \"(Server Alert)\": \"program\" is not an absolute path"},
           {"{\"agent\": {\"name\": \"\", \"program\": \"/bin/true\", \"arguments\": []}}",
            "f.jsonl:3: agent: \"name\" is not a non-empty JSON string"},
           {"{\"agent\": {\"name\": \"A\", \"program\": \"/bin/true\", \"arguments\": [1]}}",
            "f.jsonl:3: agent \"A\": an argument is not a JSON string"},
           {"{\"agent\": {\"name\": \"A\", \"program\": \"/bin/true\"}}",
            "f.jsonl:3: an agent line is {\"agent\": {\"name\", \"program\", \"arguments\"}}"},
           {"{\"agent\": {\"name\": \"A\", \"program\": \"/bin/true\", \"arguments\": []}, "
            "\"items\": {}}",
            "f.jsonl:3: an agent line is"},
           {"{\"items\":\n{}}", "f.jsonl:3: not JSON"},  // one document a line
       }) {
    dir_.write("f.jsonl", good + "\n" + c.line + "\n");
    expect_rejected({"import", "m.db", dir_.file("f.jsonl")}, 1, c.message);
  }
  // One agent twice is refused too, and none of the file's agents is stored.
  const std::string agent =
      "{\"agent\": {\"name\": \"(Server Alert)\", \"program\": \"/bin/true\", \"arguments\": "
      "[]}}\n";
  // The good document stands between the two agent lines, so the refusal must hold back documents
  // and agents alike. expect_rejected() compares the documents; the list of agents is checked
  // after it.
  dir_.write("f.jsonl", agent + good + agent);
  expect_rejected({"import", "m.db", dir_.file("f.jsonl")}, 1,
                  "f.jsonl:3: the agent \"(Server Alert)\" is on line 1 too");
  EXPECT_EQ(ok({"agents", "m.db"}), "name  program  arguments\n");
  expect_rejected({"import", "m.db", dir_.file("none.jsonl")}, 1,
                  dir_.file("none.jsonl") + " cannot be read: No such file or directory");
}

TEST_F(BadInputTest, UnknownCommandNamesItself) {
  expect_rejected({"drop", "m.db"}, 2, "unknown command \"drop\"");
  // A word that merely begins with the name of a real command is not taken for it.
  expect_rejected({"agentz", "m.db"}, 2, "unknown command \"agentz\"");
}

TEST_F(AdminTest, JsonKeysComeInTheDocumentedOrder) {
  std::string id = add({"server=mail1"});
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"show", "m.db", id, "--json"}, {"show", "m.db", "--json"}, {"export", "m.db"}}) {
    std::string out = ok(arguments);
    // The order is looked up in the raw text because nlohmann::json sorts keys when it parses and
    // would hide it. A missing key has the position npos, the largest value, so the chain of
    // comparisons together with the last test also proves that all three are there.
    std::size_t note = out.find("\"note_id\""), modified = out.find("\"modified\""),
                items = out.find("\"items\"");
    EXPECT_TRUE(note < modified && modified < items && items != std::string::npos) << out;
  }
}

// The help of every command as a terminal `columns` wide shows it.
std::string help_on_terminal(const std::vector<std::string>& arguments, unsigned short columns) {
  std::vector<std::string> argv{testing_support::bin_path("sentrel-admin")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // A pseudo-terminal is needed because the tool takes the width from its terminal; run through a
  // pipe, as by ok(), it wraps to 80 columns.
  testing_support::PtyProcess help(argv, testing_support::PtyOptions::wide(columns));
  EXPECT_EQ(help.wait_exit(20000), 0);
  return help.output();
}

std::size_t widest_line(const std::string& text) {
  std::size_t widest = 0, start = 0;
  while (start < text.size()) {
    // For a last line without a line end, find() gives npos and the text's size is used instead,
    // so that line is measured too. Widths are counted in bytes.
    std::size_t end = std::min(text.find('\n', start), text.size());
    widest = std::max(widest, end - start);
    start = end + 1;
  }
  return widest;
}

TEST_F(AdminTest, HelpIsWrappedToTheTerminalOrTo80Columns) {
  for (std::string command : {"", "add", "show", "agent", "agents", "import", "export"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> arguments;
    if (!command.empty()) arguments.push_back(command);
    arguments.push_back("--help");
    std::string piped = ok(arguments);
    EXPECT_LE(widest_line(piped), 80u) << piped;
    // The lower limits catch help that is broken at some smaller fixed width, which would pass the
    // upper limits alone.
    EXPECT_GT(widest_line(piped), 70u) << piped;  // wrapped to the width, not far short of it
    std::string narrow = help_on_terminal(arguments, 60);
    EXPECT_LE(widest_line(narrow), 60u) << narrow;
    EXPECT_GT(widest_line(narrow), 50u) << narrow;
    // The same words, only broken differently.
    auto words = [](const std::string& text) {
      std::istringstream in(text);
      // Reading word by word skips blanks and line ends alike, so two texts that differ only in
      // where lines are broken give equal lists, while a lost or split word shows up.
      return std::vector<std::string>(std::istream_iterator<std::string>(in), {});
    };
    EXPECT_EQ(words(narrow), words(piped));
  }
}

}  // namespace
