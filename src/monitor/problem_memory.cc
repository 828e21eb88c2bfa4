#include "monitor/problem_memory.h"

#include <vector>

#include "monitor/checks_ahead.h"
#include "schema/server_document.h"
#include "stats/statistic_check.h"

namespace {

// A whole number the monitor wrote, or 0 when the item is absent or holds no such number (an
// administrator's edit): the memory then starts again rather than failing the check.
long long remembered_number(const LNString& text) {
  try {
    double value = text_to_number(text, kNoOptions);
    if (!(value >= 0) || value > 9e15) return 0;
    return static_cast<long long>(value);
  } catch (unsigned long) {
    return 0;
  }
}

long long remembered_number(LNDocument& document, const char* name) {
  if (!item_exists(document, name)) return 0;
  LNText list;
  read_text_item(document, name, list);
  return remembered_number(text_value(list, 0));
}

void drop_if_present(LNDocument& document, const char* name) {
  if (item_exists(document, name)) drop_item(document, name);
}

void write_number(LNDocument& document, const char* name, long long value) {
  LNNumbers list;
  set_numbers(list, static_cast<LNNumber>(value));
  add_item(document, name, list, kItemFlags, kItemReplace, kReserved);
}

void write_texts(LNDocument& document, const char* name, const std::vector<LNString>& values) {
  LNText list;
  for (const LNString& value : values) append_text(list, value);
  add_item(document, name, list, kItemFlags, kItemReplace, kReserved);
}

}  // namespace

ProblemMemory read_problem_memory(LNDocument& document) {
  ProblemMemory memory;
  memory.checked_cycles = remembered_number(document, item::kCheckedCycles);
  memory.failed_checks = remembered_number(document, item::kFailedChecks);
  memory.server_alert_cycle = remembered_number(document, item::kServerAlertCycle);
  LNText names, cycles;
  read_text_item(document, item::kStatAlertNames, names);
  read_text_item(document, item::kStatAlertCycles, cycles);
  for (unsigned long i = 0; i < text_count(names); ++i) {
    LNString name = text_value(names, i);
    if (!name.empty())
      memory.statistics.push_back({name.str(), remembered_number(text_value(cycles, i))});
  }
  return memory;
}

// Stores the memory in the document, or, with the default policy, which remembers nothing,
// takes away what an earlier run with other settings left (it would be out of date).
void write_problem_memory(LNDocument& document, const AlertPolicy& policy,
                          const ProblemMemory& memory) {
  if (policy.is_default()) {
    for (const char* name : {item::kCheckedCycles, item::kFailedChecks, item::kServerAlertCycle,
                             item::kStatAlertNames, item::kStatAlertCycles})
      drop_if_present(document, name);
    return;
  }
  write_number(document, item::kCheckedCycles, memory.checked_cycles);
  write_number(document, item::kFailedChecks, memory.failed_checks);
  if (memory.server_alert_cycle != 0) {
    write_number(document, item::kServerAlertCycle, memory.server_alert_cycle);
  } else {
    drop_if_present(document, item::kServerAlertCycle);
  }
  if (memory.statistics.empty()) {
    drop_if_present(document, item::kStatAlertNames);
    drop_if_present(document, item::kStatAlertCycles);
    return;
  }
  std::vector<LNString> names, cycles;
  for (const StatisticProblem& problem : memory.statistics) {
    names.push_back(problem.name);
    cycles.push_back(LNString::from_integer(problem.alert_cycle));
  }
  write_texts(document, item::kStatAlertNames, names);
  write_texts(document, item::kStatAlertCycles, cycles);
}

// Statistics the document no longer lists are not watched: their problems are forgotten.
void forget_unwatched_statistics(LNDocument& document, ProblemMemory* memory) {
  if (memory->statistics.empty()) return;
  ServerSnapshot lists = read_snapshot(document);
  auto list = [](const auto& optional) { return optional ? &*optional : nullptr; };
  forget_unlisted_statistics(listed_statistics(list(lists.names), list(lists.targets),
                                               list(lists.comparisons), lists.has_status),
                             memory);
}
