// The figures of one check cycle that the metrics file shows: each server's state, response
// time and statistics, read from its server document right after the check stored it.
//
// One server name gives one set of series: when two documents name the same server, the first
// recorded (the first in view order) wins and the later ones are left out of the series (they
// still count as checked).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "notes/notes.h"

// One statistic of a server as the document configures it and the last check recorded it.
struct StatisticFigures {
  std::string name;              // "stat_name"
  std::string compare;           // "stat_compare", as written (">", "<" or anything else)
  std::optional<double> target;  // "stat_value"; absent when it is not a number
  std::optional<double> value;   // the whole number recorded; absent when none was
  // Whether the server knew the statistic at its last check: false when it answered without a
  // value (an empty value in "stat_result"); absent when the statistic was not examined.
  std::optional<bool> known;
};

struct ServerFigures {
  std::string name;                   // "server"
  bool up = false;                    // status "1" (answered) or "66" (statistic alert)
  std::optional<double> status;       // the status code; absent when it is not a number
  std::optional<double> response_ms;  // absent while the server does not answer
  std::vector<StatisticFigures> statistics;
};

// The figures of one cycle.
struct CycleFigures {
  std::vector<ServerFigures> servers;  // one per server name, in the order recorded
  // The names in `servers`, so that record_server finds an earlier server of a name in
  // constant time at any size of the farm.
  std::unordered_set<std::string> names;
  std::int64_t servers_checked = 0;  // every record_server call, duplicates included
  double duration_seconds = 0;       // set by the cycle when it ends
  double completed_at_seconds = 0;   // seconds since 1970-01-01T00:00:00Z, when it ended
};

// Records the server of the open server document `document` into `figures`: its name,
// whether it is up, its status and response time, and its statistics (in the document's
// order, up to the first that lacks a name, target or comparison, as the statistic check
// reads them; a statistic that repeats an earlier one's name and comparison is left out). A
// statistic's value is the one the last check recorded in "stat_result"; only a server that
// is up has values (a down server's "stat_result" is a cycle old). A document without a
// "server" item counts as checked and gives no series. Never throws: an item that cannot be
// read is left out.
void record_server(CycleFigures& figures, LNDocument document);
