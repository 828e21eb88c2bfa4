#include "monitor/metrics_exposition.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace {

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
  std::vector<Sample> up, response, status, value, known, target;
  for (const ServerFigures& server : figures.servers) {
    Labels labels = {{"server", server.name}};
    up.push_back({labels, server.up ? 1.0 : 0.0});
    if (server.response_ms) response.push_back({labels, *server.response_ms});
    if (server.status) status.push_back({labels, *server.status});
    for (const StatisticFigures& statistic : server.statistics) {
      Labels statistic_labels = {
          {"server", server.name}, {"statistic", statistic.name}, {"compare", statistic.compare}};
      if (statistic.value) value.push_back({statistic_labels, *statistic.value});
      if (statistic.known) known.push_back({statistic_labels, *statistic.known ? 1.0 : 0.0});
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
  write_family(out, "sentrel_statistic_known", "gauge",
               "Whether the server knew the statistic at its last check (1) or answered without "
               "a value (0: unknown, no sentrel_statistic_value).",
               known);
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
