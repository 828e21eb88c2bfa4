#include "monitor/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>

#include "monitor/checks_ahead.h"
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
  auto list = [](const auto& optional) { return optional ? &*optional : nullptr; };
  std::size_t listed =
      listed_statistics(list(lists.names), list(lists.targets), list(lists.comparisons), true)
          .size();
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

  std::string out;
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

// The directory part and the name part of `path`.
std::pair<std::string, std::string> split_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Writes all of `text` to `fd`; false with errno set on failure.
bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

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
    auto [directory, name] = split_path(path_);
    if (name.empty()) {
      complain("the path names a directory");
      return false;
    }
    // Hidden, and not ending in the collector's suffix: a reader of the directory skips it.
    std::string temporary = (directory == "/" ? "" : directory) + "/." + name + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
      complain(std::strerror(errno));
      return false;
    }
    bool written = fchmod(fd, 0644) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && written) {
      written = false;
      saved = errno;
    }
    if (written && rename(temporary.c_str(), path_.c_str()) != 0) {
      written = false;
      saved = errno;
    }
    if (!written) {
      unlink(temporary.c_str());
      complain(std::strerror(saved));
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
