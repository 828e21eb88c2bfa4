#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/processors.h"

namespace platform {

int usable_processors() {
  // The mask of a machine with more processors than cpu_set_t holds (CPU_SETSIZE) does not
  // fit in one: the kernel refuses a set too small for it (EINVAL), so the set grows.
  for (int size = CPU_SETSIZE; size <= (1 << 22); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const int count = sched_getaffinity(0, bytes, set) == 0 ? CPU_COUNT_S(bytes, set) : -1;
    const int error = errno;
    CPU_FREE(set);
    if (count >= 0) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

}  // namespace platform
