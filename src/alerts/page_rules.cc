/*
 * Combines maintenance, parents, flapping and acknowledgement into one verdict for a check.
 * judge_rules evaluates them independently, so several can hold at once, and reason() picks the
 * one to name. Problem lines are collected on the way and written at the end.
 */
#include "alerts/page_rules.h"

#include <ostream>

void PageRules::say_once(std::ostream& out, const std::string& line) {
  if (said_.insert(line).second) out << line << std::endl;
}

std::string RuleVerdict::reason() const {
  if (maintenance) return *maintenance;
  if (!behind.empty()) return "unreachable behind " + behind;
  if (flapping()) return "flapping";
  if (acknowledged) return "acknowledged by " + ack_by;
  return std::string();
}

RuleVerdict judge_rules(PageRules* rules, const std::string& server, const RuleItems& items,
                        bool answered, std::int64_t now_epoch_ms, std::ostream& err) {
  RuleVerdict verdict;
  std::vector<std::string> problems;
  // The server's name keeps the same fault in two documents from counting as one line in say_once.
  for (const std::string& problem : items.problems) problems.push_back(server + ": " + problem);
  std::vector<std::string> window_problems;
  verdict.maintenance = maintenance_reason(items.maintenance, now_epoch_ms, &window_problems);
  for (const std::string& problem : window_problems) problems.push_back(server + ": " + problem);
  // down_parent puts the server's name into its lines itself, so they get no prefix here.
  if (!answered && rules && !items.depends_on.empty())
    verdict.behind = rules->dependencies.down_parent(server, items.depends_on, &problems);
  if (rules && rules->flap.enabled) {
    verdict.flap_detection = true;
    // A copy is advanced: `items` stays as read, and the verdict carries the new results.
    verdict.flap_results = items.flap_results;
    verdict.flap = next_flap_state(rules->flap, items.flapping, answered, &verdict.flap_results,
                                   &verdict.flap_share_percent);
  }
  verdict.acknowledged = items.acknowledged;
  verdict.ack_by = items.ack_by;
  for (const std::string& problem : problems) {
    // Without rules there is no memory of lines said, so a fault is repeated at each check.
    if (rules) {
      rules->say_once(err, problem);
    } else {
      err << problem << std::endl;
    }
  }
  return verdict;
}

void forget_problems(ProblemMemory* memory) {
  memory->failed_checks = 0;
  memory->server_alert_cycle = 0;
  memory->statistics.clear();
  memory->beyond_now.clear();
}
