// What other threads ask of one exchange loop, and the wake-up that makes the loop look: the
// checks cancelled while it ran them, the end of a lookup that one of its exchanges waits for,
// bytes of the reply budget come free, a check handed over while it was hungry, and the stop.
//
// Any thread asks; the loop's own thread takes what was asked between two waits of its
// poller. The mailbox may outlive its loop (the resolver keeps it among a lookup's listeners
// until the lookup ends): once the loop closed it, it wakes nobody.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "notes/local/early_exchanges_job.h"
#include "notes/local/resolver.h"
#include "platform/poller.h"
#include "platform/thread_annotations.h"

namespace notes_local {

class LoopMailbox final : public LookupListener {
 public:
  // Wakes `poller`, the loop's, until close().
  explicit LoopMailbox(platform::Poller& poller) : poller_(&poller) {}

  // Any thread.
  // The check `job`, which this loop took, was cancelled: its exchange in flight is to close.
  void cancel(std::shared_ptr<EarlyExchangesJob> job) EXCLUDES(mutex_);
  // A check was handed over: wakes the loop when it found the queue empty with a slot free,
  // and then returns true; a loop without a free slot looks by itself when one frees.
  bool offer() EXCLUDES(mutex_);
  // Bytes of the reply budget came free: the exchanges waiting for them try again.
  void budget_freed() EXCLUDES(mutex_);
  // A lookup that one of the loop's exchanges waits for has ended (a resolver's thread).
  void lookup_ended() override EXCLUDES(mutex_);
  // The loop is to end.
  void stop() EXCLUDES(mutex_);
  // The loop found the queue empty with a slot free; called under the queue's mutex.
  void set_hungry() { hungry_ = true; }

  // The loop's thread.
  std::vector<std::shared_ptr<EarlyExchangesJob>> take_cancelled() EXCLUDES(mutex_);
  bool stopping() EXCLUDES(mutex_);
  // Whether bytes came free (or a lookup ended) since the last look.
  bool take_budget_freed() { return budget_freed_.exchange(false); }
  bool take_lookups_ended() { return lookups_ended_.exchange(false); }
  // The loop is gone: nothing wakes its poller any more.
  void close() EXCLUDES(mutex_);

 private:
  void wake() REQUIRES(mutex_);

  platform::Mutex mutex_;
  platform::Poller* poller_ GUARDED_BY(mutex_);  // null once closed
  std::vector<std::shared_ptr<EarlyExchangesJob>> cancelled_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Set by the check queue, under its mutex, when the loop found it empty with a slot free.
  std::atomic<bool> hungry_{true};
  std::atomic<bool> budget_freed_{false};
  std::atomic<bool> lookups_ended_{false};
};

}  // namespace notes_local
