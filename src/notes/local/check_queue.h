// The checks handed over to the exchange loops and not yet taken by one, in the order they
// came: the one queue of the session, from which each loop takes whenever it has a free slot.
#pragma once

#include <deque>
#include <memory>

#include "notes/local/early_exchanges_job.h"
#include "platform/thread_annotations.h"

namespace notes_local {

class LoopMailbox;

// Thread-safe.
class CheckQueue {
 public:
  void push(std::shared_ptr<EarlyExchangesJob> job) EXCLUDES(mutex_);
  // The next check that was not dropped while it waited, now taken by the loop of `taker` (a
  // cancel goes to that mailbox from then on); null when none waits, after marking `taker`
  // hungry under the queue's mutex (so the push that follows sees it and wakes that loop).
  std::shared_ptr<EarlyExchangesJob> take(LoopMailbox& taker) EXCLUDES(mutex_);
  // Every waiting check, now dropped.
  void drop_all() EXCLUDES(mutex_);

 private:
  platform::Mutex mutex_;
  std::deque<std::shared_ptr<EarlyExchangesJob>> waiting_ GUARDED_BY(mutex_);
};

}  // namespace notes_local
