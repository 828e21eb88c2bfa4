// The requests of the line protocol of docs/protocol.md, as notes-sim reads them.
#pragma once

#include <string>
#include <string_view>

namespace notes_sim {

// One request of the protocol: "PROBE <server>" or "CONSOLE <server>\t<command>", with the
// %XX escapes undone.
struct Request {
  bool console = false;
  std::string server;
  std::string command;
};

// Parses one request line (without its LF). On failure returns false with *error.
bool parse_request(std::string_view line, Request* request, std::string* error);

}  // namespace notes_sim
