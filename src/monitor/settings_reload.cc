/*
 * Applies a pending reload request to the running monitor: the session reads its settings again,
 * and the result is copied into the caller's settings and alert policy or, on errors, only
 * reported.
 */
#include "monitor/settings_reload.h"

#include <iostream>
#include <string>
#include <vector>

#include "platform/stop_signals.h"

bool reload_settings_on_hangup(LNNotesSession& session, MonitorSettings* settings,
                               AlertPolicy* policy) {
  if (!platform::take_reload_request()) return false;
  std::vector<std::string> errors;
  std::vector<std::string> kept;
  std::string said;
  if (!reload_settings(session, &errors, &kept)) {
    said = "sentrel: SIGHUP: " + settings->settings_file +
           " not taken up; the running settings are kept:\n";
    for (const std::string& error : errors) said += error + "\n";
    std::cerr << said << std::flush;
    // True here means that a request was handled, not that new values hold.
    return true;
  }
  *settings = monitor_settings(session);
  // The policy keeps its own copies of these three settings, so they are taken after *settings is
  // replaced.
  policy->alert_after_failures = settings->alert_after_failures;
  policy->alert_repeat_cycles = settings->alert_repeat_cycles;
  policy->recovery_alerts = settings->recovery_alerts;
  said = "sentrel: SIGHUP: " + settings->settings_file + " read again; it holds from this cycle\n";
  for (const std::string& setting : kept)
    said += "sentrel: SIGHUP: " + setting +
            " cannot change while the monitor runs: kept until a restart\n";
  std::cerr << said << std::flush;
  return true;
}
