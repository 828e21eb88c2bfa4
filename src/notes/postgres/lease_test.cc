#include "notes/postgres/lease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "notes/postgres/test_database.h"
#include "platform/clock.h"
#include "support/testing.h"

namespace notes_postgres {
namespace {

using notes_error::kDatabaseFailure;
using notes_error::kLeaseNotHeld;

constexpr const char* kLease = "monitor";

class LeaseTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    admin_ = std::make_unique<Connection>(options());
    Lease::create_schema(*admin_);
    admin_->exec("CREATE TABLE writes (id bigserial PRIMARY KEY, holder text, epoch bigint)");
  }

  // A monitor: its lease's connection and one for its writes.
  struct Monitor {
    Monitor(const ConnectionOptions& options, const std::string& name, int lease_ms)
        : connection(options), writer(options), lease(connection, kLease, name, lease_ms) {}
    Connection connection;
    Connection writer;
    Lease lease;
  };

  std::unique_ptr<Monitor> monitor(const std::string& name, int lease_ms) {
    return std::make_unique<Monitor>(lease_connection_options(conninfo_, "monitor.db", lease_ms),
                                     name, lease_ms);
  }

  // A write as the monitor makes them: fenced by `epoch` of `holder`, in one transaction.
  static void fenced_write(Connection& writer, const std::string& holder, std::int64_t epoch) {
    Transaction transaction(writer);
    Lease::fence(transaction, kLease, holder, epoch);
    transaction.exec("INSERT INTO writes (holder, epoch) VALUES ($1, $2)", {holder, epoch});
    transaction.commit();
  }

  std::int64_t writes() { return admin_->exec("SELECT count(*) FROM writes").integer(0, 0); }

  std::unique_ptr<Connection> admin_;
};

TEST_F(LeaseTest, TheFirstHolderTakesEpochOneAndNoOtherTakesItWhileItRuns) {
  auto a = monitor("mon-a:1", 5000);
  auto b = monitor("mon-b:2", 5000);
  Acquisition first = a->lease.try_acquire();
  ASSERT_TRUE(first.acquired);
  EXPECT_EQ(first.state.epoch, 1);
  EXPECT_EQ(first.previous_holder, "");
  EXPECT_EQ(first.unwatched_ms, 0);
  EXPECT_TRUE(a->lease.may_act());

  Acquisition second = b->lease.try_acquire();
  EXPECT_FALSE(second.acquired);
  EXPECT_EQ(second.state.holder, "mon-a:1");
  EXPECT_EQ(second.state.epoch, 1);
  EXPECT_EQ(second.state.acquired_at_ms, first.state.acquired_at_ms);
  EXPECT_GT(second.state.expires_in_ms, 0);
  EXPECT_LE(second.state.expires_in_ms, 5000);
  EXPECT_FALSE(b->lease.held());
  EXPECT_FALSE(b->lease.may_act());
  EXPECT_FALSE(b->lease.renew());
}

TEST_F(LeaseTest, AnExpiredLeaseIsTakenWithTheNextEpochNeverBeforeTheHoldersDeadline) {
  constexpr int kLeaseMs = 500;
  std::vector<std::unique_ptr<Monitor>> monitors;
  for (const char* name : {"mon-a", "mon-b", "mon-c"}) monitors.push_back(monitor(name, kLeaseMs));
  std::int64_t started = platform::monotonic_ms();
  ASSERT_TRUE(monitors[0]->lease.try_acquire().acquired);
  for (size_t next = 1; next < monitors.size(); ++next) {
    Lease& old = monitors[next - 1]->lease;
    Lease& lease = monitors[next]->lease;
    Acquisition taken;
    std::int64_t attempt_started = 0;
    ASSERT_TRUE(testing_support::wait_until([&] {
      attempt_started = platform::monotonic_ms();
      taken = lease.try_acquire();
      return taken.acquired;
    }));
    std::int64_t now = platform::monotonic_ms();
    EXPECT_GE(now - started, kLeaseMs);  // never before the expiry
    EXPECT_GT(now, old.deadline_ms());   // the old holder stood down first
    EXPECT_EQ(taken.state.epoch, static_cast<std::int64_t>(next + 1));
    EXPECT_EQ(taken.previous_holder, old.holder());
    EXPECT_GE(taken.unwatched_ms, 0);
    EXPECT_LT(taken.unwatched_ms, 20000);

    // The stale holder: its renew and its fenced write are refused, and the write is gone.
    std::int64_t stale_epoch = old.epoch();
    EXPECT_FALSE(old.renew());
    EXPECT_FALSE(old.held());
    EXPECT_FALSE(old.may_act());
    std::int64_t before = writes();
    EXPECT_EQ(thrown_code([&] {
                fenced_write(monitors[next - 1]->writer, old.holder(), stale_epoch);
              }),
              kLeaseNotHeld);
    EXPECT_NE(message(kLeaseNotHeld).find("SQLSTATE SL001"), std::string::npos);
    EXPECT_EQ(writes(), before);
    fenced_write(monitors[next]->writer, lease.holder(), lease.epoch());
    EXPECT_EQ(writes(), before + 1);
    started = attempt_started;
  }
}

TEST_F(LeaseTest, RenewingKeepsTheLeaseAndMovesTheDeadlineOn) {
  constexpr int kLeaseMs = 3000;
  auto a = monitor("mon-a", kLeaseMs);
  auto b = monitor("mon-b", kLeaseMs);
  std::int64_t before = platform::monotonic_ms();
  ASSERT_TRUE(a->lease.try_acquire().acquired);
  std::int64_t after = platform::monotonic_ms();
  int margin = Lease::margin_ms(kLeaseMs);
  EXPECT_GE(a->lease.deadline_ms(), before + kLeaseMs - margin);
  EXPECT_LE(a->lease.deadline_ms(), after + kLeaseMs - margin);
  // Past one whole lease, renewed all the while: never taken.
  std::int64_t end = platform::monotonic_ms() + kLeaseMs + 1000;
  while (platform::monotonic_ms() < end) {
    std::int64_t deadline = a->lease.deadline_ms();
    ASSERT_TRUE(a->lease.renew());
    EXPECT_GE(a->lease.deadline_ms(), deadline);
    ASSERT_FALSE(b->lease.try_acquire().acquired);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(a->lease.epoch(), 1);
  EXPECT_TRUE(a->lease.may_act());
}

TEST_F(LeaseTest, AReleasedLeaseIsTakenAtOnce) {
  auto a = monitor("mon-a", 60000);
  auto b = monitor("mon-b", 60000);
  ASSERT_TRUE(a->lease.try_acquire().acquired);
  a->lease.release();
  EXPECT_FALSE(a->lease.may_act());
  Acquisition taken = b->lease.try_acquire();
  ASSERT_TRUE(taken.acquired);
  EXPECT_EQ(taken.previous_holder, "mon-a");
  EXPECT_LT(taken.unwatched_ms, 5000);
  EXPECT_EQ(taken.state.epoch, 2);
}

TEST_F(LeaseTest, TheFenceRefusesAnythingButTheCurrentUnexpiredEpoch) {
  constexpr int kLeaseMs = 300;
  auto a = monitor("mon-a", kLeaseMs);
  ASSERT_TRUE(a->lease.try_acquire().acquired);
  struct Case {
    const char* holder;
    std::int64_t epoch;
    bool refused;
  };
  const Case cases[] = {{"mon-a", 1, false}, {"mon-a", 2, true}, {"mon-a", 0, true},
                        {"mon-b", 1, true},  {"", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + std::to_string(c.epoch));
    ASSERT_TRUE(a->lease.renew());
    EXPECT_EQ(thrown_code([&] { fenced_write(a->writer, c.holder, c.epoch); }),
              c.refused ? kLeaseNotHeld : 0);
  }
  EXPECT_EQ(writes(), 1);
  // Expired and not taken: refused until renewed, as the epoch is still ours.
  ASSERT_TRUE(testing_support::wait_until([&] { return a->lease.read().expires_in_ms < 0; }));
  EXPECT_EQ(thrown_code([&] { fenced_write(a->writer, "mon-a", 1); }), kLeaseNotHeld);
  // A refused fence that is caught leaves a transaction that cannot commit.
  {
    Transaction transaction(a->writer);
    EXPECT_EQ(thrown_code([&] { a->lease.fence(transaction); }), kLeaseNotHeld);
    EXPECT_EQ(thrown_code([&] {
                transaction.exec("INSERT INTO writes (holder, epoch) VALUES ('mon-a', 1)");
                transaction.commit();
              }),
              kDatabaseFailure);
  }
  ASSERT_TRUE(a->lease.renew());
  fenced_write(a->writer, "mon-a", 1);
  EXPECT_EQ(writes(), 2);
}

TEST_F(LeaseTest, ATakeOverWaitsForAFencedWriteAndARenewWaitsForNone) {
  constexpr int kLeaseMs = 1000;
  auto a = monitor("mon-a", kLeaseMs);
  auto b = monitor("mon-b", kLeaseMs);
  ASSERT_TRUE(a->lease.try_acquire().acquired);
  // A writer that outlasts the lease inside its transaction (a monitor's own connection
  // would be ended by the server for it: see the next case).
  Connection writer(options(10000));
  Transaction write(writer);
  a->lease.fence(write);
  write.exec("INSERT INTO writes (holder, epoch) VALUES ('mon-a', 1)");
  // The write's lock does not hold the renew up.
  ASSERT_TRUE(a->lease.renew());
  ASSERT_TRUE(testing_support::wait_until([&] { return a->lease.read().expires_in_ms < 0; }));

  Acquisition taken;
  unsigned long failed = 0;
  std::jthread standby([&] { failed = thrown_code([&] { taken = b->lease.try_acquire(); }); });
  // The standby's take-over waits on the row's lock, until the write commits.
  bool waiting = testing_support::wait_until([&] {
    return admin_
               ->exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                      " AND datname = current_database()")
               .integer(0, 0) == 1;
  });
  write.commit();
  standby.join();
  ASSERT_TRUE(waiting);
  ASSERT_EQ(failed, 0u);
  ASSERT_TRUE(taken.acquired);
  EXPECT_EQ(taken.state.epoch, 2);
  Result rows = admin_->exec("SELECT holder, epoch FROM writes");
  ASSERT_EQ(rows.rows(), 1);
  EXPECT_EQ(rows.integer(0, 1), 1);
}

TEST_F(LeaseTest, AWriterPausedInsideItsTransactionDoesNotHoldATakeOverOff) {
  constexpr int kLeaseMs = 1000;
  auto a = monitor("mon-a", kLeaseMs);
  auto b = monitor("mon-b", kLeaseMs);
  ASSERT_TRUE(a->lease.try_acquire().acquired);
  ::testing::internal::CaptureStderr();
  {
    Transaction write(a->writer);
    a->lease.fence(write);
    write.exec("INSERT INTO writes (holder, epoch) VALUES ('mon-a', 1)");
    // Paused here: the server ends the idle session and its lock with it.
    Acquisition taken;
    ASSERT_TRUE(testing_support::wait_until([&] {
      taken = b->lease.try_acquire();
      return taken.acquired;
    }));
    EXPECT_EQ(taken.state.epoch, 2);
    EXPECT_EQ(thrown_code([&] { write.commit(); }), notes_error::kDatabaseUnreachable);
  }
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("idle-in-transaction"), std::string::npos) << said;
  EXPECT_EQ(writes(), 0);
}

// A REPEATABLE READ transaction reads the lease as its snapshot has it: the fence still
// refuses, as not held (the snapshot's lease had expired) or as a serialization failure (its
// lease was released and taken since).
TEST_F(LeaseTest, AFenceInARepeatableReadTransactionRefusesAStaleEpoch) {
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "expired");
    std::string name = released ? "released" : "expired";
    Connection lease_connection(options()), other(options());
    Lease a(lease_connection, name, "mon-a", released ? 60000 : 300);
    Lease b(other, name, "mon-b", 60000);
    ASSERT_TRUE(a.try_acquire().acquired);
    if (!released) {
      ASSERT_TRUE(testing_support::wait_until([&] { return a.read().expires_in_ms < 0; }));
    }
    Connection writer(options(10000));
    Transaction write(writer);
    write.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    write.exec("SELECT count(*) FROM writes");  // the snapshot, before the take-over
    if (released) a.release();
    ASSERT_TRUE(b.try_acquire().acquired);
    EXPECT_EQ(thrown_code([&] { Lease::fence(write, name, "mon-a", 1); }),
              released ? notes_error::kDatabaseBusy : kLeaseNotHeld);
    EXPECT_EQ(writer.last_sqlstate(), released ? "40001" : "SL001");
  }
}

// Two monitors racing for one short lease, each pausing past it now and then so that the
// other takes over while it renews, writes or tries again: the epochs of the acquisitions
// grow one by one, every write stands under one holder per epoch in the order of the
// epochs, and no holder's deadline ever reaches past the next take-over.
TEST_F(LeaseTest, RacingHoldersNeverOverlap) {
  constexpr int kLeaseMs = 200;
  struct Taken {
    std::int64_t epoch;
    std::int64_t at_ms;  // monotonic, once acquired
  };
  std::mutex mutex;
  std::vector<Taken> taken;
  std::map<std::int64_t, std::int64_t> last_deadline;  // epoch -> its holder's last deadline
  int stale_renews = 0;
  int refused_writes = 0;
  int failures = 0;
  std::int64_t end = platform::monotonic_ms() + 20000;

  auto run = [&](const std::string& name, unsigned seed) {
    auto me = monitor(name, kLeaseMs);
    std::mt19937 random(seed);
    auto pause = [&](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (taken.size() >= 30 || platform::monotonic_ms() > end) return;
      }
      try {
        if (!me->lease.held()) {
          Acquisition attempt = me->lease.try_acquire();
          if (attempt.acquired) {
            std::lock_guard<std::mutex> lock(mutex);
            taken.push_back({attempt.state.epoch, platform::monotonic_ms()});
            last_deadline[attempt.state.epoch] = me->lease.deadline_ms();
          } else {
            pause(static_cast<int>(random() % 20));
          }
          continue;
        }
        std::int64_t epoch = me->lease.epoch();
        // Now and then a pause past the lease, then a write without looking at the
        // deadline: the database alone must refuse it once another holds the lease.
        if (random() % 4 == 0) pause(kLeaseMs + static_cast<int>(random() % 100));
        unsigned long code = thrown_code([&] { fenced_write(me->writer, name, epoch); });
        if (code != 0) {
          std::lock_guard<std::mutex> lock(mutex);
          ++(code == kLeaseNotHeld ? refused_writes : failures);
        }
        bool renewed = me->lease.renew();
        std::lock_guard<std::mutex> lock(mutex);
        if (renewed)
          last_deadline[epoch] = std::max(last_deadline[epoch], me->lease.deadline_ms());
        else
          ++stale_renews;
      } catch (unsigned long) {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
      }
      pause(static_cast<int>(random() % (kLeaseMs / 4)));
    }
  };
  std::thread first(run, "mon-a", 1);
  std::thread second(run, "mon-b", 2);
  first.join();
  second.join();

  EXPECT_EQ(failures, 0);
  ASSERT_GE(taken.size(), 10u) << "too few take-overs to call it a race";
  EXPECT_GT(stale_renews, 0);
  EXPECT_GT(refused_writes, 0);
  std::sort(taken.begin(), taken.end(),
            [](const Taken& x, const Taken& y) { return x.epoch < y.epoch; });
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].epoch, static_cast<std::int64_t>(i + 1));
    if (i + 1 < taken.size()) {
      EXPECT_LT(last_deadline[taken[i].epoch], taken[i + 1].at_ms) << "epoch " << taken[i].epoch;
    }
  }
  Result rows = admin_->exec("SELECT holder, epoch FROM writes ORDER BY id");
  ASSERT_GT(rows.rows(), 0);
  std::map<std::int64_t, std::string> holder_of;
  std::int64_t last_epoch = 0;
  for (int i = 0; i < rows.rows(); ++i) {
    std::int64_t epoch = rows.integer(i, 1);
    EXPECT_GE(epoch, last_epoch) << "row " << i;
    last_epoch = epoch;
    auto [it, added] = holder_of.emplace(epoch, rows.text(i, 0));
    EXPECT_EQ(it->second, rows.text(i, 0)) << "epoch " << epoch;
  }
}

}  // namespace
}  // namespace notes_postgres
