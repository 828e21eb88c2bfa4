// The monitor's run: reading the interval, one check cycle over the view "(servers)", and
// the wait between cycles.
#pragma once

#include <ctime>
#include <string>

#include "alerts/alert_policy.h"
#include "monitor/metrics.h"
#include "monitor/server_check.h"
#include "notes/notes.h"

// The interval argument read as a decimal integer the way strtol reads it: leading white
// space, an optional sign, the digits up to the first other character (the rest is
// ignored); no digits read as 0. A value beyond the 32-bit range gives INT_MAX or INT_MIN, so
// it is out of any accepted range rather than wrapped into it. Never throws.
int read_interval(const char* text);

// The accepted intervals, in seconds.
constexpr int kShortestInterval = 1;
constexpr int kLongestInterval = 999;

// The banner's time text of `when` in local time, as "Tue Mar 02 09:05:07 2004\n": English
// names and a zero-padded day, whatever the locale. Never throws but std::bad_alloc.
std::string banner_time_text(std::time_t when);

enum class CycleEnd {
  kCompleted,  // every entry counted at the start was checked
  kStopped,    // a stop signal arrived: the entries after the one it came during were skipped
};

// One check cycle: clears the console, prints the banner, refreshes `view` and checks its
// entries in view order, assigning each into `entry` and checking it with `document`
// (check_server_entry), then closes the view. With `parallel_checks` above 1 the servers'
// exchanges run ahead of their documents' turns (checks_ahead.h); everything else stays in
// view order on this thread. An entry whose document was removed meanwhile is passed over.
// Each stored document is recorded into `figures` when it is given. At its end the database's
// file is let go until the next cycle (release_database_file); a file found changed when the
// next cycle opens it again is said once on standard error. `policy` decides on the
// alerts and recoveries of every check (check_server_entry). Throws the Notes error
// of any other failing check; the view is then left as it is, to be released by its owner.
//
// `rules` (held for the run) follows the documents' dependencies; its board is filled from
// the view before the first cycle's checks (seed_page_rules).
//
// A store that waits for another process's lock holds the cycle up until it goes in; a stop
// meanwhile ends the cycle (kStopped). With `unstored` (held for the whole run), stores that
// find the disk full do not end the run: their documents are kept for the next check of each,
// and one line on standard error at the end of the cycle says how many could not be stored.
CycleEnd run_check_cycle(LNDatabase& database, LNViewFolder& view, LNVFEntry& entry,
                         LNDocument& document, int parallel_checks = 1,
                         CycleFigures* figures = nullptr, const AlertPolicy& policy = AlertPolicy(),
                         UnstoredResults* unstored = nullptr, PageRules* rules = nullptr);

// The wait after a cycle: 99 pauses of interval × 10 ms, with a key test after each.
// Returns true when the run is to stop: a key is waiting (it is left unread) or a stop signal
// arrived (the wait then ends at once). Never throws.
bool wait_for_next_cycle(int interval_seconds);
