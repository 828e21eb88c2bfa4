// The alert dispatch: the agent reaction and the command reaction of one alert.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notes/notes.h"
#include "notes/page_records.h"

// Raises the alert `message` ("server" for a server alert, otherwise a statistic alert) for
// the server document `document`: runs the agent "(Server Alert)" or "(Statistic Alert)" on
// a new, never-stored alert document when "agent_enabled" is on, then starts
// "serveralert.cmd" or "statisticalert.cmd" detached when "cmd_enabled" is on. Returns false
// when the document has no "server" item, true otherwise. Catches every failure of its own
// work and prints "alert could not be completed" on standard output and, on standard error,
// the same words with the server and why (the Notes error's text: how the agent ended, or
// why it could not start, with its file). `*completed`, when given, tells whether the alert
// was raised and completed: false when the document has no "server" item or "alert could not
// be completed" was printed (the alert policy then does not count it as raised).
bool dispatch_alert(LNDatabase database, LNDocument document, LNString message,
                    bool* completed = nullptr);

// Announces the end of a problem that raised an alert, exactly as dispatch_alert raises it:
// `message` is "server" when the server answers again, otherwise a statistic read within its
// target ("NAME is VALUE"). The agent is "(Server Recovery)" or "(Statistic Recovery)", whose
// alert document holds "server" and, for a statistic, "stat_recovery" with the message; the
// command file is "serverrecovery.cmd" or "statisticrecovery.cmd". Counted with the alerts.
bool dispatch_recovery(LNDatabase database, LNDocument document, LNString message,
                       bool* completed = nullptr);

// What the reactions of an alert need of its server document: whether it has a "server"
// item (without one no alert is raised), that item's first value, and the two switches
// "agent_enabled" and "cmd_enabled" (off when absent, on for every first value but "0", the
// empty text included). A value, so that a check reads its document once and raises its
// alerts from what it read.
struct AlertAddressee {
  bool has_server = false;
  LNString server;
  bool agent_enabled = false;
  bool cmd_enabled = false;
  // Its alerts are held (an acknowledged problem): dispatch_alert does nothing and returns
  // false, as for a document without "server"; its recoveries still run.
  bool alerts_held = false;

  friend bool operator==(const AlertAddressee&, const AlertAddressee&) = default;
};

// Reads the addressee from the open document. Throws the Notes error of a failing read.
AlertAddressee alert_addressee(LNDocument& document);
// The addressee of a document whose "server", "agent_enabled" and "cmd_enabled" hold these
// values, as a text list read from each item gives them (nullopt: no such item).
AlertAddressee alert_addressee(const std::optional<std::vector<std::string>>& server,
                               const std::optional<std::vector<std::string>>& agent_enabled,
                               const std::optional<std::vector<std::string>>& cmd_enabled);

// dispatch_alert and dispatch_recovery for an addressee already read: the same reactions,
// lines and counts. The database is used only for the agent reaction.
bool dispatch_alert(LNDatabase database, const AlertAddressee& addressee, LNString message,
                    bool* completed = nullptr);
bool dispatch_recovery(LNDatabase database, const AlertAddressee& addressee, LNString message,
                       bool* completed = nullptr);

// Called on the session's thread before each reaction is handed to the runner (where the
// dispatch may wait for it): the check cycle ends its group of stores there
// (monitor/store_group.h), so that no reaction waits for a lock that the monitor holds. Null
// (the default): nothing is called.
void set_before_reactions(void (*hook)());

// Further text items of an alert document, by name, each holding one value.
using AlertItems = std::vector<std::pair<std::string, std::string>>;
// dispatch_alert with `extra_items` on the agent's alert document (such as "servers_behind"
// on the page of a server that others depend on); the command line is the same.
bool dispatch_alert(LNDatabase database, const AlertAddressee& addressee, LNString message,
                    bool* completed, const AlertItems& extra_items);

// One page for the server alerts of several servers (page_group_min): the agent "(Server
// Alert)" runs, when any of them has "agent_enabled" on and the database holds it, on an
// alert document whose "server" lists them all and whose "page_group" holds their count; then,
// when any has "cmd_enabled" on, "serveralert.cmd COUNT H:M:S FILE" runs, FILE a file of the
// temporary directory, readable by the monitor's user alone, that names the servers one a
// line; the command file is waited for (60 s at most) and FILE removed after it. Counted as
// one alert; lines and `*completed` as dispatch_alert's, its failure naming "N servers".
// Returns false when none of them has a "server" item.
bool dispatch_group_alert(LNDatabase database, const std::vector<AlertAddressee>& addressees,
                          bool* completed = nullptr);

// Where the reactions run. The agent and the command file of every alert and recovery run on
// one thread of their own, one alert after another in the order raised (and, for one alert,
// the agent first; a failed agent skips the command file), so that the checks of other
// servers go on while an agent runs. Outside a check cycle each dispatch waits for its
// reactions to end, as its lines and `*completed` say. In a cycle (begin_cycle_alerts to
// finish_cycle_alerts) a dispatch waits for them only while they are the next to run and no
// reaction of the cycle has been slow (its agent ran past agent_timeout_ms, or still ran
// 5 s after its dispatch); otherwise it prints "    alert still running" or "    alert
// queued", `*completed` is false (the alert is tried again at the next check), and the
// lines of their end come later: from report_ended_alerts between two checks, or from
// finish_cycle_alerts. All on the session's thread; none throws but std::bad_alloc.
void begin_cycle_alerts();
void report_ended_alerts();
// The end of a cycle's reactions: no further agent starts (each one not started prints
// "alert could not be completed", not started at the end of the checks or at a stop), the
// one running is waited for (it ends within agent_timeout_ms, or 2 s after a stop), and the
// lines of every end not yet reported are printed.
void finish_cycle_alerts();

// Pages. Every alert and recovery that runs an agent or a command file is a page with an id
// of its own (new_page_id): the agent finds it as item "page_id" of its alert document, the
// command file in the environment variable SENTREL_PAGE_ID (page_records.h says what the ids
// promise). While a PageRecorder is in scope, each page that a dispatch decides is handed to
// it before the page runs: it stores the page's record with the server document's alert
// memory. The records of pages that ended are then taken by the caller's next store
// (take_ended_pages) or marked by mark_ended_pages. All on the session's thread.
class PageRecorder {
 public:
  enum class Outcome {
    kRecorded,    // stored: the page runs, and its record is marked done when it ends
    kUnrecorded,  // could not be stored (the check's store says why): the page runs all the same
    kStopped,     // a stop came while the store waited: the page is not run
  };
  using Record = std::function<Outcome(const PageRecord&)>;
  explicit PageRecorder(Record record);
  ~PageRecorder();
  PageRecorder(const PageRecorder&) = delete;
  PageRecorder& operator=(const PageRecorder&) = delete;

 private:
  Record record_;
  Record* outer_;
};

// The ids of the recorded pages that ended since the last take, for the caller's next store
// (store_document_with_pages); a store that failed gives them back.
std::vector<std::string> take_ended_pages();
void give_back_ended_pages(const std::vector<std::string>& ids);
// Marks the records of the pages that ended done, in a transaction of their own, and forgets
// the oldest done ones (mark_pages_done). A failure keeps them for the next store or mark
// and returns false. Never throws but std::bad_alloc.
bool mark_ended_pages(LNDatabase database);

// Runs once more, in the order they were decided, the recorded pages that an earlier monitor
// did not mark done (it died before it could), with their ids, and marks them done; those that
// this process ran itself and could not mark yet are marked, not run again. Each says
// so first in one line on standard error (its id, server, reactions, and when it was
// decided); its end's lines are those of any alert. The agent is the one stored now. A page
// that a stop ended or kept from starting stays pending, and so do those after it. For a
// monitor's start. Throws the Notes error of a failing read of the records.
void run_pending_pages(LNDatabase database);

// Whether this monitor may act now: with a gate set (a monitor that shares its database with
// others, monitor/lease_keeper.h), no page is decided, started or run again while it answers
// false; each such page's line says why, and its record stays pending for the monitor that
// acts now. Set before the first cycle; the gate is asked from the reactions' thread too, so
// it must be safe to call from any thread. Never throws but std::bad_alloc.
void set_acting_gate(std::function<bool()> may_act);
bool may_act_now();

// The alerts of this process so far: `raised` counts every dispatch of a document that has a
// "server" item (each one acts on its alert), `failed` every one that printed "alert could
// not be completed". Safe to read from any thread; never throws.
struct AlertCounts {
  unsigned long long raised = 0;
  unsigned long long failed = 0;
};
AlertCounts alert_counts();
