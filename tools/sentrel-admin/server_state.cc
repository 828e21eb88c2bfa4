/*
 * Searches the fixed table kServerStates by status code or by --state name, and joins its names
 * for messages. Both lookups return pointers into that table, which stay valid throughout and can
 * be compared by address.
 */
#include "server_state.h"

#include <iterator>

namespace admin {

const ServerState* state_of_status(const std::string& status) {
  for (const ServerState& state : kServerStates)
    if (status == state.status) return &state;
  return nullptr;
}

const ServerState* state_named(const std::string& name) {
  for (const ServerState& state : kServerStates)
    if (name == state.name) return &state;
  return nullptr;
}

std::string state_names() {
  std::string names;
  const std::size_t count = std::size(kServerStates);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) names += i + 1 == count ? " and " : ", ";
    names += kServerStates[i].name;
  }
  return names;
}

}  // namespace admin
