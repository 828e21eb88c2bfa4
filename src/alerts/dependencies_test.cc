/*
 * Takes a DependencyBoard through seeds, checks and cycles. Documents are seeded with an up or
 * down state and their parents, record_check replaces both, and begin_cycle and end_cycle bracket
 * a round of checks. The cases then ask down_parent which parent holds a server, and
 * servers_behind how many stand behind one. Problem lines are compared word for word, so new
 * wording there breaks these tests. The last case gives dependency_problems a plain map of parents
 * and needs no board.
 */
#include "alerts/dependencies.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(DependencyBoardTest, ADownParentHoldsItsChildrenAndALaterCheckReleasesThem) {
  DependencyBoard board;
  board.seed("hub", true, {});
  board.seed("mail1", true, {"hub"});
  // edge is named here before it has a seed of its own; documents may be seeded in an order that
  // puts children first.
  board.seed("mail2", true, {"edge", "hub"});
  std::vector<std::string> problems;
  EXPECT_EQ(board.down_parent("mail1", {"hub"}, &problems), "");
  board.record_check("hub", false, {});
  EXPECT_EQ(board.down_parent("mail1", {"hub"}, &problems), "hub");
  // A chain: edge stands behind hub; mail2's first parent that is down is named.
  board.seed("edge", true, {"hub"});
  board.record_check("edge", false, {"hub"});
  EXPECT_EQ(board.down_parent("mail2", {"edge", "hub"}, &problems), "edge");
  // mail2 stands behind hub both directly and through edge, and still counts once.
  EXPECT_EQ(board.servers_behind("hub"), 3);  // mail1, mail2 and edge
  EXPECT_EQ(board.servers_behind("mail1"), 0);
  board.record_check("hub", true, {});
  EXPECT_EQ(board.down_parent("mail1", {"hub"}, &problems), "");
  EXPECT_TRUE(problems.empty());
  // A seed never overrides what a check of this run said.
  board.seed("hub", false, {});
  EXPECT_EQ(board.down_parent("mail1", {"hub"}, &problems), "");
}

TEST(DependencyBoardTest, UnknownNamesAndCirclesArePassedOverAndSaidOnce) {
  DependencyBoard board;
  board.seed("a", false, {"b"});
  board.seed("b", false, {"a"});
  board.seed("c", false, {"c", "ghost", "a"});
  std::vector<std::string> problems;
  // b is down, but a and b stand behind each other: if the circle counted, each would hold the
  // other's pages.
  EXPECT_EQ(board.down_parent("a", {"b"}, &problems), "");
  // c itself and ghost are passed over and a is taken, since a's circle with b does not include c.
  EXPECT_EQ(board.down_parent("c", {"c", "ghost", "a"}, &problems), "a");
  EXPECT_EQ(board.down_parent("c", {"c", "ghost", "a"}, &problems), "a");
  // One line came from a and two from the first question about c; the repeated question added
  // none.
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], "a: depends_on names b, which stands behind a itself (a circle); ignored");
  EXPECT_EQ(problems[1], "c: depends_on names c, which stands behind c itself (a circle); ignored");
  EXPECT_EQ(problems[2], "c: depends_on names ghost, which no server document has; ignored");
}

TEST(DependencyBoardTest, AServerNoCycleRecordsIsForgottenAndHoldsNobody) {
  DependencyBoard board;
  board.seed("hub", false, {});
  board.seed("mail1", false, {"hub"});
  std::vector<std::string> problems;
  EXPECT_EQ(board.down_parent("mail1", {"hub"}, &problems), "hub");
  board.begin_cycle();
  board.record_check("mail1", false, {"hub"});  // the hub's document was removed meanwhile
  // hub had no record_check since begin_cycle, so the end of the cycle drops it.
  board.end_cycle();
  EXPECT_FALSE(board.knows("hub"));
  EXPECT_EQ(board.down_parent("mail1", {"hub"}, &problems), "");
  // The forgotten hub is now an unknown name, which gives the one line.
  EXPECT_EQ(problems.size(), 1u);
}

TEST(DependencyBoardTest, TheCountBehindAParentFollowsEveryChangeOfTheDocuments) {
  DependencyBoard board;
  board.seed("hub", true, {"hub"});                     // itself: not behind itself
  board.seed("mail1", true, {"hub", "hub"});            // listed twice: counted once
  board.seed("mail2", true, {"hub", "edge"});
  board.seed("edge", true, {});
  EXPECT_EQ(board.servers_behind("hub"), 2);
  EXPECT_EQ(board.servers_behind("edge"), 1);
  board.record_check("mail2", false, {"edge"});         // mail2 no longer behind hub
  board.record_check("mail1", false, {"hub", "hub"});   // the same parents again
  // Of the two behind hub, mail2 left and mail1 stayed.
  EXPECT_EQ(board.servers_behind("hub"), 1);
  EXPECT_EQ(board.servers_behind("edge"), 1);
  board.begin_cycle();
  board.record_check("hub", true, {});
  board.record_check("edge", true, {});
  board.record_check("mail2", true, {"edge", "hub"});
  board.end_cycle();                                    // mail1's document was removed
  EXPECT_EQ(board.servers_behind("hub"), 1);            // mail2 again
  EXPECT_EQ(board.servers_behind("edge"), 1);
  EXPECT_EQ(board.servers_behind("nowhere"), 0);
}

TEST(DependencyProblemsTest, NamesEveryUnknownParentAndEveryServerOnACircle) {
  std::map<std::string, std::vector<std::string>> parents = {
      {"hub", {}}, {"mail1", {"hub"}}, {"x", {"y"}}, {"y", {"x"}}, {"z", {"nowhere"}}};
  std::vector<std::string> problems = dependency_problems(parents);
  // The lines follow the map's key order, and unlike down_parent's they do not end in "; ignored".
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], "x: depends_on names y, which stands behind x itself (a circle)");
  EXPECT_EQ(problems[1], "y: depends_on names x, which stands behind y itself (a circle)");
  EXPECT_EQ(problems[2], "z: depends_on names nowhere, which no server document has");
  EXPECT_TRUE(dependency_problems({{"hub", {}}, {"mail1", {"hub"}}}).empty());
}

}  // namespace
