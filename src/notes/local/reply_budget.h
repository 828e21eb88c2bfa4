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
#include <mutex>
#include <set>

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
  std::uint64_t enlist();
  // The check is gone, and with it the bytes it held.
  void leave(std::uint64_t check, std::uint64_t held);

  // Takes `bytes` for `check` when they fit under the limit, or when `check` is the oldest;
  // false otherwise (then `freed` is called once bytes come free).
  bool reserve(std::uint64_t check, std::uint64_t bytes);
  // Takes `bytes` whether they fit or not (a reply already read whole, a few bytes long).
  void force(std::uint64_t bytes);
  void release(std::uint64_t bytes);

  // What is called, on the thread that frees bytes, after a refused reservation. Set by the
  // owner of the loops, and cleared (set empty) by it before the loops go.
  void on_freed(std::function<void()> freed);

  std::uint64_t held() const;

 private:
  void freed_locked();

  const std::uint64_t limit_;
  mutable std::mutex mutex_;  // guards everything below
  std::uint64_t held_ = 0;
  std::uint64_t next_ = 1;
  std::set<std::uint64_t> live_;  // the checks enlisted and not gone
  bool refused_ = false;          // a reservation waits for bytes to come free
  std::function<void()> freed_;
};

}  // namespace notes_local
