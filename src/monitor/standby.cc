#include "monitor/standby.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/processors.h"
#include "platform/stop_signals.h"

namespace {

constexpr std::size_t kLockTextLimit = 4096;
constexpr std::uint32_t kStopCheckMs = 100;  // how soon a standby sees a key

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The lock file of the database file at `database_path`: named after the file itself, its
// links resolved, so that two monitors reaching it by different paths meet on one lock.
std::string lock_path_of(const std::string& database_path) {
  std::error_code error;
  std::string resolved = std::filesystem::weakly_canonical(database_path, error).string();
  return (error ? database_path : resolved) + kMonitorLockSuffix;
}

bool read_number(std::string_view text, std::int64_t* number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return error == std::errc() && end == text.data() + text.size();
}

std::string local_time_text(std::int64_t unix_ms) {
  std::tm when = platform::local_time(static_cast<std::time_t>(unix_ms / 1000));
  char text[64];
  if (std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &when) == 0) return "?";
  return text;
}

// "mail-host:1234"; a name of the administrator's with its process: "mon east (process 1234)".
std::string holder_text(const LockHolder& holder) {
  std::string pid = std::to_string(holder.pid);
  if (holder.name.ends_with(":" + pid)) return holder.name;
  return holder.name + " (process " + pid + ")";
}

std::optional<LockHolder> read_holder(const std::string& path) {
  std::string text, why;
  if (!platform::read_file_start(path, kLockTextLimit, &text, &why)) return std::nullopt;
  LockHolder holder;
  if (!parse_lock_text(text, &holder)) return std::nullopt;
  return holder;
}

// Waits `ms`, looking for a key and a stop signal; true when one came.
bool stopped_within(std::int64_t ms) {
  const std::int64_t end = platform::monotonic_ms() + ms;
  for (;;) {
    if (platform::stop_requested() || platform::key_pressed()) return true;
    std::int64_t left = end - platform::monotonic_ms();
    if (left <= 0) return false;
    if (platform::pause_ms(static_cast<std::uint32_t>(std::min<std::int64_t>(left, kStopCheckMs))))
      return true;
  }
}

std::string seconds_text(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                static_cast<double>(std::max<std::int64_t>(ms, 0)) / 1000);
  return text;
}

}  // namespace

bool parse_lock_text(const std::string& text, LockHolder* holder) {
  LockHolder read;
  bool named = false, numbered = false, dated = false;
  std::istringstream lines(text);
  std::string line;
  // Only whole lines count: a text being written over a longer one may end in the old one's.
  while (std::getline(lines, line) && !lines.eof()) {
    std::string_view view = line;
    std::int64_t number = 0;
    if (view.starts_with("monitor ")) {
      read.name = line.substr(8);
      named = !read.name.empty();
    } else if (view.starts_with("pid ") && read_number(view.substr(4), &number) && number > 0) {
      read.pid = static_cast<unsigned long>(number);
      numbered = true;
    } else if (view.starts_with("since ") && read_number(view.substr(6), &number)) {
      read.since_ms = number;
      dated = true;
    } else if (view.starts_with("heartbeat ") && read_number(view.substr(10), &number)) {
      read.heartbeat_ms = number;
    }
  }
  if (!named || !numbered || !dated) return false;
  *holder = read;
  return true;
}

std::string standby_line(const std::string& shown_name, const LockHolder* holder) {
  std::string line = "standing by: " + shown_name + " is watched by ";
  if (!holder) return line + "another monitor, which has not named itself yet";
  return line + holder_text(*holder) + " since " + local_time_text(holder->since_ms);
}

void ActiveMonitor::heartbeat() {
  if (path_.empty()) return;
  std::string why;
  if (lock_.write(identity_ + "heartbeat " + std::to_string(wall_ms()) + "\n", &why)) return;
  if (write_failed_) return;
  write_failed_ = true;
  std::cerr << "sentrel: cannot write " << path_ << " (" << why
            << "): a monitor standing by cannot tell when this one last checked" << std::endl;
}

Watch take_the_watch(const std::string& shown_name, const std::string& database_path,
                     const std::string& monitor_name, int renew_ms, ActiveMonitor* active) {
  const std::string path = lock_path_of(database_path);
  std::optional<LockHolder> last_holder;  // the holder as last seen while it held the lock
  std::optional<std::string> shown_line;
  std::int64_t last_seen_held_ms = 0;
  for (;;) {
    std::string why;
    platform::FileLock::Outcome outcome = active->lock_.try_lock(path, &why);
    if (outcome == platform::FileLock::Outcome::kFailed) {
      std::cerr << "sentrel: cannot lock " << path << " (" << why
                << "): this monitor checks without standing by for another" << std::endl;
      return Watch::kActive;
    }
    if (outcome == platform::FileLock::Outcome::kTaken) break;
    last_seen_held_ms = wall_ms();
    std::optional<LockHolder> holder = read_holder(path);
    if (holder) last_holder = holder;
    std::string line = standby_line(shown_name, holder ? &*holder : nullptr);
    if (line != shown_line) {
      platform::clear_console();
      std::cout << line << std::endl;
      shown_line = line;
    }
    if (stopped_within(renew_ms)) return Watch::kStopped;
  }
  // Ours: the text the last holder left (if it left any) says whom this one takes over from.
  std::optional<LockHolder> previous = read_holder(path);
  if (!previous) previous = last_holder;
  const std::int64_t now = wall_ms();
  const unsigned long pid = platform::current_process_id();
  const std::string name =
      monitor_name.empty() ? platform::host_name() + ":" + std::to_string(pid) : monitor_name;
  active->path_ = path;
  active->identity_ =
      "monitor " + name + "\npid " + std::to_string(pid) + "\nsince " + std::to_string(now) + "\n";
  active->heartbeat();
  if (shown_line) {
    // The lock fell free at some moment after the last try that found it held and after the
    // holder's last heartbeat: the later of the two bounds the time the farm went unwatched.
    std::int64_t from = last_seen_held_ms;
    if (previous) from = std::max(from, previous->heartbeat_ms);
    std::cerr << "sentrel: took over " << shown_name << " from "
              << (previous ? holder_text(*previous) : std::string("another monitor"))
              << "; the farm went unwatched for at most " << seconds_text(now - from)
              << " s (since its last heartbeat or the last try that found it held)" << std::endl;
  }
  return Watch::kActive;
}
