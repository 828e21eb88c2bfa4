// Feeds arbitrary bytes to the notes.conf parser. Beyond not crashing:
// - a failure gives errors that each name the file and a line of the text:
//   "<path>:<line>: <what>", without a NUL;
// - a success gives positive time-outs and endpoints that can be dialled (a host without
//   blanks or brackets, a port 1..65535), find_endpoint agrees with the connections, and
//   the settings written back as a file parse to the very same settings;
// - no database's connection string holds a password, by libpq's own reading of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "notes/local/settings.h"

namespace {

using notes_local::Endpoint;
using notes_local::Settings;

const std::string kPath = "/data/notes.conf";

bool dialable(const Endpoint& endpoint) {
  return !endpoint.host.empty() && endpoint.host.find_first_of(" \t[]") == std::string::npos &&
         endpoint.port >= 1 && endpoint.port <= 65535;
}

bool same(const Endpoint& a, const Endpoint& b) { return a.host == b.host && a.port == b.port; }

bool same(const Settings& a, const Settings& b) {
  if (a.probe_timeout_ms != b.probe_timeout_ms || a.console_timeout_ms != b.console_timeout_ms ||
      a.agent_timeout_ms != b.agent_timeout_ms || a.busy_timeout_ms != b.busy_timeout_ms ||
      a.has_default_connection != b.has_default_connection ||
      a.connections.size() != b.connections.size() || a.monitor_name != b.monitor_name ||
      a.lease_ms != b.lease_ms || a.lease_renew_ms != b.lease_renew_ms ||
      a.databases.size() != b.databases.size())
    return false;
  for (auto ia = a.databases.begin(), ib = b.databases.begin(); ia != a.databases.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.conninfo != ib->second.conninfo) return false;
  }
  if (a.has_default_connection && !same(a.default_connection, b.default_connection)) return false;
  for (auto ia = a.connections.begin(), ib = b.connections.begin(); ia != a.connections.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
  }
  return true;
}

std::string address(const Endpoint& endpoint) {
  bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

std::string file_of(const Settings& settings) {
  std::string text = "# written back\n";
  text += "probe_timeout_ms = " + std::to_string(settings.probe_timeout_ms) + "\n";
  text += "console_timeout_ms = " + std::to_string(settings.console_timeout_ms) + "\n";
  text += "agent_timeout_ms = " + std::to_string(settings.agent_timeout_ms) + "\n";
  text += "busy_timeout_ms = " + std::to_string(settings.busy_timeout_ms) + "\n";
  if (!settings.monitor_name.empty()) text += "monitor_name = " + settings.monitor_name + "\n";
  text += "lease_ms = " + std::to_string(settings.lease_ms) + "\n";
  text += "lease_renew_ms = " + std::to_string(settings.lease_renew_ms) + "\n";
  text += "[databases]\n";
  for (const auto& [name, database] : settings.databases)
    text += name + " = " + database.conninfo + "\n";
  text += "[connections]\n";
  for (const auto& [name, endpoint] : settings.connections)
    text += name + " = " + address(endpoint) + "\r\n";
  if (settings.has_default_connection) text += "* = " + address(settings.default_connection);
  return text;
}

// Whether libpq reads a password anywhere in `conninfo` (a dbname that is a connection string
// of its own included).
bool holds_password(const std::string& conninfo, int depth = 0) {
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (!options) return false;
  bool found = false;
  for (PQconninfoOption* option = options; option->keyword && !found; ++option) {
    if (!option->val) continue;
    std::string keyword = option->keyword;
    if (keyword == "password") found = true;
    if (keyword == "dbname" && depth == 0) found = holds_password(option->val, 1);
  }
  PQconninfoFree(options);
  return found;
}

// "<path>:<line>: " with 1 <= line <= the number of lines of `text`.
bool names_file_and_line(const std::string& error, const std::string& text) {
  std::string head = kPath + ":";
  if (error.compare(0, head.size(), head) != 0) return false;
  std::size_t at = head.size();
  std::size_t line = 0;
  std::size_t digits = 0;
  while (at < error.size() && error[at] >= '0' && error[at] <= '9' && digits < 12) {
    line = line * 10 + static_cast<std::size_t>(error[at++] - '0');
    ++digits;
  }
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return digits > 0 && line >= 1 && line <= lines && error.compare(at, 2, ": ") == 0 &&
         error.size() > at + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Settings settings;
  std::string error;
  std::vector<std::string> errors;
  if (!notes_local::parse_settings(text, kPath, &settings, &errors)) {
    // Every error names the file and a line, and none holds a NUL that would cut it short.
    if (errors.empty()) std::abort();
    for (const std::string& each : errors)
      if (!names_file_and_line(each, text) || each.find('\0') != std::string::npos) std::abort();
    return 0;
  }
  if (settings.probe_timeout_ms <= 0 || settings.console_timeout_ms <= 0 ||
      settings.agent_timeout_ms <= 0 || settings.busy_timeout_ms <= 0)
    std::abort();
  for (const auto& [name, endpoint] : settings.connections) {
    if (name.empty() || name == "*" || !dialable(endpoint)) std::abort();
    if (notes_local::find_endpoint(settings, name) != &endpoint) std::abort();
  }
  if (settings.has_default_connection && !dialable(settings.default_connection)) std::abort();
  for (const auto& [name, database] : settings.databases) {
    if (name.empty() || database.conninfo.empty() || holds_password(database.conninfo))
      std::abort();
    if (notes_local::find_database(settings, name) != &database) std::abort();
  }
  // A name of no line: the '*' line or nothing. No parsed name can start with '['.
  const Endpoint* other = notes_local::find_endpoint(settings, "[no such server]");
  if (other != (settings.has_default_connection ? &settings.default_connection : nullptr))
    std::abort();

  Settings again;
  if (!notes_local::parse_settings(file_of(settings), kPath, &again, &error)) std::abort();
  if (!same(settings, again)) std::abort();
  return 0;
}
