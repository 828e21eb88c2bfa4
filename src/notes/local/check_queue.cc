/*
 * Hands jobs out in arrival order, each to one mailbox; the queue's mutex is let go before a job's
 * own is locked.
 */
#include "notes/local/check_queue.h"

#include <cassert>

#include "notes/local/loop_mailbox.h"

namespace notes_local {

void CheckQueue::push(std::shared_ptr<EarlyExchangesJob> job) {
  assert(job);
  platform::MutexLock lock(mutex_);
  waiting_.push_back(std::move(job));
}

std::shared_ptr<EarlyExchangesJob> CheckQueue::take(LoopMailbox& taker) {
  for (;;) {
    std::shared_ptr<EarlyExchangesJob> job;
    {
      platform::MutexLock lock(mutex_);
      if (waiting_.empty()) {
        taker.set_hungry();
        return nullptr;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // One hold covers the finished test and the setting of taken_by, so no other holder of this
    // mutex comes between.
    platform::MutexLock lock(job->mutex);
    if (job->finished) continue;       // dropped while it waited
    assert(job->taken_by == nullptr);  // a check is taken once
    job->taken_by = &taker;
    return job;
  }
}

void CheckQueue::drop_all() {
  std::deque<std::shared_ptr<EarlyExchangesJob>> waiting;
  {
    platform::MutexLock lock(mutex_);
    // Emptied in one step, so the drops run without the queue's mutex; a later push stays queued.
    waiting.swap(waiting_);
  }
  for (auto& job : waiting) job->drop();
}

}  // namespace notes_local
