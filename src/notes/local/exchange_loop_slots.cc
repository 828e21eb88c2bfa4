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

LoopRoom fitting_room(int wanted) {
  LoopRoom room;
  room.slots = wanted;
  std::uint64_t slots = static_cast<std::uint64_t>(wanted);
  std::uint64_t connections = wanted > 1 ? slots * kConnectionsPerSlot : slots;
  std::uint64_t needed = connections + kSpareDescriptors;
  std::uint64_t limit = platform::raise_open_file_limit(needed);
  if (limit == 0 || limit >= needed) {
    room.connections = static_cast<int>(connections);
    return room;
  }
  std::uint64_t fitting = limit > kSpareDescriptors ? limit - kSpareDescriptors : 1;
  if (fitting >= slots) {
    // Every slot has its connection; fewer commands of a check go out together.
    room.connections = static_cast<int>(fitting);
    return room;
  }
  room.slots = room.connections = static_cast<int>(fitting);
  std::cerr << "parallel_checks is " << wanted << ", but the limit of " << limit
            << " open files leaves room for " << fitting << " connections: checking " << fitting
            << " servers at once" << std::endl;
  return room;
}

}  // namespace notes_local
