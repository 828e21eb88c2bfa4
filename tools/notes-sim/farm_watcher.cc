/*
 * Passes a changed farm file on to the event loops: check() parses it into a fresh object, and
 * replace() publishes that under the mutex with a new generation number.
 */
#include "farm_watcher.h"

#include <cstdio>

namespace notes_sim {

std::shared_ptr<const Farm> SharedFarm::newer_than(uint64_t* generation) const {
  if (generation_.load(std::memory_order_acquire) == *generation) return nullptr;
  // The generation is read again under the lock, so that it matches the farm returned.
  platform::MutexLock lock(mutex_);
  *generation = generation_.load(std::memory_order_relaxed);
  return farm_;
}

void SharedFarm::replace(std::shared_ptr<const Farm> farm) {
  platform::MutexLock lock(mutex_);
  farm_ = std::move(farm);
  generation_.fetch_add(1, std::memory_order_release);
}

void FarmWatcher::check() {
  FileSignature now = signature_of(path_);
  if (now == signature_) return;
  // Stored before loading, so a bad file is not retried until its signature changes.
  signature_ = now;
  if (!now.exists) {
    std::fprintf(stderr, "notes-sim: farm %s is gone; keeping the last good farm\n", path_.c_str());
    return;
  }
  auto farm = std::make_shared<Farm>();
  std::string error;
  if (!load_farm(path_, farm.get(), &error)) {
    std::fprintf(stderr, "notes-sim: %s; keeping the last good farm\n", error.c_str());
    return;
  }
  // Counted first, since the move leaves farm null.
  unsigned long long servers = farm->size();
  farm_->replace(std::move(farm));
  std::fprintf(stderr, "notes-sim: farm reloaded: %llu servers\n", servers);
}

}  // namespace notes_sim
