#include "alerts/alert_dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/alert_command.h"
#include "notes/notes_admin.h"
#include "notes/page_records.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/printable.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "platform/temporary_file.h"
#include "platform/thread_annotations.h"
#include "schema/server_document.h"

namespace {

// Asked before each page runs: false while this monitor may not act (acting_gate).
std::function<bool()> acting_gate;

constexpr const char* kStoodDownWhy =
    "not started: this monitor no longer holds the lease of the database";

bool acting_allowed() { return !acting_gate || acting_gate(); }

std::atomic<unsigned long long> alerts_raised{0};
std::atomic<unsigned long long> alerts_failed{0};

struct AlertKind {
  const char* command_file;
  const char* agent_name;
  const char* message_item;  // the alert document's item for a statistic's message
};

constexpr AlertKind kServerAlertKind = {"serveralert.cmd", agent_name::kServerAlert,
                                        item::kStatAlert};
constexpr AlertKind kStatisticAlertKind = {"statisticalert.cmd", agent_name::kStatisticAlert,
                                           item::kStatAlert};
// The end of a problem that raised an alert, announced by the same two reactions.
constexpr AlertKind kServerRecoveryKind = {"serverrecovery.cmd", agent_name::kServerRecovery,
                                           item::kStatRecovery};
constexpr AlertKind kStatisticRecoveryKind = {"statisticrecovery.cmd",
                                              agent_name::kStatisticRecovery, item::kStatRecovery};

const AlertKind& kind_of(bool statistic, bool recovery) {
  if (recovery) return statistic ? kStatisticRecoveryKind : kServerRecoveryKind;
  return statistic ? kStatisticAlertKind : kServerAlertKind;
}

// A reaction's switch: off when the item is absent, on for every first value but "0" (the
// empty text included).
bool switch_on(const std::optional<std::vector<std::string>>& values) {
  if (!values) return false;
  return values->empty() || compare_text(values->front(), "0", kNoOptions) != 0;
}

// The item's values as a text list read from it gives them; nullopt when it is absent.
std::optional<std::vector<std::string>> texts_of(LNDocument& document, const char* name) {
  LNString item_name = name;
  if (!item_exists(document, item_name)) return std::nullopt;
  ItemValues values = item_values(document, item_name);
  if (values.kind == ItemKind::kText) return std::move(values.texts);
  LNText list;  // a number or a date-time, read as its text
  read_text_item(document, item_name, list);
  std::vector<std::string> texts;
  for (unsigned long i = 0; i < text_count(list); ++i) texts.push_back(text_value(list, i).str());
  return texts;
}

void add_text(LNDocument& document, const char* name, const LNString& value) {
  LNText list;
  append_text(list, value);
  add_item(document, name, list, kItemFlags, kItemAddIfNone, kReserved);
}

// The reactions of one alert as they are run, away from the session's thread: the agent's
// program, made ready from a fresh alert document that is never stored (what becomes of the
// alert is the agent's affair), then the words of the command file.
struct Reaction {
  std::uint64_t id = 0;
  std::string server;  // for the failure's line
  std::string page_id;  // the page's id, given to the agent and the command file
  bool recorded = false;  // its record waits to be marked done
  bool has_agent = false;
  LNAgentRun agent;
  bool has_command = false;
  std::string command_program;
  std::vector<std::string> command_arguments;
  std::string not_started_why;  // set: the agent is not started, and this is why
  // A page for several servers: their names, one a line, for the file that the command
  // file's last argument names (made for the run and removed after it; the command file is
  // then waited for, up to kGroupCommandTimeoutMs).
  std::string group_names;
};

// The longest a grouped page's command file runs before it is ended; its list is removed then.
constexpr int kGroupCommandTimeoutMs = 60000;

// How a reaction ended. `why` says why it could not be completed; `command_error` is the
// complaint of a command file that could not be started (no failure of the alert).
struct ReactionEnd {
  std::uint64_t id = 0;
  std::string server;
  std::string page_id;
  bool recorded = false;
  bool completed = false;
  bool timed_out = false;  // its agent ran past agent_timeout_ms
  std::string why;
  std::string command_error;
};

std::string notes_error_text(unsigned long code);

// Makes the agent reaction ready on the session's thread.
void prepare_agent_reaction(LNDatabase& database, const AlertKind& kind, const LNString& server,
                            const LNString& message, bool statistic_alert,
                            const AlertItems& extra_items, Reaction* reaction) {
  LNDocument alert;
  create_document(database, alert);
  add_text(alert, item::kServer, server);
  if (statistic_alert) add_text(alert, kind.message_item, message);
  add_text(alert, item::kPageId, reaction->page_id);
  for (const auto& [name, value] : extra_items) add_text(alert, name.c_str(), value);
  LNAgent agent;
  get_agent(database, kind.agent_name, agent);
  open_agent(agent, kNoOptions);
  prepare_agent_run(agent, alert, reaction->agent);
  close_agent(agent);
  reaction->has_agent = true;
}

// The command file's words from the alert command line. No shell sees the line: a server name
// full of shell syntax reaches the file as plain text.
void prepare_command_words(const LNString& line, Reaction* reaction) {
  std::vector<std::string> words = command_words(line);
  reaction->command_program = words[0];
  reaction->command_arguments.assign(words.begin() + 1, words.end());
  reaction->has_command = true;
}

// The command line of an alert, as its page record keeps it.
LNString command_line(const AlertKind& kind, const LNString& server, const LNString& message,
                      bool statistic_alert) {
  return alert_command_line(kind.command_file, server, read_alert_clock(),
                            statistic_alert ? &message : nullptr);
}

// Runs the command file of a page for several servers with the file of their names as its
// last argument, waits for it, and removes the file. Its failures are complaints, as those of
// a command file started detached, and no failure of the alert.
void run_group_command(const Reaction& reaction, std::string* complaint) {
  std::string why;
  std::string file = platform::write_temporary_file("sentrel-page-", reaction.group_names, &why);
  if (file.empty()) {
    *complaint = reaction.command_program + ": the list of servers cannot be written: " + why;
    return;
  }
  std::vector<std::string> arguments = reaction.command_arguments;
  arguments.push_back(file);
  // Found as a detached start finds it: in the current directory first, then in PATH.
  std::string program = reaction.command_program;
  std::string here = "./" + program;
  if (platform::program_file_problem(here).empty()) program = here;
  platform::RunResult result =
      platform::run_program(program, arguments, "", {{kPageIdVariable, reaction.page_id}},
                            kGroupCommandTimeoutMs);
  platform::remove_temporary_file(file);
  if (result.outcome != platform::RunResult::kExited || result.status != 0)
    *complaint = reaction.command_program + " " + platform::outcome_text(result);
}

// Runs the agent, waiting for it, then starts the command file detached; a failed agent
// skips the command file. On the runner's thread: it prints nothing.
ReactionEnd perform(const Reaction& reaction) {
  ReactionEnd end;
  end.id = reaction.id;
  end.server = reaction.server;
  end.page_id = reaction.page_id;
  end.recorded = reaction.recorded;
  try {
    if (reaction.has_agent) run_prepared_agent(reaction.agent);
    if (reaction.has_command && !reaction.group_names.empty()) {
      run_group_command(reaction, &end.command_error);
    } else if (reaction.has_command) {
      // The complaint the command interpreter would make; it is no failure of the alert.
      platform::start_detached(reaction.command_program, reaction.command_arguments,
                               &end.command_error, {{kPageIdVariable, reaction.page_id}});
    }
    end.completed = true;
  } catch (unsigned long code) {
    end.timed_out = code == notes_error::kAgentTimeout;
    end.why = notes_error_text(code);
  } catch (const std::exception& error) {
    end.why = error.what();
  } catch (...) {
    end.why = "an unknown failure";
  }
  return end;
}

// The one thread that runs the reactions, one after another in the order they were raised,
// so that the checks of other servers go on while an agent runs. Raised, waited for and
// reported on the session's thread; run on its own.
//
// In a check cycle (begin_cycle to finish_cycle) a server's check waits for its own reaction
// only while it is the one to run next and no reaction of the cycle has been slow (one that
// ran past agent_timeout_ms, or the cycle's checks have waited kQuickWaitMs for theirs in
// all): then its lines come where they always did. Once one has, the reactions after it
// queue up and run while the checks go on. At the end of the checks no further agent is
// started (those not started do not complete), and the cycle waits for the one running,
// which ends within its time-out or 2 s after a stop. Outside a cycle every raise waits for
// its reaction to end.
class ReactionRunner {
 public:
  // The longest the checks of a cycle wait for their own reactions, all together: long
  // enough for agents that page and end, short enough that one that hangs costs the cycle
  // little.
  static constexpr std::int64_t kQuickWaitMs = 5000;

  ReactionRunner() = default;
  ReactionRunner(const ReactionRunner&) = delete;
  ReactionRunner& operator=(const ReactionRunner&) = delete;
  ~ReactionRunner() {
    {
      platform::MutexLock lock(mutex_);
      quit_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // What became of a raised reaction at the end of its check's wait.
  enum class Wait { kEnded, kRunning, kQueued };

  // Queues the reaction and waits for it as the rules above say; `*end` is filled when it
  // ended meanwhile (its end is then reported by the caller, not by take_ended).
  Wait raise(Reaction reaction, ReactionEnd* end) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const bool next_to_run = queue_.empty() && !running_;
    const bool waits = !in_cycle_ || (next_to_run && !slow_);
    const std::uint64_t id = next_id_++;
    reaction.id = id;
    queue_.push_back(std::move(reaction));
    changed_.notify_all();
    if (!waits) return next_to_run ? Wait::kRunning : Wait::kQueued;
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + std::chrono::milliseconds(quick_wait_left_ms_);
    for (;;) {
      auto found = std::find_if(ended_.begin(), ended_.end(),
                                [id](const ReactionEnd& e) { return e.id == id; });
      if (found != ended_.end()) {
        *end = std::move(*found);
        ended_.erase(found);
        if (end->timed_out) slow_ = true;
        spend_since(began);
        return Wait::kEnded;
      }
      if (in_cycle_ && std::chrono::steady_clock::now() >= until) {
        slow_ = true;
        spend_since(began);
        return Wait::kRunning;
      }
      if (in_cycle_) {
        changed_.wait_until(until);
      } else {
        changed_.wait();
      }
    }
  }

  void begin_cycle() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    in_cycle_ = true;
    slow_ = false;
    quick_wait_left_ms_ = kQuickWaitMs;
  }

  // The ends not yet reported, in the order the reactions ran.
  std::vector<ReactionEnd> take_ended() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    std::vector<ReactionEnd> ended(std::make_move_iterator(ended_.begin()),
                                   std::make_move_iterator(ended_.end()));
    ended_.clear();
    return ended;
  }

  // Starts no further agent (each one queued behind the next to run ends with `why`), waits
  // for the reaction that runs, and ends the cycle. Returns the ends not yet reported.
  std::vector<ReactionEnd> finish_cycle(const std::string& why) EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      // The first one waiting while none runs is the runner's to take at once: it starts.
      for (std::size_t i = running_ ? 0 : 1; i < queue_.size(); ++i)
        queue_[i].not_started_why = why;
      changed_.notify_all();
      while (!queue_.empty() || running_) changed_.wait();
      in_cycle_ = false;
      slow_ = false;
    }
    return take_ended();
  }

 private:
  // What a check's wait took comes off the cycle's budget.
  void spend_since(std::chrono::steady_clock::time_point began) REQUIRES(mutex_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - began)
                  .count();
    quick_wait_left_ms_ = std::max<std::int64_t>(0, quick_wait_left_ms_ - ms);
    if (quick_wait_left_ms_ == 0) slow_ = true;
  }

  void run() EXCLUDES(mutex_) {
    for (;;) {
      Reaction reaction;
      {
        platform::MutexLock lock(mutex_);
        while (queue_.empty() && !quit_) changed_.wait();
        if (queue_.empty()) return;
        reaction = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
      }
      // A stop starts no further agent either, in a cycle or not.
      if (platform::stop_requested())
        reaction.not_started_why = "not started: the monitor is stopping";
      // Nor does a monitor that stood down: another one runs the page now.
      const bool stood_down = !acting_allowed();
      if (stood_down) reaction.not_started_why = kStoodDownWhy;
      ReactionEnd end;
      if ((reaction.has_agent || stood_down) && !reaction.not_started_why.empty()) {
        end.id = reaction.id;
        end.server = reaction.server;
        end.page_id = reaction.page_id;
        end.recorded = reaction.recorded;
        end.why = reaction.not_started_why;
      } else {
        end = perform(reaction);
      }
      platform::MutexLock lock(mutex_);
      ended_.push_back(std::move(end));
      running_ = false;
      changed_.notify_all();
    }
  }

  platform::Mutex mutex_;
  platform::CondVar changed_{mutex_};
  std::deque<Reaction> queue_ GUARDED_BY(mutex_);
  std::vector<ReactionEnd> ended_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;  // a reaction taken from the queue has not ended
  bool quit_ GUARDED_BY(mutex_) = false;
  bool in_cycle_ GUARDED_BY(mutex_) = false;
  bool slow_ GUARDED_BY(mutex_) = false;
  std::int64_t quick_wait_left_ms_ GUARDED_BY(mutex_) = kQuickWaitMs;  // of the cycle's checks
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  std::thread thread_;  // started by the first raise; only the session's thread touches it
};

ReactionRunner& runner() {
  static ReactionRunner the_runner;
  return the_runner;
}

// The one line of a failed alert on standard output stays as it always was; beside it, on
// standard error, a second line says why, for whoever reads the service's log.
void report_failure(const std::string& server, const std::string& why) {
  alerts_failed.fetch_add(1, std::memory_order_relaxed);
  std::cout << "alert could not be completed" << std::endl;
  std::cerr << "alert could not be completed"
            << (server.empty() ? "" : " for " + platform::printable(server)) << ": "
            << platform::printable(why) << std::endl;
}

std::string notes_error_text(unsigned long code) {
  char text[1024] = {};
  error_text(code, text, sizeof text, kReserved);
  return text;
}

// The records of the pages whose runs ended, not yet marked done. On the session's thread.
std::vector<std::string>& ended_pages() {
  static std::vector<std::string> ids;
  return ids;
}

// Where the pages decided now are recorded (PageRecorder); null: nowhere. On the session's
// thread.
PageRecorder::Record* page_recorder = nullptr;

// The lines of a reaction's end, on the session's thread, and its record's turn to be marked.
void report_end(const ReactionEnd& end) {
  if (end.recorded) ended_pages().push_back(end.page_id);
  if (!end.command_error.empty()) std::cerr << platform::printable(end.command_error) << std::endl;
  if (!end.completed) report_failure(end.server, end.why);
}

void report_ends(const std::vector<ReactionEnd>& ends) {
  for (const ReactionEnd& end : ends) report_end(end);
}

}  // namespace

void set_acting_gate(std::function<bool()> may_act) { acting_gate = std::move(may_act); }

bool may_act_now() { return acting_allowed(); }

AlertCounts alert_counts() {
  return {alerts_raised.load(std::memory_order_relaxed),
          alerts_failed.load(std::memory_order_relaxed)};
}

AlertAddressee alert_addressee(const std::optional<std::vector<std::string>>& server,
                               const std::optional<std::vector<std::string>>& agent_enabled,
                               const std::optional<std::vector<std::string>>& cmd_enabled) {
  AlertAddressee addressee;
  addressee.has_server = server.has_value();
  if (server && !server->empty()) addressee.server = server->front();
  addressee.agent_enabled = switch_on(agent_enabled);
  addressee.cmd_enabled = switch_on(cmd_enabled);
  return addressee;
}

AlertAddressee alert_addressee(LNDocument& document) {
  return alert_addressee(texts_of(document, item::kServer), texts_of(document, item::kAgentEnabled),
                         texts_of(document, item::kCmdEnabled));
}

namespace {

// Records the page of `reaction` where the check under way keeps it (PageRecorder), before
// it runs. False when the monitor stopped while the record waited for the store: the page is
// then not decided and not run. A record that could not be stored for another reason (the
// check's own store says why) leaves the page to run unrecorded.
bool record_page(Reaction& reaction, PageRecord page, const LNString& message, bool recovery) {
  if (!acting_allowed()) return false;
  if (!page_recorder) return true;
  page.id = reaction.page_id;
  page.decided_ms = current_time().epoch_ms();
  page.server = reaction.server;
  page.recovery = recovery;
  page.message = message.str();
  PageRecorder::Outcome outcome = (*page_recorder)(page);
  reaction.recorded = outcome == PageRecorder::Outcome::kRecorded;
  return outcome != PageRecorder::Outcome::kStopped;
}

void (*before_reactions)() = nullptr;

// Hands the reactions to the runner and prints what became of them by the end of the wait.
// Returns whether they ended, completed.
bool raise(Reaction reaction) {
  if (before_reactions) before_reactions();
  ReactionEnd end;
  switch (runner().raise(std::move(reaction), &end)) {
    case ReactionRunner::Wait::kEnded:
      report_end(end);
      return end.completed;
    case ReactionRunner::Wait::kRunning:
      std::cout << "    alert still running" << std::endl;
      return false;
    case ReactionRunner::Wait::kQueued:
      std::cout << "    alert queued" << std::endl;
      return false;
  }
  return false;
}

// The alert or recovery `message` for `addressee`: its kind from the message, then the agent
// reaction and the command reaction.
bool dispatch(LNDatabase& database, const AlertAddressee& addressee, const LNString& message,
              bool recovery, bool* completed, const AlertItems& extra_items = {}) {
  std::string server_name;  // for the failure's line, once known
  bool done = false;
  if (completed) *completed = false;
  try {
    bool statistic_alert = compare_text(message, kServerAlertMessage, kNoOptions) != 0;
    const AlertKind& kind = kind_of(statistic_alert, recovery);
    if (!addressee.has_server || (addressee.alerts_held && !recovery)) return false;
    alerts_raised.fetch_add(1, std::memory_order_relaxed);
    server_name = addressee.server.str();
    Reaction reaction;
    reaction.server = server_name;
    reaction.page_id = new_page_id();
    PageRecord page;
    if (addressee.agent_enabled && agent_exists(database, kind.agent_name)) {
      prepare_agent_reaction(database, kind, addressee.server, message, statistic_alert,
                             extra_items, &reaction);
      page.agent = kind.agent_name;
    }
    if (addressee.cmd_enabled) {
      LNString line = command_line(kind, addressee.server, message, statistic_alert);
      prepare_command_words(line, &reaction);
      page.command = line.str();
    }
    if (!reaction.has_agent && !reaction.has_command) {
      done = true;  // nothing to run: no page
    } else if (record_page(reaction, std::move(page), message, recovery)) {
      done = raise(std::move(reaction));
    } else {
      report_failure(server_name, acting_allowed() ? "not started: the monitor is stopping"
                                                   : kStoodDownWhy);
    }
  } catch (unsigned long code) {
    report_failure(server_name, notes_error_text(code));
  } catch (const std::exception& error) {
    report_failure(server_name, error.what());
  } catch (...) {
    report_failure(server_name, "an unknown failure");
  }
  if (completed) *completed = done;
  return true;
}

// The same for a document: its addressee is read first, a failure to read it being the
// alert's failure.
bool dispatch(LNDatabase& database, LNDocument& document, const LNString& message, bool recovery,
              bool* completed) {
  if (completed) *completed = false;
  AlertAddressee addressee;
  try {
    addressee = alert_addressee(document);
  } catch (unsigned long code) {
    report_failure("", notes_error_text(code));
    return true;
  } catch (const std::exception& error) {
    report_failure("", error.what());
    return true;
  }
  return dispatch(database, addressee, message, recovery, completed);
}

}  // namespace

bool dispatch_alert(LNDatabase database, LNDocument document, LNString message,
                    bool* completed) {
  return dispatch(database, document, message, false, completed);
}

bool dispatch_recovery(LNDatabase database, LNDocument document, LNString message,
                       bool* completed) {
  return dispatch(database, document, message, true, completed);
}

bool dispatch_alert(LNDatabase database, const AlertAddressee& addressee, LNString message,
                    bool* completed) {
  return dispatch(database, addressee, message, false, completed);
}

bool dispatch_recovery(LNDatabase database, const AlertAddressee& addressee, LNString message,
                       bool* completed) {
  return dispatch(database, addressee, message, true, completed);
}

void set_before_reactions(void (*hook)()) { before_reactions = hook; }

bool dispatch_alert(LNDatabase database, const AlertAddressee& addressee, LNString message,
                    bool* completed, const AlertItems& extra_items) {
  return dispatch(database, addressee, message, false, completed, extra_items);
}

bool dispatch_group_alert(LNDatabase database, const std::vector<AlertAddressee>& addressees,
                          bool* completed) {
  if (completed) *completed = false;
  std::vector<std::string> names;
  bool agent = false, command = false;
  for (const AlertAddressee& addressee : addressees) {
    if (!addressee.has_server) continue;
    names.push_back(addressee.server.str());
    agent = agent || addressee.agent_enabled;
    command = command || addressee.cmd_enabled;
  }
  if (names.empty()) return false;
  alerts_raised.fetch_add(1, std::memory_order_relaxed);
  const std::string count = std::to_string(names.size());
  const std::string label = count + " servers";
  bool done = false;
  try {
    Reaction reaction;
    reaction.server = label;
    reaction.page_id = new_page_id();
    if (agent && agent_exists(database, agent_name::kServerAlert)) {
      LNDocument alert;
      create_document(database, alert);
      LNText servers;
      for (const std::string& name : names) append_text(servers, name);
      add_item(alert, item::kServer, servers, kItemFlags, kItemAddIfNone, kReserved);
      add_text(alert, item::kPageGroup, count);
      add_text(alert, item::kPageId, reaction.page_id);
      LNAgent program;
      get_agent(database, agent_name::kServerAlert, program);
      open_agent(program, kNoOptions);
      prepare_agent_run(program, alert, reaction.agent);
      close_agent(program);
      reaction.has_agent = true;
    }
    if (command) {
      prepare_command_words(command_line(kServerAlertKind, count, kServerAlertMessage, false),
                            &reaction);
      for (const std::string& name : names) reaction.group_names += name + "\n";
    }
    done = reaction.has_agent || reaction.has_command ? raise(std::move(reaction)) : true;
  } catch (unsigned long code) {
    report_failure(label, notes_error_text(code));
  } catch (const std::exception& error) {
    report_failure(label, error.what());
  } catch (...) {
    report_failure(label, "an unknown failure");
  }
  if (completed) *completed = done;
  return true;
}

void begin_cycle_alerts() { runner().begin_cycle(); }

void report_ended_alerts() { report_ends(runner().take_ended()); }

void finish_cycle_alerts() {
  report_ends(runner().finish_cycle(
      "not started: the checks of the cycle were over while the agents before it ran"));
}

PageRecorder::PageRecorder(Record record) : record_(std::move(record)), outer_(page_recorder) {
  page_recorder = &record_;
}

PageRecorder::~PageRecorder() { page_recorder = outer_; }

std::vector<std::string> take_ended_pages() { return std::exchange(ended_pages(), {}); }

void give_back_ended_pages(const std::vector<std::string>& ids) {
  std::vector<std::string>& ended = ended_pages();
  ended.insert(ended.begin(), ids.begin(), ids.end());
}

bool mark_ended_pages(LNDatabase database) {
  std::vector<std::string> ids = take_ended_pages();
  if (ids.empty()) return true;
  try {
    mark_pages_done(database, ids);
    return true;
  } catch (unsigned long) {
    give_back_ended_pages(ids);  // marked by the next store that goes in
    return false;
  }
}

void run_pending_pages(LNDatabase database) {
  // The pages that this process ran itself and could not mark done yet (its database was out
  // of reach when they ended, and it stood by meanwhile) are marked now, not run again.
  mark_ended_pages(database);
  const std::vector<std::string>& ran_here = ended_pages();
  std::vector<PageRecord> pending = pending_pages(database);
  std::erase_if(pending, [&](const PageRecord& page) {
    return std::find(ran_here.begin(), ran_here.end(), page.id) != ran_here.end();
  });
  for (const PageRecord& page : pending) {
    // The rest stay pending, for the next start or the next active monitor.
    if (platform::stop_requested() || !acting_allowed()) break;
    std::string reactions = page.agent;
    // A record edited by hand may hold a line of no words: no command file then.
    bool has_command = !command_words(page.command).empty();
    if (has_command)
      reactions += (reactions.empty() ? "" : " and ") + command_words(page.command).front();
    if (reactions.empty()) reactions = "nothing to run";
    std::cerr << "page " << page.id << " for " << platform::printable(page.server) << " ("
              << platform::printable(reactions) << "), decided at "
              << LNDatetime(page.decided_ms).to_iso()
              << ", was not marked done by the monitor that decided it: running it again"
              << std::endl;
    bool statistic = page.message != kServerAlertMessage;
    const AlertKind& kind = kind_of(statistic, page.recovery);
    Reaction reaction;
    reaction.server = page.server;
    reaction.page_id = page.id;
    try {
      if (!page.agent.empty()) {
        if (!agent_exists(database, kind.agent_name))
          throw std::runtime_error(std::string("the agent ") + kind.agent_name +
                                   " is no longer in the database");
        prepare_agent_reaction(database, kind, page.server, page.message, statistic, {},
                               &reaction);
      }
      if (has_command) prepare_command_words(page.command, &reaction);
      alerts_raised.fetch_add(1, std::memory_order_relaxed);
      // A page that a stop ended or kept from starting stays pending; one that ran is done,
      // completed or not.
      if (raise(std::move(reaction)) || !platform::stop_requested())
        ended_pages().push_back(page.id);
    } catch (unsigned long code) {
      report_failure(page.server, notes_error_text(code));
      ended_pages().push_back(page.id);
    } catch (const std::exception& error) {
      report_failure(page.server, error.what());
      ended_pages().push_back(page.id);
    }
  }
  if (!pending.empty()) mark_ended_pages(database);
}
