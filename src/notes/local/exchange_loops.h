// The scheduler of the early exchanges (notes.h, "Servers checked ahead"): the checks handed
// over wait in one queue of the session, and each of a few exchange loops (threads, one event
// loop each: exchange_loop.h) takes the next one whenever it has a free slot, so a loop whose
// slots are held by silent servers never holds up checks that another loop could run. The
// session's parallel_checks slots are shared out over the loops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notes/local/reply_budget.h"
#include "notes/local/settings.h"
#include "notes/notes.h"

namespace notes_local {

class ExchangeLoop;

// One server's check. The loop writes its outcomes, the caller's thread reads them; both
// under `mutex`.
struct EarlyExchangesJob {
  // The bytes it holds go back to the budget with it.
  ~EarlyExchangesJob();

  std::string server;
  std::vector<std::string> commands;
  LNReplyRule go_on;
  std::shared_ptr<ReplyBudget> budget;  // set by submit(), with the check's number in it
  std::uint64_t number = 0;

  struct Reply {
    unsigned long code = 0;  // 0: `text` is the reply; else the Notes error, `text` its detail
    std::string text;
  };

  std::mutex mutex;
  std::condition_variable changed;
  bool probe_known = false;
  bool answered = false;
  std::int64_t started_ms = 0;  // when the probe began, ms since the epoch
  std::uint32_t response_ms = 0;
  std::vector<Reply> replies;    // one per command sent, in order
  std::uint64_t held_bytes = 0;  // of `replies`, counted in the budget
  bool finished = false;         // no further exchange will come (ended, or dropped)
  ExchangeLoop* loop = nullptr;  // the loop that took it, once one did
};

// The checks handed over and not yet taken by a loop, in the order they came.
class CheckQueue {
 public:
  void push(std::shared_ptr<EarlyExchangesJob> job);
  // The next check that was not dropped while it waited, now `taker`'s (a cancel goes to that
  // loop from then on); null when none waits, after setting *hungry (the next push wakes the
  // loop that set it).
  std::shared_ptr<EarlyExchangesJob> take(ExchangeLoop* taker, std::atomic<bool>* hungry);
  // Every waiting check, now dropped.
  void drop_all();

 private:
  std::mutex mutex_;  // guards `waiting_` and the loops' hunger
  std::deque<std::shared_ptr<EarlyExchangesJob>> waiting_;
};

// The session's exchange loops, their one queue and their one reply budget.
class ExchangeLoops {
 public:
  // `slots` shared out over `loops` threads.
  ExchangeLoops(const Settings& settings, int slots, int loops);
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
