// The scheduler of the early exchanges (notes.h, "Servers checked ahead"): the checks handed
// over wait in one queue of the session (check_queue.h), and each of a few exchange loops
// (threads, one event loop each: exchange_loop.h) takes the next one whenever it has a free
// slot, so a loop whose slots are held by silent servers never holds up checks that another
// loop could run. The session's parallel_checks slots, and the connections they may hold
// (exchange_loop_slots.h), are shared out over the loops.
#pragma once

#include <memory>
#include <vector>

#include "notes/local/check_queue.h"
#include "notes/local/early_exchanges_job.h"
#include "notes/local/reply_budget.h"
#include "notes/local/settings.h"

namespace notes_local {

class ExchangeLoop;

// The session's exchange loops, their one queue and their one reply budget.
class ExchangeLoops {
 public:
  // `slots` checks and `connections` open at once (at least `slots`), shared out over
  // `loops` threads.
  ExchangeLoops(const Settings& settings, int slots, int connections, int loops);
  // Drops every check in flight or waiting.
  ~ExchangeLoops();
  ExchangeLoops(const ExchangeLoops&) = delete;
  ExchangeLoops& operator=(const ExchangeLoops&) = delete;

  void submit(std::shared_ptr<EarlyExchangesJob> job);
  // The job ends at once: its exchange in flight is closed, no further one starts.
  void cancel(const std::shared_ptr<EarlyExchangesJob>& job);

 private:
  std::shared_ptr<CheckQueue> queue_;
  std::shared_ptr<ReplyBudget> budget_;
  std::vector<std::unique_ptr<ExchangeLoop>> loops_;
};

// The session's exchange loops, started on first use (and stopped when the session ends);
// safe for several threads at once. Throws kSessionNotStarted.
std::shared_ptr<ExchangeLoops> exchange_loops();

}  // namespace notes_local
