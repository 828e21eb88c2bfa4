// The history on the pages and in the API, from a real database file filled with a history
// (or, with SENTREL_TEST_STORE=postgres, a PostgreSQL database of the test's own cluster).
#include "history.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "notes/notes_admin.h"
#include "notes/page_records.h"
#include "site.h"
#include "support/postgres_cluster.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace web {
namespace {

constexpr std::int64_t kHour = 3600000;
// The first number is a whole hour, so now falls at half past. Hourly rollups therefore begin and
// end with half an hour, which the counts below rely on.
constexpr std::int64_t kNow = 1796083200000 + 30 * 24 * kHour + 1800000;  // 30.5 days on
// Holds each of the five characters that html replaces, and a slash as well.
const std::string kHostile = "<script>x</script>\"'&";

// Moves on by one character after a match, so overlapping matches count too.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Gives each test its own database with two days of checks for note 7, and a farm built in memory
// whose one server has that note id. The requests go straight to the site's handler without a
// network, and the clock stands still at kNow, so that expected times can be exact.
class WebHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory, and notes.conf for PostgreSQL, are in place before the session starts
    // and the database is created.
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir_.path());
    const char* store = std::getenv("SENTREL_TEST_STORE");
    if (store && std::string(store) == "postgres") {
      // The cluster is shared by the tests of a run, so the counter keeps their database names
      // apart.
      std::string name = "t_web_" + std::to_string(++databases_made_);
      auto& cluster = testing_support::PostgresCluster::shared();
      cluster.create_database(name);
      dir_.write("notes.conf", "[databases]\nmonitor.db = " + cluster.conninfo(name) + "\n");
    }
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database("monitor.db");
    find_database("monitor.db", "", db_);
    open_database(db_);
    // Two days, a check a minute: answered but for one hour (the 10th from the end), with a
    // response of 10 ms, and 20 ms for the last hour.
    std::vector<HistoryCheck> checks;
    for (std::int64_t at = kNow - 48 * kHour; at < kNow; at += 60000) {
      // Whole hours, rounded down. Age 9 covers the 60 checks from 9 h 59 min to exactly 9 h
      // before now, so the first answer after the outage comes at 9 h less one minute. Age 0
      // covers only 59 checks, since none is made at now itself.
      const std::int64_t age_hours = (kNow - at) / kHour;
      if (age_hours == 9)
        checks.push_back({7, LNDatetime(at), "99", std::nullopt, {}});
      else
        checks.push_back({7, LNDatetime(at), "1", age_hours == 0 ? 20u : 10u, {{"users", 3}}});
    }
    fill_history(db_, checks, LNDatetime(kNow));
    Server server;
    server.note_id = 7;
    server.name = kHostile;
    server.status = "1";
    server.state = State::kAnswering;
    farm_.servers.push_back(server);
    // The counts follow from the servers, so this comes after the server is added.
    summarize(farm_);
    settings_.database = "monitor.db";
    settings_.database_path = database_path(db_);
    settings_.now_ms = [] { return kNow; };
  }
  // Static because GoogleTest makes a new fixture object for each test.
  inline static int databases_made_ = 0;

  void TearDown() override {
    // The database belongs to the session and is closed before it ends.
    close_database(db_);
    end_session(session_, kReserved);
  }

  Response get(const std::string& path, std::map<std::string, std::string> arguments = {}) {
    FarmStore store;
    // Publishes a copy of farm_ on each call, so a test can change farm_ and see the change in its
    // next request.
    store.publish(std::make_shared<const Farm>(farm_));
    Request request;
    request.path = path;
    // The arguments are captured by value, so the function does not depend on this call's
    // parameter.
    request.argument = [arguments](const char* name) -> std::optional<std::string> {
      auto found = arguments.find(name);
      if (found == arguments.end()) return std::nullopt;
      return found->second;
    };
    return make_site(store, settings_)(request);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  LNNotesSession session_;
  LNDatabase db_;
  Farm farm_;
  SiteSettings settings_;
};

TEST_F(WebHistory, TheApiGivesRawResultsWithinTheRawTierAndHoursBeyond) {
  const std::string path = "/api/v1/servers/" + kHostile + "/history";
  Response day = get(path, {{"span", "24h"}});
  ASSERT_EQ(day.status, 200) << day.body;
  auto json = nlohmann::json::parse(day.body);
  EXPECT_EQ(json["step"], "raw");
  const auto& document = json["documents"][0];
  // The window begins one millisecond after the check made exactly 24 hours ago, and no check is
  // made at now, so one of the 1440 minutes is missing.
  EXPECT_EQ(document["results"].size(), 24u * 60 - 1);
  EXPECT_EQ(document["results"].back()["response_ms"], 20);
  EXPECT_EQ(document["results"].back()["statistics"]["users"], 3);
  // The tolerance is needed because the half hour at the start of the span is left out: about 22.5
  // of 23.5 hours, 0.957, against 23 of 24, 0.958.
  EXPECT_NEAR(document["availability"]["24h"].get<double>(), 23.0 / 24, 2e-3);
  EXPECT_EQ(document["availability"]["1h"], 1.0);
  // The state changes of the span: down for an hour, then up again, ongoing.
  ASSERT_EQ(document["events"].size(), 3u);
  // Event 0 is the answering state that began with the first check, before this span; it is listed
  // because it was in force when the span began.
  EXPECT_EQ(document["events"][1]["state"], "not_responding");
  // From the first miss to the first answer after it, both one minute past their hour of age, so
  // exactly an hour.
  EXPECT_EQ(document["events"][1]["lasted_ms"], kHour);
  EXPECT_EQ(document["events"][2]["ongoing"], true);

  Response week = get(path, {{"span", "7d"}});
  json = nlohmann::json::parse(week.body);
  EXPECT_EQ(json["step"], "hour");
  EXPECT_EQ(json["documents"][0]["hours"].size(), 49u) << "a half hour at each end";
  EXPECT_EQ(json["documents"][0]["hours"][0]["response_ms"]["mean"], 10.0);
  // The first rollup holds the checks from half past to the end of its hour, one a minute.
  EXPECT_EQ(json["documents"][0]["hours"][0]["statistics"]["users"]["count"], 30);

  // An unknown span or step is refused instead of falling back to a default; an unknown server
  // gives 404.
  EXPECT_EQ(get(path, {{"span", "2d"}}).status, 400);
  EXPECT_EQ(get(path, {{"step", "minute"}}).status, 400);
  EXPECT_EQ(get("/api/v1/servers/mail9/history").status, 404);
}

TEST_F(WebHistory, ThePagesDrawThePlotAndTheSparklineAndEscapeTheName) {
  Response hour = get("/servers/" + kHostile, {{"span", "1h"}});
  ASSERT_EQ(hour.status, 200);
  // The check made exactly an hour ago lies just outside the window, which leaves 59, all of them
  // answered.
  EXPECT_EQ(count_of(hour.body, "<circle class=\"point up\""), 59u);
  EXPECT_NE(hour.body.find(" ms</text>"), std::string::npos) << "the axis has its unit";
  // Looks for the tag together with the "x" of the hostile name, so a script element of the page's
  // own would not match.
  EXPECT_EQ(hour.body.find("<script>x"), std::string::npos);
  EXPECT_EQ(hour.body.find("style=\""), std::string::npos) << "no inline style for the CSP";
  // Thirty days are shown by the hour, so the outage appears as a mark on the time axis rather
  // than as single points.
  Response month = get("/servers/" + kHostile, {{"span", "30d"}});
  EXPECT_NE(month.body.find("<polyline class=\"mean\""), std::string::npos);
  EXPECT_NE(month.body.find("<rect class=\"miss\""), std::string::npos) << "the hour down";
  EXPECT_EQ(get("/servers/" + kHostile, {{"span", "5y"}}).status, 400);

  Response overview = get("/");
  // The farm has one server, so one sparkline is expected.
  EXPECT_EQ(count_of(overview.body, "<svg class=\"spark\""), 1u);
  EXPECT_EQ(overview.body.find("<script>x"), std::string::npos);
  // Since when it answers: the end of the hour down.
  EXPECT_NE(overview.body.find(LNDatetime(kNow - 9 * kHour + 60000).to_iso()), std::string::npos);
}

PageRecord page_of(const std::string& id, const std::string& server, std::int64_t decided_ms,
                   bool recovery) {
  PageRecord page;
  page.id = id;
  page.decided_ms = decided_ms;
  page.server = server;
  page.recovery = recovery;
  page.agent = "(Server Alert)";
  // The name is put inside quotes, so the command carries both markup and quotes to the page.
  page.command = "page.cmd \"" + server + "\"";
  page.message = recovery ? "server answers again" : "server";
  return page;
}

// The pages sent for a server, newest first, done or pending, on the page and in the API;
// another server's pages are not among them, and the hostile name and texts are escaped.
TEST_F(WebHistory, ThePagesSentAreListedNewestFirstWithTheirIds) {
  std::int64_t id = testing_support::add_server_document(db_, {{"server", kHostile}});
  testing_support::add_server_document(db_, {{"server", "mail2"}});
  LNDocument doc;
  open_document_by_id(db_, id, doc);
  // All three pages are stored through one document, though b1 names "mail2". The list must
  // therefore go by the server named in the page, not by the document it was stored with.
  store_document_with_pages(doc,
                            {page_of("a1", kHostile, kNow - 3 * kHour, false),
                             page_of("b1", "mail2", kNow - 2 * kHour, false),
                             page_of("a2", kHostile, kNow - kHour, true)},
                            {});
  // Leaves a2 pending, so both states appear in one list.
  mark_pages_done(db_, {"a1"});

  Response page = get("/servers/" + kHostile);
  ASSERT_EQ(page.status, 200);
  const std::size_t newer = page.body.find("<code>a2</code>");
  const std::size_t older = page.body.find("<code>a1</code>");
  ASSERT_NE(newer, std::string::npos) << page.body;
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older) << "newest first";
  EXPECT_EQ(page.body.find("<code>b1</code>"), std::string::npos) << "another server's page";
  // Searching from the position of each id ties the state to its own entry: "pending" must follow
  // a2 and "done" must follow a1.
  EXPECT_NE(page.body.find("<strong>pending</strong>", newer), std::string::npos);
  EXPECT_NE(page.body.find("done <time", older), std::string::npos);
  EXPECT_EQ(page.body.find("<script>x"), std::string::npos);
  EXPECT_NE(page.body.find("page.cmd &quot;&lt;script&gt;"), std::string::npos);

  Response api = get("/api/v1/servers/" + kHostile);
  ASSERT_EQ(api.status, 200) << api.body;
  auto json = nlohmann::json::parse(api.body);
  ASSERT_EQ(json["pages"].size(), 2u) << api.body;
  EXPECT_EQ(json["pages"][0]["id"], "a2");
  EXPECT_EQ(json["pages"][0]["kind"], "recovery");
  // A pending page has null here, while a finished one has a text, checked below for a1.
  EXPECT_EQ(json["pages"][0]["done"], nullptr);
  EXPECT_EQ(json["pages"][0]["decided"], LNDatetime(kNow - kHour).to_iso());
  EXPECT_EQ(json["pages"][1]["id"], "a1");
  EXPECT_EQ(json["pages"][1]["kind"], "alert");
  EXPECT_TRUE(json["pages"][1]["done"].is_string());
  EXPECT_EQ(json["pages"][1]["agent"], "(Server Alert)");
  // JSON carries the name as it is; HTML escaping belongs to the pages alone.
  EXPECT_EQ(json["pages"][1]["command"], "page.cmd \"" + kHostile + "\"");
}

// A held page is an event of its own, one for each change of the reason however many cycles
// hold it; the state changes stay as they were, and the overview row says why.
TEST_F(WebHistory, AHeldPageIsKeptOncePerReasonBesideTheStateChanges) {
  // Kept as text before any hold is recorded, to be compared with the same request afterwards.
  const std::string before = nlohmann::json::parse(get("/api/v1/servers/" + kHostile + "/history")
                                                       .body)["documents"][0]["events"]
                                 .dump();
  // One cycle of the monitor: an answered check, then the hold at the same time. The status stays
  // "1", so no change of state can come from these checks.
  auto hold = [&](std::int64_t at, const char* reason) {
    record_check(db_, {7, LNDatetime(at), "1", 10u, {}});
    record_hold(db_, 7, LNDatetime(at), reason);
  };
  // The same reason three times makes one event, and the new reason after it a second. The first
  // keeps the time of its first cycle, ten minutes before now.
  hold(kNow - 600000, "maintenance");
  hold(kNow - 540000, "maintenance");
  hold(kNow - 480000, "maintenance");
  hold(kNow - 420000, "unreachable behind <b>hub</b>");
  keep_history(db_, LNDatetime(kNow), 1000);

  Response api = get("/api/v1/servers/" + kHostile + "/history", {{"span", "1h"}});
  auto json = nlohmann::json::parse(api.body);
  const auto& holds = json["documents"][0]["holds"];
  ASSERT_EQ(holds.size(), 2u) << api.body;
  EXPECT_EQ(holds[0]["at"], LNDatetime(kNow - 600000).to_iso());
  EXPECT_EQ(holds[0]["reason"], "maintenance");
  EXPECT_EQ(holds[1]["reason"], "unreachable behind <b>hub</b>");
  EXPECT_EQ(nlohmann::json::parse(get("/api/v1/servers/" + kHostile + "/history").body)
                ["documents"][0]["events"]
                    .dump(),
            before)
      << "the holds are no state changes";

  Response page = get("/servers/" + kHostile, {{"span", "1h"}});
  // The reason is escaped on the page, while the API above returns it unchanged.
  EXPECT_NE(page.body.find("page held: unreachable behind &lt;b&gt;hub&lt;/b&gt;"),
            std::string::npos);
  EXPECT_EQ(page.body.find("<b>hub"), std::string::npos);

  // The overview takes its reason from the document's item, not from the history: it shows
  // "maintenance" although the last hold recorded has another reason.
  farm_.servers[0].items.push_back({"alert_held", "text", {"maintenance"}});
  Response overview = get("/");
  EXPECT_NE(overview.body.find("page held: maintenance"), std::string::npos);
}

TEST(WebHistoryText, SharesNeverRoundUpToWhole) {
  // Only a full share may read 100; a share just below it gets a third decimal instead.
  EXPECT_EQ(percent_text(1.0), "100.00 %");
  EXPECT_EQ(percent_text(0.99999), "99.999 %");
  EXPECT_EQ(percent_text(0.5), "50.00 %");
}

}  // namespace
}  // namespace web
