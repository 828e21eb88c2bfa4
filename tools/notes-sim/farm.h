// The farm of notes-sim: the stand-in servers it serves, read from a JSON file, and the
// answers they give in the line protocol of docs/protocol.md.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

// Reads and parses the farm file.
bool load_farm(const std::string& path, Farm* farm, std::string* error);

// One request of the protocol: "PROBE <server>" or "CONSOLE <server>\t<command>", with the
// %XX escapes undone.
struct Request {
  bool console = false;
  std::string server;
  std::string command;
};

// Parses one request line (without its LF). On failure returns false with *error.
bool parse_request(std::string_view line, Request* request, std::string* error);

// The reply text of a server to a console command: an exact entry of `replies`, else
// "show stat NAME" from `stats`, else "Unknown command".
std::string console_reply(const SimServer& server, const std::string& command);

}  // namespace notes_sim
