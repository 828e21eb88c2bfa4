#include "monitor/server_check.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "monitor/server_document.h"
#include "stats/server_exchanges.h"
#include "stats/statistic_check.h"

namespace {

constexpr const char* kNoName = "no name";

// The first value of `name`, or `fallback` when the document has no such item.
LNString first_value_or(LNDocument& document, const char* name, const char* fallback,
                        LNText& list) {
  if (!item_exists(document, name)) return fallback;
  read_text_item(document, name, list);
  return text_value(list, 0);
}

void close_if_open(LNDocument& document) {
  if (note_is_open(document)) close_document(document);
}

void stamp_check_time(LNDocument& document, const LNDatetime& when) {
  LNDatetimes check_time;
  set_datetimes(check_time, when);
  add_item(document, item::kServerCheckDt, check_time, kItemFlags, kItemReplace, 0);
}

// The exchanges started ahead serve while the document still asks for them; otherwise (an
// administrator changed the server or its statistics meanwhile, or nothing was started) the
// check does its own now.
ServerExchanges exchanges_for(LNDocument& document, AheadCheck& ahead) {
  if (ahead.check.is_null()) return ServerExchanges();
  if (read_snapshot(document) == ahead.snapshot) return ServerExchanges(ahead.check);
  cancel_server_check(ahead.check);
  return ServerExchanges();
}

// A whole number the monitor wrote, or 0 when the item is absent or holds no such number (an
// administrator's edit): the memory then starts again rather than failing the check.
long long remembered_number(const LNString& text) {
  try {
    double value = text_to_number(text, 0);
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

ProblemMemory read_memory(LNDocument& document) {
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

void drop_if_present(LNDocument& document, const char* name) {
  if (item_exists(document, name)) drop_item(document, name);
}

void write_number(LNDocument& document, const char* name, long long value) {
  LNNumbers list;
  set_numbers(list, static_cast<LNNumber>(value));
  add_item(document, name, list, kItemFlags, kItemReplace, 0);
}

void write_texts(LNDocument& document, const char* name, const std::vector<LNString>& values) {
  LNText list;
  for (const LNString& value : values) append_text(list, value);
  add_item(document, name, list, kItemFlags, kItemReplace, 0);
}

// Stores the memory in the document, or, with the default policy, which remembers nothing,
// takes away what an earlier run with other settings left (it would be out of date).
void write_memory(LNDocument& document, const AlertPolicy& policy, const ProblemMemory& memory) {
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
void forget_unwatched(LNDocument& document, ProblemMemory* memory) {
  if (memory->statistics.empty()) return;
  ServerSnapshot lists = read_snapshot(document);
  auto list = [](const auto& optional) { return optional ? &*optional : nullptr; };
  forget_unlisted_statistics(listed_statistics(list(lists.names), list(lists.targets),
                                               list(lists.comparisons), lists.has_status),
                             memory);
}

void record_answer(LNDatabase& database, LNDocument& document, const LNString& server,
                   const LNString& status, std::uint32_t response_ms, LNText& list,
                   const ServerExchanges& exchanges, const AlertPolicy& policy,
                   ProblemMemory* memory) {
  std::cout << server.str() << " responded in " << response_ms << "ms" << std::endl;
  if (decide_server(policy, true, memory) == AlertDecision::kRecovery) {
    std::cout << "    ** SERVER RECOVERY **" << std::endl;
    dispatch_recovery(database, document, kServerAlertMessage);
  }
  read_text_item(document, item::kStatus, list);
  if (compare_text(status, status_code::kAnswered, 0) != 0)
    set_text(list, status_code::kAnswered, 1);
  LNNumbers response;
  set_numbers(response, static_cast<LNNumber>(response_ms));
  add_item(document, item::kServerResponseMs, response, kItemFlags, kItemReplace, 0);
  if (!policy.is_default()) forget_unwatched(document, memory);
  check_statistics(server, database, document, exchanges, policy, memory);
}

void record_no_answer(LNDatabase& database, LNDocument& document, const LNString& server,
                      LNText& list, const AlertPolicy& policy, ProblemMemory* memory) {
  LNString line = server + " **not responding**";
  std::cout << line.str() << std::endl;
  // The alert sees the document as it was before the status changes.
  switch (decide_server(policy, false, memory)) {
    case AlertDecision::kAlert:
      dispatch_alert(database, document, kServerAlertMessage);
      break;
    case AlertDecision::kWaiting:
      std::cout << "    alert held back: " << memory->failed_checks << " of "
                << policy.alert_after_failures << " failed checks" << std::endl;
      break;
    case AlertDecision::kRaisedAlready:
      std::cout << "    alert held back: raised already" << std::endl;
      break;
    case AlertDecision::kNone:
    case AlertDecision::kRecovery:
      break;
  }
  if (item_exists(document, item::kServerResponseMs)) {
    drop_item(document, item::kServerResponseMs);
  }
  read_text_item(document, item::kStatus, list);
  set_text(list, status_code::kNotAnswering, 1);
}

}  // namespace

void check_server_entry(LNDatabase database, LNVFEntry entry, LNDocument& document,
                        AheadCheck ahead, CycleFigures* figures, const AlertPolicy& policy) {
  entry_document(entry, document);
  open_document(document, 0);
  LNText list;
  LNString server = first_value_or(document, item::kServer, kNoName, list);
  LNString status = first_value_or(document, item::kStatus, status_code::kAnswered, list);
  if (compare_text(status, status_code::kNotWatched, 0) == 0) {
    close_if_open(document);
    return;
  }
  ServerExchanges exchanges = exchanges_for(document, ahead);
  ProblemMemory memory = policy.is_default() ? ProblemMemory() : read_memory(document);
  LNDatetime check_time;
  std::uint32_t response_ms = 0;
  bool answered = exchanges.probe(server, &check_time, &response_ms);
  stamp_check_time(document, check_time);
  if (answered) {
    record_answer(database, document, server, status, response_ms, list, exchanges, policy,
                  &memory);
  } else {
    record_no_answer(database, document, server, list, policy, &memory);
  }
  write_memory(document, policy, memory);
  store_document(document, 0);
  if (figures) record_server(*figures, document);
  close_if_open(document);
}
