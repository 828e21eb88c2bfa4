/*
 * Keeps two indexes in step: deadlines ordered by time, and for each id an iterator to its entry
 * there, so clearing needs no search by time.
 */
#include "notes/local/deadline_set.h"

#include <cassert>

namespace notes_local {

void DeadlineSet::add(std::uint64_t id, Clock::time_point when) {
  assert(!contains(id));  // one deadline per exchange
  by_id_.emplace(id, by_time_.emplace(when, id));
  assert(by_id_.size() == by_time_.size());
}

void DeadlineSet::clear(std::uint64_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // Must come first: erasing the by_id_ entry destroys the iterator used here.
  by_time_.erase(it->second);
  by_id_.erase(it);
  assert(by_id_.size() == by_time_.size());
}

std::optional<std::uint64_t> DeadlineSet::first_passed(Clock::time_point now) const {
  if (by_time_.empty() || by_time_.begin()->first > now) return std::nullopt;
  return by_time_.begin()->second;
}

int DeadlineSet::wait_ms(Clock::time_point now) const {
  if (by_time_.empty()) return -1;
  // With 1500 us left this gives 2; rounding down would end the wait before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(by_time_.begin()->first - now).count();
  return ms < 0 ? 0 : ms > kLongestWaitMs ? kLongestWaitMs : static_cast<int>(ms);
}

}  // namespace notes_local
