// What one check of a server found, as a value decided from the server document as read
// (server_check_reading.h) and the outcome of its exchanges, and the one function that
// writes it into the document. The decisions here are functions of values: no document, no
// database, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_policy.h"
#include "monitor/metrics.h"
#include "monitor/server_check_reading.h"
#include "notes/notes.h"
#include "stats/statistic_check.h"

struct ServerFindings {
  LNDatetime check_time;  // "server_check_dt": when the check began
  bool answered = false;
  std::uint32_t response_ms = 0;  // "server_response_ms" of a server that answered
  // The "status" to write; nullopt: the item is left as it is.
  std::optional<LNString> status;
  // The "stat_result" to write; nullopt: the item is left as it is.
  std::optional<std::vector<LNString>> stat_result;
  // The server's problems after this check, written back under a policy other than the
  // default one (write_problem_memory).
  ProblemMemory memory;
  // Why a rule held this check's page ("alert_held"); nullopt: nothing was held.
  std::optional<std::string> alert_held;
  bool ack_ended = false;  // the acknowledged problem ended: the acknowledgement goes
  // With flap_detection on: "flap_results" to write, and whether the server is flapping.
  std::optional<std::string> flap_results;
  bool flapping = false;
};

// Whether an answered server's statistic check runs: the document has all three statistic
// lists and a "status".
bool checks_statistics(const ServerReading& reading);
// The statistics that the check of an answered server examines: none when it does not run.
std::vector<ListedStatistic> statistics_to_check(const ServerReading& reading);

// The findings of a server that answered, before its statistics: "status" "1" unless it was
// "1" already (an absent "status" stays absent).
ServerFindings answered_findings(const ServerReading& reading, LNDatetime check_time,
                                 std::uint32_t response_ms, ProblemMemory memory);
// The findings of a server that did not answer: "status" "99" (made when absent).
ServerFindings unanswered_findings(LNDatetime check_time, ProblemMemory memory);

// Adds what the statistic check did to the findings of an answered server: its
// "stat_result", and "status" "66" when it came to its end having raised an alert. A check
// that had all three lists but no "status" only makes an absent "stat_result" (one empty
// value) and leaves the rest.
void add_statistics(const ServerReading& reading, StatisticRun run, ServerFindings* findings);

// The figures of the metrics file for the server as the document holds it after
// write_findings (metrics.h, record_server); nullopt for a document whose "server" holds no
// value (counted as checked, no series).
std::optional<ServerFigures> server_figures(const ServerReading& reading,
                                            const ServerFindings& findings);
// Records them into the cycle's figures by the rule of record_server: every server counts as
// checked, and of two documents of one server name the first recorded gives the series.
// Never throws: out of memory, the server is left out and the cycle goes on.
void record_figures(CycleFigures& figures, const ServerReading& reading,
                    const ServerFindings& findings);

// Writes the findings into the open document, for its one store: "server_check_dt",
// "server_response_ms" (removed from a server that did not answer), "status" and
// "stat_result" where the findings change them, and the alert memory by `policy`
// (write_problem_memory). Every item that a check writes is written here, and nowhere else.
// Throws the Notes error of a failing write.
void write_findings(LNDocument& document, const ServerReading& reading,
                    const ServerFindings& findings, const AlertPolicy& policy);
