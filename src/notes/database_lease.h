// The lease of a monitoring database that several monitors share: which one of them is
// active. A database kept in PostgreSQL has one (docs/high-availability.md); a database in a
// file has none (one machine's file lock decides there, monitor/standby.h).
//
// While a monitor holds a lease of its database, every write of the layer to that database
// (a document's store, a page record, a mark of pages done) is fenced: its transaction fails
// with kLeaseNotHeld, and nothing of it is written, unless the lease's epoch is still the
// current one, this monitor's and unexpired by the database's clock. A monitor that never took
// the lease writes unfenced (the administrator's tools).
//
// Threads: try_acquire, renew, release and read use the lease's own connection, one thread at
// a time; held, epoch, deadline_ms and may_act may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "notes/notes.h"

struct LeaseHolding {
  std::string holder;             // "" when the lease was never held
  std::int64_t epoch = 0;         // 0 when it was never held
  std::int64_t acquired_at_ms = 0;  // Unix milliseconds, by the database's clock
  std::int64_t expires_in_ms = 0;   // <= 0: expired that long ago
};

struct LeaseAttempt {
  bool acquired = false;
  LeaseHolding state;  // ours when acquired, the active's otherwise
  // When acquired: whom it was taken from ("" for the first holder) and how long it had
  // stood expired (the time the farm went unwatched).
  std::string previous_holder;
  std::int64_t unwatched_ms = 0;
};

class DatabaseLease {
 public:
  virtual ~DatabaseLease() = default;
  // The lease as the database has it now. Throws kDatabaseUnreachable, kDatabaseFailure.
  virtual LeaseHolding read() = 0;
  // Takes the lease when it has expired (one read while it runs). Throws as read.
  virtual LeaseAttempt try_acquire() = 0;
  // Renews a held lease: false when the epoch is no longer ours. Throws as read; the
  // deadline then stays where it was.
  virtual bool renew() = 0;
  // Ends a held lease now. Throws as read.
  virtual void release() = 0;
  virtual std::int64_t epoch() const = 0;  // 0 unless held
  // The deadline by this process's monotonic clock (platform::monotonic_ms) before which the
  // lease surely runs, and whether it is still ahead: past it the holder acts no more.
  virtual std::int64_t deadline_ms() const = 0;
  virtual bool may_act() const = 0;
  virtual int lease_ms() const = 0;
};

// The lease of the found database (find_database) for the monitor `holder`, or null for a
// database that has none (a file). Makes the lease's table in the database if it lacks it.
// From then on every write of the layer to the database is fenced by it (see above), until
// the lease ends. Throws kDatabaseUnreachable, kDatabaseFailure, kSessionNotStarted.
std::unique_ptr<DatabaseLease> open_database_lease(LNDatabase& database, const std::string& holder,
                                                   int lease_ms);
