// What the monitor remembers of a server's problems between checks, kept in its server
// document when the alert settings are not at their defaults (the items of server_document.h
// under "written by the monitor only when ..."), so that a restart neither pages again nor
// forgets.
#pragma once

#include "alerts/alert_policy.h"
#include "notes/notes.h"

// The memory as the open document holds it. An absent item is nothing remembered. An item
// that the monitor cannot have written (of another kind, not one whole number from 0 to
// 2^53 - 1, or inconsistent with the others: failed_checks above checked_cycles, a
// server_alert_cycle outside the failed checks in a row going on, lists of unequal length,
// a statistic's cycle outside 1 to checked_cycles) is forgotten, with one line on standard
// error naming the server and the item, rather than failing the check or deciding an alert;
// a garbage checked_cycles forgets the whole memory, since every other item counts in it.
ProblemMemory read_problem_memory(LNDocument& document);

// Writes the memory into the document; with the default policy, which remembers nothing,
// removes what an earlier run with other settings left there (it would be out of date).
void write_problem_memory(LNDocument& document, const AlertPolicy& policy,
                          const ProblemMemory& memory);

