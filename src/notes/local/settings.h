// The settings of the local Notes layer: notes.conf in the data directory.
#pragma once

#include <map>
#include <string>

namespace notes_local {

// Where a server name is reached. `host` is a name or an address without brackets (an IPv6
// address is written "[::1]:port" in the file and kept here as "::1").
struct Endpoint {
  std::string host;
  int port = 0;
};

struct Settings {
  int probe_timeout_ms = 2000;
  int console_timeout_ms = 5000;
  int agent_timeout_ms = 60000;
  int busy_timeout_ms = 5000;
  // Server name -> endpoint, matched exactly.
  std::map<std::string, Endpoint> connections;
  // The endpoint of "* = host:port", for every name without a line of its own.
  bool has_default_connection = false;
  Endpoint default_connection;
};

// The file: lines `key = value` (the four time-outs above, each a whole number of
// milliseconds from 1 to 2147483647), then at most one `[connections]` section of lines
// `server name = host:port` or `* = host:port`. `#` starts a comment anywhere on a line;
// blanks around names and values and a CR before the LF are ignored; a connection line is
// split at its last '=', so a name may hold spaces, '/' and '='. An unknown key or section,
// a key or server given twice, a bad number or address is an error: a typo must not pass.
//
// Reads the settings file at `path`. A missing file gives the defaults. On failure returns
// false and sets `*error` to a text that names the file and the line ("<path>:<line>: ...");
// `*unreadable` tells a file that exists but cannot be read from one that cannot be parsed.
bool load_settings(const std::string& path, Settings* settings, std::string* error,
                   bool* unreadable);

// Parses settings text; `path` only names the file in errors.
bool parse_settings(const std::string& text, const std::string& path, Settings* settings,
                    std::string* error);

// The endpoint of `server`, or nullptr when the name cannot be reached.
const Endpoint* find_endpoint(const Settings& settings, const std::string& server);

}  // namespace notes_local
