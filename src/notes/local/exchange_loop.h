// One exchange loop of the early exchanges (the scheduler is exchange_loops.h): a thread with
// an event loop over non-blocking sockets that runs up to its share of the slots at once.
// A check's probe comes first; once it answered, the check's console commands go out
// together, as far as the loop's share of the connections allows (the rest as connections come
// free, in their order). Every exchange is a connection of its own (exchange.h), bounded by
// its deadline (the probe's or the console's time-out). The commands' outcomes reach the check
// in the order of its commands, as if they had been sent one after another: an outcome that
// ends early waits for those before it, and once a failure or the check's rule ends the
// check, the exchanges after it are closed and what they read is thrown away. With one
// connection (parallel_checks 1) the exchanges go one after another. Other threads reach the
// loop through its mailbox (loop_mailbox.h).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "notes/local/check_queue.h"
#include "notes/local/deadline_set.h"
#include "notes/local/exchange.h"
#include "notes/local/loop_mailbox.h"
#include "notes/local/reply_budget.h"
#include "notes/local/settings.h"
#include "platform/poller.h"

namespace notes_local {

class ExchangeLoop {
 public:
  // Starts the thread. `settings` gives the time-outs and the connections; `slots` the checks
  // it runs at once, taken from `queue`, and `connections` (at least `slots`) the exchanges
  // it holds open at once; `budget` bounds the replies held ahead.
  ExchangeLoop(const Settings& settings, int slots, int connections,
               std::shared_ptr<CheckQueue> queue, std::shared_ptr<ReplyBudget> budget);
  // Drops every check in flight and joins the thread.
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

  // What other threads ask of the loop; lives as long as the loop at least. Any thread.
  LoopMailbox& mailbox() { return *mailbox_; }

 private:
  void run();
  void take_requests();
  void take_lookups();
  void take_budget();
  void expire_deadlines();
  // A running check: its exchanges in flight and the outcomes that wait for their turn.
  struct Running {
    std::vector<std::uint64_t> exchanges;  // in flight: its probe, or commands
    std::size_t next_start = 0;            // its next command to start
    std::size_t next_result = 0;           // its next command whose outcome it is told
    std::map<std::size_t, Exchange::Result> early;  // ended ahead of their turn
    bool short_listed = false;  // in `short_`: commands wait for a connection
  };

  void start_exchange(std::shared_ptr<EarlyExchangesJob> job, int index);
  void start_commands(const std::shared_ptr<EarlyExchangesJob>& job, Running& running);
  void start_short();
  bool connection_free() const;
  void apply(Exchange& exchange, Exchange::Step step);
  void finish(Exchange& exchange, Exchange::Step ending);
  void tell(const std::shared_ptr<EarlyExchangesJob>& job, Running& running);
  void end_job(EarlyExchangesJob* job);
  void drop_exchange(std::uint64_t id);
  void check_invariants() const;

  const Settings settings_;
  const int slots_;
  const int connections_;
  const std::shared_ptr<CheckQueue> queue_;
  const std::shared_ptr<ReplyBudget> budget_;
  const std::unique_ptr<platform::Poller> poller_;
  const std::shared_ptr<LoopMailbox> mailbox_;
  const std::shared_ptr<LookupListener> lookup_listener_;  // the mailbox

  // The loop thread's own. Invariants, between two steps of the loop:
  // - each running job has at least one exchange, and each exchange belongs to a running
  //   job: `running_` maps every job to the ids of exchanges of `exchanges_` whose job it is,
  //   and together they are all of `exchanges_`;
  // - a job's probe is its only exchange; its commands start in their order after an
  //   answered probe, and their outcomes reach the job in that order;
  // - running_.size() <= slots_, and every free slot keeps a connection free:
  //   exchanges_.size() + (slots_ - running_.size()) <= connections_;
  // - an exchange has a deadline in `deadlines_` unless it waits for the reply budget, and
  //   is listed in `resolving_` or `waiting_` while it is in that state;
  // - a cancelled job has no exchange once its cancel is taken: its socket is closed before
  //   the loop does anything else.
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> exchanges_;
  std::unordered_map<EarlyExchangesJob*, Running> running_;
  // Jobs whose commands wait for a free connection, in the order they began to wait; some
  // may have ended since (skipped when their turn comes).
  std::deque<std::shared_ptr<EarlyExchangesJob>> short_;
  DeadlineSet deadlines_;
  std::vector<std::uint64_t> resolving_;  // exchanges whose lookup is pending
  std::vector<std::uint64_t> waiting_;    // exchanges waiting for the reply budget
  std::thread thread_;
};

}  // namespace notes_local
