// The history on the pages and in the API, from a real database file filled with a history
// (or, with SENTREL_TEST_STORE=postgres, a PostgreSQL database of the test's own cluster).
#include "history.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "notes/notes_admin.h"
#include "site.h"
#include "support/postgres_cluster.h"
#include "support/testing.h"

namespace web {
namespace {

constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kNow = 1796083200000 + 30 * 24 * kHour + 1800000;  // 30.5 days on
const std::string kHostile = "<script>x</script>\"'&";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

class WebHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing_support::ScopedEnv>("NOTES_DATA", dir_.path());
    const char* store = std::getenv("SENTREL_TEST_STORE");
    if (store && std::string(store) == "postgres") {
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
    summarize(farm_);
    settings_.database = "monitor.db";
    settings_.database_path = database_path(db_);
    settings_.now_ms = [] { return kNow; };
  }
  inline static int databases_made_ = 0;

  void TearDown() override {
    close_database(db_);
    end_session(session_, kReserved);
  }

  Response get(const std::string& path, std::map<std::string, std::string> arguments = {}) {
    FarmStore store;
    store.publish(std::make_shared<const Farm>(farm_));
    Request request;
    request.path = path;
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
  EXPECT_EQ(document["results"].size(), 24u * 60 - 1);
  EXPECT_EQ(document["results"].back()["response_ms"], 20);
  EXPECT_EQ(document["results"].back()["statistics"]["users"], 3);
  EXPECT_NEAR(document["availability"]["24h"].get<double>(), 23.0 / 24, 2e-3);
  EXPECT_EQ(document["availability"]["1h"], 1.0);
  // The state changes of the span: down for an hour, then up again, ongoing.
  ASSERT_EQ(document["events"].size(), 3u);
  EXPECT_EQ(document["events"][1]["state"], "not_responding");
  EXPECT_EQ(document["events"][1]["lasted_ms"], kHour);
  EXPECT_EQ(document["events"][2]["ongoing"], true);

  Response week = get(path, {{"span", "7d"}});
  json = nlohmann::json::parse(week.body);
  EXPECT_EQ(json["step"], "hour");
  EXPECT_EQ(json["documents"][0]["hours"].size(), 49u) << "a half hour at each end";
  EXPECT_EQ(json["documents"][0]["hours"][0]["response_ms"]["mean"], 10.0);
  EXPECT_EQ(json["documents"][0]["hours"][0]["statistics"]["users"]["count"], 30);

  EXPECT_EQ(get(path, {{"span", "2d"}}).status, 400);
  EXPECT_EQ(get(path, {{"step", "minute"}}).status, 400);
  EXPECT_EQ(get("/api/v1/servers/mail9/history").status, 404);
}

TEST_F(WebHistory, ThePagesDrawThePlotAndTheSparklineAndEscapeTheName) {
  Response hour = get("/servers/" + kHostile, {{"span", "1h"}});
  ASSERT_EQ(hour.status, 200);
  EXPECT_EQ(count_of(hour.body, "<circle class=\"point up\""), 59u);
  EXPECT_NE(hour.body.find(" ms</text>"), std::string::npos) << "the axis has its unit";
  EXPECT_EQ(hour.body.find("<script>x"), std::string::npos);
  EXPECT_EQ(hour.body.find("style=\""), std::string::npos) << "no inline style for the CSP";
  Response month = get("/servers/" + kHostile, {{"span", "30d"}});
  EXPECT_NE(month.body.find("<polyline class=\"mean\""), std::string::npos);
  EXPECT_NE(month.body.find("<rect class=\"miss\""), std::string::npos) << "the hour down";
  EXPECT_EQ(get("/servers/" + kHostile, {{"span", "5y"}}).status, 400);

  Response overview = get("/");
  EXPECT_EQ(count_of(overview.body, "<svg class=\"spark\""), 1u);
  EXPECT_EQ(overview.body.find("<script>x"), std::string::npos);
  // Since when it answers: the end of the hour down.
  EXPECT_NE(overview.body.find(LNDatetime(kNow - 9 * kHour + 60000).to_iso()), std::string::npos);
}

TEST(WebHistoryText, SharesNeverRoundUpToWhole) {
  EXPECT_EQ(percent_text(1.0), "100.00 %");
  EXPECT_EQ(percent_text(0.99999), "99.999 %");
  EXPECT_EQ(percent_text(0.5), "50.00 %");
}

}  // namespace
}  // namespace web
