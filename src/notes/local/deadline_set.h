// The deadlines of an exchange loop's exchanges, each known by the exchange's id: at most one
// per id, the earliest first. The loop's thread alone uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace notes_local {

class DeadlineSet {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest a wait lasts, in ms, however far the earliest deadline is.
  static constexpr int kLongestWaitMs = 1000000;

  // `id`, which has none, is due at `when`.
  void add(std::uint64_t id, Clock::time_point when);
  // `id` has none any more; nothing when it had none.
  void clear(std::uint64_t id);
  bool contains(std::uint64_t id) const { return by_id_.contains(id); }
  std::size_t size() const { return by_id_.size(); }

  // The id of the earliest deadline at or before `now` (of two at the same time, the first
  // added); none when none has passed. It stays until cleared.
  std::optional<std::uint64_t> first_passed(Clock::time_point now) const;
  // How long a wait may last at `now`: the ms to the earliest deadline rounded up, 0 once it
  // passed, at most kLongestWaitMs; -1 (no limit) with none.
  int wait_ms(Clock::time_point now) const;

 private:
  using ByTime = std::multimap<Clock::time_point, std::uint64_t>;
  ByTime by_time_;
  std::unordered_map<std::uint64_t, ByTime::iterator> by_id_;
};

}  // namespace notes_local
