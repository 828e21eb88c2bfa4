// Feeds arbitrary bytes to notes-sim's farm parser as a farm file. Beyond not crashing (and
// throwing nothing: the simulator reads the file again while it serves):
// - a failure says what is wrong;
// - a success gives delays of 0 or more, the farm written back as JSON parses to the very
//   same farm, and each server answers its own statistics and replies as the farm says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "farm.h"

namespace {

using notes_sim::Farm;
using notes_sim::ServerState;
using notes_sim::SimServer;

const char* state_name(ServerState state) {
  switch (state) {
    case ServerState::kUp:
      return "up";
    case ServerState::kDown:
      return "down";
    case ServerState::kSilent:
      return "silent";
  }
  return "up";
}

nlohmann::json json_of(const SimServer& server) {
  return {{"state", state_name(server.state)},
          {"delay_ms", server.delay_ms},
          {"stats", server.stats},
          {"replies", server.replies}};
}

std::string json_of(const Farm& farm) {
  nlohmann::json servers = nlohmann::json::object();
  for (const auto& [name, server] : farm.servers) servers[name] = json_of(server);
  nlohmann::json generated = nlohmann::json::array();
  for (const auto& group : farm.generated) {
    generated.push_back({{"prefix", group.prefix},
                         {"count", group.count},
                         {"digits", group.digits},
                         {"server", json_of(group.server)}});
  }
  return nlohmann::json{{"servers", servers}, {"generated", generated}}.dump();
}

bool same(const SimServer& a, const SimServer& b) {
  return a.state == b.state && a.delay_ms == b.delay_ms && a.stats == b.stats &&
         a.replies == b.replies;
}

bool same(const Farm& a, const Farm& b) {
  if (a.servers.size() != b.servers.size() || a.generated.size() != b.generated.size())
    return false;
  for (auto ia = a.servers.begin(), ib = b.servers.begin(); ia != a.servers.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
  }
  for (std::size_t i = 0; i < a.generated.size(); ++i) {
    const auto &ga = a.generated[i], &gb = b.generated[i];
    if (ga.prefix != gb.prefix || ga.count != gb.count || ga.digits != gb.digits ||
        !same(ga.server, gb.server))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Farm farm;
  std::string error;
  if (!notes_sim::parse_farm(text, &farm, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const auto& [name, server] : farm.servers) {
    if (server.delay_ms < 0) std::abort();
    for (const auto& [command, reply] : server.replies) {
      if (notes_sim::console_reply(server, command) != reply) std::abort();
    }
    for (const auto& [stat, value] : server.stats) {
      std::string command = "show stat " + stat;
      // An exact reply goes first; a name with blanks around it is looked up trimmed.
      if (server.replies.count(command) || stat.empty() || stat.front() == ' ' ||
          stat.back() == ' ')
        continue;
      if (notes_sim::console_reply(server, command) != "  " + stat + " = " + value + "\r\n")
        std::abort();
    }
  }
  // Each group holds its first and last names, and a listed server is found as itself.
  for (const auto& group : farm.generated) {
    if (!group.holds(group.name_of(0)) || !group.holds(group.name_of(group.count - 1)) ||
        group.holds(group.name_of(group.count)))
      std::abort();
  }
  for (const auto& [name, server] : farm.servers) {
    if (farm.find(name) != &server) std::abort();
  }
  Farm again;
  if (!notes_sim::parse_farm(json_of(farm), &again, &error) || !same(farm, again)) std::abort();
  return 0;
}
