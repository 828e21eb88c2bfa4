// The reachability check of one server document.
#pragma once

#include "alerts/alert_policy.h"
#include "monitor/checks_ahead.h"
#include "monitor/metrics.h"
#include "notes/notes.h"

// Checks the server of the view entry `entry`: fills `document` (the object that the check
// cycle reuses for every entry) from it and opens it, passes over a document whose status is
// "0", else stamps "server_check_dt", probes the server timing the probe, prints the outcome,
// writes "status" and "server_response_ms", runs the statistic check (answered) or raises a
// server alert (not answered), and stores the document once. Throws the Notes error of any
// failing operation of its own (reading, probing, writing, storing); the document under
// check is then not stored. Failures of the statistic check and the alert dispatch are
// handled there and never reach the caller. `ahead` holds the exchanges started for this
// entry ahead of its turn, if any: they serve when the document still asks for them
// (read_snapshot), and the check time and response time are then theirs. A stored document
// is recorded into `figures` when it is given (the metrics file).
//
// `policy` decides which alerts are raised and which recoveries announced (alert_policy.h),
// from the server's problems as the document remembers them; the memory is written back into
// the document only when the policy is not the default one (the items "checked_cycles",
// "failed_checks", "server_alert_cycle", "stat_alert_names" and "stat_alert_cycles"). A
// held-back server alert adds the line "    alert held back: N of M failed checks" or
// "    alert held back: raised already" after " **not responding**"; a server that answers
// again after an alert, with recovery_alerts on, "    ** SERVER RECOVERY **".
void check_server_entry(LNDatabase database, LNVFEntry entry, LNDocument& document,
                        AheadCheck ahead = AheadCheck(), CycleFigures* figures = nullptr,
                        const AlertPolicy& policy = AlertPolicy());
