// The monitor's settings read again between two cycles, when SIGHUP (systemctl reload) asks.
#pragma once

#include "alerts/alert_policy.h"
#include "notes/notes.h"

// Takes a SIGHUP that arrived since the last call and, when there was one, reads notes.conf
// again. A good file updates *settings and *policy (the time-outs, parallel_checks, the alert
// policy and [connections] change; each other setting the file changes is said on standard
// error as kept until a restart); a bad one keeps them all and lists its errors on standard
// error. Call it between two cycles, on the thread that runs them. Returns whether the file
// was read again. Throws kSessionNotStarted.
bool reload_settings_on_hangup(LNNotesSession& session, MonitorSettings* settings,
                               AlertPolicy* policy);
