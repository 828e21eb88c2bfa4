/*
 * Keeps one lease as a row in PostgreSQL and a local copy of its epoch and deadline, so that most
 * questions about it are answered without the database. try_acquire and renew change the row first
 * and then record the result through hold; a refused renew and release set the copy back to zero,
 * which stands for not held. The copy is guarded by a mutex that is not kept during a database
 * call. create_schema has to have run before, as the statements need its table and the fences its
 * function.
 */
#include "notes/postgres/lease.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/clock.h"

namespace notes_postgres {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS sentrel_lease ("
    " name text PRIMARY KEY,"
    " holder text,"
    " epoch bigint NOT NULL DEFAULT 0 CHECK (epoch >= 0),"
    " acquired_at timestamptz,"
    " renewed_at timestamptz,"
    " expires_at timestamptz)";

// Raises kFenceSqlstate unless the epoch is current, the holder's and unexpired; keeps the
// row locked FOR KEY SHARE to the end of the caller's transaction, which a take-over's FOR
// UPDATE waits for.
constexpr const char* kCreateFence =
    "CREATE OR REPLACE FUNCTION sentrel_fence(lease_name text, lease_holder text,"
    " lease_epoch bigint) RETURNS void LANGUAGE plpgsql AS $fence$\n"
    "BEGIN\n"
    "  PERFORM 1 FROM sentrel_lease\n"
    "    WHERE name = lease_name AND holder = lease_holder AND epoch = lease_epoch\n"
    "      AND expires_at > clock_timestamp()\n"
    "    FOR KEY SHARE;\n"
    "  IF NOT FOUND THEN\n"
    "    RAISE EXCEPTION 'the lease % is not held by % at epoch %', lease_name, lease_holder,\n"
    "      lease_epoch USING ERRCODE = 'SL001';\n"
    "  END IF;\n"
    "END\n"
    "$fence$";

// The lease's state by the database's clock; FOR UPDATE is appended to lock it.
constexpr const char* kSelectState =
    "SELECT coalesce(l.holder, ''), l.epoch,"
    " coalesce((extract(epoch FROM l.acquired_at) * 1000)::bigint, 0),"
    " coalesce((extract(epoch FROM l.expires_at - c.t) * 1000)::bigint, 0)"
    " FROM sentrel_lease l, (SELECT clock_timestamp() AS t) c WHERE l.name = $1";

// Tests neither holder nor expiry, so it may run only where the row is already locked and found
// expired. The epoch grows even when a holder retakes its own lapsed lease, which shuts out writes
// fenced with its earlier epoch.
constexpr const char* kTake =
    "UPDATE sentrel_lease l SET holder = $2, epoch = l.epoch + 1, acquired_at = c.t,"
    " renewed_at = c.t, expires_at = c.t + $3::double precision * interval '1 millisecond'"
    " FROM (SELECT clock_timestamp() AS t) c WHERE l.name = $1"
    " RETURNING l.epoch, (extract(epoch FROM l.acquired_at) * 1000)::bigint";

// The expiry is not tested: a lapsed lease that nobody took is renewed under the same epoch, while
// a take-over has changed the epoch and leaves no row to match. No key column changes, so the
// update's row lock does not conflict with a fence's FOR KEY SHARE.
constexpr const char* kRenew =
    "UPDATE sentrel_lease l SET renewed_at = c.t,"
    " expires_at = c.t + $4::double precision * interval '1 millisecond'"
    " FROM (SELECT clock_timestamp() AS t) c"
    " WHERE l.name = $1 AND l.holder = $2 AND l.epoch = $3";

// Holder and epoch stay in the row for the next acquisition to read. An expiry already past is not
// moved, or the unwatched time would be counted too short.
constexpr const char* kRelease =
    "UPDATE sentrel_lease SET expires_at = clock_timestamp()"
    " WHERE name = $1 AND holder = $2 AND epoch = $3 AND expires_at > clock_timestamp()";

// Reads the columns in the order kSelectState lists them. No row gives epoch 0, the same as a row
// never taken.
LeaseState state_of(const Result& result) {
  LeaseState state;
  if (result.rows() == 0) return state;
  state.holder = result.text(0, 0);
  state.epoch = result.integer(0, 1);
  state.acquired_at_ms = result.integer(0, 2);
  state.expires_in_ms = result.integer(0, 3);
  return state;
}

bool running(const LeaseState& state) { return state.epoch > 0 && state.expires_in_ms > 0; }

}  // namespace

Lease::Lease(Connection& connection, std::string name, std::string holder, int lease_ms)
    : connection_(connection),
      name_(std::move(name)),
      holder_(std::move(holder)),
      lease_ms_(lease_ms) {}

void Lease::create_schema(Connection& connection) {
  // An existing table is left as it is, while the function is replaced on each call.
  connection.exec(kCreateTable);
  connection.exec(kCreateFence);
}

LeaseState Lease::read() { return state_of(connection_.exec(kSelectState, {name_})); }

Acquisition Lease::try_acquire() {
  Acquisition attempt;
  // A standby's usual answer, in one read without a lock.
  attempt.state = read();
  // The holder is not compared, so a monitor also waits out a running lease under its own name.
  if (running(attempt.state)) return attempt;

  Transaction transaction(connection_);
  // FOR UPDATE locks only a row that exists; without this, two first standbys would have nothing
  // to wait on.
  transaction.exec("INSERT INTO sentrel_lease (name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
                   {name_});
  // Locked, it is the latest state: another standby taking it meanwhile is waited for, and a
  // fenced write of the old epoch commits before this goes on.
  LeaseState previous =
      state_of(transaction.exec(std::string(kSelectState) + " FOR UPDATE OF l", {name_}));
  if (running(previous)) {
    transaction.commit();
    attempt.state = previous;
    return attempt;
  }
  // Read once the lock is gained, so that waiting for it does not shorten the deadline, and before
  // the database stamps the expiry.
  std::int64_t started = platform::monotonic_ms();
  Result taken = transaction.exec(kTake, {name_, holder_, lease_ms_});
  transaction.commit();
  // Only after the commit: if that throws, no epoch is recorded here.
  hold(taken.integer(0, 0), started);
  attempt.acquired = true;
  attempt.state.holder = holder_;
  attempt.state.epoch = taken.integer(0, 0);
  attempt.state.acquired_at_ms = taken.integer(0, 1);
  attempt.state.expires_in_ms = lease_ms_;
  if (previous.epoch > 0) {
    attempt.previous_holder = previous.holder;
    // An expires_in_ms of -1200 becomes 1200 ms unwatched.
    attempt.unwatched_ms = std::max<std::int64_t>(0, -previous.expires_in_ms);
  }
  return attempt;
}

bool Lease::renew() {
  std::int64_t epoch = this->epoch();
  if (epoch == 0) return false;
  std::int64_t started = platform::monotonic_ms();
  Result renewed = connection_.exec(kRenew, {name_, holder_, epoch, lease_ms_});
  if (renewed.affected() == 1) {
    hold(epoch, started);
    return true;
  }
  platform::MutexLock lock(mutex_);
  // Clears only the epoch that was refused.
  if (epoch_ == epoch) {
    epoch_ = 0;
    deadline_ms_ = 0;
  }
  return false;
}

void Lease::release() {
  std::int64_t epoch = this->epoch();
  if (epoch == 0) return;
  {
    // Stand down first: nothing may act while the release is on its way.
    platform::MutexLock lock(mutex_);
    epoch_ = 0;
    deadline_ms_ = 0;
  }
  // If this throws, the monitor has stood down all the same, and the row runs out at its expiry.
  connection_.exec(kRelease, {name_, holder_, epoch});
}

// With a lease of 5000 ms started at 100000, the margin is 1000 and the deadline 104000, while the
// row expires at 105000 or later.
void Lease::hold(std::int64_t epoch, std::int64_t started_ms) {
  platform::MutexLock lock(mutex_);
  epoch_ = epoch;
  deadline_ms_ = started_ms + lease_ms_ - margin_ms(lease_ms_);
}

bool Lease::held() const { return epoch() != 0; }

std::int64_t Lease::epoch() const {
  platform::MutexLock lock(mutex_);
  return epoch_;
}

std::int64_t Lease::deadline_ms() const {
  platform::MutexLock lock(mutex_);
  return deadline_ms_;
}

// Turns false at the deadline without any call, whereas held() stays true until a renew is refused
// or the lease released.
bool Lease::may_act() const {
  platform::MutexLock lock(mutex_);
  return epoch_ != 0 && platform::monotonic_ms() < deadline_ms_;
}

// Nothing is checked locally: an unheld lease sends epoch 0, which the server refuses, as a taken
// row has at least 1 and an untaken one no holder.
void Lease::fence(Transaction& transaction) const { fence(transaction, name_, holder_, epoch()); }

void Lease::fence(Transaction& transaction, const std::string& name, const std::string& holder,
                  std::int64_t epoch) {
  transaction.exec("SELECT sentrel_fence($1, $2, $3)", {name, holder, epoch});
}

void Lease::send_fence(Transaction& transaction) const {
  transaction.connection().send("SELECT sentrel_fence($1, $2, $3)", {name_, holder_, epoch()});
}

ConnectionOptions lease_connection_options(std::string conninfo, std::string label,
                                           int lease_ms) {
  // A lease of 30000 ms gives 6000, 15000 and 2000. The floors take over below 5000, 6000 and 2500
  // ms of lease.
  ConnectionOptions options;
  options.conninfo = std::move(conninfo);
  options.label = std::move(label);
  options.timeout_ms = std::max(1000, lease_ms / 5);
  // Keepalives count in whole seconds: an idle second and two probes a second apart.
  options.dead_path_ms = std::max(3000, lease_ms / 2);
  options.max_backoff_ms = std::max(500, std::min(2000, lease_ms / 5));
  return options;
}

std::string default_monitor_name() {
  // Zeroed and filled to one byte less than its size, so a cut-off host name still ends in a null.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "localhost");
  return std::string(host) + ":" + std::to_string(getpid());
}

}  // namespace notes_postgres
