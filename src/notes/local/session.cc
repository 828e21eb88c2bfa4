// The process's one Notes session: the data directory and the settings, read once.
#include "notes/local/session.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "notes/local/exchange_loop.h"
#include "notes/local/state.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "platform/files.h"

namespace notes_local {
namespace {

constexpr const char* kSettingsFileName = "notes.conf";

}  // namespace

// The session that start_session started; the layer reaches its settings from everywhere.
SessionState* started_session = nullptr;

// Both tests are needed: the pointer is null until start_session succeeds, and the flag is false
// in a state that has ended. The reference stays good only while the session object lives.
const SessionState& active_session() {
  if (started_session == nullptr || !started_session->started)
    fail(notes_error::kSessionNotStarted);
  return *started_session;
}

// An unset or empty NOTES_DATA falls back to the working directory. The path is made absolute
// here, so a later change of directory does not move the data. Normalizing is purely textual:
// "data/../notes/" seen from /srv becomes "/srv/notes", without following symbolic links.
std::string data_directory_from_environment() {
  const char* data = std::getenv("NOTES_DATA");
  std::error_code error;
  std::filesystem::path directory =
      (data && *data) ? std::filesystem::path(data) : std::filesystem::current_path(error);
  directory = std::filesystem::absolute(directory, error);
  return platform::without_trailing_separators(directory.lexically_normal().string());
}

std::string settings_file_path(const std::string& data_directory) {
  return platform::join_path(data_directory, kSettingsFileName);
}

// An absolute path needs no session; a relative one fails with kSessionNotStarted when none is
// active.
std::string resolve_path(const std::string& file) {
  if (platform::is_absolute_path(file)) return file;
  return platform::join_path(active_session().data_directory, file);
}

}  // namespace notes_local

LNNotesSession::LNNotesSession() : state_(std::make_unique<notes_local::SessionState>()) {}

LNNotesSession::~LNNotesSession() {
  // The global pointer aims into state_, so it is cleared before that memory goes; another
  // session's pointer is left alone.
  if (notes_local::started_session == state_.get()) notes_local::started_session = nullptr;
}

std::string data_file_path(const LNString& file) { return notes_local::resolve_path(file.str()); }

void start_session(LNNotesSession& session, int /*version*/, int /*argc*/, char** /*argv*/,
                   int /*reserved*/) {
  using notes_local::fail;
  // Even the same session cannot start twice without end_session in between.
  if (notes_local::started_session != nullptr) fail(notes_error::kSessionAlreadyStarted);
  // Filled in as a local first, so a settings failure leaves the caller's session untouched and
  // nothing registered.
  notes_local::SessionState state;
  state.data_directory = notes_local::data_directory_from_environment();
  std::string settings_path = notes_local::settings_file_path(state.data_directory);
  std::string problem;
  bool unreadable = false;
  if (!notes_local::load_settings(settings_path, &state.settings, &problem, &unreadable))
    fail(unreadable ? notes_error::kSettingsUnreadable : notes_error::kSettingsMalformed, problem);
  state.started = true;
  notes_local::SessionState& target = notes_local::Access::session(session);
  target = std::move(state);
  // Must be the session's own state, not the local one, which dies on return.
  notes_local::started_session = &target;
}

void set_global_flag(LNNotesSession& session, int /*flag*/) {
  if (notes_local::started_session != &notes_local::Access::session(session))
    notes_local::fail(notes_error::kSessionNotStarted);
}

MonitorSettings monitor_settings(const LNNotesSession& session) {
  const notes_local::SessionState& state = notes_local::active_session();
  // An active session is not enough: it must be the very one passed in, compared by address.
  if (&state != &notes_local::Access::session(session))
    notes_local::fail(notes_error::kSessionNotStarted);
  const notes_local::Settings& settings = state.settings;
  MonitorSettings monitor;
  monitor.parallel_checks = settings.parallel_checks;
  monitor.alert_after_failures = settings.alert_after_failures;
  monitor.alert_repeat_cycles = settings.alert_repeat_cycles;
  monitor.recovery_alerts = settings.recovery_alerts;
  monitor.page_group_min = settings.page_group_min;
  monitor.flap_detection = settings.flap_detection;
  monitor.flap_window = settings.flap_window;
  monitor.flap_high_percent = settings.flap_high_percent;
  monitor.flap_low_percent = settings.flap_low_percent;
  if (!settings.metrics_file.empty())
    monitor.metrics_file = notes_local::resolve_path(settings.metrics_file);
  // Gives the same path start_session read, which had to use settings_file_path because
  // resolve_path needs an active session.
  monitor.settings_file = notes_local::resolve_path(notes_local::kSettingsFileName);
  monitor.metrics_file_line = settings.metrics_file_line;
  monitor.monitor_name = settings.monitor_name;
  monitor.lease_renew_ms = settings.lease_renew_ms;
  monitor.lease_ms = settings.lease_ms;
  return monitor;
}

void end_session(LNNotesSession& session, int /*reserved*/) {
  notes_local::SessionState& state = notes_local::Access::session(session);
  // Unregistering comes first, so active_session already refuses callers while the loops are torn
  // down, and start_session may run again afterwards.
  if (notes_local::started_session == &state) notes_local::started_session = nullptr;
  state.started = false;
  state.exchange_loops.reset();  // drops the checks still in flight
}

LNDatetime current_time() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Whole milliseconds since the Unix epoch; the cast drops the fraction, so 1999.9 ms gives 1999.
  return LNDatetime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
