/*
 * Turns the outcome of one check into an alert decision, updating a ProblemMemory in place.
 * decide_server advances checked_cycles and clears beyond_now, and decide_statistic relies on
 * both, so the server comes first in each check. An outage is remembered as one cycle number, a
 * statistic's problem as a list entry that exists only once its alert was raised. The two undo
 * functions take the earlier cycle from a copy made before the decision.
 */
#include "alerts/alert_policy.h"

#include <algorithm>

namespace {

// Whether a problem whose last alert came at check `last` is due to be raised again now.
bool due_again(const AlertPolicy& policy, long long last, long long now) {
  // Zero or less means no reminders. With 4, an alert at check 1 is due again at check 5, since 5
  // - 1 >= 4.
  if (policy.alert_repeat_cycles <= 0) return false;
  // A last alert "after" now is memory an administrator edited: start again from here.
  return now - last >= policy.alert_repeat_cycles || now < last;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<StatisticProblem>::iterator find_problem(ProblemMemory* memory,
                                                     const std::string& name) {
  return std::find_if(memory->statistics.begin(), memory->statistics.end(),
                      [&](const StatisticProblem& problem) { return problem.name == name; });
}

}  // namespace

AlertDecision decide_server(const AlertPolicy& policy, bool answered, ProblemMemory* memory) {
  if (policy.is_default()) return answered ? AlertDecision::kNone : AlertDecision::kAlert;
  ++memory->checked_cycles;
  memory->beyond_now.clear();
  if (answered) {
    // Read before the reset below: an outage still waiting for its threshold has cycle 0 and ends
    // without a recovery.
    bool alerted = memory->server_alert_cycle != 0;
    memory->failed_checks = 0;
    memory->server_alert_cycle = 0;
    return alerted && policy.recovery_alerts ? AlertDecision::kRecovery : AlertDecision::kNone;
  }
  ++memory->failed_checks;
  // No alert yet in this outage, so the threshold decides: with 3, failures 1 and 2 wait and the
  // third alerts.
  if (memory->server_alert_cycle == 0) {
    // Reached or passed: a threshold lowered during an outage raises its alert at once.
    if (memory->failed_checks < policy.alert_after_failures) return AlertDecision::kWaiting;
  } else if (!due_again(policy, memory->server_alert_cycle, memory->checked_cycles)) {
    return AlertDecision::kRaisedAlready;
  }
  memory->server_alert_cycle = memory->checked_cycles;
  return AlertDecision::kAlert;
}

AlertDecision decide_statistic(const AlertPolicy& policy, const std::string& name, bool beyond,
                               ProblemMemory* memory) {
  if (policy.is_default()) return beyond ? AlertDecision::kAlert : AlertDecision::kNone;
  auto problem = find_problem(memory, name);
  if (!beyond) {
    if (contains(memory->beyond_now, name) || problem == memory->statistics.end()) {
      return AlertDecision::kNone;
    }
    memory->statistics.erase(problem);
    return policy.recovery_alerts ? AlertDecision::kRecovery : AlertDecision::kNone;
  }
  // Looked up before the name is added, or a first reading would count as a repeat and its due
  // reminder would be held back.
  bool seen_now = contains(memory->beyond_now, name);
  if (!seen_now) memory->beyond_now.push_back(name);
  if (problem == memory->statistics.end()) {
    memory->statistics.push_back({name, memory->checked_cycles});
    return AlertDecision::kAlert;
  }
  // The seen_now test matters after a reminder that was not completed: its restored cycle is due
  // again within the same check, and a second reading must not raise it.
  if (seen_now || !due_again(policy, problem->alert_cycle, memory->checked_cycles)) {
    return AlertDecision::kRaisedAlready;
  }
  problem->alert_cycle = memory->checked_cycles;
  return AlertDecision::kAlert;
}

void forget_unlisted_statistics(const std::vector<std::string>& listed, ProblemMemory* memory) {
  std::erase_if(memory->statistics,
                [&](const StatisticProblem& problem) { return !contains(listed, problem.name); });
}

void server_alert_not_completed(const ProblemMemory& before, ProblemMemory* memory) {
  // failed_checks stays counted, so a first alert put back to 0 already meets an unchanged
  // threshold at the next failure.
  memory->server_alert_cycle = before.server_alert_cycle;
}

void statistic_alert_not_completed(const std::string& name, const ProblemMemory& before,
                                   ProblemMemory* memory) {
  auto problem = find_problem(memory, name);
  if (problem == memory->statistics.end()) return;
  auto earlier = std::find_if(before.statistics.begin(), before.statistics.end(),
                              [&](const StatisticProblem& old) { return old.name == name; });
  if (earlier == before.statistics.end()) {
    memory->statistics.erase(problem);  // a new problem: as if its alert was never raised
  } else {
    problem->alert_cycle = earlier->alert_cycle;  // a reminder: due again at the next check
  }
}
