#include "notes/local/reply_budget.h"

#include <cassert>
#include <utility>

namespace notes_local {

std::uint64_t ReplyBudget::enlist() {
  platform::MutexLock lock(mutex_);
  std::uint64_t check = next_++;
  live_.insert(check);
  return check;
}

void ReplyBudget::leave(std::uint64_t check, std::uint64_t held) {
  platform::MutexLock lock(mutex_);
  bool was_oldest = !live_.empty() && *live_.begin() == check;
  [[maybe_unused]] std::size_t erased = live_.erase(check);
  assert(erased == 1);  // enlisted, and leaves once
  give_back(held);
  if (held > 0 || was_oldest) freed_locked();  // a new oldest check may go on
}

bool ReplyBudget::reserve(std::uint64_t check, std::uint64_t bytes) {
  platform::MutexLock lock(mutex_);
  bool oldest = !live_.empty() && *live_.begin() == check;
  if (held_ + bytes > limit_ && !oldest) {
    refused_ = true;
    return false;
  }
  held_ += bytes;
  return true;
}

void ReplyBudget::force(std::uint64_t bytes) {
  platform::MutexLock lock(mutex_);
  held_ += bytes;
}

void ReplyBudget::release(std::uint64_t bytes) {
  if (bytes == 0) return;
  platform::MutexLock lock(mutex_);
  give_back(bytes);
  freed_locked();
}

void ReplyBudget::on_freed(std::function<void()> freed) {
  platform::MutexLock lock(mutex_);
  freed_ = std::move(freed);
}

std::uint64_t ReplyBudget::held() const {
  platform::MutexLock lock(mutex_);
  return held_;
}

void ReplyBudget::give_back(std::uint64_t bytes) {
  assert(bytes <= held_);  // never more than was taken: a double release
  held_ -= bytes;
}

// Tells the loops, with the mutex held so that they cannot go meanwhile; what they are told
// only wakes them.
void ReplyBudget::freed_locked() {
  if (!refused_) return;
  refused_ = false;
  if (freed_) freed_();
}

}  // namespace notes_local
