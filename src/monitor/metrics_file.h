// The metrics file on disk: the files it must never be, and its writes, each of which
// replaces it whole.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "monitor/metrics_figures.h"
#include "platform/files.h"

// A file that the metrics file must never be (the database, its log files, the settings
// file), with what it is in words ("the monitoring database").
struct GuardedFile {
  std::string path;
  std::string what;
};

// The guarded files of the monitoring database at `database_path` (the file itself, SQLite's
// files beside it: "-wal", "-shm", "-journal", and the monitor lock) and of the settings file.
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

  // Writes metrics_text(figures, alert_counts()), made and written a piece at a time (the
  // text is never held whole). Returns whether the file was replaced.
  bool write(const CycleFigures& figures);
  // Writes `text` as the file's content. Returns whether the file was replaced.
  bool write_text(const std::string& text);

  const std::string& path() const { return path_; }

 private:
  // Puts the new file's content in it; false with *why set when a write failed.
  using Fill = std::function<bool(platform::FileReplacement& file, std::string* why)>;
  // Replaces the file with what `fill` writes, or says why it could not.
  bool replace(const Fill& fill);
  void complain(const std::string& why);

  std::string path_;
  std::vector<GuardedFile> guarded_;
  bool complained_ = false;
};
