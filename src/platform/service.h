// Running the monitor unattended as a Windows service. The Service Control Manager starts
// `sentrel.exe --run-service NAME DATA-DIRECTORY DATABASE SECONDS`, the command line that
// --install-service stores: the monitor then runs in that data directory (NOTES_DATA and the
// current directory, where the command files are found), its console lines and its reasons
// go to a log file beside the database (DATABASE with .log for .db, or .log added to a .log;
// past 10 MiB it becomes NAME.old.log and a new one begins), and a stop from the manager (or
// the system shutting down) is the stop that a key or Ctrl+C gives: after the document under
// check is stored. On other systems the service manager's own unit runs the monitor, and the
// options are refused.
#pragma once

#include <optional>

namespace platform {

// The monitor's main function: it gets `sentrel DATABASE SECONDS` and returns the status.
using MonitorMain = int (*)(int argc, char** argv);

// When the command line asks for a service operation:
//   --install-service NAME DATABASE SECONDS   registers the service NAME, started with the
//                                             system, for DATABASE (taken in NOTES_DATA, or
//                                             the current directory, as the monitor does)
//   --remove-service NAME                     stops it if it runs and removes it; a service
//                                             that sentrel did not install is left alone
//   --run-service NAME DIRECTORY DATABASE SECONDS   what the manager starts: runs `monitor`
// does it and returns the program's status (0 done; 1 refused or failed, with the reason on
// standard error, or in the log file or the event log for a run). Otherwise std::nullopt:
// the command line is the monitor's own. Never throws but std::bad_alloc.
std::optional<int> service_command(int argc, char** argv, MonitorMain monitor);

}  // namespace platform
