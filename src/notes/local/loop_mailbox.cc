#include "notes/local/loop_mailbox.h"

namespace notes_local {

void LoopMailbox::cancel(std::shared_ptr<EarlyExchangesJob> job) {
  platform::MutexLock lock(mutex_);
  cancelled_.push_back(std::move(job));
  wake();
}

bool LoopMailbox::offer() {
  if (!hungry_.exchange(false)) return false;
  platform::MutexLock lock(mutex_);
  wake();
  return true;
}

void LoopMailbox::budget_freed() {
  budget_freed_ = true;
  platform::MutexLock lock(mutex_);
  wake();
}

void LoopMailbox::lookup_ended() {
  lookups_ended_ = true;
  platform::MutexLock lock(mutex_);
  wake();
}

void LoopMailbox::stop() {
  platform::MutexLock lock(mutex_);
  stopping_ = true;
  wake();
}

std::vector<std::shared_ptr<EarlyExchangesJob>> LoopMailbox::take_cancelled() {
  std::vector<std::shared_ptr<EarlyExchangesJob>> cancelled;
  platform::MutexLock lock(mutex_);
  cancelled.swap(cancelled_);
  return cancelled;
}

bool LoopMailbox::stopping() {
  platform::MutexLock lock(mutex_);
  return stopping_;
}

void LoopMailbox::close() {
  // None is taken any more (the loop dropped every check it ran); they go after the mutex, as
  // the last of a check frees bytes of the budget, whose mutex comes before this one.
  std::vector<std::shared_ptr<EarlyExchangesJob>> cancelled;
  platform::MutexLock lock(mutex_);
  poller_ = nullptr;
  cancelled.swap(cancelled_);
}

void LoopMailbox::wake() {
  if (poller_) poller_->wake();
}

}  // namespace notes_local
