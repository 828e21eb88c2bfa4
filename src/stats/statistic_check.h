// The statistic check of a server that answered its probe.
#pragma once

#include <string>
#include <vector>

#include "alerts/alert_policy.h"
#include "notes/notes.h"
#include "stats/server_exchanges.h"

// Reads every statistic that the server document lists through the server console ("show
// stat NAME"), prints it beside its target, rebuilds "stat_result", raises a statistic alert
// for each statistic beyond its target and sets "status" to "66" when any was raised. The
// document is not stored here: `document` shares the caller's open document, which the
// caller stores. Returns whether an alert was raised (false when a list it needs is
// missing). Catches every failure of its own work and prints "statistic could not be
// checked". The console commands go through `exchanges` (by default each is sent when its
// turn comes). A stop signal that arrives during the check ends it before its next command,
// as a failure would: the values read so far stay, "status" is not set to "66".
//
// Whether a statistic beyond its target raises its alert, and whether one read within it
// announces a recovery, is `policy`'s decision on `memory` (the server's remembered problems,
// after decide_server of this check); with the default policy every one beyond alerts and
// `memory` may be null. A held-back alert adds the line "    alert held back: raised
// already", a recovery "    ** STATISTIC RECOVERY **", each after the statistic's line.
bool check_statistics(LNString server, LNDatabase database, LNDocument document,
                      ServerExchanges exchanges = ServerExchanges(),
                      const AlertPolicy& policy = AlertPolicy(), ProblemMemory* memory = nullptr);

// The names of the statistics a check of these lists examines when every reply lets it go
// on: each up to the first empty name, target or comparison. None when a list is missing
// (null) or the document has no "status" (`has_status` false).
std::vector<std::string> listed_statistics(const std::vector<std::string>* names,
                                           const std::vector<std::string>* targets,
                                           const std::vector<std::string>* comparisons,
                                           bool has_status);

// The console commands that a statistic check of these lists sends when every reply lets it
// go on: "show stat NAME" for each statistic up to the first empty name, target or comparison.
// `names`, `targets` or `comparisons` null: the item is missing, so nothing is sent; the same
// when the document has no "status" (`has_status` false).
std::vector<LNString> statistic_commands(const std::vector<std::string>* names,
                                         const std::vector<std::string>* targets,
                                         const std::vector<std::string>* comparisons,
                                         bool has_status);

// Whether the check goes on after `reply` to the statistic whose target is `target`: a reply
// without a value goes on to the next; one with a value goes on when the value and the target
// are both numbers (otherwise the check fails there). Never throws but std::bad_alloc.
bool statistic_goes_on(const LNString& target, const LNString& reply);
