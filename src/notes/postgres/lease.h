// The lease of a monitoring database on PostgreSQL: which monitor is active. One row of the
// table sentrel_lease per lease holds the holder's name, an epoch that only grows (each
// acquisition takes the next one) and an expiry. The expiry is judged by the database's clock
// alone (clock_timestamp() in the statements), never by a monitor's.
//
// - try_acquire takes a lease that has expired (or was never held) with the next epoch; a
//   lease that has not expired is never taken.
// - renew moves the expiry to lease_ms from now, only while the epoch is still ours.
// - fence, inside another transaction (on any connection to the database), fails that
//   transaction unless the epoch is current and unexpired. It locks the lease row (FOR KEY
//   SHARE) until that transaction ends, and a take-over locks it FOR UPDATE first, so a
//   write fenced with epoch E always commits before epoch E + 1 begins: a monitor whose
//   epoch is no longer current writes nothing. Renewals (a plain UPDATE) never wait for
//   fenced writes, nor they for a renewal. (In a REPEATABLE READ transaction a fence may
//   also fail as a serialization failure, kDatabaseBusy: refused all the same.)
// - deadline: what no database can fence (running a page) the active stops by its own
//   monotonic clock: lease_ms less a margin (a fifth of it) after the start of its last
//   successful renew or acquisition. The database set the expiry later than that start, so
//   the deadline passes before any standby can take the lease, whatever became of the
//   connection meanwhile (the database's clock must not be stepped: NTP slews it).
//
// Threads: try_acquire, renew, release and read use the lease's connection, so one thread at
// a time makes them (the renewing one); held, epoch, deadline_ms, may_act and fence may be
// called from any thread at any time.
#pragma once

#include <cstdint>
#include <string>

#include "notes/postgres/connection.h"
#include "platform/thread_annotations.h"

namespace notes_postgres {

struct LeaseState {
  std::string holder;  // "" when the lease was never held
  std::int64_t epoch = 0;  // 0 when it was never held
  // By the database's clock: when the holder took it (Unix milliseconds), and how long it
  // has left (<= 0: expired that long ago).
  std::int64_t acquired_at_ms = 0;
  std::int64_t expires_in_ms = 0;
};

struct Acquisition {
  bool acquired = false;
  // The lease as it stands after the attempt: ours when acquired, the active's otherwise.
  LeaseState state;
  // When acquired: whom it was taken from ("" for the first holder), and how long it had
  // stood expired, the time the farm went unwatched (0 for the first holder).
  std::string previous_holder;
  std::int64_t unwatched_ms = 0;
};

class Lease {
 public:
  // The lease `name` of the database that `connection` reaches, for the monitor `holder`.
  // `connection` must outlive the lease.
  Lease(Connection& connection, std::string name, std::string holder, int lease_ms);

  // Makes the lease table and the fence's function unless they exist.
  static void create_schema(Connection& connection);

  // The part of lease_ms that the active's deadline keeps in hand.
  static int margin_ms(int lease_ms) { return lease_ms / 5; }

  // The lease as the database has it now.
  LeaseState read();
  // Takes the lease when it has expired. A standby calls it once per renew period: while the
  // lease runs it costs one read. Throws the connection's errors.
  Acquisition try_acquire();
  // Renews a held lease: true when renewed (the deadline moves on), false when the epoch is
  // no longer ours (then the lease is no longer held). Throws the connection's errors; the
  // deadline then stays where it was.
  bool renew();
  // Ends a held lease now, so that a standby takes over at its next try (a monitor that
  // stops in order). Throws the connection's errors.
  void release();

  bool held() const;
  std::int64_t epoch() const;  // 0 unless held
  const std::string& holder() const { return holder_; }
  const std::string& name() const { return name_; }
  int lease_ms() const { return lease_ms_; }
  // The active's deadline in platform::monotonic_ms() (0 unless held), and whether it is
  // still ahead: past it the monitor checks and pages nothing.
  std::int64_t deadline_ms() const;
  bool may_act() const;

  // Within `transaction`: throws kLeaseNotHeld and leaves the transaction failed (the server
  // refuses its COMMIT) unless this lease's epoch is current, ours and unexpired.
  void fence(Transaction& transaction) const;
  static void fence(Transaction& transaction, const std::string& name, const std::string& holder,
                    std::int64_t epoch);
  // The same fence sent ahead on the transaction's connection (Connection::send): it fails
  // the statement that next waits on it, and the transaction with it.
  void send_fence(Transaction& transaction) const;

 private:
  void hold(std::int64_t epoch, std::int64_t started_ms) EXCLUDES(mutex_);

  Connection& connection_;
  const std::string name_;
  const std::string holder_;
  const int lease_ms_;

  mutable platform::Mutex mutex_;
  std::int64_t epoch_ GUARDED_BY(mutex_) = 0;
  std::int64_t deadline_ms_ GUARDED_BY(mutex_) = 0;
};

// The options of a connection that a monitor with `lease_ms` uses for its lease and its
// writes: a dead path noticed within half the lease (3 s at the least, as keepalives count
// in whole seconds), a statement bounded by a fifth of it,
// so that a hung renew fails and is tried again before the active's deadline.
ConnectionOptions lease_connection_options(std::string conninfo, std::string label, int lease_ms);

// The default name of a monitor: the host name and the process id ("mon1:4242").
std::string default_monitor_name();

}  // namespace notes_postgres
