/*
 * Counts the processors in the scheduler's affinity mask for this process, and passes on its id.
 */
#include <sched.h>
#include <unistd.h>

#include "platform/processors.h"

namespace platform {

int usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

}  // namespace platform
