// What the monitor remembers of a server's problems between checks, kept in its server
// document when the alert settings are not at their defaults (the items of server_document.h
// under "written by the monitor only when ..."), so that a restart neither pages again nor
// forgets.
#pragma once

#include "alerts/alert_policy.h"
#include "notes/notes.h"

// The memory as the open document holds it. An item that is absent or holds no whole number
// (an administrator's edit) reads as nothing remembered rather than failing the check.
ProblemMemory read_problem_memory(LNDocument& document);

// Writes the memory into the document; with the default policy, which remembers nothing,
// removes what an earlier run with other settings left there (it would be out of date).
void write_problem_memory(LNDocument& document, const AlertPolicy& policy,
                          const ProblemMemory& memory);

// Forgets the problems of statistics that the document no longer lists.
void forget_unwatched_statistics(LNDocument& document, ProblemMemory* memory);
