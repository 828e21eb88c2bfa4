// The reachability check of one server document.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "alerts/alert_policy.h"
#include "monitor/checks_ahead.h"
#include "monitor/metrics.h"
#include "notes/notes.h"

// The checks whose results could not be stored since the disk of the database was full, by
// note id: those of the cycle before, taken by the next check of each note, and those of
// this cycle, kept for the next (start_cycle moves them over). Held for the whole run.
struct UnstoredResults {
  std::map<std::int64_t, LNDocument> from_last_cycle;
  std::map<std::int64_t, LNDocument> this_cycle;
  std::string first_server;  // of this cycle's first failed store, and its error's text
  std::string first_error;
  // The alert memory that this run last wrote into each note, by note id. A document that
  // holds the memory of an earlier check than that (a copy put back over the database, by
  // a restore or by hand) is checked from this run's memory instead: the problems under way
  // go on as they were, never paged again nor announced as ended. Kept across cycles.
  std::map<std::int64_t, ProblemMemory> memory_written;

  // Forgets the results of notes that the cycle before did not check again (removed from
  // the view meanwhile), and moves the last cycle's over.
  void start_cycle() {
    from_last_cycle = std::move(this_cycle);
    this_cycle.clear();
    first_server.clear();
    first_error.clear();
  }
};

// Thrown by check_server_entry when a stop came while its store waited for a lock.
struct StoppedWhileWaiting {};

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
// One pass over the document: it is read once into a value (server_check_reading.h) after
// it is opened; the probe, the lines, the alerts, the statistics, the alert memory and the
// metrics' figures are decided on that value; the findings are written into the document
// once (write_findings, server_check_findings.h), and the document is stored once.
//
// `policy` decides which alerts are raised and which recoveries announced (alert_policy.h),
// from the server's problems as the document remembers them; the memory is written back into
// the document only when the policy is not the default one (the items "checked_cycles",
// "failed_checks", "server_alert_cycle", "stat_alert_names" and "stat_alert_cycles"). A
// held-back server alert adds the line "    alert held back: N of M failed checks" or
// "    alert held back: raised already" after " **not responding**"; a server that answers
// again after an alert, with recovery_alerts on, "    ** SERVER RECOVERY **".
//
// A store that meets a lock held by another process (a long import) is waited out: it is
// tried again until it goes in, saying on standard error once, at the end, how long it
// waited. A stop meanwhile (a key waiting, a stop signal) ends the wait with the document not
// stored and throws StoppedWhileWaiting. With `unstored` given, a store that finds no room
// on the disk is not an error either: the document is kept there for the next check of the
// same note, which starts from its results (take_unstored_changes), and the cycle goes on.
void check_server_entry(LNDatabase database, LNVFEntry entry, LNDocument& document,
                        AheadCheck ahead = AheadCheck(), CycleFigures* figures = nullptr,
                        const AlertPolicy& policy = AlertPolicy(),
                        UnstoredResults* unstored = nullptr);
