// Stopping the monitor without a console: SIGINT and SIGTERM ask for a stop (on Windows:
// Ctrl+C, Ctrl+Break and the console window closing), which the check cycle honours at its
// next safe point (after the document under check is stored, or at once during the wait).
// SIGHUP stops as they do, or (for the monitor) asks for its settings to be read again
// before the next cycle.
#pragma once

#include <memory>

namespace platform {

// While it lives, the two stop signals and SIGHUP are blocked (so that no call of the checks
// is cut short by one) and only recorded; pause_ms lets them in (a SIGHUP does not end it). A
// handler without SA_RESTART records a stop when one arrives during a pause. The former handlers
// and signal mask come back when it goes. Create at most one at a time, on the main thread. Never
// throws. On Windows the console's control handler records the stop instead, and pause_ms waits on
// it.
// What SIGHUP does while a StopSignals lives (there is none on Windows).
enum class Hangup {
  kStops,    // a stop signal as the other two
  kReloads,  // recorded for take_reload_request, and no stop
};

class StopSignals {
 public:
  explicit StopSignals(Hangup hangup = Hangup::kStops);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Saved;  // the former handlers and mask
  std::unique_ptr<Saved> saved_;
};

// Output to a pipe whose reader went away fails as a write instead of ending the process
// (SIGPIPE ignored; programs started later get its default back). Nothing to do on Windows,
// where a write to such a pipe only fails. Never throws.
void ignore_broken_pipes();

// A write past the file-size limit (ulimit -f, a unit's LimitFSIZE=) fails with EFBIG instead
// of ending the process (SIGXFSZ ignored; programs started later get its default back), so
// that it is met as a full disk is. Nothing to do on Windows, which has no such limit. Never
// throws.
void ignore_file_size_limit();

// True once a stop signal has arrived (delivered or still pending), or request_stop was
// called. Never throws.
bool stop_requested();

// True when a SIGHUP arrived (delivered or still pending) since the last call under a
// StopSignals(Hangup::kReloads), which takes it: several before one call count as one. Always
// false on Windows and under Hangup::kStops. Never throws.
bool take_reload_request();

// Records a stop as a stop signal would: for a stop the monitor noticed itself (a key pressed
// while an agent ran). Never throws; safe in a signal handler.
void request_stop();

}  // namespace platform
