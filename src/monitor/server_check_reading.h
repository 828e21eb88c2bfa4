// A server document as one check reads it: every item that the check, its alerts, its
// statistics, the alert memory and the metrics look at, read once at the start of the check
// into a value. Everything after that decides on the value; nothing reads the document again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "alerts/alert_policy.h"
#include "alerts/page_rules.h"
#include "monitor/checks_ahead.h"
#include "notes/notes.h"

struct ServerReading {
  // The server name, whether it is watched, and the statistic lists: what it asks of the
  // network (the read-ahead compares it with what it started from).
  ServerSnapshot asks;
  // "server" exists and holds a value: only then has the server a name in the metrics.
  bool named = false;
  LNString status;  // the first value of "status", or "1" when the document has none
  AlertAddressee addressee;
  bool has_response_ms = false;                      // "server_response_ms" exists
  std::optional<std::vector<LNString>> stat_result;  // "stat_result", absent: nullopt
  // The server's problems as remembered (read_problem_memory); only for a watched server
  // under a policy other than the default one, which remembers nothing.
  ProblemMemory memory;
  // The items of the rules that hold pages back; only for a watched server.
  RuleItems rules;
};

// The values of item `name` of the open document as text, as a text list read from it gives
// them (a number as "%.15g", a date-time as ISO-8601 UTC); nullopt when the document has no
// such item. A text item's values are taken as they are, without a list. Throws the Notes
// error of a failing read.
std::optional<std::vector<std::string>> item_texts(LNDocument& document, const char* name);

// The first value of item `name` of the open document, as item_texts gives it, without a
// copy of the list. Throws the Notes error of a failing read.
FirstText first_text(LNDocument& document, const char* name);

// Reads the open server document. `snapshot`, when given, is what was read of this very
// document ahead of its turn, with nothing changed since: its lists are moved from it rather
// than read again. An unwatched document ("status" "0") gets its snapshot alone: it is
// passed over. Items of the alert memory that the monitor cannot have written are forgotten
// here, each with its line on standard error (problem_memory.h). Throws the Notes error of a
// failing read.
ServerReading read_server_document(LNDocument& document, const AlertPolicy& policy,
                                   ServerSnapshot* snapshot = nullptr);
