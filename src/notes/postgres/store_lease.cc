// The lease of a PostgreSQL store (database_lease.h): notes_postgres::Lease on a connection of
// its own, with the bounds of lease_connection_options, so that a renew never waits behind
// the store's statements and a dead path fails it within the lease.
#include <utility>

#include "notes/postgres/lease.h"
#include "notes/postgres/store.h"
#include "notes/postgres/store_connection.h"

namespace notes_postgres {
namespace {

// The one lease of a monitoring database.
constexpr const char* kMonitorLease = "monitor";

LeaseHolding holding_of(const LeaseState& state) {
  return {state.holder, state.epoch, state.acquired_at_ms, state.expires_in_ms};
}

class StoreLease final : public DatabaseLease {
 public:
  StoreLease(const std::string& name, const std::string& conninfo, const std::string& holder,
             int lease_ms)
      : connection_(lease_connection_options(conninfo, name, lease_ms)),
        lease_(std::make_shared<Lease>(connection_, kMonitorLease, holder, lease_ms)) {
    // Two monitors starting at once: the second waits for the first one's function.
    Transaction transaction(connection_);
    connection_.exec("SELECT pg_advisory_xact_lock(hashtext('sentrel create'))");
    Lease::create_schema(connection_);
    transaction.commit();
  }
  ~StoreLease() override = default;

  LeaseHolding read() override { return holding_of(lease_->read()); }
  LeaseAttempt try_acquire() override {
    Acquisition taken = lease_->try_acquire();
    return {taken.acquired, holding_of(taken.state), taken.previous_holder, taken.unwatched_ms};
  }
  bool renew() override { return lease_->renew(); }
  void release() override { lease_->release(); }
  std::int64_t epoch() const override { return lease_->epoch(); }
  std::int64_t deadline_ms() const override { return lease_->deadline_ms(); }
  bool may_act() const override { return lease_->may_act(); }
  int lease_ms() const override { return lease_->lease_ms(); }

  std::shared_ptr<const Lease> fence() const { return lease_; }

 private:
  Connection connection_;
  // Shared with the store's connections, which fence their writes with it; it reads only its
  // own epoch there (never the connection, which is this object's).
  std::shared_ptr<Lease> lease_;
};

}  // namespace

std::unique_ptr<DatabaseLease> PostgresStore::lease(const std::string& holder, int lease_ms) {
  auto lease = std::make_unique<StoreLease>(name_, conninfo_, holder, lease_ms);
  fence_ = lease->fence();
  lease_ms_ = lease_ms;
  if (opened_) opened_->set_fence(fence_);
  return lease;
}

}  // namespace notes_postgres
