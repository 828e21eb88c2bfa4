// The exchange threads behind server checks (notes.h, "Servers checked ahead"): each an event
// loop over non-blocking sockets that runs up to a number of server checks at once, each
// check's exchanges one after another, every exchange bounded by its own deadline. A session
// runs a few of them (up to 4, half the processors), sharing the parallel_checks slots out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notes/local/settings.h"
#include "notes/notes.h"
#include "platform/poller.h"

namespace notes_local {

struct Lookup;
struct HostLookup;

// One server's check. The loop writes its outcomes, the caller's thread reads them; both
// under `mutex`.
struct ServerCheckJob {
  std::string server;
  std::vector<std::string> commands;
  LNReplyRule go_on;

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
  std::vector<Reply> replies;          // one per command sent, in order
  bool finished = false;               // no further exchange will come (ended, or dropped)
  class ExchangeLoop* loop = nullptr;  // the loop that took it, once one did
};

// The checks handed over and not yet taken by a loop, in the order they came. Every loop of a
// session takes from the one queue whenever it has a free slot, so a loop whose slots are held
// by silent servers never holds up checks that another loop could run.
struct CheckQueue {
  std::mutex mutex;
  std::deque<std::shared_ptr<ServerCheckJob>> waiting;
};

class ExchangeLoop {
 public:
  // Starts the thread. `settings` gives the time-outs and the connections; `slots` the checks
  // it runs at once, taken from `queue`.
  ExchangeLoop(const Settings& settings, int slots, std::shared_ptr<CheckQueue> queue);
  // Drops every check in flight and joins the thread.
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

  // Looks at the queue again (a check was handed over) when the loop is waiting for one with
  // a free slot; a loop without a free slot looks by itself when one frees.
  void offer();
  // Closes the exchange in flight of a job that this loop took and that was cancelled.
  void drop_running(const std::shared_ptr<ServerCheckJob>& job);

 private:
  struct Connection;
  void run();
  void take_requests();
  void start_exchange(std::shared_ptr<ServerCheckJob> job, int index);
  void resume(Connection& connection);
  void resolved(Connection& connection, const Lookup& lookup);
  void connect_next(Connection& connection);
  void send_request(Connection& connection);
  void receive(Connection& connection);
  bool watch(Connection& connection, platform::Readiness readiness);
  void close_socket(Connection& connection);
  void expire_deadlines();
  void take_lookups();
  void finish(Connection& connection, int outcome, const std::string& why);
  void drop(ServerCheckJob* job);
  int wait_ms() const;
  void wake();

  Settings settings_;
  int slots_;
  std::shared_ptr<CheckQueue> queue_;
  // Set, under the queue's mutex, when the loop found the queue empty with a slot free.
  std::atomic<bool> hungry_{true};

  std::mutex mutex_;  // guards the requests below
  std::vector<std::shared_ptr<ServerCheckJob>> cancelled_;
  bool stopping_ = false;

  struct LookupWake;
  std::shared_ptr<LookupWake> lookup_listener_;

  // The loop thread's own: the checks in flight, each with its exchange.
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// The session's exchange loops and their one queue.
class ExchangeLoops {
 public:
  // `slots` shared out over `loops` threads.
  ExchangeLoops(const Settings& settings, int slots, int loops);
  // Drops every check in flight or waiting.
  ~ExchangeLoops();
  ExchangeLoops(const ExchangeLoops&) = delete;
  ExchangeLoops& operator=(const ExchangeLoops&) = delete;

  void submit(std::shared_ptr<ServerCheckJob> job);
  // The job ends at once: its exchange in flight is closed, no further one starts.
  void cancel(const std::shared_ptr<ServerCheckJob>& job);

 private:
  std::shared_ptr<CheckQueue> queue_;
  std::vector<std::unique_ptr<ExchangeLoop>> loops_;
};

// The session's exchange loops, started on first use (and stopped when the session ends).
// Throws kSessionNotStarted.
std::shared_ptr<ExchangeLoops> exchange_loops();

}  // namespace notes_local
