// The one listening socket that every event loop of notes-sim takes connections from.
#pragma once

#include <string>

#include "platform/socket.h"

namespace notes_sim {

// A non-blocking listening socket on `address` ("HOST:PORT", "[V6]:PORT"; port 0 takes any
// free port). Not valid on failure, with *error saying why.
platform::Socket open_listener(const std::string& address, std::string* error);

// Many clients at once need many descriptors: raises the soft limit on open descriptors as
// far as the hard limit allows, and says on standard error when that is still fewer than a
// monitor's most parallel exchanges need.
void raise_descriptor_limit();

}  // namespace notes_sim
