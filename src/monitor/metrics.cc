#include "monitor/metrics.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <utility>

#include "monitor/checks_ahead.h"
#include "platform/files.h"
#include "schema/server_document.h"
#include "stats/statistic_check.h"

namespace {

// ---- Reading the server document ---------------------------------------------------------

// The item's values; empty when it is absent or cannot be read.
std::vector<LNString> text_values(LNDocument& document, const char* name) {
  std::vector<LNString> values;
  try {
    if (!item_exists(document, name)) return values;
    LNText list;
    read_text_item(document, name, list);
    for (unsigned long i = 0; i < text_count(list); ++i) values.push_back(text_value(list, i));
  } catch (unsigned long) {
    values.clear();
  }
  return values;
}

std::optional<double> number_of(const LNString& text) {
  try {
    return text_to_number(text, kNoOptions);
  } catch (unsigned long) {
    return std::nullopt;
  }
}

LNString value_at(const std::vector<LNString>& values, std::size_t index) {
  return index < values.size() ? values[index] : LNString();
}

// The statistics as the statistic check reads them (listed_statistics): the entries of
// "stat_value" in order, up to the first with an empty name, target or comparison.
// "stat_result" holds an empty value, then one per statistic examined: its whole number, or
// the empty text when the reply had none.
std::vector<StatisticFigures> read_statistics(LNDocument& document, bool with_values) {
  std::vector<StatisticFigures> statistics;
  ServerSnapshot lists;
  try {
    lists = read_snapshot(document);
  } catch (unsigned long) {
    return statistics;
  }
  std::size_t listed = listed_statistics(lists, true).size();
  std::vector<LNString> results;
  if (with_values) results = text_values(document, item::kStatResult);
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < listed; ++i) {
    const std::string& name = (*lists.names)[i];
    const std::string& comparison = (*lists.comparisons)[i];
    if (!seen.emplace(name, comparison).second) continue;
    StatisticFigures statistic;
    statistic.name = name;
    statistic.compare = comparison;
    statistic.target = number_of((*lists.targets)[i]);
    LNString result = value_at(results, i + 1);
    if (!result.empty()) statistic.value = number_of(result);
    statistics.push_back(std::move(statistic));
  }
  return statistics;
}

// ---- Writing the text --------------------------------------------------------------------

using Labels = std::vector<std::pair<const char*, std::string>>;

struct Sample {
  Labels labels;
  double value;
};

// One family: its # HELP and # TYPE lines and its samples, all together as the format wants.
void write_family(std::string& out, const char* name, const char* type, const char* help,
                  const std::vector<Sample>& samples) {
  if (samples.empty()) return;
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  for (const Sample& sample : samples) {
    out += name;
    if (!sample.labels.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [label, value] : sample.labels) {
        if (!first) out += ',';
        first = false;
        out += label;
        out += "=\"";
        out += metrics_label_value(value);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += metrics_number(sample.value);
    out += '\n';
  }
}

// Appends the UTF-8 sequence at text[i] to `out` and returns its length, or 0 when the bytes
// there are no well-formed sequence (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_sequence(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void record_server(CycleFigures& figures, LNDocument document) {
  try {
    ++figures.servers_checked;
    std::vector<LNString> names = text_values(document, item::kServer);
    if (names.empty()) return;
    std::string name = names[0].str();
    for (const ServerFigures& known : figures.servers) {
      if (known.name == name) return;  // the first document of a name wins
    }
    ServerFigures server;
    server.name = std::move(name);
    LNString status = value_at(text_values(document, item::kStatus), 0);
    server.up = compare_text(status, status_code::kAnswered, kNoOptions) == 0 ||
                compare_text(status, status_code::kStatisticAlert, kNoOptions) == 0;
    server.status = number_of(status);
    if (server.up) {
      server.response_ms = number_of(value_at(text_values(document, item::kServerResponseMs), 0));
    }
    server.statistics = read_statistics(document, server.up);
    figures.servers.push_back(std::move(server));
  } catch (...) {
    // Out of memory: this server is left out; the cycle goes on.
  }
}

std::string metrics_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "NaN";  // cannot happen: 64 bytes hold any double
  return std::string(buffer, end);
}

std::string metrics_label_value(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      std::size_t length = utf8_sequence(text, i);
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for the one byte that starts no sequence
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    ++i;
  }
  return out;
}

std::string metrics_text(const CycleFigures& figures, const AlertCounts& alerts) {
  std::vector<Sample> up, response, status, value, target;
  for (const ServerFigures& server : figures.servers) {
    Labels labels = {{"server", server.name}};
    up.push_back({labels, server.up ? 1.0 : 0.0});
    if (server.response_ms) response.push_back({labels, *server.response_ms});
    if (server.status) status.push_back({labels, *server.status});
    for (const StatisticFigures& statistic : server.statistics) {
      Labels statistic_labels = {
          {"server", server.name}, {"statistic", statistic.name}, {"compare", statistic.compare}};
      if (statistic.value) value.push_back({statistic_labels, *statistic.value});
      if (statistic.target) target.push_back({statistic_labels, *statistic.target});
    }
  }

  // A comment the format ignores: it tells the monitor's own file from any other at start.
  std::string out = std::string(kMetricsFirstLine) + "\n";
  write_family(out, "sentrel_server_up", "gauge",
               "Whether the server answered its last check (1) or not (0).", up);
  write_family(out, "sentrel_server_response_milliseconds", "gauge",
               "How long the server took to answer its last check, in milliseconds.", response);
  write_family(out, "sentrel_server_status", "gauge",
               "The status code of the server document (1 answered, 66 statistic alert, 99 not "
               "answering).",
               status);
  write_family(out, "sentrel_statistic_value", "gauge",
               "The whole-number value of the statistic at the server's last check.", value);
  write_family(out, "sentrel_statistic_target", "gauge",
               "The target that the statistic is compared with.", target);
  write_family(out, "sentrel_cycle_duration_seconds", "gauge",
               "How long the last check cycle took, in seconds.", {{{}, figures.duration_seconds}});
  write_family(out, "sentrel_cycle_servers_checked", "gauge",
               "The server documents checked in the last cycle.",
               {{{}, static_cast<double>(figures.servers_checked)}});
  write_family(out, "sentrel_cycle_last_completed_timestamp_seconds", "gauge",
               "When the last check cycle ended, in seconds since 1970-01-01T00:00:00Z.",
               {{{}, figures.completed_at_seconds}});
  write_family(out, "sentrel_alerts_raised_total", "counter",
               "Alerts raised since the monitor started.",
               {{{}, static_cast<double>(alerts.raised)}});
  write_family(out, "sentrel_alerts_failed_total", "counter",
               "Alerts that could not be completed since the monitor started.",
               {{{}, static_cast<double>(alerts.failed)}});
  return out;
}

// ---- Writing the file --------------------------------------------------------------------

namespace {

// The name part of `path`: empty for a path that ends in a separator.
std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The longest chain of symbolic links followed, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// Whether `target` is `file`: the same name, as written or with the links of both resolved,
// or the same device and inode.
bool same_file(const std::string& target, const std::string& file) {
  namespace fs = std::filesystem;
  fs::path a = fs::path(target).lexically_normal();
  fs::path b = fs::path(file).lexically_normal();
  if (a == b) return true;
  std::error_code error;
  fs::path resolved_a = fs::weakly_canonical(a, error);
  if (error) resolved_a = a;
  fs::path resolved_b = fs::weakly_canonical(b, error);
  if (error) resolved_b = b;
  if (resolved_a == resolved_b) return true;
  platform::FileIdentity identity_a;
  platform::FileIdentity identity_b;
  return platform::file_identity(target, &identity_a) &&
         platform::file_identity(file, &identity_b) && identity_a == identity_b;
}

// The guarded file that `target` is, or nullptr.
const GuardedFile* guarded_file(const std::string& target,
                                const std::vector<GuardedFile>& guarded) {
  for (const GuardedFile& file : guarded) {
    if (same_file(target, file.path)) return &file;
  }
  return nullptr;
}

// The first line of a file for a message: at most 40 bytes, other than printable ASCII shown
// as \xNN (the first line of a database file holds zero bytes).
std::string shown_line(const std::string& line) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  if (line.size() > kShown) out += "...";
  return out;
}

// Why the existing regular file `path` is not one this monitor wrote, or empty when it is.
std::string foreign_content(const std::string& path) {
  std::string text;
  std::string why;
  if (!platform::read_file_start(path, 256, &text, &why)) return "it cannot be read: " + why;
  std::string line = text.substr(0, text.find('\n'));
  if (line == kMetricsFirstLine || line.starts_with("# HELP sentrel_")) return {};
  if (text.empty()) return "it is an empty file, not a metrics file this monitor wrote";
  return "it is not a metrics file this monitor wrote (its first line is \"" + shown_line(line) +
         "\")";
}

}  // namespace

std::vector<GuardedFile> guarded_files(const std::string& database_path,
                                       const std::string& settings_path) {
  std::vector<std::string> names = {database_path};
  std::error_code error;
  std::string resolved = std::filesystem::weakly_canonical(database_path, error).string();
  // SQLite names its files after the database's own file, its links resolved.
  if (!error && resolved != database_path) names.push_back(resolved);
  std::vector<GuardedFile> guarded;
  for (const std::string& name : names) {
    guarded.push_back({name, "the monitoring database"});
    guarded.push_back({name + "-wal", "the monitoring database's log"});
    guarded.push_back({name + "-shm", "the monitoring database's shared-memory file"});
    guarded.push_back({name + "-journal", "the monitoring database's journal"});
  }
  guarded.push_back({settings_path, "the settings file"});
  return guarded;
}

std::string metrics_target(const std::string& path, std::string* why) {
  namespace fs = std::filesystem;
  fs::path at = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(at, error);
    if (!fs::is_symlink(status)) return at.lexically_normal().string();
    fs::path next = fs::read_symlink(at, error);
    if (error) {
      *why = "the link " + at.string() + " cannot be read: " + error.message();
      return {};
    }
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  *why = "its symbolic links go round in a loop";
  return {};
}

std::string metrics_file_problem(const std::string& path,
                                 const std::vector<GuardedFile>& guarded) {
  std::string why;
  std::string target = metrics_target(path, &why);
  if (target.empty()) return path + ": " + why;
  std::string subject = target == path ? path : path + " (a link to " + target + ")";
  if (const GuardedFile* file = guarded_file(target, guarded))
    return subject + " is " + file->what + " " + file->path;
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(target, error);
  // Missing: the first write makes it (a missing directory is said at that write).
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error) return subject + " cannot be examined: " + error.message();
  if (!std::filesystem::is_regular_file(status)) return subject + " is not a regular file";
  std::string foreign = foreign_content(target);
  return foreign.empty() ? std::string() : subject + ": " + foreign;
}

bool MetricsFile::write(const CycleFigures& figures) {
  try {
    return write_text(metrics_text(figures, alert_counts()));
  } catch (...) {
    complain("out of memory");
    return false;
  }
}

bool MetricsFile::write_text(const std::string& text) {
  try {
    std::string why;
    std::string target = metrics_target(path_, &why);
    if (target.empty()) {
      complain(why);
      return false;
    }
    if (const GuardedFile* file = guarded_file(target, guarded_)) {
      complain(target + " is " + file->what);
      return false;
    }
    if (file_name_of(target).empty()) {
      complain("the path names a directory");
      return false;
    }
    // Written beside it and renamed over it: the collector never reads half a file.
    if (!platform::replace_file(target, text, &why)) {
      complain(why);
      return false;
    }
    complained_ = false;
    return true;
  } catch (...) {
    complain("out of memory");
    return false;
  }
}

void MetricsFile::complain(const std::string& why) {
  if (complained_) return;
  complained_ = true;
  // One line until a write succeeds again; the monitor goes on without the file.
  std::cerr << "metrics file " << path_ << " could not be written: " << why << std::endl;
}
