/*
 * Ends a job's waits, and returns its budget at destruction.
 */
#include "notes/local/early_exchanges_job.h"

namespace notes_local {

EarlyExchangesJob::~EarlyExchangesJob() {
  if (budget) budget->leave(number, held_bytes);
}

void EarlyExchangesJob::drop() {
  {
    // Without the lock, a waiter between test and wait could miss the wake-up.
    platform::MutexLock lock(mutex);
    finished = true;
  }
  changed.notify_all();
}

}  // namespace notes_local
