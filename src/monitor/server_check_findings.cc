/*
 * Turns the reading of a server document and the outcome of its probe into a ServerFindings value,
 * then writes that value into the document. An answered server goes through answered_findings and
 * then add_statistics, which may replace the status chosen first; an unanswered one takes
 * unanswered_findings alone. server_figures works out from reading and findings together what the
 * document will hold, so the metrics need no second read. Until write_findings runs, the document
 * is untouched.
 */
#include "monitor/server_check_findings.h"

#include <set>
#include <string>
#include <utility>

#include "monitor/page_rules_items.h"
#include "monitor/problem_memory.h"
#include "schema/server_document.h"

namespace {

bool all_lists(const StatisticLists& lists) {
  return lists.names && lists.targets && lists.comparisons;
}

// Text that is no number, such as a target "x", gives nullopt through the thrown unsigned long;
// other exceptions pass on to the caller.
std::optional<double> number_of(const LNString& text) {
  try {
    return text_to_number(text, kNoOptions);
  } catch (unsigned long) {
    return std::nullopt;
  }
}

LNString value_at(const std::vector<LNString>& values, std::size_t index) {
  return index < values.size() ? values[index] : LNString();
}

}  // namespace

bool checks_statistics(const ServerReading& reading) {
  return all_lists(reading.asks) && reading.asks.has_status;
}

std::vector<ListedStatistic> statistics_to_check(const ServerReading& reading) {
  return listed_statistic_entries(reading.asks, reading.asks.has_status);
}

ServerFindings answered_findings(const ServerReading& reading, LNDatetime check_time,
                                 std::uint32_t response_ms, ProblemMemory memory) {
  ServerFindings findings;
  findings.check_time = check_time;
  findings.answered = true;
  findings.response_ms = response_ms;
  // A status of "99" or "66" goes back to "1" here, and add_statistics may raise it to "66" again.
  // has_status is not looked at, so an absent item stays absent only when reading.status holds "1"
  // for it.
  if (compare_text(reading.status, status_code::kAnswered, kNoOptions) != 0)
    findings.status = status_code::kAnswered;
  findings.memory = std::move(memory);
  return findings;
}

ServerFindings unanswered_findings(LNDatetime check_time, ProblemMemory memory) {
  ServerFindings findings;
  findings.check_time = check_time;
  findings.status = status_code::kNotAnswering;
  findings.memory = std::move(memory);
  return findings;
}

void add_statistics(const ServerReading& reading, StatisticRun run, ServerFindings* findings) {
  if (!all_lists(reading.asks)) return;
  if (!reading.asks.has_status) {
    // The run is ignored here, and a "stat_result" that the document already has is kept.
    if (!reading.stat_result) findings->stat_result = std::vector<LNString>{LNString()};
    return;
  }
  findings->stat_result = std::move(run.results);
  // An alert followed by a failure keeps the status from answered_findings: a document read as
  // "99" ends at "1", not "66".
  if (run.finished && run.alerted) findings->status = status_code::kStatisticAlert;
}

std::optional<ServerFigures> server_figures(const ServerReading& reading,
                                            const ServerFindings& findings) {
  if (!reading.named) return std::nullopt;
  ServerFigures server;
  server.name = reading.asks.server.str();
  // The status after the check: the one to be written, else the one read, else empty. An answered
  // server without a "status" thus counts as not up and gets no response time.
  LNString status = findings.status.value_or(reading.asks.has_status ? reading.status : "");
  server.up = compare_text(status, status_code::kAnswered, kNoOptions) == 0 ||
              compare_text(status, status_code::kStatisticAlert, kNoOptions) == 0;
  server.status = number_of(status);
  if (server.up && findings.answered) server.response_ms = findings.response_ms;
  // The statistics as the statistic check reads them, whatever "status" says; a value only
  // for a server that is up (a down server's "stat_result" is a cycle old). "stat_result"
  // holds an empty value, then one per statistic examined.
  std::vector<ListedStatistic> listed = listed_statistic_entries(reading.asks, true);
  const std::vector<LNString> none;
  const std::vector<LNString>& results = !server.up             ? none
                                         : findings.stat_result ? *findings.stat_result
                                         : reading.stat_result  ? *reading.stat_result
                                                                : none;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const ListedStatistic& listed_one = listed[i];
    // The first entry of a name and comparison wins: of Users > 100 and Users > 50, the target 100
    // is reported.
    if (!seen.emplace(listed_one.name, listed_one.comparison).second) continue;
    StatisticFigures statistic;
    statistic.name = listed_one.name;
    statistic.compare = listed_one.comparison;
    statistic.target = number_of(listed_one.target);
    // Indexed by list position, skipped duplicates included: with results "", "120", "3", "", "5",
    // the fourth statistic (i = 3) takes "5". Results that broke off early give an empty value.
    LNString result = value_at(results, i + 1);
    if (!result.empty()) statistic.value = number_of(result);
    server.statistics.push_back(std::move(statistic));
  }
  return server;
}

void record_figures(CycleFigures& figures, const ServerReading& reading,
                    const ServerFindings& findings) {
  // Counted before anything can return or throw, so nameless documents count too.
  ++figures.servers_checked;
  try {
    if (!reading.named) return;
    std::string name = reading.asks.server.str();
    if (figures.names.contains(name)) return;  // the first document of a name wins
    figures.servers.push_back(*server_figures(reading, findings));
    figures.names.insert(std::move(name));
  } catch (...) {
    // Out of memory: this server is left out; the cycle goes on.
  }
}

void write_findings(LNDocument& document, const ServerReading& reading,
                    const ServerFindings& findings, const AlertPolicy& policy) {
  LNDatetimes check_time;
  set_datetimes(check_time, findings.check_time);
  add_item(document, item::kServerCheckDt, check_time, kItemFlags, kItemReplace, kReserved);
  if (findings.answered) {
    LNNumbers response;
    set_numbers(response, static_cast<LNNumber>(findings.response_ms));
    add_item(document, item::kServerResponseMs, response, kItemFlags, kItemReplace, kReserved);
  } else if (reading.has_response_ms) {
    // Otherwise the time of an earlier answer would stay beside a status of "99".
    drop_item(document, item::kServerResponseMs);
  }
  if (findings.status) {
    LNText status;
    read_text_item(document, item::kStatus, status);
    set_text(status, *findings.status, kSetTextFlags);
  }
  if (findings.stat_result) {
    LNText results;
    // Empty values are appended too, since a result is matched to its statistic by position.
    for (const LNString& value : *findings.stat_result) append_text(results, value);
    add_item(document, item::kStatResult, results, kItemFlags, kItemReplace, kReserved);
  }
  write_problem_memory(document, policy, findings.memory);
  write_rule_findings(document, reading, findings);
}
