// The statistic check of a server that answered its probe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "alerts/alert_policy.h"
#include "notes/notes.h"
#include "notes/server_exchanges.h"

// Reads every statistic that the server document lists through the server console ("show
// stat NAME"), prints it beside its target, rebuilds "stat_result", raises a statistic alert
// for each statistic beyond its target and sets "status" to "66" when any was raised. The
// document is not stored here: `document` shares the caller's open document, which the
// caller stores. Returns whether an alert was raised (false when a list it needs is
// missing). Catches every failure of its own work and prints "statistic could not be
// checked"; beside it, standard error gets one line that names the server, the statistic and
// why (a reply value or a target that is not a number, the Notes error of the exchange, a
// stop), for an administrator reading the service's log. The console commands go through
// `exchanges` (by default each is sent when its turn comes). A stop signal that arrives during the
// check ends it before its next command, as a failure would: the values read so far stay, "status"
// is not set to "66".
//
// Whether a statistic beyond its target raises its alert, and whether one read within it
// announces a recovery, is `policy`'s decision on `memory` (the server's remembered problems,
// after decide_server of this check); with the default policy every one beyond alerts and
// `memory` may be null. A held-back alert adds the line "    alert held back: raised
// already", a recovery "    ** STATISTIC RECOVERY **", each after the statistic's line.
//
// A reply without a value (the server does not know the statistic, as in "Statistic NAME not
// found") records an empty value and goes on; standard error says so once when a statistic of
// a server becomes unknown and once when it is known again, remembered for the run (a new run
// says it once again). Every text of the document or of a reply that a line shows is escaped
// by platform::printable.
bool check_statistics(LNString server, LNDatabase database, LNDocument document,
                      ServerExchanges exchanges = ServerExchanges(),
                      const AlertPolicy& policy = AlertPolicy(), ProblemMemory* memory = nullptr);

// A server document's three statistic lists as read, each absent when the document has no
// such item. (The monitor's snapshot of a document holds them too.)
struct StatisticLists {
  std::optional<std::vector<std::string>> names, targets, comparisons;

  friend bool operator==(const StatisticLists&, const StatisticLists&) = default;
};

// One statistic as a check examines it: value i of each of the three lists.
struct ListedStatistic {
  std::string name, target, comparison;
};

// The one rule for which statistics a check of these lists examines when every reply lets it
// go on: each, in order, up to the first empty name, target or comparison (a list shorter
// than "stat_value" ends there too). None when a list is missing or the document has no
// "status" (`has_status` false).
std::vector<ListedStatistic> listed_statistic_entries(const StatisticLists& lists, bool has_status);
// Their names alone.
std::vector<std::string> listed_statistics(const StatisticLists& lists, bool has_status);

// The console command that reads the statistic `name`: "show stat NAME".
LNString statistic_command(const std::string& name);
// The console commands that a statistic check of these lists sends when every reply lets it
// go on, one for each listed statistic.
std::vector<LNString> statistic_commands(const StatisticLists& lists, bool has_status);

// What the reply of a server says of one listed statistic: no value (the reply holds none),
// a value read beside its target (and whether it is beyond it), or a value or a target that
// is not a number, with the reason in words (which ends the check there).
struct StatisticReading {
  enum class Kind { kNoValue, kValue, kCannotCompare };
  Kind kind = Kind::kNoValue;
  double current = 0;
  double target = 0;
  bool beyond = false;
  std::string why;  // for kCannotCompare

  friend bool operator==(const StatisticReading&, const StatisticReading&) = default;
};
// Never throws but std::bad_alloc.
StatisticReading read_statistic(const ListedStatistic& statistic, const LNString& reply);

// What one statistic check did, for its caller to write into the server document:
// "stat_result" as the check leaves it (the empty first value, then one value per statistic
// examined), whether an alert was raised, and whether the check came to its end (only then
// does an alert set "status" to "66").
struct StatisticRun {
  std::vector<LNString> results;
  bool alerted = false;
  bool finished = false;
};

// check_statistics on the statistics `listed` as read from the document
// (listed_statistic_entries), with the alerts raised for `addressee`: the same exchanges,
// lines, alerts and decisions, and no document. Never throws: a failure is reported as
// check_statistics reports it and ends the run (finished false).
StatisticRun check_listed_statistics(const LNString& server, LNDatabase database,
                                     const AlertAddressee& addressee,
                                     const std::vector<ListedStatistic>& listed,
                                     ServerExchanges exchanges, const AlertPolicy& policy,
                                     ProblemMemory* memory);

// A statistic's target, its "stat_value" as text: a type of its own so that a call cannot
// swap it with the console reply that it is read beside.
struct StatisticTarget {
  explicit StatisticTarget(LNString target) : text(std::move(target)) {}
  LNString text;
};

// Whether the check goes on after `reply` to the statistic whose target is `target`: a reply
// without a value goes on to the next; one with a value goes on when the value and the target
// are both numbers (otherwise the check fails there). Never throws but std::bad_alloc.
bool statistic_goes_on(const StatisticTarget& target, const LNString& reply);
