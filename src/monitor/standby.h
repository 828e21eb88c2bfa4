// One monitor active on a monitoring database file, the others standing by: two sentrel
// processes on one file (the service and a run by hand) would both check and both page.
//
// The rule is a lock (platform/file_lock.h) on a file of the monitor's own beside the
// database, its name and kMonitorLockSuffix ("monitor.db-monitor"), which the system
// releases when the holder ends however it ends (a crash, SIGKILL): no stale rule survives
// its monitor. Never the database, its -wal or -shm: SQLite takes and drops its own locks on
// those as it works, and a lock of ours among them would either block SQLite or be dropped
// by it.
//
// The file's text names the holder: its monitor_name, process id, since when it holds the
// lock and its heartbeat (the start of its latest cycle), which a standby shows and reports.
// The file stays when the monitor ends: removing it while another monitor has it open and is
// about to lock it would let that one lock a file no longer in the directory while a third
// makes a new one, and both check. A file left behind is harmless: its lock is free, and its
// text names the last holder, whom the next monitor reports having taken over from.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_lock.h"

inline constexpr char kMonitorLockSuffix[] = "-monitor";

enum class Watch {
  kActive,   // this monitor checks now
  kStopped,  // a key or a stop signal ended the standby
};

// The lock of the active monitor, held while it lives.
class ActiveMonitor {
 public:
  // Writes the start of a cycle in the lock file. A write that fails is said once on
  // standard error and the monitor goes on. Never throws but std::bad_alloc.
  void heartbeat();

 private:
  friend Watch take_the_watch(const std::string&, const std::string&, const std::string&, int,
                              ActiveMonitor*);
  platform::FileLock lock_;
  std::string path_;      // "" when the monitor runs without the lock (it could not be had)
  std::string identity_;  // the text's first lines: name, process id, since
  bool write_failed_ = false;
};

// Makes this monitor the active one on the database file `database_path` (`shown_name` in
// what it says). While another process holds the lock it stands by: the console shows one
// line (which monitor is active and since when), written again only when that changes; it
// tries again every `renew_ms`; a key or a stop signal ends it (kStopped). When it takes the
// lock after standing by it says on standard error whom it took over from and how long the
// farm went unwatched. A lock file that cannot be opened is said on standard error and the
// monitor runs without it, as an active: a monitor that will not check is worse than two.
// `monitor_name` "" is the host name and the process id. Never throws but std::bad_alloc.
Watch take_the_watch(const std::string& shown_name, const std::string& database_path,
                     const std::string& monitor_name, int renew_ms, ActiveMonitor* active);

// What a lock file's text says of its holder.
struct LockHolder {
  std::string name;
  unsigned long pid = 0;
  std::int64_t since_ms = 0;      // Unix milliseconds
  std::int64_t heartbeat_ms = 0;  // Unix milliseconds; 0 when none was written
};
// Reads the text; false when it does not name a holder (empty, cut short, another file's).
bool parse_lock_text(const std::string& text, LockHolder* holder);
// The line a standby shows for `holder` of the database `shown_name`, e.g.
// "standing by: monitor.db is watched by mail-host:1234 since Thu Dec 31 00:55:12 2026".
std::string standby_line(const std::string& shown_name, const LockHolder* holder);
