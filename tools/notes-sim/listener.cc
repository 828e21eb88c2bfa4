#include "listener.h"

#include <cstdint>
#include <cstdio>

#include "platform/listener.h"
#include "platform/open_files.h"

namespace notes_sim {
namespace {

// Connections the kernel may hold for us before a loop accepts them. A monitor opens
// thousands at once; the kernel lowers this to its own cap (net.core.somaxconn, 4096 by
// default), so a machine whose administrator raised that cap gets the more.
constexpr int kListenBacklog = 65535;

// Below this many descriptors a monitor running its most exchanges in parallel would find
// connections waiting in the queue.
constexpr std::uint64_t kDescriptorsWanted = 4096 + 256;
// As many as the kernel lets a process have by default: all a busy farm could use.
constexpr std::uint64_t kDescriptorsAtMost = 1 << 20;

bool split_address(const std::string& text, std::string* host, std::string* port) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
  }
  return !host->empty() && !port->empty();
}

}  // namespace

platform::Socket open_listener(const std::string& address, std::string* error) {
  std::string host, port;
  if (!split_address(address, &host, &port)) {
    *error = "malformed --listen address '" + address + "' (expected HOST:PORT or [V6]:PORT)";
    return platform::Socket();
  }
  std::string why;
  platform::Socket listener = platform::listen_on(host, port, kListenBacklog, &why);
  if (!listener.valid()) *error = "cannot listen on '" + address + "': " + why;
  return listener;
}

void raise_descriptor_limit() {
  std::uint64_t limit = platform::raise_open_file_limit(kDescriptorsAtMost);
  if (limit == 0 || limit >= kDescriptorsWanted) return;
  std::fprintf(stderr,
               "notes-sim: at most %llu descriptors (the hard limit); beyond that many clients "
               "at once, new ones wait to be accepted\n",
               static_cast<unsigned long long>(limit));
}

}  // namespace notes_sim
