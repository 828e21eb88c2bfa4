#include "notes/local/reply_budget.h"

#include <utility>

namespace notes_local {

std::uint64_t ReplyBudget::enlist() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t check = next_++;
  live_.insert(check);
  return check;
}

void ReplyBudget::leave(std::uint64_t check, std::uint64_t held) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool was_oldest = !live_.empty() && *live_.begin() == check;
  live_.erase(check);
  held_ -= held < held_ ? held : held_;
  if (held > 0 || was_oldest) freed_locked();  // a new oldest check may go on
}

bool ReplyBudget::reserve(std::uint64_t check, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool oldest = !live_.empty() && *live_.begin() == check;
  if (held_ + bytes > limit_ && !oldest) {
    refused_ = true;
    return false;
  }
  held_ += bytes;
  return true;
}

void ReplyBudget::force(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += bytes;
}

void ReplyBudget::release(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  held_ -= bytes < held_ ? bytes : held_;
  freed_locked();
}

void ReplyBudget::on_freed(std::function<void()> freed) {
  std::lock_guard<std::mutex> lock(mutex_);
  freed_ = std::move(freed);
}

std::uint64_t ReplyBudget::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

// Tells the loops, with the mutex held so that they cannot go meanwhile; what they are told
// only wakes them.
void ReplyBudget::freed_locked() {
  if (!refused_) return;
  refused_ = false;
  if (freed_) freed_();
}

}  // namespace notes_local
