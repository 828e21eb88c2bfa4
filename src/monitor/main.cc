// sentrel: watches the Notes servers listed in a monitoring database until a key is pressed
// or a stop signal (SIGINT, SIGTERM) arrives; SIGHUP reads notes.conf again.
//
//   sentrel <database name> <seconds between each check>
//   sentrel --version
//   sentrel --check-settings
//   sentrel --install-service NAME DATABASE SECONDS | --remove-service NAME   (Windows)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "monitor/check_cycle.h"
#include "monitor/lease_keeper.h"
#include "monitor/settings_reload.h"
#include "monitor/standby.h"
#include "notes/database_lease.h"
#include "notes/notes.h"
#include "notes/notes_errors.h"
#include "notes/notes_admin.h"
#include "platform/console.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/processors.h"
#include "platform/service.h"
#include "platform/stop_signals.h"
#include "schema/server_document.h"
#include "sentrel_version.h"

// The process's one Notes session: it exists before main and after it, even when the
// arguments are rejected; start_session and end_session bracket its use.
LNNotesSession notes_session;

namespace {

constexpr int kRejected = 1;  // also a run that failed before its first cycle
constexpr int kStopped = 0;
constexpr std::size_t kErrorTextSize = 16384;  // room for every settings error a start lists

void print_notes_error(unsigned long code) {
  char text[kErrorTextSize];
  text[0] = '\0';
  error_text(code, text, sizeof text, kReserved);
  std::cout << "Notes error: " << text << std::endl;
}

// Lists every error of notes.conf, one a line, on standard output; the status says whether
// there was any. Runs nothing else.
int check_settings() {
  std::string path;
  std::vector<std::string> errors = check_settings_file(&path);
  for (const std::string& error : errors) std::cout << error << '\n';
  if (errors.empty()) std::cout << path << ": no errors\n";
  std::cout << std::flush;
  return errors.empty() ? kStopped : kRejected;
}

// Reads the command line into *interval; prints why and returns false when it is rejected.
bool read_arguments(int argc, char** argv, int* interval) {
  if (argc != 3) {
    std::cout << "\nusage: "
              << "sentrel <database name> <seconds between each check>" << std::endl;
    return false;
  }
  *interval = read_interval(argv[2]);
  if (*interval < kShortestInterval || *interval > kLongestInterval) {
    std::cout << "\nthe time between each check must be between 1 and 999 seconds" << std::endl;
    // The console line is fixed; the log (the journal, under the service) learns the value.
    std::cerr << "sentrel: an interval of " << *interval
              << " seconds is outside 1 to 999 (the argument's leading digits count)" << std::endl;
    return false;
  }
  return true;
}

// Starts the session. A failure here comes before anything ran, so it is reported and the
// program ends with the status of a rejected start rather than dying on the exception.
bool start_notes(int argc, char** argv) {
  try {
    start_session(notes_session, kNotesApiVersion, argc, argv, kReserved);
  } catch (unsigned long code) {
    print_notes_error(code);
    return false;
  }
  try {
    set_global_flag(notes_session, kNoGlobalFlag);
  } catch (unsigned long code) {
    print_notes_error(code);
    end_session(notes_session, kReserved);
    return false;
  }
  return true;
}

// Whether the metrics file that notes.conf names may be written, asked before the database
// is opened: a setting aimed at the database, its log files, the settings file or any file
// the monitor did not write would destroy it at the first cycle. Prints why it may not
// (the settings file and the line first, as every settings error) and returns false.
bool metrics_file_allowed(const char* file) {
  MonitorSettings settings = monitor_settings(notes_session);
  if (settings.metrics_file.empty()) return true;
  LNDatabase database;
  find_database(file, "", database);
  std::string problem = metrics_file_problem(
      settings.metrics_file, guarded_files(database_path(database), settings.settings_file));
  if (problem.empty()) return true;
  std::cout << settings.settings_file << ":" << settings.metrics_file_line
            << ": metrics_file may not be written: " << problem << std::endl;
  return false;
}

// Writes the figures of the cycle that began at `start` and has just ended.
void write_metrics(MetricsFile& metrics, CycleFigures& figures,
                   std::chrono::steady_clock::time_point start) {
  figures.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.completed_at_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  metrics.write(figures);
}

// The gate of the pages (set_acting_gate) while the lease keeper lives.
class ActingGate {
 public:
  explicit ActingGate(LeaseKeeper& keeper) {
    set_acting_gate([&keeper] { return keeper.may_act(); });
  }
  ~ActingGate() { set_acting_gate({}); }
  ActingGate(const ActingGate&) = delete;
  ActingGate& operator=(const ActingGate&) = delete;
};

// Opens the monitoring database and its view and runs check cycles until a key or a stop
// signal; *cycled turns true as the first cycle begins. Throws the Notes error that ends the
// run early.
void run_cycles(const char* file, int interval, bool* cycled) {
  LNDatabase database;
  find_database(file, "", database);
  // A store or a read waiting for another process's lock stays stoppable by a key and a
  // signal; a read waits the lock out (from the first open on), a store tries again.
  set_busy_stop(database, [] { return platform::stop_requested() || platform::key_pressed(); });
  open_database(database);
  check_database(database);  // the full check, once: opening reads only the header and schema
  MonitorSettings settings = monitor_settings(notes_session);
  // A database that several monitors share has a lease, the rule of which one acts; on a
  // file, the lock of one machine decides. Either is held until the end.
  const std::string name = settings.monitor_name.empty()
                               ? platform::host_name() + ":" +
                                     std::to_string(platform::current_process_id())
                               : settings.monitor_name;
  std::optional<LeaseKeeper> keeper;
  std::optional<ActingGate> gate;
  ActiveMonitor active;
  if (std::unique_ptr<DatabaseLease> lease =
          open_database_lease(database, name, settings.lease_ms)) {
    keeper.emplace(std::move(lease), file, settings.lease_renew_ms);
    gate.emplace(*keeper);
    if (keeper->take_the_watch() == Watch::kStopped) {
      close_database(database);
      return;
    }
  } else if (take_the_watch(file, database_path(database), settings.monitor_name,
                            settings.lease_renew_ms, &active) == Watch::kStopped) {
    close_database(database);
    return;
  }
  // On a shared database a step that finds it out of reach (a connection of before a
  // take-over, lost with its server) is tried again while the lease holds: the connection
  // is made again at the next statement. False when a stop came meanwhile.
  auto while_in_reach = [&](const std::function<void()>& step) {
    for (;;) {
      try {
        step();
        return true;
      } catch (unsigned long code) {
        if (!keeper || code != notes_error::kDatabaseUnreachable || !keeper->may_act()) throw;
      }
      if (platform::pause_ms(200) || platform::stop_requested()) return false;
    }
  };
  // The pages that a monitor before this one decided and did not live to mark done.
  LNViewFolder view;
  if (!while_in_reach([&] { run_pending_pages(database); }) ||
      !while_in_reach([&] { open_view(database, kServersView, view); })) {
    close_database(database);
    return;
  }
  LNVFEntry entry;
  LNDocument document;
  AlertPolicy policy{settings.alert_after_failures, settings.alert_repeat_cycles,
                     settings.recovery_alerts};
  std::optional<MetricsFile> metrics;
  if (!settings.metrics_file.empty()) {
    metrics.emplace(settings.metrics_file,
                    guarded_files(database_path(database), settings.settings_file));
  }
  UnstoredResults unstored;  // kept while the disk is full
  PageRules rules;           // which servers answered, for the documents' dependencies
  // Another monitor acts now, or this one could not renew in time: it stands by, and when
  // it acts again it starts from what the database holds then. False for a stop meanwhile.
  auto stand_by_again = [&](const std::string& why) {
    keeper->stand_down(why);
    unstored = UnstoredResults();
    if (note_is_open(document)) close_document(document);
    if (keeper->take_the_watch() == Watch::kStopped) return false;
    try {
      return while_in_reach([&] { run_pending_pages(database); });
    } catch (unsigned long) {
      // Fenced or lost again: the next step stands by once more, or the cycle says why.
    }
    return true;
  };
  bool running = !platform::stop_requested();
  while (running) {
    if (keeper && !keeper->may_act() &&
        !stand_by_again(keeper->epoch() == 0 ? "another monitor holds its lease"
                                             : "its lease could not be renewed in time"))
      break;
    reload_settings_on_hangup(notes_session, &settings, &policy);
    CycleFigures figures;
    auto start = std::chrono::steady_clock::now();
    *cycled = true;
    active.heartbeat();
    rules.page_group_min = settings.page_group_min;
    rules.flap = {settings.flap_detection, settings.flap_window, settings.flap_high_percent,
                  std::min(settings.flap_low_percent, settings.flap_high_percent)};
    CycleEnd end = CycleEnd::kCompleted;
    try {
      end = run_check_cycle(database, view, entry, document, settings.parallel_checks,
                            metrics ? &figures : nullptr, policy, &unstored, &rules);
    } catch (unsigned long code) {
      // On a shared database a write fenced, a lease run out or the database out of reach
      // ends the cycle, not the run: the lease decides what comes next.
      if (!keeper || (code != notes_error::kLeaseNotHeld &&
                      code != notes_error::kDatabaseUnreachable))
        throw;
      if (note_is_open(view)) close_view(view);
      if (note_is_open(document)) close_document(document);
      if (!keeper->may_act()) continue;  // stands by at the top
      if (code == notes_error::kLeaseNotHeld) {
        if (!stand_by_again("a write was refused: another monitor holds its lease")) break;
        continue;
      }
      // Out of reach within the lease: the connection said so once and tries again.
      running = !wait_for_next_cycle(interval);
      continue;
    }
    if (end == CycleEnd::kStopped) break;
    if (metrics) write_metrics(*metrics, figures, start);
    running = !wait_for_next_cycle(interval);
  }
  if (database_is_open(database)) close_database(database);
}

int run_monitor(int argc, char** argv) {
  platform::open_missing_standard_descriptors();
  // The one option, taken before the command line is checked: it runs nothing.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "sentrel " SENTREL_VERSION << std::endl;
    return kStopped;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--check-settings") return check_settings();
  int interval = 0;
  if (!read_arguments(argc, argv, &interval)) return kRejected;
  // Output to a pipe whose reader went away must not kill the monitor in the middle of a
  // check; the writes fail and the checks go on (programs it starts get SIGPIPE back).
  platform::ignore_broken_pipes();
  // A write past the file-size limit fails as one on a full disk: the results are kept.
  platform::ignore_file_size_limit();
  platform::StopSignals stop_signals(platform::Hangup::kReloads);
  platform::TerminalMode terminal(STDIN_FILENO);
  if (!start_notes(argc, argv)) return kRejected;
  bool allowed = false;
  try {
    allowed = metrics_file_allowed(argv[1]);
  } catch (unsigned long) {
    allowed = true;  // a database that cannot be found is reported by the run, as always
  }
  if (!allowed) {
    end_session(notes_session, kReserved);
    return kRejected;
  }
  // A run that fails before its first cycle (a database missing or unreadable, a view or a
  // setting it cannot use) needs an administrator: its status says so to a service manager,
  // which would otherwise start it again and again. A failure after it is a stop like any.
  int status = kStopped;
  bool cycled = false;
  try {
    run_cycles(argv[1], interval, &cycled);
  } catch (unsigned long code) {
    // The handles of the run are released by now; the document under check is not stored.
    print_notes_error(code);
    if (!cycled) status = kRejected;
  }
  std::cout << "program stopped" << std::endl;
  end_session(notes_session, kReserved);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // A Windows service's installing, removing or run; the monitor runs inside the last.
    if (std::optional<int> status = platform::service_command(argc, argv, run_monitor))
      return *status;
    return run_monitor(argc, argv);
  } catch (...) {
    // Any other exception still ends the program as uncaught; catching it first makes sure
    // the stack is unwound, so the terminal mode and the signal handlers are put back.
    throw;
  }
}
