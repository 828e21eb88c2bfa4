#include "notes/local/exchange_loop.h"

#include <algorithm>
#include <cassert>

#include "notes/local/session.h"
#include "platform/poller.h"

namespace notes_local {
namespace {

constexpr int kMaxEvents = 256;

// Whether the job's rule sends the command after `index`. A rule must not throw; one that
// does ends its check, rather than the loop's thread and with it the process.
bool goes_on(const EarlyExchangesJob& job, std::size_t index, const std::string& reply) {
  if (!job.go_on) return false;
  try {
    return job.go_on(index, LNString(reply));
  } catch (...) {
    return false;
  }
}

std::unique_ptr<platform::Poller> open_poller() {
  std::string why;
  std::unique_ptr<platform::Poller> poller = platform::Poller::open(&why);
  if (!poller) fail(notes_error::kBadArgument, "cannot start the exchange loop: " + why);
  return poller;
}

}  // namespace

ExchangeLoop::ExchangeLoop(const Settings& settings, int slots, int connections,
                           std::shared_ptr<CheckQueue> queue, std::shared_ptr<ReplyBudget> budget)
    : settings_(settings),
      slots_(slots),
      connections_(connections),
      queue_(std::move(queue)),
      budget_(std::move(budget)),
      poller_(open_poller()),
      mailbox_(std::make_shared<LoopMailbox>(*poller_)),
      lookup_listener_(mailbox_) {
  assert(slots_ > 0 && connections_ >= slots_ && queue_ && budget_);
  thread_ = std::thread([this] { run(); });
}

ExchangeLoop::~ExchangeLoop() {
  mailbox_->stop();
  thread_.join();
  mailbox_->close();
}

void ExchangeLoop::run() {
  platform::PollEvent events[kMaxEvents];
  for (;;) {
    take_requests();
    check_invariants();
    if (mailbox_->stopping()) break;
    int ready = poller_->wait(deadlines_.wait_ms(DeadlineSet::Clock::now()), events, kMaxEvents);
    for (int i = 0; i < ready; ++i) {
      auto it = exchanges_.find(events[i].token);
      if (it != exchanges_.end()) apply(*it->second, it->second->ready());
    }
    take_lookups();
    take_budget();
    expire_deadlines();
  }
  // Dropped, not finished: every socket closed (and every byte of the budget given back)
  // before any waiter is told.
  std::vector<std::shared_ptr<EarlyExchangesJob>> dropped;
  for (auto& [id, exchange] : exchanges_) dropped.push_back(exchange->job());
  for (auto& [id, exchange] : exchanges_) exchange.reset();
  exchanges_.clear();
  for (auto& [job, running] : running_) {
    for (auto& [index, result] : running.early) budget_->release(result.kept);
  }
  running_.clear();
  short_.clear();
  for (auto& job : dropped) job->drop();
}

// Closes and forgets the exchange `id`, without a word to its job.
void ExchangeLoop::drop_exchange(std::uint64_t id) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end()) return;
  deadlines_.clear(id);
  exchanges_.erase(it);  // closes its socket, gives back its bytes
}

// Takes the cancellations and starts waiting checks while slots are free.
void ExchangeLoop::take_requests() {
  for (auto& job : mailbox_->take_cancelled()) {
    if (running_.contains(job.get())) end_job(job.get());
  }
  start_short();
  while (static_cast<int>(running_.size()) < slots_) {
    std::shared_ptr<EarlyExchangesJob> job = queue_->take(*mailbox_);
    if (!job) break;  // the next check handed over wakes this loop
    start_exchange(std::move(job), Exchange::kProbe);
  }
}

void ExchangeLoop::check_invariants() const {
  assert(running_.size() <= exchanges_.size());
  assert(static_cast<int>(running_.size()) <= slots_);
  assert(static_cast<int>(exchanges_.size() + (slots_ - running_.size())) <= connections_);
#ifdef SENTREL_DEEP_CHECKS
  // A walk over every running exchange at each pass of the loop: thousands of lookups a pass
  // at 4,096 in flight, so only in the builds that ask for it (Debug, the sanitizers').
  std::size_t waiting = 0;
  std::size_t owned = 0;
  for (const auto& [job, running] : running_) {
    assert(!running.exchanges.empty());  // at least one exchange per running job
    assert(running.next_result <= running.next_start);
    assert(running.next_start <= job->commands.size());
    for (std::uint64_t id : running.exchanges) {
      auto it = exchanges_.find(id);
      assert(it != exchanges_.end() && it->second->job().get() == job);
      assert(it->second->waits_for_budget() != deadlines_.contains(id));
      // A probe alone; commands among those started and not yet told.
      assert(it->second->index() == Exchange::kProbe
                 ? running.exchanges.size() == 1 && running.next_start == 0
                 : static_cast<std::size_t>(it->second->index()) >= running.next_result &&
                       static_cast<std::size_t>(it->second->index()) < running.next_start);
      waiting += it->second->waits_for_budget() ? 1 : 0;
      (void)it;
    }
    owned += running.exchanges.size();
    (void)job;
  }
  // So every exchange is a running job's, and every deadline an exchange's.
  assert(owned == exchanges_.size());
  assert(deadlines_.size() + waiting == exchanges_.size());
  (void)waiting;
  (void)owned;
#endif
}

// Whether a command beyond a job's first may start now: the connections in use and one for
// each free slot leave room for it.
bool ExchangeLoop::connection_free() const {
  return static_cast<int>(exchanges_.size() + (slots_ - running_.size())) < connections_;
}

// Starts the job's commands that wait, in their order: always one when the job has no exchange
// in flight (the connection its slot keeps), then as many as connections are free. A job left
// with commands to start waits in `short_` for the next connection to come free.
void ExchangeLoop::start_commands(const std::shared_ptr<EarlyExchangesJob>& job,
                                  Running& running) {
  while (running.next_start < job->commands.size() &&
         (running.exchanges.empty() || connection_free())) {
    start_exchange(job, static_cast<int>(running.next_start));
    // Started now, it may have ended at once (a server with no address) and ended the job.
    auto it = running_.find(job.get());
    if (it == running_.end() || &it->second != &running) return;
  }
  if (running.next_start < job->commands.size() && !running.short_listed) {
    running.short_listed = true;
    short_.push_back(job);
  }
}

// Gives the connections come free to the jobs that wait for them, oldest first.
void ExchangeLoop::start_short() {
  while (!short_.empty() && connection_free()) {
    std::shared_ptr<EarlyExchangesJob> job = short_.front();
    short_.pop_front();
    auto it = running_.find(job.get());
    assert(it != running_.end());  // a job that ends leaves `short_`
    it->second.short_listed = false;
    start_commands(job, it->second);
  }
}

void ExchangeLoop::start_exchange(std::shared_ptr<EarlyExchangesJob> job, int index) {
  std::uint64_t id = next_id_++;
  auto owned = std::make_unique<Exchange>(id, std::move(job), index, settings_, *poller_, *budget_);
  Exchange& exchange = *owned;
  EarlyExchangesJob& check = *exchange.job();
  if (index == Exchange::kProbe) {
    assert(!running_.contains(&check));  // a probe begins a job, alone
    platform::MutexLock lock(check.mutex);
    check.started_ms = current_time().epoch_ms();
  }
  Running& running = running_[&check];
  if (index == Exchange::kProbe) {
    running.exchanges.push_back(id);
  } else {
    assert(static_cast<std::size_t>(index) == running.next_start);  // commands in order
    running.exchanges.push_back(id);
    ++running.next_start;
  }
  deadlines_.add(id, exchange.deadline());
  exchanges_.emplace(id, std::move(owned));
  apply(exchange, exchange.start(settings_, lookup_listener_));
}

// Where every step of an exchange lands: the lists it waits in, or its end.
void ExchangeLoop::apply(Exchange& exchange, Exchange::Step step) {
  switch (step.kind) {
    case Exchange::Step::kGoesOn:
      return;
    case Exchange::Step::kLooksUp:
      resolving_.push_back(exchange.id());
      return;
    case Exchange::Step::kWaitsForBudget:
      assert(exchange.waits_for_budget());
      deadlines_.clear(exchange.id());
      waiting_.push_back(exchange.id());
      return;
    case Exchange::Step::kEnded:
      finish(exchange, std::move(step));
      return;
  }
}

// Goes on with the exchanges whose lookups ended since the last look: the resolver wakes
// the loop (through its mailbox) when one does.
void ExchangeLoop::take_lookups() {
  if (!mailbox_->take_lookups_ended()) return;
  std::vector<std::uint64_t> still;
  std::vector<std::uint64_t> resolving;
  resolving.swap(resolving_);
  for (std::uint64_t id : resolving) {
    auto it = exchanges_.find(id);
    if (it == exchanges_.end()) continue;
    Exchange::Step step = it->second->lookup_changed();
    if (step.kind == Exchange::Step::kLooksUp) {
      still.push_back(id);
    } else {
      apply(*it->second, std::move(step));
    }
  }
  resolving_.insert(resolving_.end(), still.begin(), still.end());
}

// Goes on with the exchanges waiting for the reply budget, oldest check first, once bytes
// came free.
void ExchangeLoop::take_budget() {
  if (!mailbox_->take_budget_freed()) return;
  std::vector<std::uint64_t> waiting;
  waiting.swap(waiting_);
  std::vector<std::uint64_t> still;
  for (std::uint64_t id : waiting) {
    auto it = exchanges_.find(id);
    if (it == exchanges_.end()) continue;
    Exchange& exchange = *it->second;
    if (!exchange.take_budget()) {
      still.push_back(id);
      continue;
    }
    deadlines_.add(id, exchange.deadline());
    apply(exchange, exchange.read_on());
  }
  waiting_.insert(waiting_.end(), still.begin(), still.end());
}

void ExchangeLoop::expire_deadlines() {
  DeadlineSet::Clock::time_point now = DeadlineSet::Clock::now();
  while (std::optional<std::uint64_t> id = deadlines_.first_passed(now)) {
    auto it = exchanges_.find(*id);
    assert(it != exchanges_.end());  // every deadline is an exchange's
    Exchange& exchange = *it->second;
    apply(exchange, exchange.expired());
    assert(!deadlines_.contains(*id));  // it ended
  }
}

// Closes every exchange of the job and throws away what it read ahead: the job ends, or was
// cancelled.
void ExchangeLoop::end_job(EarlyExchangesJob* job) {
  auto it = running_.find(job);
  assert(it != running_.end());
  Running& running = it->second;
  for (std::uint64_t id : running.exchanges) drop_exchange(id);
  for (auto& [index, result] : running.early) budget_->release(result.kept);
  if (running.short_listed) {
    auto listed = std::find_if(short_.begin(), short_.end(),
                               [job](const auto& waiting) { return waiting.get() == job; });
    assert(listed != short_.end());
    short_.erase(listed);
  }
  running_.erase(it);
}

// Records the exchange's outcome, closes its socket and goes on with the check: its commands
// after an answered probe; after a command, the outcomes now in their turn, until one ends the
// check (a failure, the last command, the rule), which frees its slot.
void ExchangeLoop::finish(Exchange& exchange, Exchange::Step ending) {
  std::shared_ptr<EarlyExchangesJob> job = exchange.job();
  const int index = exchange.index();
  const std::uint64_t id = exchange.id();
  Exchange::Result result = exchange.conclude(std::move(ending));
  // The exchange goes first: its socket is closed before anyone hears of the outcome.
  Running& running = running_.at(job.get());
  auto mine = std::find(running.exchanges.begin(), running.exchanges.end(), id);
  assert(mine != running.exchanges.end());
  running.exchanges.erase(mine);
  drop_exchange(id);

  if (index == Exchange::kProbe) {
    bool go_on = result.answered && !job->commands.empty();
    bool cancelled;
    {
      platform::MutexLock lock(job->mutex);
      cancelled = job->finished;
      assert(!job->probe_known);  // one probe per check
      job->probe_known = true;
      job->answered = result.answered;
      job->response_ms = result.elapsed_ms;
      if (!go_on) job->finished = true;
    }
    job->changed.notify_all();
    if (go_on && !cancelled) {
      start_commands(job, running);
    } else {
      end_job(job.get());
    }
    start_short();
    return;
  }
  [[maybe_unused]] bool fresh =
      running.early.emplace(static_cast<std::size_t>(index), std::move(result)).second;
  assert(fresh);  // one outcome per command
  tell(job, running);
  start_short();
}

// Tells the job the outcomes now in their turn, in the order of its commands, and ends it at
// the first that ends its check; goes on with its commands otherwise.
void ExchangeLoop::tell(const std::shared_ptr<EarlyExchangesJob>& job, Running& running) {
  bool ended = false;
  bool cancelled = false;
  std::size_t told = 0;
  while (!ended) {
    auto next = running.early.find(running.next_result);
    if (next == running.early.end()) break;
    const std::size_t index = next->first;
    Exchange::Result result = std::move(next->second);
    running.early.erase(next);
    ++running.next_result;
    ended = !result.answered || index + 1 == job->commands.size() ||
            !goes_on(*job, index, result.reply.text);
    platform::MutexLock lock(job->mutex);
    cancelled = job->finished;
    assert(job->probe_known && job->answered);         // commands follow an answered probe
    assert(job->replies.size() == index);               // in their order
    job->replies.push_back(std::move(result.reply));
    job->held_bytes += result.kept;
    if (ended) job->finished = true;
    ++told;
  }
  if (ended || cancelled) {
    // Closed, and what they read ahead given back, before the job's waiters hear of its end.
    end_job(job.get());
  } else if (running.exchanges.empty()) {
    start_commands(job, running);  // the connection its slot keeps
  }
  if (told > 0) job->changed.notify_all();
}

}  // namespace notes_local
