#include "notes/local/exchange_loop.h"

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

ExchangeLoop::ExchangeLoop(const Settings& settings, int slots, std::shared_ptr<CheckQueue> queue,
                           std::shared_ptr<ReplyBudget> budget)
    : settings_(settings),
      slots_(slots),
      queue_(std::move(queue)),
      budget_(std::move(budget)),
      poller_(open_poller()),
      mailbox_(std::make_shared<LoopMailbox>(*poller_)),
      lookup_listener_(mailbox_) {
  assert(slots_ > 0 && queue_ && budget_);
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
  running_.clear();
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
    auto it = running_.find(job.get());
    if (it == running_.end()) continue;  // between two exchanges: none starts
    drop_exchange(it->second);
    running_.erase(it);
  }
  while (static_cast<int>(running_.size()) < slots_) {
    std::shared_ptr<EarlyExchangesJob> job = queue_->take(*mailbox_);
    if (!job) break;  // the next check handed over wakes this loop
    start_exchange(std::move(job), Exchange::kProbe);
  }
}

void ExchangeLoop::check_invariants() const {
  assert(running_.size() == exchanges_.size());
  assert(static_cast<int>(running_.size()) <= slots_);
#ifdef SENTREL_DEEP_CHECKS
  // A walk over every running exchange at each pass of the loop: thousands of lookups a pass
  // at 4,096 in flight, so only in the builds that ask for it (Debug, the sanitizers').
  std::size_t waiting = 0;
  for (const auto& [job, id] : running_) {
    auto it = exchanges_.find(id);
    assert(it != exchanges_.end() && it->second->job().get() == job);
    assert(it->second->waits_for_budget() != deadlines_.contains(id));
    waiting += it->second->waits_for_budget() ? 1 : 0;
    (void)it;
    (void)job;
  }
  // So every deadline is an exchange's.
  assert(deadlines_.size() + waiting == exchanges_.size());
  (void)waiting;
#endif
}

void ExchangeLoop::start_exchange(std::shared_ptr<EarlyExchangesJob> job, int index) {
  assert(!running_.contains(job.get()));  // one exchange per running job
  std::uint64_t id = next_id_++;
  auto owned = std::make_unique<Exchange>(id, std::move(job), index, settings_, *poller_, *budget_);
  Exchange& exchange = *owned;
  EarlyExchangesJob& check = *exchange.job();
  if (index == Exchange::kProbe) {
    platform::MutexLock lock(check.mutex);
    check.started_ms = current_time().epoch_ms();
  }
  running_[&check] = id;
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

// Records the exchange's outcome, closes its socket and starts the check's next exchange, or
// frees the check's slot.
void ExchangeLoop::finish(Exchange& exchange, Exchange::Step ending) {
  std::shared_ptr<EarlyExchangesJob> job = exchange.job();
  const int index = exchange.index();
  Exchange::Result result = exchange.conclude(std::move(ending));
  // The exchange goes first: its socket is closed before anyone hears of the outcome.
  assert(running_.at(job.get()) == exchange.id());
  drop_exchange(exchange.id());
  running_.erase(job.get());

  int next = -1;
  if (index == Exchange::kProbe) {
    if (result.answered && !job->commands.empty()) next = 0;
  } else if (result.answered && static_cast<std::size_t>(index) + 1 < job->commands.size() &&
             goes_on(*job, static_cast<std::size_t>(index), result.reply.text)) {
    next = index + 1;
  }
  bool cancelled;
  {
    platform::MutexLock lock(job->mutex);
    cancelled = job->finished;
    if (index == Exchange::kProbe) {
      assert(!job->probe_known);  // one probe per check
      job->probe_known = true;
      job->answered = result.answered;
      job->response_ms = result.elapsed_ms;
    } else {
      assert(job->probe_known && job->answered);  // commands follow an answered probe
      assert(job->replies.size() == static_cast<std::size_t>(index));  // in their order
      job->replies.push_back(std::move(result.reply));
      job->held_bytes += result.kept;
    }
    if (next < 0) job->finished = true;
  }
  job->changed.notify_all();
  if (next >= 0 && !cancelled) start_exchange(std::move(job), next);
}

}  // namespace notes_local
