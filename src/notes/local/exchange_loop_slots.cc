#include "notes/local/exchange_loop_slots.h"

#include <cstdint>
#include <iostream>

#include "platform/open_files.h"

namespace notes_local {
namespace {

// Descriptors kept free for everything else of the process: the database, agents' pipes, the
// standard streams, the loops' own.
constexpr std::uint64_t kSpareDescriptors = 64;

}  // namespace

int fitting_slots(int wanted) {
  std::uint64_t needed = static_cast<std::uint64_t>(wanted) + kSpareDescriptors;
  std::uint64_t limit = platform::raise_open_file_limit(needed);
  if (limit == 0 || limit >= needed) return wanted;
  int fitting = limit > kSpareDescriptors ? static_cast<int>(limit - kSpareDescriptors) : 1;
  std::cerr << "parallel_checks is " << wanted << ", but the limit of " << limit
            << " open files leaves room for " << fitting << " connections: checking " << fitting
            << " servers at once" << std::endl;
  return fitting;
}

}  // namespace notes_local
