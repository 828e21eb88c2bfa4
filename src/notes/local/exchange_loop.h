// One exchange loop of the early exchanges (the scheduler is exchange_loops.h): a thread with
// an event loop over non-blocking sockets that runs up to its share of the slots at once,
// each check's exchanges one after another (its probe, then its commands), every exchange a
// connection of its own (exchange.h), each bounded by the exchange's deadline (the probe's or
// the console's time-out). Other threads reach the loop through its mailbox (loop_mailbox.h).
#pragma once

#include <cstdint>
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
  // it runs at once, taken from `queue`; `budget` bounds the replies held ahead.
  ExchangeLoop(const Settings& settings, int slots, std::shared_ptr<CheckQueue> queue,
               std::shared_ptr<ReplyBudget> budget);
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
  void start_exchange(std::shared_ptr<EarlyExchangesJob> job, int index);
  void apply(Exchange& exchange, Exchange::Step step);
  void finish(Exchange& exchange, Exchange::Step ending);
  void drop_exchange(std::uint64_t id);
  void check_invariants() const;

  const Settings settings_;
  const int slots_;
  const std::shared_ptr<CheckQueue> queue_;
  const std::shared_ptr<ReplyBudget> budget_;
  const std::unique_ptr<platform::Poller> poller_;
  const std::shared_ptr<LoopMailbox> mailbox_;
  const std::shared_ptr<LookupListener> lookup_listener_;  // the mailbox

  // The loop thread's own. Invariants, between two steps of the loop:
  // - each running job has exactly one exchange, and each exchange belongs to a running job:
  //   `running_` maps every job to the id of an exchange of `exchanges_` whose job it is, so
  //   running_.size() == exchanges_.size();
  // - running_.size() <= slots_;
  // - an exchange has a deadline in `deadlines_` unless it waits for the reply budget, and
  //   is listed in `resolving_` or `waiting_` while it is in that state;
  // - a cancelled job has no exchange once its cancel is taken: its socket is closed before
  //   the loop does anything else.
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> exchanges_;
  std::unordered_map<EarlyExchangesJob*, std::uint64_t> running_;  // job -> its exchange
  DeadlineSet deadlines_;
  std::vector<std::uint64_t> resolving_;  // exchanges whose lookup is pending
  std::vector<std::uint64_t> waiting_;    // exchanges waiting for the reply budget
  std::thread thread_;
};

}  // namespace notes_local
