#include "monitor/metrics_file.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "monitor/metrics_exposition.h"
#include "monitor/standby.h"
#include "platform/files.h"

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
    guarded.push_back({name + kMonitorLockSuffix, "the monitoring database's monitor lock"});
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

std::string metrics_file_problem(const std::string& path, const std::vector<GuardedFile>& guarded) {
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
  return replace([&](platform::FileReplacement& file, std::string* why) {
    return write_metrics(figures, alert_counts(),
                         [&](std::string_view piece) { return file.append(piece, why); });
  });
}

bool MetricsFile::write_text(const std::string& text) {
  return replace(
      [&](platform::FileReplacement& file, std::string* why) { return file.append(text, why); });
}

bool MetricsFile::replace(const Fill& fill) {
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
    // Written beside it and renamed over it once whole: the collector never reads half a
    // file. A failure on the way (or running out of memory) removes the new file, the old one
    // kept.
    platform::FileReplacement file;
    if (!file.open(target, &why) || !fill(file, &why) || !file.commit(&why)) {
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
