#include "monitor/metrics_figures.h"

#include <set>
#include <utility>

#include "monitor/checks_ahead.h"
#include "schema/server_document.h"
#include "stats/statistic_check.h"

namespace {

// The item's values; empty when it is absent or cannot be read.
std::vector<LNString> text_values(LNDocument& document, const char* name) {
  std::vector<LNString> values;
  try {
    if (!item_exists(document, name)) return values;
    LNText list;
    read_text_item(document, name, list);
    for (unsigned long i = 0; i < text_count(list); ++i) values.push_back(text_value(list, i));
  } catch (unsigned long) {
    values.clear();
  }
  return values;
}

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

// The statistics as the statistic check reads them (listed_statistics): the entries of
// "stat_value" in order, up to the first with an empty name, target or comparison.
// "stat_result" holds an empty value, then one per statistic examined: its whole number, or
// the empty text when the reply had none (a statistic unknown to the server).
std::vector<StatisticFigures> read_statistics(LNDocument& document, bool with_values) {
  std::vector<StatisticFigures> statistics;
  ServerSnapshot lists;
  try {
    lists = read_snapshot(document);
  } catch (unsigned long) {
    return statistics;
  }
  std::size_t listed = listed_statistics(lists, true).size();
  std::vector<LNString> results;
  if (with_values) results = text_values(document, item::kStatResult);
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < listed; ++i) {
    const std::string& name = (*lists.names)[i];
    const std::string& comparison = (*lists.comparisons)[i];
    if (!seen.emplace(name, comparison).second) continue;
    StatisticFigures statistic;
    statistic.name = name;
    statistic.compare = comparison;
    statistic.target = number_of((*lists.targets)[i]);
    LNString result = value_at(results, i + 1);
    if (!result.empty()) statistic.value = number_of(result);
    if (i + 1 < results.size()) statistic.known = !result.empty();
    statistics.push_back(std::move(statistic));
  }
  return statistics;
}

}  // namespace

void record_server(CycleFigures& figures, LNDocument document) {
  try {
    ++figures.servers_checked;
    std::vector<LNString> names = text_values(document, item::kServer);
    if (names.empty()) return;
    std::string name = names[0].str();
    if (figures.names.contains(name)) return;  // the first document of a name wins
    ServerFigures server;
    server.name = name;
    LNString status = value_at(text_values(document, item::kStatus), 0);
    server.up = compare_text(status, status_code::kAnswered, kNoOptions) == 0 ||
                compare_text(status, status_code::kStatisticAlert, kNoOptions) == 0;
    server.status = number_of(status);
    if (server.up) {
      server.response_ms = number_of(value_at(text_values(document, item::kServerResponseMs), 0));
    }
    server.statistics = read_statistics(document, server.up);
    figures.servers.push_back(std::move(server));
    figures.names.insert(std::move(name));
  } catch (...) {
    // Out of memory: this server is left out; the cycle goes on.
  }
}
