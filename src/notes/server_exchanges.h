// The network side of one server's check: its probe, then the console commands of its
// statistic check, one after another in their order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "notes/notes.h"
#include "platform/clock.h"

// Each exchange is done at the moment it is asked for (the one-at-a-time cycle), or taken
// from the early exchanges that the layer started ahead of the document's turn.
class ServerExchanges {
 public:
  ServerExchanges() = default;
  explicit ServerExchanges(LNEarlyExchanges ahead) : ahead_(std::move(ahead)) {}

  // Probes the server: nonzero when it answered. *check_time gets when the check began,
  // *response_ms how long the probe took (when it answered). Done now, nothing but the probe
  // lies between the two readings of the tick count. Never throws.
  bool probe(const LNString& server, LNDatetime* check_time, std::uint32_t* response_ms) {
    if (!ahead_.is_null()) return early_exchanges_probe(ahead_, check_time, response_ms);
    *check_time = current_time();
    std::uint32_t start = platform::tick_count();
    bool answered = probe_server(server);
    *response_ms = platform::tick_count() - start;
    return answered;
  }

  // The reply to console command `index` of the check, `command`, as console_command gives
  // it; throws as console_command does. A command the early exchanges did not send is sent
  // now.
  void console(const LNString& server, std::size_t index, const LNString& command,
               LNString& reply) {
    if (!ahead_.is_null() && early_exchanges_reply(ahead_, index, reply)) return;
    console_command(server, command, reply);
  }

  // True when every exchange of the check has ended already: neither probe nor console waits.
  bool in_hand() const { return !ahead_.is_null() && early_exchanges_done(ahead_); }

 private:
  LNEarlyExchanges ahead_;
};
