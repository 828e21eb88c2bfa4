// What the history keeps of one check (notes_history.h): its result, from the document as
// read and what the check found.
#pragma once

#include "monitor/server_check_findings.h"
#include "notes/notes_history.h"

// The result of the check of the open document `document`: its time, the status the check
// leaves, the response time of a server that answered, and the value of each statistic that
// the check read as a number (in the document's order).
HistoryCheck history_of_check(const LNDocument& document, const ServerReading& reading,
                              const ServerFindings& findings);

// Records the check in the history (record_check), and the page it held back, if any, with
// its reason (record_hold): both go with the document's next store.
void record_check_history(LNDatabase& database, const LNDocument& document,
                          const ServerReading& reading, const ServerFindings& findings);
