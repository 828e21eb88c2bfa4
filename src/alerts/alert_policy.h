// When a problem of a server raises its alert, when it is held back, and when its end is
// announced: the decision from what is remembered of the server's problems, the settings and
// the outcome of this check. No Notes operation happens here; the monitor reads the memory
// from the server document before the check and writes it back after it.
//
// A problem is a server that does not answer, or one statistic of a server beyond its target
// (a statistic is known by its name). It ends when the server answers again, or when that
// statistic is read within its target; a statistic that cannot be read neither raises a
// problem nor ends one. Cycles are counted in checks of the server.
#pragma once

#include <string>
#include <vector>

// The settings alert_after_failures, alert_repeat_cycles and recovery_alerts of notes.conf.
struct AlertPolicy {
  int alert_after_failures = 1;  // unanswered checks in a row before the server alert
  int alert_repeat_cycles = 1;   // checks between two alerts of one lasting problem; 0: once
  bool recovery_alerts = false;  // the end of a problem that raised an alert is announced

  // The defaults: every failing check and every statistic beyond its target raises its
  // alert, nothing is remembered, nothing is announced at the end.
  bool is_default() const {
    return alert_after_failures == 1 && alert_repeat_cycles == 1 && !recovery_alerts;
  }
};

// A statistic whose problem goes on and has raised its alert.
struct StatisticProblem {
  std::string name;
  long long alert_cycle = 0;  // the server's check of its last alert
};

// What is remembered of one server between its checks.
struct ProblemMemory {
  long long checked_cycles = 0;              // checks of the server, this one included
  long long failed_checks = 0;               // unanswered checks in a row
  long long server_alert_cycle = 0;          // the check of the outage's last server alert; 0: none
  std::vector<StatisticProblem> statistics;  // in the order their problems began
  // The statistics read beyond their target in this check (not remembered): a name listed
  // twice is one problem, and a second reading within the target does not end it.
  std::vector<std::string> beyond_now;
};

enum class AlertDecision {
  kNone,           // nothing to raise or announce
  kAlert,          // raise the alert
  kWaiting,        // held back: fewer failed checks in a row than alert_after_failures
  kRaisedAlready,  // held back: this problem's alert was raised and is not due again
  kRecovery,       // the problem that raised an alert ended: run the recovery reactions
};

// The console line of a server's or a statistic's alert held back as kRaisedAlready, right
// after the line it is about.
constexpr const char* kRaisedAlreadyLine = "    alert held back: raised already";

// The server's outcome in this check, decided once per check before its statistics: counts
// the check and the failures in a row, and ends the outage when it answered. With the
// default policy the memory is left alone: kAlert when it did not answer, else kNone.
AlertDecision decide_server(const AlertPolicy& policy, bool answered, ProblemMemory* memory);

// Statistic `name` read in this check (after decide_server), beyond its target or within
// it. With the default policy: kAlert when beyond, else kNone, the memory left alone.
AlertDecision decide_statistic(const AlertPolicy& policy, const std::string& name, bool beyond,
                               ProblemMemory* memory);

// Forgets the problems of statistics that the document no longer lists (`listed`): they are
// not watched any more, so they can neither end nor be announced.
void forget_unlisted_statistics(const std::vector<std::string>& listed, ProblemMemory* memory);

// An alert that could not be completed does not count as raised: these undo what the decision
// kAlert of this check recorded for it (`before` is the memory as it was before that
// decision), so the next check that still finds the problem raises it again, whatever
// alert_repeat_cycles says, and an end of the problem before then is not announced.
void server_alert_not_completed(const ProblemMemory& before, ProblemMemory* memory);
void statistic_alert_not_completed(const std::string& name, const ProblemMemory& before,
                                   ProblemMemory* memory);
