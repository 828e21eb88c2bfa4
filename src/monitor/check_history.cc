#include "monitor/check_history.h"

#include "notes/notes_admin.h"

HistoryCheck history_of_check(const LNDocument& document, const ServerReading& reading,
                              const ServerFindings& findings) {
  HistoryCheck check;
  check.note_id = note_id(document);
  check.at = findings.check_time;
  check.status = findings.status ? findings.status->str() : reading.status.str();
  if (findings.answered) check.response_ms = findings.response_ms;
  if (findings.answered && findings.stat_result) {
    // "stat_result" begins with an empty value, then one for each statistic examined.
    const std::vector<LNString>& results = *findings.stat_result;
    std::vector<ListedStatistic> listed = statistics_to_check(reading);
    for (std::size_t i = 0; i < listed.size() && i + 1 < results.size(); ++i) {
      try {
        check.statistics.push_back({listed[i].name, text_to_number(results[i + 1], kNoOptions)});
      } catch (unsigned long) {
        // A value that is no number ("statistic could not be checked") is not kept.
      }
    }
  }
  return check;
}

void record_check_history(LNDatabase& database, const LNDocument& document,
                          const ServerReading& reading, const ServerFindings& findings) {
  record_check(database, history_of_check(document, reading, findings));
  if (findings.alert_held)
    record_hold(database, note_id(document), findings.check_time, *findings.alert_held);
}
