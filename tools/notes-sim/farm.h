// The farm of notes-sim: the stand-in servers it serves, parsed from JSON, and the replies
// they give to console commands.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace notes_sim {

enum class ServerState { kUp, kDown, kSilent };

struct SimServer {
  ServerState state = ServerState::kUp;
  int delay_ms = 0;
  std::map<std::string, std::string> stats;    // statistic name -> value
  std::map<std::string, std::string> replies;  // exact command -> exact reply
};

// Servers made up by rule rather than listed one by one: `count` servers named `prefix`
// followed by their number 0 to count - 1 in exactly `digits` decimal digits (zero-padded),
// all alike. A million of them cost one entry, so a farm of any size needs no big file.
struct ServerGroup {
  std::string prefix;
  std::uint64_t count = 0;
  int digits = 0;
  SimServer server;

  // Whether `name` is one of this group's servers.
  bool holds(std::string_view name) const;
  // The name of the server numbered `number` (padded to `digits`; longer when it needs more).
  std::string name_of(std::uint64_t number) const;
};

struct Farm {
  std::map<std::string, SimServer, std::less<>> servers;
  std::vector<ServerGroup> generated;

  // The server of that name: one of `servers`, else the first group that holds it; nullptr
  // for a name the farm does not have (which is served as down).
  const SimServer* find(std::string_view name) const;
  // How many servers the farm has, the generated ones included (a name listed and generated
  // too counts once for each).
  std::uint64_t size() const;
};

// Parses the farm's JSON text. On failure returns false with *error saying what and where.
bool parse_farm(const std::string& text, Farm* farm, std::string* error);

// The reply text of a server to a console command: an exact entry of `replies`, else
// "show stat NAME" from `stats`, else "Unknown command".
std::string console_reply(const SimServer& server, const std::string& command);

// The same reply, for sending. An exact entry of `replies` is not copied: the pointer shares
// ownership of *farm, which holds `server`, so a big reply that many connections are sending
// is held once, and stays alive past a reload for as long as a connection still sends it.
std::shared_ptr<const std::string> shared_console_reply(const std::shared_ptr<const Farm>& farm,
                                                        const SimServer& server,
                                                        const std::string& command);

}  // namespace notes_sim
