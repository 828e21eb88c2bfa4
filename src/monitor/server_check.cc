#include "monitor/server_check.h"

#include <cstdint>
#include <iostream>

#include "alerts/alert_dispatch.h"
#include "notes/notes_admin.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/stop_signals.h"
#include "monitor/problem_memory.h"
#include "schema/server_document.h"
#include "notes/server_exchanges.h"
#include "stats/statistic_check.h"

namespace {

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
  add_item(document, item::kServerCheckDt, check_time, kItemFlags, kItemReplace, kReserved);
}

// The exchanges started ahead serve while the document still asks for them (always, when it
// is the document read ahead); otherwise (an administrator changed the server or its
// statistics meanwhile, or nothing was started) the check does its own now.
ServerExchanges exchanges_for(LNDocument& document, AheadCheck& ahead, bool read_ahead) {
  if (ahead.check.is_null()) return ServerExchanges();
  if (read_ahead || read_snapshot(document) == ahead.snapshot)
    return ServerExchanges(ahead.check);
  cancel_early_exchanges(ahead.check);
  return ServerExchanges();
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
  if (compare_text(status, status_code::kAnswered, kNoOptions) != 0)
    set_text(list, status_code::kAnswered, kSetTextFlags);
  LNNumbers response;
  set_numbers(response, static_cast<LNNumber>(response_ms));
  add_item(document, item::kServerResponseMs, response, kItemFlags, kItemReplace, kReserved);
  if (!policy.is_default()) forget_unwatched_statistics(document, memory);
  check_statistics(server, database, document, exchanges, policy, memory);
}

void record_no_answer(LNDatabase& database, LNDocument& document, const LNString& server,
                      LNText& list, const AlertPolicy& policy, ProblemMemory* memory) {
  LNString line = server + " **not responding**";
  std::cout << line.str() << std::endl;
  // The alert sees the document as it was before the status changes.
  ProblemMemory before = *memory;
  switch (decide_server(policy, false, memory)) {
    case AlertDecision::kAlert: {
      bool completed = false;
      dispatch_alert(database, document, kServerAlertMessage, &completed);
      if (!completed) server_alert_not_completed(before, memory);
      break;
    }
    case AlertDecision::kWaiting:
      std::cout << "    alert held back: " << memory->failed_checks << " of "
                << policy.alert_after_failures << " failed checks" << std::endl;
      break;
    case AlertDecision::kRaisedAlready:
      std::cout << kRaisedAlreadyLine << std::endl;
      break;
    case AlertDecision::kNone:
    case AlertDecision::kRecovery:
      break;
  }
  if (item_exists(document, item::kServerResponseMs)) {
    drop_item(document, item::kServerResponseMs);
  }
  read_text_item(document, item::kStatus, list);
  set_text(list, status_code::kNotAnswering, kSetTextFlags);
}

// The text of a Notes error, as the layer words it.
std::string notes_error_message(unsigned long code) {
  char text[512];
  text[0] = '\0';
  error_text(code, text, sizeof text, kReserved);
  return text;
}

double seconds_since(std::int64_t start_ms) {
  return static_cast<double>(platform::monotonic_ms() - start_ms) / 1000.0;
}

// Stores the document, waiting out a lock that another process holds: each try waits up to
// busy_timeout_ms inside the layer, and between two tries a stop is looked for. Returns
// whether it was stored; false for a full disk when `unstored` keeps the document. Throws
// StoppedWhileWaiting, and every other Notes error.
bool store_results(LNDocument& document, const LNString& server, UnstoredResults* unstored) {
  std::int64_t start_ms = platform::monotonic_ms();
  bool waited = false;
  while (true) {
    try {
      store_document(document, kNoOptions);
      break;
    } catch (unsigned long code) {
      if (code == notes_error::kDatabaseFull && unstored) {
        if (unstored->first_server.empty()) {
          unstored->first_server = server.str();
          unstored->first_error = notes_error_message(code);
        }
        unstored->this_cycle[note_id(document)] = document;
        return false;
      }
      if (code != notes_error::kDatabaseBusy) throw;
      waited = true;
      // A short pause between two tries, so that a tiny busy_timeout_ms does not spin.
      if (platform::stop_requested() || platform::key_pressed() || platform::pause_ms(20) ||
          platform::key_pressed()) {
        std::cerr << server.str() << ": the database stayed busy (a lock held by another "
                  << "process) for " << seconds_since(start_ms)
                  << " s until the stop; this check's results were not stored" << std::endl;
        throw StoppedWhileWaiting();
      }
    }
  }
  if (waited)
    std::cerr << server.str() << ": the database was busy (a lock held by another process) for "
              << seconds_since(start_ms) << " s; this check's results waited and are stored"
              << std::endl;
  return true;
}

}  // namespace

void check_server_entry(LNDatabase database, LNVFEntry entry, LNDocument& document,
                        AheadCheck ahead, CycleFigures* figures, const AlertPolicy& policy,
                        UnstoredResults* unstored) {
  // The document read ahead serves while nothing was written to the file since; else it is
  // read now.
  bool read_ahead = document_is_current(ahead.document);
  if (read_ahead) {
    document = ahead.document;
  } else {
    if (note_is_open(ahead.document)) close_document(ahead.document);
    entry_document(entry, document);
    open_document(document, kNoOptions);
  }
  if (unstored) {
    // The results of the last check, which found no room to store them, are where this one
    // starts from (the problem memory's counters above all).
    auto kept = unstored->from_last_cycle.find(note_id(document));
    if (kept != unstored->from_last_cycle.end()) {
      take_unstored_changes(document, kept->second);
      unstored->from_last_cycle.erase(kept);
    }
  }
  LNText list;
  LNString server = first_value_or(document, item::kServer, kNoServerName, list);
  LNString status = first_value_or(document, item::kStatus, status_code::kAnswered, list);
  if (compare_text(status, status_code::kNotWatched, kNoOptions) == 0) {
    close_if_open(document);
    return;
  }
  ServerExchanges exchanges = exchanges_for(document, ahead, read_ahead);
  ProblemMemory memory = policy.is_default() ? ProblemMemory() : read_problem_memory(document);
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
  write_problem_memory(document, policy, memory);
  bool stored = store_results(document, server, unstored);
  if (figures) record_server(*figures, document);
  if (stored) close_if_open(document);  // an unstored one stays open, kept for the next check
}
