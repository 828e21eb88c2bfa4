// The bound on the console replies that early exchanges hold ahead of their caller.
//
// The exchange loops run checks well ahead of the caller's turn, and every reply they read
// waits in memory until the caller has used the check and dropped it. A reply may be as long
// as kMaxReply (1 MiB) and thousands of checks may run ahead, so the replies held are bounded
// in bytes as well: a console exchange asks for the length its answer announces before it
// reads the reply, and waits (its socket unread, its time-out stopped, as the server is not at
// fault) while the replies held by other checks would pass the bound. The oldest check of
// the session is always served: it is the one the caller waits for, and it must never wait
// for the bytes of the checks behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "platform/thread_annotations.h"

namespace notes_local {

// Replies read ahead wait for a caller that checks one document at a time; 64 MiB lets
// thousands of typical replies (tens of bytes) and 64 of the longest run ahead, while the
// monitor's memory stays far below what a small machine has, whatever parallel_checks is.
constexpr std::uint64_t kMaxRepliesAhead = 64ull << 20;

// Thread-safe.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::uint64_t limit) : limit_(limit) {}

  // A new check: its number, greater than every older check's.
  std::uint64_t enlist() EXCLUDES(mutex_);
  // The check, enlisted, is gone, and with it the `held` bytes it held.
  void leave(std::uint64_t check, std::uint64_t held) EXCLUDES(mutex_);

  // Takes `bytes` for `check` when they fit under the limit, or when `check` is the oldest;
  // false otherwise (then `freed` is called once bytes come free).
  bool reserve(std::uint64_t check, std::uint64_t bytes) EXCLUDES(mutex_);
  // Takes `bytes` whether they fit or not (a reply already read whole, a few bytes long).
  void force(std::uint64_t bytes) EXCLUDES(mutex_);
  // Gives back `bytes` that were taken. Giving back more than is held is a fault of the
  // caller's counting (a double release), and asserts.
  void release(std::uint64_t bytes) EXCLUDES(mutex_);

  // What is called, on the thread that frees bytes, after a refused reservation. Set by the
  // owner of the loops, and cleared (set empty) by it before the loops go. It is called with
  // the budget's mutex held, so it must only note that and return.
  void on_freed(std::function<void()> freed) EXCLUDES(mutex_);

  std::uint64_t held() const EXCLUDES(mutex_);

 private:
  void give_back(std::uint64_t bytes) REQUIRES(mutex_);
  void freed_locked() REQUIRES(mutex_);

  const std::uint64_t limit_;
  mutable platform::Mutex mutex_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_ GUARDED_BY(mutex_) = 1;
  std::set<std::uint64_t> live_ GUARDED_BY(mutex_);  // the checks enlisted and not gone
  bool refused_ GUARDED_BY(mutex_) = false;          // a reservation waits for bytes to come free
  std::function<void()> freed_ GUARDED_BY(mutex_);
};

}  // namespace notes_local
