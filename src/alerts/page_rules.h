// The rules that keep a page from running when it would tell nobody anything: a server behind
// a parent that does not answer (dependencies.h), a server in maintenance (maintenance.h), a
// problem an administrator has acknowledged. They act only on documents that hold their
// items ("depends_on", "maintenance_until", "maintenance_window", "ack_by"): without them
// every page runs as the alert policy decides. No Notes operation happens here.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/alert_policy.h"
#include "alerts/dependencies.h"
#include "alerts/maintenance.h"

// What one server document holds for the rules.
struct RuleItems {
  std::vector<std::string> depends_on;
  MaintenanceItems maintenance;
  bool acknowledged = false;  // "ack_by" is there
  std::string ack_by;
  bool has_alert_held = false;  // "alert_held" is there, from an earlier check
  // Items the rules cannot read (of the wrong kind), one line each.
  std::vector<std::string> problems;
};

// Held by the monitor for its whole run.
struct PageRules {
  DependencyBoard dependencies;
  bool seeded = false;  // the board holds every document of the view as the run began

  // Says `line` on `out` once for the run: a document's fault is said when first met, not
  // at every check.
  void say_once(std::ostream& out, const std::string& line);

 private:
  std::set<std::string> said_;
};

// What the rules make of one check, decided once, before its alerts.
struct RuleVerdict {
  std::optional<std::string> maintenance;  // why the server is in maintenance
  std::string behind;                      // the parent that did not answer (unanswered only)
  bool acknowledged = false;
  std::string ack_by;

  // Every page of this check is held: in maintenance, or not answering behind a parent.
  bool holds_all() const { return maintenance || !behind.empty(); }
  // Why a page is held, as "alert_held" and the line on standard error say it: maintenance
  // first, then the parent, then the acknowledgement; empty when none holds.
  std::string reason() const;
};

// Judges the check of `server` at `now_epoch_ms`. `rules` (nullable: no dependencies then) is
// asked about the parents; problems of the items are said once on `err`.
RuleVerdict judge_rules(PageRules* rules, const std::string& server, const RuleItems& items,
                        bool answered, std::int64_t now_epoch_ms, std::ostream& err);

// The alert memory of a server whose pages are all held: no problem goes on, so the first
// check after the hold ends that still finds one starts it anew. The count of checks stays.
void forget_problems(ProblemMemory* memory);
