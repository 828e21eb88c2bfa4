#include "monitor/server_check.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "monitor/problem_memory.h"
#include "monitor/server_check_findings.h"
#include "monitor/server_check_reading.h"
#include "notes/notes_admin.h"
#include "notes/page_records.h"
#include "notes/server_exchanges.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/printable.h"
#include "platform/stop_signals.h"
#include "schema/server_document.h"
#include "stats/statistic_check.h"

namespace {

void close_if_open(LNDocument& document) {
  if (note_is_open(document)) close_document(document);
}

// The exchanges started ahead serve while the document still asks for them (always, when it
// is the document read ahead); otherwise (an administrator changed the server or its
// statistics meanwhile, or nothing was started) the check does its own now.
ServerExchanges exchanges_for(const ServerSnapshot& asks, AheadCheck& ahead, bool read_ahead) {
  if (ahead.check.is_null()) return ServerExchanges();
  if (read_ahead || asks == ahead.snapshot) return ServerExchanges(ahead.check);
  cancel_early_exchanges(ahead.check);
  return ServerExchanges();
}

// The check of a server that answered: its line, the end of its outage, its statistics.
// `memory` starts as the reading's and holds the decisions of the check as they are made
// (the pages' records are stored with it).
ServerFindings check_answered(LNDatabase& database, const ServerReading& reading,
                              LNDatetime check_time, std::uint32_t response_ms,
                              const ServerExchanges& exchanges, const AlertPolicy& policy,
                              ProblemMemory& memory) {
  const LNString& server = reading.asks.server;
  std::cout << platform::printable(server.str()) << " responded in " << response_ms << "ms"
            << std::endl;
  if (decide_server(policy, true, &memory) == AlertDecision::kRecovery) {
    std::cout << "    ** SERVER RECOVERY **" << std::endl;
    dispatch_recovery(database, reading.addressee, kServerAlertMessage);
  }
  std::vector<ListedStatistic> listed = statistics_to_check(reading);
  if (!policy.is_default() && !memory.statistics.empty()) {
    std::vector<std::string> names;
    for (const ListedStatistic& statistic : listed) names.push_back(statistic.name);
    forget_unlisted_statistics(names, &memory);
  }
  StatisticRun run;
  if (checks_statistics(reading)) {
    run = check_listed_statistics(server, database, reading.addressee, listed, exchanges, policy,
                                  &memory);
  }
  ServerFindings findings = answered_findings(reading, check_time, response_ms, memory);
  add_statistics(reading, std::move(run), &findings);
  return findings;
}

// The check of a server that did not answer: its line and its alert, or why it is held back.
ServerFindings check_unanswered(LNDatabase& database, const ServerReading& reading,
                                LNDatetime check_time, const AlertPolicy& policy,
                                ProblemMemory& memory) {
  std::cout << platform::printable(reading.asks.server.str()) << " **not responding**" << std::endl;
  switch (decide_server(policy, false, &memory)) {
    case AlertDecision::kAlert: {
      bool completed = false;
      dispatch_alert(database, reading.addressee, kServerAlertMessage, &completed);
      if (!completed) server_alert_not_completed(reading.memory, &memory);
      break;
    }
    case AlertDecision::kWaiting:
      std::cout << "    alert held back: " << memory.failed_checks << " of "
                << policy.alert_after_failures << " failed checks" << std::endl;
      break;
    case AlertDecision::kRaisedAlready:
      std::cout << kRaisedAlreadyLine << std::endl;
      break;
    case AlertDecision::kNone:
    case AlertDecision::kRecovery:
      break;
  }
  return unanswered_findings(check_time, memory);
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
// busy_timeout_ms inside the layer, and between two tries a stop is looked for. With the
// document go the records of `pages`, and the records of the pages that ended are marked done
// (given back when the store fails). Returns whether it was stored; false for a full disk
// when `unstored` keeps the document. Throws StoppedWhileWaiting, and every other Notes error.
bool store_results(LNDocument& document, const LNString& server, UnstoredResults* unstored,
                   const std::vector<PageRecord>& pages = {}) {
  std::int64_t start_ms = platform::monotonic_ms();
  bool waited = false;
  while (true) {
    std::vector<std::string> done = take_ended_pages();
    try {
      store_document_with_pages(document, pages, done);
      break;
    } catch (unsigned long code) {
      give_back_ended_pages(done);
      // A database out of reach (a restart, a cut) is a full disk for the while: the
      // results are kept, within the lease (past it the monitor stands down).
      if ((code == notes_error::kDatabaseFull || code == notes_error::kDatabaseUnreachable) &&
          unstored) {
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
        std::cerr << platform::printable(server.str())
                  << ": the database stayed busy (a lock held by another "
                  << "process) for " << seconds_since(start_ms)
                  << " s until the stop; this check's results were not stored" << std::endl;
        throw StoppedWhileWaiting();
      }
    }
  }
  if (waited)
    std::cerr << platform::printable(server.str())
              << ": the database was busy (a lock held by another process) for "
              << seconds_since(start_ms) << " s; this check's results waited and are stored"
              << std::endl;
  return true;
}

// A document whose alert memory is of an earlier check than the one this run last wrote into
// it was put back from a copy meanwhile: its memory is not the server's, this run's is.
void keep_run_memory(ServerReading& reading, std::int64_t id, const UnstoredResults& run) {
  auto written = run.memory_written.find(id);
  if (written == run.memory_written.end() ||
      reading.memory.checked_cycles >= written->second.checked_cycles)
    return;
  std::cerr << "alert memory of " << platform::printable(reading.asks.server.str())
            << ": the document holds that of check " << reading.memory.checked_cycles
            << ", before this run's check " << written->second.checked_cycles
            << " (a copy put back); this run's memory is kept" << std::endl;
  reading.memory = written->second;
  reading.memory.beyond_now.clear();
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
  bool as_read_ahead = read_ahead;
  if (unstored) {
    // The results of the last check, which found no room to store them, are where this one
    // starts from (the problem memory's counters above all).
    auto kept = unstored->from_last_cycle.find(note_id(document));
    if (kept != unstored->from_last_cycle.end()) {
      take_unstored_changes(document, kept->second);
      unstored->from_last_cycle.erase(kept);
      as_read_ahead = false;
    }
  }
  // Read once: everything below decides on this value, and the document is next touched by
  // write_findings.
  ServerReading reading =
      read_server_document(document, policy, as_read_ahead ? &ahead.snapshot : nullptr);
  if (!reading.asks.watched) {
    close_if_open(document);
    return;
  }
  bool remembers = unstored && !policy.is_default();
  if (remembers) keep_run_memory(reading, note_id(document), *unstored);
  ServerExchanges exchanges = exchanges_for(reading.asks, ahead, read_ahead);
  LNDatetime check_time;
  std::uint32_t response_ms = 0;
  bool answered = exchanges.probe(reading.asks.server, &check_time, &response_ms);
  ProblemMemory memory = reading.memory;
  ServerFindings findings;
  {
    // A page is decided in the transaction that stores the alert memory that decided it, as
    // it stands at that moment; the rest of the findings follow in the check's own store.
    PageRecorder recorder([&](const PageRecord& page) {
      write_problem_memory(document, policy, memory);
      try {
        return store_results(document, reading.asks.server, unstored, {page})
                   ? PageRecorder::Outcome::kRecorded
                   : PageRecorder::Outcome::kUnrecorded;
      } catch (unsigned long code) {
        // A monitor fenced out runs no page: the monitor that acts now decides it.
        if (code == notes_error::kLeaseNotHeld) return PageRecorder::Outcome::kStopped;
        return PageRecorder::Outcome::kUnrecorded;  // the check's store fails and says why
      } catch (const StoppedWhileWaiting&) {
        return PageRecorder::Outcome::kStopped;
      }
    });
    findings = answered ? check_answered(database, reading, check_time, response_ms, exchanges,
                                         policy, memory)
                        : check_unanswered(database, reading, check_time, policy, memory);
  }
  // The one place where a check's findings go: the document, then its one store.
  write_findings(document, reading, findings, policy);
  if (remembers) unstored->memory_written[note_id(document)] = findings.memory;
  bool stored = store_results(document, reading.asks.server, unstored);
  if (figures) record_figures(*figures, reading, findings);
  if (stored) close_if_open(document);  // an unstored one stays open, kept for the next check
}
