#include "monitor/server_check.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "monitor/check_history.h"
#include "monitor/outage_reads.h"
#include "monitor/problem_memory.h"
#include "monitor/server_check_findings.h"
#include "monitor/server_check_reading.h"
#include "monitor/store_group.h"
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
// (the pages' records are stored with it). In maintenance or flapping nothing is remembered of
// its problems and no page runs; an acknowledgement holds its statistics' pages, and ends when
// the check finds nothing beyond a target.
ServerFindings check_answered(LNDatabase& database, const ServerReading& reading,
                              LNDatetime check_time, std::uint32_t response_ms,
                              const ServerExchanges& exchanges, const AlertPolicy& policy,
                              const RuleVerdict& verdict, ProblemMemory& memory) {
  const LNString& server = reading.asks.server;
  std::cout << platform::printable(server.str()) << " responded in " << response_ms << "ms"
            << std::endl;
  if (verdict.holds_all()) forget_problems(&memory);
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
  // A held page is a dispatch to nobody: not raised, so the policy raises it again later. An
  // acknowledgement holds alerts only: the end of the problem it was given for is announced.
  const bool holds = verdict.holds_all() || verdict.acknowledged;
  AlertAddressee addressee = reading.addressee;
  if (verdict.holds_all()) addressee.has_server = false;
  if (verdict.acknowledged) addressee.alerts_held = true;
  StatisticRun run;
  if (checks_statistics(reading)) {
    run = check_listed_statistics(server, database, addressee, listed, exchanges, policy, &memory);
  }
  if (verdict.holds_all()) forget_problems(&memory);
  const bool alerted = run.alerted;
  ServerFindings findings = answered_findings(reading, check_time, response_ms, memory);
  add_statistics(reading, std::move(run), &findings);
  if (holds && alerted) {
    findings.alert_held = verdict.reason();
    std::cerr << platform::printable(server.str()) << ": no page: " << *findings.alert_held
              << std::endl;
  }
  findings.ack_ended = verdict.acknowledged && !alerted;
  return findings;
}

// The check of a server that did not answer: its line and its alert, or why it is held back.
// Behind a parent that did not answer, or in maintenance, no page runs and its outage is not
// counted, so that its alert policy starts when the hold ends; an acknowledgement holds the
// outage's pages while the policy counts on.
ServerFindings check_unanswered(LNDatabase& database, const ServerReading& reading,
                                LNDatetime check_time, const AlertPolicy& policy,
                                const RuleVerdict& verdict, PageRules* rules,
                                ProblemMemory& memory) {
  const LNString& server = reading.asks.server;
  std::cout << platform::printable(server.str()) << " **not responding**" << std::endl;
  // A gathered page that was not completed is raised again, as an alert not completed is.
  if (rules && rules->group.take_unpaged(server.str())) memory.server_alert_cycle = 0;
  AlertDecision decision = decide_server(policy, false, &memory);
  std::optional<std::string> held;
  if (verdict.holds_all()) {
    forget_problems(&memory);
    held = verdict.reason();
  } else if (verdict.acknowledged && decision == AlertDecision::kAlert) {
    server_alert_not_completed(reading.memory, &memory);
    held = verdict.reason();
  }
  if (held) {
    std::cerr << platform::printable(server.str()) << ": no page: " << *held << std::endl;
    decision = AlertDecision::kNone;
  }
  switch (decision) {
    case AlertDecision::kAlert: {
      bool completed = false;
      AlertItems extra;
      int behind = rules && reading.named ? rules->dependencies.servers_behind(server.str()) : 0;
      if (behind > 0) extra.emplace_back(item::kServersBehind, std::to_string(behind));
      if (rules && rules->page_group_min > 0 && reading.addressee.has_server) {
        rules->group.pending.push_back({reading.addressee, std::move(extra)});  // paged at the end
        break;
      }
      dispatch_alert(database, reading.addressee, kServerAlertMessage, &completed, extra);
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
  ServerFindings findings = unanswered_findings(check_time, memory);
  findings.alert_held = std::move(held);
  return findings;
}

// Flapping, with flap_detection on: the one page of a server that started flapping, the line
// of one that settled, and what the document keeps.
void note_flapping(LNDatabase& database, const ServerReading& reading, const RuleVerdict& verdict,
                   ServerFindings* findings) {
  findings->flap_results = verdict.flap_results;
  findings->flapping = verdict.flapping();
  const std::string server = platform::printable(reading.asks.server.str());
  char share[32];
  std::snprintf(share, sizeof share, "%.0f%%", verdict.flap_share_percent);
  const std::string of_results = std::string(share) + " of its last " +
                                 std::to_string(verdict.flap_results.size()) + " results";
  if (verdict.flap == FlapChange::kSettled)
    std::cerr << server << ": settled, no longer flapping (" << of_results
              << " changed); its pages run again" << std::endl;
  if (verdict.flap != FlapChange::kStarted) return;
  std::cerr << server << ": flapping (" << of_results << " changed); "
            << (verdict.pages_flapping() ? "one page says so, then none until it settles"
                                         : "no page until it settles")
            << std::endl;
  if (verdict.pages_flapping())
    dispatch_alert(database, reading.addressee, kServerAlertMessage, nullptr,
                   {{item::kFlapShare, share}});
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
                        UnstoredResults* unstored, PageRules* rules) {
  // The document read ahead serves while nothing was written to the file since; else it is
  // read now, or, with the database out of reach, taken from what this run read of it last.
  bool read_ahead = document_is_current(ahead.document);
  if (read_ahead) {
    document = ahead.document;
  } else {
    read_ahead = read_for_check(database, entry, ahead, unstored, document) ==
                 CheckBasis::kReadAhead;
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
    record_state(database, note_id(document), current_time(), status_code::kNotWatched);
    close_if_open(document);
    // Not watched: not checked, so nothing behind it is held.
    if (rules) rules->dependencies.record_check(reading.asks.server.str(), true, {});
    return;
  }
  bool remembers = unstored && !policy.is_default();
  if (remembers) keep_run_memory(reading, note_id(document), *unstored);
  ServerExchanges exchanges = exchanges_for(reading.asks, ahead, read_ahead);
  if (!exchanges.in_hand()) end_store_group();  // no lock held while the network is waited on
  LNDatetime check_time;
  std::uint32_t response_ms = 0;
  bool answered = exchanges.probe(reading.asks.server, &check_time, &response_ms);
  RuleVerdict verdict = judge_rules(rules, reading.asks.server.str(), reading.rules, answered,
                                    check_time.epoch_ms(), std::cerr);
  ProblemMemory memory = reading.memory;
  ServerFindings findings;
  {
    // A page is decided in the transaction that stores the alert memory that decided it, as
    // it stands at that moment; the rest of the findings follow in the check's own store.
    PageRecorder recorder([&](const PageRecord& page) {
      write_problem_memory(document, policy, memory);
      // In a transaction of its own, committed before the page runs.
      end_store_group();
      try {
        return store_alone(document, reading.asks.server, unstored, {page})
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
                                         policy, verdict, memory)
                        : check_unanswered(database, reading, check_time, policy, verdict, rules,
                                           memory);
    if (verdict.flap_detection) note_flapping(database, reading, verdict, &findings);
  }
  if (rules && reading.named)
    rules->dependencies.record_check(reading.asks.server.str(), answered, reading.rules.depends_on);
  // The one place where a check's findings go: the document, then its one store.
  write_findings(document, reading, findings, policy);
  if (remembers) unstored->memory_written[note_id(document)] = findings.memory;
  record_check_history(database, document, reading, findings);  // goes with the store
  StoreGroup* group = StoreGroup::current();
  bool stored = group ? group->store(document, reading.asks.server, unstored)
                      : store_alone(document, reading.asks.server, unstored);
  if (figures) record_figures(*figures, reading, findings);
  // An unstored one stays open, kept for the next check; the group closes its own.
  if (stored && !group) close_if_open(document);
}
