/*
 * Checks the listing from request arguments to rows: each query goes through parse_list_query, as
 * a real request's would, and then through list_servers on a small farm built in memory. A last
 * test covers how a farm's raw status codes and items become states and statistics.
 */
#include "listing.h"

#include <gtest/gtest.h>

#include <map>

namespace web {
namespace {

Server server(std::int64_t id, std::string name, State state, std::optional<double> response) {
  Server s;
  s.note_id = id;
  s.name = std::move(name);
  s.state = state;
  s.response_ms = response;
  return s;
}

std::vector<std::string> names(const Listing& listing) {
  std::vector<std::string> out;
  for (const Server* s : listing.rows) out.push_back(s->name);
  return out;
}

// Stands in for a request: an argument missing from the map reads as nullopt, as an absent one
// does. When the arguments are refused, *wrong says why and the returned query holds the defaults.
ListQuery parse(const std::map<std::string, std::string>& arguments, std::string* wrong) {
  ListQuery query;
  *wrong = parse_list_query(
      [&](const char* name) -> std::optional<std::string> {
        auto found = arguments.find(name);
        if (found == arguments.end()) return std::nullopt;
        return found->second;
      },
      &query);
  return query;
}

class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither sorted by name nor by response time, so an order that comes out right is not the
    // input's. Two servers have no response time, and "Mail1" differs in case from its neighbours.
    farm.servers = {server(1, "mail2", State::kAnswering, 30),
                    server(2, "hub", State::kNotResponding, std::nullopt),
                    server(3, "Mail1", State::kBeyondTarget, 10),
                    server(4, "relay", State::kNotWatched, std::nullopt),
                    server(5, "mail3", State::kAnswering, 20)};
    summarize(farm);
  }
  Farm farm;
};

TEST_F(Listings, FiltersAndSorts) {
  struct Case {
    std::map<std::string, std::string> arguments;
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"hub", "Mail1", "mail2", "mail3", "relay"}},
      {{{"state", "problem"}}, {"hub", "Mail1"}},
      {{{"state", "answering"}}, {"mail2", "mail3"}},
      {{{"name", "MAIL"}}, {"Mail1", "mail2", "mail3"}},
      {{{"name", "mail"}, {"state", "answering"}, {"order", "desc"}, {"sort", "name"}},
       {"mail3", "mail2"}},
      {{{"sort", "response"}}, {"Mail1", "mail3", "mail2", "hub", "relay"}},
      {{{"sort", "response"}, {"order", "desc"}}, {"mail2", "mail3", "Mail1", "hub", "relay"}},
      {{{"sort", "name"}}, {"Mail1", "hub", "mail2", "mail3", "relay"}},  // byte order
  };
  for (const auto& c : cases) {
    std::string wrong;
    const ListQuery query = parse(c.arguments, &wrong);
    // Stops here on a refusal, as the default query would then be compared with names meant for
    // another.
    ASSERT_EQ(wrong, "");
    EXPECT_EQ(names(list_servers(farm, query)), c.names) << query_string(query);
  }
}

// 250 servers make two full pages and one of 50. The three-digit names sort by bytes as they do by
// number, so the third page starts at srv200.
TEST_F(Listings, PagesOfAHundred) {
  farm.servers.clear();
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "srv%03d", i);
    farm.servers.push_back(server(i + 1, name, State::kAnswering, i));
  }
  std::string wrong;
  ListQuery query = parse({{"page", "3"}, {"sort", "name"}}, &wrong);
  Listing listing = list_servers(farm, query);
  EXPECT_EQ(listing.pages, 3u);
  EXPECT_EQ(listing.matching, 250u);
  ASSERT_EQ(listing.rows.size(), 50u);
  EXPECT_EQ(listing.rows.front()->name, "srv200");
  query.page = 99;  // past the end: the last page
  EXPECT_EQ(list_servers(farm, query).page, 3u);
  EXPECT_EQ(query_string(query, 2), "?sort=name&page=2");
}

// Each map holds one bad argument, so a refusal can only come from that one. The name of 300 bytes
// is over the limit of 256.
TEST_F(Listings, RefusesArgumentsItDoesNotKnow) {
  for (const auto& arguments :
       std::vector<std::map<std::string, std::string>>{{{"state", "down"}},
                                                       {{"sort", "size"}},
                                                       {{"order", "up"}},
                                                       {{"page", "0"}},
                                                       {{"page", "-1"}},
                                                       {{"page", "2x"}},
                                                       {{"name", std::string(300, 'a')}}}) {
    std::string wrong;
    parse(arguments, &wrong);
    EXPECT_NE(wrong, "") << arguments.begin()->first;
  }
}

TEST(Farm, StatesAndStatisticsFromTheItems) {
  EXPECT_EQ(state_of_status("1"), State::kAnswering);
  EXPECT_EQ(state_of_status("66"), State::kBeyondTarget);
  EXPECT_EQ(state_of_status("99"), State::kNotResponding);
  EXPECT_EQ(state_of_status("0"), State::kNotWatched);
  EXPECT_EQ(state_of_status("2"), State::kUnknown);
  // The four lists are read side by side, but the results start one place later: "Users" has the
  // target 100 and the result 120, which is beyond, and "Free" has 64 and 80, which is not below
  // its target. "Odd" therefore gets the last result, "9".
  const std::vector<Item> items = {
      {"stat_name", "text", {"Users", "Free", "Odd", "Late"}},
      {"stat_value", "text", {"100", "64", "5", ""}},
      {"stat_compare", "text", {">", "<", "=", ">"}},
      {"stat_result", "text", {"", "120", "80", "9"}},
  };
  const auto statistics = statistics_of(items);
  ASSERT_EQ(statistics.size(), 3u);  // ends at the first empty target
  EXPECT_TRUE(statistics[0].beyond);
  EXPECT_FALSE(statistics[1].beyond);
  EXPECT_FALSE(statistics[2].beyond);  // "=" never alerts
  EXPECT_EQ(statistics[2].value, "9");
}

}  // namespace
}  // namespace web
