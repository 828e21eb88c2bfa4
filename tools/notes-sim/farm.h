// The farm of notes-sim: the stand-in servers it serves, parsed from JSON, and the replies
// they give to console commands.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace notes_sim {

enum class ServerState { kUp, kDown, kSilent };

struct SimServer {
  ServerState state = ServerState::kUp;
  int delay_ms = 0;
  std::map<std::string, std::string> stats;    // statistic name -> value
  std::map<std::string, std::string> replies;  // exact command -> exact reply
};

struct Farm {
  std::map<std::string, SimServer> servers;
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
