// The statistic check of a server that answered its probe.
#pragma once

#include "notes/notes.h"

// Reads every statistic that the server document lists through the server console ("show
// stat NAME"), prints it beside its target, rebuilds "stat_result", raises a statistic alert
// for each statistic beyond its target and sets "status" to "66" when any was raised. The
// document is not stored here: `document` shares the caller's open document, which the
// caller stores. Returns whether an alert was raised (false when a list it needs is
// missing). Catches every failure of its own work and prints "statistic could not be
// checked".
bool check_statistics(LNString server, LNDatabase database, LNDocument document);
