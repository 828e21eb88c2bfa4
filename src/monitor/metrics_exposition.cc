#include "monitor/metrics_exposition.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace {

// A label of a sample: its name and its value as the figures hold it (quoted on the way out).
struct Label {
  const char* name;
  const std::string& value;
};

// Where the text goes: gathered into a buffer that is handed on whenever it holds a piece's
// worth, so that the text is never all in memory at once. Once a piece has been refused the
// rest is dropped unmade.
class Sink {
 public:
  explicit Sink(const MetricsPieces& out) : out_(out) { buffer_.reserve(kMetricsPieceSize + 4096); }
  void add(std::string_view part) {
    if (failed_) return;
    buffer_.append(part);
  }
  void add(char c) {
    if (!failed_) buffer_.push_back(c);
  }
  // Ends a line: the buffer goes on once it is full enough.
  void line_end() {
    add('\n');
    if (buffer_.size() >= kMetricsPieceSize) flush();
  }
  // Hands on what the buffer holds; false once a piece was refused.
  bool flush() {
    if (!failed_ && !buffer_.empty()) failed_ = !out_(buffer_);
    buffer_.clear();
    return !failed_;
  }

 private:
  const MetricsPieces& out_;
  std::string buffer_;
  bool failed_ = false;
};

// Appends one sample's line.
void write_sample(Sink& out, const char* name, std::initializer_list<Label> labels, double value) {
  out.add(name);
  if (labels.size() > 0) {
    out.add('{');
    bool first = true;
    for (const Label& label : labels) {
      if (!first) out.add(',');
      first = false;
      out.add(label.name);
      out.add("=\"");
      out.add(metrics_label_value(label.value));
      out.add('"');
    }
    out.add('}');
  }
  out.add(' ');
  out.add(metrics_number(value));
  out.line_end();
}

// One family: its # HELP and # TYPE lines and its samples, all together as the format wants.
// `samples(sample)` calls sample(labels, value) for each, in order, straight into the text
// (no copy of the figures on the way, whatever their number); a family that gives none is
// left out, its two lines written only before its first sample.
template <typename Samples>
void write_family(Sink& out, const char* name, const char* type, const char* help,
                  const Samples& samples) {
  bool any = false;
  samples([&](std::initializer_list<Label> labels, double value) {
    if (!any) {
      any = true;
      out.add("# HELP ");
      out.add(name);
      out.add(' ');
      out.add(help);
      out.add("\n# TYPE ");
      out.add(name);
      out.add(' ');
      out.add(type);
      out.line_end();
    }
    write_sample(out, name, labels, value);
  });
}

// A family of one sample without labels.
void write_single(Sink& out, const char* name, const char* type, const char* help, double value) {
  write_family(out, name, type, help, [&](const auto& sample) { sample({}, value); });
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

namespace {

void write_text(Sink& out, const CycleFigures& figures, const AlertCounts& alerts) {
  const auto& servers = figures.servers;
  // A comment the format ignores: it tells the monitor's own file from any other at start.
  out.add(kMetricsFirstLine);
  out.line_end();
  write_family(out, "sentrel_server_up", "gauge",
               "Whether the server answered its last check (1) or not (0).",
               [&](const auto& sample) {
                 for (const ServerFigures& server : servers)
                   sample({{"server", server.name}}, server.up ? 1.0 : 0.0);
               });
  write_family(out, "sentrel_server_response_milliseconds", "gauge",
               "How long the server took to answer its last check, in milliseconds.",
               [&](const auto& sample) {
                 for (const ServerFigures& server : servers)
                   if (server.response_ms) sample({{"server", server.name}}, *server.response_ms);
               });
  write_family(out, "sentrel_server_status", "gauge",
               "The status code of the server document (1 answered, 66 statistic alert, 99 not "
               "answering).",
               [&](const auto& sample) {
                 for (const ServerFigures& server : servers)
                   if (server.status) sample({{"server", server.name}}, *server.status);
               });
  // Each statistic of each server, with `figure` its value or its target.
  auto statistics = [&](std::optional<double> StatisticFigures::*figure) {
    return [&servers, figure](const auto& sample) {
      for (const ServerFigures& server : servers)
        for (const StatisticFigures& statistic : server.statistics)
          if (statistic.*figure)
            sample({{"server", server.name},
                    {"statistic", statistic.name},
                    {"compare", statistic.compare}},
                   *(statistic.*figure));
    };
  };
  write_family(out, "sentrel_statistic_value", "gauge",
               "The whole-number value of the statistic at the server's last check.",
               statistics(&StatisticFigures::value));
  write_family(out, "sentrel_statistic_known", "gauge",
               "Whether the server knew the statistic at its last check (1) or answered without "
               "a value (0: unknown, no sentrel_statistic_value).",
               [&](const auto& sample) {
                 for (const ServerFigures& server : servers)
                   for (const StatisticFigures& statistic : server.statistics)
                     if (statistic.known)
                       sample({{"server", server.name},
                               {"statistic", statistic.name},
                               {"compare", statistic.compare}},
                              *statistic.known ? 1.0 : 0.0);
               });
  write_family(out, "sentrel_statistic_target", "gauge",
               "The target that the statistic is compared with.",
               statistics(&StatisticFigures::target));
  write_single(out, "sentrel_cycle_duration_seconds", "gauge",
               "How long the last check cycle took, in seconds.", figures.duration_seconds);
  write_single(out, "sentrel_cycle_servers_checked", "gauge",
               "The server documents checked in the last cycle.",
               static_cast<double>(figures.servers_checked));
  write_single(out, "sentrel_cycle_last_completed_timestamp_seconds", "gauge",
               "When the last check cycle ended, in seconds since 1970-01-01T00:00:00Z.",
               figures.completed_at_seconds);
  write_single(out, "sentrel_alerts_raised_total", "counter",
               "Alerts raised since the monitor started.", static_cast<double>(alerts.raised));
  write_single(out, "sentrel_alerts_failed_total", "counter",
               "Alerts that could not be completed since the monitor started.",
               static_cast<double>(alerts.failed));
}

}  // namespace

bool write_metrics(const CycleFigures& figures, const AlertCounts& alerts,
                   const MetricsPieces& out) {
  Sink sink(out);
  write_text(sink, figures, alerts);
  return sink.flush();
}

std::string metrics_text(const CycleFigures& figures, const AlertCounts& alerts) {
  // Counted first, so that the string is made its exact size at once and never holds an old
  // and a new buffer together.
  std::size_t size = 0;
  write_metrics(figures, alerts, [&](std::string_view piece) {
    size += piece.size();
    return true;
  });
  std::string text;
  text.reserve(size);
  write_metrics(figures, alerts, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}
