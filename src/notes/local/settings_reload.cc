// notes.conf read again: checked on its own for the administrator, and taken up by a running
// monitor between two cycles.
#include <string>
#include <vector>

#include "notes/local/exchange_loops.h"
#include "notes/local/session.h"
#include "notes/local/settings.h"
#include "notes/local/state.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"

namespace notes_local {
namespace {

// What a setting that cannot change while the monitor runs is, as the file now has it and as
// the run keeps it.
void note_kept(const char* name, const std::string& running, const std::string& in_file,
               std::vector<std::string>* kept) {
  if (running == in_file) return;
  kept->push_back(std::string(name) + " (running: " + running + "; in the file: " + in_file + ")");
}

std::string shown(const std::string& text) { return text.empty() ? "none" : "'" + text + "'"; }

bool same_connections(const Settings& a, const Settings& b) {
  if (a.has_default_connection != b.has_default_connection) return false;
  if (a.has_default_connection && (a.default_connection.host != b.default_connection.host ||
                                   a.default_connection.port != b.default_connection.port))
    return false;
  if (a.connections.size() != b.connections.size()) return false;
  for (auto ia = a.connections.begin(), ib = b.connections.begin(); ia != a.connections.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.host != ib->second.host ||
        ia->second.port != ib->second.port)
      return false;
  }
  return true;
}

bool same_databases(const Settings& a, const Settings& b) {
  if (a.databases.size() != b.databases.size()) return false;
  for (auto ia = a.databases.begin(), ib = b.databases.begin(); ia != a.databases.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.conninfo != ib->second.conninfo) return false;
  }
  return true;
}

}  // namespace
}  // namespace notes_local

std::vector<std::string> check_settings_file(std::string* path) {
  *path = notes_local::settings_file_path(notes_local::data_directory_from_environment());
  notes_local::Settings settings;
  std::vector<std::string> errors;
  bool unreadable = false;
  notes_local::load_settings(*path, &settings, &errors, &unreadable);
  return errors;
}

bool reload_settings(LNNotesSession& session, std::vector<std::string>* errors,
                     std::vector<std::string>* kept) {
  using namespace notes_local;
  errors->clear();
  kept->clear();
  notes_local::SessionState& state = notes_local::Access::session(session);
  if (&notes_local::active_session() != &state) notes_local::fail(notes_error::kSessionNotStarted);
  Settings file;
  bool unreadable = false;
  if (!notes_local::load_settings(state.settings.path, &file, errors, &unreadable)) return false;
  Settings& running = state.settings;
  // A file taken away is more likely a slip than a wish to lose every connection.
  if (running.from_file && !file.from_file) {
    errors->push_back(running.path + ": the file is gone");
    return false;
  }
  // Read where each is used, at each check or each cycle: they change live.
  Settings next = running;
  next.probe_timeout_ms = file.probe_timeout_ms;
  next.console_timeout_ms = file.console_timeout_ms;
  next.agent_timeout_ms = file.agent_timeout_ms;
  next.parallel_checks = file.parallel_checks;
  next.alert_after_failures = file.alert_after_failures;
  next.alert_repeat_cycles = file.alert_repeat_cycles;
  next.recovery_alerts = file.recovery_alerts;
  next.page_group_min = file.page_group_min;
  next.flap_detection = file.flap_detection;
  next.flap_window = file.flap_window;
  next.flap_high_percent = file.flap_high_percent;
  next.flap_low_percent = file.flap_low_percent;
  next.history = file.history;
  next.history_raw_hours = file.history_raw_hours;
  next.history_days = file.history_days;
  next.connections = file.connections;
  next.has_default_connection = file.has_default_connection;
  next.default_connection = file.default_connection;
  next.from_file = file.from_file;
  // Taken once, when the database or the metrics file is opened or the lease taken: the
  // running values stay until a restart.
  note_kept("busy_timeout_ms", std::to_string(running.busy_timeout_ms),
            std::to_string(file.busy_timeout_ms), kept);
  note_kept("metrics_file", shown(running.metrics_file), shown(file.metrics_file), kept);
  note_kept("monitor_name", shown(running.monitor_name), shown(file.monitor_name), kept);
  note_kept("lease_ms", std::to_string(running.lease_ms), std::to_string(file.lease_ms), kept);
  note_kept("lease_renew_ms", std::to_string(running.lease_renew_ms),
            std::to_string(file.lease_renew_ms), kept);
  // A connection string is never repeated: it names a server and a user.
  if (!same_databases(running, file)) kept->push_back("[databases] (changed in the file)");
  // The early exchanges' loops hold the settings they started with: they start again, with
  // the new ones, at the next check.
  bool loops_change = next.probe_timeout_ms != running.probe_timeout_ms ||
                      next.console_timeout_ms != running.console_timeout_ms ||
                      next.parallel_checks != running.parallel_checks ||
                      !same_connections(next, running);
  running = std::move(next);
  if (loops_change) state.exchange_loops.reset();
  return true;
}
