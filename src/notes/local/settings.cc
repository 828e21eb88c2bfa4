#include "notes/local/settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "notes/local/connection_string.h"
#include "platform/files.h"
#include "platform/thread_annotations.h"

namespace notes_local {
namespace {

// A settings file is a few lines, or one address line a server: 64 MiB holds those of about
// two million servers (each line costs about 150 bytes of memory once read); anything
// larger is the wrong file.
constexpr std::size_t kMaxSettingsSize = 64 * 1024 * 1024;

constexpr std::string_view kMetricsSuffix = ".prom";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The errors a refused start lists at most; a file with more is the wrong file.
constexpr std::size_t kMostErrorsSaid = 50;

// A monitor's name is shown on every standby's console and in the lease's row.
constexpr std::size_t kMaxMonitorName = 128;

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// A positive decimal number that fits an int: digits only, no sign, no blanks inside.
bool parse_positive(std::string_view text, int* value) {
  if (text.empty()) return false;
  long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
    // Checked after each digit, so `result` is at most INT_MAX before it is multiplied and the
    // long long cannot overflow, however long the text. Leading zeros pass: "007100" gives 7100.
    if (result > INT_MAX) return false;
  }
  if (result == 0) return false;
  *value = static_cast<int>(result);
  return true;
}

// "host:port" or "[v6 address]:port". An unbracketed host with a colon is refused: it could
// only be an IPv6 address whose last group was taken for the port.
bool parse_endpoint(std::string_view text, Endpoint* endpoint, std::string* why) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "malformed address '" + std::string(text) + "' (expected [address]:port)";
      return false;
    }
    // For "[::1]:7100" `close` is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6, "7100".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      *why = "malformed address '" + std::string(text) + "' (expected host:port)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      *why =
          "malformed address '" + std::string(text) + "' (write an IPv6 address as [address]:port)";
      return false;
    }
  }
  if (host.empty() || host.find_first_of(" \t[]") != std::string_view::npos) {
    *why = "malformed host in '" + std::string(text) + "'";
    return false;
  }
  int number = 0;
  // An empty port, as in "mail:", fails here too, since parse_positive refuses empty text.
  // *endpoint is written only after host and port have both passed.
  if (!parse_positive(port, &number) || number > 65535) {
    *why = "bad port '" + std::string(port) + "' (expected 1 to 65535)";
    return false;
  }
  endpoint->host = std::string(host);
  endpoint->port = number;
  return true;
}

// A key holding a whole number within [minimum, maximum]; `meaning` completes the error of a
// value outside it ("must be <meaning>, got '...'").
struct NumberKey {
  const char* name;
  // A pointer to the Settings member, so that one lookup and one range check serve the keys in the
  // table below; a further whole-number key needs, besides its field, only a row there.
  int Settings::*field;
  int minimum;
  int maximum;
  const char* meaning;
};

constexpr const char* kMilliseconds = "a positive whole number of milliseconds";

constexpr NumberKey kNumberKeys[] = {
    {"probe_timeout_ms", &Settings::probe_timeout_ms, 1, INT_MAX, kMilliseconds},
    {"console_timeout_ms", &Settings::console_timeout_ms, 1, INT_MAX, kMilliseconds},
    {"agent_timeout_ms", &Settings::agent_timeout_ms, 1, INT_MAX, kMilliseconds},
    {"busy_timeout_ms", &Settings::busy_timeout_ms, 1, INT_MAX, kMilliseconds},
    {"parallel_checks", &Settings::parallel_checks, 1, 4096, "a whole number from 1 to 4096"},
    {"alert_after_failures", &Settings::alert_after_failures, 1, 100,
     "a whole number from 1 to 100"},
    {"alert_repeat_cycles", &Settings::alert_repeat_cycles, 0, 100000,
     "a whole number from 0 to 100000"},
    {"page_group_min", &Settings::page_group_min, 0, 100000, "a whole number from 0 to 100000"},
    {"flap_window", &Settings::flap_window, 3, 200, "a whole number from 3 to 200"},
    {"flap_high_percent", &Settings::flap_high_percent, 1, 100, "a whole number from 1 to 100"},
    {"flap_low_percent", &Settings::flap_low_percent, 0, 100, "a whole number from 0 to 100"},
    // A dead path must be noticed (keepalives count in whole seconds), a connection made
    // again and the active's margin kept within one lease: below 5 s a routine stall of the
    // database would hand the farm from monitor to monitor. Above an hour a crashed active
    // leaves the farm unwatched too long to call it a take-over.
    {"lease_ms", &Settings::lease_ms, 5000, 3600000,
     "a whole number of milliseconds from 5000 to 3600000"},
    {"lease_renew_ms", &Settings::lease_renew_ms, 100, 1800000,
     "a whole number of milliseconds from 100 to 1800000"},
    {"history_raw_hours", &Settings::history_raw_hours, 1, 8784,
     "a whole number of hours from 1 to 8784"},
    {"history_days", &Settings::history_days, 1, 36600, "a whole number of days from 1 to 36600"},
};

const NumberKey* number_key(std::string_view name) {
  for (const NumberKey& key : kNumberKeys)
    if (name == key.name) return &key;
  return nullptr;
}

// Digits only (no sign, no blanks inside) within the key's range.
bool parse_in_range(std::string_view text, const NumberKey& key, int* value) {
  if (text.empty()) return false;
  long long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
    if (result > key.maximum) return false;
  }
  if (result < key.minimum) return false;
  *value = static_cast<int>(result);
  return true;
}

class Parser {
 public:
  // Each fault goes to *errors, in the order of the lines.
  Parser(const std::string& path, Settings* settings, std::vector<std::string>* errors)
      : path_(path), settings_(settings), errors_(errors) {}

  // Returns false and adds the line's fault to *errors.
  bool line(std::string_view text, int number) {
    number_ = number;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Said before anything of the line is repeated: a NUL would cut the message short.
    if (text.find('\0') != std::string_view::npos)
      return fault("the line holds a NUL byte (a settings file is text)");
    size_t hash = text.find('#');
    if (hash != std::string_view::npos) text = text.substr(0, hash);
    text = trim(text);
    if (text.empty()) return true;
    if (text.front() == '[') return section(text);
    // The lines of a section that was refused would each be a fault of their own.
    if (section_ == Section::kRefused) return true;
    if (section_ == Section::kDatabases) return database(text);
    // The last '=' splits the line: a value never holds one, a server name might.
    size_t eq = text.rfind('=');
    if (eq == std::string_view::npos)
      return fault("expected 'key = value', got '" + std::string(text) + "'");
    std::string_view name = trim(text.substr(0, eq));
    std::string_view value = trim(text.substr(eq + 1));
    if (name.empty()) return fault("missing name before '='");
    if (value.empty()) return fault("missing value for '" + std::string(name) + "'");
    return section_ == Section::kConnections ? connection(name, value) : key(name, value);
  }

  // Checks what only the whole file can tell.
  bool finish() {
    // The active renews at least twice within a lease, so that one lost renew is retried
    // before its deadline (a fifth of the lease before the expiry) stands it down.
    if (settings_->lease_renew_ms * 2 > settings_->lease_ms) {
      auto renew = seen_keys_.find("lease_renew_ms");
      auto lease = seen_keys_.find("lease_ms");
      number_ = std::max(renew == seen_keys_.end() ? 0 : renew->second,
                         lease == seen_keys_.end() ? 0 : lease->second);
      return fault("'lease_renew_ms' (" + std::to_string(settings_->lease_renew_ms) +
                   ") must be at most half of 'lease_ms' (" + std::to_string(settings_->lease_ms) +
                   ")");
    }
    // Raw results are rolled up hour by hour: they never outlive the rollups made of them.
    if (settings_->history_raw_hours > settings_->history_days * 24) {
      auto raw = seen_keys_.find("history_raw_hours");
      auto days = seen_keys_.find("history_days");
      number_ = std::max(raw == seen_keys_.end() ? 0 : raw->second,
                         days == seen_keys_.end() ? 0 : days->second);
      return fault("'history_raw_hours' (" + std::to_string(settings_->history_raw_hours) +
                   ") must be at most the hours of 'history_days' (" +
                   std::to_string(settings_->history_days * 24) + ")");
    }
    return true;
  }

 private:
  bool fault(const std::string& what) {
    errors_->push_back(path_ + ":" + std::to_string(number_) + ": " + what);
    return false;
  }

  bool section(std::string_view text) {
    section_ = Section::kRefused;
    if (text.back() != ']') return fault("malformed section header '" + std::string(text) + "'");
    std::string_view name = trim(text.substr(1, text.size() - 2));
    Section section;
    if (name == "connections")
      section = Section::kConnections;
    else if (name == "databases")
      section = Section::kDatabases;
    else
      return fault("unknown section '" + std::string(text) + "'");
    // A second one is read on, so that its own faults are said too.
    section_ = section;
    if (!seen_sections_.insert(section).second)
      return fault("second [" + std::string(name) + "] section");
    section_ = section;
    return true;
  }

  bool key(std::string_view name, std::string_view value) {
    std::string key(name);
    bool known = number_key(name) != nullptr || key == "recovery_alerts" || key == "history" ||
                 key == "flap_detection" || key == "metrics_file" || key == "monitor_name";
    if (!known) return fault("unknown key '" + key + "'");
    if (!seen_keys_.emplace(key, number_).second)
      return fault("'" + key + "' given twice (first on line " + std::to_string(seen_keys_[key]) +
                   ")");
    auto bad_value = [&](const char* meaning) {
      return fault("'" + key + "' must be " + meaning + ", got '" + std::string(value) + "'");
    };
    if (key == "recovery_alerts" || key == "flap_detection") {
      if (value != "on" && value != "off") return bad_value("on or off");
      (key == "recovery_alerts" ? settings_->recovery_alerts : settings_->flap_detection) =
          value == "on";
      return true;
    }
    if (key == "history") {
      if (value != "on" && value != "off") return bad_value("on or off");
      settings_->history = value == "on";
      return true;
    }
    if (key == "metrics_file") {
      // The collector reads only names with this suffix; it also keeps the setting from
      // naming the database or any other file that is not a metrics file by a slip.
      std::string_view name = value.substr(value.rfind('/') + 1);
      if (name.size() <= kMetricsSuffix.size() || !name.ends_with(kMetricsSuffix))
        return bad_value("a file whose name ends in .prom");
      settings_->metrics_file = std::string(value);
      settings_->metrics_file_line = number_;
      return true;
    }
    if (key == "monitor_name") {
      bool printable = value.size() <= kMaxMonitorName;
      for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) printable = false;
      if (!printable) return bad_value("at most 128 printable characters");
      settings_->monitor_name = std::string(value);
      return true;
    }
    const NumberKey& number = *number_key(name);
    if (!parse_in_range(value, number, &(settings_->*number.field)))
      return bad_value(number.meaning);
    return true;
  }

  bool connection(std::string_view name, std::string_view value) {
    Endpoint endpoint;
    std::string why;
    if (!parse_endpoint(value, &endpoint, &why)) return fault(why);
    if (name == "*") {
      if (settings_->has_default_connection) return fault("second '*' line");
      settings_->has_default_connection = true;
      settings_->default_connection = endpoint;
      return true;
    }
    if (!settings_->connections.emplace(std::string(name), endpoint).second)
      return fault("server '" + std::string(name) + "' given twice");
    return true;
  }

  // A database line: split at its first '=', since the connection string holds more. Its
  // value is never repeated in an error: it may hold a password.
  bool database(std::string_view text) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) return fault("expected 'database name = connection string'");
    std::string name(trim(text.substr(0, eq)));
    std::string_view value = trim(text.substr(eq + 1));
    if (name.empty()) return fault("missing database name before '='");
    if (value.empty()) return fault("missing connection string for '" + name + "'");
    // A CR inside the line, a NUL: no connection string holds one, and libpq would read
    // up to a NUL only.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return fault("database '" + name + "': the connection string holds a control character");
    std::string why;
    if (!check_connection_string(std::string(value), &why))
      return fault("database '" + name + "': " + why);
    auto [it, added] =
        settings_->databases.emplace(name, DatabaseConnection{std::string(value), number_});
    if (!added)
      return fault("database '" + name + "' given twice (first on line " +
                   std::to_string(it->second.line) + ")");
    return true;
  }

  // kRefused: a header that was an error; its lines are skipped.
  enum class Section { kNone, kConnections, kDatabases, kRefused };

  const std::string& path_;
  Settings* settings_;
  std::vector<std::string>* errors_;
  int number_ = 0;
  Section section_ = Section::kNone;
  std::set<Section> seen_sections_;
  std::map<std::string, int> seen_keys_;
};

}  // namespace

bool parse_settings(const std::string& text, const std::string& path, Settings* settings,
                    std::vector<std::string>* errors) {
  errors->clear();
  Settings parsed;
  Parser parser(path, &parsed, errors);
  std::string_view rest(text);
  // A byte-order mark that an editor put before the first line is no part of it.
  if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  size_t start = 0;
  int number = 1;
  while (start <= rest.size()) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    parser.line(rest.substr(start, end - start), number);
    start = end + 1;
    ++number;
  }
  // What only the whole file tells is not worth saying of a file with faults in its lines.
  if (errors->empty()) parser.finish();
  if (!errors->empty()) return false;
  *settings = std::move(parsed);
  return true;
}

namespace {

// The errors one a line; past `most` of them, how many more there are.
std::string error_list(const std::vector<std::string>& errors, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < errors.size() && i < most; ++i) {
    if (i > 0) text += '\n';
    text += errors[i];
  }
  if (errors.size() > most)
    text += "\n... and " + std::to_string(errors.size() - most) +
            " more errors (sentrel --check-settings lists them all)";
  return text;
}

}  // namespace

bool parse_settings(const std::string& text, const std::string& path, Settings* settings,
                    std::string* error) {
  std::vector<std::string> errors;
  if (parse_settings(text, path, settings, &errors)) return true;
  *error = error_list(errors, errors.size());
  return false;
}

bool load_settings(const std::string& path, Settings* settings, std::string* error,
                   bool* unreadable) {
  std::vector<std::string> errors;
  if (load_settings(path, settings, &errors, unreadable)) return true;
  *error = error_list(errors, kMostErrorsSaid);
  return false;
}

bool load_settings(const std::string& path, Settings* settings, std::vector<std::string>* errors,
                   bool* unreadable) {
  errors->clear();
  *unreadable = false;
  std::string text;
  std::string why;
  // A symbolic link that leads nowhere is no missing file: every connection would silently
  // vanish.
  switch (platform::read_whole_file(path, kMaxSettingsSize, &text, &why)) {
    case platform::ReadOutcome::kMissing:
      *settings = Settings();
      settings->path = path;
      return true;
    case platform::ReadOutcome::kTooLarge:
      why = "file too large for a settings file (at most 64 MiB)";
      break;
    case platform::ReadOutcome::kFailed:
      break;
    case platform::ReadOutcome::kRead:
      if (!parse_settings(text, path, settings, errors)) return false;
      settings->path = path;
      settings->from_file = true;
      return true;
  }
  *unreadable = true;
  errors->push_back(path + ": cannot read: " + why);
  return false;
}

const DatabaseConnection* find_database(const Settings& settings, const std::string& database) {
  auto it = settings.databases.find(database);
  return it == settings.databases.end() ? nullptr : &it->second;
}

// The pointer leads into `settings`, so it is valid only while that object lives and is not
// changed. A name with its own line never falls back to the '*' connection.
const Endpoint* find_endpoint(const Settings& settings, const std::string& server) {
  auto it = settings.connections.find(server);
  if (it != settings.connections.end()) return &it->second;
  if (settings.has_default_connection) return &settings.default_connection;
  return nullptr;
}

void report_missing_address(const Settings& settings, const std::string& server) {
  static platform::Mutex mutex;
  static std::set<std::string>* reported PT_GUARDED_BY(mutex) =
      new std::set<std::string>;  // up to the very end
  {
    platform::MutexLock lock(mutex);
    if (!reported->insert(server).second) return;
  }
  std::string line =
      settings.from_file
          ? server + ": no address in notes.conf [connections] (file " + settings.path + ")\n"
          : server + ": no address: there is no settings file (" + settings.path +
                " does not exist), so no [connections]\n";
  std::cerr << line << std::flush;
}

}  // namespace notes_local
