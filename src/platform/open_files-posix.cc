/*
 * Lifts the soft limit to `wanted` or the hard limit, whichever is lower, and never reduces it.
 */
#include <sys/resource.h>

#include "platform/open_files.h"

namespace platform {

std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    // Soft 1024, hard 4096 and wanted 10000 give 4096.
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace platform
