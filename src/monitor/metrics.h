// The metrics file: after every cycle, the figures of its servers and statistics in the
// Prometheus text exposition format (version 0.0.4), for node_exporter's textfile collector
// or any other reader of that format.
//
// The cycle records each server from its server document right after storing it
// (record_server), then, at the end of the cycle, writes the file (MetricsFile::write). One
// server name gives one set of series: when two documents name the same server, the first
// recorded (the first in view order) wins and the later ones are left out of the series (they
// still count as checked).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "notes/notes.h"

// One statistic of a server as the document configures it and the last check recorded it.
struct StatisticFigures {
  std::string name;              // "stat_name"
  std::string compare;           // "stat_compare", as written (">", "<" or anything else)
  std::optional<double> target;  // "stat_value"; absent when it is not a number
  std::optional<double> value;   // the whole number recorded; absent when none was
};

struct ServerFigures {
  std::string name;                   // "server"
  bool up = false;                    // status "1" (answered) or "66" (statistic alert)
  std::optional<double> status;       // the status code; absent when it is not a number
  std::optional<double> response_ms;  // absent while the server does not answer
  std::vector<StatisticFigures> statistics;
};

// The figures of one cycle.
struct CycleFigures {
  std::vector<ServerFigures> servers;  // one per server name, in the order recorded
  std::int64_t servers_checked = 0;    // every record_server call, duplicates included
  double duration_seconds = 0;         // set by the cycle when it ends
  double completed_at_seconds = 0;     // seconds since 1970-01-01T00:00:00Z, when it ended
};

// Records the server of the open server document `document` into `figures`: its name,
// whether it is up, its status and response time, and its statistics (in the document's
// order, up to the first that lacks a name, target or comparison, as the statistic check
// reads them; a statistic that repeats an earlier one's name and comparison is left out). A
// statistic's value is the one the last check recorded in "stat_result"; only a server that
// is up has values (a down server's "stat_result" is a cycle old). A document without a
// "server" item counts as checked and gives no series. Never throws: an item that cannot be
// read is left out.
void record_server(CycleFigures& figures, LNDocument document);

// The first line of every metrics text: a comment, which readers of the format skip, that
// marks a file as this monitor's own, so that only such a file is ever replaced.
constexpr const char* kMetricsFirstLine = "# sentrel metrics, rewritten after each check cycle";

// The exposition text of the cycle's figures and the alert counts since the monitor started.
// Families without a sample are left out; every line ends with a line feed. Never throws but
// std::bad_alloc.
std::string metrics_text(const CycleFigures& figures, const AlertCounts& alerts);

// `value` as the format writes numbers, whatever the locale: the shortest decimal form that
// reads back as the same double ("42", "0.125", "1e+21"), "NaN", "+Inf" or "-Inf".
std::string metrics_number(double value);

// A label value as the format quotes it (without the quotes): backslash, double quote and
// line feed escaped as \\, \" and \n; bytes that are not UTF-8 replaced by U+FFFD, since a
// reader refuses the whole file for one such label.
std::string metrics_label_value(const std::string& text);

// A file that the metrics file must never be (the database, its log files, the settings
// file), with what it is in words ("the monitoring database").
struct GuardedFile {
  std::string path;
  std::string what;
};

// The guarded files of the monitoring database at `database_path` (the file itself and
// SQLite's files beside it: "-wal", "-shm", "-journal") and of the settings file.
std::vector<GuardedFile> guarded_files(const std::string& database_path,
                                       const std::string& settings_path);

// The file that writing the metrics file `path` replaces: `path` itself, or, when it is a
// symbolic link, the file it leads to (through every link; a relative link is taken from the
// link's directory), which need not exist yet. Empty, with *why set, when the links go round
// in a loop or one cannot be read. Never throws but std::bad_alloc.
std::string metrics_target(const std::string& path, std::string* why);

// Why `path` must not be the metrics file, or empty when it may be: the file it leads to is
// one of `guarded` (the same name, or the same device and inode: a hard link, a second
// name through a link of a directory), is not a regular file, cannot be read, or exists and
// does not begin with kMetricsFirstLine (or with "# HELP sentrel_", as the files of earlier
// versions of the monitor did). The monitor asks once, at start, before anything is touched.
// Never throws but std::bad_alloc.
std::string metrics_file_problem(const std::string& path, const std::vector<GuardedFile>& guarded);

// The metrics file at one path. Each write replaces the file whole: the text goes to a new
// file beside it (same directory, a hidden unique name that a textfile collector ignores,
// mode 0644), which is then renamed over it, so a reader sees the old file or the new one,
// never a part. When the path is a symbolic link, the file written is the one it leads to
// (the new file goes beside that one), so the link keeps working. Before each write the
// target is compared with the guarded files again (a link may have been turned meanwhile):
// a guarded file is never written. A write that fails says so once on standard error, and
// not again until a write has succeeded; it never throws and never stops the monitor.
class MetricsFile {
 public:
  explicit MetricsFile(std::string path, std::vector<GuardedFile> guarded = {})
      : path_(std::move(path)), guarded_(std::move(guarded)) {}

  // Writes metrics_text(figures, alert_counts()). Returns whether the file was replaced.
  bool write(const CycleFigures& figures);
  // Writes `text` as the file's content. Returns whether the file was replaced.
  bool write_text(const std::string& text);

  const std::string& path() const { return path_; }

 private:
  void complain(const std::string& why);

  std::string path_;
  std::vector<GuardedFile> guarded_;
  bool complained_ = false;
};
