#include "monitor/problem_memory.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "notes/notes_admin.h"
#include "platform/printable.h"
#include "schema/server_document.h"

namespace {

// The largest count kept: one more is still a double's exact whole number (2^53), so a
// counter never freezes where a double can no longer tell it from the next.
constexpr long long kLargestCount = (1LL << 53) - 1;

// One value of a remembered item, as read: absent (nothing remembered, not a fault), a whole
// number, or garbage.
struct Remembered {
  bool present = false;
  bool whole = false;  // present, and one whole number from 0 to kLargestCount
  long long value = 0;
};

bool whole_count(double value) {
  return value >= 0 && value <= static_cast<double>(kLargestCount) && value == std::floor(value);
}

// A number item of one whole count, as the monitor writes checked_cycles, failed_checks and
// server_alert_cycle. Read as a number, not as its "%.15g" text, which cannot hold 16 digits.
Remembered remembered_count(LNDocument& document, const char* name) {
  Remembered remembered;
  if (!item_exists(document, name)) return remembered;
  remembered.present = true;
  ItemValues values = item_values(document, name);
  if (values.kind != ItemKind::kNumber || values.numbers.size() != 1 ||
      !whole_count(values.numbers[0]))
    return remembered;
  remembered.whole = true;
  remembered.value = static_cast<long long>(values.numbers[0]);
  return remembered;
}

// A count written as decimal digits (a value of stat_alert_cycles); false for any other text.
bool count_text(const std::string& text, long long* value) {
  if (text.empty() || text.size() > 16) return false;
  long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result > kLargestCount) return false;
  *value = result;
  return true;
}

// A text item's values; nullopt when the item is of another kind.
std::optional<std::vector<std::string>> text_list(LNDocument& document, const char* name) {
  if (!item_exists(document, name)) return std::vector<std::string>();
  ItemValues values = item_values(document, name);
  if (values.kind != ItemKind::kText) return std::nullopt;
  return values.texts;
}

// Says on standard error that an item of the server's memory was garbage and is forgotten.
void forget(LNDocument& document, const char* name, const std::string& why) {
  LNString server = "no name";
  if (item_exists(document, item::kServer)) {
    LNText list;
    read_text_item(document, item::kServer, list);
    server = text_value(list, 0);
  }
  std::cerr << "alert memory of " << platform::printable(server.str()) << ": " << name << " " << why
            << "; forgotten" << std::endl;
}

// The statistics' problems of the memory whose checks so far are `checked`: both lists of
// text, of the same length, distinct non-empty names, each cycle a count from 1 to `checked`.
// Garbage in either list forgets both.
void read_statistic_problems(LNDocument& document, long long checked, ProblemMemory* memory) {
  std::optional<std::vector<std::string>> names = text_list(document, item::kStatAlertNames);
  std::optional<std::vector<std::string>> cycles = text_list(document, item::kStatAlertCycles);
  if (!names) return forget(document, item::kStatAlertNames, "is not a text list");
  if (!cycles) return forget(document, item::kStatAlertCycles, "is not a text list");
  if (names->size() != cycles->size())
    return forget(document, item::kStatAlertCycles, "is not as long as stat_alert_names");
  std::vector<StatisticProblem> problems;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    bool repeated =
        std::any_of(problems.begin(), problems.end(),
                    [&](const StatisticProblem& problem) { return problem.name == name; });
    if (name.empty() || repeated)
      return forget(document, item::kStatAlertNames, "does not hold distinct names");
    long long cycle = 0;
    if (!count_text((*cycles)[i], &cycle) || cycle < 1 || cycle > checked)
      return forget(document, item::kStatAlertCycles,
                    "holds a value that is not a check from 1 to checked_cycles (" +
                        std::to_string(checked) + ")");
    problems.push_back({name, cycle});
  }
  memory->statistics = std::move(problems);
}

}  // namespace

ProblemMemory read_problem_memory(LNDocument& document) {
  ProblemMemory memory;
  Remembered checked = remembered_count(document, item::kCheckedCycles);
  if (checked.present && !checked.whole) {
    // Every other item is a check of this count: none can be trusted without it.
    forget(document, item::kCheckedCycles,
           "is not one whole number from 0 to " + std::to_string(kLargestCount));
    return memory;
  }
  memory.checked_cycles = checked.value;
  const std::string up_to_checked =
      " to checked_cycles (" + std::to_string(memory.checked_cycles) + ")";
  Remembered failed = remembered_count(document, item::kFailedChecks);
  bool failed_good = !failed.present || (failed.whole && failed.value <= memory.checked_cycles);
  if (failed_good) {
    memory.failed_checks = failed.value;
  } else {
    forget(document, item::kFailedChecks, "is not one whole number from 0" + up_to_checked);
  }
  Remembered alerted = remembered_count(document, item::kServerAlertCycle);
  if (alerted.present) {
    // The check of a server alert of the outage going on: within its failed checks in a row.
    long long first = memory.checked_cycles - memory.failed_checks + 1;
    if (alerted.whole && failed_good && memory.failed_checks > 0 && alerted.value >= first &&
        alerted.value <= memory.checked_cycles) {
      memory.server_alert_cycle = alerted.value;
    } else if (!failed_good) {
      forget(document, item::kServerAlertCycle, "cannot be placed without failed_checks");
    } else if (memory.failed_checks == 0) {
      forget(document, item::kServerAlertCycle, "is set while no outage goes on");
    } else {
      forget(document, item::kServerAlertCycle,
             "is not one whole number from the outage's first check (" + std::to_string(first) +
                 ")" + up_to_checked);
    }
  }
  read_statistic_problems(document, memory.checked_cycles, &memory);
  return memory;
}

namespace {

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
