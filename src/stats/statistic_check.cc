#include "stats/statistic_check.h"

#include <iostream>

#include "alerts/alert_dispatch.h"
#include "platform/stop_signals.h"
#include "schema/server_document.h"
#include "stats/number_text.h"
#include "stats/reply_parser.h"

namespace {

// Reads the item `name` into `list`; false when the document has no such item.
bool read_required(LNDocument& document, const char* name, LNText& list) {
  if (!item_exists(document, name)) return false;
  read_text_item(document, name, list);
  return true;
}

// The list that the values of this run are recorded in. A document that never had
// "stat_result" gets it here, holding one empty value like the reset that follows.
LNText result_list(LNDocument& document) {
  LNText results;
  if (!item_exists(document, item::kStatResult)) {
    LNText fresh;
    append_text(fresh, "");
    add_item(document, item::kStatResult, fresh, kItemFlags, kItemAddIfNone, kReserved);
  }
  // Read after adding: add_item copies the fresh list's values, and only a list read from the
  // document is bound to its item.
  read_text_item(document, item::kStatResult, results);
  return results;
}

bool beyond_target(const LNString& comparison, double current, double target) {
  if (compare_text(comparison, ">", kNoOptions) == 0) return current > target;
  if (compare_text(comparison, "<", kNoOptions) == 0) return current < target;
  return false;  // any other comparison records the value and never alerts
}

// What the alert policy decided for one statistic, done: its alert, its recovery, or the line
// of an alert held back.
void react(AlertDecision decision, LNDatabase& database, LNDocument& document,
           const LNString& message) {
  switch (decision) {
    case AlertDecision::kAlert:
      dispatch_alert(database, document, message);
      break;
    case AlertDecision::kRecovery:
      std::cout << "    ** STATISTIC RECOVERY **" << std::endl;
      dispatch_recovery(database, document, message);
      break;
    case AlertDecision::kWaiting:
    case AlertDecision::kRaisedAlready:
      std::cout << "    alert held back: raised already" << std::endl;
      break;
    case AlertDecision::kNone:
      break;
  }
}

// Thrown to end the check when a stop signal arrived: the failure path does the rest.
struct StopDuringCheck {};

}  // namespace

std::vector<std::string> listed_statistics(const std::vector<std::string>* names,
                                           const std::vector<std::string>* targets,
                                           const std::vector<std::string>* comparisons,
                                           bool has_status) {
  std::vector<std::string> listed;
  if (!names || !targets || !comparisons || !has_status) return listed;
  auto at = [](const std::vector<std::string>& list, std::size_t i) {
    return i < list.size() ? list[i] : std::string();
  };
  for (std::size_t i = 0; i < targets->size(); ++i) {
    std::string name = at(*names, i);
    if (name.empty() || at(*targets, i).empty() || at(*comparisons, i).empty()) break;
    listed.push_back(name);
  }
  return listed;
}

std::vector<LNString> statistic_commands(const std::vector<std::string>* names,
                                         const std::vector<std::string>* targets,
                                         const std::vector<std::string>* comparisons,
                                         bool has_status) {
  std::vector<LNString> commands;
  for (const std::string& name : listed_statistics(names, targets, comparisons, has_status))
    commands.push_back("show stat " + name);
  return commands;
}

bool statistic_goes_on(const LNString& target, const LNString& reply) {
  LNString value;
  if (!reply_value(reply, &value)) return true;
  try {
    text_to_number(target, kNoOptions);
    text_to_number(value, kNoOptions);
    return true;
  } catch (unsigned long) {
    return false;
  }
}

bool check_statistics(LNString server, LNDatabase database, LNDocument document,
                      ServerExchanges exchanges, const AlertPolicy& policy, ProblemMemory* memory) {
  ProblemMemory unused;  // the default policy remembers nothing
  if (!memory) memory = &unused;
  bool alerted = false;
  try {
    LNText names, targets, comparisons;
    if (!read_required(document, item::kStatName, names)) return false;
    if (!read_required(document, item::kStatValue, targets)) return false;
    if (!read_required(document, item::kStatCompare, comparisons)) return false;
    LNText results = result_list(document);
    LNText status;
    if (!read_required(document, item::kStatus, status)) return false;
    set_text(results, "", kSetTextFlags);

    LNString reply;
    for (unsigned long i = 0; i < text_count(targets); ++i) {
      // "stat_name" or "stat_compare" may be shorter than "stat_value": text_value reads
      // past their end as the empty text, which ends the list here like an empty value.
      LNString name = text_value(names, i);
      if (compare_text(name, "", kNoOptions) == 0) break;
      LNString target_text = text_value(targets, i);
      if (compare_text(target_text, "", kNoOptions) == 0) break;
      LNString comparison = text_value(comparisons, i);
      if (compare_text(comparison, "", kNoOptions) == 0) break;

      if (platform::stop_requested()) throw StopDuringCheck{};
      exchanges.console(server, i, LNString("show stat ") + name, reply);
      LNString value_text;
      if (!reply_value(reply, &value_text)) {
        append_text(results, "");  // the server gave no value: nothing to show or compare
        continue;
      }
      double target = text_to_number(target_text, kNoOptions);
      double current = text_to_number(value_text, kNoOptions);

      std::cout << "    statistic " << name.str() << " " << general_number_text(current)
                << " [target " << comparison.str() << " " << general_number_text(target) << "]";
      bool beyond = beyond_target(comparison, current, target);
      LNString message = name + " is " + integer_text(current);
      if (beyond) {
        alerted = true;
        std::cout << " ** STATISTIC ALERT **" << std::endl;
      } else {
        std::cout << std::endl;
      }
      react(decide_statistic(policy, name.str(), beyond, memory), database, document, message);
      append_text(results, integer_text(current));
    }
    if (alerted) set_text(status, status_code::kStatisticAlert, kSetTextFlags);
    return alerted;
  } catch (...) {
    // The values recorded so far stay; "66" is only written by a run that came to its end.
    std::cout << "statistic could not be checked" << std::endl;
    return alerted;
  }
}
