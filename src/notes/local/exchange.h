// One exchange of a check: the connection of its probe or of one of its console commands,
// through the states
//
//   resolving -> connecting -> sending -> receiving -> ended
//
// Each step (the start, a lookup's end, the socket's readiness, bytes of the reply budget,
// the deadline) returns what the exchange waits for next, or its end with the outcome, and
// the loop that runs it acts on that in one place. The exchange owns its socket, watched in
// the loop's poller, and the bytes of the reply budget it took; both go with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "notes/local/early_exchanges_job.h"
#include "notes/local/reply_budget.h"
#include "notes/local/resolver.h"
#include "notes/local/server_protocol.h"
#include "notes/local/settings.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace notes_local {

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kProbe = -1;         // the index of a check's probe
  static constexpr int kNoConnection = -1;  // the outcome of a server with no connection

  // What the exchange waits for after a step, or its end.
  struct Step {
    enum Kind {
      kGoesOn,          // its socket's readiness, in the poller's set
      kLooksUp,         // its lookup's end
      kWaitsForBudget,  // bytes of the reply budget: its socket unwatched, its deadline stopped
      kEnded,
    } kind = kGoesOn;
    int outcome = 0;  // kEnded: an Outcome, or kNoConnection
    std::string why;  // kEnded: what went wrong, when something did

    static Step waits(Kind kind) {
      Step step;
      step.kind = kind;
      return step;
    }
    static Step ended(int outcome, std::string why) { return {kEnded, outcome, std::move(why)}; }
    static Step ended(Outcome outcome, std::string why) {
      return ended(static_cast<int>(outcome), std::move(why));
    }
  };

  // What an ended exchange leaves for its check.
  struct Result {
    bool answered = false;
    EarlyExchangesJob::Reply reply;  // of a command
    std::uint64_t kept = 0;          // bytes of the budget that the reply holds from now on
    std::uint32_t elapsed_ms = 0;
  };

  // Exchange `index` (kProbe, or a command's) of `job`, known to the loop as `id`, begun now
  // with its deadline. `poller` and `budget` outlive it.
  Exchange(std::uint64_t id, std::shared_ptr<EarlyExchangesJob> job, int index,
           const Settings& settings, platform::Poller& poller, ReplyBudget& budget);
  // Closes its socket and gives back the bytes it took.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<EarlyExchangesJob>& job() const { return job_; }
  int index() const { return index_; }
  Clock::time_point deadline() const { return deadline_; }
  bool waits_for_budget() const { return waits_for_budget_; }

  // The first step: finds the server's endpoint and looks it up (a pending lookup tells
  // `listener` when it ends).
  Step start(const Settings& settings, const std::shared_ptr<LookupListener>& listener);
  // Resolving: asks again what became of the lookup.
  Step lookup_changed();
  // Its socket is ready.
  Step ready();
  // Waiting for the budget: takes the bytes the reply announced when they fit, and then goes
  // on with its deadline moved by the time it waited (true); false while they do not fit.
  bool take_budget();
  // After take_budget: reads on.
  Step read_on();
  // Its deadline passed.
  Step expired();
  // The end: what the exchange leaves for its check, from the ending step; the bytes of the
  // budget beyond what the reply keeps go back.
  Result conclude(Step ending);

 private:
  enum class Phase { kResolving, kConnecting, kSending, kReceiving };

  Step resolved(const Lookup& lookup);
  Step connect_next();
  Step send_request();
  Step receive();
  std::optional<Step> reserve_reply();
  bool watch(platform::Readiness readiness, std::string* why);
  void unwatch();
  void close_socket();
  std::string within() const { return "within " + std::to_string(timeout_ms_) + " ms"; }

  const std::uint64_t id_;
  const std::shared_ptr<EarlyExchangesJob> job_;
  const int index_;
  platform::Poller& poller_;
  ReplyBudget& budget_;
  const int timeout_ms_;
  const Clock::time_point started_;
  Clock::time_point deadline_;

  Phase phase_ = Phase::kResolving;
  Endpoint endpoint_;
  platform::Socket socket_;
  bool watched_ = false;                // the socket is in the poller's set
  std::shared_ptr<HostLookup> lookup_;  // while resolving
  AddressList addresses_;
  std::size_t next_address_ = 0;
  std::string request_;
  std::size_t sent_ = 0;
  AnswerReader answer_;
  std::uint64_t reserved_ = 0;     // bytes of the reply budget taken for its reply
  bool waits_for_budget_ = false;  // receiving: its socket unwatched, its deadline stopped
  Clock::duration left_{};         // what was left of its time when it began to wait
  Outcome failure_ = Outcome::kUnreachable;  // what a failed connect counts as
  std::string why_;
};

}  // namespace notes_local
