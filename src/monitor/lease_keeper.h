// One monitor active on a monitoring database that several share (a database kept in
// PostgreSQL, notes/database_lease.h): the lease's monitor side.
//
// A standby reads the lease once per renew period and shows one console line (which monitor
// is active and since when), written again only when that changes; a key or a stop signal
// ends the wait. When the lease has expired it takes it with the next epoch, says on standard
// error whom it took over from and how long the farm went unwatched, and the monitor begins a
// cycle at once. The active renews the lease on a thread of its own, every renew period,
// whatever its cycle is doing (a long check, a store waiting for a lock, an agent running):
// the lease's connection is its own.
//
// The monitor acts (checks, stores, pages) only while may_act(): the lease is held and its
// deadline by this process's monotonic clock is ahead. A monitor that could not renew for
// lease_ms less the margin stops before any standby can take the lease; one that learns that
// another holds it (a renew refused, a write fenced) stands by again (stand_down).
//
// With a single monitor none of this shows: it takes the lease at once, silently, and the
// console is that of a monitor on a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "monitor/standby.h"
#include "notes/database_lease.h"
#include "platform/thread_annotations.h"

class LeaseKeeper {
 public:
  // `lease` of the database shown as `shown_name`, read or renewed every `renew_ms`.
  LeaseKeeper(std::unique_ptr<DatabaseLease> lease, std::string shown_name, int renew_ms);
  // Stops renewing and ends a lease still held, so that a standby takes over at once.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Stands by until the lease is this monitor's (kActive, renewed from then on) or a key or a
  // stop signal came (kStopped). Never throws but std::bad_alloc: a database out of reach is
  // said once and tried again each period.
  Watch take_the_watch();
  // The monitor acts no more: says why once on standard error (`why`), stops renewing, and
  // lets the next take_the_watch stand by.
  void stand_down(const std::string& why);
  bool may_act() const { return lease_->may_act(); }
  std::int64_t epoch() const { return lease_->epoch(); }

 private:
  void renew_until_stopped() EXCLUDES(mutex_);
  void stop_renewing() EXCLUDES(mutex_);

  std::unique_ptr<DatabaseLease> lease_;
  const std::string shown_name_;
  const int renew_ms_;
  std::thread renewer_;
  platform::Mutex mutex_;
  platform::CondVar changed_{mutex_};
  bool stop_ GUARDED_BY(mutex_) = false;
  bool stood_by_ = false;  // this monitor has stood by for another at least once
};

// The line a standby shows: "standing by: monitor.db is watched by mon-east since Thu Dec 31
// 00:55:12 2026"; a lease never held or expired: "... waits for its lease".
std::string lease_standby_line(const std::string& shown_name, const LeaseHolding& holding);
