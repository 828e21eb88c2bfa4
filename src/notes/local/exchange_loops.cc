#include "notes/local/exchange_loops.h"

#include <algorithm>
#include <cassert>
#include <thread>

#include "notes/local/exchange_loop.h"
#include "notes/local/exchange_loop_slots.h"
#include "notes/local/loop_mailbox.h"
#include "notes/local/session.h"
#include "platform/processors.h"
#include "platform/thread_annotations.h"

namespace notes_local {
namespace {

// The most exchange loops (threads) a session runs.
constexpr int kMaxLoops = 4;

}  // namespace

ExchangeLoops::ExchangeLoops(const Settings& settings, int slots, int connections, int loops)
    : queue_(std::make_shared<CheckQueue>()),
      budget_(std::make_shared<ReplyBudget>(kMaxRepliesAhead)) {
  assert(loops > 0 && slots >= loops);  // every loop has a slot
  assert(connections >= slots);         // and every slot its connection
  for (int i = 0; i < loops; ++i) {
    // Shared out alike, so each loop's share of the connections is at least its slots'.
    int share = slots / loops + (i < slots % loops ? 1 : 0);
    int open = connections / loops + (i < connections % loops ? 1 : 0);
    loops_.push_back(std::make_unique<ExchangeLoop>(settings, share, open, queue_, budget_));
  }
  budget_->on_freed([this] {
    for (auto& loop : loops_) loop->mailbox().budget_freed();
  });
}

ExchangeLoops::~ExchangeLoops() {
  budget_->on_freed({});  // the checks that outlive the loops free bytes to nobody
  loops_.clear();         // each closes its sockets and tells its waiters
  queue_->drop_all();
}

void ExchangeLoops::submit(std::shared_ptr<EarlyExchangesJob> job) {
  job->budget = budget_;
  job->number = budget_->enlist();
  queue_->push(std::move(job));
  // One loop woken is enough: a hungry loop has a slot free and takes what waits; a loop
  // that is not hungry takes from the queue anyway before it waits again.
  for (auto& loop : loops_) {
    if (loop->mailbox().offer()) break;
  }
}

void ExchangeLoops::cancel(const std::shared_ptr<EarlyExchangesJob>& job) {
  LoopMailbox* running = nullptr;
  {
    platform::MutexLock lock(job->mutex);
    if (job->finished) return;
    job->finished = true;
    running = job->taken_by;
  }
  job->changed.notify_all();
  // One still in the queue is skipped when its turn comes.
  if (running) running->cancel(job);
}

std::shared_ptr<ExchangeLoops> exchange_loops() {
  // Checks may be started from several threads: the first of them starts the loops, once.
  static platform::Mutex starting;
  SessionState& session = const_cast<SessionState&>(active_session());
  platform::MutexLock lock(starting);
  if (!session.exchange_loops) {
    LoopRoom room = fitting_room(session.settings.parallel_checks);
    int slots = room.slots;
    // The kernel's work on each connection is most of a loop's: a few loops share it out,
    // over the processors this process may run on (a taskset or a container's CPU set
    // narrows them), not all the machine's. The caller's thread keeps one of them: at a
    // million servers it is busy most of a cycle, and so is each loop.
    int cores = platform::usable_processors();
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    int loops = std::min(std::clamp(cores - 1, 1, kMaxLoops), slots);
    session.exchange_loops = std::make_shared<ExchangeLoops>(session.settings, slots,
                                                            room.connections, loops);
  }
  return session.exchange_loops;
}

}  // namespace notes_local
