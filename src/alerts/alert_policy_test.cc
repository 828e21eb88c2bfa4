#include "alerts/alert_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Plays a script of checks, one letter each: "D" the server does not answer, "U" it answers
// (its statistic not read), "B" it answers with statistic S beyond its target, "W" with S
// within it; "d" and "b" are "D" and "B" whose alert, if one is raised, cannot be completed.
// Gives one letter per decision: "." none, "A" alert, "w" waiting, "r" raised already, "R"
// recovery; a check that answered gives the server's letter, then S's.
std::string play(const AlertPolicy& policy, const std::string& script, ProblemMemory* memory) {
  auto letter = [](AlertDecision decision) {
    switch (decision) {
      case AlertDecision::kNone:
        return '.';
      case AlertDecision::kAlert:
        return 'A';
      case AlertDecision::kWaiting:
        return 'w';
      case AlertDecision::kRaisedAlready:
        return 'r';
      case AlertDecision::kRecovery:
        return 'R';
    }
    return '?';
  };
  std::string decisions;
  for (char check : script) {
    if (!decisions.empty()) decisions += ' ';
    ProblemMemory before = *memory;
    AlertDecision server = decide_server(policy, check != 'D' && check != 'd', memory);
    decisions += letter(server);
    if (check == 'd' && server == AlertDecision::kAlert) server_alert_not_completed(before, memory);
    if (check == 'B' || check == 'W' || check == 'b') {
      before = *memory;
      AlertDecision statistic = decide_statistic(policy, "S", check != 'W', memory);
      decisions += letter(statistic);
      if (check == 'b' && statistic == AlertDecision::kAlert)
        statistic_alert_not_completed("S", before, memory);
    }
  }
  return decisions;
}

struct Case {
  const char* name;
  AlertPolicy policy;
  const char* script;
  const char* decisions;
};

class AlertPolicyTest : public testing::TestWithParam<Case> {};

TEST_P(AlertPolicyTest, GivesTheDecisionsOfEachCheck) {
  const Case& c = GetParam();
  ProblemMemory memory;
  EXPECT_EQ(play(c.policy, c.script, &memory), c.decisions);
}

const Case kCases[] = {
    // The defaults: every failing check and every reading beyond the target alerts.
    {"Defaults", {}, "UDDDUBBWB", ". A A A . .A .A .. .A"},
    // Confirmation: the alert waits for the third failure in a row, then repeats every check.
    {"AfterThreeFailures", {3, 1, false}, "DDUDDDDU", "w w . w w A A ."},
    // Once per problem; a new outage is a new problem.
    {"OncePerProblem", {1, 0, false}, "DDDUDD", "A r r . A r"},
    {"OnceAfterThree", {3, 0, false}, "DDDDDUDDD", "w w A r r . w w A"},
    // Every fourth check of the server while it lasts.
    {"RepeatEveryFour", {1, 4, false}, "DDDDDDDDD", "A r r r A r r r A"},
    {"StatisticEveryFour", {1, 4, false}, "BBBBBW", ".A .r .r .r .A .."},
    // Cycles are counted in checks of the server: an outage between two readings counts,
    // and an unread statistic neither ends its problem nor raises it.
    {"StatisticAcrossAnOutage", {1, 4, false}, "BDDUBW", ".A A r . .A .."},
    {"StatisticOnceUnreadBetween", {1, 0, false}, "BUUBWB", ".A . . .r .. .A"},
    // Recoveries: only for a problem that raised its alert.
    {"Recovery", {1, 1, true}, "DDUBBWW", "A A R .A .A .R .."},
    {"NoRecoveryForAHeldOutage", {3, 0, true}, "DDUDDDU", "w w . w w A R"},
    {"RecoveryOfBoth", {1, 0, true}, "BDUW", ".A A R .R"},
    // An alert that could not be completed was not raised: the next check that still finds
    // the problem raises it, whatever the repeat setting, and an end before then is silent.
    {"FailedServerAlertOnce", {1, 0, true}, "ddDDU", "A A A r R"},
    {"FailedServerAlertThenWell", {1, 0, true}, "dU", "A ."},
    {"FailedAfterThree", {3, 0, false}, "DDdDD", "w w A A r"},
    {"FailedReminder", {1, 3, false}, "DDDdDD", "A r r A A r"},
    {"FailedStatisticAlertOnce", {1, 0, true}, "bBBW", ".A .A .r .R"},
    {"FailedStatisticThenWithin", {1, 0, true}, "bW", ".A .."},
    {"FailedStatisticReminder", {1, 2, false}, "BBbBB", ".A .r .A .A .r"},
};

INSTANTIATE_TEST_SUITE_P(Policies, AlertPolicyTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlertPolicyTest, TheDefaultsRememberNothing) {
  ProblemMemory memory;
  play(AlertPolicy(), "DDUBW", &memory);
  EXPECT_EQ(memory.checked_cycles, 0);
  EXPECT_EQ(memory.failed_checks, 0);
  EXPECT_TRUE(memory.statistics.empty());
}

TEST(AlertPolicyTest, ANameListedTwiceIsOneProblem) {
  AlertPolicy policy{1, 1, true};
  ProblemMemory memory;
  decide_server(policy, true, &memory);
  EXPECT_EQ(decide_statistic(policy, "S", true, &memory), AlertDecision::kAlert);
  EXPECT_EQ(decide_statistic(policy, "S", true, &memory), AlertDecision::kRaisedAlready);
  EXPECT_EQ(decide_statistic(policy, "S", false, &memory), AlertDecision::kNone);
  ASSERT_EQ(memory.statistics.size(), 1u);
  decide_server(policy, true, &memory);
  EXPECT_EQ(decide_statistic(policy, "S", true, &memory), AlertDecision::kAlert);
}

TEST(AlertPolicyTest, ThresholdLoweredDuringAnOutageAlertsAtOnce) {
  ProblemMemory memory;
  play({5, 0, false}, "DDD", &memory);
  EXPECT_EQ(play({2, 0, false}, "D", &memory), "A");
}

TEST(AlertPolicyTest, AnEditedMemoryFromTheFutureIsDueAgain) {
  ProblemMemory memory;
  memory.checked_cycles = 3;
  memory.failed_checks = 3;
  memory.server_alert_cycle = 50;
  EXPECT_EQ(play({1, 10, false}, "D", &memory), "A");
  EXPECT_EQ(memory.server_alert_cycle, 4);
}

TEST(AlertPolicyTest, UnlistedStatisticsAreForgottenWithoutARecovery) {
  AlertPolicy policy{1, 0, true};
  ProblemMemory memory;
  decide_server(policy, true, &memory);
  decide_statistic(policy, "A", true, &memory);
  decide_statistic(policy, "B", true, &memory);
  forget_unlisted_statistics({"B", "C"}, &memory);
  ASSERT_EQ(memory.statistics.size(), 1u);
  EXPECT_EQ(memory.statistics[0].name, "B");
}

}  // namespace
