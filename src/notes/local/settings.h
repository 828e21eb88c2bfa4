// The settings of the local Notes layer: notes.conf in the data directory.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace notes_local {

// Where a server name is reached. `host` is a name or an address without brackets (an IPv6
// address is written "[::1]:port" in the file and kept here as "::1").
struct Endpoint {
  std::string host;
  int port = 0;
};

// A database of the [databases] section: on a PostgreSQL server, reached through libpq with
// `conninfo` (checked: it holds no password); `line` is the line of notes.conf that gave it.
struct DatabaseConnection {
  std::string conninfo;
  int line = 0;
};

struct Settings {
  int probe_timeout_ms = 2000;
  int console_timeout_ms = 5000;
  int agent_timeout_ms = 60000;
  int busy_timeout_ms = 5000;
  // Servers whose exchanges may be in flight at once; 1 is the strict one-at-a-time cycle.
  int parallel_checks = 64;
  // The alert policy: unanswered checks in a row before a server alert, cycles between two
  // alerts of one lasting problem (0: once per problem), and whether the end of an alerted
  // problem runs the recovery reactions.
  int alert_after_failures = 1;
  int alert_repeat_cycles = 1;
  bool recovery_alerts = false;
  // Servers whose server alerts of one cycle make one page for all of them; 0: off.
  int page_group_min = 0;
  // Flapping: off unless on; the results it weighs, and the marks in percent (the low one
  // taken as at most the high one).
  bool flap_detection = false;
  int flap_window = 20;
  int flap_high_percent = 25;
  int flap_low_percent = 5;
  // The file the monitor rewrites after each cycle (Prometheus text format); empty: none.
  // As written in the file: relative to the data directory unless absolute. Its name ends in
  // ".prom"; metrics_file_line is the line of the file that set it.
  std::string metrics_file;
  int metrics_file_line = 0;
  // Several monitors on one PostgreSQL database: this monitor's name in the lease (empty: the
  // host name and the process id), how long a lease lasts and how often the active renews it.
  std::string monitor_name;
  int lease_ms = 10000;
  int lease_renew_ms = 2000;
  // The history of checks and state changes (notes_history.h): whether the monitor records
  // it, the hours raw results are kept and the days rollups and events are kept.
  bool history = true;
  int history_raw_hours = 48;
  int history_days = 400;
  // Database name -> its PostgreSQL server, matched exactly; a name without a line is a file.
  std::map<std::string, DatabaseConnection> databases;
  // Server name -> endpoint, matched exactly.
  std::map<std::string, Endpoint> connections;
  // The endpoint of "* = host:port", for every name without a line of its own.
  bool has_default_connection = false;
  Endpoint default_connection;
  // The file they were read from, and whether there was one (a missing file gives the
  // defaults, and no connection at all).
  std::string path;
  bool from_file = false;
};

// The file: lines `key = value` (the four time-outs above, each a whole number of
// milliseconds from 1 to 2147483647; the whole numbers parallel_checks 1 to 4096,
// alert_after_failures 1 to 100, alert_repeat_cycles 0 to 100000 and page_group_min 0 to
// 100000; flap_detection `on` or `off`, flap_window 3 to 200, flap_high_percent 1 to 100 and
// flap_low_percent 0 to 100; recovery_alerts and history `on` or `off`; history_raw_hours 1 to
// 8784 and history_days 1 to 36600, raw hours at most the days' hours; metrics_file a path
// whose name ends in `.prom`; monitor_name up to 128 printable
// characters; lease_ms 5000 to 3600000 and lease_renew_ms from 100 to half of lease_ms),
// then, in either order, at most one `[connections]` section of lines
// `server name = host:port` or `* = host:port` and at most one `[databases]` section of
// lines `database name = libpq connection string` (no password in it). `#` starts a comment
// anywhere on a line; blanks around names and values and a CR before the LF are ignored; a
// connection line is split at its last '=', so a name may hold spaces, '/' and '='; a
// database line at its first '=', as its connection string holds them. An unknown key or
// section, a key, server or database given twice, a bad number, address or connection string
// is an error: a typo must not pass. A UTF-8 byte-order mark before the first line is
// skipped; a line that holds a NUL byte is an error of its own. Every line is read, so that
// every error is found; the lines of a section whose header is an error are skipped.
//
// Reads the settings file at `path`. A missing file gives the defaults; a symbolic link that
// leads nowhere is an unreadable file, not a missing one. On failure returns
// false and sets `*errors` to every error, each a text that names the file and the line
// ("<path>:<line>: ...") in the order of the lines (or the one "<path>: cannot read: ...");
// `*unreadable` tells a file that exists but cannot be read from one that cannot be parsed.
// `*settings` is changed only on success.
bool load_settings(const std::string& path, Settings* settings, std::vector<std::string>* errors,
                   bool* unreadable);
// The same, with the errors one a line in `*error`: the first 50, then how many more.
bool load_settings(const std::string& path, Settings* settings, std::string* error,
                   bool* unreadable);

// Parses settings text; `path` only names the file in errors.
bool parse_settings(const std::string& text, const std::string& path, Settings* settings,
                    std::vector<std::string>* errors);
// The same, with every error one a line in `*error`.
bool parse_settings(const std::string& text, const std::string& path, Settings* settings,
                    std::string* error);

// The PostgreSQL server of `database` (as the command line or the monitor names it), or
// nullptr when it is a file.
const DatabaseConnection* find_database(const Settings& settings, const std::string& database);

// The endpoint of `server`, or nullptr when the name cannot be reached.
const Endpoint* find_endpoint(const Settings& settings, const std::string& server);

// Says on standard error, once per server name for the whole process, why `server` has no
// endpoint (find_endpoint gave none): no line for it and no "*" line, or no settings file.
void report_missing_address(const Settings& settings, const std::string& server);

}  // namespace notes_local
