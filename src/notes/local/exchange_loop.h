// One exchange loop of the early exchanges (the scheduler is exchange_loops.h): a thread with
// an event loop over non-blocking sockets that runs up to its share of the slots at once,
// each check's exchanges one after another (its probe, then its commands), every exchange a
// connection of its own through the states
//
//   resolving -> connecting -> sending -> receiving -> finished
//
// each bounded by the exchange's deadline (the probe's or the console's time-out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notes/local/exchange_loops.h"
#include "notes/local/reply_budget.h"
#include "notes/local/settings.h"
#include "platform/poller.h"

namespace notes_local {

struct Lookup;
struct HostLookup;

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

  // Looks at the queue again (a check was handed over) when the loop is waiting for one with
  // a free slot, and then returns true; a loop without a free slot looks by itself when one
  // frees. Any thread.
  bool offer();
  // Closes the exchange in flight of a job that this loop took and that was cancelled. Any
  // thread.
  void drop_running(const std::shared_ptr<EarlyExchangesJob>& job);
  // Bytes of the reply budget came free: the exchanges waiting for them try again. Any
  // thread.
  void budget_freed();

 private:
  struct Connection;
  struct LookupWake;
  struct State;

  void run();
  void take_requests();
  void take_lookups();
  void take_budget();
  void start_exchange(std::shared_ptr<EarlyExchangesJob> job, int index);
  void resolved(Connection& connection, const Lookup& lookup);
  void connect_next(Connection& connection);
  void resume(Connection& connection);
  void send_request(Connection& connection);
  void receive(Connection& connection);
  bool reserve_reply(Connection& connection);
  bool watch(Connection& connection, platform::Readiness readiness);
  void close_socket(Connection& connection);
  void set_deadline(Connection& connection, std::chrono::steady_clock::time_point deadline);
  void clear_deadline(Connection& connection);
  void expire_deadlines();
  void finish(Connection& connection, int outcome, std::string why);
  void drop_connection(std::uint64_t id);
  int wait_ms() const;
  void wake();
  void check_invariants() const;

  const Settings settings_;
  const int slots_;
  const std::shared_ptr<CheckQueue> queue_;
  const std::shared_ptr<ReplyBudget> budget_;
  // Set, under the queue's mutex, when the loop found the queue empty with a slot free.
  std::atomic<bool> hungry_{true};
  // Set when bytes of the budget came free, by the thread that freed them.
  std::atomic<bool> budget_freed_{false};

  std::mutex mutex_;  // guards the requests below
  std::vector<std::shared_ptr<EarlyExchangesJob>> cancelled_;
  bool stopping_ = false;

  std::shared_ptr<LookupWake> lookup_listener_;

  // The loop thread's own: the checks in flight, each with its exchange's connection.
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace notes_local
