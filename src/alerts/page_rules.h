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
#include "alerts/flapping.h"
#include "alerts/maintenance.h"
#include "alerts/page_groups.h"

// What one server document holds for the rules.
struct RuleItems {
  std::vector<std::string> depends_on;
  MaintenanceItems maintenance;
  bool acknowledged = false;  // "ack_by" is there
  std::string ack_by;
  bool has_alert_held = false;  // "alert_held" is there, from an earlier check
  std::string flap_results;     // "flap_results": the last results, 'U' and 'D', newest last
  bool flapping = false;        // "flapping" is there
  bool has_flap_items = false;  // either is there
  // Items the rules cannot read (of the wrong kind), one line each.
  std::vector<std::string> problems;
};

// Held by the monitor for its whole run.
struct PageRules {
  DependencyBoard dependencies;
  bool seeded = false;  // the board holds every document of the view as the run began
  int page_group_min = 0;  // the setting: 0 pages each server alert at its check
  PageGroup group;         // the server alerts gathered in this cycle (page_group_min above 0)
  FlapSettings flap;       // the settings of flapping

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
  // Flapping, with flap_detection on: what became of it, the share, and the results to keep.
  bool flap_detection = false;
  FlapChange flap = FlapChange::kNone;
  double flap_share_percent = 0;
  std::string flap_results;

  bool flapping() const { return flap == FlapChange::kStarted || flap == FlapChange::kGoesOn; }
  // Every page of this check is held: in maintenance, not answering behind a parent, or
  // flapping (whose one page is its own).
  bool holds_all() const { return maintenance || !behind.empty() || flapping(); }
  // Whether this check runs the one page of a server that started flapping: no other rule
  // holds it.
  bool pages_flapping() const {
    return flap == FlapChange::kStarted && !maintenance && behind.empty() && !acknowledged;
  }
  // Why a page is held, as "alert_held" and the line on standard error say it: maintenance
  // first, then the parent, then flapping, then the acknowledgement; empty when none holds.
  std::string reason() const;
};

// Judges the check of `server` at `now_epoch_ms`. `rules` (nullable: no dependencies then) is
// asked about the parents; problems of the items are said once on `err`.
RuleVerdict judge_rules(PageRules* rules, const std::string& server, const RuleItems& items,
                        bool answered, std::int64_t now_epoch_ms, std::ostream& err);

// The alert memory of a server whose pages are all held: no problem goes on, so the first
// check after the hold ends that still finds one starts it anew. The count of checks stays.
void forget_problems(ProblemMemory* memory);
