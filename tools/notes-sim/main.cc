// notes-sim: stand-in Notes servers for tests, demos and benchmarks.
//
// One process serves every server of the farm file on one port, in the line protocol of
// docs/protocol.md. Several event loops, one thread each, take connections from the one
// listening socket (event_loop.h); the main thread waits for the stop signals and reloads the
// farm, which every loop then takes up before its next event (serve.h, farm_watcher.h).
#include <cstdio>
#include <memory>
#include <string>

#include "farm_file.h"
#include "farm_watcher.h"
#include "listener.h"
#include "options.h"
#include "platform/files.h"
#include "platform/listener.h"
#include "platform/processors.h"
#include "platform/stop_signals.h"
#include "serve.h"

int main(int argc, char** argv) {
  notes_sim::Options options;
  int status = notes_sim::parse_options(argc, argv, &options);
  if (status != 0) return status < 0 ? 0 : status;

  // The stop signals are caught before anything else, so a stop sent right after start is
  // kept; the event loops' threads, started later, leave them to the main thread.
  platform::StopSignals stops;
  platform::ignore_broken_pipes();
  notes_sim::FileSignature signature = notes_sim::signature_of(options.farm);
  auto farm = std::make_shared<notes_sim::Farm>();
  std::string error;
  if (!notes_sim::load_farm(options.farm, farm.get(), &error)) {
    std::fprintf(stderr, "notes-sim: %s\n", error.c_str());
    return 1;
  }
  notes_sim::raise_descriptor_limit();
  platform::Socket listener = notes_sim::open_listener(options.listen, &error);
  if (!listener.valid()) {
    std::fprintf(stderr, "notes-sim: %s\n", error.c_str());
    return 1;
  }
  if (!options.pid_file.empty() &&
      !platform::replace_file(options.pid_file,
                              std::to_string(platform::current_process_id()) + "\n", &error)) {
    std::fprintf(stderr, "notes-sim: cannot write %s: %s\n", options.pid_file.c_str(),
                 error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", platform::local_address(listener).c_str());
  std::fflush(stdout);
  notes_sim::SharedFarm shared(std::move(farm));
  notes_sim::FarmWatcher watcher(options.farm, signature, &shared);
  return notes_sim::serve(options.threads, listener, &shared, &watcher);
}
