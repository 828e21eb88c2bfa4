// One server's check as the exchange loops run it: what it asks (its server, its commands, the
// rule that sends each next command) and the outcomes its exchanges leave for the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "notes/local/reply_budget.h"
#include "notes/notes.h"
#include "platform/thread_annotations.h"

namespace notes_local {

class LoopMailbox;

// Set up by the caller's thread before it is submitted, read-only from then on but for the
// outcomes: the loop writes them, the caller's thread reads them, both under `mutex`.
struct EarlyExchangesJob {
  // The bytes it holds go back to the budget with it.
  ~EarlyExchangesJob();

  // No further exchange will come (it ended, or it was dropped): tells its waiters.
  void drop() EXCLUDES(mutex);

  std::string server;
  std::vector<std::string> commands;
  LNReplyRule go_on;
  std::shared_ptr<ReplyBudget> budget;  // set by submit(), with the check's number in it
  std::uint64_t number = 0;

  struct Reply {
    unsigned long code = 0;  // 0: `text` is the reply; else the Notes error, `text` its detail
    std::string text;
  };

  platform::Mutex mutex;
  platform::CondVar changed{mutex};
  bool probe_known GUARDED_BY(mutex) = false;
  bool answered GUARDED_BY(mutex) = false;
  std::int64_t started_ms GUARDED_BY(mutex) = 0;  // when the probe began, ms since the epoch
  std::uint32_t response_ms GUARDED_BY(mutex) = 0;
  std::vector<Reply> replies GUARDED_BY(mutex);    // one per command sent, in order
  std::uint64_t held_bytes GUARDED_BY(mutex) = 0;  // of `replies`, counted in the budget
  bool finished GUARDED_BY(mutex) = false;  // no further exchange will come (ended, or dropped)
  // Where a cancel goes once a loop took the check: that loop's mailbox, which lives as long
  // as the loops do (the cancel comes through them).
  LoopMailbox* taken_by GUARDED_BY(mutex) = nullptr;
};

}  // namespace notes_local
